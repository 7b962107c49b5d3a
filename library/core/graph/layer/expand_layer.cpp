/*
 * Stretches the first input to the shape whose sizes are the values of the second. Preparation
 * works out outputShape, and the shape spec, validation and both compute paths read that member,
 * so it has to run before them. Each compute path tries cheap routes first (an empty result, then
 * a plain copy or reference when no element is repeated) and broadcasts only when the element
 * count changes.
 */
#include "core/graph/layer/expand_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using TensorUtil::Shape;

const std::string ExpandLayer::LAYER_TYPE = "Expand";

ExpandLayer::~ExpandLayer() = default;

// Merges the input's shape with the requested sizes, aligned at the last axis. An input of (3,1)
// and a target of 2,1,4 is first padded to (1,3,1) and then becomes (2,3,4). The target may also
// be the shorter one: (2,3,1) with the single value 5 gives (2,3,5).
bool ExpandLayer::_prepareCpu() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& target = getAt(inputs, 1);
    const Shape& ts = target->getShape();
    // The result depends on the target's values and not just its shape, so without them this
    // returns false and leaves outputShape untouched.
    if (!ts.isEmpty() && !target->hasData())
        return false;
    // A constant target gives its sizes once; the stored shape is then reused until
    // resetTemporaryData empties it. A target that is not constant is read again at each
    // preparation.
    if (!outputShape.isEmpty() && target->isConstant())
        return true;
    std::vector<unsigned> out = getFront(inputs)->getShape().toVecShape();
    // An empty target asks for nothing, and the input's shape stands.
    if (!ts.isEmpty()) {
        // A scalar target counts as one size; otherwise its last dimension tells how many there
        // are.
        const unsigned n = ts.getDim() == 0 ? 1u : ts.get(-1);
        const std::vector<int> t = ShapeLayers::readInts(*target, n);
        while (out.size() < n)
            out.insert(out.begin(), 1u);
        // Axes before first exist only in the input and keep their size.
        const size_t first = out.size() - n;
        for (size_t i = first; i < out.size(); ++i) {
            const int v = t[i - first];
            // Both cases keep the input's size. A 0 is not among them: it turns a size of 1 into 0
            // and is refused against any other nonzero size.
            if (v < 0 || v == 1)
                continue;
            if (out[i] == 1)
                out[i] = static_cast<unsigned>(v);
            else if (out[i] != static_cast<unsigned>(v))
                throw TovraInvalidLayer(name, getLayerType(), "Broadcast unavailable.");
        }
    }
    outputShape = Shape(out);
    return true;
}

std::vector<LayerBase::BlobSpec> ExpandLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    return {BlobSpec(outputShape, getFront(inputs)->getDatatype())};
}

void ExpandLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 2 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const auto dt = getAt(inputs, 1)->getDatatype();
    if (dt != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(dt), " ."));
    // Catches an output blob still shaped for an earlier target or input.
    if (getFront(outputs)->getShape() != outputShape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void ExpandLayer::_computeCpu() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    if (input->getShape().isEmpty()) {
        output->setEmpty(outputShape);
        return;
    }
    // Broadcasting only stretches axes of size 1, so for a non-empty input an equal count means
    // that nothing repeats and at most axes of size 1 were added. The elements then already lie in
    // the right order.
    if (outputShape.len() == input->getShape().len()) {
        output->copyReshapeFrom(input);
        return;
    }
    Tensor& y = output->toTensor();
    // The broadcast is done by the addition below, which needs zeros to start from; whatever the
    // output held before would otherwise be added in.
    y.fill(0.0f);
    y += input->toTensor();
}

bool ExpandLayer::isDnnLayerAvailable() {
    return getDnn()->canExecuteExpand(getFront(outputs)->getDnnMemorySpecFromShape(outputShape),
                                      getFront(inputs)->getDnnMemorySpec());
}

// Makes the accelerator handle for this pair of memories, or keeps the present one while it still
// fits them. _computeDnn calls it right before running the handle.
void ExpandLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input) {
    const MemoryList list{output.memory, input.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createExpandHandle(output.memory, input.memory), list);
}

void ExpandLayer::_computeDnn() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    // The throws here come before the output is touched, so a run on the CPU can start afresh.
    if (!input->primaryViewIsDnn())
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to all input blob is cpu memory.");
    const Shape& in = input->getShape();
    if ((in.getDim() > 4 || outputShape.getDim() > 4) && in.getOuterSize(-3) != outputShape.getOuterSize(-3))
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to unsupported tensor shape.");
    if (in.isEmpty()) {
        output->setEmpty(outputShape);
        return;
    }
    // With identical shapes the output just refers to the input. This comes before toDnnMemory so
    // that no output memory is requested for it.
    if (outputShape == in) {
        output->referenceFrom(input);
        return;
    }
    DnnMemory& out = output->toDnnMemory();
    const DnnMemory& src = input->toDnnMemory();
    // Same elements under another shape, for example (3) to (1,3): a straight memory copy does,
    // without a handle.
    if (outputShape.len() == in.len()) {
        getDnn()->copyMemory(out.memory, src.memory);
        return;
    }
    dnnAlloc(out, src);
    getDnn()->expand(getDnnHandle());
}

ExpandLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 8, 19);
    init(1, node);
    // Expand has no attributes, so the first one found stops the build.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> ExpandLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ExpandLayer>(std::make_shared<ExpandLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
