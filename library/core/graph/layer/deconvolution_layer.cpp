#include "core/graph/layer/deconvolution_layer.h"

#include <algorithm>
#include <cstdint>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_geometry.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/deconvolution.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string DeconvolutionLayer::LAYER_TYPE = "Deconvolution";

namespace {

constexpr uint64_t ELEMENT_LIMIT = uint64_t(1) << 31;

uint64_t elementCount(const TensorUtil::Shape& shape) {
    uint64_t n = 1;
    for (unsigned size : shape.toVecShape())
        n *= size;
    return n;
}

// An attribute list read signed, refused when a value is negative.
std::vector<unsigned> nonNegative(const Util::PTree::IPTree& attribute) {
    std::vector<unsigned> out;
    for (int v : attribute.getInts("ints")) {
        if (v < 0)
            throw TovraLayerInitializeFailed("Negative pads are not supported.");
        out.push_back(static_cast<unsigned>(v));
    }
    return out;
}

// The kernel splits the output into one phase per combination of stride
// positions and counts them in signed 32 bits.
void refuseOutOfRangeGeometry(const std::vector<unsigned>& kernel, const std::vector<unsigned>& strides,
                              const std::vector<unsigned>& pads, const std::vector<unsigned>& output_padding) {
    core::refuseOutOfRangeGeometry(kernel, "kernel_shape");
    core::refuseOutOfRangeGeometry(strides, "stride");
    core::refuseOutOfRangeGeometry(pads, "pads");
    core::refuseOutOfRangeGeometry(output_padding, "output_padding");
    uint64_t phases = 1;
    for (unsigned s : strides) {
        phases *= s;
        if (phases > uint64_t(INT32_MAX))
            throw TovraLayerInitializeFailed("Negative or too large stride is not supported.");
    }
}

}  // namespace

DeconvolutionLayer::DeconvolutionLayer(unsigned output_channels, unsigned group)
    : output_channels(output_channels), group(group) {}

DeconvolutionLayer::DeconvolutionLayer(unsigned output_channels, unsigned kernel_h, unsigned kernel_w,
                                       unsigned stride_h, unsigned stride_w, unsigned pad_h, unsigned pad_w,
                                       unsigned output_padding_h, unsigned output_padding_w, unsigned group)
    : output_channels(output_channels),
      group(group),
      kernel_shape{kernel_h, kernel_w},
      strides{stride_h, stride_w},
      dilations{1, 1},
      pads_begin{pad_h, pad_w},
      pads_end{pad_h, pad_w},
      output_padding{output_padding_h, output_padding_w} {}

DeconvolutionLayer::~DeconvolutionLayer() = default;

bool DeconvolutionLayer::hasB() const { return inputs.size() == 3 && inputs[2]; }

Tensor DeconvolutionLayer::getB() const {
    const Tensor& b = getTensorAt(inputs, 2);
    return b.toReshaped(Shape(1u, b.count, 1u, 1u));
}

std::vector<unsigned> DeconvolutionLayer::inputSpatialSizes() const {
    const auto sizes = getAt(inputs, 0)->getShape().toVecShape();
    return std::vector<unsigned>(sizes.begin() + std::min<size_t>(2, sizes.size()), sizes.end());
}

// ---- parameters ----

void DeconvolutionLayer::parse_onnx_parameters() {
    auto fail = [&](const std::string& message) { throw TovraInvalidLayer(name, LAYER_TYPE, message); };
    if (inputs.size() < 2 || inputs.size() > 3)
        fail(VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", inputs.size(), " blobs specified."));
    const auto& weight = getAt(inputs, 1);
    const Shape& w = weight->getShape();
    if (w.getDim() < 3)
        fail(VALIDATE_FORMAT("invalid weight dimension(", w.getDim(), ")."));
    const unsigned n = w.getDim() - 2;
    if (group == 0)
        fail("Invalid group size.");
    output_channels = w.get(1) * group;
    if (kernel_shape.empty() || !weight->isConstant()) {
        kernel_shape.clear();
        for (unsigned i = 0; i < n; ++i)
            kernel_shape.push_back(w.get(static_cast<int>(i) + 2));
    }
    auto fill = [n](std::vector<unsigned>& v, unsigned value) {
        if (v.size() < n)
            v.resize(n, value);
    };
    fill(strides, 1);
    fill(dilations, 1);
    if (!output_shape.empty()) {
        if (output_shape.size() < n)
            fail("Unexpected OUTPUT_SHAPE size.");
        const Shape& x = getAt(inputs, 0)->getShape();
        if (x.getDim() < n || kernel_shape.size() < n)
            fail("Invalid input dim.");
        pads_begin.assign(n, 0);
        pads_end.assign(n, 0);
        output_padding.resize(n, 0);
        const size_t L = output_shape.size();
        for (unsigned i = 0; i < n; ++i) {
            const int64_t os = output_shape[L - n + i];
            const int64_t d = x.get(static_cast<int>(x.getDim() - n + i));
            const int64_t total = int64_t(kernel_shape[i]) + (d - 1) * int64_t(strides[i]) - os;
            if (total < 0)
                fail("output_shape is larger than the input allows.");
            pads_begin[i] = static_cast<unsigned>(total / 2);
            pads_end[i] = static_cast<unsigned>(total - total / 2);
        }
        derivedFor = inputSpatialSizes();
    }
    fill(pads_begin, 0);
    fill(pads_end, 0);
    fill(output_padding, 0);
    if (kernel_shape.size() != n)
        fail("Unexpected FILTER_SHAPE size.");
    if (strides.size() != n)
        fail("Unexpected STRIDE size.");
    if (dilations.size() != n)
        fail("Unexpected DILATION size.");
    if (pads_begin.size() != n)
        fail("Unexpected PADDING_START size.");
    if (pads_end.size() != n)
        fail("Unexpected PADDING_END size.");
    if (output_padding.size() != n)
        fail("Unexpected OUTPUT_PADDING size.");
}

bool DeconvolutionLayer::skipPrepare() const {
    if (!prepared || !isAllConstant(inputs, {1, 2}))
        return false;
    // Pads derived from output_shape follow the input size.
    return output_shape.empty() || modelFormat != 1 || derivedFor == inputSpatialSizes();
}

bool DeconvolutionLayer::_prepareCpu() {
    if (inputs.size() == 1)
        return false;
    if (skipPrepare())
        return true;
    if (modelFormat == 1)
        parse_onnx_parameters();
    cpu_kernel.reset();
    prepared = true;
    return true;
}

bool DeconvolutionLayer::_prepareDnn() {
    if (inputs.size() == 1)
        return false;
    if (skipPrepare())
        return true;
    if (modelFormat == 1)
        parse_onnx_parameters();
    prepared = true;
    return true;
}

std::vector<LayerBase::BlobSpec> DeconvolutionLayer::getOutputShapeSpec() {
    const auto& input = getAt(inputs, 0);
    const Shape& x = input->getShape();
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    if (x.getDim() != n + 2 || strides.size() < n || output_padding.size() < n || pads_begin.size() < n ||
        pads_end.size() < n)
        throw TovraInvalidLayer(name, LAYER_TYPE, "Invalid input dim.");
    std::vector<int64_t> y{x.get(0), output_channels};
    const bool empty = x.isEmpty();
    for (unsigned i = 0; i < n; ++i) {
        const int64_t extent = int64_t(kernel_shape[i]) + output_padding[i] +
                               (int64_t(x.get(static_cast<int>(i) + 2)) - 1) * strides[i] - pads_begin[i] -
                               pads_end[i];
        if (extent < 1 && !empty)
            throw TovraInvalidLayer(name, LAYER_TYPE, "Pads are larger than the output.");
        y.push_back(std::max<int64_t>(extent, 0));
    }
    std::vector<BlobSpec> specs;
    specs.emplace_back(convolutionOutputShape(y, name, LAYER_TYPE), input->getDatatype());
    return specs;
}

void DeconvolutionLayer::_validate() {
    auto fail = [&](const std::string& message) { throw TovraInvalidLayer(name, LAYER_TYPE, message); };
    ShapeLayers::refuseSequenceInputs(*this, LAYER_TYPE);
    const auto& in0 = getAt(inputs, 0);
    const Shape& x = in0->getShape();
    if (x.isEmpty())
        return;
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    if (x.getDim() != n + 2)
        fail("Invalid input dim.");
    if (group == 0 || x.get(1) % group != 0)
        fail("Invalid group size.");
    // The kernel reads C_in x C_out/group x k... weights: checked for every format.
    const auto& weight = getAt(inputs, 1);
    const Shape& w = weight->getShape();
    bool weightFits = w.getDim() == n + 2 && w.get(0) == x.get(1) && w.get(1) == output_channels / group;
    for (unsigned i = 0; weightFits && i < n; ++i)
        weightFits = w.get(static_cast<int>(i) + 2) == kernel_shape[i];
    if (!weightFits)
        fail("Invalid weight shape.");
    auto typeMessage = [&](unsigned i, const Blob& blob) {
        return VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ", Util::to_string(in0->getDatatype()),
                               " but actual is ", Util::to_string(blob.getDatatype()), " .");
    };
    if (modelFormat == 1 && weight->getDatatype() != in0->getDatatype())
        fail(typeMessage(1, *weight));
    if (inputs.size() == 3) {
        const auto& bias = getAt(inputs, 2);
        if (bias->getShape().len() != output_channels)
            fail("Invalid bias shape.");
        if (modelFormat == 1 && bias->getDatatype() != in0->getDatatype())
            fail(typeMessage(2, *bias));
    }
    if (outputs.size() != 1)
        fail(VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    const Shape expected = getOutputShapeSpec()[0].shape;
    if (!(getAt(outputs, 0)->getShape() == expected))
        fail("Invalid output shape.");
    if (elementCount(x) >= ELEMENT_LIMIT || elementCount(w) >= ELEMENT_LIMIT || elementCount(expected) >= ELEMENT_LIMIT)
        fail("Tensor sizes of 2^31 elements and more are not supported.");
}

bool DeconvolutionLayer::_computeEmpty() {
    if (!getAt(inputs, 0)->getShape().isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
    return true;
}

void DeconvolutionLayer::_computeCpuND() {
    if (_computeEmpty())
        return;
    Tensor& Y = getAt(outputs, 0)->toTensor();
    const Tensor& X = getTensorAt(inputs, 0);
    if (!cpu_kernel) {
        const Tensor& W = getTensorAt(inputs, 1);
        // Made and weighted aside, so a failure leaves no half-made kernel.
        auto kernel = simd::DeconvolutionND::create(instance, static_cast<unsigned>(kernel_shape.size()),
                                                    kernel_shape.data(), strides.data(), pads_begin.data(), group,
                                                    W.shape.get(1), W.shape.get(0));
        if (!kernel)
            throw TovraInternalLogicError("The transposed convolution kernel factory made no kernel.");
        kernel->set_weight(W);
        if (hasB())
            kernel->set_bias(getB());
        cpu_kernel = std::move(kernel);
    }
    cpu_kernel->compute(Y, X);
}

// ---- accelerator ----

bool DeconvolutionLayer::isDnnLayerAvailable() {
    if (kernel_shape.size() != 2)
        return false;
    const auto module = getDnn();
    if (!module)
        return false;
    const auto out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    const auto in = getAt(inputs, 0)->getDnnMemorySpec();
    const auto weight = getAt(inputs, 1)->getDnnMemorySpec();
    dnn::_DnnMemorySpec bias{};
    bias.empty = true;
    if (hasB())
        bias = getAt(inputs, 2)->getDnnMemorySpec();
    if (!module->canExecuteDeconvolution(out, in, weight, bias, pads_begin[0], pads_begin[1], output_padding[0],
                                         output_padding[1], strides[0], strides[1], group))
        return false;
    if (group == 1)
        return true;
    return group == output_channels && group == getAt(inputs, 0)->getShape().get(-3);
}

void DeconvolutionLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input) {
    const DnnMemory& weight = getAt(inputs, 1)->toDnnMemory();
    const DnnMemory& bias = hasB() ? getAt(inputs, 2)->toDnnMemory() : DnnMemory::empty();
    const BlobMemoryList list{std::cref<DnnMemory>(output), std::cref(input), std::cref(weight), std::cref(bias)};
    if (isDnnHandleAvailable(list))
        return;
    const auto module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    setDnnHandle(module->createDeconvolutionHandle(output.memory, input.memory, weight.memory,
                                                   hasB() ? bias.memory : std::weak_ptr<dnn::DnnMemoryInterface>(),
                                                   pads_begin[0], pads_begin[1], output_padding[0],
                                                   output_padding[1], strides[0], strides[1], group),
                 list);
}

void DeconvolutionLayer::_computeDnn() {
    if (!isAllConstant(inputs, {1, 2}))
        releaseDnnHandle();
    const DnnMemory& input = getAt(inputs, 0)->toDnnMemory();
    dnnAlloc(getAt(outputs, 0)->toDnnMemory(), input);
    const auto module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    module->deconvolution(getDnnHandle());
}

// ---- builders ----

DeconvolutionLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    Activation::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "auto_pad") {
            if (attribute.getString("s", "") != "NOTSET")
                throw TovraLayerInitializeFailed("Currently, auto_pad attribute is not supported.");
        } else if (attributeName == "dilations") {
            for (unsigned d : attribute.getUInts("ints"))
                if (d != 1)
                    throw TovraLayerInitializeFailed("Currently, only accepts 1 as the dilations attribute value.");
        } else if (attributeName == "group") {
            group = static_cast<unsigned>(readIntAttribute(attribute, attributeName));
        } else if (attributeName == "kernel_shape") {
            kernel_shape = attribute.getUInts("ints");
        } else if (attributeName == "output_padding") {
            output_padding = nonNegative(attribute);
        } else if (attributeName == "output_shape") {
            output_shape = nonNegative(attribute);
        } else if (attributeName == "pads") {
            pads = nonNegative(attribute);
        } else if (attributeName == "strides") {
            strides = attribute.getUInts("ints");
            if (std::find(strides.begin(), strides.end(), 0u) != strides.end())
                throw TovraLayerInitializeFailed("Zero stride or dilation is not supported.");
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> DeconvolutionLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                 const std::weak_ptr<TovraInstance>& instance) const {
    refuseOutOfRangeGeometry(kernel_shape, strides, pads, output_padding);
    auto layer = std::make_shared<DeconvolutionLayer>(0, group);
    layer->kernel_shape = kernel_shape;
    layer->strides = strides;
    layer->output_shape = output_shape;
    layer->output_padding = output_padding;
    if (!pads.empty()) {
        const unsigned half = static_cast<unsigned>(pads.size() / 2);
        set_param(layer->pads_begin, half, pads.data(), 0);
        set_param(layer->pads_end, half, pads.data() + half, 0);
    }
    return fillLayerWithBlobLists(layer, blobs, instance);
}

DeconvolutionLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "convolution_param");
    node.subtree("convolution_param", [this](const Util::PTree::IPTree& block) {
        block.validate({"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size", "kernel_h", "kernel_w",
                        "stride", "stride_h", "stride_w", "group", "weight_filler", "bias_filler", "engine"});
        num_output = block.getUInt("num_output", 0);
        const unsigned p = block.getUInt("pad", 0), k = block.getUInt("kernel_size", 0),
                       s = block.getUInt("stride", 1);
        pad_w = block.getUInt("pad_w", p);
        pad_h = block.getUInt("pad_h", p);
        kernel_w = block.getUInt("kernel_w", k);
        kernel_h = block.getUInt("kernel_h", k);
        stride_w = block.getUInt("stride_w", s);
        stride_h = block.getUInt("stride_h", s);
        group = block.getUInt("group", 1);
    });
}

std::shared_ptr<LayerBase> DeconvolutionLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                  const std::weak_ptr<TovraInstance>& instance) const {
    if (pad_h != pad_w || stride_h != stride_w)
        throw TovraLayerInitializeFailed("Unsupport asymmetric pad/stride.");
    if (stride_h == 0)
        throw TovraLayerInitializeFailed("Zero stride or dilation is not supported.");
    if (group == 0)
        throw TovraLayerInitializeFailed("Invalid group size.");
    refuseOutOfRangeGeometry({kernel_h, kernel_w}, {stride_h, stride_w}, {pad_h, pad_w}, {});
    auto layer = std::make_shared<DeconvolutionLayer>(num_output, kernel_h, kernel_w, stride_h, stride_w, pad_h,
                                                      pad_w, 0, 0, group);
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
