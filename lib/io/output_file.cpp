// Writing files by name and to descriptors.
//
// A name is resolved the way open() resolves it, then written one of two
// ways: things that cannot be replaced (FIFOs, devices) are opened and
// written in place; everything else is written into a new file in the same
// folder that takes the name once whole. See qev::write_file.

#include "io/output_file.hpp"

#include "encode/encoder.hpp"
#include "io/background_close.hpp"
#include "io/buffer.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qev {

namespace detail {

namespace {

// Symbolic links followed before giving up, as the kernel does (MAXSYMLINKS).
constexpr int max_links = 40;

// A descriptor closed when it goes out of scope, unless closed before.
class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting what close() reports (a late write error on
    // some network filesystems).
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw io_error(errno);
    }

private:
    int fd_;
};

void interrupted(const interrupt_handler& on_interrupt) {
    if (on_interrupt) on_interrupt();
}

int open_at(int folder, const char* name, int flags, mode_t mode,
            const interrupt_handler& on_interrupt) {
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
        interrupted(on_interrupt);
    }
}

// The folder that holds path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the folder that holds path is a procfs one, whose links (a
// process's descriptors: /dev/fd/3 and /dev/stdout lead there) stand for open
// files that may be pipes or have no name left, and which only open() follows.
bool in_procfs(const std::string& path) {
    struct statfs fs{};
    return ::statfs(split(path).first.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The name open() would write to: path with the symbolic links of its last
// component followed (the kernel follows those of its folders itself), and
// what is there now.
struct destination {
    std::string path;
    bool exists = false;
    struct stat status{};
    bool in_place = false;  // written where it is, whatever it is
};

destination resolve(const char* path) {
    destination d{path};
    for (int links = 0;; ++links) {
        if (::lstat(d.path.c_str(), &d.status) != 0) {
            if (errno != ENOENT) throw io_error(errno);
            // A new file, or a dangling link's target: open() creates it.
            d.exists = false;
            return d;
        }
        d.exists = true;
        if (!S_ISLNK(d.status.st_mode)) {
            d.in_place = !S_ISREG(d.status.st_mode);
            return d;
        }
        if (in_procfs(d.path)) {
            if (::stat(d.path.c_str(), &d.status) != 0) throw io_error(errno);
            d.in_place = true;
            return d;
        }
        if (links == max_links) throw io_error(ELOOP);
        std::vector<char> target(static_cast<std::size_t>(d.status.st_size) + 2);
        const ssize_t n = ::readlink(d.path.c_str(), target.data(), target.size());
        if (n < 0) throw io_error(errno);
        // A link that grew since lstat is read again.
        if (static_cast<std::size_t>(n) == target.size()) continue;
        const std::string link(target.data(), static_cast<std::size_t>(n));
        if (link.starts_with('/')) {
            d.path = link;
        } else {
            const std::size_t slash = d.path.rfind('/');
            d.path =
                (slash == std::string::npos ? std::string() : d.path.substr(0, slash + 1)) + link;
        }
    }
}

// Short names of our own for temporary files: never the destination's name
// plus a suffix, which would refuse names near the 255-byte limit. Unique
// enough that O_EXCL rarely has to try again.
constexpr std::string_view temporary_prefix = ".qev-";
constexpr std::string_view temporary_digits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t temporary_digit_count = 10;

std::string temporary_name() {
    static std::atomic<std::uint64_t> serial{0};
    std::uint64_t x =
        static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15u ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        serial.fetch_add(1) * 0xbf58476d1ce4e5b9u;
    x ^= x >> 31;
    std::string name(temporary_prefix);
    for (std::size_t i = 0; i < temporary_digit_count; ++i, x /= temporary_digits.size())
        name += temporary_digits[x % temporary_digits.size()];
    return name;
}

// Whether name is one that temporary_name() gives.
bool is_temporary_name(std::string_view name) {
    return name.size() == temporary_prefix.size() + temporary_digit_count &&
           name.starts_with(temporary_prefix) &&
           name.substr(temporary_prefix.size()).find_first_not_of(temporary_digits) ==
               std::string_view::npos;
}

// Held shared while an unnamed file has a temporary name, between its link
// and its rename. When the process exits, the last static destructors wait
// for those moments to end and let no other begin, so that threads still
// writing as it ends (Python's daemon threads) leave no name behind. Never
// destroyed: the threads may outlive every other static object.
std::shared_mutex& temporary_names() {
    static auto* names = new std::shared_mutex;
    return *names;
}

struct wait_for_temporary_names_at_exit {
    // Constructed after the mutex, hence destroyed before it would be.
    wait_for_temporary_names_at_exit() { temporary_names(); }
    ~wait_for_temporary_names_at_exit() { temporary_names().lock(); }
} const exit_guard;

// Tries made at a free temporary name before giving up with EEXIST.
constexpr int name_tries = 100;

// A new file in folder that no other name leads to yet, or an invalid
// descriptor where the filesystem has no unnamed files.
descriptor unnamed_file(int folder, mode_t mode, const interrupt_handler& on_interrupt) {
    descriptor fd(open_at(folder, ".", O_TMPFILE | O_RDWR, mode, on_interrupt));
    if (!fd) {
        // Filesystems without unnamed files refuse with EOPNOTSUPP; kernels
        // that predate them take the flag for O_DIRECTORY and say EISDIR.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return descriptor();
        throw io_error(errno);
    }
    // Linked through /proc, which is there on any Linux that runs this; where
    // it is not, a named file serves.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::access(self.c_str(), F_OK) != 0) return descriptor();
    return fd;
}

// Links the unnamed file fd into folder as name; false if name exists.
bool link_unnamed(int fd, int folder, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    throw io_error(errno);
}

// The old file's mode, owner and group on the new one. An owner or group the
// process may not give it goes, and with it the set-ID bits, which would
// otherwise grant the writer's rights. The mode is never left wider than
// the old one.
void keep_attributes(int fd, const struct stat& old) {
    bool same_owners = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    if (!same_owners) {
        // A group the process belongs to, at least.
        same_owners = false;
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    const mode_t mode = old.st_mode & (same_owners ? 07777 : 0777);
    if (::fchmod(fd, mode) == 0) return;
    const int error = errno;
    struct stat now{};
    // Filesystems without modes (FAT) refuse; what they show is then the same
    // for every file, and harmless if no wider.
    if (::fstat(fd, &now) != 0 || (now.st_mode & 07777 & ~mode) != 0) throw io_error(error);
}

// Whether a folder's refusal to take a new file, or to let one be renamed
// over its file, still lets that file be written where it is: a folder the
// process may not write (EACCES), a sticky one holding another user's file
// (EPERM), a file mounted on its own, as containers mount them (EBUSY).
bool may_write_in_place(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

// Locks all of fd's file without waiting: the open file's own lock (OFD),
// which no other descriptor's close releases and which the kernel drops
// with the last descriptor of a process that is killed.
bool lock_whole(int fd, short type) {
    struct flock whole{};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// A named temporary file's lock, held for as long as its writer holds the
// descriptor. False if another holds it. Where the filesystem has no locks,
// the file goes unlocked, and no other writer can lock it to find it
// abandoned either.
bool lock_temporary(int fd) {
    return lock_whole(fd, F_WRLCK) || (errno != EAGAIN && errno != EACCES);
}

// Whether name in folder is still the file open as fd.
bool still_named(int folder, const std::string& name, int fd) {
    struct stat named{}, open{};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Removes from folder the named temporary files of writers no longer
// running, which a writer killed mid-write leaves: those whose lock nobody
// holds. A writer locks its file before it counts on it (see
// open_named_temporary), so one caught between creating and locking it
// finds it gone and takes another name. Files this process may not open are
// left, as is anything that goes wrong: a later write tries again.
void remove_abandoned_temporaries(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (!is_temporary_name(entry->d_name)) continue;
        const descriptor fd(::openat(listing, entry->d_name,
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status{};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!lock_whole(fd.get(), F_RDLCK)) continue;
        // Held now, so no writer can take the file up until it is gone.
        if (still_named(listing, entry->d_name, fd.get())) ::unlinkat(listing, entry->d_name, 0);
    }
    ::closedir(entries);
}

// Copies all of source from its start over the file named name in folder,
// which keeps its inode, mode, owners and links: how a file that may be
// written but not replaced gets the new contents once they are whole.
void overwrite(int folder, const std::string& name, int source,
               const interrupt_handler& on_interrupt) {
    descriptor target(
        open_at(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW, 0, on_interrupt));
    if (!target) throw io_error(errno);
    constexpr std::size_t piece = std::size_t{1} << 20;
    const byte_buffer buffer = allocate_bytes(piece, "the copy of a file written in place");
    auto* bytes = reinterpret_cast<std::byte*>(buffer.get());
    off_t size = 0;
    for (;;) {
        const ssize_t n = ::pread(source, bytes, piece, size);
        if (n < 0) {
            if (errno != EINTR) throw io_error(errno);
            interrupted(on_interrupt);
            continue;
        }
        if (n == 0) break;
        write_all(target.get(), {bytes, static_cast<std::size_t>(n)}, on_interrupt);
        size += n;
    }
    if (::ftruncate(target.get(), size) != 0) throw io_error(errno);
    target.close();
}

// One file being written by name: opened as write_file's rule says, written
// piece by piece, then put in place by commit(). Destroyed uncommitted, it
// leaves the destination as it was and no temporary file.
class output_file {
public:
    output_file(const char* path, const interrupt_handler& on_interrupt, temporary_file temporary)
        : on_interrupt_(on_interrupt) {
        const std::string_view name(path);
        if (name.empty()) throw io_error(ENOENT);
        if (!name.ends_with('/')) destination_ = resolve(path);
        if (name.ends_with('/') || destination_.in_place) {
            open_directly(path);
        } else {
            open_temporary(temporary);
        }
    }

    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    ~output_file() {
        if (!temporary_name_.empty()) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
    }

    void write(std::span<const std::byte> piece) { write_all(fd_.get(), piece, on_interrupt_); }
    int fd() const { return fd_.get(); }

    void commit() {
        if (in_place_) return finish_in_place();
        descriptor old_file;
        if (destination_.exists) {
            keep_attributes(fd_.get(), destination_.status);
            // The rename is quick unless it drops the old file, which takes
            // long for a large one (see close_in_background) and holds the
            // folder's lock against other writers meanwhile: a descriptor of
            // the old file puts that off until after the rename, and then off
            // the caller's path.
            old_file = descriptor(
                ::openat(folder_.get(), file_name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (temporary_name_.empty()) {
            link_into_place();
        } else {
            // Closed first for the error a network filesystem may report
            // only then; the lock's descriptor keeps the file held.
            fd_.close();
            if (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(),
                           file_name_.c_str()) != 0) {
                const int error = errno;
                if (!destination_.exists || !may_write_in_place(error)) throw io_error(error);
                overwrite(folder_.get(), file_name_, lock_.get(), on_interrupt_);
                ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
            }
            temporary_name_.clear();
            lock_ = descriptor();
        }
        if (old_file) close_in_background(old_file.release());
    }

private:
    void open_directly(const char* path) {
        // O_CREAT as open(path, "wb") has it: a name ending in '/' then fails
        // with EISDIR (or ENOTDIR) whatever it names, and a FIFO or device
        // that vanished since it was looked at comes back a plain file.
        fd_ =
            descriptor(open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY, 0666, on_interrupt_));
        if (!fd_) throw io_error(errno);
        in_place_ = true;
    }

    // A regular file written where it is ends where its new contents end,
    // as open(path, "wb") would have left it.
    void finish_in_place() {
        struct stat status{};
        if (::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
            if (end >= 0 && end < status.st_size && ::ftruncate(fd_.get(), end) != 0)
                throw io_error(errno);
        }
        fd_.close();
    }

    void open_temporary(temporary_file temporary) {
        auto [folder_name, file_name] = split(destination_.path);
        file_name_ = std::move(file_name);
        folder_ = descriptor(
            open_at(AT_FDCWD, folder_name.c_str(), O_PATH | O_DIRECTORY, 0, on_interrupt_));
        if (!folder_) throw io_error(errno);
        // Replacing needs no write permission on the file itself; open() would.
        if (destination_.exists &&
            ::faccessat(folder_.get(), file_name_.c_str(), W_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM || errno == EROFS)) {
            throw io_error(errno);
        }
        // The data of a replaced file stays private to its owner until its
        // own mode is set; a new file has the mode it keeps from the start.
        // Readable, for the copy that a file which cannot be replaced gets.
        const mode_t mode = destination_.exists ? 0600 : 0666;
        try {
            if (temporary == temporary_file::unnamed_where_possible) {
                fd_ = unnamed_file(folder_.get(), mode, on_interrupt_);
                if (fd_) return;
            }
            open_named_temporary(mode);
        } catch (const io_error& e) {
            // A folder that takes no new file may still let its file be
            // written, as careful editors then write it.
            if (!destination_.exists || !S_ISREG(destination_.status.st_mode) ||
                !may_write_in_place(e.error_number)) {
                throw;
            }
            fd_ = descriptor(open_at(folder_.get(), file_name_.c_str(),
                                     O_WRONLY | O_NOCTTY | O_NOFOLLOW, 0, on_interrupt_));
            if (!fd_) throw io_error(errno);
            in_place_ = true;
        }
    }

    // A file of our own under a temporary name, where the filesystem has no
    // unnamed ones (FUSE, NFS and SMB mounts): locked while this process
    // holds it, so that a writer killed meanwhile leaves a file that the
    // next write into the folder finds abandoned and removes.
    void open_named_temporary(mode_t mode) {
        for (int tries = 0; !fd_; ++tries) {
            if (tries == name_tries) throw io_error(EEXIST);
            std::string name = temporary_name();
            descriptor fd(open_at(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode,
                                  on_interrupt_));
            if (!fd) {
                if (errno != EEXIST) throw io_error(errno);
                continue;
            }
            // A writer that removes abandoned files may have taken this one
            // between its creation and its lock: then another name.
            if (!lock_temporary(fd.get()) || !still_named(folder_.get(), name, fd.get())) continue;
            lock_ = descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!lock_) {
                const int error = errno;
                ::unlinkat(folder_.get(), name.c_str(), 0);
                throw io_error(error);
            }
            fd_ = std::move(fd);
            temporary_name_ = std::move(name);
        }
        remove_abandoned_temporaries(folder_.get());
    }

    void link_into_place() {
        // A new file takes its name at once; one that replaces another goes
        // through a temporary name, since a link never overwrites.
        if (!destination_.exists && link_unnamed(fd_.get(), folder_.get(), file_name_))
            return fd_.close();
        // Between the link and the rename the file has a name that a writer
        // killed there would leave behind.
        {
            const std::shared_lock naming(temporary_names());
            std::string name;
            for (int tries = 0; name.empty(); ++tries) {
                if (tries == name_tries) throw io_error(EEXIST);
                std::string candidate = temporary_name();
                if (link_unnamed(fd_.get(), folder_.get(), candidate)) name = std::move(candidate);
            }
            const int renamed =
                ::renameat(folder_.get(), name.c_str(), folder_.get(), file_name_.c_str());
            const int error = errno;
            if (renamed != 0) ::unlinkat(folder_.get(), name.c_str(), 0);
            if (renamed != 0) {
                if (!may_write_in_place(error)) throw io_error(error);
                overwrite(folder_.get(), file_name_, fd_.get(), on_interrupt_);
            }
        }
        fd_.close();
    }

    const interrupt_handler& on_interrupt_;
    destination destination_;
    descriptor folder_;  // invalid for a file written in place by its name
    std::string file_name_;
    descriptor fd_;
    bool in_place_ = false;       // fd_ is the destination itself
    std::string temporary_name_;  // while a named temporary file has its name
    descriptor lock_;             // of the named temporary file, holding its lock
};

} // namespace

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

void write_file_through(const char* path, const std::function<void(int fd)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary) {
    output_file file(path, on_interrupt, temporary);
    produce(file.fd());
    file.commit();
}

void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt, temporary_file temporary) {
    // Opened at the first piece: whatever produce refuses before it writes
    // leaves even a FIFO unopened.
    std::optional<output_file> file;
    produce([&](std::span<const std::byte> piece) {
        if (!file) file.emplace(path, on_interrupt, temporary);
        file->write(piece);
    });
    if (!file) file.emplace(path, on_interrupt, temporary);
    file->commit();
}

} // namespace detail

namespace core {

void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt) {
    detail::write_file(path, produce, on_interrupt, detail::temporary_file::unnamed_where_possible);
}

void write_file(const char* path, std::span<const std::byte> contents,
                const interrupt_handler& on_interrupt) {
    write_file(path, [&](const write_function& write) { write(contents); }, on_interrupt);
}

bool writes_in_place(const char* path) {
    const std::string_view name(path);
    if (name.empty()) return false;
    if (name.ends_with('/')) return true;
    try {
        return detail::resolve(path).in_place;
    } catch (const io_error&) {
        return false;
    }
}

void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                          const write_options& options) {
    // A regular file, which the path writer's files all are, takes the
    // chunks as they are encoded, the LUT and fields at their places: no
    // copy of the file in memory. Anything else (a pipe, a FIFO, a device, a file
    // opened to append) takes the bytes in order.
    struct stat status{};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    const off_t position =
        regular && flags != -1 && (flags & O_APPEND) == 0 ? ::lseek(fd, 0, SEEK_CUR) : off_t{-1};
    if (position < 0) {
        core::encode(
            hdr, pixels,
            [&](std::span<const std::byte> piece) {
                detail::write_all(fd, piece, options.on_interrupt);
            },
            options);
        return;
    }
    const auto base = static_cast<std::uint64_t>(position);
    const std::size_t size = encode_placed(
        hdr, pixels,
        [&](std::size_t offset, std::span<const std::span<const std::byte>> pieces) {
            detail::write_all_at(fd, pieces, base + offset, options.on_interrupt);
        },
        options);
    // Left after the file, where writing it in order would have left it.
    if (::lseek(fd, static_cast<off_t>(base + size), SEEK_SET) < 0) throw io_error(errno);
}

void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                    const write_options& options) {
    // Checked before anything is opened, so that a refused image leaves
    // every file as it was.
    check_encodable(hdr, pixels);
    detail::write_file_through(
        path, [&](int fd) { core::encode_to_descriptor(fd, hdr, pixels, options); },
        options.on_interrupt, detail::temporary_file::unnamed_where_possible);
}

} // namespace core

} // namespace qev
