// How many threads one image's read or write takes: one budget for both, so
// that the reads and writes of a process share its processors.
#pragma once

#include <cstddef>

namespace qev {

// Counts the reads and writes of this process that are under way (a reader
// between opening and the end of decoding, an encode from start to end), for
// as long as it lives: the signal by which automatic thread counts leave
// room for each other.
class image_in_flight {
public:
    image_in_flight();
    ~image_in_flight() { done(); }
    image_in_flight(const image_in_flight&) = delete;
    image_in_flight& operator=(const image_in_flight&) = delete;
    void done();

private:
    bool counted_ = true;
};

// The threads a read or write of `pixels` pixels uses for a threads option
// of `asked` (see read_options::threads in qev.hpp for what 0 means).
unsigned image_threads(unsigned asked, std::size_t pixels);

} // namespace qev
