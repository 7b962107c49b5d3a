// Softmax and log-softmax along one axis of a float tensor.
#pragma once

#include <memory>

#include "util/tensor/shape.h"

namespace tovra {
class Tensor;
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

class Softmax {
public:
    // out may share in's buffer; both hold the shape given at creation. Large
    // work runs on the instance's pool, which must still exist then.
    virtual void compute(Tensor& out, const Tensor& in) = 0;
    virtual ~Softmax() = default;

    // The kernel for the best instruction set of this processor, for tensors
    // of this shape; a negative axis counts from the last.
    static std::shared_ptr<Softmax> create(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape,
                                           int axis, bool logFlag);
};

using SoftmaxPtr = std::shared_ptr<Softmax>;
using SoftmaxCreator = SoftmaxPtr (*)(std::weak_ptr<TovraInstance>, const TensorUtil::Shape&, int, bool);

// The choice on a given flag record: AVX-512 (with AVX2 and FMA), AVX2
// (which needs FMA too), SSE2, NEON, then the portable one.
SoftmaxPtr pick_softmax(const Util::CPUInfo& cpu, SoftmaxCreator avx512, SoftmaxCreator avx2, SoftmaxCreator sse2,
                        SoftmaxCreator neon, SoftmaxCreator nosimd, std::weak_ptr<TovraInstance> instance,
                        const TensorUtil::Shape& shape, int axis, bool logFlag);

namespace SoftmaxInternal {
SoftmaxPtr create_softmax_avx512(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                                 bool logFlag);
SoftmaxPtr create_softmax_avx2(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                               bool logFlag);
SoftmaxPtr create_softmax_sse2(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                               bool logFlag);
SoftmaxPtr create_softmax_neon(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                               bool logFlag);
SoftmaxPtr create_softmax_nosimd(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                                 bool logFlag);
}  // namespace SoftmaxInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
