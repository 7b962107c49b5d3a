#include "core/graph/layer/depth_to_space_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string DepthToSpaceLayer::LAYER_TYPE = "DepthToSpace";

DepthToSpaceLayer::DepthToSpaceLayer(std::vector<int> shape_dims, SubPixelConvolutionMode mode, int blocksize)
    : shape_dims(std::move(shape_dims)), blocksize(blocksize), mode(mode) {}

DepthToSpaceLayer::~DepthToSpaceLayer() = default;

dnn::DnnSubPixelConvolutionMode DepthToSpaceLayer::moduleMode() const {
    return static_cast<dnn::DnnSubPixelConvolutionMode>(mode != CRD ? 1 : 0);
}

std::vector<LayerBase::BlobSpec> DepthToSpaceLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    if (in.getDim() != 4)
        throw TovraInvalidLayer(name, getLayerType(), "Inputs other than 4D are not supported.");
    if (blocksize < 2)
        throw TovraInvalidLayer(name, getLayerType(), "blocksize must be greater than 1.");
    // b^2 and the spatial sizes times b in 64 bits: a blocksize of 65536
    // squares to 2^32.
    const int64_t b = blocksize, bb = b * b, c = in.get(1);
    return {BlobSpec(TensorUtil::checked_shape({in.get(0), c / bb, in.get(2) * b, in.get(3) * b}, name, getLayerType()),
                     input->getDatatype())};
}

void DepthToSpaceLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    const bool onnx = modelFormat == 1;
    const std::shared_ptr<const Blob> second = tryGetAt(inputs, 1);
    if (onnx && second && second->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(second->getDatatype()), " ."));
    if (blocksize < 2)
        throw TovraInvalidLayer(name, type, "blocksize must be greater than 1.");
    const int64_t bb = int64_t(blocksize) * blocksize, c = getFront(inputs)->getShape().get(-3);
    // A channel count that is not a multiple of b^2 would drop channels.
    if (c < bb || c % bb != 0)
        throw TovraInvalidLayer(name, type, onnx ? "DepthToSpace CH Size Invalid." : "PixelShuffler CH Size Invalid.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

bool DepthToSpaceLayer::_computeEmpty() {
    if (!getFront(inputs)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void DepthToSpaceLayer::_computeCpu() {
    const Shape& in = getFront(inputs)->getShape();
    const Shape out = getOutputShapeSpec().front().shape;
    const unsigned b = static_cast<unsigned>(blocksize);
    const unsigned N = in.get(0), H = in.get(2), W = in.get(3), C2 = out.get(1);
    const Shape inView = mode == DCR ? Shape({N, b, b, C2 * H, W}) : Shape({N * C2, b, b, H, W});
    const Shape outView = mode == DCR ? Shape({N, C2 * H, b, W, b}) : Shape({N * C2, H, b, W, b});
    std::shared_ptr<simd::Transpose> kernel = simd::Transpose::create(instance, outView, inView, {0, 3, 1, 4, 2});
    kernel->compute(getFront(outputs)->toTensor(), getFront(inputs)->toTensor());
}

bool DepthToSpaceLayer::isDnnLayerAvailable() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *input))
        return false;
    const Shape out = getOutputShapeSpec().front().shape;
    return getDnn()->canExecuteSubPixelConvolution(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                                   input->getDnnMemorySpec(), blocksize, moduleMode());
}

void DepthToSpaceLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    const MemoryList list{out.memory, in.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(Util::DnnUtil::getDnn(instance)->createSubPixelConvolutionHandle(out.memory, in.memory, blocksize,
                                                                                   moduleMode()),
                 list);
}

void DepthToSpaceLayer::_computeDnn() {
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& in = getFront(inputs)->toDnnMemory();
    dnnAlloc(out, in);
    getDnn()->sub_pixel_convolution(getDnnHandle());
}

DepthToSpaceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    mode = DCR;
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "blocksize")
            blocksize = readIntAttribute(attribute, attributeName);
        else if (attributeName == "mode")
            mode = attribute.getString("s", "") == "DCR" ? DCR : CRD;
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> DepthToSpaceLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                  const std::weak_ptr<TovraInstance>& instance) const {
    auto layer =
        std::make_shared<DepthToSpaceLayer>(shape_dims, static_cast<SubPixelConvolutionMode>(mode), blocksize);
    return fillLayerWithBlobLists<DepthToSpaceLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
