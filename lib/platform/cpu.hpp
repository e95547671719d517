// What the processor offers beyond the baseline its code is compiled for.
#pragma once

#include "platform/compiler.hpp"

// Whether the library holds AVX2 kernels: on x86-64 only.
#define QEV_HAVE_AVX2 QEV_X86_64

namespace qev::platform {

// Whether this processor runs AVX2 code, asked once per process. Always
// false where the library has no AVX2 kernels.
bool has_avx2();

} // namespace qev::platform
