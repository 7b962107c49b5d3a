// Vectorised max and average pooling over one or two spatial axes of an
// N x C x ... float tensor. The factories answer empty for the windows they
// do not serve; the pooling layer then computes on its own loops.
#pragma once

#include <cstdint>
#include <memory>

namespace tovra {
class Tensor;
class TovraInstance;

namespace core {
namespace simd {

class Pooling {
public:
    enum Mode : int32_t { MAX = 0, AVE = 1 };

    // Fills the whole output, whose shape the caller has set.
    virtual void compute(Tensor& out, const Tensor& in) = 0;
    virtual ~Pooling() = default;

    // pads points to {begin, end}.
    static std::shared_ptr<Pooling> create_1d(std::weak_ptr<TovraInstance> instance, Mode mode,
                                              bool count_include_pad, unsigned kernel, unsigned stride,
                                              const unsigned* pads);
    // pads_h and pads_w each point to {begin, end}.
    static std::shared_ptr<Pooling> create_2d(std::weak_ptr<TovraInstance> instance, Mode mode,
                                              bool count_include_pad, unsigned kernel_h, unsigned kernel_w,
                                              unsigned stride_h, unsigned stride_w, const unsigned* pads_h,
                                              const unsigned* pads_w);
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
