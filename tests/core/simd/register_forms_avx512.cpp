/*
 * Runs an array through the sixteen-lane function the form selects, swish or hard swish; a
 * RegisterForm value other than these two matches neither branch, so nothing is computed.
 */
#include "core/simd/register_forms_avx512.h"

#include "core/simd/activation_math_avx512.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

void apply_register_form_avx512(RegisterForm form, float* data, int count) {
    if (form == RegisterForm::kSwish)
        avx512::transform(data, count, [](__m512 x) { return avx512::vec_swish(x); });
    else if (form == RegisterForm::kHardSwish)
        avx512::transform(data, count, [](__m512 x) { return avx512::vec_hard_swish(x); });
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
