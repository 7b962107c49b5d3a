/*
 * Computes element-wise operations on any number of inputs, with broadcasting, by generating
 * shader text for each piece of the destination. planEltwise chooses how elements are addressed
 * and cuts the destination into chunks whose bindings fit the device's storage-buffer range and
 * offset alignment. eltwiseTexts writes the code for one chunk, and createEltwiseHandle records
 * one pass per chunk with matching offsets. Plan, texts and bindings must agree on the same bases:
 * an offset rounded down for a binding is added back inside the shader. canExecuteEltwise asks the
 * same planner without building anything.
 */
#include "dnn/vulkan/VulkanModuleEltwise.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// Skeleton shared by all chunks. createEltwiseHandle works on a fresh copy each time, because the
// four macros are replaced by text that depends on the chunk.
const std::string eltwise_kernel = layerKernel("$BUFFER$", "$UTIL$", "$VALUE$        dst.data[$DST_INDEX$] = v;\n");

namespace {

using Util::Exceptions::TovraUnsupportDnnLayer;

const char* const LAYER = "Eltwise";

// Axis 0 is x, the innermost, and axis 3 is w.
uint64_t extent(const _DnnShape& s, int axis) {
    const uint32_t e[4] = {s.x, s.y, s.z, s.w};
    return e[axis];
}

uint64_t elementCount(const _DnnShape& s) { return uint64_t(s.x) * s.y * s.z * s.w; }

bool sameExtents(const _DnnShape& a, const _DnnShape& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Channels are rounded up to a multiple of 4: 5 x 5 x 3 with a batch of 2 takes 25 * 4 * 2 = 200
// elements instead of 150.
uint64_t packedLength(const _DnnShape& s) { return uint64_t(s.x) * s.y * ((uint64_t(s.z) + 3) / 4) * 4 * s.w; }

// Dense strides of an input, 0 on each axis of extent 1.
void strides(const _DnnShape& s, uint64_t out[4]) {
    uint64_t dense = 1;
    for (int a = 0; a < 4; ++a) {
        // A stride of 0 makes every coordinate on that axis read the same element, which is what
        // broadcasting means. Extents (1, 5, 3, 1) give the strides 0, 1, 5, 0.
        out[a] = extent(s, a) == 1 ? 0 : dense;
        dense *= extent(s, a);
    }
}

// Lowest and highest index of an input that the destination elements
// [start, start + n) read, in the broadcast form with blocks of the innermost
// `blockAxes` axes (chunks start and end at block boundaries).
void inputWindow(const _DnnShape& dst, const _DnnShape& in, int blockAxes, uint64_t start, uint64_t n,
                 uint64_t& low, uint64_t& high) {
    uint64_t st[4];
    strides(in, st);
    // block counts destination elements in one block, innerBlock the input's elements in it, and
    // inner is the largest input offset inside it.
    uint64_t block = 1, inner = 0, innerBlock = 1;
    for (int a = 0; a < blockAxes; ++a) {
        block *= extent(dst, a);
        inner += (extent(dst, a) - 1) * st[a];
        innerBlock *= extent(in, a);
    }
    // First and last block of the chunk, both inclusive. For destination (4, 3, 2, 1), input (1,
    // 3, 2, 1) and one block axis, start 8 and n 8 give blocks 2 and 3, and so the input window 2
    // to 3.
    const uint64_t f0 = start / block, f1 = (start + n) / block - 1;
    bool whole = true, single = true;
    for (int a = blockAxes; a < 4; ++a) {
        whole = whole && extent(in, a) == extent(dst, a);
        single = single && extent(in, a) == 1;
    }
    if (whole) {
        // The input's folded index is the destination's.
        low = f0 * innerBlock;
        high = f1 * innerBlock + inner;
        return;
    }
    // If the input has extent 1 on all outer axes, each block reads the same stretch, from 0 to
    // inner.
    low = 0;
    high = inner;
    if (single)
        return;
    // Some folded axes whole, others of extent 1: each coordinate's range.
    uint64_t period = 1;
    for (int a = blockAxes; a < 4; ++a) {
        const uint64_t e = extent(dst, a), q0 = f0 / period, q1 = f1 / period;
        uint64_t lo = 0, hi = e - 1;
        // The narrow range holds only if the chunk covers less than the axis and does not wrap
        // around its end. Blocks 2 to 3 over an axis of 3 touch coordinates 2 and 0, so the full 0
        // to 2 is taken. The window may thus be wider than what is read, but not narrower.
        if (q1 - q0 + 1 < e && q0 % e <= q1 % e) {
            lo = q0 % e;
            hi = q1 % e;
        }
        low += lo * st[a];
        high += hi * st[a];
        period *= e;
    }
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Reports trouble through the refusal text instead of throwing, so that canExecuteEltwise can use
// it as a query. A caller has to look at the refusal before using the chunks.
EltwisePlan planEltwise(const _DnnShape& dst, const std::vector<_DnnShape>& inputs, bool allPacked,
                        const EltwiseLimits& limits) {
    EltwisePlan plan;
    const uint64_t s = limits.elementSize;
    const uint64_t R = limits.range, A = limits.alignment;
    // Elements per alignment step. A result of 0 would later be a divisor, so it is refused at
    // once.
    plan.unit = static_cast<uint32_t>(A / s);
    if (plan.unit == 0 || R <= A) {
        plan.refusal = "Vulkan element-wise operation on a device whose storage offset alignment is below the element "
                       "size";
        return plan;
    }
    // Largest chunk whose binding still fits after its start was rounded down by up to one
    // alignment step. A range of 134217728 bytes, an alignment of 256 and 4-byte elements give
    // 33554368 elements.
    const uint64_t E = (R - A) / s, AE = plan.unit;

    bool broadcast = false, multiElement = false;
    for (const _DnnShape& in : inputs)
        if (!sameExtents(in, dst)) {
            broadcast = true;
            // A differing input of one element does not force the broadcast form, since the direct
            // form can read it at index 0 throughout.
            multiElement = multiElement || elementCount(in) != 1;
        }
    plan.form = broadcast && multiElement ? EltwiseForm::Broadcast
                : !broadcast && allPacked ? EltwiseForm::Packed
                                          : EltwiseForm::Direct;
    const bool packed = plan.form == EltwiseForm::Packed;
    const uint64_t T = packed ? packedLength(dst) : elementCount(dst);
    plan.total = static_cast<uint32_t>(T);
    for (const _DnnShape& in : inputs)
        plan.inputTotal.push_back(static_cast<uint32_t>(packed ? packedLength(in) : elementCount(in)));

    int blockAxes = 4;
    uint64_t S = std::min(T, E);
    if (plan.form == EltwiseForm::Broadcast) {
        // Chunks are cut between whole rows, so a row must fit. The flag lets createEltwiseHandle
        // raise a different exception for this case than for other refusals.
        if (dst.x > E) {
            plan.broadcastTooWide = true;
            plan.refusal = "Broadcast not supported when most inner size is larger than maxStorageBufferRange / "
                           "sizeof(T).";
            return plan;
        }
        const uint64_t x = dst.x, xy = x * dst.y, xyz = xy * dst.z;
        // K is the largest run of whole inner axes that fits. For destination (100, 50, 20, 3) and
        // E = 12000, xy = 5000 fits and xyz = 100000 does not, so K = 5000 with two block axes,
        // and chunks hold 10000 elements.
        const uint64_t K = xy > E ? x : xyz > E ? xy : T > E ? xyz : T;
        blockAxes = xy > E ? 1 : xyz > E ? 2 : T > E ? 3 : 4;
        // K can be 0 for an empty destination, which must not become a divisor.
        S = K == 0 ? 0 : (E / K) * K;
    }
    plan.chunkSize = static_cast<uint32_t>(S);
    if (T == 0)
        return plan;
    const bool chunked = S < T;
    // Vectors need a single chunk, because bases and reader constants count single elements. With
    // one chunk they are all 0, and the index can count vectors of four.
    plan.vectors = plan.form != EltwiseForm::Broadcast && !chunked && T % 4 == 0;

    for (uint64_t D = 0; D < T; D += S) {
        EltwiseChunk chunk;
        chunk.start = static_cast<uint32_t>(D);
        chunk.count = static_cast<uint32_t>(std::min(S, T - D));
        // Binding offsets must be aligned. With a unit of 64, a chunk starting at 10000 is bound
        // from 9984, and the shader adds the remaining 16 to its index.
        chunk.dstBase = static_cast<uint32_t>(D - D % AE);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const uint64_t Ti = plan.inputTotal[i];
            uint64_t base = 0, constant = 0;
            if (plan.form != EltwiseForm::Broadcast) {
                // An input of one element stays at offset 0 in every chunk; the others follow the
                // destination, split into an aligned base and a remainder for the reader.
                const uint64_t o = Ti == 1 || Ti == 0 ? 0 : D % Ti;
                base = o - o % AE;
                constant = o % AE;
            } else if (chunked) {
                uint64_t low = 0, high = 0;
                inputWindow(dst, inputs[i], blockAxes, D, chunk.count, low, high);
                // Here the reader constant stays 0, as the generated offset is absolute and
                // subtracts this base.
                base = low - low % AE;
                if ((high - base + 1) * s > R) {
                    plan.refusal = "Vulkan element-wise broadcast input whose part of a chunk exceeds one storage "
                                   "binding";
                    // Drops the chunks planned so far, so a refused plan carries none.
                    plan.chunks.clear();
                    return plan;
                }
            }
            chunk.inputBase.push_back(static_cast<uint32_t>(base));
            chunk.readerConstant.push_back(static_cast<uint32_t>(constant));
        }
        plan.chunks.push_back(std::move(chunk));
    }
    return plan;
}

// Expects the shapes in the order given to planEltwise, since plan entries are matched by index.
// Binding 0 is the destination and input i takes binding i + 1.
EltwiseTexts eltwiseTexts(const EltwisePlan& plan, size_t c, const _DnnShape& dst,
                          const std::vector<_DnnShape>& inputs, DnnEltwiseOperation operation) {
    const EltwiseChunk& chunk = plan.chunks[c];
    const size_t n = inputs.size();
    EltwiseTexts t;
    // The element type of a binding: vectors of four where the form reads
    // them, single elements as they are.
    const auto single = [&](size_t i) { return elementCount(inputs[i]) == 1; };
    const std::string value = plan.vectors ? "$FLOAT4$" : "$FLOAT$";
    // A one-element input cannot be bound as a vector, so it stays scalar and its reader widens
    // the value.
    const auto type = [&](size_t i) { return plan.vectors && !single(i) ? "$FLOAT4$" : "$FLOAT$"; };
    t.buffer = "layout(std430, binding = 0) writeonly buffer Dst\n{\n    " + value + " data[];\n} dst;\n";
    for (size_t i = 0; i < n; ++i)
        t.buffer += "layout(std430, binding = " + num(i + 1) + ") readonly buffer Src" + num(i) + "\n{\n    " +
                    type(i) + " data[];\n} src" + num(i) + ";\n";

    const bool broadcast = plan.form == EltwiseForm::Broadcast;
    if (!broadcast) {
        for (size_t i = 0; i < n; ++i) {
            const std::string read = "src" + num(i) + ".data[" + (single(i) ? "0" : "pos") + "+ " +
                                     num(chunk.readerConstant[i]) + "]";
            t.util += value + " get_src" + num(i) + "_value(uint pos)\n{\n    return " +
                      (plan.vectors && single(i) ? value + "(" + read + ")" : read) + ";\n}\n";
        }
    } else {
        const uint64_t x = dst.x, y = dst.y, z = dst.z, w = dst.w;
        t.util = "uvec4 tid2pos(uint tid)\n{\n    uvec4 r;\n";
        // Axes of extent below 2 get a constant 0. For (4, 3, 2, 1) the text becomes x = tid % 4,
        // y = (tid / 4) % 3, z = (tid / 12) % 2, w = 0.
        t.util += w < 2 ? "    r.w = 0;\n" : "    r.w = tid / " + num(x * y * z) + ";\n";
        t.util += z < 2 ? "    r.z = 0;\n" : "    r.z = (tid / " + num(x * y) + ") % " + num(z) + ";\n";
        t.util += y < 2 ? "    r.y = 0;\n" : "    r.y = (tid / " + num(x) + ") % " + num(y) + ";\n";
        t.util += x < 2 ? "    r.x = 0;\n" : "    r.x = tid % " + num(x) + ";\n";
        t.util += "    return r;\n}\n";
        for (size_t i = 0; i < n; ++i) {
            const _DnnShape& in = inputs[i];
            const uint64_t sx = in.x, sy = in.y, sz = in.z, sw = in.w;
            t.util += "$FLOAT$ get_src" + num(i) + "_value(uvec4 pos)\n{\n    uint offset\n";
            // The same zero factors as in strides, which inputWindow relied on when it sized the
            // binding.
            t.util += "        = (pos.w * " + num(sw == 1 ? 0 : sx * sy * sz) + ")\n";
            t.util += "        + (pos.z * " + num(sz == 1 ? 0 : sx * sy) + ")\n";
            t.util += "        + (pos.y * " + num(sy == 1 ? 0 : sx) + ")\n";
            t.util += "        + (pos.x * " + num(sx == 1 ? 0 : 1) + ")\n";
            // Later chunks read at absolute positions, less their binding's start.
            t.util += chunk.inputBase[i] == 0 ? std::string("        + 0;\n")
                                              : "        - " + num(chunk.inputBase[i]) + ";\n";
            t.util += "    return src" + num(i) + ".data[offset];\n}\n";
        }
    }

    const std::string indent = "        ";
    if (!broadcast)
        t.value = indent + "uint pos = tid;\n";
    else
        t.value = indent + (chunk.start == 0 ? std::string("uvec4 pos = tid2pos(tid);\n")
                                             : "uvec4 pos = tid2pos(tid + " + num(chunk.start) + ");\n");
    t.value += indent + value + " v = get_src0_value(pos);\n";
    // An operation that has no case here or below adds no text, so the result stays the value of
    // input 0.
    if (n == 1) {
        if (operation == DNN_ELTWISE_EXP)
            t.value += indent + "v = exp(v);\n";
        else if (operation == DNN_ELTWISE_LOG)
            t.value += indent + "v = log(v);\n";
        else if (operation == DNN_ELTWISE_SQRT)
            t.value += indent + "v = sqrt(v);\n";
    } else {
        // Folds from left to right, so three inputs under division give (a / b) / c.
        for (size_t i = 1; i < n; ++i) {
            const std::string get = "get_src" + num(i) + "_value(pos)";
            switch (operation) {
            case DNN_ELTWISE_PROD: t.value += indent + "v *= " + get + ";\n"; break;
            case DNN_ELTWISE_SUM: t.value += indent + "v += " + get + ";\n"; break;
            case DNN_ELTWISE_MAX: t.value += indent + "v = max(v, " + get + ");\n"; break;
            case DNN_ELTWISE_DIV: t.value += indent + "v /= " + get + ";\n"; break;
            case DNN_ELTWISE_SUB: t.value += indent + "v -= " + get + ";\n"; break;
            case DNN_ELTWISE_MIN: t.value += indent + "v = min(v, " + get + ");\n"; break;
            default: break;
            }
        }
    }
    // The destination's binding starts at the chunk's start rounded down to
    // the alignment unit.
    const uint32_t shift = chunk.start - chunk.dstBase;
    t.dstIndex = shift == 0 ? std::string("tid") : "tid + " + num(shift);
    return t;
}

EltwiseLimits eltwiseLimits(const VkPhysicalDeviceProperties& p, uint32_t elementSize) {
    uint64_t range = p.limits.maxStorageBufferRange;
    if (p.vendorID == 0x5143)
        range = std::min<uint64_t>(range, 0x10000000);
    return {range, p.limits.minStorageBufferOffsetAlignment, elementSize};
}

namespace {

template <class T>
EltwiseLimits limitsOf(const VulkanContext& context) {
    return eltwiseLimits(context.properties.properties, sizeof(T));
}

// n inputs and the destination, one storage buffer each, in one stage.
bool bindingsFit(const VulkanContext& context, unsigned n) {
    // The sum is widened so that the largest n does not wrap to 0 and pass.
    const VkPhysicalDeviceLimits& l = context.properties.properties.limits;
    const uint64_t b = uint64_t(n) + 1;
    return b <= l.maxPerStageDescriptorStorageBuffers && b <= l.maxDescriptorSetStorageBuffers;
}

}  // namespace

// All refusals come before the recording is opened, so a refused layer leaves no commands behind.
template <class T>
HandleRef VulkanModule<T>::createEltwiseHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs,
                                               DnnEltwiseOperation operation) {
    if (n == 0 || srcs == nullptr)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan element-wise operation without inputs");
    if (!bindingsFit(context, n))
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan element-wise operation with more inputs than storage bindings");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::vector<std::shared_ptr<VulkanMemory<T>>> in;
    std::vector<_DnnShape> shapes;
    bool allPacked = true;
    for (unsigned i = 0; i < n; ++i) {
        in.push_back(lockMemory(srcs[i]));
        shapes.push_back(in.back()->getMemoryShape());
        allPacked = allPacked && in.back()->isPacked();
    }
    const _DnnShape shape = out->getMemoryShape();
    if (elementCount(shape) == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan element-wise operation of a destination without elements");
    const EltwisePlan plan = planEltwise(shape, shapes, allPacked, limitsOf<T>(context));
    if (plan.broadcastTooWide)
        throw Util::Exceptions::TovraDnnError(plan.refusal);
    if (!plan.refusal.empty())
        throw TovraUnsupportDnnLayer(LAYER, plan.refusal);
    const bool packed = plan.form == EltwiseForm::Packed;
    const uint64_t s = sizeof(T), R = limitsOf<T>(context).range;

    LayerRecording<T> recording(*this);
    recording.commands();
    // Every memory is fetched once for the command buffer: the destination
    // first (read before when it is also an input), then the inputs.
    std::map<VulkanMemory<T>*, VkBuffer> buffers;
    if (std::find(in.begin(), in.end(), out) != in.end())
        recording.read(*out, packed);
    const VkBuffer dstBuffer = recording.write(*out, packed);
    buffers[out.get()] = dstBuffer;
    // An input given twice, or one that is also the destination, is fetched once and bound several
    // times.
    for (const auto& m : in)
        if (buffers.count(m.get()) == 0)
            buffers[m.get()] = recording.read(*m, packed);

    for (size_t c = 0; c < plan.chunks.size(); ++c) {
        const EltwiseChunk& chunk = plan.chunks[c];
        std::string text = eltwise_kernel;
        // Divides without remainder, as the plan allows vectors only for a total that is a
        // multiple of 4.
        const uint32_t invocations = plan.vectors ? chunk.count / 4 : chunk.count;
        const WorkDispatch launch = dispatchFor(context, invocations);
        fillLaunchMacros(text, invocations, launch);
        const EltwiseTexts texts = eltwiseTexts(plan, c, shape, shapes, operation);
        replaceMacro(text, "$BUFFER$", texts.buffer);
        replaceMacro(text, "$UTIL$", texts.util);
        replaceMacro(text, "$VALUE$", texts.value);
        replaceMacro(text, "$DST_INDEX$", texts.dstIndex);
        recording.pass(buildShader<T, T>(LAYER, context, text), n + 1);
        const uint64_t dstOffset = uint64_t(chunk.dstBase) * s;
        // Binds the rest of the buffer from the aligned offset, capped at the device's range. The
        // cap still covers the chunk because its size left room for the rounding.
        recording.bind(0, dstBuffer, dstOffset, std::min(R, uint64_t(plan.total) * s - dstOffset));
        for (unsigned i = 0; i < n; ++i) {
            const uint64_t offset = uint64_t(chunk.inputBase[i]) * s;
            recording.bind(i + 1, buffers[in[i].get()], offset,
                           std::min(R, uint64_t(plan.inputTotal[i]) * s - offset));
        }
        recording.dispatch(static_cast<uint32_t>(launch.count));
    }
    std::vector<MemoryRef> memories{dst};
    memories.insert(memories.end(), srcs, srcs + n);
    return recording.finish("library/dnn/vulkan/VulkanModuleEltwise", 334, out, std::move(memories));
}

template <class T>
void VulkanModule<T>::eltwise(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteEltwise(Spec dst, unsigned n, const Spec* srcs, DnnEltwiseOperation operation) {
    // eltwiseTexts has no code for these operations, so they are turned down here.
    if (operation == DNN_ELTWISE_COS || operation == DNN_ELTWISE_SIN || operation > DNN_ELTWISE_SIN)
        return false;
    if (n == 0 || srcs == nullptr || dst.shape.len == 0 || !bindingsFit(context, n))
        return false;
    std::vector<_DnnShape> shapes;
    for (unsigned i = 0; i < n; ++i)
        shapes.push_back(srcs[i].shape);
    // Passing false for packed does not change the answer: outside the broadcast form the only
    // refusal falls before the form is chosen.
    return planEltwise(dst.shape, shapes, false, limitsOf<T>(context)).refusal.empty();
}

// The template definitions live in this file, so both element types must be instantiated here for
// other files to link.
template HandleRef VulkanModule<float>::createEltwiseHandle(MemoryRef, unsigned, const MemoryRef*,
                                                            DnnEltwiseOperation);
template HandleRef VulkanModule<unsigned short>::createEltwiseHandle(MemoryRef, unsigned, const MemoryRef*,
                                                                     DnnEltwiseOperation);
template void VulkanModule<float>::eltwise(HandleRef);
template void VulkanModule<unsigned short>::eltwise(HandleRef);
template bool VulkanModule<float>::canExecuteEltwise(Spec, unsigned, const Spec*, DnnEltwiseOperation);
template bool VulkanModule<unsigned short>::canExecuteEltwise(Spec, unsigned, const Spec*, DnnEltwiseOperation);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
