// The ONNX MatMul operator: the matrix product over the last two axes with
// numpy's rules (a 1-D first operand is one row, a 1-D second operand one
// column, batch axes broadcast), on the CPU or through an accelerator GEMM
// handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/layer_builder.h"
#include "core/simd/output_tiles.h"

namespace tovra {
namespace core {

class MatmulLayer : public DNNLayerBase, public simd::OutputTileSource {
public:
    static const std::string LAYER_TYPE;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };

    ~MatmulLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    void resetTemporaryData() override;
    bool isDnnLayerAvailable() override;
    bool isChainProducer() const override { return !isDnnMode(); }
    // On one thread the product with a packed B goes in blocks of rows, each
    // handed to the chain while it is in cache.
    void setOutputTiles(const simd::OutputTiles* tiles) override { set_output_tiles(tiles); }
    bool reportedOutputTiles() const override { return output_tiles && reported_output_tiles() && !isDnnMode(); }
    bool outputTilesPay() const override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _releaseDnn() override;
    void _computeCpu() override;
    void _computeDnn() override;
    void prepareConstantWeights() override;

    void dnnAlloc(DnnMemory& y, const DnnMemory& a, const DnnMemory& b, bool transB);

    // A constant B stored transposed on the accelerator, for modules that
    // want it so for single-row products.
    DnnMemory transposedB;
    // B packed for the built-in product when it is a constant matrix.
    MatrixProduct::PackedConstantB constantB;

protected:
    bool keepsPreparation() const override { return true; }

private:
    // The sizes of the product with a packed constant B, when that is the
    // product to run on A of shape a into Y of shape y.
    bool packedProduct(const Shape& a, const Shape& y, unsigned& rows, unsigned& N, unsigned& K) const;
    bool oneThread() const;
};

}  // namespace core
}  // namespace tovra
