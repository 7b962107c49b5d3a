// The element-wise layer of two or more inputs under multidirectional
// broadcasting: arithmetic (with the n-ary sum, product, max, min and mean),
// power, the comparisons, logic, the two remainders and the bit shifts;
// ONNX's binary and variadic operators and Caffe's "Eltwise".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class ConvolutionLayer;

class EltwiseLayer : public DNNLayerBase {
public:
    enum Mode : uint32_t {
        PROD = 0,
        SUM = 1,
        MAX = 2,
        DIV = 3,
        SUB = 4,
        MIN = 5,
        EQUAL = 6,
        LESS = 7,
        GREATER = 8,
        AND = 9,
        OR = 10,
        XOR = 11,
        POW = 12,
        MOD_I = 13,
        MOD_F = 14,
        PROD_POW2 = 15,
        L_SHIFT = 16,
        R_SHIFT = 17,
        GREATER_OR_EQUAL = 18,
        LESS_OR_EQUAL = 19,
        MEAN = 20,
    };

    static const std::string LAYER_TYPE;

    explicit EltwiseLayer(Mode mode) : mode(mode) {}
    ~EltwiseLayer() override;

    static bool isSupportedType(const std::string& opType);
    static std::string getModeString(const Mode& mode);
    static dnn::DnnEltwiseOperation eltwiseModeToDnnEltwiseOperation(Mode mode);

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override;
    void _releaseDnn() override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    std::unique_ptr<TileStep> makeTileStep(const std::vector<bool>& chained) override;
    bool offersTileStep() const override { return true; }
    bool isTileStepFixed() const override { return true; }
    // The power rewrite: POW with a constant exponent of 2 runs as PROD_POW2
    // on the accelerator, and back when the exponent changes.
    virtual void replaceMode();

    void dnnAlloc(DnnMemory& output, const std::vector<std::reference_wrapper<const DnnMemory>>& inputMemories);

    // A product of an input and a scale per channel of it whose one reader
    // is that convolution: where the reader's kernel reads its input scaled
    // as it goes, the product hands its operands over and the kernel writes
    // the product as it reads it. Linked by the graph optimiser.
    void setScaledReader(const std::shared_ptr<ConvolutionLayer>& reader) { scaledReader = reader; }
    struct HandedProduct {
        const Blob* input = nullptr;
        const Blob* scale = nullptr;
        // The scale is the left factor.
        bool scaleFirst = false;
        float* output = nullptr;
    };
    // The operands handed over at this inference's compute, once (none when
    // the product was computed).
    bool takeHandedProduct(HandedProduct& product);
    // The product into the output, for a reader that took it over and
    // cannot scale its input after all.
    void computeHandedProduct();
    // Products handed over since the process started, for the tests.
    static unsigned long long test_handedCount();

    class EltwiseBuilderBase : public LayerBuilder {
    public:
        ~EltwiseBuilderBase() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        Mode mode = SUM;
        // ONNX Add and Mul take exactly two inputs, though their modes fold.
        bool twoInputs = false;
    };

    class OnnxBuilder : public EltwiseBuilderBase {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
        ~OnnxBuilder() override;
    };

    class CaffeBuilder : public EltwiseBuilderBase {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node);
        ~CaffeBuilder() override;
    };

    Mode mode;
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> dnnInputMemories;
    std::vector<BlobSpec> outputSpecCache;
    OnnxTensorDataType outputDatatypeCache = Util::Protobufmodel::UNDEFINED;
    std::vector<Shape> inputShapeCache;
    bool twoInputs = false;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override {
        values.insert(values.end(), {int64_t(mode), int64_t(twoInputs)});
    }

private:
    bool handsProduct();
    std::weak_ptr<ConvolutionLayer> scaledReader;
    HandedProduct handed;
    bool handedPending = false;
    void modRewrite();
    void checkHasInput() const;
    // Caffe layers and the ONNX Sum, Max, Min and Mean take two or more inputs.
    bool foldsInputs() const;
};

}  // namespace core
}  // namespace tovra
