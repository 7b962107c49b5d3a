/*
 * Multiplies flattened input rows by a transposed weight matrix and adds an optional bias, on the
 * CPU or through the DNN module. The Caffe builder reads the parameters and creates the layer, and
 * _validate holds the blob shapes against them. The CPU route computes straight into the output
 * tensor. The DNN route runs dnnUpdateWeight, which may drop the handle, then dnnAlloc, which
 * keeps or creates one, and then executes it, so these steps must stay in that order.
 */
#include "core/graph/layer/affine_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInvalidLayer;

const std::string AffineLayer::LAYER_TYPE = "InnerProduct";

AffineLayer::AffineLayer(unsigned numOutput, bool biasTerm) : numOutput(numOutput), biasTerm(biasTerm) {}

AffineLayer::~AffineLayer() = default;

// Gives the DNN axis of the outermost dimension, which counts the rows. Axes are numbered from the
// innermost dimension outwards, so an [N, K] input gives Y and an [N, C, H, W] input gives W.
// Ranks outside 1 to 4 give NONE.
dnn::DnnAxis AffineLayer::rowAxis(unsigned rank) {
    switch (rank) {
    case 1: return dnn::DNN_AXIS_X;
    case 2: return dnn::DNN_AXIS_Y;
    case 3: return dnn::DNN_AXIS_Z;
    case 4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

// The output has rank 2 whatever the input rank: [8, 3, 4, 4] with numOutput 10 gives [8, 10].
std::vector<LayerBase::BlobSpec> AffineLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    return {BlobSpec(Shape(x->getShape().get(0), numOutput), x->getDatatype())};
}

void AffineLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    const auto& x = getAt(inputs, 0);
    const Shape& xs = x->getShape();
    if (xs.getDim() >= 5)
        throw TovraInvalidLayer(
            name, type,
            VALIDATE_FORMAT("Input blob with 5 or more dimensions is not supported currently. blob name:", x->getName()));
    if (xs.getDim() < 2)
        throw TovraInvalidLayer(name, type, "Unexpected dim.");
    // K is the product of the input dimensions after the first, so an input of [8, 3, 4, 4] with
    // numOutput 10 needs a [10, 48] weight. With the data as the sole input these checks are
    // passed over.
    if (inputs.size() > 1) {
        const Shape& ws = getAt(inputs, 1)->getShape();
        if (ws.get(-2) != numOutput || ws.get(-1) != xs.getInnerSize(1))
            throw TovraInvalidLayer(name, type, "Invalid weight shape.");
        if (biasTerm && getAt(inputs, 2)->getShape().get(-1) != numOutput)
            throw TovraInvalidLayer(name, type, "Invalid bias shape.");
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void AffineLayer::_computeCpu() {
    const Tensor& x = getTensorAt(inputs, 0);
    const Tensor& w = getTensorAt(inputs, 1);
    Tensor& y = getAt(outputs, 0)->toTensor();
    if (x.shape.getDim() < 3) {
        x.dot(y, w, true);
    } else {
        // Higher ranks go through a second Tensor object, since x is const and must keep its own
        // shape. The -1 leaves the column count to reshape: [8, 3, 4, 4] becomes [8, 48].
        Tensor flat(x);
        flat.reshape(int(x.shape.get(0)), -1);
        flat.dot(y, w, true);
    }
    if (biasTerm)
        y += getTensorAt(inputs, 2);
}

bool AffineLayer::isDnnLayerAvailable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const auto& x = getAt(inputs, 0);
    const auto bias = tryGetAt(inputs, 2);
    // The module call takes a bias spec in either case, so a missing bias is passed as a spec
    // marked empty.
    dnn::_DnnMemorySpec absent{};
    absent.empty = true;
    return module->canExecuteInnerProduct(getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape),
                                          x->getDnnMemorySpec(), getAt(inputs, 1)->getDnnMemorySpec(),
                                          bias ? bias->getDnnMemorySpec() : absent, rowAxis(x->getShape().getDim()));
}

// Weights that are not constant may differ from the last run, so the handle is dropped here and
// dnnAlloc has to create a new one. A weight or bias the module cannot allocate throws before
// dnnAlloc is reached.
void AffineLayer::dnnUpdateWeight() {
    if (!isAllConstant(inputs, {1, 2}))
        releaseDnnHandle();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    bool placeable = module->isAllocatable(getAt(inputs, 1)->getShape().toDnnShape(), true);
    if (placeable && biasTerm)
        placeable = module->isAllocatable(getAt(inputs, 2)->getShape().toDnnShape(), true);
    if (!placeable)
        throw TovraDnnError("Cannot allocate weight buffer.");
}

void AffineLayer::dnnAlloc(const Shape& shape, DnnMemory& output, const DnnMemory& input) {
    const DnnMemory& weight = getAt(inputs, 1)->toDnnMemory();
    const auto biasBlob = tryGetAt(inputs, 2);
    const DnnMemory none;
    const DnnMemory& bias = biasBlob ? biasBlob->toDnnMemory() : none;
    const BlobMemoryList memories{output, input, weight, bias};
    // A handle belongs to one input shape and one set of memories, so it is kept only while both
    // still match.
    if (shape == dnnShape && isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle = module->createInnerProductHandle(
        output.memory, input.memory, weight.memory, bias.memory, rowAxis(shape.getDim()));
    setDnnHandle(handle, memories);
    dnnShape = shape;
}

void AffineLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    dnnUpdateWeight();
    const auto& x = getAt(inputs, 0);
    dnnAlloc(x->getShape(), getAt(outputs, 0)->toDnnMemory(), x->toDnnMemory());
    module->innerProduct(getDnnHandle());
}

AffineLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "inner_product_param");
    layer.subtree("inner_product_param", [this](const Util::PTree::IPTree& block) {
        // The filler keys are accepted but their contents are not read. Without bias_term a bias
        // is expected.
        block.validate({"num_output", "weight_filler", "bias_filler", "bias_term"});
        numOutput = block.getUInt("num_output", 0);
        biasTerm = block.getBool("bias_term", true);
    });
}

AffineLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> AffineLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<AffineLayer>(numOutput, biasTerm), blobs, instance);
}

}  // namespace core
}  // namespace tovra
