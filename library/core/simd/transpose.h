// Axis permutation of dense float tensors.
#pragma once

#include <memory>
#include <vector>

#include "util/tensor/shape.h"

namespace tovra {
class Tensor;
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

class Transpose {
public:
    // True when the kernel's rank is below 2: for reduced shapes, the
    // transpose is then a plain copy.
    virtual bool check_bypass() const = 0;
    // Writes in's elements, permuted, into out (already allocated, not
    // overlapping in). The shapes given at creation rule.
    virtual void compute(Tensor& out, const Tensor& in) = 0;
    virtual ~Transpose() = default;

    // Reduces the transpose of a tensor of the given sizes (output axis i
    // takes input axis permutation[i]) to an equivalent smaller one: size-1
    // axes dropped, runs of axes that stay adjacent and in order merged.
    // Result group i comes from source group order[i].
    static void calc_opt_shape(std::vector<unsigned>& resultSizes, std::vector<unsigned>& sourceSizes,
                               std::vector<unsigned>& order, const std::vector<unsigned>& sizes,
                               const std::vector<unsigned>& permutation, unsigned rank);

    // The kernel for the best instruction set of the processor; output axis
    // j is input axis order[j]. Never empty.
    static std::shared_ptr<Transpose> create(const std::weak_ptr<TovraInstance>& instance,
                                             const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                                             const std::vector<unsigned>& order);
};

using TransposePtr = std::shared_ptr<Transpose>;
using TransposeCreator = TransposePtr (*)(const std::weak_ptr<TovraInstance>&, const TensorUtil::Shape&,
                                          const TensorUtil::Shape&, const std::vector<unsigned>&);

// The choice on a given flag record: AVX2 (on its flag alone: the kernel holds
// no fused multiply-add), SSE2, NEON, then the portable one.
TransposePtr pick_transpose(const Util::CPUInfo& cpu, TransposeCreator avx2, TransposeCreator sse2,
                            TransposeCreator neon, TransposeCreator nosimd, const std::weak_ptr<TovraInstance>& instance,
                            const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                            const std::vector<unsigned>& order);

namespace TransposeInternal {
TransposePtr create_transpose_avx2(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                                   const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order);
TransposePtr create_transpose_sse2(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                                   const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order);
TransposePtr create_transpose_neon(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                                   const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order);
TransposePtr create_transpose_nosimd(const std::weak_ptr<TovraInstance>& instance,
                                     const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                                     const std::vector<unsigned>& order);
}  // namespace TransposeInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
