#include "core/graph/layer/softmax_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/softmax.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;

const std::string SoftMax::LAYER_TYPE = "Softmax";

SoftMax::SoftMax(int opset, int axis, Mode mode) : opset_(opset), axis_(axis), mode_(mode) {
    if (mode == Softmax)
        dnn_mode_ = dnn::DNN_SOFTMAX;
    else if (mode == LogSoftmax)
        dnn_mode_ = dnn::DNN_LOG_SOFTMAX;
    else
        throw TovraLayerInitializeFailed("Unexpected softmax mode");
}

SoftMax::~SoftMax() = default;

bool SoftMax::isSupportedType(const std::string& opType) { return opType == "Softmax" || opType == "LogSoftmax"; }

std::string SoftMax::_getLayerType() const { return mode_ == LogSoftmax ? "LogSoftmax" : "Softmax"; }

void SoftMax::checkHasInput() const {
    if (inputs.empty())
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
}

std::vector<LayerBase::BlobSpec> SoftMax::getOutputShapeSpec() {
    checkHasInput();
    const auto& input = getAt(inputs, 0);
    if (input->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    const Shape& shape = input->getShape();
    const int r = static_cast<int>(shape.getDim());
    if (axis_ < -r || axis_ >= r)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    std::vector<BlobSpec> specs;
    specs.emplace_back(shape, input->getDatatype());
    return specs;
}

void SoftMax::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const auto& first = inputs[0];
    if (modelFormat == 1 && first && !first->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                                                Util::to_string(first->getDatatype()), " ."));
}

LayerBase::ReuseComputeMap SoftMax::getReuseComputeMap() {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        return {};
    return {{inputs[0], outputs[0]}};
}

dnn::DnnAxis SoftMax::axisCode(unsigned rank) const {
    const int n = axis_ < 0 ? axis_ : axis_ - static_cast<int>(rank);
    switch (n) {
    case -1: return dnn::DNN_AXIS_X;
    case -2: return dnn::DNN_AXIS_Y;
    case -3: return dnn::DNN_AXIS_Z;
    case -4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

bool SoftMax::isDnnLayerAvailable() {
    const auto& input = getAt(inputs, 0);
    const unsigned rank = input->getShape().getDim();
    if (modelFormat == 1 && rank >= 5 && opset_ >= 13)
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    return module->canExecuteSoftmax(out, input->getDnnMemorySpec(), dnn_mode_, axisCode(rank), isFlattened());
}

void SoftMax::_computeCpu() {
    const Tensor& x = getAt(inputs, 0)->toTensor();
    Tensor& y = getAt(outputs, 0)->toTensor();
    const bool logFlag = mode_ == LogSoftmax;
    std::shared_ptr<simd::Softmax> kernel;
    if (isFlattened()) {
        // Every row the kernel reduces is one contiguous run of all axes from the axis on.
        const int r = static_cast<int>(x.shape.getDim());
        const int a = axis_ < 0 ? axis_ + r : axis_;
        const Shape rows({x.shape.getOuterSize(a), x.shape.getInnerSize(a)});
        kernel = simd::Softmax::create(instance, rows, -1, logFlag);
        const Tensor flatIn = x.toReshaped(rows);
        Tensor flatOut = y.toReshaped(rows);
        kernel->compute(flatOut, flatIn);
        return;
    }
    kernel = simd::Softmax::create(instance, x.shape, axis_, logFlag);
    kernel->compute(y, x);
}

void SoftMax::_reuseInputComputeCpu() { _computeCpu(); }

void SoftMax::dnnAlloc(TensorUtil::Shape shape, DnnMemory& out, const DnnMemory& in) {
    const BlobMemoryList memories{out, in};
    if (shape == dnn_shape_ && isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle =
        module->createSoftmaxHandle(out.memory, in.memory, dnn_mode_, axisCode(shape.getDim()), isFlattened());
    setDnnHandle(handle, memories);
    dnn_shape_ = shape;
}

void SoftMax::_computeDnn() {
    const auto& input = getAt(inputs, 0);
    if (input->getShape().getDim() >= 5)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Unsupported ND softmax.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    dnnAlloc(input->getShape(), out, input->toDnnMemory());
    module->softmax(getDnnHandle());
}

void SoftMax::_reuseInputComputeDnn() {
    if (getAt(inputs, 0)->getShape().getDim() >= 5)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Unsupported ND softmax.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    const auto& output = getAt(outputs, 0);
    DnnMemory& out = output->toDnnMemory();
    DnnMemory none;
    dnnAlloc(output->getShape(), out, none);
    module->softmax(getDnnHandle());
}

SoftMax::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset)
    : opset(opset) {
    axis = opset < 13 ? 1 : -1;
    if (opType == "LogSoftmax")
        mode = LogSoftmax;
    else if (opType == "Softmax")
        mode = Softmax;
    else
        throw TovraLayerInitializeFailed(("Unexpected op_name=" + opType).c_str());
    if (opset < 1 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    init(1, node);
    readAxisAttribute(node, axis);
}

SoftMax::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> SoftMax::OnnxBuilder::create(const BlobMap& blobs,
                                                      const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<SoftMax>(opset, axis, mode), blobs, instance);
}

SoftMax::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "softmax_param");
    layer.subtree("softmax_param", [this](const Util::PTree::IPTree& params) {
        params.validate({"engine", "axis"});
        axis = params.getInt("axis", 1);
    });
}

SoftMax::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> SoftMax::CaffeBuilder::create(const BlobMap& blobs,
                                                       const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<SoftMax>(0, axis, Softmax), blobs, instance);
}

}  // namespace core
}  // namespace tovra
