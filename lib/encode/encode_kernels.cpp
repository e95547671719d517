/*
 * Supplies the scalar encode kernel, one run per pixel type that casts the pixels and calls
 * encode_run_scalar, and picks which kernel encodes: AVX2 only when it is built in, kernel::best
 * was asked for and the processor has it, otherwise the scalar one.
 */
#include "encode/encode_kernels.hpp"

namespace qev {

namespace {

template <encodable_pixel T>
std::size_t scalar_run(const void* pixels, std::size_t width, std::size_t first, std::size_t count,
                       std::uint8_t* lut, std::byte* out) {
    return encode_run_scalar(static_cast<const T*>(pixels), width, first, count, lut, out);
}

} // namespace

#define QEV_RUN(name, T) scalar_run<T>,
const encode_kernel scalar_encoder{{QEV_PIXEL_TYPES(QEV_RUN)}, "scalar"};
#undef QEV_RUN

const encode_kernel& encoder_for(kernel k) {
#if QEV_HAVE_AVX2
    if (k == kernel::best && platform::has_avx2()) return avx2_encoder;
#else
    (void)k;
#endif
    return scalar_encoder;
}

} // namespace qev
