/*
 * Applies CELU in place with 128-bit vectors, taking the exponential from vec_exp. The factory
 * fixes alpha, and run sets up the rounding mode and the broadcast constants before handing the
 * formula to transform.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/activation_math_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationCeluSSE2 final : public ActivationNormal {
public:
    explicit ActivationCeluSSE2(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace sse2;
        // Must stay in scope until transform returns: vec_exp rounds n under the thread's mode,
        // and another mode would widen the range of r its polynomial has to cover.
        const NearestRounding rounding;
        const __m128 a = _mm_set1_ps(alpha_);
        const __m128 zero = _mm_setzero_ps();
        const __m128 minusOne = _mm_set1_ps(-1.0f);
        transform(data, count, [=](__m128 x) {
            return _mm_add_ps(vmax(zero, x),
                              vmin(zero, _mm_mul_ps(_mm_add_ps(vec_exp(_mm_div_ps(x, a)), minusOne), a)));
        });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_celu_sse2(float alpha) { return std::make_shared<ActivationCeluSSE2>(alpha); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
