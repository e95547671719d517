// What the operating system gives for files: opening, reading and writing
// at the position or at an offset, what a name leads to, and the pieces of
// replacing a file whole. The rules built from them (which file a name is
// written to, how it is replaced) are the callers'.
//
// Files are the descriptors of the public API. Every function here that
// fails throws io_error with the system's error number unless it says
// otherwise; a signal that interrupts a wait runs on_interrupt, where given,
// and the wait goes on unless it throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qev/qev.hpp"

namespace qev::platform {

// A descriptor closed when it goes out of scope, unless released before.
class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting what closing reports (a late write error on
    // some network filesystems).
    void close();

private:
    int fd_;
};

// Closes fd, reporting nothing: for files that were only read, and for
// those whose result nobody waits for.
void close_file(int fd) noexcept;

// Reading

// A file opened for reading, at its start; a directory is refused with
// EISDIR, as reading it would be. The system is told it will be read in
// order where it takes such advice.
descriptor open_for_reading(const char* path, const interrupt_handler& on_interrupt);

// For a regular file that is not empty (procfs and sysfs files claim a size
// of 0 whatever they hold): where fd stands and how many bytes lie after
// that. Nothing for any other file.
struct file_extent {
    std::uint64_t position;
    std::uint64_t size;
};
std::optional<file_extent> regular_extent(int fd);

// One read of up to n bytes at the file's position: how many came, 0 at the
// end.
std::size_t read_some(int fd, void* dst, std::size_t n, const interrupt_handler& on_interrupt);
// One read of up to n bytes at offset, never at the file's position, so
// that threads may share fd; interruptions are retried silently, since a
// regular file never keeps a read waiting long. Where reads_at_move_position
// holds (Windows, whose reads at an offset leave the position after the
// bytes read), callers set the position afterwards.
std::size_t read_some_at(int fd, void* dst, std::size_t n, std::uint64_t offset);
#if defined(_WIN32)
inline constexpr bool reads_at_move_position = true;
#else
inline constexpr bool reads_at_move_position = false;
#endif
// Moves the file's position n bytes on.
void skip(int fd, std::uint64_t n);

// Writing

// Writes all of bytes at the file's position, retrying short and
// interrupted writes. A write that a signal ends part way runs on_interrupt
// too before the next.
void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt);
// The pieces, one after another from offset on, leaving fd's position as it
// is.
void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler& on_interrupt);
// Where fd stands, if it is a regular file that may be written at offsets
// (not opened to append).
std::optional<std::uint64_t> offset_writable(int fd);
// Sets the file's position.
void seek_to(int fd, std::uint64_t position);

// Names

// Whether c separates a name's folders: '/', and on Windows '\\' too.
constexpr bool is_separator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}
// Whether path is absolute rather than relative to the working folder: it
// starts with a separator, or on Windows with a drive ("C:\\").
constexpr bool is_absolute(std::string_view path) {
#if defined(_WIN32)
    if (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) return true;
#endif
    return !path.empty() && is_separator(path.front());
}

enum class file_kind { regular, link, other };

struct file_status {
    file_kind kind;
    std::uint64_t size;
    std::uint32_t mode;  // permission and set-ID bits
    std::uint32_t owner;
    std::uint32_t group;
    std::uint32_t attributes = 0;  // Windows' (hidden, system, read-only, ...); 0 elsewhere
};

// What path names, a symbolic link itself rather than what it leads to;
// nothing if there is nothing by that name.
std::optional<file_status> link_status(const char* path);
// What path leads to, links followed.
file_status status(const char* path);
// Where the symbolic link path leads.
std::string link_target(const char* path);
// This process's id, for names unique among processes.
std::uint64_t process_id();

// Replacing a file whole: a new file in the destination's folder, written,
// then given the destination's name in one step.

// A file opened for writing as open(path, "wb") opens it, without
// truncating it: for FIFOs and devices, written where they are.
descriptor open_in_place(const char* path, const interrupt_handler& on_interrupt);
// The folder named path, for the calls below.
descriptor open_folder(const char* path, const interrupt_handler& on_interrupt);
// Refuses, with the system's reason, when this process may not replace name
// in folder; anything else it cannot tell is left to the replacing itself.
void check_replaceable(int folder, const char* name);
// A new file in folder that no name leads to yet, open for reading and
// writing, with the given mode; an invalid descriptor where the system or the
// filesystem has no such files.
descriptor unnamed_file(int folder, std::uint32_t mode, const interrupt_handler& on_interrupt);
// Gives the unnamed file fd the name in folder; false if the name exists.
bool link_unnamed(int fd, int folder, const char* name);
// A new file of that name in folder, open for reading and writing, with the
// given mode; an invalid descriptor if the name exists.
descriptor create_new(int folder, const char* name, std::uint32_t mode,
                      const interrupt_handler& on_interrupt);
// Gives the file named from the name to, replacing what was there in one
// step: 0, or the system's error number.
int rename_in(int folder, const char* from, const char* to) noexcept;
// Removes the name from folder, reporting nothing.
void remove_in(int folder, const char* name) noexcept;
// A descriptor that keeps the file named name in folder (not a link it may
// be) from being dropped while it is open, without the filesystem seeing the
// file opened; an invalid one where the system has no such descriptor.
descriptor hold(int folder, const char* name) noexcept;
// The regular file named name in folder (not a link), opened to be written
// over from its start.
descriptor open_to_overwrite(int folder, const char* name, const interrupt_handler& on_interrupt);
// Sets the size of the file fd.
void set_size(int fd, std::uint64_t size);
// A second descriptor of the open file fd.
descriptor duplicate(int fd);
// Whether name in folder (not a link it may be) is the file open as fd.
bool same_file(int folder, const char* name, int fd) noexcept;
// Whether fd is a regular file.
bool is_regular(int fd) noexcept;
// Whether the links in the folder named path stand for a process's open files
// (procfs), which may be pipes or have no name left, and which only opening
// them follows.
bool holds_open_files(const char* path) noexcept;

// Calls visit with each name in folder, reporting nothing when it cannot be
// listed.
void for_each_name(int folder, const std::function<void(const char* name)>& visit);
// Whatever name in folder is, opened to be looked at and locked without
// waiting for anything and without following a link; an invalid descriptor
// if it cannot be.
descriptor open_to_inspect(int folder, const char* name) noexcept;

// A lock of the whole open file fd, without waiting: held by that open file
// alone, so that no other descriptor's close releases it, and dropped when
// its last descriptor closes, as it does when the process is killed.
enum class lock_result {
    locked,
    held,         // another open file holds a lock that excludes it
    unsupported,  // the filesystem has no locks
};
lock_result lock_whole(int fd, bool exclusive) noexcept;

// The old file's mode, owner and group on the new file fd. An owner or group
// the process may not give it goes, and with it the set-ID bits, which would
// otherwise grant the writer's rights; the mode is never left wider than the
// old one.
void keep_attributes(int fd, const file_status& old);

} // namespace qev::platform
