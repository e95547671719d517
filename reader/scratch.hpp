// Working memory that a thread keeps from one read to the next.
//
// Reading many files would otherwise take fresh pages for the read-ahead block
// and the LUT on every read, and pay each time for the kernel to map, zero and
// fault them in and to unmap them again. That cost grows when several threads
// read at once, since they all wait on the same process's memory map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qev {

class scratch {
public:
    scratch() = default;
    // At least size bytes, not initialised: one of this thread's spare blocks
    // if one is big enough, else a new one.
    explicit scratch(std::size_t size);
    // Gives the block back to the thread's spares if it is small enough to keep.
    ~scratch();

    scratch(scratch&& other) noexcept;
    scratch& operator=(scratch&& other) noexcept;

    std::uint8_t* data() const { return bytes_.get(); }
    std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

    // Blocks up to this size are kept for the thread's next read; a thread
    // keeps at most two of them.
    static constexpr std::size_t kept_size_limit = std::size_t{1} << 20;

private:
    void give_back() noexcept;

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

} // namespace qev
