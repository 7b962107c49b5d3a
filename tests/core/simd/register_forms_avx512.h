// The sixteen-lane register forms of activation_math_avx512.h over an array,
// built with the AVX-512 flags, for the tests that hold them to run().
#pragma once

#include "core/simd/activation.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

// data[0, count) through vec_swish or vec_hard_swish sixteen lanes at a time.
void apply_register_form_avx512(RegisterForm form, float* data, int count);

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
