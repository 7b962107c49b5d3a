#include "core/graph/layer/shape_layer.h"

#include <algorithm>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string ShapeLayer::LAYER_TYPE = "Shape";

ShapeLayer::ShapeLayer(bool hasStart, int start, bool hasEnd, int end)
    : hasStart(hasStart), hasEnd(hasEnd), start(start), end(end) {}

ShapeLayer::~ShapeLayer() = default;

std::vector<unsigned> ShapeLayer::sizes(unsigned& first, unsigned& count) const {
    ShapeLayers::requireFirstInput(*this);
    const Shape& in = getFront(inputs)->getShape();
    std::vector<unsigned> d = in.toVecShape();
    if (in.getDim() == 0 && in.isEmpty())
        d = {0u};
    const long long r = static_cast<long long>(d.size());
    long long s = 0, e = r;
    if (hasStart) {
        s = start >= r ? r : start < 0 ? std::max(start + r, 0LL) : start;
    }
    if (hasEnd && end < r)
        e = end < 0 ? std::max(end + r, 0LL) : end;
    first = static_cast<unsigned>(s);
    count = e > s ? static_cast<unsigned>(e - s) : 0u;
    return d;
}

std::vector<LayerBase::BlobSpec> ShapeLayer::getOutputShapeSpec() {
    unsigned first = 0, count = 0;
    sizes(first, count);
    return {BlobSpec(count > 0 ? Shape(count) : Shape::empty(), Util::Protobufmodel::INT64)};
}

void ShapeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void ShapeLayer::_compute() {
    unsigned first = 0, count = 0;
    const std::vector<unsigned> d = sizes(first, count);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    if (count == 0) {
        output->setEmpty(Shape::empty());
        return;
    }
    Tensor& y = output->toTensor();
    for (unsigned i = 0; i < count; ++i)
        y[i] = static_cast<float>(d[first + i]);
}

bool ShapeLayer::constantCompute() {
    _compute();
    commit();
    for (const auto& output : outputs)
        if (output)
            output->setConstantMode();
    return true;
}

ShapeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "start") {
            hasStart = true;
            start = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "end") {
            hasEnd = true;
            end = readIntAttribute(attribute, attributeName);
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> ShapeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ShapeLayer>(std::make_shared<ShapeLayer>(hasStart, start, hasEnd, end), blobs,
                                              instance);
}

}  // namespace core
}  // namespace tovra
