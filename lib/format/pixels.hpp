// What every pixel type is to the format: a value stored as the int32 it
// equals, whose prediction and differences are computed modulo 2^32. The
// types themselves are listed once, in qev.hpp (QEV_PIXEL_TYPES).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "qev/qev.hpp"

namespace qev {

// The types a decode writes: int32, in which every pixel fits, or a narrower
// type, in which case each pixel is checked against the type's range as it
// is made.
#define QEV_PIXEL_TYPE_IS(name, pixel) || std::is_same_v<T, pixel>
template <typename T>
concept pixel_type = false QEV_DECODED_PIXEL_TYPES(QEV_PIXEL_TYPE_IS);
#undef QEV_PIXEL_TYPE_IS

#define QEV_PIXEL_TYPE_COUNT(name, pixel) +1
inline constexpr std::size_t pixel_type_count = 0 QEV_PIXEL_TYPES(QEV_PIXEL_TYPE_COUNT);
#undef QEV_PIXEL_TYPE_COUNT

// The type's name, as messages give it.
template <encodable_pixel T>
inline constexpr const char* pixel_type_name = [] {
#define QEV_PIXEL_TYPE_NAME(name, pixel) \
    if constexpr (std::is_same_v<T, pixel>) return #name;
    QEV_PIXEL_TYPES(QEV_PIXEL_TYPE_NAME)
#undef QEV_PIXEL_TYPE_NAME
}();

// A pixel as the 32 bits it is stored as (for a decoded pixel, exact
// whenever it fits).
template <encodable_pixel T>
constexpr std::uint32_t widen(T value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

// Whether a pixel, as the 32 bits the prediction gives, fits in T.
template <pixel_type T>
inline bool pixel_fits(std::uint32_t value) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return true;
    } else {
        const auto v = static_cast<std::int32_t>(value);
        return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    }
}

} // namespace qev
