/*
 * Loads one repeat per axis from the layer's inputs, derives the output shape from them and fills
 * the output by block copies. _prepare stores the repeats and their count; getOutputShapeSpec,
 * _validate and _compute read that state, so _prepare has to return true before their results mean
 * anything. Slots run from the last axis to the first, hence the index repeat_count - 1 - axis
 * wherever an axis is looked up. _compute reads the input once and from then on copies within the
 * output.
 */
#include "core/graph/layer/tile_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string TileLayer::LAYER_TYPE = "Tile";

TileLayer::TileLayer(unsigned opset_form) : opset_form(opset_form) {}

TileLayer::~TileLayer() = default;

// Clearing repeats_loaded makes the next _prepare read the inputs again, even when they are
// constant.
void TileLayer::resetTemporaryData() {
    repeats_loaded = false;
    for (int& r : repeats)
        r = 1;
    repeat_count = 1;
}

void TileLayer::checkInputCounts() const {
    const size_t needed = opset_form == 1 ? 3 : 2;
    if (inputs.size() != needed || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", needed, " input and ", 1, "output blobs, but ",
                                                inputs.size(), " input and ", outputs.size(),
                                                " output blobs specified."));
}

bool TileLayer::_prepare() {
    ShapeLayers::requireFirstInput(*this);
    // Repeats taken from constant inputs cannot change, so later calls keep the stored slots and
    // skip the reads below.
    if (repeats_loaded && isAllConstant(inputs, {1, 2}))
        return true;
    for (int& r : repeats)
        r = 1;
    repeat_count = 1;
    const std::string type = getLayerType();
    const std::shared_ptr<const Blob>& tiles = getAt(inputs, 1);
    if (!tiles->hasData())
        return false;
    const Tensor& t = tiles->toTensor();
    const unsigned n = t.shape.get(-1);
    if (n > SLOTS || t.shape.getDim() != 1)
        throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ inputs:1 ]");
    const std::vector<int> values = ShapeLayers::readInts(*tiles, n);
    // Zero is accepted and gives an output extent of 0. A negative repeat would turn into a
    // negative extent in getOutputShapeSpec.
    for (unsigned i = 0; i < n; ++i)
        if (values[i] < 0)
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Negative repeat ", values[i], " is not accepted."));
    if (opset_form != 1) {
        repeat_count = n;
        // Values {2, 3} are stored as repeats[1] = 2 and repeats[0] = 3, so an input of shape {4,
        // 5} becomes {8, 15}.
        for (unsigned i = 0; i < n; ++i)
            repeats[n - 1 - i] = values[i];
        repeats_loaded = true;
        return true;
    }
    // Form 1 needs three inputs, so with fewer this call throws, before input 2 is fetched.
    if (inputs.size() < 3)
        checkInputCounts();
    const std::shared_ptr<const Blob>& axesBlob = getAt(inputs, 2);
    if (!axesBlob->hasData())
        return false;
    if (axesBlob->getShape() != t.shape)
        throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ shape mismatch [1:2] ]");
    const std::vector<int> axes = ShapeLayers::readInts(*axesBlob, n);
    // Tiles {3, 2} with axes {1, 0} set repeats[0] = 3 for axis 1 and repeats[1] = 2 for axis 0.
    // The range check comes first because the axis is used to compute a slot index.
    for (unsigned i = 0; i < n; ++i) {
        if (axes[i] < 0 || static_cast<unsigned>(axes[i]) >= n)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("axis ", axes[i], " is not in range(", 0, "..",
                                                    static_cast<int>(n) - 1, ")."));
        repeats[n - 1 - axes[i]] = values[i];
    }
    repeat_count = n;
    repeats_loaded = true;
    return true;
}

std::vector<LayerBase::BlobSpec> TileLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    if (in.getDim() != repeat_count)
        throw TovraInvalidLayer(name, getLayerType(), "Unexpected input shape.");
    // The products are formed in 64 bits: 70000 * 70000 = 4900000000 does not fit in 32 bits, and
    // checked_shape has to see the true value.
    std::vector<int64_t> sizes(repeat_count);
    for (unsigned i = 0; i < repeat_count; ++i)
        sizes[i] = int64_t(in.toVecShape()[i]) * repeats[repeat_count - 1 - i];
    return {BlobSpec(TensorUtil::checked_shape(sizes, name, getLayerType()), input->getDatatype())};
}

void TileLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    checkInputCounts();
    const std::string type = getLayerType();
    for (unsigned i = 1; i < (opset_form == 1 ? 3u : 2u); ++i) {
        const std::shared_ptr<const Blob> blob = tryGetAt(inputs, i);
        if (!blob)
            continue;
        const auto dt = blob->getDatatype();
        if (dt != Util::Protobufmodel::INT32 && dt != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i,
                                                    "] datatype. Expected is int32|int64, but actual is ",
                                                    Util::to_string(dt), " ."));
    }
    // _compute takes its axis numbers from repeat_count, so the count must equal the rank of the
    // input.
    if (getFront(inputs)->getShape().getDim() != repeat_count)
        throw TovraInvalidLayer(name, type, "Unexpected input shape.");
}

void TileLayer::_compute() {
    Tensor& out = getFront(outputs)->toTensor();
    const Tensor& in = getFront(inputs)->toTensor();
    const unsigned R = repeat_count;
    // The first copy below writes the whole input into the output, which has room for it only if
    // every repeat is at least 1.
    if (out.shape.isEmpty())
        return;
    Shape block = in.shape;
    std::vector<int> dst(R, 0);
    const std::vector<int> src(R, 0);
    TensorMath::copyWithOffset(out, in, block, dst, src);
    // Block is the part of the output already filled. Input {2, 3} with repeats {2, 2}: axis 1
    // copies the {2, 3} block to column 3, the block grows to {2, 6}, and axis 0 copies that to
    // row 2, which completes {4, 6}.
    for (int axis = static_cast<int>(R) - 1; axis >= 0; --axis) {
        const unsigned r = static_cast<unsigned>(repeats[R - 1 - axis]);
        const unsigned size = block.get(axis);
        for (unsigned j = 1; j < r; ++j) {
            dst[axis] += static_cast<int>(size);
            // Source and target are the same tensor but do not overlap: the source ends at size
            // along this axis, and dst[axis] is at least size.
            TensorMath::copyWithOffset(out, out, block, dst, src);
        }
        block.set(axis, out.shape.get(axis));
        dst[axis] = 0;
    }
}

TileLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    // Opsets 1 to 5 take tiles and axes as separate inputs; from 6 on, one input holds a repeat
    // for each axis.
    opset_form = opset < 6 ? 1 : 6;
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> TileLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<TileLayer>(std::make_shared<TileLayer>(opset_form), blobs, instance);
}

}  // namespace core
}  // namespace tovra
