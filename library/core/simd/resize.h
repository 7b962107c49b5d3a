// Two-dimensional linear resize of the two innermost axes of a float tensor,
// plane by plane, under the coordinate modes of the ONNX Resize operator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tovra {
class Tensor;
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

class Resize {
public:
    enum Mode : int32_t { NEAREST = 0, LINEAR = 1, CUBIC = 2 };
    enum NearestMode : int32_t { DEFAULT = 0, ROUND_PREFER_FLOOR = 1, ROUND_PREFER_CEIL = 2, FLOOR = 3, CEIL = 4 };
    enum CoordinateTransformationMode : int32_t {
        HALF_PIXEL = 0,
        PYTORCH_HALF_PIXEL = 1,
        ALIGN_CORNERS = 2,
        ASYMMETRIC = 3,
        TF_HALF_PIXEL_FOR_NN = 4,
        TF_CROP_AND_RESIZE = 5,
    };

    // Resizes in into out (already of its final shape). Only the linear mode
    // writes anything. The plan is made at the first compute and again when
    // either shape changes.
    virtual void compute(Tensor& out, const Tensor& in) = 0;
    virtual ~Resize() = default;

    // scales, roiStart and roiEnd in reversed axis order (element 0 is the
    // width axis); the region of interest is read in crop mode only.
    static std::shared_ptr<Resize> create2d(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                            CoordinateTransformationMode coordMode, float cubicCoeffA,
                                            bool excludeOutside, float extrapolationValue,
                                            const std::vector<float>& scales, const std::vector<float>& roiStart,
                                            const std::vector<float>& roiEnd);
};

namespace ResizeInternal {

struct POS_COEF {
    int32_t pos;  // first of the two samples
    float coef;   // weight of sample pos; 1.0 means pos + 1 is never read
};

struct POS_COEF_TF_CROP {
    int32_t pos;
    float coef;
    bool outside;  // maps outside the input: the output is the extrapolation value
};

// The coefficient table of one axis in a plain coordinate mode; a position
// past the last sample is clamped to it with weight 1.
std::vector<POS_COEF> linear_table(Resize::CoordinateTransformationMode mode, uint32_t inLen, uint32_t outLen,
                                   float scale);
// The crop-mode table of one axis and its run [begin, end) of inside entries.
std::vector<POS_COEF_TF_CROP> crop_table(uint32_t inLen, uint32_t outLen, float scale, float roiStart,
                                         float roiEnd, int32_t* begin, int32_t* end);

using ResizeCreator = std::shared_ptr<Resize> (*)(std::weak_ptr<TovraInstance>, Resize::Mode, Resize::NearestMode,
                                                 Resize::CoordinateTransformationMode, float, bool, float,
                                                 const std::vector<float>&, const std::vector<float>&,
                                                 const std::vector<float>&);

class Resize2D : public Resize {
public:
    // NEON, AVX2 (which needs FMA too), SSE2, then the portable kernel.
    static std::shared_ptr<Resize> create(std::weak_ptr<TovraInstance> instance, Mode mode, NearestMode nearestMode,
                                          CoordinateTransformationMode coordMode, float cubicCoeffA,
                                          bool excludeOutside, float extrapolationValue,
                                          const std::vector<float>& scales, const std::vector<float>& roiStart,
                                          const std::vector<float>& roiEnd);
};

// The choice on a given flag record, with the factory's arguments.
std::shared_ptr<Resize> pick_resize2d(const Util::CPUInfo& cpu, ResizeCreator neon, ResizeCreator avx2,
                                      ResizeCreator sse2, ResizeCreator nosimd, std::weak_ptr<TovraInstance> instance,
                                      Resize::Mode mode, Resize::NearestMode nearestMode,
                                      Resize::CoordinateTransformationMode coordMode, float cubicCoeffA,
                                      bool excludeOutside, float extrapolationValue, const std::vector<float>& scales,
                                      const std::vector<float>& roiStart, const std::vector<float>& roiEnd);

#define TOVRA_RESIZE_CREATOR(isa)                                                                                  \
    std::shared_ptr<Resize> create2d_##isa(std::weak_ptr<TovraInstance> instance, Resize::Mode mode,               \
                                           Resize::NearestMode nearestMode,                                        \
                                           Resize::CoordinateTransformationMode coordMode, float cubicCoeffA,      \
                                           bool excludeOutside, float extrapolationValue,                          \
                                           const std::vector<float>& scales, const std::vector<float>& roiStart,   \
                                           const std::vector<float>& roiEnd)
TOVRA_RESIZE_CREATOR(neon);
TOVRA_RESIZE_CREATOR(avx2);
TOVRA_RESIZE_CREATOR(sse2);
TOVRA_RESIZE_CREATOR(nosimd);

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
