// Writing files by name and to descriptors.
//
// A name is resolved the way open() resolves it, then written one of two
// ways: things that cannot be replaced (FIFOs, devices) are opened and
// written in place; everything else is written into a new file in the same
// folder that takes the name once whole. See qev::write_file.

#include "io/output_file.hpp"

#include "encode/encoder.hpp"
#include "io/background_close.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <process.h>

#include "platform/windows.hpp"
#include "platform/windows_output_file.hpp"
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace qev {

namespace detail {

// Short names of our own for temporary files: never the destination's name
// plus a suffix, which would refuse names near the 255-byte limit. Unique
// enough that O_EXCL rarely has to try again.
std::string temporary_name() {
#if defined(_WIN32)
    const auto pid = static_cast<std::uint64_t>(::_getpid());
#else
    const auto pid = static_cast<std::uint64_t>(::getpid());
#endif
    static std::atomic<std::uint64_t> serial{0};
    std::uint64_t x =
        pid * 0x9e3779b97f4a7c15u ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        serial.fetch_add(1) * 0xbf58476d1ce4e5b9u;
    x ^= x >> 31;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".qev-";
    for (int i = 0; i < 10; ++i, x /= 36) name += digits[x % 36];
    return name;
}

namespace {

void interrupted(const interrupt_handler& on_interrupt) {
    if (on_interrupt) on_interrupt();
}

} // namespace

#if defined(_WIN32)

namespace {

// The Windows writer (platform/windows_output_file.hpp) under the face
// that the functions below use on every system.
class output_file {
public:
    output_file(const char* path, const interrupt_handler& on_interrupt, temporary_file)
        : on_interrupt_(on_interrupt), file_(path) {}
    void write(std::span<const std::byte> piece) { write_all(file_.fd(), piece, on_interrupt_); }
    int fd() const { return file_.fd(); }
    // A new file of ours, written at offsets from its start; a device in order.
    std::optional<std::uint64_t> placed_position() const {
        return file_.through_temporary() ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    void commit() { file_.commit(); }

private:
    const interrupt_handler& on_interrupt_;
    windows::output_file file_;
};

bool resolves_in_place(const char* path) { return windows::writes_in_place(path); }

// A caller's descriptor is written in order: the C runtime keeps whether it
// appends to itself, and writing at offsets would overwrite such a file.
std::optional<std::uint64_t> placed_position(int) { return std::nullopt; }

} // namespace

void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt) {
    while (!bytes.empty()) {
        const std::size_t written = windows::write_some(fd, bytes.data(), bytes.size());
        if (written < bytes.size()) interrupted(on_interrupt);
        bytes = bytes.subspan(written);
    }
}

void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler&) {
    for (const std::span<const std::byte> piece : pieces) {
        windows::write_all_at(fd, piece.data(), piece.size(), offset);
        offset += piece.size();
    }
}

#else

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

int open_at(int folder, const char* name, int flags, mode_t mode,
            const interrupt_handler& on_interrupt) {
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
        interrupted(on_interrupt);
    }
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
        if (d.path.starts_with("/proc/")) {
            // A process's descriptors (/dev/stdout leads to /proc/self/fd/1):
            // the link stands for an open file, which may be a pipe or have
            // no name left, and only open() follows it there.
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

// The folder that holds path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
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
    descriptor fd(open_at(folder, ".", O_TMPFILE | O_WRONLY, mode, on_interrupt));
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
    std::optional<std::uint64_t> placed_position() const;

    void commit() {
        if (!folder_) return fd_.close();  // written in place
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
            fd_.close();
            if (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(),
                           file_name_.c_str()) != 0) {
                throw io_error(errno);
            }
            temporary_name_.clear();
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
        const mode_t mode = destination_.exists ? 0600 : 0666;
        if (temporary == temporary_file::unnamed_where_possible) {
            fd_ = unnamed_file(folder_.get(), mode, on_interrupt_);
            if (fd_) return;
        }
        for (int tries = 0; !fd_; ++tries) {
            if (tries == name_tries) throw io_error(EEXIST);
            std::string name = temporary_name();
            fd_ = descriptor(open_at(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode,
                                     on_interrupt_));
            if (fd_) temporary_name_ = std::move(name);
            else if (errno != EEXIST) throw io_error(errno);
        }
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
            for (int tries = 0; temporary_name_.empty(); ++tries) {
                if (tries == name_tries) throw io_error(EEXIST);
                std::string name = temporary_name();
                if (link_unnamed(fd_.get(), folder_.get(), name)) temporary_name_ = std::move(name);
            }
            const int renamed = ::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(),
                                           file_name_.c_str());
            const int error = errno;
            if (renamed != 0) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
            temporary_name_.clear();
            if (renamed != 0) throw io_error(error);
        }
        fd_.close();
    }

    const interrupt_handler& on_interrupt_;
    destination destination_;
    descriptor folder_;  // invalid for a file written in place
    std::string file_name_;
    descriptor fd_;
    std::string temporary_name_;  // while a temporary file has a name
};

bool resolves_in_place(const char* path) { return resolve(path).in_place; }

// Where a regular file (not opened to append) is written at offsets from;
// nothing for anything else, which takes its bytes in order.
std::optional<std::uint64_t> placed_position(int fd) {
    struct stat status{};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    const off_t position =
        regular && flags != -1 && (flags & O_APPEND) == 0 ? ::lseek(fd, 0, SEEK_CUR) : off_t{-1};
    if (position < 0) return std::nullopt;
    return static_cast<std::uint64_t>(position);
}

std::optional<std::uint64_t> output_file::placed_position() const {
    return detail::placed_position(fd_.get());
}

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

#endif

void write_file_through(const char* path,
                        const std::function<void(int fd, std::optional<std::uint64_t> at)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary) {
    output_file file(path, on_interrupt, temporary);
    produce(file.fd(), file.placed_position());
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
        return detail::resolves_in_place(path);
    } catch (const io_error&) {
        return false;
    }
}

namespace {

// Encodes to fd: at offsets from position on, when it has one, with the
// position left after the file; in order otherwise.
void encode_to(int fd, std::optional<std::uint64_t> position, const header& hdr, pixel_view pixels,
               const write_options& options) {
    if (!position) {
        encode(
            hdr, pixels,
            [&](std::span<const std::byte> piece) {
                detail::write_all(fd, piece, options.on_interrupt);
            },
            options);
        return;
    }
    const std::uint64_t base = *position;
    const std::size_t size = encode_placed(
        hdr, pixels,
        [&](std::size_t offset, std::span<const std::span<const std::byte>> pieces) {
            detail::write_all_at(fd, pieces, base + offset, options.on_interrupt);
        },
        options);
    // Left after the file, where writing it in order would have left it.
    if (::lseek(fd, static_cast<off_t>(base + size), SEEK_SET) < 0) throw io_error(errno);
}

} // namespace

void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                          const write_options& options) {
    // A regular file, which the path writer's files all are, takes the
    // chunks as they are encoded, the LUT and fields at their places: no
    // copy of the file in memory. Anything else (a pipe, a FIFO, a device, a file
    // opened to append) takes the bytes in order.
    encode_to(fd, detail::placed_position(fd), hdr, pixels, options);
}

void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                    const write_options& options) {
    // Checked before anything is opened, so that a refused image leaves
    // every file as it was.
    check_encodable(hdr, pixels);
    detail::write_file_through(
        path,
        [&](int fd, std::optional<std::uint64_t> at) { encode_to(fd, at, hdr, pixels, options); },
        options.on_interrupt, detail::temporary_file::unnamed_where_possible);
}

} // namespace qev
