/*
 * Applies tanh in place through the shared SSE2 loop, under round-to-nearest.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/activation_math_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationTanhSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        // Named so that it lives until the transform has finished; an unnamed temporary would be
        // destroyed before the loop starts.
        const NearestRounding rounding;
        transform(data, count, [](__m128 x) { return vec_tanh(x); });
    }
};

}  // namespace

ActivationPtr create_tanh_sse2() { return std::make_shared<ActivationTanhSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
