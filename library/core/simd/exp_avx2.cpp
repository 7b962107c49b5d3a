/*
 * Computes e^x over an array by handing exp_ieee to map_run as an eight-lane step; exp_ieee itself
 * settles inputs beyond +-85, infinities and NaN.
 */
#include "core/simd/exp_log_avx2.h"
#include "core/simd/function.h"
#include "core/simd/function_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

class FunctionExpAVX2 final : public Function {
public:
    void run(float* out, const float* in, int n) const override {
        avx2::map_run(out, in, n, [](__m256 x) { return avx2::exp_ieee(x); });
    }
};

FunctionPtr create_exp_avx2() { return std::make_shared<FunctionExpAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
