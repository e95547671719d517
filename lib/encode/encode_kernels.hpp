// The encoder's inner loop: differences computed from the pixels, their width
// codes, and the differences packed in those widths, in one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/layout.hpp"
#include "format/pixels.hpp"
#include "platform/compiler.hpp"
#include "platform/cpu.hpp"
#include "qev/qev.hpp"

namespace qev {

// Encodes differences first .. first + count - 1 of an image of `width`
// columns whose pixels start at `pixels` (of the kernel's pixel type): their
// codes go to lut[0 ...], one byte per four (first is a multiple of 4; a last partial
// byte has its unused high bits 0), the packed differences to out, which has
// room for 4 * count + encode_slack bytes. Returns the bytes packed.
using encode_run = std::size_t (*)(const void* pixels, std::size_t width, std::size_t first,
                                   std::size_t count, std::uint8_t* lut, std::byte* out);

// Vector kernels store 16 bytes for every group of four differences.
constexpr std::size_t encode_slack = 16;

struct encode_kernel {
    // By pixel_view::type.
    std::array<encode_run, pixel_type_count> runs;
    const char* name;

    encode_run run_for(pixel_view::type t) const { return runs[static_cast<std::size_t>(t)]; }
};

extern const encode_kernel scalar_encoder;
#if QEV_HAVE_AVX2
extern const encode_kernel avx2_encoder;
#endif
const encode_kernel& encoder_for(kernel k);

// 0 for a difference that fits int8, 1 for int16, 2 otherwise.
inline unsigned narrowest_code(std::uint32_t d) {
    return (d + 128u) < 256u ? 0 : (d + 32768u) < 65536u ? 1 : 2;
}

// How far ahead of the pixel being encoded to prefetch: 4 KiB. The
// processor's own prefetchers, on the virtual machines measured, fall well
// short of streaming the pixels at the rate they are encoded (an encode took
// three times as long without).
// As an address: near the end of the image it lies past the pixels, which
// a prefetch may name but a pointer may not.
inline const void* ahead(const void* pixel) {
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(pixel) + 4096);
}

// The scalar loop for differences first .. first + count - 1; the vector
// kernels finish their runs with it.
template <encodable_pixel T>
std::size_t encode_run_scalar(const T* p, std::size_t width, std::size_t first, std::size_t count,
                              std::uint8_t* lut, std::byte* out) {
    std::byte* at = out;
    // Indices from p, which every neighbour follows.
    std::size_t i = width + 1 + first;
    for (std::size_t k = 0; k < count; k += 4) {
        unsigned codes = 0;
        const std::size_t group = count - k < 4 ? count - k : 4;
        if (k % (64 / sizeof(T)) == 0) QEV_PREFETCH(ahead(p + i));
        for (std::size_t j = 0; j < group; ++j, ++i) {
            const std::uint32_t d =
                widen(p[i]) - widen(p[i - 1]) - widen(p[i - width]) + widen(p[i - width - 1]);
            const unsigned code = narrowest_code(d);
            // Little-endian: the narrow form of a difference is its low bytes.
            std::memcpy(at, &d, 4);
            at += format::code_width[code];
            codes |= code << (2 * j);
        }
        lut[k / 4] = static_cast<std::uint8_t>(codes);
    }
    return static_cast<std::size_t>(at - out);
}

} // namespace qev
