// Writing decoded pixels to memory that is not in the cache. Streaming
// stores write memory without first reading each line into the cache, which
// halves the memory traffic of filling memory that is not cached; whether
// that pays depends on the memory, which worth_streaming() looks at.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/compiler.hpp"

#if QEV_X86_64
#include <emmintrin.h>
#endif

#include "decode/group_decoders.hpp"

namespace qev {

// Whether a decode on several threads streams its output to memory: for
// outputs of a few megabytes and more whose memory is in use already (not
// just mapped). (On one thread the gain is lost in the copying.)
bool worth_streaming(const void* pixels, std::size_t bytes);

// Copies n pixels with streaming stores; finish_streaming() orders them
// before whatever follows.
template <pixel_type T>
void stream_out(T* dst, const T* src, std::size_t n) {
#if QEV_X86_64
    auto* d = reinterpret_cast<std::uint8_t*>(dst);
    const auto* s = reinterpret_cast<const std::uint8_t*>(src);
    std::size_t bytes = n * sizeof(T);
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(d) % 16) % 16);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
        for (int k = 0; k < 4; ++k) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(d) + k,
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s) + k));
        }
    }
    std::memcpy(d, s, bytes);
#else
    std::memcpy(dst, src, n * sizeof(T));
#endif
}

inline void finish_streaming() {
#if QEV_X86_64
    _mm_sfence();
#endif
}

} // namespace qev
