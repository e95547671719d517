#include "scratch.hpp"

#include <array>
#include <utility>

namespace qev {

namespace {

struct spare_block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

// A read holds two blocks at a time: the read-ahead block and the LUT.
thread_local std::array<spare_block, 2> spares;

} // namespace

scratch::scratch(std::size_t size) {
    spare_block* best = nullptr;
    for (spare_block& spare : spares) {
        if (spare.bytes && spare.capacity >= size && (!best || spare.capacity < best->capacity)) {
            best = &spare;
        }
    }
    if (best) {
        bytes_ = std::move(best->bytes);
        capacity_ = best->capacity;
    } else {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
    }
}

scratch::~scratch() { give_back(); }

scratch::scratch(scratch&& other) noexcept
    : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}

scratch& scratch::operator=(scratch&& other) noexcept {
    if (this != &other) {
        give_back();
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void scratch::give_back() noexcept {
    if (!bytes_ || capacity_ > kept_size_limit) return;
    // An empty slot first, else the smallest spare if this block is bigger,
    // so that the blocks kept are the ones most likely to fit the next read.
    spare_block* slot = &spares[0];
    for (spare_block& spare : spares) {
        if (!spare.bytes) {
            slot = &spare;
            break;
        }
        if (spare.capacity < slot->capacity) slot = &spare;
    }
    if (slot->bytes && slot->capacity >= capacity_) return;
    slot->bytes = std::move(bytes_);
    slot->capacity = std::exchange(capacity_, 0);
}

} // namespace qev
