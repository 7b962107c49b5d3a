// ONNX Einsum: sums of products of the inputs' elements, their axes named by
// the letters of an equation. Batched matrix products go to the matrix
// product of the tensor math or one accelerator GEMM, every other equation
// to the einsum kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class EinsumLayer : public DNNLayerBase {
public:
    // One per distinct subscript of the equation.
    struct EinsumSubscript {
        uint32_t size;   // extent, merged over every input axis that carries it
        int32_t count;   // occurrences in the equation
        char label;
    };

    // One per axis of an input, in the input's axis order.
    struct EinsumInputAxis {
        uint32_t subscript;  // index in the subscript table
        bool broadcast;      // extent 1 against a subscript size other than 1
    };

    struct MatMulParam {
        uint32_t A;
        uint32_t B;
        bool transA;
        bool transB;
    };

    static const std::string LAYER_TYPE;

    EinsumLayer(std::vector<std::string> inputSubscripts, std::string outputSubscript, bool implicitOutput);
    ~EinsumLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override { listed = false; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void listup_axes();
    void check_matmul();
    void calc_output_shape();
    void dnnAlloc(DnnMemory& output, const DnnMemory& A, const DnnMemory& B, bool transA, bool transB);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<std::string> inputSubscripts;
        std::string outputSubscript;
        bool implicitOutput = false;
        bool equationSeen = false;
    };

    // Read by the matrix-product fusion.
    const std::vector<std::string> inputSubscripts;
    const std::string outputSubscript;
    const bool implicitOutput;

    bool isMatmul = false;
    MatMulParam matmulParam{0, 1, false, false};
    bool hasEllipsis = false;
    uint32_t ellipsisRank = 0;
    std::vector<EinsumSubscript> subscripts;
    std::vector<std::vector<EinsumInputAxis>> inputAxes;
    std::vector<uint32_t> outputAxes;
    Shape outputShape;
    bool listed = false;
};

}  // namespace core
}  // namespace tovra
