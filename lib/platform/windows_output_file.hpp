// Writing a file by name on Windows, under the rule of qev::write_file as
// far as Windows allows it (docs/platforms.md says where it differs).
#pragma once

#if defined(_WIN32)

#include <cstddef>
#include <span>
#include <string>

#include "qev/qev.hpp"

namespace qev::windows {

// One file being written by name. A regular file (or a new name) is written
// into a new file beside it, which nothing but a commit() lets outlive the
// writer: the system deletes it when its handle closes, also when the
// process is killed. commit() takes the name for it in one step; destroyed
// uncommitted, it leaves the name as it was. Devices (NUL, CON, COM1, names
// under \\.\) are written in place.
class output_file {
public:
    explicit output_file(const char* path);
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    // A binary-mode descriptor, positioned at the start of the file.
    int fd() const { return fd_; }
    // Whether it writes a new file of its own (until commit()), rather than
    // a device in place.
    bool through_temporary() const { return !temporary_.empty(); }
    void commit();

private:
    void open_temporary();

    std::wstring target_;     // the name written, links followed
    bool exists_ = false;
    unsigned long attributes_ = 0;  // of the file replaced
    std::wstring temporary_;  // while a new file has a name of its own
    bool deleted_on_close_ = false;
    int fd_ = -1;
};

// Whether path is written in place (a device, a folder, a name ending in a
// separator) rather than replaced. False for a name that cannot be looked up.
bool writes_in_place(const char* path);

} // namespace qev::windows

#endif
