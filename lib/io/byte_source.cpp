#include "io/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"
#include "qev/qev.hpp"

namespace qev {

namespace {
// Big enough that a system call is rare next to the decoding it feeds, small
// enough to stay in the L2 cache while it is decoded.
constexpr std::size_t read_block = 256 * 1024;

// What a caller's read function says it gave, refused when more than asked for.
std::size_t checked_count(std::size_t got, std::size_t asked) {
    if (got > asked) throw std::length_error("a read function returned more bytes than asked for");
    return got;
}

} // namespace

byte_source::byte_source(int fd, interrupt_handler on_interrupt)
    : fd_(fd), on_interrupt_(std::move(on_interrupt)) {
    // Reading starts at the descriptor's position, and the input is what
    // lies after it.
    if (const auto extent = platform::regular_extent(fd)) {
        start_ = extent->position;
        size_ = extent->size;
    }
}

byte_source::byte_source(const std::uint8_t* data, std::size_t size)
    : in_memory_(true), memory_(data), memory_size_(size), size_(size) {}

byte_source::byte_source(read_function read) : read_function_(std::move(read)) {}

byte_source::byte_source(read_at_function read_at, std::uint64_t size)
    : read_at_(std::move(read_at)), size_(size) {}

byte_source::byte_source(const random_access_input& input, std::uint64_t offset,
                         std::uint64_t length)
    : size_(offset + length), consumed_(offset) {
    if (input.memory != nullptr) {
        in_memory_ = true;
        memory_ = input.memory;
        memory_size_ = static_cast<std::size_t>(offset + length);
    } else {
        fd_ = input.fd;
        pread_at_ = input.file_position + offset;
    }
}

std::optional<random_access_input> byte_source::random_access() const {
    if (in_memory()) return random_access_input{.memory = memory_};
    if (fd_ >= 0 && start_ && !pread_at_)
        return random_access_input{.fd = fd_, .file_position = *start_};
    return std::nullopt;
}

void byte_source::skip_read_elsewhere(std::uint64_t n) {
    if (!in_memory()) {
        const std::uint64_t buffered = end_ - begin_;
        if (n <= buffered) {
            begin_ += static_cast<std::size_t>(n);
        } else {
            begin_ = end_ = 0;
            if (read_at_) {
                read_at_next_ += n - buffered;
            } else if (!platform::reads_at_move_position) {
                platform::skip(fd_, n - buffered);
            }
        }
        if (platform::reads_at_move_position && !read_at_) {
            // Back after the bytes read ahead, or what was skipped, from the
            // start: the reads at offsets moved it anywhere.
            platform::seek_to(fd_, *start_ + consumed_ + std::max(n, buffered));
        }
    }
    consumed_ += n;
}

bool byte_source::seekable() const { return read_at_ || random_access().has_value(); }

std::size_t byte_source::read_at(std::uint64_t offset, void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    if (in_memory()) {
        if (offset >= memory_size_) return 0;
        const std::size_t got = std::min<std::size_t>(n, memory_size_ - offset);
        std::memcpy(out, memory_ + offset, got);
        return got;
    }
    std::size_t got = 0;
    while (got < n) {
        std::size_t r = 0;
        if (read_at_) {
            r = checked_count(
                read_at_(offset + got, {reinterpret_cast<std::byte*>(out + got), n - got}),
                n - got);
        } else {
            r = platform::read_some_at(fd_, out + got, n - got, *start_ + offset + got);
        }
        if (r == 0) break;
        got += r;
    }
    if (platform::reads_at_move_position && !read_at_) {
        // Back where reading in order goes on: after what was read ahead.
        platform::seek_to(fd_, *start_ + consumed_ + (end_ - begin_));
    }
    return got;
}

std::size_t byte_source::read_once(std::uint8_t* dst, std::size_t n) {
    if (read_at_) {
        const std::size_t got =
            checked_count(read_at_(read_at_next_, {reinterpret_cast<std::byte*>(dst), n}), n);
        read_at_next_ += got;
        return got;
    }
    if (read_function_) {
        return checked_count(read_function_({reinterpret_cast<std::byte*>(dst), n}), n);
    }
    if (pread_at_) {
        const std::size_t r = platform::read_some_at(fd_, dst, n, *pread_at_);
        *pread_at_ += r;
        return r;
    }
    return platform::read_some(fd_, dst, n, on_interrupt_);
}

std::size_t byte_source::read_some(std::uint8_t* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = read_once(dst + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

std::size_t byte_source::read(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t got;
    if (in_memory()) {
        got = std::min<std::size_t>(n, memory_size_ - consumed_);
        if (got > 0) std::memcpy(out, memory_ + consumed_, got);
    } else {
        got = std::min(n, end_ - begin_);
        if (got > 0) std::memcpy(out, buffer_.get() + begin_, got);
        begin_ += got;
        // Large reads (the LUT, the leading values) go straight to their
        // destination rather than through the read-ahead buffer.
        if (got < n) got += read_some(out + got, n - got);
    }
    consumed_ += got;
    return got;
}

std::span<const std::uint8_t> byte_source::peek(std::size_t n) {
    if (in_memory()) {
        const std::size_t have = std::min<std::size_t>(n, memory_size_ - consumed_);
        return {memory_ + consumed_, have};
    }
    if (end_ - begin_ < n) {
        if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < n) {
            if (end_ == capacity_) {
                // Grow with what has arrived, not with what was asked for, so
                // that a size field cannot make us allocate more than about
                // twice the bytes the input really holds.
                const std::size_t grown = std::min(n, std::max(read_block, 2 * capacity_));
                byte_buffer bigger = allocate_bytes(grown, "the read-ahead buffer");
                if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
                buffer_ = std::move(bigger);
                capacity_ = grown;
            }
            // No further than asked: the caller may go on reading the stream
            // after the image, from just past its last byte.
            const std::size_t got = read_once(buffer_.get() + end_, std::min(capacity_, n) - end_);
            end_ += got;
            if (got == 0) break;
        }
    }
    return {buffer_.get() + begin_, std::min(n, end_ - begin_)};
}

void byte_source::skip(std::size_t n) {
    if (!in_memory()) begin_ += n;
    consumed_ += n;
}

} // namespace qev
