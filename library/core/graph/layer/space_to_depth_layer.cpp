/*
 * Turns each b x b spatial block of a 4-D tensor into b^2 channels. The builder reads the
 * blocksize, and one shape derivation serves validation, the empty path, the CPU path and the
 * accelerator check. The CPU path does a single transpose over 5-D views, while the accelerator
 * path runs through a handle tied to its pair of memories.
 */
#include "core/graph/layer/space_to_depth_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string SpaceToDepthLayer::LAYER_TYPE = "SpaceToDepth";

SpaceToDepthLayer::~SpaceToDepthLayer() = default;

std::vector<LayerBase::BlobSpec> SpaceToDepthLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    if (in.getDim() != 4)
        throw TovraInvalidLayer(name, getLayerType(), "Input shape must be 4 dims.");
    // Checked here as well as in _validate, because the divisions below need a nonzero blocksize
    // whichever method runs first.
    if (blocksize < 2)
        throw TovraInvalidLayer(name, getLayerType(), "Blocksize must be greater than 1.");
    // b^2 times the channels in 64 bits: a blocksize of 65536 squares to 2^32.
    const int64_t b = blocksize;
    // With b = 2, [1, 3, 4, 6] becomes [1, 12, 2, 3]. The divisions round down, so a height of 5
    // would give 2 here; _validate is what refuses such a remainder.
    return {BlobSpec(TensorUtil::checked_shape({in.get(0), b * b * in.get(1), in.get(2) / b, in.get(3) / b}, name,
                                               getLayerType()),
                     input->getDatatype())};
}

void SpaceToDepthLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (blocksize < 2)
        throw TovraInvalidLayer(name, type, "Blocksize must be greater than 1.");
    const Shape& in = getFront(inputs)->getShape();
    // Deriving the shape also refuses inputs that are not 4-D, so the negative axes below mean
    // width (-1), height (-2), channels (-3).
    const Shape out = getOutputShapeSpec().front().shape;
    const unsigned b = static_cast<unsigned>(blocksize);
    // The output shape is checked: b^2 times the channels fits in 32 bits.
    const unsigned bb = b * b;
    if (in.get(-1) % b != 0)
        throw TovraInvalidLayer(name, type, "Input width must be multiple of blocksize.");
    if (out.get(-1) != in.get(-1) / b)
        throw TovraInvalidLayer(name, type, "Mismatch input and output widths.");
    if (in.get(-2) % b != 0)
        throw TovraInvalidLayer(name, type, "Input height must be multiple of blocksize.");
    if (out.get(-2) != in.get(-2) / b)
        throw TovraInvalidLayer(name, type, "Mismatch input and output heights.");
    if (out.get(-3) % bb != 0)
        throw TovraInvalidLayer(name, type, "Output channel must be multiple of square of blocksize.");
    if (in.get(-3) != out.get(-3) / bb)
        throw TovraInvalidLayer(name, type, "Mismatch input and output channels.");
    if (in.getOuterSize(-3) != out.getOuterSize(-3))
        throw TovraInvalidLayer(name, type, "Mismatch input and output numbers.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    // The checks above use the derived shape; this one holds the output blob itself to it.
    if (getFront(outputs)->getShape() != out)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Returns false for an input with elements, leaving the work to the compute methods. An empty
// input just gives the output its derived shape.
bool SpaceToDepthLayer::_computeEmpty() {
    if (!getFront(inputs)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void SpaceToDepthLayer::_computeCpu() {
    const Shape& in = getFront(inputs)->getShape();
    const Shape out = getOutputShapeSpec().front().shape;
    const unsigned b = static_cast<unsigned>(blocksize);
    const unsigned N = in.get(0), C = in.get(1), H2 = out.get(2), W2 = out.get(3);
    // Height splits into (H2, b) and width into (W2, b). C and H2 stay adjacent in the output too,
    // so they merge into one axis and five dimensions are enough.
    const Shape inView({N, C * H2, b, W2, b});
    const Shape outView({N, b, b, C * H2, W2});
    // Brings both in-block offsets ahead of the channels, so the output channel is (dy * b + dx) *
    // C + c. With b = 2 and C = 3, the input element at c = 1, y = 3, x = 4 has dy = 1, dx = 0 and
    // lands in channel 7 at y = 1, x = 2.
    std::shared_ptr<simd::Transpose> kernel = simd::Transpose::create(instance, outView, inView, {0, 2, 4, 1, 3});
    kernel->compute(getFront(outputs)->toTensor(), getFront(inputs)->toTensor());
}

bool SpaceToDepthLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    return getDnn()->canExecuteSpaceToDepth(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                            getFront(inputs)->getDnnMemorySpec(), blocksize);
}

void SpaceToDepthLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    const MemoryList list{out.memory, in.memory};
    // The handle is bound to these two memories, so it is kept while they match and created anew
    // otherwise.
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(Util::DnnUtil::getDnn(instance)->createSpaceToDepthHandle(out.memory, in.memory, blocksize), list);
}

void SpaceToDepthLayer::_computeDnn() {
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& in = getFront(inputs)->toDnnMemory();
    // Must come before getDnnHandle(), which relies on the handle set up here.
    dnnAlloc(out, in);
    getDnn()->spaceToDepth(getDnnHandle());
}

SpaceToDepthLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    // A node without a blocksize leaves it at 0, which the layer's shape derivation later refuses.
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "blocksize")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        blocksize = readIntAttribute(attribute, attributeName);
    });
}

std::shared_ptr<LayerBase> SpaceToDepthLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                  const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SpaceToDepthLayer>(std::make_shared<SpaceToDepthLayer>(blocksize), blobs,
                                                     instance);
}

}  // namespace core
}  // namespace tovra
