/*
 * Writes zeros to the whole output and then a single 1 at the first largest value of each row or
 * line. The builder derives the default axis from the opset and hands both to the layer, where the
 * opset later decides in _compute how far one row reaches. _validate must pass before _compute,
 * which turns the axis into an index without checking its range again.
 */
#include "core/graph/layer/hardmax_layer.h"

#include <algorithm>
#include <limits>

#include "core/graph/layer/data_type_name.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string HardmaxLayer::LAYER_TYPE = "Hardmax";

namespace {

// The first position of the largest value of a contiguous row, compared as
// doubles: ties keep the first, NaN never wins.
size_t markOfRow(const float* x, size_t length) {
    // Starting at the lowest finite double means that a row holding only NaN or minus infinity
    // never moves the mark, so position 0 gets the 1. Every non-empty row thus has exactly one
    // winner.
    double best = std::numeric_limits<double>::lowest();
    size_t at = 0;
    for (size_t k = 0; k < length; ++k)
        if (double(x[k]) > best) {
            best = x[k];
            at = k;
        }
    return at;
}

}  // namespace

HardmaxLayer::~HardmaxLayer() = default;

std::vector<LayerBase::BlobSpec> HardmaxLayer::getOutputShapeSpec() {
    if (inputs.size() != 1 || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    std::vector<BlobSpec> specs;
    specs.emplace_back(createBroadcastedShape(inputs, true), inputs[0]->getDatatype());
    return specs;
}

void HardmaxLayer::_validate() {
    const std::string type = getLayerType();
    if (inputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const auto& x = getAt(inputs, 0);
    if (!x->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                                                Util::to_string(x->getDatatype()), " ."));
    // The rank becomes a signed int so that -r is really negative in the comparison. At rank 3 the
    // axes -3 to 2 pass.
    const int r = static_cast<int>(x->getShape().getDim());
    if (axis_ < -r || axis_ >= r)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
}

void HardmaxLayer::_compute() {
    const Tensor& x = getAt(inputs, 0)->toTensor();
    Tensor& y = getAt(outputs, 0)->toTensor();
    const int r = static_cast<int>(x.shape.getDim());
    // A negative axis counts from the end: -1 at rank 3 becomes 2.
    const int a = axis_ < 0 ? axis_ + r : axis_;
    // The shape is split around the axis into outer, n and inner. For [2, 3, 4] and axis 1 that is
    // 2, 3 and 4.
    const size_t n = x.shape.get(a);
    const size_t outer = x.shape.getOuterSize(a);
    const size_t inner = x.shape.getInnerSize(a + 1);
    const float* in = x.data.get();
    float* out = y.data.get();
    std::fill(out, out + y.count, 0.0f);
    // Below opset 13 the axis and all dimensions after it form one row, so [2, 3, 4] with axis 1
    // gives 2 rows of 12. From opset 13 on, an inner size of 1 means that the values along the
    // axis are already adjacent, and the same scan serves with a length of n.
    if (opset_ < 13 || inner == 1) {
        const size_t length = opset_ < 13 ? n * inner : n;
        // markOfRow returns 0 for an empty row too, so without this exit a 1 would be written into
        // a tensor that has no elements.
        if (length == 0)
            return;
        for (size_t row = 0; row < outer; ++row)
            out[row * length + markOfRow(in + row * length, length)] = 1.0f;
        return;
    }
    if (n == 0)
        return;
    // Here the values of one line lie inner elements apart. With [2, 3, 4], axis 1, o = 1 and i =
    // 2, the line starts at 14 and takes in 14, 18 and 22; a maximum at j = 2 puts the 1 at 22.
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            const float* line = in + o * n * inner + i;
            float best = std::numeric_limits<float>::lowest();
            size_t at = 0;
            for (size_t j = 0; j < n; ++j)
                if (line[j * inner] > best) {
                    best = line[j * inner];
                    at = j;
                }
            out[o * n * inner + at * inner + i] = 1.0f;
        }
}

HardmaxLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    // The default depends on the opset, so it has to be in place before readAxisAttribute gets the
    // field. The rank is not known yet, which is why the range is left to _validate.
    axis = opset < 13 ? 1 : -1;
    if (opset < 1 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    init(1, node);
    readAxisAttribute(node, axis);
}

HardmaxLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> HardmaxLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    // Plain copies are captured, so the callback does not depend on the builder itself.
    const int a = axis, o = opset;
    return fillLayerWithBlobLists<HardmaxLayer>(std::make_shared<HardmaxLayer>(), blobs, instance,
                                                [a, o](HardmaxLayer* layer) {
                                                    layer->axis_ = a;
                                                    layer->opset_ = o;
                                                });
}

}  // namespace core
}  // namespace tovra
