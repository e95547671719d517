// Files where the system gives POSIX and nothing more (macOS, the BSDs):
// every new file has a name from the start, and folders and held files are
// ordinary descriptors.

#include "platform/files.hpp"

#include "platform/posix/posix.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qev::platform {

namespace posix {

// posix_fadvise is not everywhere (macOS has none), and read-ahead is only
// advice.
void advise_sequential(int) noexcept {}

} // namespace posix

using posix::open_at;

descriptor open_folder(const char* path, const interrupt_handler& on_interrupt) {
#if defined(O_SEARCH)
    constexpr int access = O_SEARCH;  // needs no right to list the folder
#else
    constexpr int access = O_RDONLY;
#endif
    descriptor fd(open_at(AT_FDCWD, path, access | O_DIRECTORY, 0, on_interrupt));
    if (!fd) throw io_error(errno);
    return fd;
}

descriptor unnamed_file(int, std::uint32_t, const interrupt_handler&) { return descriptor(); }

bool link_unnamed(int, int, const char*) {
    // Never reached: unnamed_file() gives no such files.
    throw io_error(ENOTSUP);
}

descriptor hold(int folder, const char* name) noexcept {
    // Non-blocking, though a regular file never waits: the name may have
    // become something else since it was looked at.
    return descriptor(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace qev::platform
