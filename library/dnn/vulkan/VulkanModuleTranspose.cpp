/*
 * Permutes the axes of a tensor by a plain buffer copy, an element-wise shader or a shader working
 * on 8 x 8 tiles. planTranspose reduces the permutation to as few axes as possible and picks one
 * of the three; transposeKernel turns the plan into macro values and group counts. storageWindows
 * cuts tensors too large for one binding into aligned windows, for which windowDeclarations,
 * windowSetter and windowGetter generate the shader text. createTransposeHandle joins these parts
 * and records the result, and canExecuteTranspose runs the same planning and window checks without
 * recording.
 */
#include "dnn/vulkan/VulkanModuleTranspose.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// The kernels reach the buffers through these two functions alone, so how many windows a tensor is
// split into does not concern the kernels' own index arithmetic. The generated bodies use the
// parameter names index and value.
const char* const accessors =
    "void dst_setter(uint index, $FLOAT$ value) {\n$DST_SETTER$}\n"
    "$FLOAT$ src_getter(uint index) {\n$SRC_GETTER$}\n";

// Walks the destination linearly, takes the index apart into coordinates and sums them with the
// source strides. When there are more elements than invocations, each invocation strides on by the
// global size: with 10 elements and 4 invocations, invocation 1 handles elements 1, 5 and 9.
const std::string transpose_naive_kernel = std::string(
    "#version 450\n$EXTENSION$\n$BUFFERS$") + accessors +
    "layout(local_size_x = $WORK_GROUP_SIZE$) in;\n"
    "void main()\n{\n"
    "#if $N$ > $GLOBAL_SIZE$\n"
    "    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u)\n"
    "#else\n"
    "    uint tid = gl_GlobalInvocationID.x;\n"
    "    if (tid < $N$u)\n"
    "#endif\n"
    "    {\n"
    "        uint ox = tid % $DST_X$u;\n"
    "#if $DIM$ > 2\n"
    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
    "#if $DIM$ > 3\n"
    "        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "#else\n"
    "        uint oz = (tid / $DST_X$u) / $DST_Y$u;\n"
    "        uint ow = 0u;\n"
    "#endif\n"
    "#else\n"
    "        uint oy = tid / $DST_X$u;\n"
    "        uint oz = 0u;\n"
    "        uint ow = 0u;\n"
    "#endif\n"
    "        $FLOAT$ value = src_getter(ow * $STRIDE_W$u + oz * $STRIDE_Z$u + oy * $STRIDE_Y$u + ox * $STRIDE_X$u);\n"
    "        dst_setter(tid, value);\n"
    "    }\n}\n";

// A workgroup handles one tile: x runs along the source's innermost axis and y along the
// destination's. Coordinates past the edge are clamped, so surplus invocations rewrite an edge
// element with the same value. In the shared variant, invocation (lx, ly) loads its element into
// s[ly][lx] and stores s[lx][ly] at the swapped position, which needs a square group. The first
// barrier completes the loads before the stores, the second keeps a further loop round from
// overwriting s too early.
const std::string transpose_block_kernel = std::string(
    "#version 450\n$EXTENSION$\n"
    "#define OUTER_DIM $OUTER_DIM$\n"
    "#define OUTER_SIZE_X $OUTER_SIZE_X$\n"
    "#define OUTER_SIZE_Y $OUTER_SIZE_Y$\n"
    "#define INNER_SIZE_X $INNER_SIZE_X$\n"
    "#define INNER_SIZE_Y $INNER_SIZE_Y$\n"
    "#define OUTER_SRC_STRIDE_X $OUTER_SRC_STRIDE_X$\n"
    "#define OUTER_SRC_STRIDE_Y $OUTER_SRC_STRIDE_Y$\n"
    "#define INNER_SRC_STRIDE_Y $INNER_SRC_STRIDE_Y$\n"
    "#define OUTER_DST_STRIDE_X $OUTER_DST_STRIDE_X$\n"
    "#define OUTER_DST_STRIDE_Y $OUTER_DST_STRIDE_Y$\n"
    "#define INNER_DST_STRIDE_X $INNER_DST_STRIDE_X$\n"
    "#define BLOCK_UNIT $BLOCK_UNIT$\n"
    "#define INNER_SRC_STRIDE_X 1\n"
    "#define INNER_DST_STRIDE_Y 1\n"
    "#define OUTER_SIZE_TOTAL (OUTER_SIZE_X * OUTER_SIZE_Y)\n"
    "#define INNER_BLOCK_COUNT_X ((INNER_SIZE_X + BLOCK_UNIT - 1) / BLOCK_UNIT)\n"
    "#define INNER_BLOCK_COUNT_Y ((INNER_SIZE_Y + BLOCK_UNIT - 1) / BLOCK_UNIT)\n"
    "#define INNER_BLOCK_COUNT_TOTAL (INNER_BLOCK_COUNT_X * INNER_BLOCK_COUNT_Y)\n"
    "$BUFFERS$") + accessors +
    "#if $USE_SHARED$\n"
    "layout(local_size_x = $LOCAL_SIZE$, local_size_y = $LOCAL_SIZE$) in;\n"
    "shared $FLOAT$ s[$LOCAL_SIZE$][$LOCAL_SIZE$ + 1];\n"
    "#else\n"
    "layout(local_size_x = $LOCAL_SIZE_X$, local_size_y = $LOCAL_SIZE_Y$) in;\n"
    "#endif\n"
    "void main()\n{\n"
    "#if OUTER_SIZE_TOTAL > $DISPATCH_Y$\n"
    "    for (uint yid = gl_WorkGroupID.y; yid < OUTER_SIZE_TOTAL; yid += $DISPATCH_Y$u)\n"
    "#else\n"
    "    uint yid = gl_WorkGroupID.y;\n"
    "    if (yid < OUTER_SIZE_TOTAL)\n"
    "#endif\n"
    "    {\n"
    "#if OUTER_DIM > 1\n"
    "        uint outer_x = yid % OUTER_SIZE_X;\n"
    "        uint outer_y = yid / OUTER_SIZE_X;\n"
    "#else\n"
    "        uint outer_x = yid;\n"
    "        uint outer_y = 0u;\n"
    "#endif\n"
    "        uint src_offset = OUTER_SRC_STRIDE_X * outer_x + OUTER_SRC_STRIDE_Y * outer_y;\n"
    "        uint dst_offset = OUTER_DST_STRIDE_X * outer_x + OUTER_DST_STRIDE_Y * outer_y;\n"
    "#if INNER_BLOCK_COUNT_TOTAL > $DISPATCH_X$\n"
    "        for (uint xid = gl_WorkGroupID.x; xid < INNER_BLOCK_COUNT_TOTAL; xid += $DISPATCH_X$u)\n"
    "#else\n"
    "        uint xid = gl_WorkGroupID.x;\n"
    "        if (xid < INNER_BLOCK_COUNT_TOTAL)\n"
    "#endif\n"
    "        {\n"
    "            uint bx = xid % INNER_BLOCK_COUNT_X;\n"
    "            uint by = xid / INNER_BLOCK_COUNT_X;\n"
    "            uint lx = gl_LocalInvocationID.x;\n"
    "            uint ly = gl_LocalInvocationID.y;\n"
    "            uint x = min(INNER_SIZE_X - 1u, bx * BLOCK_UNIT + lx);\n"
    "            uint y = min(INNER_SIZE_Y - 1u, by * BLOCK_UNIT + ly);\n"
    "            uint spos = x * INNER_SRC_STRIDE_X + y * INNER_SRC_STRIDE_Y + src_offset;\n"
    "#if $USE_SHARED$\n"
    "            uint xd = min(INNER_SIZE_X - 1u, bx * BLOCK_UNIT + ly);\n"
    "            uint yd = min(INNER_SIZE_Y - 1u, by * BLOCK_UNIT + lx);\n"
    "            uint dpos = xd * INNER_DST_STRIDE_X + yd * INNER_DST_STRIDE_Y + dst_offset;\n"
    "            s[ly][lx] = src_getter(spos);\n"
    "            barrier();\n"
    "            dst_setter(dpos, s[lx][ly]);\n"
    "            barrier();\n"
    "#else\n"
    "            uint dpos = x * INNER_DST_STRIDE_X + y * INNER_DST_STRIDE_Y + dst_offset;\n"
    "            dst_setter(dpos, src_getter(spos));\n"
    "#endif\n"
    "        }\n"
    "    }\n}\n";

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleTranspose";

// planTranspose raises this for a permutation it can't accept, and canExecuteTranspose catches the
// same exception type to answer false.
[[noreturn]] void unexpectedAxis() { throw Util::Exceptions::TovraInternalLogicError("Unexpected axis"); }

// The storage range the module binds at most (256 MiB on Qualcomm).
uint64_t rangeLimit(const VkPhysicalDeviceProperties& device) {
    uint64_t range = device.limits.maxStorageBufferRange;
    if (device.vendorID == 0x5143)
        range = std::min<uint64_t>(range, 0x10000000);
    return range;
}

// Windows the transpose binds when it runs a kernel, or none for a copy.
uint64_t windowsNeeded(const TransposePlan& plan, const StorageWindows& windows) {
    return plan.kind == TransposePlan::Kind::Copy ? 0 : windows.count;
}

}  // namespace

// perm[i] names the source axis that feeds destination axis i, counted from the outermost. Inside,
// axes are numbered the same way, so x becomes rank - 1. Example used below: a source of 2 x 4 x 5
// x 3 and perm W, X, Z, Y give P = 0, 3, 1, 2 and a destination D = 2, 3, 4, 5.
TransposePlan planTranspose(const _DnnShape& dst, const DnnAxis* perm) {
    TransposePlan plan;
    const unsigned rank = std::min<unsigned>(dst.dim, 4);
    if (rank == 0)
        return plan;
    uint32_t P[4], D[4];
    bool named[4] = {false, false, false, false};
    for (unsigned i = 0; i < rank; ++i) {
        int axis;
        switch (perm[i]) {
        case DNN_AXIS_X: axis = static_cast<int>(rank) - 1; break;
        case DNN_AXIS_Y: axis = static_cast<int>(rank) - 2; break;
        case DNN_AXIS_Z: axis = static_cast<int>(rank) - 3; break;
        case DNN_AXIS_W: axis = static_cast<int>(rank) - 4; break;
        default: unexpectedAxis();
        }
        // Z in a tensor of rank 2 gives -1 and is refused, as is an axis named twice. What passes
        // is therefore a true permutation, and later steps can index with P unchecked.
        if (axis < 0 || named[axis])
            unexpectedAxis();
        named[axis] = true;
        P[i] = static_cast<uint32_t>(axis);
    }
    const uint32_t extents[4] = {dst.x, dst.y, dst.z, dst.w};
    // The shape stores x, the innermost extent, first, while D runs from the outermost axis
    // inwards.
    for (unsigned i = 0; i < rank; ++i)
        D[i] = extents[rank - 1 - i];

    // Drop the axes of size 1; the kept source axes are renumbered densely.
    bool keptSource[4] = {false, false, false, false};
    for (unsigned i = 0; i < rank; ++i)
        keptSource[P[i]] = D[i] != 1;
    // If source axis 1 of four has size 1, axes 0, 2 and 3 become 0, 1 and 2. Closing the gap lets
    // the former axes 0 and 2 count as neighbours in the merge.
    uint32_t renumber[4] = {0, 0, 0, 0};
    for (unsigned s = 0, c = 0; s < rank; ++s)
        if (keptSource[s])
            renumber[s] = c++;
    uint32_t size[4], source[4];
    unsigned kept = 0;
    for (unsigned i = 0; i < rank; ++i)
        if (D[i] != 1) {
            size[kept] = D[i];
            source[kept] = renumber[P[i]];
            ++kept;
        }

    // Merge destination neighbours whose source axes follow each other.
    uint32_t runStart[4], runLength[4], runSize[4];
    unsigned runs = 0;
    for (unsigned k = 0; k < kept; ++k) {
        // In the example the sources are 0, 3, 1, 2. The last two follow each other, so their
        // sizes 4 and 5 fuse into one run of 20, leaving runs of 2, 3 and 20 that start at source
        // axes 0, 3 and 1.
        if (runs > 0 && source[k] == runStart[runs - 1] + runLength[runs - 1]) {
            runSize[runs - 1] *= size[k];
            ++runLength[runs - 1];
        } else {
            runStart[runs] = source[k];
            runLength[runs] = 1;
            runSize[runs] = size[k];
            ++runs;
        }
    }
    plan.rank = runs;
    // Merging leaves gaps in the run starts, so the new source axis is the number of runs starting
    // below this one. Starts 0, 3, 1 become perm 0, 2, 1.
    for (unsigned k = 0; k < runs; ++k) {
        uint32_t below = 0;
        for (unsigned j = 0; j < runs; ++j)
            below += runStart[j] < runStart[k];
        plan.sizes[k] = runSize[k];
        plan.perm[k] = below;
    }
    // With one run or none the elements keep their order in memory, so the kind and the strides
    // stay at their defaults.
    if (runs <= 1)
        return plan;

    uint32_t sourceSize[4], sourceStride[4];
    // The source's extents come from the destination's, placed by perm, so no source shape is
    // needed. In the example the source is 2 x 20 x 3 with strides 60, 3, 1, and the destination
    // strides are 60, 20, 1.
    for (unsigned k = 0; k < runs; ++k)
        sourceSize[plan.perm[k]] = plan.sizes[k];
    sourceStride[runs - 1] = 1;
    for (int s = static_cast<int>(runs) - 2; s >= 0; --s)
        sourceStride[s] = sourceStride[s + 1] * sourceSize[s + 1];
    plan.dstStride[runs - 1] = 1;
    for (int k = static_cast<int>(runs) - 2; k >= 0; --k)
        plan.dstStride[k] = plan.dstStride[k + 1] * plan.sizes[k + 1];
    // Source distance for one step along destination axis k: 60, 1 and 3 in the example.
    for (unsigned k = 0; k < runs; ++k)
        plan.srcStride[k] = sourceStride[plan.perm[k]];
    // If the innermost axis is the same on both sides, neighbours stay neighbours and the linear
    // walk suffices. Otherwise one side would be read or written with large strides, which the
    // tiles keep local. The example ends in source axis 1 rather than 2 and is tiled.
    plan.kind = plan.perm[runs - 1] == runs - 1 ? TransposePlan::Kind::Plain : TransposePlan::Kind::Tiled;
    return plan;
}

// Expects a plan of two or more runs, as the copy has no kernel. A Plain plan has at least three,
// since two runs in source order would have been merged, so the indices r - 1 and r - 2 below are
// valid.
TransposeKernel transposeKernel(const TransposePlan& plan, uint32_t elements, const VkPhysicalDeviceProperties& device) {
    const VkPhysicalDeviceLimits& limits = device.limits;
    const uint64_t CX = limits.maxComputeWorkGroupCount[0], CY = limits.maxComputeWorkGroupCount[1];
    const unsigned r = plan.rank;
    const uint32_t* D = plan.sizes;
    const uint32_t* SS = plan.srcStride;
    const uint32_t* DS = plan.dstStride;
    auto text = [](uint64_t v) { return std::to_string(v); };
    TransposeKernel kernel;
    std::vector<std::pair<std::string, std::string>>& m = kernel.macros;
    if (plan.kind == TransposePlan::Kind::Plain) {
        const WorkDispatch launch =
            launchFor(elements, limits.maxComputeWorkGroupSize[0], CX, device.vendorID);
        // Absent axes get 0, so that no macro stays in the text; the kernel's DIM branches skip
        // the extents that don't exist.
        m = {{"$N$", text(elements)},
             {"$GLOBAL_SIZE$", text(launch.size * launch.count)},
             {"$WORK_GROUP_SIZE$", text(launch.size)},
             {"$DIM$", text(r)},
             {"$DST_X$", text(D[r - 1])},
             {"$DST_Y$", text(D[r - 2])},
             {"$DST_Z$", text(r >= 3 ? D[r - 3] : 0)},
             {"$STRIDE_X$", text(SS[r - 1])},
             {"$STRIDE_Y$", text(SS[r - 2])},
             {"$STRIDE_Z$", text(r >= 3 ? SS[r - 3] : 0)},
             {"$STRIDE_W$", text(r == 4 ? SS[r - 4] : 0)}};
        kernel.groupsX = static_cast<uint32_t>(launch.count);
        return kernel;
    }
    // E is the destination's innermost axis and L the destination axis that carries the source's
    // innermost one. They differ in a tiled plan, and together they span the tile plane.
    const unsigned E = r - 1;
    unsigned L = 0;
    for (unsigned k = 0; k < r; ++k)
        if (plan.perm[k] == r - 1)
            L = k;
    // At most two axes remain besides E and L, as the rank is at most 4. The inner one becomes
    // outer x and the other outer y; a missing one has extent 1 and stride 0.
    std::vector<unsigned> outer;
    for (unsigned k = 0; k < E; ++k)
        if (k != L)
            outer.push_back(k);
    const bool o1 = !outer.empty(), o0 = outer.size() == 2;
    const unsigned a1 = o1 ? outer.back() : 0, a0 = o0 ? outer.front() : 0;
    const uint64_t outerX = o1 ? D[a1] : 1, outerY = o0 ? D[a0] : 1;
    const uint64_t innerX = D[L], innerY = D[E];
    // Partial tiles count as whole ones. The example has innerX = 3 and innerY = 20, hence 1 * 3 =
    // 3 tiles for each of its 2 outer steps.
    const uint64_t tiles = ((innerX + 7) / 8) * ((innerY + 7) / 8);
    // Groups are capped at the device's limits and the shader loops over the rest. With 100000
    // tiles and a limit of 65535, group 0 takes tiles 0 and 65535, while group 34465 takes just
    // its own.
    const uint64_t dispatchY = std::min(outerX * outerY, CY), dispatchX = std::min(tiles, CX);
    m = {{"$OUTER_DIM$", text(o0 ? 2 : 1)},
         {"$OUTER_SIZE_X$", text(outerX)},
         {"$OUTER_SIZE_Y$", text(outerY)},
         {"$INNER_SIZE_X$", text(innerX)},
         {"$INNER_SIZE_Y$", text(innerY)},
         {"$OUTER_SRC_STRIDE_Y$", text(o0 ? SS[a0] : 0)},
         {"$OUTER_DST_STRIDE_Y$", text(o0 ? DS[a0] : 0)},
         {"$OUTER_SRC_STRIDE_X$", text(o1 ? SS[a1] : 0)},
         {"$OUTER_DST_STRIDE_X$", text(o1 ? DS[a1] : 0)},
         {"$INNER_SRC_STRIDE_Y$", text(SS[E])},
         {"$INNER_DST_STRIDE_X$", text(DS[L])},
         {"$BLOCK_UNIT$", "8"},
         {"$DISPATCH_Y$", text(dispatchY)},
         {"$DISPATCH_X$", text(dispatchX)}};
    // A side is shorter than 8 only if the whole extent is, and then there is a single tile along
    // it, so the smaller group still covers everything. The shared variant takes the longer side
    // for both directions and leaves the excess to the clamping.
    const uint64_t lx = std::min<uint64_t>(innerX, 8), ly = std::min<uint64_t>(innerY, 8);
    // Shared-memory tiles on NVIDIA and AMD, direct copies elsewhere; the
    // other branch's sizes are filled too, so that no macro stays in the text.
    const bool shared = device.vendorID == 0x10DE || device.vendorID == 0x1002;
    m.push_back({"$LOCAL_SIZE$", text(std::max(lx, ly))});
    m.push_back({"$LOCAL_SIZE_X$", text(lx)});
    m.push_back({"$LOCAL_SIZE_Y$", text(ly)});
    m.push_back({"$USE_SHARED$", shared ? "1" : "0"});
    kernel.groupsX = static_cast<uint32_t>(dispatchX);
    kernel.groupsY = static_cast<uint32_t>(dispatchY);
    return kernel;
}

StorageWindows storageWindows(const VkPhysicalDeviceProperties& device, uint64_t elements, uint64_t elementSize) {
    StorageWindows w;
    const uint64_t alignment = std::max<uint64_t>(device.limits.minStorageBufferOffsetAlignment, 1);
    // Least common multiple of alignment and element size. A window that is a multiple of it
    // starts at a valid binding offset and never cuts an element in two.
    const uint64_t unit = alignment / std::gcd(alignment, elementSize) * elementSize;
    const uint64_t range = rangeLimit(device);
    w.window = range - range % unit;
    // A range below one unit holds no window; leaving here also avoids dividing by zero below.
    if (w.window == 0)
        return w;
    w.threshold = w.window / elementSize;
    const uint64_t bytes = elements * elementSize;
    // With 4-byte elements and a range of 268435456 bytes the threshold is 67108864 elements, and
    // 100000000 elements need 2 windows. The lower bound of 1 keeps a binding even for zero bytes.
    w.count = std::max<uint64_t>((bytes + w.window - 1) / w.window, 1);
    const VkPhysicalDeviceLimits& l = device.limits;
    // Source and destination each take count bindings in the same stage and set, hence the factor
    // 2.
    w.bindable = bytes < (uint64_t(1) << 32) && 2 * w.count <= l.maxPerStageDescriptorStorageBuffers &&
                 2 * w.count <= l.maxDescriptorSetStorageBuffers;
    return w;
}

// Destination windows take bindings 0 to count - 1 and source windows the next count.
// createTransposeHandle binds its ranges in this same order, so the two must change together.
std::string windowDeclarations(uint64_t count) {
    std::string text;
    for (uint64_t k = 0; k < count; ++k)
        text += "layout(std430, binding = " + std::to_string(k) + ") writeonly buffer Dst" + std::to_string(k) +
                "\n{\n    $FLOAT$ data[];\n} dst" + std::to_string(k) + ";\n";
    for (uint64_t k = 0; k < count; ++k)
        text += "layout(std430, binding = " + std::to_string(count + k) + ") readonly buffer Src" +
                std::to_string(k) + "\n{\n    $FLOAT$ data[];\n} src" + std::to_string(k) + ";\n";
    return text;
}

namespace {

// if / else-if / else over the windows; access(k, index) is window k's statement.
template <class F>
std::string windowBody(uint64_t count, F access) {
    // With one window the index is used directly. With three, an index below the threshold T goes
    // to window 0, one below 2 * T to window 1 as index - T, and the rest to window 2 as index - 2
    // * T. The threshold stays a macro here and is filled in by the caller.
    if (count <= 1)
        return "\t" + access(0, "index") + "\n";
    std::string text = "\tif (index < $THRESHOLD$) {\n\t\t" + access(0, "index") + "\n\t}\n";
    for (uint64_t k = 1; k + 1 < count; ++k)
        text += "\telse if (index <" + std::to_string(k + 1) + "* $THRESHOLD$) {\n\t\t" +
                access(k, "index - " + std::to_string(k) + " * $THRESHOLD$ ") + "\n\t}\n";
    text += "\telse {\n\t\t" + access(count - 1, "index - " + std::to_string(count - 1) + " * $THRESHOLD$ ") +
            "\n\t}\n";
    return text;
}

}  // namespace

std::string windowSetter(uint64_t count) {
    return windowBody(count, [](uint64_t k, const std::string& i) {
        return "dst" + std::to_string(k) + ".data[" + i + "] = value;";
    });
}

std::string windowGetter(uint64_t count) {
    return windowBody(count, [](uint64_t k, const std::string& i) {
        return "return src" + std::to_string(k) + ".data[" + i + "];";
    });
}

template <class T>
HandleRef VulkanModule<T>::createTransposeHandle(MemoryRef dst, MemoryRef src, const DnnAxis* permutation) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src);
    const _DnnShape shape = out->getMemoryShape();
    if (shape.dim != 0 && permutation == nullptr)
        unexpectedAxis();
    const TransposePlan plan = planTranspose(shape, permutation);
    const uint64_t elements = static_cast<uint32_t>(out->getMemoryLength());
    if (elements == 0)
        throw TovraUnsupportDnnLayer("Transpose", "Vulkan transpose of a destination without elements");
    // The plan is derived from the destination's shape alone, so equal counts are what keeps the
    // source reads and the copy within the source buffer.
    if (static_cast<uint32_t>(in->getMemoryLength()) != elements)
        throw TovraUnsupportDnnLayer("Transpose", "Vulkan transpose of tensors of different element counts");
    const VkPhysicalDeviceProperties& device = context.properties.properties;
    const StorageWindows windows = storageWindows(device, elements, sizeof(T));
    if (elements * sizeof(T) >= (uint64_t(1) << 32))
        throw TovraUnsupportDnnLayer("Transpose", "Vulkan transpose of a tensor of 4 GiB or more");
    if (windowsNeeded(plan, windows) != 0 && !windows.bindable)
        throw TovraUnsupportDnnLayer("Transpose", "Vulkan transpose needing more storage windows than bindable");

    LayerRecording<T> recording(*this);
    if (plan.kind == TransposePlan::Kind::Copy) {
        const VkCommandBuffer cmd = recording.commands();
        // The copy asks for transfer access and the transfer stage on both buffers, unlike the
        // shader path, which goes through read and write of the recording.
        const VkBuffer from = in->getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, false);
        const VkBuffer to = out->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        recording.transfer([&](VkCommandBuffer c) {
            const VkBufferCopy region{0, 0, elements * sizeof(T)};
            VulkanResource::instance()->dispatch().vkCmdCopyBuffer(c, from, to, 1, &region);
        });
        return recording.finish(SOURCE, 339, out, {dst, src});
    }

    std::string text = plan.kind == TransposePlan::Kind::Plain ? transpose_naive_kernel : transpose_block_kernel;
    const TransposeKernel kernel = transposeKernel(plan, static_cast<uint32_t>(elements), device);
    for (const auto& macro : kernel.macros)
        replaceMacro(text, macro.first, macro.second);
    const uint64_t n = windows.count;
    // The order matters: the generated accessors bring in new THRESHOLD macros, so the threshold
    // is replaced after them. Their FLOAT macros are still in the text when it goes to
    // buildShader.
    replaceMacro(text, "$BUFFERS$", windowDeclarations(n));
    replaceMacro(text, "$DST_SETTER$", windowSetter(n));
    replaceMacro(text, "$SRC_GETTER$", windowGetter(n));
    replaceMacro(text, "$THRESHOLD$", std::to_string(windows.threshold));
    recording.pass(buildShader<T, T>("Transpose", context, text), static_cast<uint32_t>(2 * n));
    const uint64_t bytes = elements * sizeof(T);
    const VkBuffer to = recording.write(*out);
    // The last window is cut to the bytes that remain: 400000000 bytes in windows of 268435456
    // leave 131564544 for window 1.
    for (uint64_t k = 0; k < n; ++k)
        recording.bind(static_cast<uint32_t>(k), to, k * windows.window, std::min(windows.window, bytes - k * windows.window));
    const VkBuffer from = recording.read(*in);
    for (uint64_t k = 0; k < n; ++k)
        recording.bind(static_cast<uint32_t>(n + k), from, k * windows.window,
                       std::min(windows.window, bytes - k * windows.window));
    recording.dispatch(kernel.groupsX, kernel.groupsY);
    return recording.finish(SOURCE, 493, out, {dst, src});
}

template <class T>
void VulkanModule<T>::transpose(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteTranspose(Spec dst, Spec src, const DnnAxis* permutation) {
    // These tests match the conditions under which createTransposeHandle throws, so its refusals
    // show up here as false.
    const uint64_t elements = dst.shape.len;
    if (elements == 0 || src.shape.len != dst.shape.len || elements * sizeof(T) >= (uint64_t(1) << 32))
        return false;
    if (dst.shape.dim != 0 && permutation == nullptr)
        return false;
    TransposePlan plan;
    // A bad permutation is an ordinary negative answer for this query, so the planner's exception
    // ends here.
    try {
        plan = planTranspose(dst.shape, permutation);
    } catch (const Util::Exceptions::TovraInternalLogicError&) {
        return false;
    }
    const StorageWindows windows = storageWindows(context.properties.properties, elements, sizeof(T));
    return windowsNeeded(plan, windows) == 0 || windows.bindable;
}

// The member templates are defined in this source file, so both element types are instantiated
// here for callers elsewhere to link against.
template HandleRef VulkanModule<float>::createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*);
template HandleRef VulkanModule<unsigned short>::createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*);
template void VulkanModule<float>::transpose(HandleRef);
template void VulkanModule<unsigned short>::transpose(HandleRef);
template bool VulkanModule<float>::canExecuteTranspose(Spec, Spec, const DnnAxis*);
template bool VulkanModule<unsigned short>::canExecuteTranspose(Spec, Spec, const DnnAxis*);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
