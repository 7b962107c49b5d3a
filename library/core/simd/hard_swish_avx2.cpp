/*
 * Applies hard swish in place with AVX2 and also identifies the formula to callers by an enum tag.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationHardSwishAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        transform(data, count, [](__m256 x) { return vec_hard_swish(x); });
    }
    // The tag must keep naming the same function that run computes, since it is reported without
    // running anything.
    RegisterForm register_form() const override { return RegisterForm::kHardSwish; }
};

}  // namespace

ActivationPtr create_hard_swish_avx2() { return std::make_shared<ActivationHardSwishAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
