/*
 * Computes y = x for x >= 0 and y = x * slope for negative x, with the slope broadcast one way
 * onto the input. Validation fixes the shapes that the loops then take for granted. On the CPU a
 * constant one-element slope goes to the base class, slopes the position-aware kernel can address
 * go through runByPosition, and the rest use the plain broadcasting loop. Both loops here split
 * the output into flat ranges and rebuild their coordinates from each range's start, so ranges are
 * independent of each other.
 */
#include "core/graph/layer/prelu_layer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/graph/layer/shape_layer_util.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace Activation {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using TensorUtil::Shape;

const std::string PReluLayer::LAYER_TYPE = "PRelu";

namespace {

// Range size handed to forEachRange. It need not be a multiple of the row length, since both loops
// can start and stop in mid-row.
constexpr unsigned BLOCK = 1024;

// Product of the sizes of the axes before the last three (1 when none).
unsigned long long leadingProduct(const Shape& shape) {
    unsigned long long product = 1;
    const unsigned rank = shape.getDim();
    // Written as a + 3 < rank because rank - 3 would wrap for ranks below 3. Shape (2, 5, C, H, W)
    // gives 10.
    for (unsigned a = 0; a + 3 < rank; ++a)
        product *= shape.toVecShape()[a];
    return product;
}

// The layouts the accelerator and the position-aware kernel are given: ranks
// up to 4, or a slope whose leading axes broadcast whole or match the
// output's in number of plane blocks.
bool check_accelerator_available(const Shape& slope, const Shape& output) {
    if (slope.getDim() <= 4 && output.getDim() <= 4)
        return true;
    const unsigned long long ps = leadingProduct(slope);
    // For an output (2, 3, C, H, W), slopes with leading axes (1, 1) or (2, 3) pass with products
    // 1 and 6, while (1, 3) gives 3 and is refused.
    return ps == 1 || ps == leadingProduct(output);
}

// The kernel steps from one plane block to the next with the stride of the
// slope's axis -4 alone, so a slope whose plane blocks span further leading
// axes (shape (2, 1, C, H, W), say) goes to the plain loop instead.
bool kernelAddressesSlope(const Shape& slope, const Shape& output) {
    if (!check_accelerator_available(slope, output))
        return false;
    const unsigned long long ps = leadingProduct(slope);
    // Axis -4 equal to the whole product means the axes before it are all 1. It is read only for
    // ranks above 4, where it exists.
    return slope.getDim() <= 4 || ps == 1 || slope.get(-4) == ps;
}

// The general broadcasting loop: runs along the last axis with a running
// slope offset that follows an odometer over the other axes.
void prelu_naive(Tensor& out, const Tensor& in, const Tensor& slope, const std::weak_ptr<TovraInstance>& instance) {
    std::vector<unsigned> size = out.shape.toVecShape(), stride = out.shape.toVecStride();
    std::vector<unsigned> sSize = slope.shape.toVecShape(), sStride = slope.shape.toVecStride();
    // A scalar output has no axes; one axis of size 1 keeps `last` at 0 or above.
    if (size.empty()) {
        size.push_back(1);
        stride.push_back(1);
    }
    // Aligns the slope to the right, so (C, 1, 1) under (N, C, H, W) becomes (1, C, 1, 1). The
    // strides put in are never used, as axes of size 1 do not move the offset.
    while (sSize.size() < size.size()) {
        sSize.insert(sSize.begin(), 1u);
        sStride.insert(sStride.begin(), sStride.empty() ? 1u : sStride.front());
    }
    // Drops trailing axes of size 1 to lengthen the runs: (4, 8, 1, 1) becomes (4, 8), with runs
    // of up to 8 instead of 1. Validation makes the slope's size 1 there too, so no offset is
    // lost.
    while (size.size() > 1 && size.back() == 1) {
        size.pop_back();
        stride.pop_back();
        sSize.pop_back();
        sStride.pop_back();
    }
    const int last = static_cast<int>(size.size()) - 1;
    const float* x = in.data.get();
    float* y = out.data.get();
    const float* s = slope.data.get();
    const unsigned lastSize = size[last];
    // Stride 0 repeats a single slope value along the whole run when the last axis is broadcast.
    const size_t lastSlopeStride = sSize[last] != 1 ? sStride[last] : 0;

    ActivationLayer::forEachRange(instance, out.shape.len(), BLOCK, [&](unsigned b, unsigned e) {
        std::vector<unsigned> index(size.size());
        size_t offset = 0;
        unsigned rest = b;
        // Turns the flat start into coordinates. For output (2, 3, 4), slope (3, 1) and b = 17,
        // the index is (1, 1, 1) and the offset 1, the slope of the middle row.
        for (int a = 0; a < last; ++a) {
            index[a] = rest / stride[a];
            rest %= stride[a];
            if (sSize[a] != 1)
                offset += size_t(index[a]) * sStride[a];
        }
        index[last] = rest;
        unsigned pos = b;
        while (pos < e) {
            const unsigned run = std::min(e - pos, lastSize - index[last]);
            const float* sRow = s + offset + index[last] * lastSlopeStride;
            for (unsigned j = 0; j < run; ++j) {
                const float v = x[pos + j];
                const float k = sRow[j * lastSlopeStride];
                // The comparison is false for NaN and for -0, so both are copied unchanged.
                y[pos + j] = v < 0 ? v * k : v;
            }
            pos += run;
            index[last] = 0;
            // Carries into the outer axes. An axis that wraps takes back the size - 1 slope steps
            // it had added, so the offset always matches the index without being recomputed.
            for (int a = last - 1; a >= 0; --a) {
                if (index[a] + 1 < size[a]) {
                    ++index[a];
                    if (sSize[a] != 1)
                        offset += sStride[a];
                    break;
                }
                index[a] = 0;
                if (sSize[a] != 1)
                    offset -= size_t(sSize[a] - 1) * sStride[a];
            }
        }
    });
}

}  // namespace

PReluLayer::~PReluLayer() = default;

// The slope must be constant because createSimdActivation copies its value into the kernel. Shapes
// such as (1, 1, 1) count as scalar too.
bool PReluLayer::isConstantScalarSlope() const {
    const std::shared_ptr<const Blob>& slope = getAt(inputs, 1);
    return slope->isConstant() && slope->hasData() && slope->getShape().len() == 1;
}

void PReluLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(), " blobs specified."));
    const Shape& x = getAt(inputs, 0)->getShape();
    const Shape& s = getAt(inputs, 1)->getShape();
    const unsigned rx = x.getDim(), rs = s.getDim();
    // Must come before the loop below, where the unsigned rx - rs would otherwise wrap.
    if (rs > rx)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected scale shape. (scale dim=", rs, " is larger than output dim=",
                                                rx, ")"));
    // Compares from the right: slope (3, 1, 1) against input (2, 3, 4, 5) matches its 3 with input
    // axis 1. The output must equal the input shape, so a slope can never enlarge it.
    for (unsigned i = 0; i < rs; ++i) {
        const unsigned si = s.toVecShape()[i];
        if (si != 1 && si != x.toVecShape()[rx - rs + i])
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected scale shape. (incompatible broadcast : scale shape=",
                                                    s.toString(), ", output shape=", x.toString(), ")"));
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == x))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

bool PReluLayer::isDnnLayerAvailable() {
    if (!check_accelerator_available(getAt(inputs, 1)->getShape(), getAt(outputs, 0)->getShape()))
        return false;
    return ActivationLayer::isDnnLayerAvailable();
}

void PReluLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    // A computed slope may sit in new memory on every run.
    if (!getAt(inputs, 1)->isConstant())
        releaseDnnHandle();
    ActivationLayer::dnnAlloc(out, in);
}

std::weak_ptr<dnn::ActivationArgs> PReluLayer::initDnnActivationHandle() {
    const std::shared_ptr<const Blob>& slope = getAt(inputs, 1);
    std::weak_ptr<dnn::DnnMemoryInterface> memory;
    if (slope->hasData())
        memory = slope->toDnnMemory().memory;
    return getDnn()->createParameterizedReluArgs(memory);
}

// Tests hasData just as initDnnActivationHandle does, so the two agree on whether there is slope
// memory to refer to.
std::list<std::weak_ptr<dnn::DnnMemoryInterface>> PReluLayer::getDnnActivationHandleRefMemory() {
    const std::shared_ptr<const Blob>& slope = getAt(inputs, 1);
    if (!slope->hasData())
        return {};
    return {slope->toDnnMemory().memory};
}

std::shared_ptr<simd::Activation> PReluLayer::createSimdActivation() {
    if (isConstantScalarSlope())
        return simd::create_leaky_relu(instance, getAt(inputs, 1)->toTensor()[0]);
    return simd::create_prelu(instance, getAt(inputs, 1));
}

void PReluLayer::_activation(Tensor& inout) {
    (void)inout;
    throw Util::Exceptions::TovraUnsupportOperation("Inplace is not support ");
}

// The order matters: the scalar case must leave first, since createSimdActivation would give
// runByPosition a leaky ReLU kernel for it. A computed one-element slope is not caught here and
// takes one of the later paths.
void PReluLayer::_activation(Tensor& out, const Tensor& in) {
    if (isConstantScalarSlope())
        return ActivationLayer::_activation(out, in);
    const std::shared_ptr<const Blob>& slope = getAt(inputs, 1);
    if (kernelAddressesSlope(slope->getShape(), out.shape))
        return runByPosition(out, in);
    prelu_naive(out, in, slope->toTensor(), instance);
}

void PReluLayer::runByPosition(Tensor& out, const Tensor& in) {
    const Shape& so = out.shape;
    const Shape& si = in.shape;
    // One flat position addresses both x and y, so their strides must agree, and the last must be
    // 1 for neighbouring floats to form a group. The rank test keeps getStride(-1) away from
    // scalars.
    bool match = so.getDim() == si.getDim() && so.len() == si.len() && (si.getDim() == 0 || si.getStride(-1) == 1);
    for (unsigned a = 0; match && a < so.getDim(); ++a)
        match = so.getStride(static_cast<int>(a)) == si.getStride(static_cast<int>(a));
    if (!match)
        throw TovraInternalLogicError("Unexpected tensor parameter.");

    std::shared_ptr<simd::Activation> made = createSimdActivation();
    auto kernel = std::dynamic_pointer_cast<simd::ActivationWithPos>(made);
    if (!kernel)
        throw TovraInternalLogicError("Unexpected tensor parameter.");
    kernel->start();
    const simd::ActivationWithPos& k = *kernel;

    // Missing axes count as 1, and all axes before the last three fold into the single index n.
    // That is why kernelAddressesSlope must hold before this method is called.
    const unsigned rank = so.getDim();
    const unsigned W = rank >= 1 ? so.get(-1) : 1;
    const unsigned H = rank >= 2 ? so.get(-2) : 1;
    const unsigned C = rank >= 3 ? so.get(-3) : 1;
    const unsigned plane = H * W, block = C * plane;
    const float* x = in.data.get();
    float* y = out.data.get();

    forEachRange(instance, si.len(), BLOCK, [&](unsigned b, unsigned e) {
        // For shape (2, 3, 4, 5), plane is 20 and block 60, so b = 87 gives n = 1, c = 1, h = 1, w
        // = 2.
        unsigned n = b / block, c = (b % block) / plane, h = (b % plane) / W, w = b % W;
        alignas(32) float scratch[8];
        unsigned pos = b;
        while (pos < e) {
            // Stops at the row's end, as a kernel call takes one h for its whole group.
            const unsigned count = std::min(W - w, e - pos);
            unsigned j = 0;
            // Whole groups copy with a fixed size, which compiles to two vector moves.
            for (; j + 8 <= count; j += 8) {
                std::memcpy(scratch, x + pos + j, sizeof(scratch));
                k.run_h1w8(scratch, 1, static_cast<int>(n), static_cast<int>(c), static_cast<int>(h),
                           static_cast<int>(w + j));
                std::memcpy(y + pos + j, scratch, sizeof(scratch));
            }
            // A run of 13 leaves 5 floats here. Only those are copied back; the rest of scratch is
            // leftover, and writing it out would overwrite the next row or another range's output.
            if (j < count) {
                const unsigned kept = count - j;
                std::memcpy(scratch, x + pos + j, kept * sizeof(float));
                k.run_h1w8(scratch, 1, static_cast<int>(n), static_cast<int>(c), static_cast<int>(h),
                           static_cast<int>(w + j));
                std::memcpy(y + pos + j, scratch, kept * sizeof(float));
            }
            pos += count;
            // Only the first row of a range can start in mid-row. A run cut short by e ends the
            // loop, so the reset does no harm.
            w = 0;
            if (++h == H) {
                h = 0;
                if (++c == C) {
                    c = 0;
                    ++n;
                }
            }
        }
    });
}

PReluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
    // No attribute is asked for, because the slope arrives as the second input.
    readFloatAttributes(node, {});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
