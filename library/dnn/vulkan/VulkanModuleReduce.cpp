/*
 * Turns a reduction request into a filled GLSL text and a recorded compute pass.
 * createReduceHandle checks mode, mask and sizes, then fill_reduce_kernel lets reduce_plan choose
 * between two templates and pastes in the mode's statements, the axis arithmetic and the sizes.
 * The plan is worked out twice from the same device, mask and counts, once for the text and once
 * for the dispatch; if the two differed, some results would be left unwritten or folded wrongly.
 * The recorded handle is run later by reduce.
 */
#include "dnn/vulkan/VulkanModuleReduce.h"

#include <cstring>
#include <list>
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

namespace {

constexpr uint32_t VENDOR_ARM = 0x13B5, VENDOR_INTEL = 0x8086;
constexpr uint32_t SUBGROUP_BASIC = 0x1, SUBGROUP_ARITHMETIC = 0x4, SUBGROUP_SHUFFLE = 0x10;

const char* const reduce_buffers = R"(layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
)";

// First source element of result t, and the r-th element folded into it,
// r running over the reduced coordinates x fastest.
const char* const reduce_indexing = R"(const uint X = $SRC_X$u, Y = $SRC_Y$u, Z = $SRC_Z$u;
#define AXES_MASK $AXES_MASK$
uint base_of(uint t)
{
#if (AXES_MASK & 7) == 0
    return t;
#elif (AXES_MASK & 7) == 1
    return t * X;
#elif (AXES_MASK & 7) == 2
    return (t / X) * Y * X + t % X;
#elif (AXES_MASK & 7) == 3
    return t * Y * X;
#elif (AXES_MASK & 7) == 4
    return (t / (Y * X)) * Z * Y * X + t % (Y * X);
#elif (AXES_MASK & 7) == 5
    return ((t / Y) * Z * Y + t % Y) * X;
#elif (AXES_MASK & 7) == 6
    return (t / X) * Z * Y * X + t % X;
#else
    return t * Z * Y * X;
#endif
}
uint index_of(uint base, uint r)
{
#if AXES_MASK == 0 || AXES_MASK == 2 || AXES_MASK == 6 || AXES_MASK == 14
    return base + r * X;
#elif AXES_MASK == 4 || AXES_MASK == 12
    return base + r * Y * X;
#elif AXES_MASK == 8
    return base + r * Z * Y * X;
#elif AXES_MASK == 10
    return base + ((r / Y) * Z * Y + r % Y) * X;
#elif AXES_MASK == 5 || AXES_MASK == 13
    return base + (r / X) * Y * X + r % X;
#elif AXES_MASK == 9
    return base + (r / X) * Z * Y * X + r % X;
#elif AXES_MASK == 11
    return base + (r / (Y * X)) * Z * Y * X + r % (Y * X);
#else
    return base + r;
#endif
}
)";

// One invocation folds all elements of result t. The pasted statements refer to `value` and `next`
// by name, so these locals must keep the names used in reduce_mode_texts.
const char* const reduce_free_utilities = R"(void reduce_one(uint t)
{
    const uint base = base_of(t);
    float value = $INIT$;
    for (uint r = 0u; r < $AXIS_SIZE$u; ++r) {
        const float next = float(src.data[index_of(base, r)]);
        $FUNC$
    }
    $POSTPROCESS$
    dst.data[t] = $FLOAT$(value);
}
)";

// Lane i folds the elements i, i + P, i + 2P and so on, P being the work-group size: with P = 4
// and ten elements, lane 1 takes 1, 5 and 9. A lane past the last element keeps the start value,
// which is neutral for the combination. Post-processing sits in REDUCE_OUTPUT, so it is applied to
// the combined value and not to a lane's partial one.
const char* const reduce_subgroup_text = R"(#version 450
$EXTENSION$
$SUBGROUP_EXTENSION$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$SUBGROUP_SHARED$
$INDEXING$
#define REDUCE_ACCUMULATOR value
#define REDUCE_COMBINATOR $COMBINATOR$
#define REDUCE_OUTPUT $POSTPROCESS$ dst.data[gid] = $FLOAT$(value);
void main()
{
    const uint i = $SUBGROUP_INVOCATION_ID$;
#if $N$ > $GLOBAL_SIZE$
    for (uint gid = gl_WorkGroupID.x; gid < $N$u; gid += $GLOBAL_SIZE$u)
#else
    const uint gid = gl_WorkGroupID.x;
#endif
    {
        const uint base = base_of(gid);
        float value = $INIT$;
        for (uint r = i; r < $AXIS_SIZE$u; r += $WORK_GROUP_SIZE$u) {
            const float next = float(src.data[index_of(base, r)]);
            $FUNC$
        }
$SUBGROUP_REDUCE$    }
}
)";

std::string u(uint64_t v) { return std::to_string(v); }

// Comparing with v / 2 keeps p from overflowing for large v. For 100 it stops at 64, as 64 exceeds
// 50; for 0 it returns 1.
uint32_t floorPowerOfTwo(uint32_t v) {
    uint32_t p = 1;
    while (p <= v / 2)
        p *= 2;
    return p;
}

// The low four bits of the device ID are ignored, so 0x56A5 matches 0x56A0. A match sends the
// device to the subgroup-free template whichever axes are reduced.
bool excludedIntel(const ReduceDevice& d) {
    const uint32_t id = d.deviceID & 0xFFF0;
    return d.vendorID == VENDOR_INTEL && (id == 0x5690 || id == 0x56A0);
}

// Subgroup operations are used only with the basic ones, which make the
// work group one subgroup.
uint32_t usableOperations(uint32_t operations) {
    return (operations & SUBGROUP_BASIC) ? operations : 0;
}

const char* const LAYER = "Reduce Layer";

}  // namespace

const std::string reduce_subgroup_free_kernel =
    layerKernel(reduce_buffers, std::string(reduce_indexing) + reduce_free_utilities, "        reduce_one(tid);\n");
const std::string reduce_subgroup_kernel = reduce_subgroup_text;

// Bit 0 of the mask stands for x and bit 3 for w. Each size enters exactly one of the two
// products: sizes 4, 3, 2, 1 under mask 5 give 8 folded elements for each of 3 results. Mask 0
// gives reduced = 1, a fold over a single element.
ReduceCounts reduce_counts(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t mask) {
    const uint32_t sizes[4] = {x, y, z, w};
    ReduceCounts c{1, 1};
    for (int a = 0; a < 4; ++a)
        ((mask >> a) & 1 ? c.reduced : c.results) *= sizes[a];
    return c;
}

// The meaning of globalSize depends on the template: a number of invocations in the subgroup-free
// one, where each invocation owns a result, and a number of groups in the other, where a whole
// group shares one.
ReducePlan reduce_plan(const ReduceDevice& d, uint32_t mask, const ReduceCounts& counts) {
    uint32_t wg = d.maxGroupSize;
    if (d.vendorID == VENDOR_ARM && wg > 64)
        wg = 64;
    ReducePlan plan{};
    plan.subgroupTemplate = d.vendorID != VENDOR_ARM && (mask & 1) != 0 && !excludedIntel(d);
    if (!plan.subgroupTemplate) {
        const WorkDispatch launch = launchFor(counts.results, wg, d.maxGroupCount, d.vendorID);
        plan.workGroupSize = static_cast<uint32_t>(launch.size);
        plan.groupCount = static_cast<uint32_t>(launch.count);
        plan.globalSize = plan.workGroupSize * plan.groupCount;
        return plan;
    }
    // Takes the smallest power of two that gives each folded element its own lane, or the largest
    // the device allows. With a limit of 256 and 10 elements p falls to 16, as 8 would be too few.
    // The combination halves the lane count step by step and relies on a power of two.
    uint32_t p = floorPowerOfTwo(wg);
    while (p > 1 && p / 2 >= counts.reduced)
        p /= 2;
    const uint32_t operations = usableOperations(d.subgroupOperations);
    // Subgroup operations reach only lanes of the same subgroup, so a larger work group would
    // leave partial values that never meet. For VENDOR_INTEL half the reported size is used, 32
    // becoming 16; a size that comes out as 0 leaves p alone.
    if (p > 1 && (operations & SUBGROUP_BASIC)) {
        uint32_t s = d.subgroupSize;
        if (d.vendorID == VENDOR_INTEL)
            s >>= 1;
        if (s >= 1 && s < p)
            p = s;
    }
    plan.workGroupSize = p;
    // One group per result up to the device's limit; the loop over gid in the shader covers the
    // rest. With 100000 results and a limit of 65535, group 0 folds results 0 and 65535.
    plan.groupCount = std::min(d.maxGroupCount, counts.results);
    plan.globalSize = plan.groupCount;
    return plan;
}

// Tries subgroup arithmetic first, then shuffles, then an array in shared memory. The text works
// through the REDUCE_ macros, which the template has to define ahead of it.
std::string reduce_combination_text(uint32_t lanes, uint32_t subgroupOperations) {
    if (lanes <= 1)
        return "{\n#ifdef REDUCE_OUTPUT\n    REDUCE_OUTPUT\n#endif\n}\n";
    const uint32_t ops = usableOperations(subgroupOperations);
    std::string t;
    // After the subgroup call all lanes hold the same value, so each of them stores the same
    // number to the same element.
    if (ops & SUBGROUP_ARITHMETIC) {
        t += "#if REDUCE_COMBINATOR == 0\n    REDUCE_ACCUMULATOR = subgroupAdd(REDUCE_ACCUMULATOR);\n"
             "#elif REDUCE_COMBINATOR == 1\n    REDUCE_ACCUMULATOR = subgroupMul(REDUCE_ACCUMULATOR);\n"
             "#elif REDUCE_COMBINATOR == 2\n    REDUCE_ACCUMULATOR = subgroupMin(REDUCE_ACCUMULATOR);\n"
             "#else\n    REDUCE_ACCUMULATOR = subgroupMax(REDUCE_ACCUMULATOR);\n#endif\n"
             "    REDUCE_OUTPUT\n";
        return t;
    }
    t += "#if REDUCE_COMBINATOR == 0\n#define REDUCE_COMBINE(A, V) A += V;\n"
         "#elif REDUCE_COMBINATOR == 1\n#define REDUCE_COMBINE(A, V) A *= V;\n"
         "#elif REDUCE_COMBINATOR == 2\n#define REDUCE_COMBINE(A, V) A = min(A, V);\n"
         "#else\n#define REDUCE_COMBINE(A, V) A = max(A, V);\n#endif\n";
    if (ops & SUBGROUP_SHUFFLE) {
        // At each step a lane merges with the partner whose index differs in bit h. With 8 lanes,
        // lane 5 meets 1, then 7, then 4. Only after h = 1 does a lane hold the full result, so
        // the store belongs in that step.
        for (uint32_t h = lanes / 2; h >= 1; h /= 2) {
            t += "    {\n        REDUCE_COMBINE(REDUCE_ACCUMULATOR, subgroupShuffleXor(REDUCE_ACCUMULATOR, " + u(h) +
                 "u))\n";
            if (h == 1)
                t += "        REDUCE_OUTPUT\n";
            t += "    }\n";
        }
    } else {
        const bool sub = (ops & SUBGROUP_BASIC) != 0;
        const std::string lane = sub ? "gl_SubgroupInvocationID" : "gl_LocalInvocationID.x";
        const std::string sync = sub ? "    subgroupBarrier();\n" : "    barrier();\n    memoryBarrierShared();\n";
        t += "    s[" + lane + "] = REDUCE_ACCUMULATOR;\n";
        // Halves the active lanes at each step: with 8 lanes, 0 to 3 merge s[4] to s[7], then 0
        // and 1 merge s[2] and s[3], and lane 0 ends with s[1] below. The barrier opening each
        // step makes the partial values it reads complete. Two lanes skip the loop.
        for (uint32_t h = lanes / 2; h >= 2; h /= 2)
            t += sync + "    if (" + lane + " < " + u(h) + "u) {\n        REDUCE_COMBINE(REDUCE_ACCUMULATOR, s[" + lane +
                 " + " + u(h) + "u])\n        s[" + lane + "] = REDUCE_ACCUMULATOR;\n    }\n";
        // The closing barrier matters when a group folds several results: without it another lane
        // could overwrite s[1] for the next result before lane 0 has read it.
        t += sync + "    if (" + lane + " == 0u) {\n        REDUCE_COMBINE(REDUCE_ACCUMULATOR, s[1])\n" +
             "        REDUCE_OUTPUT\n    }\n" + sync;
    }
    t += "#undef REDUCE_COMBINE\n";
    return t;
}

// The combinator digit means 0 add, 1 multiply, 2 minimum and 3 maximum, and has to fit the start
// value, which idle lanes contribute unchanged. Infinities are written as bit patterns because
// GLSL has no literal for them.
ReduceModeTexts reduce_mode_texts(uint32_t mode, uint32_t reduced, bool halfMinimumByMaximum) {
    const std::string zero = "0.0", plusInf = "uintBitsToFloat(0x7F800000u)", minusInf = "uintBitsToFloat(0xFF800000u)";
    switch (mode) {
    case 0:
        // Folding 3 and -2 gives max(-3, 2) = 2, and the final negation returns -2. The lanes hold
        // negated values, so they too are combined with the maximum.
        if (halfMinimumByMaximum)
            return {minusInf, "value = max(-next, value);", "3", "value = -value;"};
        return {plusInf, "value = min(next, value);", "2", ""};
    case 1:
        return {minusInf, "value = max(next, value);", "3", ""};
    case 2: {
        // The reciprocal travels as the bits of a float, so decimal printing cannot change it: a
        // count of 4 gives 0.25, written as 1048576000u. The count must not be 0, which
        // createReduceHandle ensures by refusing empty shapes.
        const float factor = static_cast<float>(1.0 / static_cast<double>(reduced));
        uint32_t bits;
        std::memcpy(&bits, &factor, sizeof bits);
        return {zero, "value += next;", "0", "value *= uintBitsToFloat(" + u(bits) + "u);"};
    }
    case 3:
        return {"1.0", "value *= next;", "1", ""};
    case 4:
        return {zero, "value += next;", "0", ""};
    case 5:
        return {zero, "value += next * next;", "0", ""};
    case 6:
        return {zero, "value += abs(next);", "0", ""};
    // The root waits for the combined sum, since roots of partial sums do not add up to the root
    // of the whole.
    case 7:
        return {zero, "value += next * next;", "0", "value = sqrt(value);"};
    default:
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, "Unsupported reduce mode");
    }
}

std::string fill_reduce_kernel(const ReduceDevice& d, uint32_t mode, uint32_t mask, uint32_t x, uint32_t y,
                               uint32_t z, uint32_t w, bool halfMinimumByMaximum) {
    const ReduceCounts counts = reduce_counts(x, y, z, w, mask);
    const ReduceModeTexts texts = reduce_mode_texts(mode, counts.reduced, halfMinimumByMaximum);
    const ReducePlan plan = reduce_plan(d, mask, counts);
    std::string text;
    if (plan.subgroupTemplate) {
        const uint32_t ops = usableOperations(d.subgroupOperations);
        std::string extensions;
        if (ops & SUBGROUP_BASIC)
            extensions += "#extension GL_KHR_shader_subgroup_basic : enable\n";
        if (ops & SUBGROUP_ARITHMETIC)
            extensions += "#extension GL_KHR_shader_subgroup_arithmetic : enable\n";
        if (ops & SUBGROUP_SHUFFLE)
            extensions += "#extension GL_KHR_shader_subgroup_shuffle : enable\n";
        text = reduce_subgroup_kernel;
        // Pieces that carry macros of their own go in before those macros are replaced: the index
        // text brings in $SRC_X$ and $AXES_MASK$, and the shared array below brings in
        // $WORK_GROUP_SIZE$.
        replaceMacro(text, "$INDEXING$", reduce_indexing);
        replaceMacro(text, "$SUBGROUP_EXTENSION$", extensions);
        replaceMacro(text, "$SUBGROUP_REDUCE$", reduce_combination_text(plan.workGroupSize, ops));
        replaceMacro(text, "$SUBGROUP_SHARED$",
                     (ops & (SUBGROUP_SHUFFLE | SUBGROUP_ARITHMETIC)) ? "" : "shared float s[$WORK_GROUP_SIZE$];");
        // Has to name the same built-in as the lane in reduce_combination_text, because folding
        // and combining must number the lanes alike.
        replaceMacro(text, "$SUBGROUP_INVOCATION_ID$",
                     (ops & SUBGROUP_BASIC) ? "gl_SubgroupInvocationID" : "gl_LocalInvocationID.x");
        replaceMacro(text, "$GLOBAL_SIZE$", u(plan.globalSize));
        replaceMacro(text, "$WORK_GROUP_SIZE$", u(plan.workGroupSize));
        replaceMacro(text, "$COMBINATOR$", texts.combinator);
    } else {
        text = reduce_subgroup_free_kernel;
        replaceMacro(text, "$GLOBAL_SIZE$", u(plan.globalSize));
        replaceMacro(text, "$WORK_GROUP_SIZE$", u(plan.workGroupSize));
    }
    replaceMacro(text, "$N$", u(counts.results));
    replaceMacro(text, "$SRC_X$", u(x));
    replaceMacro(text, "$SRC_Y$", u(y));
    replaceMacro(text, "$SRC_Z$", u(z));
    replaceMacro(text, "$AXIS_SIZE$", u(counts.reduced));
    replaceMacro(text, "$AXES_MASK$", u(mask));
    replaceMacro(text, "$INIT$", texts.init);
    replaceMacro(text, "$FUNC$", texts.func);
    replaceMacro(text, "$POSTPROCESS$", texts.postprocess);
    return text;
}

namespace {

// Why the module cannot reduce this source under the mask, or null.
const char* reduceRefusal(const _DnnShape& src, uint32_t mask) {
    if (src.len == 0 || src.x == 0 || src.y == 0 || src.z == 0 || src.w == 0)
        return "Vulkan reduction of a tensor without elements";
    if (mask > 0xF)
        return "Vulkan reduction over axes beyond x, y, z and w";
    return nullptr;
}

}  // namespace

// Unsupported input throws before anything is recorded. The unnamed bool has no effect on the
// result.
template <class T>
HandleRef VulkanModule<T>::createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool, unsigned mask) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    if (static_cast<uint32_t>(mode) > 7)
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, "Unsupported reduce mode");
    const _DnnShape s = in->getMemoryShape();
    if (const char* why = reduceRefusal(s, mask))
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, why);
    const ReduceCounts counts = reduce_counts(s.x, s.y, s.z, s.w, mask);
    // Every result is stored.
    if (static_cast<uint32_t>(out->getMemoryLength()) < counts.results)
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, "Vulkan reduction into a destination too short");
    const VkPhysicalDeviceProperties& p = context.properties.properties;
    const ReduceDevice device{p.vendorID,
                              p.deviceID,
                              p.limits.maxComputeWorkGroupSize[0],
                              p.limits.maxComputeWorkGroupCount[0],
                              context.subgroupProperties.subgroupSize,
                              context.subgroupProperties.supportedOperations};
    const bool halfMinimum = sizeof(T) == 2 && p.vendorID == 0x5143;
    const std::string text = fill_reduce_kernel(device, mode, mask, s.x, s.y, s.z, s.w, halfMinimum);
    const ReducePlan plan = reduce_plan(device, mask, counts);
    VkShaderModule shader = buildShader<T, T>("Reduce", context, text);
    LayerRecording<T> recording(*this);
    recording.pass(shader, 2);
    // The byte count is formed in 64 bits: 2^30 floats give 2^32 bytes, which 32 bits could not
    // hold.
    const auto whole = [](const VulkanMemory<T>& m) {
        return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
    };
    recording.bind(0, recording.write(*out), 0, whole(*out));
    recording.bind(1, recording.read(*in), 0, whole(*in));
    recording.dispatch(plan.groupCount);
    return recording.finish("library/dnn/vulkan/VulkanModuleReduce", __LINE__, out, {dst, src});
}

template <class T>
void VulkanModule<T>::reduce(HandleRef handle) {
    runHandle(handle);
}

// Shares reduceRefusal with createReduceHandle, so both judge shape and mask alike. The source
// length is the one tested, as a fold never has more results than source elements.
template <class T>
bool VulkanModule<T>::canExecuteReduce(Spec, Spec src, DnnReduceMode mode, bool, unsigned mask) {
    if ((static_cast<uint32_t>(mode) & ~3u) == 8 || reduceRefusal(src.shape, mask))
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{src.shape.len});
}

// The member templates are defined in a .cpp, so each storage type needs its explicit
// instantiation here to be linkable elsewhere.
#define TOVRA_REDUCE_TYPES(T)                                                                                        \
    template HandleRef VulkanModule<T>::createReduceHandle(MemoryRef, MemoryRef, DnnReduceMode, bool, unsigned);    \
    template void VulkanModule<T>::reduce(HandleRef);                                                                \
    template bool VulkanModule<T>::canExecuteReduce(Spec, Spec, DnnReduceMode, bool, unsigned);

TOVRA_REDUCE_TYPES(float)
TOVRA_REDUCE_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
