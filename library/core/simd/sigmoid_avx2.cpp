/*
 * Runs the sigmoid over vectors of 8, either in place or in a gated form with separate input and
 * outputs. Both go through the one lanes function, so they share the same approximation.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

constexpr auto lanes = [](__m256 x) { return avx2::vec_sigmoid(x); };

class ActivationSigmoidAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override { avx2::transform(data, count, lanes); }
    bool run_gated(float* out, float* acts, const float* in, int count, bool stream_acts) const override {
        // With a null out nothing is computed, and the call only reports that the gated form
        // exists.
        if (out) avx2::transform_gated(out, acts, in, count, lanes, stream_acts);
        return true;
    }
};

}  // namespace

ActivationPtr create_sigmoid_avx2() { return std::make_shared<ActivationSigmoidAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
