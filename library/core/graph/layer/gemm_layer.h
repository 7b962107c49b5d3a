// The ONNX Gemm operator: Y = alpha * op(A) * op(B) + beta * C over 2-D
// operands, on the instance's BLAS module or through an accelerator GEMM
// handle. The accelerator protocol here is shared with the fused
// matrix-product layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace blas {
class BlasModule;
struct PackedGemmOperand;
}

namespace core {
namespace MatrixProduct {

// A constant B of a layer, packed once into the built-in product's panels
// and kept for every later inference. Once packed, B's converted copy goes:
// the packed one gives the values back when B is read again.
class PackedConstantB {
public:
    // Packs the constant B (op(B) K x N) of the layer named reader for
    // products of M rows of op(A) (M 0: any), unless it is packed for this
    // blob, its last update, these sizes and such products already. False
    // when the instance runs its products on an external module or a size
    // is 0.
    bool prepare(const std::weak_ptr<TovraInstance>& instance, const Blob& b, const std::string& reader,
                 bool transA, unsigned M, bool transB, unsigned K, unsigned N);
    // C (M x N) = op(A) * op(B) with B packed by prepare; false, with
    // nothing computed, where prepare is.
    bool multiply(const std::weak_ptr<TovraInstance>& instance, const Blob& b, const std::string& reader,
                  bool transA, bool transB, unsigned M, unsigned N, unsigned K, const float* A, float* C);
    void release();

private:
    std::shared_ptr<const blas::PackedGemmOperand> packed;
    const Blob* source = nullptr;
    int version = 0;
    bool trans = false;
    unsigned depth = 0, cols = 0;
};

}  // namespace MatrixProduct

class GemmLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        float alpha = 1.0f;
        float beta = 1.0f;
        bool transA = false;
        bool transB = false;
    };

    ~GemmLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isDnnLayerAvailable() override;
    bool isChainProducer() const override { return !isDnnMode(); }
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(unsigned K, DnnMemory& y, const DnnMemory& a, const DnnMemory& b, const DnnMemory& c);
    void resetTemporaryData() override { constantB.release(); }
    void prepareConstantWeights() override;

    float alpha = 1.0f;
    float beta = 1.0f;
    bool transA = false;
    bool transB = false;
    // The inner size the held accelerator handle was made for.
    unsigned handleInnerSize = 0;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override {
        values.insert(values.end(), {transA, transB});
    }

private:
    // Refuses operands that are not matrices; the output spec, which runs
    // before the validation, reads their axes.
    void checkRanks() const;

    MatrixProduct::PackedConstantB constantB;
};

// Pieces shared by the matrix-product layers.
namespace MatrixProduct {

// The external module in BLAS mode (when it exists), else the built-in one.
std::shared_ptr<blas::BlasModule> selectBlas(const std::weak_ptr<TovraInstance>& instance);
// Whether the selected module is the external one, which honours alpha.
bool isExternalBlas(const std::weak_ptr<TovraInstance>& instance);

// y *= alpha unless alpha is exactly 1; then y += beta * C when C exists.
void scaleAndAdd(Tensor& y, float alpha, const std::shared_ptr<const Blob>& c, float beta);

// The sequence check and the 2-3 inputs, 1 output and equal-type checks of
// Gemm and UniversalGemm.
void validateOperands(const LayerBase& layer, const std::string& type);

// canExecuteGemm over (Y from its output spec, A, B, C or absent).
bool canExecuteGemm(DNNLayerBase& layer, const TensorUtil::Shape& yShape, float alpha, float beta, bool transA,
                    bool transB);
// Makes or keeps the GEMM handle for (y, a, b, c) and inner size K.
void allocGemmHandle(DNNLayerBase& layer, unsigned& handleInnerSize, unsigned K, DnnMemory& y, const DnnMemory& a,
                     const DnnMemory& b, const DnnMemory& c, float alpha, float beta, bool transA, bool transB);
// Y's writable memory, then A's, B's and C's (or an empty one); the handle;
// gemm. K is A's size at -2 with transA, else at -1.
template <class Layer>
void computeGemmDnn(Layer& layer) {
    const Tensor::Shape& aShape = LayerBase::getAt(layer.inputs, 0)->getShape();
    const unsigned K = aShape.get(layer.transA ? -2 : -1);
    DnnMemory& y = LayerBase::getAt(layer.outputs, 0)->toDnnMemory();
    const DnnMemory& a = LayerBase::getAt(layer.inputs, 0)->toDnnMemory();
    const DnnMemory& b = LayerBase::getAt(layer.inputs, 1)->toDnnMemory();
    DnnMemory none;
    const auto cBlob = LayerBase::tryGetAt(layer.inputs, 2);
    const DnnMemory& c = cBlob ? cBlob->toDnnMemory() : none;
    layer.dnnAlloc(K, y, a, b, c);
    layer.getDnn()->gemm(layer.getDnnHandle());
}

}  // namespace MatrixProduct

}  // namespace core
}  // namespace tovra
