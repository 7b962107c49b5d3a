/*
 * Takes the natural logarithm element by element through the C library, so zero gives minus
 * infinity and negative input NaN.
 */
#include <cmath>

#include "core/simd/function.h"

namespace tovra {
namespace core {
namespace simd {

class FunctionLogNOSIMD final : public Function {
public:
    void run(float* out, const float* in, int n) const override {
        for (int i = 0; i < n; ++i) out[i] = logf(in[i]);
    }
};

FunctionPtr create_log_nosimd() { return std::make_shared<FunctionLogNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
