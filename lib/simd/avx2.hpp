// What the decoder's and the encoder's AVX2 kernels share. Included only by
// sources that are compiled for x86-64 and run only on processors with AVX2.
#pragma once

#include <cstdint>
#include <type_traits>

#include <immintrin.h>

#include "platform/compiler.hpp"

// Helpers carry the kernels' target attribute too, so that they inline into
// them while the rest of the library stays baseline x86-64. (Lambdas would
// not inherit it, hence the if constexpr chains.)
#define QEV_AVX2 QEV_TARGET_AVX2 QEV_ALWAYS_INLINE

namespace qev::avx2 {

// Eight pixels from p, as 32-bit lanes holding the int32 each equals.
template <typename T>
QEV_AVX2 __m256i load8(const T* p) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else {
        static_assert(std::is_same_v<T, std::int8_t>, "a pixel type of the library");
        return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
}

}  // namespace qev::avx2
