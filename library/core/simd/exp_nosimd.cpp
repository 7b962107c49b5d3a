/*
 * Computes e^x one element at a time with expf; each input is read before its output is written,
 * so out may equal in.
 */
#include <cmath>

#include "core/simd/function.h"

namespace tovra {
namespace core {
namespace simd {

class FunctionExpNOSIMD final : public Function {
public:
    void run(float* out, const float* in, int n) const override {
        for (int i = 0; i < n; ++i) out[i] = expf(in[i]);
    }
};

FunctionPtr create_exp_nosimd() { return std::make_shared<FunctionExpNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
