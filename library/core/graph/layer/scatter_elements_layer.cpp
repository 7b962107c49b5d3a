/*
 * Writes update values into a copy of the data at positions picked by an index tensor along one
 * axis, replacing, adding to or multiplying what is there. The builder reads the axis and
 * reduction from the node, and _validate establishes the shape rules that the CPU loop depends on.
 * _computeEmpty deals with empty inputs, where there is nothing to scatter. Otherwise the work is
 * done either by _computeCpu, line by line along the axis, or by _computeDnn, through a handle
 * that dnnAlloc creates or reuses.
 */
#include "core/graph/layer/scatter_elements_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/scatter_reduction.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string ScatterElementsLayer::LAYER_TYPE = "ScatterElements";

ScatterElementsLayer::~ScatterElementsLayer() = default;

// Both operator names lead to the same layer and the same computation.
bool ScatterElementsLayer::isSupportedType(const std::string& opType) {
    return opType == "Scatter" || opType == "ScatterElements";
}

std::vector<LayerBase::BlobSpec> ScatterElementsLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    const int r = static_cast<int>(data->getShape().getDim());
    // For rank 4 the accepted range is -4..3. A rank of 0 fails for every axis, so data without
    // dimensions is refused here.
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    return {BlobSpec(data->getShape(), data->getDatatype())};
}

void ScatterElementsLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 3 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const std::shared_ptr<const Blob> data = tryGetAt(inputs, 0);
    const std::shared_ptr<const Blob> indices = tryGetAt(inputs, 1);
    const std::shared_ptr<const Blob> updates = tryGetAt(inputs, 2);
    if (indices && indices->getDatatype() != Util::Protobufmodel::INT32 &&
        indices->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is int32|int64, but actual is ",
                                                Util::to_string(indices->getDatatype()), " ."));
    // Types are compared when both blobs are present; the shape checks further down fetch the
    // inputs with getAt instead.
    if (data && updates && updates->getDatatype() != data->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ",
                                                Util::to_string(data->getDatatype()), " but actual is ",
                                                Util::to_string(updates->getDatatype()), " ."));
    const Shape& ds = getAt(inputs, 0)->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    if (ds.getDim() != is.getDim())
        throw TovraInvalidLayer(name, type, "Mismatch dimension of input[0] and input[1].");
    // The CPU loop uses one offset for both the index and its update, which is valid because their
    // shapes are equal.
    if (is != getAt(inputs, 2)->getShape())
        throw TovraInvalidLayer(name, type, "Mismatch shape of input[1] and input[2]");
    // This call also checks the axis range, so it has to stay ahead of the normalisation of axis
    // below.
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    // Off the axis every index coordinate is also an output coordinate.
    const int r = static_cast<int>(ds.getDim());
    const int a = axis < 0 ? axis + r : axis;
    for (int d = 0; d < r; ++d)
        if (d != a && is.get(d) > ds.get(d))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("dimension ", d, " of indices is larger than that of data"));
}

// Returns true once the output is settled and false when the scatter still has to run. Empty data
// gives an empty output, whereas empty indices or updates leave the data as the result.
bool ScatterElementsLayer::_computeEmpty() {
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    if (data->getShape().isEmpty()) {
        getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
        return true;
    }
    if (getAt(inputs, 1)->getShape().isEmpty() || getAt(inputs, 2)->getShape().isEmpty()) {
        getFront(outputs)->referenceFrom(data);
        return true;
    }
    return false;
}

void ScatterElementsLayer::_computeCpu() {
    const std::shared_ptr<Blob>& output = getFront(outputs);
    // The data has to be in place before any update: elements that no index names keep these
    // values, and the reductions combine with them.
    output->setTensor(getAt(inputs, 0)->toTensor());
    Tensor& outTensor = output->toTensor();
    const Tensor& indexTensor = getAt(inputs, 1)->toTensor();
    const float* index = indexTensor.data.get();
    const float* update = getAt(inputs, 2)->toTensor().data.get();
    float* out = outTensor.data.get();
    const std::vector<unsigned> isz = indexTensor.shape.toVecShape();
    const std::vector<unsigned> ist = indexTensor.shape.toVecStride();
    const std::vector<unsigned> ost = outTensor.shape.toVecStride();
    const int q = static_cast<int>(isz.size());
    const unsigned a = static_cast<unsigned>(axis < 0 ? axis + q : axis);
    const int64_t s = outTensor.shape.get(static_cast<int>(a));
    unsigned lines = 1;
    for (int d = 0; d < q; ++d)
        if (static_cast<unsigned>(d) != a)
            lines *= isz[d];
    const int mode = reduction;
    const std::string type = getLayerType();
    auto work = [&](int begin, int end) {
        for (unsigned line = static_cast<unsigned>(begin); line < static_cast<unsigned>(end); ++line) {
            size_t inBase = 0, outBase = 0;
            unsigned rest = line;
            // Peels coordinates off the line number from the last dimension to the first, skipping
            // the axis. The two bases use separate strides because the index tensor may be smaller
            // than the output.
            for (int d = q - 1; d >= 0; --d) {
                if (static_cast<unsigned>(d) == a)
                    continue;
                const unsigned c = rest % isz[d];
                rest /= isz[d];
                inBase += size_t(c) * ist[d];
                outBase += size_t(c) * ost[d];
            }
            for (unsigned k = 0; k < isz[a]; ++k) {
                const size_t p = inBase + size_t(k) * ist[a];
                // Indices are held as floats on this path, so they are converted to an integer
                // before the range check. A throw can leave the output partly updated, as earlier
                // updates are already written.
                int64_t j = truncIndex(index[p]);
                // Values outside [-s, s) would write outside the output.
                if (j < -s || j >= s)
                    throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("indices[", p, "] is invalid"));
                if (j < 0)
                    j += s;
                float& o = out[outBase + size_t(j) * ost[a]];
                // Mode 1 adds, mode 2 multiplies and any other value overwrites. When indices
                // repeat within a line, k rises in order, so the last update wins on overwrite and
                // the reductions accumulate.
                o = mode == 1 ? update[p] + o : mode == 2 ? update[p] * o : update[p];
            }
        }
    };
    // A single line runs on the calling thread, and zero lines do nothing. Several lines can run
    // in parallel without locks because they differ in some coordinate off the axis and so never
    // write the same output element.
    if (lines <= 1)
        work(0, static_cast<int>(lines));
    else
        ShapeLayers::parallelFor(instance, static_cast<int>(lines), 1, work);
}

dnn::DnnAxis ScatterElementsLayer::moduleAxis() const {
    return ShapeLayers::toDnnAxis(axis, static_cast<int>(getAt(inputs, 0)->getShape().getDim()));
}

bool ScatterElementsLayer::isDnnLayerAvailable() {
    std::shared_ptr<TovraInstance> inst = instance.lock();
    // Instances using the FP16 data range do not take the dnn path.
    if (inst && inst->isDnnDataRangeFP16())
        return false;
    const Shape out = getOutputShapeSpec().front().shape;
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    // Any reduction other than 1 or 2 is sent as 0, matching the CPU loop, where such values
    // overwrite. dnnAlloc repeats this mapping, so the two must change together or the check would
    // cover a different mode from the one executed.
    const auto mode = static_cast<dnn::DnnScatterReductionMode>(reduction == 1 || reduction == 2 ? reduction : 0);
    return getDnn()->canExecuteScatterElements(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                               data->getDnnMemorySpec(), getAt(inputs, 1)->getDnnMemorySpec(),
                                               getAt(inputs, 2)->getDnnMemorySpec(), mode, moduleAxis()) &&
           data->getShape().getDim() <= 4;
}

// Takes updates before indices, unlike the layer's inputs and the module's call, so arguments must
// not be passed in input order.
void ScatterElementsLayer::dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& updates,
                                    const DnnMemory& indices) {
    MemoryList list{output.memory, updates.memory, indices.memory};
    // Expired data memory is left out of the list and handed to the module as an empty pointer, so
    // a handle can be made for an output that has no separate data memory.
    const bool withData = !data.memory.expired();
    if (withData)
        list.push_back(data.memory);
    if (isDnnHandleAvailable(list))
        return;
    const auto mode = static_cast<dnn::DnnScatterReductionMode>(reduction == 1 || reduction == 2 ? reduction : 0);
    setDnnHandle(getDnn()->createScatterElementsHandle(output.memory,
                                                       withData ? data.memory : std::weak_ptr<dnn::DnnMemoryInterface>(),
                                                       indices.memory, updates.memory, mode, moduleAxis()),
                 list);
}

void ScatterElementsLayer::_computeDnn() {
    DnnMemory& output = getFront(outputs)->toDnnMemory();
    const DnnMemory& data = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& updates = getAt(inputs, 2)->toDnnMemory();
    const DnnMemory& indices = getAt(inputs, 1)->toDnnMemory();
    // Must precede the module call, which runs whatever handle is current.
    dnnAlloc(output, data, updates, indices);
    getDnn()->scatterElements(getDnnHandle());
}

ScatterElementsLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    // Opsets are checked against the bounds 9 and 17 before any attribute is read; the opset is
    // also passed on when the reduction is parsed.
    ShapeLayers::checkOpset(opset, 9, 17);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "reduction")
            reduction = parseScatterReduction(attributeName, attribute.getString("s", ""), opset);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> ScatterElementsLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                     const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ScatterElementsLayer>(std::make_shared<ScatterElementsLayer>(axis, reduction), blobs,
                                                        instance);
}

}  // namespace core
}  // namespace tovra
