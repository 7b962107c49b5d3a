/*
 * Takes logarithms four floats at a time: map_run walks the n elements from in to out and log_ieee
 * does the arithmetic on each register.
 */
#include "core/simd/exp_log_sse2.h"
#include "core/simd/function.h"
#include "core/simd/function_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

class FunctionLogSSE2 final : public Function {
public:
    void run(float* out, const float* in, int n) const override {
        sse2::map_run(out, in, n, [](__m128 x) { return sse2::log_ieee(x); });
    }
};

FunctionPtr create_log_sse2() { return std::make_shared<FunctionLogSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
