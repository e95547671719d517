// Sequential access to the bytes of one file: a descriptor or a caller's read
// function, read in large blocks, or bytes that are already in memory. The decoder asks for exactly
// the bytes it is about to use, so nothing beyond the last difference is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "io/buffer.hpp"
#include "qev/qev.hpp"

namespace qev {

// Where an input can be read at any offset, by several threads at once:
// bytes in memory, or a regular file through pread. Offsets are those of the
// byte_source it came from.
struct random_access_input {
    const std::uint8_t* memory = nullptr;  // when in memory: the byte at offset 0
    int fd = -1;
    std::uint64_t file_position = 0;  // when in a file: where offset 0 lies
};

class byte_source {
public:
    // Reads from an open descriptor, which stays owned by the caller; a read
    // that a signal interrupts runs on_interrupt, if any, and is retried.
    explicit byte_source(int fd, interrupt_handler on_interrupt = {});
    // Reads from memory that outlives the source.
    byte_source(const std::uint8_t* data, std::size_t size);
    // Reads through a function, as a stream of unknown size.
    explicit byte_source(read_function read);
    // Reads an input of `size` bytes through a function that reads at any
    // offset, on the calling thread only.
    byte_source(read_at_function read_at, std::uint64_t size);
    // Reads the bytes [offset, offset + length) of a random-access input, as
    // if the source had just consumed `offset` bytes. A file is read with
    // pread, so sources of one descriptor may run on several threads, and
    // interrupted reads are retried silently.
    byte_source(const random_access_input& input, std::uint64_t offset, std::uint64_t length);

    byte_source(const byte_source&) = delete;
    byte_source& operator=(const byte_source&) = delete;

    // Copies the next n bytes into dst and returns how many there were:
    // fewer than n only at the end of the input.
    std::size_t read(void* dst, std::size_t n);

    // Shows up to n of the next bytes without consuming them: fewer only at
    // the end of the input. The view stays valid until the next call.
    std::span<const std::uint8_t> peek(std::size_t n);
    // Consumes n bytes of the last peek.
    void skip(std::size_t n);

    // Bytes consumed so far, which is the file offset of the next byte.
    std::uint64_t offset() const { return consumed_; }
    // The whole input's size where it is known before reading (regular files
    // and memory); pipes and character devices only reveal it at their end.
    std::optional<std::uint64_t> size() const { return size_; }

    // Memory, or a regular file whose position can be set; nothing else.
    std::optional<random_access_input> random_access() const;
    // Consumes n bytes that were read through random_access() instead.
    void skip_read_elsewhere(std::uint64_t n);

    // Whether skip_read_elsewhere() can pass over bytes without reading
    // them: memory, a regular file whose position can be set, a read_at
    // function.
    bool seekable() const;
    // Copies up to n bytes from offset on into dst, leaving what read() reads
    // next as it was; fewer only at the end of the input. Seekable sources only.
    std::size_t read_at(std::uint64_t offset, void* dst, std::size_t n);

private:
    std::size_t read_once(std::uint8_t* dst, std::size_t n);
    std::size_t read_some(std::uint8_t* dst, std::size_t n);

    // Told apart by a flag, not by the descriptor: a bad descriptor such as
    // -1 fails with EBADF when read, as read(2) does, not as an empty input.
    bool in_memory() const { return in_memory_; }

    int fd_ = -1;
    // For a regular file: where in it offset 0 lies, and, when read with
    // pread, where the next read starts.
    std::optional<std::uint64_t> start_;
    std::optional<std::uint64_t> pread_at_;
    read_function read_function_;
    read_at_function read_at_;
    std::uint64_t read_at_next_ = 0;  // where the read_at function's next read starts
    interrupt_handler on_interrupt_;
    bool in_memory_ = false;
    const std::uint8_t* memory_ = nullptr;
    std::size_t memory_size_ = 0;  // up to this offset
    std::optional<std::uint64_t> size_;
    std::uint64_t consumed_ = 0;

    // Read-ahead for streams: bytes [begin_, end_) of buffer_ are unread.
    byte_buffer buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace qev
