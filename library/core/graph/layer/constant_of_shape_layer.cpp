/*
 * Reads a list of sizes from the input and yields a tensor of that shape filled with one value.
 * The builder takes the fill value and datatype from the node; _prepare turns the input into
 * outputShape. The output spec, the validation and the computation all read outputShape, so
 * _prepare has to succeed before them.
 */
#include "core/graph/layer/constant_of_shape_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string ConstantOfShapeLayer::LAYER_TYPE = "ConstantOfShape";

ConstantOfShapeLayer::~ConstantOfShapeLayer() = default;

bool ConstantOfShapeLayer::_prepare() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& x = getFront(inputs);
    const Shape& s = x->getShape();
    // No sizes means a scalar output. This comes before the rank and data checks, so an empty
    // input has to pass neither.
    if (s.isEmpty()) {
        outputShape = Shape::scalar();
        return true;
    }
    if (s.getDim() != 1)
        throw TovraInvalidLayer(name, getLayerType(), "Input must be dim == 1.");
    // Without data the sizes are unknown, so preparation reports false and outputShape stays as it
    // was.
    if (!x->hasData())
        return false;
    // A constant input need not be read again once a shape is held, while any other input may have
    // changed. A shape with a zero size counts as empty and is worked out afresh, with the same
    // result.
    if (outputShape.isEmpty() || !x->isConstant()) {
        const Tensor& t = x->toTensor();
        const unsigned n = t.shape.get(-1);
        std::vector<unsigned> sizes(n);
        for (unsigned i = 0; i < n; ++i) {
            // Sizes are model data: negative or beyond 32 bits is refused.
            const float v = t[i];
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too. The bound is 2^32; a fraction is cut off, so 2.7 gives 2.
            if (!(v >= 0.0f && v < 4294967296.0f))
                throw TovraInvalidLayer(name, getLayerType(), VALIDATE_FORMAT("Invalid output size ", v, "."));
            sizes[i] = static_cast<unsigned>(v);
        }
        outputShape = Shape(sizes);
    }
    return true;
}

std::vector<LayerBase::BlobSpec> ConstantOfShapeLayer::getOutputShapeSpec() {
    return {BlobSpec(outputShape, static_cast<OnnxTensorDataType>(dataType))};
}

void ConstantOfShapeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const auto dt = getFront(inputs)->getDatatype();
    if (dt != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(dt), " ."));
    if (getFront(outputs)->getShape() != outputShape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void ConstantOfShapeLayer::_compute() {
    const std::shared_ptr<Blob>& output = getFront(outputs);
    // A shape such as (0, 3) has nothing to fill, but the output still has to receive its
    // dimensions.
    if (outputShape.len() != 0)
        output->toTensor().fill(value);
    else
        output->setEmpty(outputShape);
}

ConstantOfShapeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    // These defaults hold for a node without a "value" attribute: float zeros.
    dataType = 1;
    value = 0.0f;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "value")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        const Util::PTree::IPTree& t = attribute.getChild("t");
        dataType = t.getUInt("data_type", 1);
        const std::vector<float> data = t.getOnnxTensorData<float>("");
        // Guards the data[0] below; further elements are ignored.
        if (data.empty())
            throw TovraLayerInitializeFailed("The value tensor of ConstantOfShape holds no element.");
        value = data[0];
    });
}

std::shared_ptr<LayerBase> ConstantOfShapeLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    // Starting from the zero shape makes the first _prepare read the input even if it is constant.
    auto layer = std::make_shared<ConstantOfShapeLayer>(Shape::zero(4), dataType, value);
    return fillLayerWithBlobLists<ConstantOfShapeLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
