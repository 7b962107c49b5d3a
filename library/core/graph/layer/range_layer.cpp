/*
 * Writes an arithmetic sequence whose length depends on the input values, not on their shapes.
 * _prepare reads start, limit and delta and stores count; the output shape, the shape check in
 * _validate and the loop bounds in _compute rest on that count, so _prepare must have succeeded
 * first. Long sequences are filled in separate ranges that can run in parallel.
 */
#include "core/graph/layer/range_layer.h"

#include <cmath>

#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string RangeLayer::LAYER_TYPE = "Range";

RangeLayer::~RangeLayer() = default;

bool RangeLayer::_prepare() {
    // Returns false until the values are present, since the length cannot be told without them.
    for (unsigned i = 0; i < 3; ++i)
        if (!getAt(inputs, i)->hasData())
            return false;
    const float start = getAt(inputs, 0)->toTensor()[0];
    const float limit = getAt(inputs, 1)->toTensor()[0];
    const float delta = getAt(inputs, 2)->toTensor()[0];
    // The quotient is rounded up because limit is excluded: 1, 10, 3 gives 3 elements (1, 4, 7),
    // and 10, 0, -4 gives 3 (10, 6, 2). A delta pointing away from limit makes the quotient
    // negative and the length 0.
    const int32_t n = truncIndex(std::ceil((limit - start) / delta));
    count = n < 0 ? 0u : static_cast<unsigned>(n);
    return true;
}

std::vector<LayerBase::BlobSpec> RangeLayer::getOutputShapeSpec() {
    return {BlobSpec(Shape(count), getAt(inputs, 0)->getDatatype())};
}

void RangeLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(), " blobs specified."));
    static const char* const texts[3] = {"Input[0](start) must be size=1.", "Input[1](limit) must be size=1.",
                                         "Input[2](delta) must be size=1."};
    for (unsigned i = 0; i < 3; ++i)
        if (getAt(inputs, i)->getShape().len() != 1)
            throw TovraInvalidLayer(name, type, texts[i]);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != Shape(count))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void RangeLayer::_compute() {
    // fill writes its first element unconditionally, so a length of 0 must not reach it.
    if (count == 0) {
        getFront(outputs)->setEmpty(Shape(0u));
        return;
    }
    const float start = getAt(inputs, 0)->toTensor()[0];
    const float delta = getAt(inputs, 2)->toTensor()[0];
    float* out = getFront(outputs)->toTensor().data.get();
    // Repeated addition that restarts at each work range's first element.
    auto fill = [&](int b, int e) {
        // The first value is computed from its index, so a range needs no result from the one
        // before it and rounding error does not build up across ranges.
        float v = static_cast<float>(b) * delta + start;
        out[b] = v;
        for (int i = b + 1; i < e; ++i) {
            v += delta;
            out[i] = v;
        }
    };
    if (count <= 1024)
        fill(0, static_cast<int>(count));
    else
        ShapeLayers::parallelFor(instance, static_cast<int>(count), 1024, fill);
}

RangeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    // Range defines no attributes, so the first one met stops the build.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> RangeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<RangeLayer>(std::make_shared<RangeLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
