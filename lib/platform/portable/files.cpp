// Files where the system gives POSIX and nothing more (macOS, the BSDs):
// every new file has a name from the start, folders and held files are
// ordinary descriptors, and locks are flock's.

#include "platform/files.hpp"

#include "platform/posix/posix.hpp"

#include <cerrno>

#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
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

descriptor hold(int, const char*) noexcept {
    // Only a descriptor that opens nothing (Linux's O_PATH) holds a file
    // without the filesystem seeing it open: an ordinary one makes FUSE keep
    // a replaced file under a hidden name until the closer gets to it. The
    // rename drops the old file itself here.
    return descriptor();
}

bool holds_open_files(const char* path) noexcept {
    // POSIX cannot tell a filesystem's type: the folders where systems keep
    // a process's descriptors as links are known by their names.
    const std::string_view folder(path);
    return folder == "/dev/fd" || folder == "/proc" || folder.starts_with("/proc/");
}

lock_result lock_whole(int fd, bool exclusive) noexcept {
    // flock's locks belong to the open file, as Linux's OFD locks do, and are
    // there on macOS and the BSDs.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return lock_result::locked;
    return errno == EWOULDBLOCK ? lock_result::held : lock_result::unsupported;
}

} // namespace qev::platform
