#include "core/graph/layer/onnx_split_layer.h"

#include <algorithm>
#include <cstring>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string OnnxSplitLayer::LAYER_TYPE = "Split";

OnnxSplitLayer::OnnxSplitLayer(int opset, int axis, int num_outputs, const std::vector<int>& split)
    : opset(opset), axis(axis), num_outputs(num_outputs), split(split) {}

OnnxSplitLayer::~OnnxSplitLayer() = default;

bool OnnxSplitLayer::prepare_common() {
    ShapeLayers::requireFirstInput(*this);
    if (modelFormat != 1 || opset <= 12)
        return true;
    if (inputs.size() == 1 || !inputs[1])
        return opset <= 17 || num_outputs != 0;
    const std::shared_ptr<const Blob>& s = inputs[1];
    if (split_loaded && s->isConstant())
        return true;
    if (!s->hasData())
        return false;
    const unsigned n = s->toTensor().shape.get(-1);
    split = ShapeLayers::readInts(*s, n);
    split_loaded = true;
    return true;
}

unsigned OnnxSplitLayer::normalisedAxis(const Shape& in) const {
    const int R = static_cast<int>(in.getDim());
    if (axis < -R || axis >= R)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -R, "..", R - 1, ")."));
    return static_cast<unsigned>(axis < 0 ? axis + R : axis);
}

std::vector<LayerBase::BlobSpec> OnnxSplitLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    const unsigned a = normalisedAxis(in);
    const unsigned d = in.toVecShape()[a];
    const unsigned N = static_cast<unsigned>(outputs.size());
    if (!split.empty() && split.size() < N)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("The split list has ", split.size(), " sizes for ", N, " outputs."));
    // ONNX sizes cover the axis exactly; Caffe's last size, the largest
    // int32, takes what the cut positions leave.
    if (modelFormat == 1 && !split.empty()) {
        int64_t sum = 0;
        for (int v : split) {
            if (v < 0)
                throw TovraInvalidLayer(name, getLayerType(),
                                        VALIDATE_FORMAT("The split size ", v, " is negative."));
            sum += v;
        }
        if (sum != int64_t(d))
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("The split sizes sum to ", sum, ", not to the axis size ", d,
                                                    "."));
    }
    std::vector<BlobSpec> specs;
    unsigned remaining = d;
    for (unsigned k = 0; k < N; ++k) {
        const unsigned nominal = split.empty() ? (d + N - 1) / N : static_cast<unsigned>(split[k]);
        const unsigned size = std::min(nominal, remaining);
        remaining -= size;
        Shape piece = in;
        piece.set(static_cast<int>(a), size);
        specs.emplace_back(piece, input->getDatatype());
    }
    return specs;
}

void OnnxSplitLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (modelFormat == 1 && opset <= 12 && inputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input blob, but ", inputs.size(), " blobs specified."));
    if (modelFormat == 1 && opset >= 13 && (inputs.size() < 1 || inputs.size() > 2))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
}

bool OnnxSplitLayer::_computeEmpty() {
    // Each output is decided alone: an empty piece is marked empty, and the
    // copy runs when any piece holds elements.
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    bool anyData = false;
    for (size_t k = 0; k < specs.size(); ++k) {
        if (!outputs[k])
            continue;
        if (specs[k].shape.isEmpty())
            outputs[k]->setEmpty(specs[k].shape);
        else
            anyData = true;
    }
    return !anyData;
}

void OnnxSplitLayer::_computeCpu() {
    const Tensor& in = getFront(inputs)->toTensor();
    const Shape& shape = in.shape;
    const unsigned a = normalisedAxis(shape);
    const size_t outer = shape.getOuterSize(static_cast<int>(a));
    const size_t inner = a + 1 < shape.getDim() ? shape.getInnerSize(static_cast<int>(a) + 1) : 1;
    const size_t d = shape.toVecShape()[a];
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    const float* src = in.data.get();
    size_t off = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
        const size_t dk = specs[k].shape.toVecShape()[a];
        if (outputs[k] && dk != 0) {
            float* dst = outputs[k]->toTensor().data.get();
            for (size_t o = 0; o < outer; ++o)
                std::memcpy(dst + o * dk * inner, src + (o * d + off) * inner, dk * inner * sizeof(float));
        }
        off += dk;
    }
}

bool OnnxSplitLayer::isDnnLayerAvailable() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *input))
        return false;
    const int R = static_cast<int>(input->getShape().getDim());
    const int fromEnd = axis >= 0 ? axis - R : axis;
    if (R >= 5 && fromEnd < -3)
        return false;
    for (const auto& output : outputs)
        if (!output)
            return false;
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    std::vector<dnn::_DnnMemorySpec> outSpecs;
    for (size_t k = 0; k < outputs.size(); ++k) {
        // An empty piece has no device memory: such a split runs on the CPU.
        if (specs[k].shape.isEmpty())
            return false;
        outSpecs.push_back(outputs[k]->getDnnMemorySpecFromShape(specs[k].shape));
    }
    return getDnn()->canExecuteOnnxSplit(static_cast<unsigned>(outputs.size()), outSpecs.data(),
                                         input->getDnnMemorySpec(), ShapeLayers::toDnnAxis(axis, R));
}

void OnnxSplitLayer::dnnAlloc(const MemoryList& outMemories, const DnnMemory& in) {
    MemoryList list{in.memory};
    list.insert(list.end(), outMemories.begin(), outMemories.end());
    if (isDnnHandleAvailable(list))
        return;
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> memories(outMemories.begin(), outMemories.end());
    const int rank = static_cast<int>(in.shape.getDim());
    setDnnHandle(Util::DnnUtil::getDnn(instance)->createOnnxSplitHandle(static_cast<unsigned>(memories.size()),
                                                                         memories.data(), in.memory,
                                                                         ShapeLayers::toDnnAxis(axis, rank)),
                 list);
}

void OnnxSplitLayer::_computeDnn() {
    const DnnMemory& in = getFront(inputs)->toDnnMemory();
    MemoryList outMemories;
    for (const auto& output : outputs)
        outMemories.push_back(output->toDnnMemory().memory);
    dnnAlloc(outMemories, in);
    getDnn()->onnxSplit(getDnnHandle());
}

OnnxSplitLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    ShapeLayers::checkOpset(opset, 2, 18);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "split" && opset <= 12)
            split = attribute.getInts("ints");
        else if (attributeName == "num_outputs" && opset >= 18)
            num_outputs = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> OnnxSplitLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<OnnxSplitLayer>(opset, axis, num_outputs, split);
    return fillLayerWithBlobLists<OnnxSplitLayer>(layer, blobs, instance);
}

OnnxSplitLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "slice_param");
    node.subtree("slice_param", [&](const Util::PTree::IPTree& params) {
        params.validate({"axis", "slice_point"});
        axis = params.getInt("axis", 1);
        int previous = 0;
        for (int p : params.getInts("slice_point")) {
            split.push_back(p - previous);
            previous = p;
        }
        split.push_back(2147483647);
    });
}

std::shared_ptr<LayerBase> OnnxSplitLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<OnnxSplitLayer>(0, axis, 0, split);
    return fillLayerWithBlobLists<OnnxSplitLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
