// Binary element-wise kernels over runs of floats: both operands arrays, or
// one of them a scalar. No alignment is needed and out may be a or b.
#pragma once

#include <cstddef>
#include <memory>

namespace tovra {
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

class Eltwise {
public:
    virtual ~Eltwise() = default;
    // out[i] = a[i] op b[i]
    virtual void run_block(float* out, const float* a, const float* b, int n) const = 0;
    // out[i] = a op b[i]
    virtual void run_block_ea(float* out, float a, const float* b, int n) const = 0;
    // out[i] = a[i] op b
    virtual void run_block_eb(float* out, const float* a, float b, int n) const = 0;
    // Rows r < rows of n elements, every array stepping by stride a row:
    // s = a[i] op b[i], then out[i] = MIN(MAX(s, lower), upper) as the clamp
    // activations take it, and s to sums[i] where sums is given (before out,
    // which may be a, b or sums). With stream_sums, sums may be written past
    // the caches (nothing reads it soon); the caller fences them
    // (stream_fence) before anything reads sums.
    // False, with nothing done, where the kernel has no such form; rows 0
    // only asks.
    virtual bool run_rows_clamped(float* out, float* sums, const float* a, const float* b, size_t rows, int n,
                                  size_t stride, float lower, float upper, bool stream_sums) const {
        (void)out, (void)sums, (void)a, (void)b, (void)rows, (void)n, (void)stride, (void)lower, (void)upper,
            (void)stream_sums;
        return false;
    }
};

using EltwisePtr = std::shared_ptr<Eltwise>;
using EltwiseCreator = EltwisePtr (*)();

// The kernel for the best instruction set of this processor; the instance is
// not consulted. Min and max give the second operand on ties, signed zeros
// and NaN in the vector kernels, the first in the portable ones.
EltwisePtr create_add(std::weak_ptr<TovraInstance> instance);
EltwisePtr create_sub(std::weak_ptr<TovraInstance> instance);
EltwisePtr create_mul(std::weak_ptr<TovraInstance> instance);
EltwisePtr create_div(std::weak_ptr<TovraInstance> instance);
EltwisePtr create_min(std::weak_ptr<TovraInstance> instance);
EltwisePtr create_max(std::weak_ptr<TovraInstance> instance);

// The choice on a given flag record: AVX2 (on its flag alone: the kernels
// hold no fused multiply-add), SSE2, NEON, then the portable one.
EltwisePtr pick_eltwise(const Util::CPUInfo& cpu, EltwiseCreator avx2, EltwiseCreator sse2, EltwiseCreator neon,
                        EltwiseCreator nosimd);

#define TOVRA_ELTWISE_CREATORS(op)    \
    EltwisePtr create_##op##_avx2();   \
    EltwisePtr create_##op##_sse2();   \
    EltwisePtr create_##op##_neon();   \
    EltwisePtr create_##op##_nosimd();
TOVRA_ELTWISE_CREATORS(add)
TOVRA_ELTWISE_CREATORS(sub)
TOVRA_ELTWISE_CREATORS(mul)
TOVRA_ELTWISE_CREATORS(div)
TOVRA_ELTWISE_CREATORS(min)
TOVRA_ELTWISE_CREATORS(max)
#undef TOVRA_ELTWISE_CREATORS

}  // namespace simd
}  // namespace core
}  // namespace tovra
