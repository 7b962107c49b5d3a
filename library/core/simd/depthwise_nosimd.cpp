// Portable depthwise member: scalar lanes, each product rounded and then
// added.
#include "core/simd/depthwise_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Eight-lane vector operations in plain loops over float arrays, which DepthwiseLogic takes as its
// Core; the lane count 8 is written out in each loop and must match the size of V.
struct DepthwiseCoreNOSIMD : DepthwiseScalarEdges<DepthwiseCoreNOSIMD> {
    struct WORK_DATA {
        alignas(64) float v[16];
    };
    struct V {
        float v[8];
    };
    static constexpr DepthwiseOrder kOrder = DepthwiseOrder::Portable;
    static V zero() { return V{}; }
    static V load(const float* p) {
        V r;
        for (int i = 0; i < 8; ++i) r.v[i] = p[i];
        return r;
    }
    // Lane i takes p[2 * i], the columns of a stride-2 tap: lanes 0 to 7 read p[0] to p[14], so 15
    // floats must be readable.
    static V even(const float* p) {
        V r;
        for (int i = 0; i < 8; ++i) r.v[i] = p[2 * i];
        return r;
    }
    // Written as a multiply and a separate add, where the row form fuses them, so the last bits of
    // a sum can differ between the two.
    static V madd(const V& x, float w, const V& acc) {
        V r;
        for (int i = 0; i < 8; ++i) {
            const float product = x.v[i] * w;
            r.v[i] = acc.v[i] + product;
        }
        return r;
    }
    static V mul(const V& x, float w) {
        V r;
        for (int i = 0; i < 8; ++i) r.v[i] = x.v[i] * w;
        return r;
    }
    static V add(const V& a, const V& b) {
        V r;
        for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] + b.v[i];
        return r;
    }
    // Writes all eight lanes, so a shorter row end cannot go through here.
    static void store(float* p, const V& v) {
        for (int i = 0; i < 8; ++i) p[i] = v.v[i];
    }
};

template class DepthwiseLogic<DepthwiseCoreNOSIMD, DepthwiseCoreNOSIMD::WORK_DATA>;

// The arguments after instance are all unsigned, so a swapped pair would still compile; keep the
// order of create.
TOVRA_DEPTHWISE_CREATOR(nosimd) {
    return DepthwiseLogic<DepthwiseCoreNOSIMD, DepthwiseCoreNOSIMD::WORK_DATA>::create(
        std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
        output_channels, input_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
