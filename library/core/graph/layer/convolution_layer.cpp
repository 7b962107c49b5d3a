/*
 * Runs N-dimensional convolutions built from ONNX or Caffe nodes, on a CPU kernel or through the
 * accelerator module. A builder turns node attributes into a layer, preparation completes the
 * geometry from the weight and input shapes, and the output shape, validation and kernel choice
 * all rest on that completed geometry. On the CPU path initWeightCpu makes or keeps cpu_kernel
 * before _computeCpu runs it; on the accelerator path dnnAlloc makes or keeps a handle bound to
 * the current memories. A fused activation is shared by both paths, so changing it drops the
 * kernel and the handle.
 */
#include "core/graph/layer/convolution_layer.h"

#include "core/graph/layer/convolution_geometry.h"

#include <algorithm>
#include <cstdint>

#include "core/graph/layer/convolution_geometry.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/convolution.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/phase_split.h"
#include "core/simd/tap_split.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

// Appends rather than assigns, so the list has to start empty for entry i to describe axis i. A
// null src means the attribute was not given, and value then fills the count entries, such as 1
// for strides and 0 for pads.
void set_param(std::vector<unsigned>& v, unsigned count, const unsigned* src, unsigned value) {
    for (unsigned i = 0; i < count; ++i)
        v.push_back(src ? src[i] : value);
}

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string ConvolutionLayer::LAYER_TYPE = "Convolution";
const std::string ConvolutionLayer::CONV1D_LAYER_TYPE = "Convolution1D";
const std::string ConvolutionLayer::DEPTHWISE_LAYER_TYPE = "DepthwiseConvolution";

// When set, the hook is handed the default factory and its result is used as the kernel, so it can
// wrap or replace the choice made in makeKernel.
std::function<std::shared_ptr<simd::Convolution>(const ConvolutionLayer::KernelFactory&)>
    ConvolutionLayer::kernelHook;

namespace {

// Every kernel and blob size is 32-bit: element counts from 2^31 on are refused.
constexpr uint64_t ELEMENT_LIMIT = uint64_t(1) << 31;

// Multiplies in 64 bits so that a count past 2^31 is seen rather than wrapped: 65536 x 65536 gives
// 4294967296 here but 0 in 32 bits. A zero axis gives 0, and a shape without axes gives 1.
uint64_t elementCount(const TensorUtil::Shape& shape) {
    uint64_t n = 1;
    for (unsigned size : shape.toVecShape())
        n *= size;
    return n;
}

// Shared by both builders and getOutputShapeSpec, so a zero is reported with the same text
// wherever it is caught.
const char* const ZERO_STRIDE = "Zero stride or dilation is not supported.";

}  // namespace

ConvolutionLayer::ConvolutionBuilderBase::~ConvolutionBuilderBase() = default;

// Null arrays stand for attributes that were not given. A missing kernel becomes zeros, which is a
// placeholder until completeParameters reads the sizes from the weight; the ONNX builder also
// passes 0 output channels for the same reason.
ConvolutionLayer::ConvolutionLayer(unsigned output_channels, unsigned n, const unsigned* kernel,
                                   const unsigned* strides_, const unsigned* pads_begin_, const unsigned* pads_end_,
                                   const unsigned* dilations_, unsigned group, AutoPad auto_pad)
    : output_channels(output_channels), group(group), auto_pad(auto_pad) {
    set_param(kernel_shape, n, kernel, 0);
    set_param(strides, n, strides_, 1);
    set_param(dilations, n, dilations_, 1);
    set_param(pads_begin, n, pads_begin_, 0);
    set_param(pads_end, n, pads_end_, 0);
    // The lists are unsigned, so a negative model value shows up here as a huge number. Refusing
    // it now keeps the later 64-bit sums small: a reach of at most about 2^31 x 2^31 stays below
    // 2^63.
    refuseOutOfRangeGeometry(kernel_shape, "kernel_shape");
    refuseOutOfRangeGeometry(strides, "stride");
    refuseOutOfRangeGeometry(dilations, "dilation");
    refuseOutOfRangeGeometry(pads_begin, "pads");
    refuseOutOfRangeGeometry(pads_end, "pads");
}

// activation_args is a weak handle to an object the module owns, so it is destroyed through the
// module, and skipped if it has already expired or no module is there.
ConvolutionLayer::~ConvolutionLayer() {
    if (!activation_args.expired())
        if (auto module = getDnn())
            module->destroyActivationArgs(activation_args);
}

// The name depends on the current axis count and fused activation, so it can change when
// completeParameters shortens the kernel to one axis or when setActivation is called.
std::string ConvolutionLayer::_getLayerType() const {
    std::string type = kernel_shape.size() == 1 ? CONV1D_LAYER_TYPE : LAYER_TYPE;
    if (fused_activation)
        type += "/" + fused_activation->_getLayerType() + "[FUSED]";
    return type;
}

std::shared_ptr<const Blob> ConvolutionLayer::getWeight() const { return getAt(inputs, 1); }
// The bias is optional: the result is null when there is none, and callers have to test it.
std::shared_ptr<const Blob> ConvolutionLayer::getBias() const { return tryGetAt(inputs, 2); }

// One output channel per group is required, so group 4 with 4 outputs counts as depthwise, while
// group 4 with 8 outputs does not.
bool ConvolutionLayer::isDepthwise() const { return group > 1 && output_channels == group; }

// ---- parameter completion and output shape ----

void ConvolutionLayer::completeParameters() {
    // Both preparation paths call this before shapes or kernels are worked out. It may run again
    // for a new input shape, so each step either recomputes its result or leaves an already
    // completed list alone.
    const std::string type = _getLayerType();
    if (modelFormat == 1) {
        // With a fused activation the input list also carries that activation's operands behind
        // the bias slot, so the upper limit of three inputs holds only without one.
        if (!fused_activation && (inputs.size() < 2 || inputs.size() > 3))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
        const Shape& w = getAt(inputs, 1)->getShape();
        if (w.getDim() < 3)
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("invalid weight dimension(", w.getDim(), ")."));
        // The weight is laid out as [output channels, input channels per group, kernel sizes...],
        // and it overrides what the node said. A weight of [64, 3, 7, 7] gives 64 output channels
        // and a 7x7 kernel.
        output_channels = w.get(0);
        const unsigned n = w.getDim() - 2;
        kernel_shape.resize(n);
        for (unsigned i = 0; i < n; ++i)
            kernel_shape[i] = w.get(static_cast<int>(i) + 2);
        // Fills in missing axes only. A list longer than the kernel keeps its length on purpose of
        // nothing being silently dropped, and _validate then refuses it by its size.
        auto extend = [n](std::vector<unsigned>& v, unsigned value) {
            if (v.size() < n)
                v.resize(n, value);
        };
        extend(strides, 1);
        extend(dilations, 1);
        extend(pads_begin, 0);
        extend(pads_end, 0);
    } else if (kernel_shape.size() == 2 && getAt(inputs, 0)->getShape().getDim() == 3) {
        // A one-dimensional convolution written with 2-D parameters.
        if (kernel_shape[0] != kernel_shape[1] || strides[0] != strides[1] || pads_begin[0] != pads_end[0] ||
            pads_begin[0] != pads_begin[1] || pads_begin[0] != pads_end[1])
            throw TovraLayerInitializeFailed("Convolution1D: *_h/*_w parameter must be same for 1D Convolution.");
        // Keeping one entry per list also makes the branch a one-time step: kernel_shape then has
        // size 1, and a repeated call no longer enters it.
        for (auto* v : {&kernel_shape, &strides, &pads_begin, &pads_end, &dilations})
            v->resize(1);
    }
    // SAME padding is derived from the input extent, so it overwrites the pads at each
    // preparation. The output extent is the input extent divided by the stride, rounded up, and
    // the pads are what the kernel needs to reach it.
    if (auto_pad == SAME_UPPER || auto_pad == SAME_LOWER) {
        const Shape& x = getAt(inputs, 0)->getShape();
        const unsigned n = static_cast<unsigned>(kernel_shape.size());
        if (x.getDim() < n + 2)
            throw TovraInvalidLayer(name, _getLayerType(), "Invalid input dim .");
        pads_begin.resize(std::max<size_t>(pads_begin.size(), n), 0);
        pads_end.resize(std::max<size_t>(pads_end.size(), n), 0);
        for (unsigned i = 0; i < n; ++i) {
            const int64_t extent = x.get(static_cast<int>(i) + 2), s = strides[i];
            // Divides by the stride, which relies on the builders having refused zero. For extent
            // 224, stride 2, kernel 7 and dilation 1, out is 112 and total is 111 * 2 + 6 + 1 -
            // 224 = 5.
            const int64_t out = (extent + s - 1) / s;
            const int64_t total =
                std::max<int64_t>(0, (out - 1) * s + (int64_t(kernel_shape[i]) - 1) * dilations[i] + 1 - extent);
            // An odd total leaves one extra element, which goes to the end for SAME_UPPER and to
            // the beginning for SAME_LOWER. A total of 5 gives pads 2 and 3, or 3 and 2.
            const unsigned half = static_cast<unsigned>(total / 2), rest = static_cast<unsigned>(total) - half;
            pads_begin[i] = auto_pad == SAME_UPPER ? half : rest;
            pads_end[i] = auto_pad == SAME_UPPER ? rest : half;
        }
    }
}

// Geometry has to be completed on either path, because the kernel sizes and SAME pads may not be
// known when the layer is built.
bool ConvolutionLayer::_prepareCpu() {
    completeParameters();
    return true;
}

bool ConvolutionLayer::_prepareDnn() {
    completeParameters();
    return true;
}

// Works from the completed parameters, so it must run after completeParameters when kernel sizes
// come from the weight. Per axis the extent is (padded - reach) / stride + 1, rounded down; the
// batch size is passed through and the channel count is output_channels.
std::vector<LayerBase::BlobSpec> ConvolutionLayer::getOutputShapeSpec() {
    const auto& input = getAt(inputs, 0);
    const Shape& x = input->getShape();
    if (x.getDim() < 3)
        throw TovraInvalidLayer(name, _getLayerType(),
                                VALIDATE_FORMAT(input->getName(), "'s shape should be rank>=3. (actual shape ", x,
                                                ")"));
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    // The lists are indexed by kernel axis below, so shorter ones are refused here. Longer ones
    // pass, and _validate is the place that demands equal lengths.
    if (x.getDim() < n + 2 || strides.size() < n || dilations.size() < n || pads_begin.size() < n ||
        pads_end.size() < n)
        throw TovraInvalidLayer(name, _getLayerType(), "Invalid input dim .");
    const bool empty = x.isEmpty();
    std::vector<int64_t> y{x.get(0), output_channels};
    for (unsigned i = 0; i < n; ++i) {
        if (strides[i] == 0 || dilations[i] == 0)
            throw TovraInvalidLayer(name, _getLayerType(), ZERO_STRIDE);
        // Summed in 64 bits, because the extent and the two pads can together exceed 32 bits even
        // when each of them fits.
        const uint64_t padded = uint64_t(x.get(static_cast<int>(i) + 2)) + pads_begin[i] + pads_end[i];
        // The kernels walk padded positions in signed 32 bits.
        if (padded > uint64_t(INT32_MAX))
            throw TovraInvalidLayer(name, _getLayerType(),
                                    VALIDATE_FORMAT("Padded extent ", padded, " of axis ", i, " is out of range."));
        // The span of input covered by the dilated kernel: kernel 3 with dilation 2 reaches 5. For
        // a kernel size of 0 the subtraction wraps and the value means nothing, which is why the
        // next condition tests for 0 before comparing.
        const uint64_t reach = (uint64_t(kernel_shape[i]) - 1) * dilations[i] + 1;
        if (kernel_shape[i] == 0 || padded < reach) {
            // The unsigned extent would wrap; an empty input just gives none.
            if (!empty)
                throw TovraInvalidLayer(name, _getLayerType(), "Input is smaller than the dilated kernel.");
            y.push_back(0);
            continue;
        }
        // With extent 5, pads 1 and 1, reach 5 and stride 2, padded is 7 and the result is (7 - 5)
        // / 2 + 1 = 2.
        y.push_back(int64_t((padded - reach) / strides[i] + 1));
    }
    std::vector<BlobSpec> specs;
    specs.emplace_back(convolutionOutputShape(y, name, _getLayerType()), input->getDatatype());
    return specs;
}

// ---- validation ----

void ConvolutionLayer::_validate() {
    // Checks run from the input outwards: rank and groups first, then list lengths, then weight,
    // bias and output shapes. The later checks index and divide by values that the earlier ones
    // have established.
    const std::string type = _getLayerType();
    auto fail = [&](const std::string& message) { throw TovraInvalidLayer(name, type, message); };
    ShapeLayers::refuseSequenceInputs(*this, type);
    const auto& in0 = getAt(inputs, 0);
    const Shape& x = in0->getShape();
    // An empty input is accepted without looking at the weight or output, since _computeEmpty
    // answers it and no kernel is run.
    if (x.isEmpty())
        return;
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    if (x.getDim() != n + 2)
        fail("Invalid input dim .");
    const unsigned C = x.get(1);
    // Testing group for 0 first keeps the two remainders from dividing by zero. Both channel
    // counts have to split evenly into the groups.
    if (group == 0 || output_channels % group != 0 || C % group != 0)
        fail("Invalid group size.");
    if (pads_begin.size() != n)
        fail("Invalid pad start dim.");
    if (pads_end.size() != n)
        fail("Invalid pad end dim.");
    if (strides.size() != n)
        fail("Invalid stride dim.");
    if (dilations.size() != n)
        fail("Invalid dilation dim.");
    // The weight sees only the input channels of its own group. With 32 input channels, 64
    // outputs, 4 groups and a 3x3 kernel the expected shape is [64, 8, 3, 3].
    std::vector<unsigned> expected{output_channels, C / group};
    expected.insert(expected.end(), kernel_shape.begin(), kernel_shape.end());
    const Shape expectedWeight(expected);
    auto typeMessage = [&](unsigned i, const Blob& blob) {
        return VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ", Util::to_string(in0->getDatatype()),
                               " but actual is ", Util::to_string(blob.getDatatype()), " .");
    };
    bool checkWeights = true;
    // In model format 1 the weight is required and must share the input's datatype, as must a
    // bias. The other format accepts a layer whose weight is not attached yet and checks only
    // shapes once it is.
    if (modelFormat == 1) {
        const auto& w = getAt(inputs, 1);
        if (!(w->getShape() == expectedWeight))
            fail("Invalid weight shape.");
        if (w->getDatatype() != in0->getDatatype())
            fail(typeMessage(1, *w));
        if (const auto b = tryGetAt(inputs, 2)) {
            // Only the number of elements counts, so a bias of [64] and one of [1, 64, 1, 1] are
            // both accepted for 64 output channels; initWeightCpu reshapes it anyway.
            if (b->getShape().len() != output_channels)
                fail("Invalid bias shape.");
            if (b->getDatatype() != in0->getDatatype())
                fail(typeMessage(2, *b));
        }
    } else {
        if (inputs.empty() || inputs.size() > 3)
            fail(VALIDATE_FORMAT("Expected ", 1, "-", 3, " input blobs, but ", inputs.size(), " blobs specified."));
        checkWeights = inputs.size() > 1;
    }
    if (checkWeights) {
        if (!(getAt(inputs, 1)->getShape() == expectedWeight))
            fail("Invalid weight shape.");
        // dnnAlloc has handle calls for one, two and three axes only, so a four-axis kernel is
        // refused in accelerator mode but may still run on the CPU.
        if (isDnnMode() && (n < 1 || n > 3))
            throw TovraLayerInitializeFailed("DnnAccelerator currently support convolution 1D/2D/3D.");
        if (const auto b = tryGetAt(inputs, 2))
            if (b->getShape().len() != output_channels)
                fail("Invalid bias shape.");
    }
    if (outputs.size() != 1)
        fail(VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    // The shape is computed afresh from the geometry, so an output blob left over from another
    // input shape is caught here.
    const Shape expectedOutput = getOutputShapeSpec()[0].shape;
    if (!(getAt(outputs, 0)->getShape() == expectedOutput))
        fail("Invalid output shape.");
    // getOutputShapeSpec has already limited the output; what this adds is the same limit for the
    // input and the weight, which sliceWeight's 32-bit element index also relies on.
    if (elementCount(x) >= ELEMENT_LIMIT || elementCount(expectedWeight) >= ELEMENT_LIMIT ||
        elementCount(expectedOutput) >= ELEMENT_LIMIT)
        fail("Tensor sizes of 2^31 elements and more are not supported.");
}

// Returns false without touching the output when there is data to convolve. For an empty input the
// output is set empty with the shape that getOutputShapeSpec gives.
bool ConvolutionLayer::_computeEmpty() {
    if (!getAt(inputs, 0)->getShape().isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
    return true;
}

// ---- kernel choice ----

unsigned ConvolutionLayer::checkTailDim() const {
    // Counts the trailing axes that do nothing, so the kernel can be made with fewer axes. Input
    // [1, 8, 100, 1] with a 3x1 kernel has a tail of 1 and becomes a one-axis convolution. The
    // loop bound keeps at least the first axis.
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    const Shape& x = getAt(inputs, 0)->getShape();
    const Shape& y = getAt(outputs, 0)->getShape();
    unsigned tail = 0;
    while (tail + 1 < n) {
        const unsigned j = n - 1 - tail;
        const int axis = static_cast<int>(j) + 2;
        if (x.getDim() <= unsigned(axis) || y.getDim() <= unsigned(axis))
            break;
        // The end pad needs no test of its own: with input 1, kernel 1, begin pad 0 and stride 1
        // the output extent is 1 + end pad, so an output of 1 means that pad is 0.
        if (x.get(axis) != 1 || y.get(axis) != 1 || kernel_shape[j] != 1 || pads_begin[j] != 0 || strides[j] != 1)
            break;
        ++tail;
    }
    return tail;
}

bool ConvolutionLayer::judgeUseConv2D() const {
    // A tail means the second axis is trivial, and the N-D kernel then handles the remaining
    // single axis.
    if (kernel_shape.size() != 2 || checkTailDim() != 0)
        return false;
    // A kernel far larger than its input goes to the N-D kernels, which sum
    // only the taps that reach the input; a fused activation keeps the 2-D ones.
    const Shape& x = getAt(inputs, 0)->getShape();
    if (x.getDim() != 4 || strides.size() != 2 || dilations.size() != 2)
        return true;
    const unsigned extents[2] = {x.get(2), x.get(3)};
    return fused_activation || !simd::ConvolutionND::taps_mostly_in_padding(2, kernel_shape.data(), strides.data(),
                                                                            dilations.data(), extents);
}

// Trims from both ends of each kernel axis the taps that meet padding at every output position,
// and shrinks the pads to match. Padded extent and reach drop by the same amount, so the number of
// output positions stays the same.
ConvolutionLayer::CutGeometry ConvolutionLayer::cutToReachingTaps() const {
    CutGeometry g;
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    g.first.assign(n, 0);
    g.kernel = kernel_shape;
    g.pads_begin = pads_begin;
    g.pads_end = pads_end;
    g.dilations = dilations;
    const Shape& x = getAt(inputs, 0)->getShape();
    const Shape& y = getAt(outputs, 0)->getShape();
    // Returns the uncut geometry when the shapes and lists do not line up, which leaves the kernel
    // whole.
    if (x.getDim() != n + 2 || y.getDim() != n + 2 || strides.size() != n || dilations.size() != n ||
        pads_begin.size() != n || pads_end.size() != n)
        return g;
    for (unsigned a = 0; a < n; ++a) {
        const uint64_t extent = x.get(int(a) + 2), positions = y.get(int(a) + 2);
        const uint64_t k = kernel_shape[a], s = strides[a], d = dilations[a], pb = pads_begin[a], pe = pads_end[a];
        // These axes stay whole: an empty axis has no last element to reach, a kernel of one tap
        // has nothing to trim, and the steps below divide by the dilation.
        if (extent == 0 || positions == 0 || k < 2 || d == 0)
            continue;
        // Taps wholly before the input from the last position, or past it from
        // the first, only meet padding; the pads shrink by what is cut and stay >= 0.
        const uint64_t before = pb > (positions - 1) * s ? (pb - (positions - 1) * s + d - 1) / d : 0;
        // Limiting the cut to pb / d keeps the begin pad from going below 0. For extent 4, kernel
        // 9, stride 1, dilation 1 and pads 4 and 4 there are 4 positions; the last one starts 1
        // before the input, so lo is 1.
        const uint64_t lo = std::min(before, pb / d);
        // One past the last tap kept. The first position reaches the input with taps up to (pb +
        // extent - 1) / d, and the outer max keeps the end pad at 0 or more. In the same example
        // this is max(min(9, 8), 9 - 4) = 8.
        const uint64_t hi = std::max(std::min(k, (pb + extent - 1) / d + 1), k - std::min(k, pe / d));
        // Leaves the axis alone if no tap would remain or if there is nothing to trim, so cut
        // stays false unless some axis really shrinks.
        if (hi <= lo || (lo == 0 && hi == k))
            continue;
        // Continuing the example with lo 1 and hi 8: the kernel has 7 taps starting at tap 1 and
        // both pads become 3. The output is still 4 + 6 - 7 + 1 = 4 positions.
        g.first[a] = unsigned(lo);
        g.kernel[a] = unsigned(hi - lo);
        g.pads_begin[a] = unsigned(pb - lo * d);
        g.pads_end[a] = unsigned(pe - (k - hi) * d);
        // A single tap has no neighbour to be spaced from, so the dilation no longer matters; 1
        // spares the kernel choice a dilation without effect.
        if (g.kernel[a] == 1)
            g.dilations[a] = 1;
        g.cut = true;
    }
    return g;
}

namespace {

// The taps [first, first + kernel) of each of the weight's trailing axes.
Tensor sliceWeight(const Tensor& w, const std::vector<unsigned>& first, const std::vector<unsigned>& kernel) {
    const std::vector<unsigned> full = w.shape.toVecShape();
    // The leading axes, those before the kernel axes, are copied whole; lead is also the position
    // of the first kernel axis in the shape.
    const size_t n = kernel.size(), rank = full.size(), lead = rank - n;
    std::vector<unsigned> sizes(full);
    for (size_t a = 0; a < n; ++a)
        sizes[lead + a] = kernel[a];
    uint64_t count = 1;
    for (unsigned size : sizes)
        count *= size;
    std::vector<float> values(count);
    std::vector<unsigned> index(rank, 0);
    for (uint64_t i = 0; i < count; ++i) {
        // Row-major position in the full weight, with the offset added on the kernel axes only.
        // For a full shape [2, 1, 9], first 1 and index [1, 0, 0] it is 1 * 9 + 0 + 1 = 10.
        uint64_t src = 0;
        for (size_t a = 0; a < rank; ++a)
            src = src * full[a] + index[a] + (a >= lead ? first[a - lead] : 0);
        values[i] = w[unsigned(src)];
        // Advances the index like an odometer: the last axis moves fastest, and an axis that
        // reaches its size returns to 0 and carries into the one before it. This matches the order
        // in which values is filled.
        for (size_t a = rank; a-- > 0;) {
            if (++index[a] < sizes[a])
                break;
            index[a] = 0;
        }
    }
    return Tensor(sizes, std::move(values), w.instance);
}

}  // namespace

// Builds a kernel without weight, bias or activation; initWeightCpu adds those. The geometry comes
// from g, already cut, while strides and group come from the layer.
std::shared_ptr<simd::Convolution> ConvolutionLayer::makeKernel(bool twoD, unsigned axes, const CutGeometry& g) const {
    const unsigned inPerGroup = getWeight()->getShape().get(twoD ? -3 : 1);
    // Captures locals and parameters by reference, so it is valid only until makeKernel returns. A
    // hook has to call it during its own call and must not store it.
    KernelFactory factory = [&]() -> std::shared_ptr<simd::Convolution> {
        if (twoD) {
            const unsigned padsH[2] = {g.pads_begin[0], g.pads_end[0]};
            const unsigned padsW[2] = {g.pads_begin[1], g.pads_end[1]};
            // Dilated kernels whose taps mostly meet padding on this input.
            const Shape& x = getAt(inputs, 0)->getShape();
            // The specialised kernels are asked first, in a fixed order: tap split, then phase
            // split, then the general 2-D kernel. Their tests depend on the input extents, so the
            // choice made for one input shape may differ for another.
            if (x.getDim() == 4 &&
                simd::ConvolutionCore::TapSplit::available(g.kernel[0], g.kernel[1], strides[0], strides[1], padsH,
                                                           padsW, g.dilations[0], g.dilations[1], group, x.get(2),
                                                           x.get(3)))
                return simd::ConvolutionCore::TapSplit::create(instance, g.kernel[0], g.kernel[1], strides[0],
                                                               strides[1], padsH, padsW, g.dilations[0],
                                                               g.dilations[1], output_channels, inPerGroup);
            // Dilated 3x3 kernels whose phase planes suit the Winograd kernel.
            if (x.getDim() == 4 &&
                simd::ConvolutionCore::PhaseSplit::available(g.kernel[0], g.kernel[1], strides[0], strides[1], padsH,
                                                             padsW, g.dilations[0], g.dilations[1], group, x.get(2),
                                                             x.get(3), output_channels, inPerGroup,
                                                             simd::pool_thread_count(instance)))
                return simd::ConvolutionCore::PhaseSplit::create(instance, g.dilations[0], g.dilations[1],
                                                                 output_channels, inPerGroup);
            return simd::Convolution2D::create(instance, g.kernel[0], g.kernel[1], strides[0], strides[1], padsH,
                                               padsW, g.dilations[0], g.dilations[1], group, output_channels,
                                               inPerGroup);
        }
        // When trailing axes were dropped, axes is smaller than the length of the lists, and it
        // tells the kernel how many entries apply.
        const Shape& x = getAt(inputs, 0)->getShape();
        std::vector<unsigned> extents;
        for (unsigned a = 0; a < axes && a + 2 < x.getDim(); ++a)
            extents.push_back(x.get(static_cast<int>(a) + 2));
        // The input extents are passed only when there is one for each axis; otherwise the kernel
        // is made without them through a null pointer.
        return simd::ConvolutionND::create(instance, axes, g.kernel.data(), strides.data(), g.pads_begin.data(),
                                           g.pads_end.data(), g.dilations.data(), group, output_channels, inPerGroup,
                                           extents.size() == axes ? extents.data() : nullptr);
    };
    // A hook may return null, which initWeightCpu reports as an error.
    return kernelHook ? kernelHook(factory) : factory();
}

// Operands of the fused activation sit behind input, weight and bias, so its input 1 is this
// layer's input 3. The offset holds without a bias too, so the bias slot has to stay in the list.
// Input 0 of the activation is left alone, and copying stops at the end of the shorter list.
void ConvolutionLayer::forwardActivationOperands() {
    if (!fused_activation)
        return;
    for (size_t i = 1; inputs.size() > i + 2 && fused_activation->inputs.size() > i; ++i)
        fused_activation->inputs[i] = inputs[i + 2];
}

namespace {

// The kernel's own copy of a weight whose converted copy has gone.
class KernelCopy : public blob::WeightCopy {
public:
    // Shares ownership, so the weight can still be restored after the layer has reset its own
    // cpu_kernel.
    explicit KernelCopy(std::shared_ptr<const simd::Convolution> kernel) : kernel(std::move(kernel)) {}
    void restore(float* values, uint64_t) const override {
        if (!kernel->get_weight(values))
            throw TovraInternalLogicError("The convolution kernel no longer holds its weight.");
    }

private:
    std::shared_ptr<const simd::Convolution> kernel;
};

}  // namespace

// Leaves cpu_kernel ready to compute or throws. The quick return covers repeated runs within one
// preparation; after a new preparation the kernel is kept only if weight and bias are constant and
// the axes, the 2-D choice and the cut are unchanged. Otherwise a new one is made.
void ConvolutionLayer::initWeightCpu() {
    if (cpu_kernel && kernelFitsPreparation == preparationCount())
        return;
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    const unsigned tail = checkTailDim();
    const bool twoD = n == 2 && tail == 0 && judgeUseConv2D();
    const unsigned axes = n - tail;
    // A kept kernel must also have been made for the same axes: trailing
    // trivial axes depend on the input shape.
    // Its cut to the taps that reach the input depends on the input shape too.
    const CutGeometry g = cutToReachingTaps();
    // First kept taps followed by the kept kernel sizes, compared as one list. An axis cut to taps
    // 1 to 7 of 9 contributes 1 to the first half and 7 to the second.
    std::vector<unsigned> cut(g.first);
    cut.insert(cut.end(), g.kernel.begin(), g.kernel.end());
    const bool constantWeights = isAllConstant(inputs, {1, 2});
    if (cpu_kernel && constantWeights && axes == kernelAxes && twoD == kernelIs2D && cut == kernelCut) {
        kernelFitsPreparation = preparationCount();
        return;
    }
    // Marks the old kernel as not fitting before work starts. If making the new one throws,
    // cpu_kernel is still the old object, and the next call must not return early with it.
    kernelFitsPreparation = ~uint64_t(0);
    // Made, weighted and armed aside, so a failure leaves no half-made kernel.
    std::shared_ptr<simd::Convolution> kernel = makeKernel(twoD, axes, g);
    if (!kernel)
        throw TovraInternalLogicError("The convolution kernel factory made no kernel.");
    // The cut kernel expects a weight of the cut size, so the weight has to be sliced with the
    // same g that went into makeKernel.
    kernel->set_weight(g.cut ? sliceWeight(getWeight()->toTensor(), g.first, g.kernel) : getWeight()->toTensor());
    if (const auto bias = getBias()) {
        const Tensor& b = bias->toTensor();
        // Gives the bias the rank of the input with its elements on the channel axis: 64 values
        // for a 2-D convolution become [1, 64, 1, 1].
        std::vector<unsigned> shape(n + 2, 1u);
        shape[1] = b.count;
        kernel->set_bias(b.toReshaped(Shape(shape)));
    }
    if (fused_activation) {
        // Operands have to be in place before the activation is created, since it is created from
        // the fused layer's own inputs.
        forwardActivationOperands();
        kernel->set_activation(fused_activation->createSimdActivation());
    }
    // The kernel and the keys that describe it are replaced together, after the steps that can
    // fail on weight, bias or activation.
    cpu_kernel = std::move(kernel);
    kernelAxes = axes;
    kernelIs2D = twoD;
    kernelCut = std::move(cut);
    // With a weight or bias that is not constant the mark stays unset, so the quick return is not
    // taken and each computation makes a kernel from the current values.
    if (constantWeights)
        kernelFitsPreparation = preparationCount();
    // A kept kernel holds the weight; its converted copy goes where the
    // kernel can give it back (a cut kernel holds only part of it).
    if (!g.cut && constantWeights && cpu_kernel->get_weight(nullptr))
        getWeight()->releaseWeightTo(std::make_shared<KernelCopy>(cpu_kernel), name);
}

void ConvolutionLayer::prepareConstantWeights() {
    // Weight, bias and the fused activation's operands must be there as
    // they will be at every inference.
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && (!inputs[i]->isConstant() || !inputs[i]->hasData()))
            return;
    // prepare() comes before the input shape is read, as it completes the geometry initWeightCpu
    // needs. Accelerator mode and empty inputs leave without a kernel, because neither runs one.
    if (inputs.size() < 2 || !prepare() || isDnnMode() || getAt(inputs, 0)->getShape().isEmpty())
        return;
    // The kernel made here keeps its packed weights as long as the network.
    simd::LastingBlocks lasting;
    initWeightCpu();
    // initWeightCpu has either set cpu_kernel or thrown, so it can be used here without a test.
    cpu_kernel->plan(getAt(outputs, 0)->getShape());
}

// The size is given in bytes, converted from the kernel's count of floats. The result is empty
// until a CPU kernel exists, and the last field is true when the kernel does not take the idle
// fetch.
LayerBase::HeldWeights ConvolutionLayer::heldWeights() const {
    if (isDnnMode() || !cpu_kernel) return {};
    const simd::WeightSpan span = cpu_kernel->weight_span();
    return {span.data, span.floats * sizeof(float), !cpu_kernel->takes_idle_fetch()};
}

// Answers false before the kernel is made, because the decision belongs to the kernel and the
// given input shape.
bool ConvolutionLayer::takesScaledInput(const Shape& in) const {
    return !isDnnMode() && cpu_kernel && cpu_kernel->takes_input_scale(in);
}

void ConvolutionLayer::_computeCpu() {
    // Has to come first: it may replace cpu_kernel, and the settings below must reach the kernel
    // that will compute.
    initWeightCpu();
    cpu_kernel->set_output_tiles(output_tiles);
    cpu_kernel->set_output_residual(output_residual);
    cpu_kernel->set_output_read_next(depthwiseReader || groupedReader || windowReader, groupedReader,
                                     groupedWindowReader);
    EltwiseLayer::HandedProduct product;
    // The source is held weakly, so an eltwise layer that has gone simply leads to the ordinary
    // path. If it has handed over its product, the multiplication is still to be done, either by
    // the kernel while it convolves or by the source itself below.
    const std::shared_ptr<EltwiseLayer> source = scaledInputSource.lock();
    if (source && source->takeHandedProduct(product)) {
        const Tensor& x = product.input->toTensor();
        if (cpu_kernel->takes_input_scale(x.shape)) {
            const Shape& s = product.scale->getShape();
            simd::InputScale scale;
            scale.scale = product.scale->toTensor().data.get();
            // A stride of 0 makes the images of a batch share one set of scales. For a batch of 4
            // with scale shape [1, 32, 1, 1] it is 0; with [4, 32, 1, 1] it is the step from one
            // image's scales to the next.
            scale.image_stride = s.get(0) > 1 ? s.getStride(0) : 0;
            scale.first = product.scaleFirst;
            scale.copy = product.output;
            // The kernel is given a pointer to the local scale, so it must be cleared on leaving
            // this block, also when compute throws. Being declared after scale, reset is destroyed
            // before it.
            struct Reset {
                simd::Convolution& kernel;
                ~Reset() { kernel.set_input_scale(nullptr); }
            } reset{*cpu_kernel};
            cpu_kernel->set_input_scale(&scale);
            cpu_kernel->compute(getAt(outputs, 0)->toTensor(), x);
            return;
        }
        // The kernel cannot apply the scale to this shape, so the source does the postponed
        // multiplication now. It has to happen before input 0 is read below.
        source->computeHandedProduct();
    }
    const Tensor& in = getAt(inputs, 0)->toTensor();
    cpu_kernel->compute(getAt(outputs, 0)->toTensor(), in);
}

bool ConvolutionLayer::reportedOutputTiles() const {
    return output_tiles && !isDnnMode() && cpu_kernel && cpu_kernel->reported_output_tiles();
}

// The related queries build on this one. It returns false without a CPU kernel, so they can use
// cpu_kernel behind the && without another test. Before a kernel has been made the answer is
// therefore no.
bool ConvolutionLayer::addsToOutput() const {
    return !isDnnMode() && cpu_kernel && cpu_kernel->takes_output_residual(getAt(outputs, 0)->getShape());
}

bool ConvolutionLayer::addsOutputSecond() const { return addsToOutput() && cpu_kernel->takes_skip_first(); }

bool ConvolutionLayer::addsKeepingOutput(bool unread) const {
    return addsToOutput() && cpu_kernel->takes_kept_output(getAt(outputs, 0)->getShape(), unread);
}

// Does nothing without a kernel, so a hold requested before the kernel is made is not remembered.
void ConvolutionLayer::holdThreadCount(bool hold) const {
    if (cpu_kernel) cpu_kernel->hold_thread_count(hold);
}

bool ConvolutionLayer::addsOverOutput() const {
    return addsToOutput() && cpu_kernel->takes_output_over(getAt(outputs, 0)->getShape());
}

// Asks about the residual that is currently set, so it is false once output_residual has been
// cleared.
bool ConvolutionLayer::appliedAddedOutput() const {
    return output_residual && !isDnnMode() && cpu_kernel && cpu_kernel->applied_output_residual();
}

bool ConvolutionLayer::outputTilesPay() const {
    return !isDnnMode() && cpu_kernel && cpu_kernel->output_tiles_pay_for(getAt(outputs, 0)->getShape());
}

bool ConvolutionLayer::outputTilesStream() const {
    return !isDnnMode() && cpu_kernel && cpu_kernel->output_tiles_stream();
}

// ---- fused activation ----

void ConvolutionLayer::setActivation(std::shared_ptr<ActivationLayer> activation) {
    // The old activation is taken down first, while its accelerator arguments can still be found
    // through activation_args.
    resetActivation();
    fused_activation = std::move(activation);
    // The kernel and handle take the activation when they are next made.
    cpu_kernel.reset();
    releaseDnnHandle();
}

void ConvolutionLayer::resetActivation() {
    if (!activation_args.expired()) {
        // The handle was made with these arguments, so it goes before they do. Expiry is tested
        // again because releasing the handle may have ended them.
        releaseDnnHandle();
        if (!activation_args.expired())
            if (auto module = getDnn())
                module->destroyActivationArgs(activation_args);
        activation_args.reset();
    }
    // Without an activation the existing kernel stays usable, so its packed weight is kept and
    // just the activation is removed.
    if (cpu_kernel)
        cpu_kernel->reset_activation();
    fused_activation.reset();
}

// ---- accelerator ----

void ConvolutionLayer::initWeightDnn() {
    // Dropping the handle makes dnnAlloc create a new one, so a changed weight or bias is picked
    // up at each run. Constant ones let the handle stay.
    if (!isAllConstant(inputs, {1, 2}))
        releaseDnnHandle();
}

void ConvolutionLayer::dnnAlloc() {
    // Makes a handle for the current memories, or returns early if the existing one was made for
    // the same list. A missing bias takes part as the empty memory, so the list has four entries
    // either way.
    const DnnMemory& weight = getAt(inputs, 1)->toDnnMemory();
    const auto biasBlob = tryGetAt(inputs, 2);
    const DnnMemory& bias = biasBlob ? biasBlob->toDnnMemory() : DnnMemory::empty();
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const DnnMemory& in = getAt(inputs, 0)->toDnnMemory();
    const BlobMemoryList list{std::cref<DnnMemory>(out), std::cref(in), std::cref(weight), std::cref(bias)};
    if (isDnnHandleAvailable(list))
        return;
    const auto module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // The arguments are made once; resetActivation destroys them.
    if (fused_activation && activation_args.expired()) {
        forwardActivationOperands();
        activation_args = fused_activation->initDnnActivationHandle();
    }
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    std::weak_ptr<dnn::DnnHandleInterface> handle;
    if (n == 1) {
        handle = module->createConvolution1DHandle(out.memory, in.memory, weight.memory, bias.memory, pads_begin[0],
                                                   pads_end[0], strides[0], dilations[0], group, activation_args);
    } else if (n == 2) {
        handle = module->createConvolution2DHandle(out.memory, in.memory, weight.memory, bias.memory,
                                                   pads_begin.data(), pads_end.data(), strides.data(),
                                                   dilations.data(), group, activation_args);
    } else if (n == 3) {
        const Shape& x = getAt(inputs, 0)->getShape();
        handle = module->createConvolution3DHandle(out.memory, in.memory, weight.memory, bias.memory, x.get(0),
                                                   x.get(1), output_channels, pads_begin.data(), pads_end.data(),
                                                   strides.data(), dilations.data(), group, activation_args);
    } else {
        // No handle exists for other axis counts; _validate refuses them in accelerator mode.
        return;
    }
    // Stored with the memories it was made for, which is what the availability test at the top
    // compares on the next run.
    setDnnHandle(handle, list);
}

void ConvolutionLayer::_computeDnn() {
    // The order matters: a stale handle is dropped, then dnnAlloc replaces it, and only then is
    // the handle run.
    initWeightDnn();
    dnnAlloc();
    const auto module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    module->convolution(getDnnHandle());
}

bool ConvolutionLayer::isDnnLayerAvailable() {
    const auto module = getDnn();
    if (!module)
        return false;
    const auto& inBlob = getAt(inputs, 0);
    const auto in = inBlob->getDnnMemorySpec();
    // The output is described by its computed shape rather than by what the blob currently holds,
    // so the question can be asked before the output is allocated.
    const auto out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    const auto weight = getAt(inputs, 1)->getDnnMemorySpec();
    dnn::_DnnMemorySpec bias{};
    bias.empty = true;
    if (const auto b = tryGetAt(inputs, 2))
        bias = b->getDnnMemorySpec();
    // The module is asked about the convolution together with its activation, so the arguments may
    // be made here already; dnnAlloc then finds them and does not make them again.
    if (fused_activation && activation_args.expired()) {
        forwardActivationOperands();
        activation_args = fused_activation->initDnnActivationHandle();
    }
    const unsigned n = static_cast<unsigned>(kernel_shape.size());
    if (n == 1)
        return module->canExecuteConvolution1D(out, in, weight, bias, pads_begin[0], pads_end[0], strides[0],
                                               dilations[0], group, activation_args);
    if (n == 2)
        return module->canExecuteConvolution2D(out, in, weight, bias, pads_begin.data(), pads_end.data(),
                                               strides.data(), dilations.data(), group, activation_args);
    if (n == 3) {
        const Shape& x = inBlob->getShape();
        // Batch and channel counts of an unsettled shape are passed as 0 instead of being read.
        const bool unsettled = x.isUnsettled();
        return module->canExecuteConvolution3D(out, in, weight, bias, unsettled ? 0 : x.get(0),
                                               unsettled ? 0 : x.get(1), output_channels, pads_begin.data(),
                                               pads_end.data(), strides.data(), dilations.data(), group,
                                               activation_args);
    }
    return false;
}

void ConvolutionLayer::_releaseDnn() { DNNLayerBase::_releaseDnn(); }

// Drops the handle and the kernel and forgets the preparation with them, so the next run goes
// through completeParameters and makes its kernel anew.
void ConvolutionLayer::resetTemporaryData() {
    _releaseDnn();
    cpu_kernel.reset();
    forgetPreparation();
}

// ---- kept preparation ----

void ConvolutionLayer::preparedParameters(std::vector<int64_t>& values) const {
    for (const auto* list : {&kernel_shape, &strides, &dilations, &pads_begin, &pads_end})
        appendValues(values, *list);
    // The activation enters by its address, so fusing another object changes the list even if both
    // are of the same type.
    values.insert(values.end(), {output_channels, group, int64_t(auto_pad), modelFormat,
                                 int64_t(reinterpret_cast<intptr_t>(fused_activation.get()))});
}

// ---- builders ----

ConvolutionLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, bool, int opset) {
    // Attributes may come in any order, so the constructor only records them and their largest
    // axis count; create checks that the lists agree.
    Activation::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "kernel_shape") {
            // Read as unsigned, so a negative size arrives as 4294967295 and is refused later by
            // the layer's constructor.
            kernel_shape = attribute.getUInts("ints");
            dims = static_cast<unsigned>(kernel_shape.size());
            if (dims >= 5)
                throw TovraLayerInitializeFailed(
                    VALIDATE_FORMAT("Unsupported kernel dimension(", kernel_shape.size(), ").").c_str());
        } else if (attributeName == "pads") {
            // Read as signed so that negative pads can be recognised here and reported in their
            // own words.
            const std::vector<int> pads = attribute.getInts("ints");
            if (pads.size() % 2 != 0)
                throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Unexpected pads count(", pads.size(), ").").c_str());
            if (std::any_of(pads.begin(), pads.end(), [](int p) { return p < 0; }))
                throw TovraLayerInitializeFailed("Negative pads are not supported.");
            const size_t half = pads.size() / 2;
            // The list holds the begin pads of the axes followed by their end pads: [1, 2, 3, 4]
            // gives begins 1 and 2 and ends 3 and 4.
            pads_begin.insert(pads_begin.end(), pads.begin(), pads.begin() + half);
            pads_end.insert(pads_end.end(), pads.begin() + half, pads.end());
            dims = std::max(dims, static_cast<unsigned>(half));
        } else if (attributeName == "auto_pad") {
            const std::string text = attribute.getString("s", "");
            if (text == "NOTSET")
                auto_pad = NOTSET;
            else if (text == "VALID")
                auto_pad = VALID;
            else if (text == "SAME_UPPER")
                auto_pad = SAME_UPPER;
            else if (text == "SAME_LOWER")
                auto_pad = SAME_LOWER;
            else
                throw TovraLayerInitializeFailed(("Unsupport auto_pad(" + text + ").").c_str());
        } else if (attributeName == "group") {
            group = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "strides" || attributeName == "dilations") {
            std::vector<unsigned>& list = attributeName == "strides" ? strides : dilations;
            list = attribute.getUInts("ints");
            // Caught at parsing, since later steps divide by the stride and by the dilation.
            if (std::find(list.begin(), list.end(), 0u) != list.end())
                throw TovraLayerInitializeFailed(ZERO_STRIDE);
            dims = std::max(dims, static_cast<unsigned>(list.size()));
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> ConvolutionLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    // Stays 0 when the node gives none of these lists. The layer then starts with empty lists, and
    // completeParameters takes the axis count from the weight.
    unsigned n = dims;
    if (n == 0)
        n = static_cast<unsigned>(pads_begin.size());
    if (n == 0)
        n = static_cast<unsigned>(strides.size());
    if (n == 0)
        n = static_cast<unsigned>(dilations.size());
    // A list that was given must have one entry per axis, while an absent one is filled with
    // defaults. Kernel [3, 3] with strides [2] is therefore refused rather than extended.
    if (!kernel_shape.empty() && kernel_shape.size() != n)
        throw TovraLayerInitializeFailed("Unexpected kerner_size dimension.");
    if (pads_begin.size() != pads_end.size() || (!pads_begin.empty() && pads_begin.size() != n))
        throw TovraLayerInitializeFailed("Unexpected pad dimension.");
    if (!strides.empty() && strides.size() != n)
        throw TovraLayerInitializeFailed("Unexpected stride dimension.");
    if (!dilations.empty() && dilations.size() != n)
        throw TovraLayerInitializeFailed("Unexpected dilation dimension.");
    const std::vector<unsigned> begin(pads_begin.begin(), pads_begin.end()), end(pads_end.begin(), pads_end.end());
    // Null tells the layer's constructor to use its default, which an empty vector's data pointer
    // would not reliably do.
    auto orNull = [](const std::vector<unsigned>& v) { return v.empty() ? nullptr : v.data(); };
    auto layer = std::make_shared<ConvolutionLayer>(0, n, orNull(kernel_shape), orNull(strides), orNull(begin),
                                                    orNull(end), orNull(dilations), static_cast<unsigned>(group),
                                                    auto_pad);
    return fillLayerWithBlobLists(layer, blobs, instance);
}

ConvolutionLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer, bool) {
    init(0, layer, "convolution_param");
    layer.subtree("convolution_param", [this](const Util::PTree::IPTree& block) {
        block.validate({"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size", "kernel_h", "kernel_w",
                        "stride", "stride_h", "stride_w", "dilation", "group", "weight_filler", "bias_filler",
                        "engine"});
        output_channels = block.getUInt("num_output", 0);
        // The common values serve as defaults for the per-axis ones. With pad 1 and pad_w 2, left
        // and right get 2 while top and bottom get 1.
        const unsigned p = block.getUInt("pad", 0), k = block.getUInt("kernel_size", 0),
                       s = block.getUInt("stride", 1);
        dilation = block.getUInt("dilation", 1);
        pad_left = pad_right = block.getUInt("pad_w", p);
        pad_top = pad_bottom = block.getUInt("pad_h", p);
        kernel_w = block.getUInt("kernel_w", k);
        kernel_h = block.getUInt("kernel_h", k);
        stride_w = block.getUInt("stride_w", s);
        stride_h = block.getUInt("stride_h", s);
        group = block.getUInt("group", 1);
    });
    // Tested after the block is read, so a zero is found whether it came from stride or from
    // stride_h or stride_w.
    if (stride_w == 0 || stride_h == 0 || dilation == 0)
        throw TovraLayerInitializeFailed(ZERO_STRIDE);
}

std::shared_ptr<LayerBase> ConvolutionLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    // Height comes before width, matching the order of the spatial axes in the input shape. These
    // two-entry lists are also what completeParameters shortens when the input turns out to have a
    // single spatial axis.
    const unsigned kernel[2] = {kernel_h, kernel_w}, stride[2] = {stride_h, stride_w};
    const unsigned begin[2] = {pad_top, pad_left}, end[2] = {pad_bottom, pad_right};
    const unsigned dilation2[2] = {dilation, dilation};
    auto layer = std::make_shared<ConvolutionLayer>(output_channels, 2, kernel, stride, begin, end, dilation2, group,
                                                    NOTSET);
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
