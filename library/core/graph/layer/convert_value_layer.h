// The one layer behind the unary ONNX value operators: identity, rounding,
// casts, exp/log/sqrt, reciprocal, abs/neg/sign, the trigonometric and
// hyperbolic functions and their inverses, not, and the NaN and infinity
// tests. The mode picks the element function; Identity and casts to a
// floating type alias their input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ConvertValueLayer : public DNNLayerBase {
public:
    enum Mode : uint32_t {
        Identity = 0,
        Round = 1,
        Floor = 2,
        Ceil = 3,
        Exp = 5,
        Log = 6,
        Sqrt = 7,
        Reciprocal = 8,
        Abs = 9,
        Neg = 10,
        Sign = 11,
        Cos = 12,
        Sin = 13,
        Tan = 14,
        Cosh = 15,
        Sinh = 16,
        Acos = 17,
        Asin = 18,
        Atan = 19,
        Acosh = 20,
        Asinh = 21,
        Atanh = 22,
        Not = 23,
        IsInf = 24,
        IsNaN = 25,
        Cast = 26,
        CastLike = 27,
    };

    static const std::string LAYER_TYPE;

    ConvertValueLayer(Mode mode, OnnxTensorDataType castTo) : mode(mode), castTo(castTo) {}
    ~ConvertValueLayer() override;

    static bool isSupportedType(const std::string& opType);

    void setCastTo(OnnxTensorDataType type) { castTo = type; }
    // IsInf: which infinities count.
    void setDetectedInfinities(bool negative, bool positive) {
        detect_negative = negative;
        detect_positive = positive;
    }

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    virtual void dnnAlloc(DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        Mode mode = Identity;
        OnnxTensorDataType castTo = Util::Protobufmodel::UNDEFINED;
        bool detect_negative = true;
        bool detect_positive = true;
    };

    const Mode mode;
    OnnxTensorDataType castTo;
    bool detect_negative = true;
    bool detect_positive = true;

private:
    // Identity, and a cast to a floating type: the output shares the input.
    bool isAlias() const;
    void checkHasInput() const;
    void cast(Tensor& out, const Tensor& in);
};

}  // namespace core
}  // namespace tovra
