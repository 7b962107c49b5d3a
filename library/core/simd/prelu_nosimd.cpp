#include "core/simd/activation_creators.h"
#include "core/simd/prelu_kernel.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x < 0 ? x * s : x, one float at a time.
struct PReluApplyNOSIMD {
    template <int B>
    static void block(float* p, const float* s) {
        for (int i = 0; i < B; ++i) p[i] = p[i] < 0.0f ? p[i] * s[i] : p[i];
    }
    template <int B>
    static void broadcast(float* p, float slope) {
        for (int i = 0; i < B; ++i) p[i] = p[i] < 0.0f ? p[i] * slope : p[i];
    }
};

class ActivationPReluNOSIMD final : public PReluKernel<PReluApplyNOSIMD> {
public:
    using PReluKernel::PReluKernel;
};

}  // namespace

ActivationPtr create_prelu_nosimd(BlobRef slope) { return std::make_shared<ActivationPReluNOSIMD>(std::move(slope)); }

ActivationPtr create_prelu_nosimd(const PReluSlope& slope) { return std::make_shared<ActivationPReluNOSIMD>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
