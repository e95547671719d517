// Writing files by name.
//
// A name is resolved the way open() resolves it, then written one of two
// ways: things that cannot be replaced (FIFOs, devices) are opened and
// written in place; everything else is written into a new file in the same
// folder that takes the name once whole. See qev::write_file.

#include "io/output_file.hpp"

#include "io/background_close.hpp"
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
        if (d.path.starts_with("/proc/")) {
            // A process's descriptors (/dev/stdout leads to /proc/self/fd/1):
            // the link stands for an open file, which may be a pipe or have
            // no name left, and only open() follows it there.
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

// The folder that holds path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Short names of our own for temporary files: never the destination's name
// plus a suffix, which would refuse names near the 255-byte limit. Unique
// enough that O_EXCL rarely has to try again.
std::string temporary_name() {
    static std::atomic<std::uint64_t> serial{0};
    std::uint64_t x =
        platform::process_id() * 0x9e3779b97f4a7c15u ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        serial.fetch_add(1) * 0xbf58476d1ce4e5b9u;
    x ^= x >> 31;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".qev-";
    for (int i = 0; i < 10; ++i, x /= 36) name += digits[x % 36];
    return name;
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
            fd_ = platform::open_in_place(path, on_interrupt_);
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
        if (folder_) return 0;
        return platform::offset_writable(fd_.get());
    }

    void commit() {
        if (!folder_) return fd_.close();  // written in place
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
            fd_.close();
            if (const int error =
                    platform::rename_in(folder_.get(), temporary_name_.c_str(), file_name_.c_str()))
                throw io_error(error);
            temporary_name_.clear();
        }
        if (old_file) close_in_background(old_file.release());
    }

private:
    void open_temporary(temporary_file temporary) {
        auto [folder_name, file_name] = split(destination_.path);
        file_name_ = std::move(file_name);
        folder_ = platform::open_folder(folder_name.c_str(), on_interrupt_);
        if (destination_.status) platform::check_replaceable(folder_.get(), file_name_.c_str());
        // The data of a replaced file stays private to its owner until its
        // own mode is set; a new file has the mode it keeps from the start.
        const std::uint32_t mode = destination_.status ? 0600 : 0666;
        if (temporary == temporary_file::unnamed_where_possible) {
            fd_ = platform::unnamed_file(folder_.get(), mode, on_interrupt_);
            if (fd_) return;
        }
        for (int tries = 0; !fd_; ++tries) {
            if (tries == name_tries) throw io_error(EEXIST);
            std::string name = temporary_name();
            fd_ = platform::create_new(folder_.get(), name.c_str(), mode, on_interrupt_);
            if (fd_) temporary_name_ = std::move(name);
        }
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
            for (int tries = 0; temporary_name_.empty(); ++tries) {
                if (tries == name_tries) throw io_error(EEXIST);
                std::string name = temporary_name();
                if (platform::link_unnamed(fd_.get(), folder_.get(), name.c_str()))
                    temporary_name_ = std::move(name);
            }
            const int error =
                platform::rename_in(folder_.get(), temporary_name_.c_str(), file_name_.c_str());
            if (error != 0) platform::remove_in(folder_.get(), temporary_name_.c_str());
            temporary_name_.clear();
            if (error != 0) throw io_error(error);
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

} // namespace qev
