// Replaces a matrix product (MatMul, or an Einsum whose equation is a
// batched matrix product) followed by a product with or a division by a
// scalar constant with one UniversalGemm layer that scales by alpha.
#pragma once

#include <string>
#include <vector>

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
class EinsumLayer;

namespace fuse {

class UniversalGemmFuser : public LayerFuser {
public:
    struct EinsumSubscript {
        int32_t size;
        int32_t count;
        char letter;
    };
    struct EinsumInputAxis {
        int32_t index;
        int32_t broadcast;
    };
    struct MatMulParam {
        int32_t a_input;
        int32_t b_input;
        bool trans_a;
        bool trans_b;
    };

    UniversalGemmFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;

    // True when the equation alone says the layer is a batched matrix
    // product of its two inputs; matmul_param then tells which input is the
    // left operand and which operands are transposed.
    bool check_matmul_from_equation(const std::shared_ptr<const EinsumLayer>& layer);

    MatMulParam matmul_param{0, 1, false, false};

private:
    bool isMatrixProduct(const LayerPtr& layer);
    bool isScaling(const LayerPtr& layer) const;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
