/*
 * Computes GELU over runs of floats with AVX2, either in place or from one buffer into another.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationGeluAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        transform(data, count, [](Lanes::V x) { return lanes::gelu<Lanes>(x); });
    }
    bool run_into(float* out, const float* in, int count) const override {
        using namespace avx2;
        // Same formula as in run; change the two lambdas together, or the in-place and two-buffer
        // results would diverge.
        transform_into(out, in, count, [](Lanes::V x) { return lanes::gelu<Lanes>(x); });
        return true;
    }
};

}  // namespace

ActivationPtr create_gelu_avx2() { return std::make_shared<ActivationGeluAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
