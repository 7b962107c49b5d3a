/*
 * Expands a tensor of indexes into on and off values along a new axis. The depth comes from the
 * data of the second input, so _prepare holds the layer back until that data exists, after which
 * getOutputShapeSpec and _compute both read it through depth().
 */
#include "core/graph/layer/one_hot_layer.h"

#include <algorithm>
#include <cmath>

#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;

const std::string OneHotLayer::LAYER_TYPE = "OneHot";

OneHotLayer::~OneHotLayer() = default;

// Reads the tensor's first element, so the blob must hold data; _validate requires exactly one
// element.
unsigned OneHotLayer::depth() const {
    const int32_t d = truncIndex(getAt(inputs, 1)->toTensor()[0]);
    // A negative depth would become a huge unsigned size.
    if (d < 0)
        throw TovraInvalidLayer(name, getLayerType(), VALIDATE_FORMAT("depth ", d, " is negative"));
    return static_cast<unsigned>(d);
}

// The third input is not waited for, because the output shape needs only its datatype.
bool OneHotLayer::_prepare() { return getAt(inputs, 0)->hasData() && getAt(inputs, 1)->hasData(); }

std::vector<LayerBase::BlobSpec> OneHotLayer::getOutputShapeSpec() {
    const Shape& is = getAt(inputs, 0)->getShape();
    const unsigned d = depth();
    const int r = static_cast<int>(is.getDim());
    // The range is one wider than for the input, since the output has one more axis. For shape {2,
    // 3} and depth 4, axis -1 becomes 2 and gives {2, 3, 4}, while axis 0 gives {4, 2, 3}.
    if (axis < -(r + 1) || axis > r)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -(r + 1), "..", r, ")."));
    const int a = axis < 0 ? axis + r + 1 : axis;
    std::vector<unsigned> sizes = is.toVecShape();
    sizes.insert(sizes.begin() + a, d);
    return {BlobSpec(Shape(sizes), getAt(inputs, 2)->getDatatype())};
}

void OneHotLayer::_validate() {
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, getLayerType(), "needs 3 input blob");
    const Shape& ds = getAt(inputs, 1)->getShape();
    if (ds.getDim() != 1 || ds.len() != 1)
        throw TovraInvalidLayer(name, getLayerType(), "expect 1 element in depth Tensor");
    const Shape& vs = getAt(inputs, 2)->getShape();
    if (vs.getDim() != 1 || vs.len() != 2)
        throw TovraInvalidLayer(name, getLayerType(), "expect 2 element in value Tensor");
}

void OneHotLayer::_compute() {
    float* out = getFront(outputs)->toTensor().data.get();
    const Tensor& in = getAt(inputs, 0)->toTensor();
    const float* v = getAt(inputs, 2)->toTensor().data.get();
    const unsigned d = depth();
    const int r = static_cast<int>(in.shape.getDim());
    const int a = axis < 0 ? axis + r + 1 : axis;
    // With input {2, 3}, depth 4 and axis 1, outer is 2 and inner is 3. Index 3 at o = 1, i = 2
    // then writes (1 * 4 + 3) * 3 + 2 = 23, the last of 24 values.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < r; ++i)
        (i < a ? outer : inner) *= in.shape.get(i);
    // Everything starts as off, so an index that is skipped below needs no write.
    std::fill(out, out + outer * d * inner, v[0]);
    const float* x = in.data.get();
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            const float value = x[o * inner + i];
            const float n = std::nearbyint(value);
            // The negated test also skips NaN and infinity, whose difference is NaN. A value such
            // as 2.5 selects nothing.
            if (!(std::fabs(value - n) < 0.00001f))
                continue;
            int64_t p = truncIndex(n);
            // With depth 4, -1 becomes 3, while -5 becomes -1 and fails the range test.
            if (p < 0)
                p += d;
            if (p >= 0 && p < int64_t(d))
                out[(o * d + size_t(p)) * inner + i] = v[1];
        }
}

OneHotLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
    });
}

std::shared_ptr<LayerBase> OneHotLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<OneHotLayer>(std::make_shared<OneHotLayer>(axis), blobs, instance);
}

}  // namespace core
}  // namespace tovra
