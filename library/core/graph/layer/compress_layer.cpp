#include "core/graph/layer/compress_layer.h"

#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using TensorUtil::Shape;

const std::string CompressLayer::LAYER_TYPE = "Compress";

CompressLayer::~CompressLayer() = default;

bool CompressLayer::_prepare() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& condition = getAt(inputs, 1);
    if (!condition->hasData())
        return false;
    const int R = static_cast<int>(getFront(inputs)->getShape().getDim());
    if (!flatten && axis < 0)
        axis += R;
    if (!flatten && (axis < 0 || axis >= R))
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -R, "..", R - 1, ")."));
    selected.clear();
    const Tensor& c = condition->toTensor();
    if (c.shape.getDim() == 0)
        throw TovraInvalidLayer(name, getLayerType(), "Condition must be 1-D.");
    const unsigned m = c.shape.get(0);
    for (unsigned i = 0; i < m; ++i)
        if (c[i] == 1.0f)
            selected.push_back(static_cast<int>(i));
    return true;
}

std::vector<LayerBase::BlobSpec> CompressLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const unsigned k = static_cast<unsigned>(selected.size());
    if (flatten)
        return {BlobSpec(Shape(k), input->getDatatype())};
    std::vector<unsigned> sizes = input->getShape().toVecShape();
    sizes[axis] = k;
    return {BlobSpec(Shape(sizes), input->getDatatype())};
}

void CompressLayer::_validate() {
    const std::string type = getLayerType();
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(), " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    const std::shared_ptr<const Blob>& condition = getAt(inputs, 1);
    if (!condition->isBool())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is bool, but actual is ",
                                                Util::to_string(condition->getDatatype()), " ."));
    const unsigned n = condition->getShape().len();
    const Shape& in = getFront(inputs)->getShape();
    if (flatten) {
        if (n > in.len())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("condition size(", n, ")is exceeded input size(", in.len(), ")."));
        return;
    }
    const int R = static_cast<int>(in.getDim());
    if (axis < -R || axis >= R)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -R, "..", R - 1, ")."));
    if (n > in.get(axis))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("condition size(", n, ") is exceeded input size(", in.get(axis), ")."));
}

void CompressLayer::_compute() {
    const Tensor& x = getFront(inputs)->toTensor();
    const size_t k = selected.size();
    if (k == 0)
        return;
    float* y = getFront(outputs)->toTensor().data.get();
    const float* in = x.data.get();
    if (flatten) {
        for (size_t j = 0; j < k; ++j)
            y[j] = in[selected[j]];
        return;
    }
    const size_t d = x.shape.get(axis);
    const size_t outer = x.shape.getOuterSize(axis);
    const size_t inner = axis + 1 < static_cast<int>(x.shape.getDim()) ? x.shape.getInnerSize(axis + 1) : 1;
    for (size_t o = 0; o < outer; ++o)
        for (size_t j = 0; j < k; ++j) {
            if (inner == 1)
                y[o * k + j] = in[o * d + selected[j]];
            else
                std::memcpy(y + (o * k + j) * inner, in + (o * d + selected[j]) * inner, inner * sizeof(float));
        }
}

CompressLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    if (readAxisAttribute(node, axis))
        flatten = false;
}

std::shared_ptr<LayerBase> CompressLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<CompressLayer>(std::make_shared<CompressLayer>(axis, flatten), blobs, instance);
}

}  // namespace core
}  // namespace tovra
