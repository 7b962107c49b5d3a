// The readable form of the element-wise kernels: one element at a time.
#include "core/simd/eltwise.h"

namespace tovra {
namespace core {
namespace simd {

namespace {
struct AddNOSIMD { float operator()(float a, float b) const { return a + b; } };
struct SubNOSIMD { float operator()(float a, float b) const { return a - b; } };
struct MulNOSIMD { float operator()(float a, float b) const { return a * b; } };
struct DivNOSIMD { float operator()(float a, float b) const { return a / b; } };
// The first operand on ties, signed zeros and NaN.
struct MinNOSIMD { float operator()(float a, float b) const { return b < a ? b : a; } };
// A NaN on either side makes the comparison false, so operand order matters: (NaN, 1) gives NaN
// while (1, NaN) gives 1.
struct MaxNOSIMD { float operator()(float a, float b) const { return a < b ? b : a; } };
}  // namespace

// One loop per call form, with the operation fixed at compile time through a stateless Op. The
// kernels hold no data, and n <= 0 writes nothing.
template <class Op>
class EltwiseNOSIMD final : public Eltwise {
public:
    void run_block(float* out, const float* a, const float* b, int n) const override {
        const Op op;
        // out may be the same array as a or b, since element i is read before it is written; an
        // out that starts one element past a would feed results back in as inputs.
        for (int i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
    }
    // The single value stays the left operand, which Sub and Div depend on: 10 against {1, 2}
    // under Sub gives {9, 8}.
    void run_block_ea(float* out, float a, const float* b, int n) const override {
        const Op op;
        for (int i = 0; i < n; ++i) out[i] = op(a, b[i]);
    }
    // Here the single value is the right operand: {10, 20} against 2 under Div gives {5, 10}.
    void run_block_eb(float* out, const float* a, float b, int n) const override {
        const Op op;
        for (int i = 0; i < n; ++i) out[i] = op(a[i], b);
    }
};

using EltwiseAddNOSIMD = EltwiseNOSIMD<AddNOSIMD>;
using EltwiseSubNOSIMD = EltwiseNOSIMD<SubNOSIMD>;
using EltwiseMulNOSIMD = EltwiseNOSIMD<MulNOSIMD>;
using EltwiseDivNOSIMD = EltwiseNOSIMD<DivNOSIMD>;
using EltwiseMinNOSIMD = EltwiseNOSIMD<MinNOSIMD>;
using EltwiseMaxNOSIMD = EltwiseNOSIMD<MaxNOSIMD>;

EltwisePtr create_add_nosimd() { return std::make_shared<EltwiseAddNOSIMD>(); }
EltwisePtr create_sub_nosimd() { return std::make_shared<EltwiseSubNOSIMD>(); }
EltwisePtr create_mul_nosimd() { return std::make_shared<EltwiseMulNOSIMD>(); }
EltwisePtr create_div_nosimd() { return std::make_shared<EltwiseDivNOSIMD>(); }
EltwisePtr create_min_nosimd() { return std::make_shared<EltwiseMinNOSIMD>(); }
EltwisePtr create_max_nosimd() { return std::make_shared<EltwiseMaxNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
