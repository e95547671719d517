// Writing files by name.
//
// A name is resolved the way open() resolves it, then written one of two
// ways: things that cannot be replaced (FIFOs, devices) are opened and
// written in place; everything else is written into a new file in the same
// folder that takes the name once whole. See qev::write_file.

#include "io/output_file.hpp"

#include "io/background_close.hpp"
#include "io/buffer.hpp"
#include "platform/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev {

namespace detail {

namespace {

// Symbolic links followed before giving up, as the kernel does (MAXSYMLINKS).
constexpr int max_links = 40;

using platform::descriptor;
using platform::file_kind;

std::size_t last_separator(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (platform::is_separator(path[i])) return i;
    }
    return std::string::npos;
}

bool ends_with_separator(std::string_view path) {
    return !path.empty() && platform::is_separator(path.back());
}

// The folder that holds path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the folder that holds path is a procfs one, whose links (a
// process's descriptors: /dev/fd/3 and /dev/stdout lead there) stand for open
// files that may be pipes or have no name left, and which only open() follows.
bool in_procfs(const std::string& path) {
    return platform::holds_open_files(split(path).first.c_str());
}

// The name open() would write to: path with the symbolic links of its last
// component followed (the kernel follows those of its folders itself), and
// what is there now.
struct destination {
    std::string path;
    std::optional<platform::file_status> status;  // nothing there yet
    bool in_place = false;                        // written where it is, whatever it is
};

destination resolve(const char* path) {
    destination d{path};
    for (int links = 0;; ++links) {
        d.status = platform::link_status(d.path.c_str());
        // A new file, or a dangling link's target: open() creates it.
        if (!d.status) return d;
        if (d.status->kind != file_kind::link) {
            d.in_place = d.status->kind != file_kind::regular;
            return d;
        }
        if (in_procfs(d.path)) {
            d.status = platform::status(d.path.c_str());
            d.in_place = true;
            return d;
        }
        if (links == max_links) throw io_error(ELOOP);
        const std::string link = platform::link_target(d.path.c_str());
        if (platform::is_absolute(link)) {
            d.path = link;
        } else {
            const std::size_t slash = last_separator(d.path);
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
        platform::process_id() * 0x9e3779b97f4a7c15u ^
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

// Whether a folder's refusal to take a new file, or to let one be renamed
// over its file, still lets that file be written where it is: a folder the
// process may not write (EACCES), a sticky one holding another user's file
// (EPERM), a file mounted on its own, as containers mount them (EBUSY).
bool may_write_in_place(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

// A named temporary file's lock, held for as long as its writer holds the
// descriptor. False if another holds it. Where the filesystem has no locks,
// the file goes unlocked, and no other writer can lock it to find it
// abandoned either.
bool lock_temporary(int fd) {
    return platform::lock_whole(fd, true) != platform::lock_result::held;
}

// Removes from folder the named temporary files of writers no longer
// running, which a writer killed mid-write leaves: those whose lock nobody
// holds. A writer locks its file before it counts on it (see
// open_named_temporary), so one caught between creating and locking it
// finds it gone and takes another name. Files this process may not open are
// left, as is anything that goes wrong: a later write tries again.
void remove_abandoned_temporaries(int folder) {
    platform::for_each_name(folder, [&](const char* name) {
        if (!is_temporary_name(name)) return;
        const descriptor fd = platform::open_to_inspect(folder, name);
        if (!fd || !platform::is_regular(fd.get())) return;
        if (platform::lock_whole(fd.get(), false) != platform::lock_result::locked) return;
        // Held now, so no writer can take the file up until it is gone.
        if (platform::same_file(folder, name, fd.get())) platform::remove_in(folder, name);
    });
}

// Copies all of source from its start over the file named name in folder,
// which keeps its inode, mode, owners and links: how a file that may be
// written but not replaced gets the new contents once they are whole.
void overwrite(int folder, const std::string& name, int source,
               const interrupt_handler& on_interrupt) {
    descriptor target = platform::open_to_overwrite(folder, name.c_str(), on_interrupt);
    constexpr std::size_t piece = std::size_t{1} << 20;
    const byte_buffer buffer = allocate_bytes(piece, "the copy of a file written in place");
    auto* bytes = reinterpret_cast<std::byte*>(buffer.get());
    std::uint64_t size = 0;
    for (;;) {
        const std::size_t n = platform::read_some_at(source, bytes, piece, size);
        if (n == 0) break;
        platform::write_all(target.get(), {bytes, n}, on_interrupt);
        size += n;
    }
    platform::set_size(target.get(), size);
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
        if (!ends_with_separator(name)) destination_ = resolve(path);
        if (ends_with_separator(name) || destination_.in_place) {
            open_directly(path);
        } else {
            open_temporary(temporary);
        }
    }

    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    ~output_file() {
        if (!temporary_name_.empty()) platform::remove_in(folder_.get(), temporary_name_.c_str());
    }

    void write(std::span<const std::byte> piece) {
        platform::write_all(fd_.get(), piece, on_interrupt_);
    }
    int fd() const { return fd_.get(); }
    // Where the file is written at offsets from: the start of a new file of
    // ours; for a file written in place, whatever the system says of it.
    std::optional<std::uint64_t> offset() const {
        if (!in_place_) return 0;
        return platform::offset_writable(fd_.get());
    }

    void commit() {
        if (in_place_) return finish_in_place();
        descriptor old_file;
        if (destination_.status) {
            platform::keep_attributes(fd_.get(), *destination_.status);
            // The rename is quick unless it drops the old file, which takes
            // long for a large one (see close_in_background) and holds the
            // folder's lock against other writers meanwhile: a descriptor of
            // the old file puts that off until after the rename, and then off
            // the caller's path.
            old_file = platform::hold(folder_.get(), file_name_.c_str());
        }
        if (temporary_name_.empty()) {
            link_into_place();
        } else {
            // Closed first for the error a network filesystem may report
            // only then; the lock's descriptor keeps the file held.
            fd_.close();
            if (const int error = platform::rename_in(folder_.get(), temporary_name_.c_str(),
                                                      file_name_.c_str())) {
                if (!destination_.status || !may_write_in_place(error)) throw io_error(error);
                overwrite(folder_.get(), file_name_, lock_.get(), on_interrupt_);
                platform::remove_in(folder_.get(), temporary_name_.c_str());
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
        fd_ = platform::open_in_place(path, on_interrupt_);
        in_place_ = true;
    }

    // A regular file written where it is ends where its new contents end,
    // as open(path, "wb") would have left it.
    void finish_in_place() {
        if (const auto extent = platform::regular_extent(fd_.get()); extent && extent->size > 0)
            platform::set_size(fd_.get(), extent->position);
        fd_.close();
    }

    void open_temporary(temporary_file temporary) {
        auto [folder_name, file_name] = split(destination_.path);
        file_name_ = std::move(file_name);
        folder_ = platform::open_folder(folder_name.c_str(), on_interrupt_);
        if (destination_.status) platform::check_replaceable(folder_.get(), file_name_.c_str());
        // The data of a replaced file stays private to its owner until its
        // own mode is set; a new file has the mode it keeps from the start.
        // Readable, for the copy that a file which cannot be replaced gets.
        const std::uint32_t mode = destination_.status ? 0600 : 0666;
        try {
            if (temporary == temporary_file::unnamed_where_possible) {
                fd_ = platform::unnamed_file(folder_.get(), mode, on_interrupt_);
                if (fd_) return;
            }
            open_named_temporary(mode);
        } catch (const io_error& e) {
            // A folder that takes no new file may still let its file be
            // written, as careful editors then write it.
            if (!destination_.status || destination_.status->kind != file_kind::regular ||
                !may_write_in_place(e.error_number)) {
                throw;
            }
            fd_ = platform::open_to_overwrite(folder_.get(), file_name_.c_str(), on_interrupt_);
            in_place_ = true;
        }
    }

    // A file of our own under a temporary name, where the filesystem has no
    // unnamed ones (FUSE, NFS and SMB mounts): locked while this process
    // holds it, so that a writer killed meanwhile leaves a file that the
    // next write into the folder finds abandoned and removes.
    void open_named_temporary(std::uint32_t mode) {
        for (int tries = 0; !fd_; ++tries) {
            if (tries == name_tries) throw io_error(EEXIST);
            std::string name = temporary_name();
            descriptor fd = platform::create_new(folder_.get(), name.c_str(), mode, on_interrupt_);
            if (!fd) continue;
            // A writer that removes abandoned files may have taken this one
            // between its creation and its lock: then another name.
            if (!lock_temporary(fd.get()) ||
                !platform::same_file(folder_.get(), name.c_str(), fd.get()))
                continue;
            try {
                lock_ = platform::duplicate(fd.get());
            } catch (const io_error&) {
                platform::remove_in(folder_.get(), name.c_str());
                throw;
            }
            fd_ = std::move(fd);
            temporary_name_ = std::move(name);
        }
        remove_abandoned_temporaries(folder_.get());
    }

    void link_into_place() {
        // A new file takes its name at once; one that replaces another goes
        // through a temporary name, since a link never overwrites.
        if (!destination_.status &&
            platform::link_unnamed(fd_.get(), folder_.get(), file_name_.c_str()))
            return fd_.close();
        // Between the link and the rename the file has a name that a writer
        // killed there would leave behind.
        {
            const std::shared_lock naming(temporary_names());
            std::string name;
            for (int tries = 0; name.empty(); ++tries) {
                if (tries == name_tries) throw io_error(EEXIST);
                std::string candidate = temporary_name();
                if (platform::link_unnamed(fd_.get(), folder_.get(), candidate.c_str()))
                    name = std::move(candidate);
            }
            const int error = platform::rename_in(folder_.get(), name.c_str(), file_name_.c_str());
            if (error != 0) {
                platform::remove_in(folder_.get(), name.c_str());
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

void write_file_through(const char* path,
                        const std::function<void(int fd, std::optional<std::uint64_t> at)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary) {
    output_file file(path, on_interrupt, temporary);
    produce(file.fd(), file.offset());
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
    if (detail::ends_with_separator(name)) return true;
    try {
        return detail::resolve(path).in_place;
    } catch (const io_error&) {
        return false;
    }
}

} // namespace core

} // namespace qev
