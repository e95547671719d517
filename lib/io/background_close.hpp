// Closing descriptors whose last close may take long, off the caller's path.
//
// When a file is replaced, the last reference to the old one goes with the
// last descriptor of it. The kernel then drops its cached pages and frees its
// blocks, and first waits for any of those pages still being written to the
// disk: after a write that replaced the same name a moment before, about as
// long as writing the new file took. Nobody waits for that close's result.
#pragma once

namespace qev::detail {

// Closes fd on a thread kept for this, which is started on first use and
// blocks every signal. Closes it at once instead when that thread cannot be
// had or is already behind by a few descriptors, so that a burst of writes
// never holds more than a few of them open.
void close_in_background(int fd) noexcept;

} // namespace qev::detail
