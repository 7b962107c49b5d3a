// Exponential and logarithm over runs of floats. The vector kernels compute
// their own approximations (base-2 range reduction and a short polynomial);
// the portable ones call expf and logf. Special inputs give the IEEE results
// in every kernel: NaN stays NaN, exp overflows to +inf and underflows to +0,
// log gives -inf at zero, NaN below it and +inf at +inf.
#pragma once

#include <memory>

namespace tovra {
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

class Function {
public:
    virtual ~Function() = default;
    // out[i] = f(in[i]) for i in [0, n); out may be in. Whole blocks are read
    // with aligned accesses when both pointers are 32-byte aligned.
    virtual void run(float* out, const float* in, int n) const = 0;
};

using FunctionPtr = std::shared_ptr<Function>;
using FunctionCreator = FunctionPtr (*)();

// The kernel for the best instruction set of this processor; the instance is
// not consulted.
FunctionPtr create_exp(std::weak_ptr<TovraInstance> instance);
FunctionPtr create_log(std::weak_ptr<TovraInstance> instance);

// The choice on a given flag record: AVX2 (which needs FMA too), SSE2, SVE,
// NEON, then the portable one.
FunctionPtr pick_function(const Util::CPUInfo& cpu, FunctionCreator avx2, FunctionCreator sse2, FunctionCreator sve,
                          FunctionCreator neon, FunctionCreator nosimd);

FunctionPtr create_exp_avx2();
FunctionPtr create_exp_sse2();
FunctionPtr create_exp_sve();
FunctionPtr create_exp_neon();
FunctionPtr create_exp_nosimd();
FunctionPtr create_log_avx2();
FunctionPtr create_log_sse2();
FunctionPtr create_log_sve();
FunctionPtr create_log_neon();
FunctionPtr create_log_nosimd();

}  // namespace simd
}  // namespace core
}  // namespace tovra
