/*
 * Builds each batch entry's output by copying whole rows, taking the leading steps from back to
 * front and the remaining ones in place. The builder collects the two axis attributes and hands
 * them to the layer, whose validation checks them against the input and lengths before the compute
 * step relies on them. Compute then treats both axis orders alike through one offset function and
 * spreads the batch entries over parallel workers. Axes beyond the first two are never
 * interpreted; they only set how many floats a row holds.
 */
#include "core/graph/layer/reverse_sequence_layer.h"

#include <algorithm>
#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string ReverseSequenceLayer::LAYER_TYPE = "ReverseSequence";

ReverseSequenceLayer::~ReverseSequenceLayer() = default;

// Reversal moves rows without resizing or converting them, so the output takes both shape and
// datatype from the data input; the lengths play no part here.
std::vector<LayerBase::BlobSpec> ReverseSequenceLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    return {BlobSpec(input->getShape(), input->getDatatype())};
}

void ReverseSequenceLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 2 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const std::shared_ptr<const Blob> lens = tryGetAt(inputs, 1);
    if (lens && lens->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(lens->getDatatype()), " ."));
    // The unsigned cast lets one comparison refuse both ends: -1 turns into 4294967295 and fails
    // just as 2 does. Negative axes are therefore not counted from the back.
    if (static_cast<unsigned>(batch_axis) > 1)
        throw TovraInvalidLayer(name, type, "Invalid batch_axis value.");
    if (static_cast<unsigned>(time_axis) > 1)
        throw TovraInvalidLayer(name, type, "Invalid time_axis value.");
    if (batch_axis == time_axis)
        throw TovraInvalidLayer(name, type, "Invalid batch_axis/time_axis pair.");
    const Shape& in = getFront(inputs)->getShape();
    if (in.getDim() < 2)
        throw TovraInvalidLayer(name, type, "Invalid input dim.");
    // One length per batch entry is required, since the compute loop reads a length for every b
    // without checking the index again.
    if (in.get(batch_axis) != getAt(inputs, 1)->getShape().len())
        throw TovraInvalidLayer(name, type, "Invalid sequence_lens size.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != in)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void ReverseSequenceLayer::_compute() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    if (in.isEmpty()) {
        getFront(outputs)->setEmpty(in);
        return;
    }
    const unsigned d0 = in.get(0), d1 = in.get(1);
    // A 2-D input has no axes after batch and time, so a row is a single float.
    const size_t inner = in.getDim() > 2 ? in.getInnerSize(2) : 1;
    const unsigned B = batch_axis == 0 ? d0 : d1, T = batch_axis == 0 ? d1 : d0;
    const float* x = input->toTensor().data.get();
    const Tensor& lensTensor = getAt(inputs, 1)->toTensor();
    const unsigned lensStride = lensTensor.shape.getStride(-1);
    float* y = getFront(outputs)->toTensor().data.get();
    // Offset of the row at batch b, time t.
    auto row = [&](unsigned b, unsigned t) {
        // With shape 4 x 3 and batch_axis 1, batch 2 at time 1 gives (1 * 3 + 2) * inner, the
        // sixth row. Widening to size_t first keeps large products from wrapping at 32 bits.
        return (batch_axis == 0 ? size_t(b) * d1 + t : size_t(t) * d1 + b) * inner;
    };
    // Splitting by batch entry needs no locking: a worker writes only rows of its own b, and the
    // tensors were fetched beforehand.
    ShapeLayers::parallelFor(instance, static_cast<int>(B), 8, [&](int first, int last) {
        for (unsigned b = static_cast<unsigned>(first); b < static_cast<unsigned>(last); ++b) {
            const unsigned len = static_cast<unsigned>(ShapeLayers::truncToInt(lensTensor[b * lensStride]));
            // Capping at T keeps n - 1 - t inside the time axis when a length exceeds it. A length
            // of 0 leaves the reversing loop idle and the entry is copied unchanged.
            const unsigned n = std::min(T, len);
            // For T = 5 and a length of 3, output steps 0, 1, 2 come from input steps 2, 1, 0, and
            // steps 3 and 4 are copied straight. Input and output must be separate buffers, as
            // step 0 is overwritten before it is read for step 2.
            for (unsigned t = 0; t < n; ++t)
                std::memcpy(y + row(b, t), x + row(b, n - 1 - t), inner * sizeof(float));
            for (unsigned t = n; t < T; ++t)
                std::memcpy(y + row(b, t), x + row(b, t), inner * sizeof(float));
        }
    });
}

ReverseSequenceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    init(1, node);
    ShapeLayers::checkOpset(opset, 10, 19);
    // Values are stored unchecked here; their range is tested in _validate, while an unknown
    // attribute stops the load at once.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "batch_axis")
            batch_axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "time_axis")
            time_axis = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> ReverseSequenceLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    const int batch = batch_axis, time = time_axis;
    return fillLayerWithBlobLists<ReverseSequenceLayer>(std::make_shared<ReverseSequenceLayer>(), blobs, instance,
                                                        [batch, time](ReverseSequenceLayer* layer) {
                                                            layer->batch_axis = batch;
                                                            layer->time_axis = time;
                                                        });
}

}  // namespace core
}  // namespace tovra
