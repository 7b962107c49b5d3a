#include "core/graph/layer/concat_from_sequence_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using TensorUtil::Shape;

const std::string ConcatFromSequenceLayer::LAYER_TYPE = "ConcatFromSequence";

ConcatFromSequenceLayer::~ConcatFromSequenceLayer() = default;

std::vector<std::weak_ptr<const Blob>> ConcatFromSequenceLayer::getDataInputs() const {
    std::vector<std::weak_ptr<const Blob>> elements;
    for (const auto& e : getFront(inputs)->getSequence())
        elements.push_back(e);
    return elements;
}

bool ConcatFromSequenceLayer::_prepare() {
    ShapeLayers::requireFirstInput(*this);
    for (const auto& input : inputs)
        if (input && !input->isSequence())
            throw TovraInvalidLayer(name, getLayerType(), "input blob type shoud be sequence");
    return !getFront(inputs)->shapeIsUnsettled();
}

void ConcatFromSequenceLayer::_validate() {
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
}

std::vector<LayerBase::BlobSpec> ConcatFromSequenceLayer::getOutputShapeSpec() {
    const std::string type = getLayerType();
    const std::shared_ptr<const Blob>& sequence = getFront(inputs);
    const std::vector<Shape>& shapes = sequence->getSequenceElementShapes();
    if (shapes.empty())
        throw TovraInvalidLayer(name, type, "The sequence holds no element.");
    const Shape& reference = shapes.front();
    const int r = static_cast<int>(reference.getDim());
    const int n = new_axis ? r + 1 : r;
    if (axis < -n || axis >= n)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -n, "..", n - 1, ")."));
    const int k = axis < 0 ? axis + n : axis;
    std::vector<unsigned> sizes = reference.toVecShape();
    auto shapeMessage = [&](const Shape& s) {
        return VALIDATE_FORMAT(" invalid input shape [", reference.toString(), " v.s. ", s.toString(),
                               " - blob=", sequence->getName(), "]");
    };
    unsigned count = 0;
    for (const Shape& s : shapes) {
        if (s.isEmpty())
            continue;
        if (static_cast<int>(s.getDim()) != r)
            throw TovraInvalidLayer(name, type, " invalid input dim ");
        if (new_axis) {
            // Stacked elements must all have the reference shape.
            if (s != reference)
                throw TovraInvalidLayer(name, type, shapeMessage(s));
            ++count;
            continue;
        }
        count += s.get(k);
        for (int i = 0; i < r; ++i)
            if (i != k && s.get(i) != reference.get(i))
                throw TovraInvalidLayer(name, type, shapeMessage(s));
    }
    if (new_axis)
        sizes.insert(sizes.begin() + k, count);
    else
        sizes[k] = count;
    return {BlobSpec(Shape(sizes), sequence->getDatatype())};
}

void ConcatFromSequenceLayer::_compute() {
    const Shape outShape = getOutputShapeSpec().front().shape;
    const std::shared_ptr<Blob>& output = getFront(outputs);
    if (outShape.isEmpty()) {
        output->setEmpty(outShape);
        return;
    }
    Tensor& out = output->toTensor();
    const int rank = static_cast<int>(outShape.getDim());
    const int a = axis < 0 ? axis + rank : axis;
    const unsigned e = outShape.getOuterSize(a);
    const unsigned f = a + 1 < rank ? outShape.getInnerSize(a + 1) : 1u;
    out.reshape(Shape(e, outShape.get(a), f));
    Shape view(e, 1, f);
    unsigned offset = 0;
    for (const auto& weak : getDataInputs()) {
        std::shared_ptr<const Blob> element = weak.lock();
        if (!element || element->getShape().isEmpty())
            continue;
        if (!new_axis)
            view.set(-2, element->getShape().get(a));
        const Tensor source = element->toTensor().toReshaped(view);
        TensorMath::copyAxisOffset(out, source, view, -2, offset, 0, 0);
        offset += new_axis ? 1u : view.get(-2);
    }
    out.reshape(outShape);
}

ConcatFromSequenceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "new_axis")
            new_axis = readIntAttribute(attribute, attributeName) != 0 ? 1 : 0;
    });
}

std::shared_ptr<LayerBase> ConcatFromSequenceLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ConcatFromSequenceLayer>(std::make_shared<ConcatFromSequenceLayer>(axis, new_axis),
                                                           blobs, instance);
}

}  // namespace core
}  // namespace tovra
