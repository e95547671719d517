#include "threads/budget.hpp"

#include <algorithm>
#include <atomic>

#include "platform/threads.hpp"

namespace qev {

namespace {

std::atomic<unsigned> images_in_flight{0};

// Starting a thread and joining it costs tens of microseconds, while one
// decodes about a megapixel per millisecond; and summing a block costs a
// fraction of decoding it, so below a few megapixels threads gain little.
constexpr std::size_t auto_min_pixels = std::size_t{4} << 20;
constexpr std::size_t auto_pixels_per_thread = std::size_t{1} << 20;

} // namespace

image_in_flight::image_in_flight() { images_in_flight.fetch_add(1, std::memory_order_relaxed); }

void image_in_flight::done() {
    if (counted_) {
        images_in_flight.fetch_sub(1, std::memory_order_relaxed);
        counted_ = false;
    }
}

unsigned image_threads(unsigned asked, std::size_t pixels) {
    if (asked != 0) return asked;
    if (pixels < auto_min_pixels) return 1;
    const unsigned share = platform::available_processors() /
                           std::max(1u, images_in_flight.load(std::memory_order_relaxed));
    return static_cast<unsigned>(
        std::clamp<std::size_t>(pixels / auto_pixels_per_thread, 1, std::max(1u, share)));
}

} // namespace qev
