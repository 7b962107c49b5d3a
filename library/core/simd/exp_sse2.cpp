/*
 * Computes e^x over an array by handing the four-lane exp_ieee to map_run; results can depend on
 * the thread's rounding mode, which exp_ieee uses.
 */
#include "core/simd/exp_log_sse2.h"
#include "core/simd/function.h"
#include "core/simd/function_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

class FunctionExpSSE2 final : public Function {
public:
    void run(float* out, const float* in, int n) const override {
        sse2::map_run(out, in, n, [](__m128 x) { return sse2::exp_ieee(x); });
    }
};

FunctionPtr create_exp_sse2() { return std::make_shared<FunctionExpSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
