#include "core/graph/layer/non_zero_layer.h"

#include <cmath>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string NonZeroLayer::LAYER_TYPE = "NonZero";

NonZeroLayer::~NonZeroLayer() = default;

namespace {

// Below the float epsilon counts as zero; NaN counts as non-zero.
bool isNonZero(float v) { return !(std::fabs(v) < 1.1920929e-7f); }

}  // namespace

bool NonZeroLayer::_prepare() {
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    if (count != 0 && isAllConstant(inputs, {0}))
        return true;
    if (input->getShape().isEmpty()) {
        count = 0;
        return true;
    }
    if (!input->hasData())
        return false;
    const Tensor& t = input->toTensor();
    const unsigned n = t.shape.len();
    unsigned c = 0;
    for (unsigned i = 0; i < n; ++i)
        c += isNonZero(t[i]) ? 1 : 0;
    count = c;
    return true;
}

std::vector<LayerBase::BlobSpec> NonZeroLayer::getOutputShapeSpec() {
    const unsigned r = getAt(inputs, 0)->getShape().getDim();
    return {BlobSpec(Shape(std::max(r, 1u), count), Util::Protobufmodel::INT64)};
}

void NonZeroLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                                outputs.size(), " output blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, getLayerType(), "Invalid output shape.");
}

void NonZeroLayer::_compute() {
    if (count == 0) {
        getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
        return;
    }
    const Tensor& t = getAt(inputs, 0)->toTensor();
    std::vector<unsigned> strides = t.shape.toVecStride();
    if (strides.empty())
        strides.push_back(1);
    const unsigned n = t.shape.len();
    float* out = getFront(outputs)->toTensor().data.get();
    unsigned c = 0;
    for (unsigned f = 0; f < n && c < count; ++f) {
        if (!isNonZero(t[f]))
            continue;
        unsigned rem = f;
        for (size_t j = 0; j < strides.size(); ++j) {
            out[j * count + c] = static_cast<float>(rem / strides[j]);
            rem %= strides[j];
        }
        ++c;
    }
}

NonZeroLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> NonZeroLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<NonZeroLayer>(std::make_shared<NonZeroLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
