/*
 * Computes GELU with AVX-512 by instantiating the shared lane formula on this namespace's own
 * Lanes type, for in-place and two-buffer runs.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_math_avx512.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationGeluAVX512 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx512;
        transform(data, count, [](Lanes::V x) { return lanes::gelu<Lanes>(x); });
    }
    // Leaves the source const and writes to out, and returns true for every count.
    bool run_into(float* out, const float* in, int count) const override {
        using namespace avx512;
        transform_into(out, in, count, [](Lanes::V x) { return lanes::gelu<Lanes>(x); });
        return true;
    }
};

}  // namespace

ActivationPtr create_gelu_avx512() { return std::make_shared<ActivationGeluAVX512>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
