// Axis permutation of dense float tensors.
#pragma once

#include <memory>
#include <vector>

#include "util/tensor/shape.h"

namespace tovra {
class Tensor;
class TovraInstance;

namespace core {
namespace simd {

class Transpose {
public:
    virtual ~Transpose() = default;

    // Reduces the transpose of a tensor of the given sizes (output axis i
    // takes input axis permutation[i]) to an equivalent smaller one: size-1
    // axes dropped, runs of axes that stay adjacent and in order merged.
    // Result group i comes from source group order[i].
    static void calc_opt_shape(std::vector<unsigned>& resultSizes, std::vector<unsigned>& sourceSizes,
                               std::vector<unsigned>& order, const std::vector<unsigned>& sizes,
                               const std::vector<unsigned>& permutation, unsigned rank);

    // The kernel for the best instruction set of the processor, for the
    // reduced shapes and order of calc_opt_shape.
    static std::shared_ptr<Transpose> create(const std::weak_ptr<TovraInstance>& instance,
                                             const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                                             const std::vector<unsigned>& order);

    // True when the source has fewer than two axes: the permutation then
    // moves no element.
    virtual bool check_bypass() const { return sourceShape.getDim() < 2; }

    // Writes in's elements, permuted, into out (already allocated).
    virtual void compute(Tensor& out, const Tensor& in) = 0;

protected:
    Transpose(const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
              const std::vector<unsigned>& order)
        : resultShape(resultShape), sourceShape(sourceShape), order(order) {}

    TensorUtil::Shape resultShape;
    TensorUtil::Shape sourceShape;
    std::vector<unsigned> order;
};

namespace nosimd {
// dst in result order from src; result axis i walks source axis order[i].
void transpose(float* dst, const float* src, const std::vector<unsigned>& resultSizes,
               const std::vector<unsigned>& sourceStrides, const std::vector<unsigned>& order);
}  // namespace nosimd

}  // namespace simd
}  // namespace core
}  // namespace tovra
