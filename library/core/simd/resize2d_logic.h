// The 2-D resize kernel over a per-instruction-set core of row routines:
// planes split into job ranges, each plane four output rows at a time through
// a vertical blend, a 4-row interleave and a horizontal blend.
#pragma once

#include <memory>
#include <vector>

#include "core/simd/layer_simd_util.h"
#include "core/simd/resize.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

// Per instruction set; defined in the set's own source file. Every blend of
// a (at pos) and b (at pos + 1) with weight w is (a - b) w + b; w = 1 is a.
#define TOVRA_RESIZE_CORE(name)                                                                                  \
    struct name {                                                                                                \
        /* row = (s0 - s1) w + s1 over wi floats, or s0 copied when w is 1 */                                    \
        static void vertical(float* row, const float* s0, const float* s1, int wi, float w);                     \
        /* interleaved[16 g + 4 k + j] = rows[j * wi4 + 4 g + k] */                                               \
        static void interleave(float* interleaved, const float* rows, int wi4);                                  \
        /* columns [begin, end) of rows 0 to count - 1 into dst[r * stride + c - begin] */                       \
        static void horizontal(float* dst, const float* interleaved, unsigned stride, const POS_COEF* pc,        \
                               unsigned count, unsigned begin, unsigned end);                                    \
        static void fill(float* dst, int n, float value);                                                        \
    };
TOVRA_RESIZE_CORE(Resize2DAVX2)
TOVRA_RESIZE_CORE(Resize2DSSE2)
TOVRA_RESIZE_CORE(Resize2DNOSIMD)
#undef TOVRA_RESIZE_CORE

template <class Core>
class Resize2DLogic final : public Resize2D {
public:
    Resize2DLogic(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                  CoordinateTransformationMode coordMode, float extrapolationValue, const std::vector<float>& scales,
                  const std::vector<float>& roiStart, const std::vector<float>& roiEnd);

    static std::shared_ptr<Resize> create(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                          CoordinateTransformationMode coordMode, float extrapolationValue,
                                          const std::vector<float>& scales, const std::vector<float>& roiStart,
                                          const std::vector<float>& roiEnd) {
        return std::make_shared<Resize2DLogic>(std::move(instance), mode, nearestMode, coordMode, extrapolationValue,
                                               scales, roiStart, roiEnd);
    }

    void compute(Tensor& out, const Tensor& in) override;

    // The job ranges of the current plan.
    size_t range_count() const { return job.params.size(); }

private:
    void setup_job_params();
    void proc_bi_linear(int range);
    void proc_bi_linear_crop(int range);
    // Rows y to y + count - 1 of a plane into the row block, then interleaved.
    void fill_rows(float* scratch, const float* plane, int y, int count) const;

    std::weak_ptr<TovraInstance> instance;
    Tensor* out = nullptr;
    const Tensor* in = nullptr;
    TensorUtil::Shape out_shape;
    TensorUtil::Shape in_shape;
    Mode mode;
    NearestMode nearest_mode;
    CoordinateTransformationMode coord_mode;
    float extrapolation_value;
    std::vector<float> scales, roi_start, roi_end;
    int32_t row_block_size = 0;
    std::vector<POS_COEF> coef_x, coef_y;
    int32_t crop_x_begin = 0, crop_x_end = 0, crop_y_begin = 0, crop_y_end = 0;
    Job job;
    // Sizes of the plan: input and output width and height, Wi rounded up to 4.
    int32_t wi = 0, hi = 0, wo = 0, ho = 0, wi4 = 0;
};

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
