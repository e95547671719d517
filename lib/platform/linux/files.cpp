// What Linux gives beyond POSIX for files: unnamed new files (O_TMPFILE)
// linked into place through /proc, descriptors of a name alone (O_PATH),
// read-ahead advice, locks of an open file (OFD) and the type of a
// filesystem.

#include "platform/files.hpp"

#include "platform/posix/posix.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qev::platform {

namespace posix {

void advise_sequential(int fd) noexcept { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

} // namespace posix

using posix::open_at;

descriptor open_folder(const char* path, const interrupt_handler& on_interrupt) {
    // A descriptor of the name alone, which needs no right to list the folder.
    descriptor fd(open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY, 0, on_interrupt));
    if (!fd) throw io_error(errno);
    return fd;
}

descriptor unnamed_file(int folder, std::uint32_t mode, const interrupt_handler& on_interrupt) {
    // Filesystems without unnamed files refuse with EOPNOTSUPP; kernels that
    // predate them take the flag for O_DIRECTORY and say EISDIR. Whatever
    // the refusal, a named file is tried next, and says what the folder
    // refuses to every new file (EACCES, ENOSPC, ...).
    descriptor fd(open_at(folder, ".", O_TMPFILE | O_RDWR, mode, on_interrupt));
    if (!fd) return fd;
    // Linked through /proc, which is there on any Linux that runs this; where
    // it is not, a named file serves.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::access(self.c_str(), F_OK) != 0) return descriptor();
    return fd;
}

bool link_unnamed(int fd, int folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    throw io_error(errno);
}

descriptor hold(int folder, const char* name) noexcept {
    return descriptor(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool holds_open_files(const char* path) noexcept {
    struct statfs fs{};
    return ::statfs(path, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

lock_result lock_whole(int fd, bool exclusive) noexcept {
    // The open file's own lock (OFD), which no other descriptor's close
    // releases, unlike a process's POSIX lock.
    struct flock whole{};
    whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return lock_result::locked;
    return errno == EAGAIN || errno == EACCES ? lock_result::held : lock_result::unsupported;
}

} // namespace qev::platform
