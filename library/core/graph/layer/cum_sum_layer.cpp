/*
 * Computes running sums of a float tensor along one axis, optionally leaving out the current
 * element or running from the far end. The ONNX builder reads these two options and create passes
 * them to the layer. The axis is the second input, so _validate checks just its type and shape,
 * and _compute reads and range-checks its value. _compute then cuts the tensor into independent
 * runs of neighbouring slices, which parallelFor can share out.
 */
#include "core/graph/layer/cum_sum_layer.h"

#include <algorithm>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string CumSumLayer::LAYER_TYPE = "CumSum";

CumSumLayer::~CumSumLayer() = default;

std::vector<LayerBase::BlobSpec> CumSumLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    return {BlobSpec(input->getShape(), input->getDatatype())};
}

void CumSumLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(), " blobs specified."));
    const std::shared_ptr<const Blob> axisBlob = tryGetAt(inputs, 1);
    if (axisBlob) {
        const auto dt = axisBlob->getDatatype();
        if (dt != Util::Protobufmodel::INT32 && dt != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 1,
                                                    "] datatype. Expected is int32|int64, but actual is ",
                                                    Util::to_string(dt), " ."));
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getFront(inputs)->getShape())
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    if (!getAt(inputs, 1)->getShape().isScalar())
        throw TovraInvalidLayer(name, type, "Axis should be scalar.");
}

// For x = 1, 2, 3 the plain result is 1, 3, 6; exclusive gives 0, 1, 3; reverse gives 6, 5, 3;
// both together give 5, 3, 0.
void CumSumLayer::_compute() {
    const std::string type = getLayerType();
    Tensor& y = getFront(outputs)->toTensor();
    const Tensor& x = getFront(inputs)->toTensor();
    // The loops below take their bounds from x alone and write through a raw pointer into y, so
    // the shapes have to be equal.
    if (y.shape != x.shape)
        throw TovraInvalidLayer(name, type, "The shapes of dst and src do not match.");
    const int R = static_cast<int>(x.shape.getDim());
    int axis = ShapeLayers::truncToInt(getAt(inputs, 1)->toTensor()[0]);
    // With R = 3 the accepted values are -3 to 2, and -1 becomes 2 below. A scalar x has R = 0, so
    // no axis is accepted.
    if (axis < -R || axis >= R)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -R, "..", R - 1, ")."));
    if (axis < 0)
        axis += R;
    const std::vector<unsigned>& sizes = x.shape.toVecShape();
    const std::vector<unsigned>& strides = x.shape.toVecStride();
    const unsigned n = sizes[axis], st = strides[axis];
    const float* in = x.data.get();
    float* out = y.data.get();
    const bool excl = exclusive != 0, rev = reverse != 0;
    // The slices of one outer index lie side by side (stride st apart along
    // the axis): a run of neighbouring slices is scanned together, row by row
    // of the axis, so the memory is walked in order. Each slice still adds
    // its own elements one at a time in scan order.
    const unsigned outer = x.shape.getOuterSize(axis);
    // The cap of 256 is also the length of the acc array in runs; change both together.
    const unsigned run = st == 1 ? 1u : std::min(st, 256u);
    // Rounded up, so the last run may be narrower. For shape (2, 3, 600) and axis 1, n = 3, st =
    // 600 and run = 256, which gives 3 runs per outer index, of widths 256, 256 and 88.
    const unsigned runsPerOuter = (st + run - 1) / run;
    // Used when the axis is contiguous: each outer index is then a single slice of n elements, so
    // r is the outer index itself and one scalar accumulator is enough.
    auto lines = [&](int first, int last) {
        for (unsigned r = static_cast<unsigned>(first); r < static_cast<unsigned>(last); ++r) {
            const float* xs = in + size_t(r) * n;
            float* ys = out + size_t(r) * n;
            float acc = 0.0f;
            for (unsigned i = 0; i < n; ++i) {
                const unsigned k = rev ? n - 1 - i : i;
                if (excl) {
                    ys[k] = acc;
                    acc += xs[k];
                } else {
                    // The first element is copied rather than added to 0.0f, which would turn a
                    // -0.0 into +0.0.
                    acc = i == 0 ? xs[k] : acc + xs[k];
                    ys[k] = acc;
                }
            }
        }
    };
    auto runs = [&](int first, int last) {
        if (st == 1)
            return lines(first, last);
        // Left uninitialised: the i == 0 cases below set each entry in use before it is read, and
        // do so afresh for every r.
        float acc[256];
        for (unsigned r = static_cast<unsigned>(first); r < static_cast<unsigned>(last); ++r) {
            // Splits r into outer index and first column. In the example above, r = 5 gives o = 1,
            // j0 = 512, width = 88 and base = 1 * 3 * 600 + 512 = 2312.
            const unsigned o = r / runsPerOuter, j0 = (r % runsPerOuter) * run;
            const unsigned width = std::min(run, st - j0);
            const size_t base = size_t(o) * n * st + j0;
            for (unsigned i = 0; i < n; ++i) {
                const unsigned k = rev ? n - 1 - i : i;
                const float* xs = in + base + size_t(k) * st;
                float* ys = out + base + size_t(k) * st;
                for (unsigned j = 0; j < width; ++j) {
                    if (excl) {
                        const float v = i == 0 ? 0.0f : acc[j];
                        ys[j] = v;
                        acc[j] = v + xs[j];
                    } else {
                        acc[j] = i == 0 ? xs[j] : acc[j] + xs[j];
                        ys[j] = acc[j];
                    }
                }
            }
        }
    };
    // Runs write disjoint columns of y and keep their own accumulators, so they can be processed
    // in any order or at the same time.
    const unsigned total = outer * runsPerOuter;
    if (total > 1)
        ShapeLayers::parallelFor(instance, static_cast<int>(total), 1, runs);
    else
        runs(0, static_cast<int>(total));
}

CumSumLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        // An attribute other than these two stops the build instead of being ignored, since
        // ignoring it could silently change the result.
        if (attributeName == "exclusive")
            exclusive = readIntAttribute(attribute, attributeName);
        else if (attributeName == "reverse")
            reverse = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> CumSumLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<CumSumLayer>(std::make_shared<CumSumLayer>(exclusive, reverse), blobs, instance);
}

}  // namespace core
}  // namespace tovra
