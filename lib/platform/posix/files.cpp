// The platform layer's files on POSIX systems, with what Linux and the
// portable implementation give differently in their own sources.

#include "platform/files.hpp"

#include "platform/posix/posix.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qev::platform {

namespace posix {

int open_at(int folder, const char* name, int flags, unsigned mode,
            const interrupt_handler& on_interrupt) {
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EINTR) return fd;
        interrupted(on_interrupt);
    }
}

} // namespace posix

using posix::interrupted;
using posix::open_at;

descriptor::~descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void descriptor::close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw io_error(errno);
}

void close_file(int fd) noexcept { ::close(fd); }

descriptor open_for_reading(const char* path, const interrupt_handler& on_interrupt) {
    // Opening a FIFO waits for a writer.
    descriptor fd(open_at(AT_FDCWD, path, O_RDONLY, 0, on_interrupt));
    if (!fd) throw io_error(errno);
    struct stat st{};
    // open() succeeds on a directory for reading; refuse it as reading it would.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw io_error(EISDIR);
    posix::advise_sequential(fd.get());
    return fd;
}

std::optional<file_extent> regular_extent(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    return file_extent{static_cast<std::uint64_t>(position),
                       static_cast<std::uint64_t>(std::max(st.st_size - position, off_t{0}))};
}

std::size_t read_some(int fd, void* dst, std::size_t n, const interrupt_handler& on_interrupt) {
    for (;;) {
        const ssize_t r = ::read(fd, dst, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) throw io_error(errno);
        interrupted(on_interrupt);
    }
}

std::size_t read_some_at(int fd, void* dst, std::size_t n, std::uint64_t offset) {
    for (;;) {
        const ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(offset));
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) throw io_error(errno);
    }
}

void skip(int fd, std::uint64_t n) {
    if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) throw io_error(errno);
}

void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno != EINTR) throw io_error(errno);
            interrupted(on_interrupt);
            continue;
        }
        const auto written = static_cast<std::size_t>(w);
        // A signal that comes once some bytes are in ends the write short
        // rather than with EINTR: its handler runs before the next wait,
        // which may be endless, as io.BufferedWriter runs it.
        if (written < bytes.size()) interrupted(on_interrupt);
        bytes = bytes.subspan(written);
    }
}

void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler& on_interrupt) {
    std::array<iovec, 64> vectors;
    std::size_t first_done = 0;  // bytes of pieces.front() already written
    while (!pieces.empty()) {
        std::size_t n = 0;
        for (; n < pieces.size() && n < vectors.size(); ++n) {
            const std::span<const std::byte> piece = pieces[n].subspan(n == 0 ? first_done : 0);
            vectors[n] = {const_cast<std::byte*>(piece.data()), piece.size()};
        }
        const ssize_t w =
            ::pwritev(fd, vectors.data(), static_cast<int>(n), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno != EINTR) throw io_error(errno);
            interrupted(on_interrupt);
            continue;
        }
        // Short only when the file can take no more (a full disk, a size
        // limit), which the next call reports.
        auto written = static_cast<std::size_t>(w);
        offset += written;
        while (!pieces.empty() && written >= pieces.front().size() - first_done) {
            written -= pieces.front().size() - first_done;
            first_done = 0;
            pieces = pieces.subspan(1);
        }
        first_done += written;
    }
}

std::optional<std::uint64_t> offset_writable(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_APPEND) != 0) return std::nullopt;
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    return static_cast<std::uint64_t>(position);
}

void seek_to(int fd, std::uint64_t position) {
    if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) throw io_error(errno);
}

namespace {

file_status status_of(const struct stat& st) {
    return {S_ISREG(st.st_mode)   ? file_kind::regular
            : S_ISLNK(st.st_mode) ? file_kind::link
                                  : file_kind::other,
            static_cast<std::uint64_t>(st.st_size), static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid)};
}

} // namespace

std::optional<file_status> link_status(const char* path) {
    struct stat st{};
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw io_error(errno);
    }
    return status_of(st);
}

file_status status(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) throw io_error(errno);
    return status_of(st);
}

std::string link_target(const char* path) {
    for (std::size_t size = 256;; size *= 2) {
        std::vector<char> target(size);
        const ssize_t n = ::readlink(path, target.data(), target.size());
        if (n < 0) throw io_error(errno);
        // Filled: the link may be longer, so it is read again.
        if (static_cast<std::size_t>(n) < target.size())
            return std::string(target.data(), static_cast<std::size_t>(n));
    }
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

descriptor open_in_place(const char* path, const interrupt_handler& on_interrupt) {
    // O_CREAT as open(path, "wb") has it: a name ending in '/' then fails
    // with EISDIR (or ENOTDIR) whatever it names, and a FIFO or device that
    // vanished since it was looked at comes back a plain file.
    descriptor fd(open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY, 0666, on_interrupt));
    if (!fd) throw io_error(errno);
    return fd;
}

void check_replaceable(int folder, const char* name) {
    // Replacing needs no write permission on the file itself; open() would.
    if (::faccessat(folder, name, W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        throw io_error(errno);
    }
}

descriptor create_new(int folder, const char* name, std::uint32_t mode,
                      const interrupt_handler& on_interrupt) {
    descriptor fd(open_at(folder, name, O_RDWR | O_CREAT | O_EXCL, mode, on_interrupt));
    if (!fd && errno != EEXIST) throw io_error(errno);
    return fd;
}

int rename_in(int folder, const char* from, const char* to) noexcept {
    return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

void remove_in(int folder, const char* name) noexcept { ::unlinkat(folder, name, 0); }

descriptor open_to_overwrite(int folder, const char* name, const interrupt_handler& on_interrupt) {
    descriptor fd(open_at(folder, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW, 0, on_interrupt));
    if (!fd) throw io_error(errno);
    return fd;
}

void set_size(int fd, std::uint64_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw io_error(errno);
}

descriptor duplicate(int fd) {
    descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throw io_error(errno);
    return copy;
}

bool same_file(int folder, const char* name, int fd) noexcept {
    struct stat named{}, open{};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool is_regular(int fd) noexcept {
    struct stat status{};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

void for_each_name(int folder, const std::function<void(const char* name)>& visit) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    try {
        while (const dirent* entry = ::readdir(entries)) visit(entry->d_name);
    } catch (...) {
        ::closedir(entries);
        throw;
    }
    ::closedir(entries);
}

descriptor open_to_inspect(int folder, const char* name) noexcept {
    return descriptor(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

void keep_attributes(int fd, const file_status& old) {
    bool same_owners =
        ::fchown(fd, static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group)) == 0;
    if (!same_owners) {
        // A group the process belongs to, at least.
        (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(old.group));
    }
    const auto mode = static_cast<mode_t>(old.mode & (same_owners ? 07777 : 0777));
    if (::fchmod(fd, mode) == 0) return;
    const int error = errno;
    struct stat now{};
    // Filesystems without modes (FAT) refuse; what they show is then the same
    // for every file, and harmless if no wider.
    if (::fstat(fd, &now) != 0 || (now.st_mode & 07777 & ~mode) != 0) throw io_error(error);
}

} // namespace qev::platform
