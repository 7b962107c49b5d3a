/*
 * Chooses, records and runs general matrix products, and maps the inner product onto them.
 * chooseGemm sorts a product into a family by its extents and the device's limits; makeGemmHandle
 * then checks the tensor sizes, makes the handle of that family and registers it. The vector,
 * blocked and plain families are recorded once, at creation. The split-K and Adreno families keep
 * intermediate data in the context's scratch memory, so their handles are recorded again when that
 * memory has changed. For this reason gemm() calls setup before it submits the handle's command
 * buffers in order.
 */
#include "dnn/vulkan/VulkanModuleGemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_gemm_kernels.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleGemm";
const char* const LAYER = "Gemm";
const char* const TOO_LARGE = "currently can't execute large gemm.";

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraUnsupportDnnLayer;

// Rounds up: 33 by 32 gives 2. The divisor must not be zero.
uint64_t ceilDiv64(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// |x - 1| < 1e-5 counts as one; NaN does not.
bool notOne(float x) { return !(std::fabs(x - 1.0f) < 1e-5f); }

// Copies the bit pattern, so that a scalar reaches the shader text as an integer and no decimal
// form can round it: 1.0f becomes 1065353216. Infinities and NaN, which have no GLSL literal, pass
// the same way.
uint32_t bitsOf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

// The two switches are written as 0 or 1. A NaN scalar sets its switch to 1, because notOne
// negates a comparison that fails for NaN.
void fillScalars(std::string& text, float alpha, float beta) {
    fillMacro(text, "$ALPHA$", bitsOf(alpha));
    fillMacro(text, "$BETA$", bitsOf(beta));
    replaceMacro(text, "$ALPHA_NOT_EQ_ONE$", notOne(alpha) ? "1" : "0");
    replaceMacro(text, "$BETA_NOT_EQ_ONE$", notOne(beta) ? "1" : "0");
}

// The length is widened before the multiplication: 2^30 floats give 4 GiB instead of wrapping to
// zero in 32 bits.
template <class T>
VkDeviceSize wholeBytes(const VulkanMemory<T>& m) {
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

template <class T>
uint64_t countOf(const VulkanMemory<T>& m) {
    return static_cast<uint32_t>(m.getMemoryLength());
}

// The highest slab of an operand that an output slab reads, plus one.
uint64_t slabsRead(const _DnnShape& operand, const _DnnShape& dst) {
    // An extent of 1 is shared by all output slabs, so its index stays 0. For an output of z = 3,
    // w = 2, an operand of z = 3, w = 1 gives 0 * 3 + 2 + 1 = 3 slabs, and one of z = 3, w = 2
    // gives 1 * 3 + 2 + 1 = 6. The output's extents must not be zero, or the subtraction wraps;
    // checkExtents refuses an empty destination before it calls this.
    const uint64_t w = operand.w == 1 ? 0 : uint64_t(dst.w) - 1, z = operand.z == 1 ? 0 : uint64_t(dst.z) - 1;
    return w * operand.z + z + 1;
}

// The operands of one product, locked for a build or a recording.
template <class T>
struct GemmTensors {
    // c is empty for a product without an addend, and the recorders test it to choose the number
    // of bindings. The shared pointers keep the tensors alive while their buffers are being bound.
    std::shared_ptr<VulkanMemory<T>> dst, a, b, c;
};

template <class T>
GemmTensors<T> lockGemmTensors(const VulkanModule<T>& module, const MemoryRef& dst, const MemoryRef& a,
                               const MemoryRef& b, const MemoryRef& c) {
    GemmTensors<T> t;
    t.dst = module.lockMemory(dst);
    t.a = module.lockMemory(a);
    t.b = module.lockMemory(b);
    t.c = optionalMemory(module, c);
    return t;
}

// Every element the kernels of the family read or write lies inside its
// tensor; refuses the product otherwise, so that it runs on the CPU.
template <class T>
void checkExtents(const GemmTensors<T>& t, GemmKind kind, uint64_t M, uint64_t N, uint64_t K) {
    const _DnnShape& d = t.dst->getMemoryShape();
    const uint64_t batch = uint64_t(d.z) * d.w;
    // M and N come from the caller and not from the shape, because an inner product folds several
    // axes into them.
    if (countOf(*t.dst) == 0 || M == 0 || N == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: an empty destination");
    if (batch * M * N > countOf(*t.dst))
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: a destination smaller than its product");
    // A slab of A holds M * K elements and a slab of B holds K * N whichever way it is stored, so
    // one test serves the transposed and the plain order.
    if (slabsRead(t.a->getMemoryShape(), d) * M * K > countOf(*t.a) ||
        slabsRead(t.b->getMemoryShape(), d) * K * N > countOf(*t.b))
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: an operand smaller than its product");
    if (!t.c)
        return;
    const _DnnShape& c = t.c->getMemoryShape();
    const uint64_t count = countOf(*t.c);
    // The vector families read either one value or one per output. The others derive the broadcast
    // from C's x and y: with M = 3 and N = 4, a C of x = 1, y = 3 needs 3 elements, one of x = 4,
    // y = 1 needs 4, and one that spans both axes needs 12.
    uint64_t needed;
    if (kind == GemmKind::Gemv || kind == GemmKind::BatchedGemv)
        needed = count == 1 ? 1 : batch * N;
    else
        needed = c.x == 1 && c.y == 1 ? 1 : c.y == 1 ? N : c.x == 1 ? M : M * N;
    if (count < needed)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: an addend smaller than its broadcast");
}

// Dispatches spread over command buffers of at most perBuffer dispatches;
// the first dispatch of each buffer holds it. Until kept, dropping the
// recording releases what it made and gives the tensors back their copy
// states.
template <class T>
class MultiRecording {
public:
    // sequential is passed on for the first command buffer only; scratch asks for a barrier at the
    // head of every buffer this recording begins.
    MultiRecording(VulkanContext& context, uint32_t perBuffer, bool sequential, bool scratch)
        : context(context), perBuffer(perBuffer), sequential(sequential), scratch(scratch) {}
    // A command buffer with a dispatch belongs to the pass that holds it. What is left to release
    // here is a buffer that was begun but has no holder, as when something throws between
    // commands() and the first dispatch.
    ~MultiRecording() {
        if (open != VK_NULL_HANDLE && !held) {
            std::lock_guard<std::mutex> lock(context.releaseMutex);
            context.releaseCommandBuffers.push_back(open);
        }
    }
    // Returns the buffer being filled and begins one if none is open, so it can be called at any
    // point of a recording. held and count start afresh with each new buffer.
    VkCommandBuffer commands() {
        if (open == VK_NULL_HANDLE) {
            open = beginCommandBuffer(context.device, context.commandPool, first && sequential);
            first = false;
            held = false;
            count = 0;
            // Earlier submitted work may still use the scratch memory.
            if (scratch)
                recordScratchBarrier(open);
        }
        return open;
    }
    // Before the buffers of the next dispatch are taken: a full command
    // buffer is ended and the next one begun.
    void nextDispatch() {
        // The limit is tested before the tensor buffers are fetched, because getInputBuffer and
        // getOutputBuffer are given the command buffer. If the switch came after them, they would
        // have worked on one buffer and the dispatch would land in the next. Callers must
        // therefore ask commands() again after this call.
        if (open != VK_NULL_HANDLE && count >= perBuffer) {
            error_check(convolutionDispatch().vkEndCommandBuffer(open), SOURCE, __LINE__);
            open = VK_NULL_HANDLE;
        }
        commands();
    }
    void dispatch(const std::shared_ptr<VulkanHandle<T>>& pass, SetWrites& writes, uint32_t groups) {
        VkCommandBuffer cmd = commands();
        // The set has to be written before it is bound: updating a descriptor set after the bind
        // would invalidate the recorded command buffer.
        writes.update(context.device);
        bindAndDispatch(cmd, pass->pipeline, pass->pipelineLayout, pass->descriptorSet, groups, 1, 1);
        // The first pass in a buffer carries the buffer and the later ones do not, so submitted()
        // lists each command buffer once.
        if (!held) {
            pass->commandBuffer = cmd;
            held = true;
        }
        ++count;
        kernels.push_back(pass);
    }
    // Closes the last buffer and gives the passes away, so the recording is finished after this
    // call. states.keep() follows the end of the command buffer; if that call fails, the copy
    // states are still restored.
    std::vector<std::shared_ptr<VulkanHandle<T>>> end(int line) {
        if (open != VK_NULL_HANDLE) {
            error_check(convolutionDispatch().vkEndCommandBuffer(open), SOURCE, line);
            open = VK_NULL_HANDLE;
        }
        states.keep();
        // The first pass carries the tensor buffers of the whole recording, and keepKernels copies
        // them from there to the handle.
        if (!kernels.empty())
            kernels.front()->boundBuffers = states.used();
        return std::move(kernels);
    }

    CopyStateGuard<T> states;

private:
    VulkanContext& context;
    uint32_t perBuffer;
    bool sequential, scratch;
    bool first = true, held = false;
    uint32_t count = 0;
    VkCommandBuffer open = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<VulkanHandle<T>>> kernels;
};

// The recorded dispatches become the handle's, with the tensor buffers
// they use.
template <class T>
void keepKernels(GemmHandle<T>& handle, std::vector<std::shared_ptr<VulkanHandle<T>>> kernels) {
    handle.kernels = std::move(kernels);
    if (!handle.kernels.empty())
        handle.boundBuffers = handle.kernels.front()->boundBuffers;
}

// The plain and the 2-D blocked kernel: one pipeline, one dispatch.
template <class T>
std::vector<std::shared_ptr<VulkanHandle<T>>> recordTiled(VulkanModule<T>& module, const GemmTensors<T>& t,
                                                          bool blocked, float alpha, float beta, bool transA,
                                                          bool transB, uint32_t M, uint32_t N, uint32_t K) {
    VulkanContext& context = module.getContext();
    const GemmDevice dev = GemmDevice::of(context);
    const _DnnShape& d = t.dst->getMemoryShape();
    const _DnnShape& a = t.a->getMemoryShape();
    const _DnnShape& b = t.b->getMemoryShape();
    // Both texts share the shape macros filled here; the branch below adds those of the block
    // layout.
    std::string text = blocked ? gemm_2d_blocking_kernel : gemm_kernel;
    fillMacro(text, "$M$", M);
    fillMacro(text, "$N$", N);
    fillMacro(text, "$K$", K);
    replaceMacro(text, "$TRANS_A$", transA ? "1" : "0");
    replaceMacro(text, "$TRANS_B$", transB ? "1" : "0");
    fillMacro(text, "$A_Z$", a.z);
    fillMacro(text, "$A_W$", a.w);
    fillMacro(text, "$B_Z$", b.z);
    fillMacro(text, "$B_W$", b.w);
    fillMacro(text, "$DST_Z$", d.z);
    fillMacro(text, "$DST_W$", d.w);
    replaceMacro(text, "$HAS_C$", t.c ? "1" : "0");
    fillMacro(text, "$C_X$", t.c ? t.c->getMemoryShape().x : 0);
    fillMacro(text, "$C_Y$", t.c ? t.c->getMemoryShape().y : 0);
    fillScalars(text, alpha, beta);
    uint32_t gx, gy = 1, gz = 1;
    if (blocked) {
        const uint32_t batch = d.z * d.w;
        const BlockedConfig cfg = blockedConfig(M, N, batch, dev);
        const uint32_t wb = cfg.wb(), mb = ceilDiv(M, wb), nb = ceilDiv(N, wb);
        // Batches, block rows and block columns are all laid out along the x axis of the dispatch.
        // Above the device's limit the number of groups is capped, and the text learns the capped
        // number through $GLOBAL_SIZE$, so dispatch and text must use the same gx.
        gx = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(batch) * mb * nb, dev.maxComputeWorkGroupCount[0]));
        fillMacro(text, "$WORK_GROUP_SIZE_X$", cfg.tx);
        fillMacro(text, "$WORK_GROUP_SIZE_Y$", cfg.tx);
        fillMacro(text, "$M_TB$", cfg.tb);
        fillMacro(text, "$N_TB$", cfg.tb);
        fillMacro(text, "$M_WB$", wb);
        fillMacro(text, "$N_WB$", wb);
        fillMacro(text, "$K_WB$", 16);
        fillMacro(text, "$MB$", mb);
        fillMacro(text, "$NB$", nb);
        fillMacro(text, "$GLOBAL_SIZE$", gx);
        fillMacro(text, "$AWB_SIZE$", cfg.sharedSize());
        fillMacro(text, "$BWB_SIZE$", cfg.sharedSize());
        // What is left of K after blocks of 16: K = 100 leaves 4, K = 96 leaves 0.
        fillMacro(text, "$K_REMAIN$", K % 16);
    } else {
        // The output is tiled into blocks of mbs x 16, while the batch extents go to the y and z
        // axes of the dispatch. On a device that is not from ARM and allows 64 invocations along
        // x, M = 40 and N = 50 give mbs = 64, mb = 1 and nb = 4, hence gx = 4. The three capped
        // counts are filled into the text as well.
        const uint32_t mbs = plainBlockHeight(M, dev), mb = ceilDiv(M, mbs), nb = ceilDiv(N, 16);
        gx = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(mb) * nb, dev.maxComputeWorkGroupCount[0]));
        gy = std::min(d.z, dev.maxComputeWorkGroupCount[1]);
        gz = std::min(d.w, dev.maxComputeWorkGroupCount[2]);
        fillMacro(text, "$M_BLOCK_SIZE$", mbs);
        fillMacro(text, "$N_BLOCK_SIZE$", 16);
        fillMacro(text, "$MB$", mb);
        fillMacro(text, "$NB$", nb);
        fillMacro(text, "$GLOBAL_SIZE$", gx);
        fillMacro(text, "$DISPATCH_Y$", gy);
        fillMacro(text, "$DISPATCH_Z$", gz);
        fillMacro(text, "$M_REMAIN$", M % mbs);
        fillMacro(text, "$N_REMAIN$", N % 16);
        // K = 10 splits into an aligned part of 8 and a remainder of 2.
        fillMacro(text, "$K_ALIGN$", K - K % 4);
        fillMacro(text, "$K_REMAIN$", K % 4);
    }
    // The shader is built before the recording begins, so a build that throws does so before any
    // tensor is bound.
    VkShaderModule shader = buildShader<T, T>(LAYER, context, text);
    LayerRecording<T> recording(module);
    // The count has to agree with $HAS_C$ in the text. Bindings 0 to 3 are the destination, A, B
    // and C.
    const uint32_t bindings = t.c ? 4 : 3;
    recording.pass(shader, bindings);
    recording.bind(0, recording.write(*t.dst), 0, wholeBytes(*t.dst));
    recording.bind(1, recording.read(*t.a), 0, wholeBytes(*t.a));
    recording.bind(2, recording.read(*t.b), 0, wholeBytes(*t.b));
    if (t.c)
        recording.bind(3, recording.read(*t.c), 0, wholeBytes(*t.c));
    VulkanHandle<T>& pass = recording.current();
    std::vector<VkWriteDescriptorSet>& writes = recording.descriptorWrites();
    // The descriptor writes are complete by now, and the set is updated before the command that
    // binds it.
    recording.transfer([&](VkCommandBuffer cmd) {
        convolutionDispatch().vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()),
                                                     writes.data(), 0, nullptr);
        bindAndDispatch(cmd, pass.pipeline, pass.pipelineLayout, pass.descriptorSet, gx, gy, gz);
    });
    return recording.end(SOURCE, __LINE__);
}

// The GEMV set-ups: one work group per output; the one-batch form in
// chunks of N that keep every binding of B within the range.
template <class T>
std::vector<std::shared_ptr<VulkanHandle<T>>> recordGemv(VulkanModule<T>& module, const GemmTensors<T>& t,
                                                         bool batched, float alpha, float beta, bool transB,
                                                         uint32_t N, uint32_t K) {
    VulkanContext& context = module.getContext();
    const GemmDevice dev = GemmDevice::of(context);
    // makeGemmHandle has already tried the same plan, so a product that cannot be planned is
    // refused before this point.
    const GemvPlan plan = planGemv(N, K, batched, dev, sizeof(T));
    const _DnnShape& d = t.dst->getMemoryShape();
    const _DnnShape& a = t.a->getMemoryShape();
    const _DnnShape& b = t.b->getMemoryShape();
    std::string text = gemm_gemv_kernel;
    fillMacro(text, "$WORK_GROUP_SIZE$", plan.workGroupSize);
    fillMacro(text, "$K$", K);
    replaceMacro(text, "$HAS_C$", t.c ? "1" : "0");
    fillMacro(text, "$C_SIZE$", t.c ? countOf(*t.c) : 0);
    replaceMacro(text, "$USE_SUBGROUP$", plan.useSubgroup ? "1" : "0");
    fillMacro(text, "$SUBGROUP_SIZE$", dev.subgroupSize);
    fillScalars(text, alpha, beta);
    replaceMacro(text, "$TRANS_B$", transB ? "1" : "0");
    const uint32_t bindings = t.c ? 4 : 3;
    // A single addend is shared by all outputs and is bound from offset 0 in each chunk; a longer
    // one moves along with the chunk.
    const bool cSingle = t.c && countOf(*t.c) == 1;
    MultiRecording<T> recording(context, dev.dispatchesPerCommandBuffer(), module.isSequentialMode(), false);
    if (batched) {
        fillMacro(text, "$A_W$", a.w);
        fillMacro(text, "$A_Z$", a.z);
        fillMacro(text, "$B_W$", b.w);
        fillMacro(text, "$B_Z$", b.z);
        fillMacro(text, "$DST_W$", d.w);
        fillMacro(text, "$DST_Z$", d.z);
        fillMacro(text, "$N$", N);
        // One work group per output over all batches, capped by the device. $INVOCATION_COUNT$
        // gets the capped number, so the text and the dispatch agree.
        const uint32_t groups = std::min(d.z * d.w * N, dev.maxComputeWorkGroupCount[0]);
        fillMacro(text, "$INVOCATION_COUNT$", groups);
        VkShaderModule shader = buildShader<T, T>(LAYER, context, text);
        std::shared_ptr<VulkanHandle<T>> pass = makePassHandle<T>(context, shader, bindings);
        VkCommandBuffer cmd = recording.commands();
        SetWrites writes(pass->descriptorSet, bindings);
        writes.bind(0, t.dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
                    wholeBytes(*t.dst));
        writes.bind(1,
                    t.a->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                    wholeBytes(*t.a));
        writes.bind(2,
                    t.b->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                    wholeBytes(*t.b));
        if (t.c)
            writes.bind(3,
                        t.c->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                            false),
                        wholeBytes(*t.c));
        recording.dispatch(pass, writes, groups);
        return recording.end(__LINE__);
    }
    // The chunked form computes a single batch, so the batch extents are all 1 in the text.
    for (const char* m : {"$A_W$", "$A_Z$", "$B_W$", "$B_Z$", "$DST_W$", "$DST_Z$"})
        replaceMacro(text, m, "1");
    const VkDeviceSize e = sizeof(T);
    for (uint32_t c = 0; c < plan.chunks; ++c) {
        // Each chunk computes a run of neighbouring outputs. With K = 1024 floats, a range of 128
        // MiB and an alignment of 256, plan.rows is 32768; N = 40000 then gives chunks of 32768
        // and 7232 outputs, the second starting at byte 131072 of the destination.
        const uint32_t first = c * plan.rows, length = std::min(N - first, plan.rows);
        std::string chunk = text;
        fillMacro(chunk, "$N$", length);
        const uint32_t groups = std::min(dev.maxComputeWorkGroupCount[0], length);
        fillMacro(chunk, "$INVOCATION_COUNT$", groups);
        VkShaderModule shader = buildShader<T, T>(LAYER, context, chunk);
        std::shared_ptr<VulkanHandle<T>> pass = makePassHandle<T>(context, shader, bindings);
        recording.nextDispatch();
        VkCommandBuffer cmd = recording.commands();
        SetWrites writes(pass->descriptorSet, bindings);
        const VkBuffer dstBuffer =
            t.dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // With more than one chunk, plan.rows is a multiple of the offset alignment, so first * e
        // is aligned here, and so is K * first * e for B below.
        writes.bind(0, dstBuffer, length * e);
        writes.infos[0].offset = first * e;
        writes.bind(1,
                    t.a->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                    wholeBytes(*t.a));
        const VkBuffer bBuffer =
            t.b->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        // A single chunk binds B whole and can read it in either order. Several chunks occur only
        // with a transposed B, as gemvTakes demands: output i then reads the K values from i * K
        // on, so the part a chunk needs is one contiguous slice.
        if (plan.chunks == 1) {
            writes.bind(2, bBuffer, wholeBytes(*t.b));
        } else {
            writes.bind(2, bBuffer, uint64_t(K) * length * e);
            writes.infos[2].offset = uint64_t(K) * first * e;
        }
        if (t.c) {
            const VkBuffer cBuffer =
                t.c->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
            writes.bind(3, cBuffer, (cSingle ? 1 : length) * e);
            writes.infos[3].offset = cSingle ? 0 : first * e;
        }
        recording.dispatch(pass, writes, groups);
    }
    return recording.end(__LINE__);
}

// The split-K texts generated per recording: the buffer blocks, their
// offset remainders and the load functions.
struct SplitKBindings {
    std::string buffers, offsets, utils;
};

// The remainders are the element distances from the aligned start of a binding to the first value
// wanted. Each array needs as many entries as its operand has bindings: bm or 1 for A, bn or 1 for
// B.
SplitKBindings splitKTexts(const SplitKPlan& plan, bool transA, bool transB, bool hasC, const _DnnShape& c,
                           const uint32_t* aRemainders, const uint32_t* bRemainders) {
    SplitKBindings s;
    // Binding 0 is not declared here; record() gives it to the scratch buffer. From 1 on the order
    // is A, B, C, and record() binds its buffers in this same order, so the two must change
    // together.
    uint32_t binding = 1;
    const auto block = [&](const std::string& name, const std::string& instance) {
        s.buffers += "layout(std430, binding=" + std::to_string(binding++) + ") readonly buffer " + name +
                     " { $FLOAT$ data[]; } " + instance + ";\n";
    };
    const auto offset = [&](const std::string& name, uint32_t r) {
        s.offsets += "const uint " + name + "_OFFSET = " + std::to_string(r) + "u;\n";
    };
    // With one binding per row the blocks are named A0, A1 and so on; otherwise there is a single
    // A. Two rows bound apart, a single B and a C give bindings 1 and 2 for A0 and A1, 3 for B and
    // 4 for C.
    const uint32_t aCount = plan.aPerRow ? plan.bm : 1, bCount = plan.bPerColumn ? plan.bn : 1;
    for (uint32_t i = 0; i < aCount; ++i) {
        const std::string n = plan.aPerRow ? std::to_string(i) : "";
        block("A" + n, "a" + n);
        offset("A" + n, aRemainders[i]);
    }
    for (uint32_t i = 0; i < bCount; ++i) {
        const std::string n = plan.bPerColumn ? std::to_string(i) : "";
        block("B" + n, "b" + n);
        offset("B" + n, bRemainders[i]);
    }
    if (hasC)
        block("C", "c");
    // load_a and load_b hide the storage order from the kernel. In a transposed A the successive K
    // values of a row lie M elements apart; in a plain A they are neighbours.
    s.utils = "float load_a(uint midx, uint kidx) {\n";
    if (transA)
        s.utils += "    return float(a.data[A_OFFSET + kidx * M + midx]);\n";
    else if (!plan.aPerRow)
        s.utils += "    return float(a.data[A_OFFSET + midx * K + kidx]);\n";
    else {
        // Separately named blocks cannot be selected by an index, so the row is picked by a chain
        // of comparisons. The closing return gives the function a value on every path.
        for (uint32_t i = 0; i < aCount; ++i)
            s.utils += "    if (midx == " + std::to_string(i) + "u) return float(a" + std::to_string(i) + ".data[A" +
                       std::to_string(i) + "_OFFSET + kidx]);\n";
        s.utils += "    return 0.0;\n";
    }
    s.utils += "}\nfloat load_b(uint nidx, uint kidx) {\n";
    if (!transB)
        s.utils += "    return float(b.data[B_OFFSET + kidx * N + nidx]);\n";
    else if (!plan.bPerColumn)
        s.utils += "    return float(b.data[B_OFFSET + nidx * K + kidx]);\n";
    else {
        for (uint32_t i = 0; i < bCount; ++i)
            s.utils += "    if (nidx == " + std::to_string(i) + "u) return float(b" + std::to_string(i) + ".data[B" +
                       std::to_string(i) + "_OFFSET + kidx]);\n";
        s.utils += "    return 0.0;\n";
    }
    s.utils += "}\n";
    if (hasC) {
        // At the element's own position in the output.
        std::string index = c.x == 1 && c.y == 1 ? "0u"
                            : c.y == 1           ? "N_OFFSET + nid"
                            : c.x == 1           ? "M_OFFSET + mid"
                                                 : "(M_OFFSET + mid) * N + N_OFFSET + nid";
        // C is bound from its first element, so its index uses the full offsets of the output
        // block and needs no remainder.
        s.utils += "float load_c(uint mid, uint nid) {\n    return float(c.data[" + index + "]);\n}\n";
    }
    return s;
}

// The operand as the Adreno product indexes it: matrices of rows x cols
// (x = cols), batch extents 1 or the destination's. False when its elements
// cannot be read so.
bool adrenoOperand(const _DnnShape& s, uint32_t rows, uint32_t cols, const _DnnShape& d, _DnnShape& out) {
    // Matching extents are tried first, plain element counts after them. With rows = 3, cols = 4
    // and a destination of z = 2, w = 1, an operand of x = 24 misses the first test, but 24 = 12 *
    // 2 turns it into two matrices of 4 x 3. An operand of 12 elements is one matrix shared by
    // both batches, whatever its shape.
    const uint64_t count = uint64_t(s.x) * s.y * s.z * s.w, matrix = uint64_t(rows) * cols;
    out = _DnnShape{cols, rows, 1, 1, 0, 4};
    if (s.x == cols && s.y == rows && (s.z == 1 || s.z == d.z) && (s.w == 1 || s.w == d.w)) {
        out.z = s.z;
        out.w = s.w;
    } else if (count == matrix * d.z * d.w) {
        out.z = d.z;
        out.w = d.w;
    } else if (count != matrix) {
        return false;
    }
    out.len = static_cast<unsigned>(uint64_t(out.x) * out.y * out.z * out.w);
    return true;
}

// C broadcast to D: one value, one per column, one per row or a whole
// matrix, each shared or not along the batch extents.
bool adrenoAddend(const _DnnShape& s, uint32_t M, uint32_t N, const _DnnShape& d, _DnnShape& out) {
    // Extents that are 1 or equal to the output's are taken as they stand; other shapes are judged
    // by their count. With M = 3 and N = 4, a C of x = 2, y = 2 has 4 elements and is read as one
    // value per column. A C of x = 3, y = 1 in a single batch matches neither way and is refused.
    const uint64_t count = uint64_t(s.x) * s.y * s.z * s.w;
    if ((s.x == 1 || s.x == N) && (s.y == 1 || s.y == M) && (s.z == 1 || s.z == d.z) && (s.w == 1 || s.w == d.w)) {
        out = s;
        return true;
    }
    const uint64_t matrix = uint64_t(M) * N;
    out = _DnnShape{1, 1, 1, 1, 1, 4};
    if (count == 1)
        return true;
    if (count == N)
        out.x = N;
    else if (count == matrix || count == matrix * d.z * d.w) {
        out.x = N;
        out.y = M;
        if (count != matrix) {
            out.z = d.z;
            out.w = d.w;
        }
    } else {
        return false;
    }
    out.len = static_cast<unsigned>(uint64_t(out.x) * out.y * out.z * out.w);
    return true;
}

// The logical shapes of one Adreno product; refuses at creation what the
// product cannot read.
struct AdrenoShapes {
    _DnnShape d{}, a{}, b{}, c{};
};

AdrenoShapes adrenoShapes(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, const _DnnShape* c,
                          bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K) {
    AdrenoShapes s;
    bool ok = true;
    // A destination of another shape is accepted if it has the element count of one matrix, and it
    // then counts as a single batch.
    if (dst.x == N && dst.y == M)
        s.d = _DnnShape{N, M, dst.z, dst.w, dst.len, 4};
    else if (uint64_t(dst.x) * dst.y * dst.z * dst.w == uint64_t(M) * N)
        s.d = _DnnShape{N, M, 1, 1, dst.len, 4};
    else
        ok = false;
    // The chain stops at the first failure, so the operands are compared with s.d only after it
    // has been settled. Rows and columns are given as stored: a transposed A is K rows of M, a
    // transposed B is N rows of K.
    ok = ok && adrenoOperand(a, transA ? K : M, transA ? M : K, s.d, s.a) &&
         adrenoOperand(b, transB ? N : K, transB ? K : N, s.d, s.b) && (!c || adrenoAddend(*c, M, N, s.d, s.c));
    if (!ok)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: operands the Adreno product cannot index");
    return s;
}

// Records a handle whose passes use the scratch memory when its recording
// is not current. A failure marks it unrecorded (all ones in recordedSize),
// hands what it made to the deferred lists, gives the tensors back their copy
// states and passes the exception on.
template <class T, class H>
void recordWhenStale(H& handle, VulkanModule<T>& module, uint64_t& recordedSize) {
    if (handle.current())
        return;
    // Declared outside the try block, so it outlives the handler; when the exception leaves this
    // function without keep(), its destructor restores the copy states.
    CopyStateGuard<T> states;
    try {
        handle.clearResources();
        // The general pool is shared with the worker, which frees into it.
        std::lock_guard<std::recursive_mutex> pool(handle.context.commandPoolMutex);
        handle.record(module);
    } catch (...) {
        // record() stores the present memory size before it builds its passes, so a failure after
        // that point would look like a valid recording. All ones match no real size, and the next
        // setup records again.
        recordedSize = ~uint64_t(0);
        handle.clearResources();
        throw;
    }
    // Reached only when the whole recording has succeeded.
    states.keep();
    handle.boundBuffers = states.used();
    ++handle.recordings;
}

// The Adreno product: operands that are not K-major packed into the
// context's scratch memory, one command buffer per chunk of the plan.
template <class T>
class AdrenoGemmHandle : public GemmHandle<T> {
public:
    // Stores the parameters of the product only; buffers and passes are made by the first setup.
    AdrenoGemmHandle(VulkanContext& context, uint32_t M, uint32_t N, uint32_t K, float alpha, float beta, bool transA,
                     bool transB)
        : GemmHandle<T>(GemmKind::Adreno, context, M, N, K),
          alpha(alpha),
          beta(beta),
          transA(transA),
          transB(transB) {}
    ~AdrenoGemmHandle() override { clearResources(); }
    // The packed buffers are bound to the scratch memory, so the recording holds only while that
    // memory is the same. Size and generation are both compared, and a change in either one forces
    // a new recording.
    bool current() const {
        return builtMemorySize == this->context.internalMemorySize &&
               builtMemoryGeneration == this->context.internalMemoryGeneration;
    }
    // The packed buffers go to the context's release list instead of being destroyed here, since
    // submitted work may still use them. The inner block ends the lock before the passes are
    // dropped, so releaseMutex is not held while their destructors run. The members are set to
    // null, so a second call, such as the one from the destructor, releases nothing twice.
    void clearResources() {
        {
            std::lock_guard<std::mutex> lock(this->context.releaseMutex);
            if (packedB != VK_NULL_HANDLE)
                this->context.releaseBuffers.push_back(packedB);
            if (packedA != VK_NULL_HANDLE)
                this->context.releaseBuffers.push_back(packedA);
        }
        packedA = packedB = VK_NULL_HANDLE;
        this->kernels.clear();
    }
    // A failure leaves the handle unrecorded, everything it made on the
    // deferred lists, and passes the exception on.
    void setup(VulkanModule<T>& module) override;

    // A null handle means that the operand is not packed; record() then binds the tensor itself.
    VkBuffer packedA = VK_NULL_HANDLE, packedB = VK_NULL_HANDLE;
    float alpha, beta;
    bool transA, transB;
    // All bits set: not recorded.
    uint64_t builtMemorySize = ~uint64_t(0);
    uint64_t builtMemoryGeneration = 0;
    unsigned recordings = 0;
    AdrenoGemmPlan plan;
    void record(VulkanModule<T>& module);
};

template <class T>
void AdrenoGemmHandle<T>::setup(VulkanModule<T>& module) {
    recordWhenStale(*this, module, builtMemorySize);
}

// The binding of a window of an operand from element E on: the offset
// rounded down to the alignment, the rest left to the shader.
struct OperandBinding {
    uint64_t offset = 0, range = 0;
    uint32_t adjust = 0;
};

OperandBinding operandBinding(uint64_t E, uint64_t count, uint64_t alignElements, uint64_t e, uint64_t R) {
    // With an alignment of 256 bytes and floats, alignElements is 64: element 1000 gives adjust =
    // 40 and offset = 960 * 4 = 3840. The range ends at the operand's last element or after R
    // bytes, whichever comes first. E must lie inside the operand, because the subtraction is
    // unsigned.
    OperandBinding b;
    b.adjust = static_cast<uint32_t>(E % alignElements);
    b.offset = (E - b.adjust) * e;
    b.range = std::min(R, e * count - b.offset);
    return b;
}

template <class T>
void AdrenoGemmHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const VkDevice device = ctx.device;
    const auto& vkd = convolutionDispatch();
    // The order of memoryRefs is destination, A, B, C, as makeGemmHandle sets it; the last one may
    // be empty.
    GemmTensors<T> t = lockGemmTensors(module, this->memoryRefs[0], this->memoryRefs[1], this->memoryRefs[2],
                                       this->memoryRefs[3]);
    const uint32_t M = this->M, N = this->N, K = this->K;
    _DnnShape cShape = t.c ? t.c->getMemoryShape() : _DnnShape{};
    const AdrenoShapes s = adrenoShapes(t.dst->getMemoryShape(), t.a->getMemoryShape(), t.b->getMemoryShape(),
                                        t.c ? &cShape : nullptr, transA, transB, M, N, K);
    const GemmDevice dev = GemmDevice::of(ctx);
    const uint64_t e = sizeof(T), R = dev.range();
    // At least 1, because operandBinding takes a remainder by it.
    const uint64_t alignElements = std::max<uint64_t>(1, dev.minStorageBufferOffsetAlignment / e);
    plan = planAdrenoGemm(s.d, s.a, s.b, t.c ? &s.c : nullptr, transA, transB, M, N, K,
                          {R, dev.minStorageBufferOffsetAlignment}, sizeof(T));
    const AdrenoGemmPlan& p = plan;

    // Both packed buffers in the scratch memory, the second at its own
    // alignment.
    ScratchLayout layout;
    VkMemoryRequirements ra{}, rb{};
    // The buffers are created before any memory is assigned, because their requirements decide the
    // size and the offsets within the scratch memory. They are bound further down, once the memory
    // is known to be large enough for both.
    if (p.packA) {
        setup_vk_buffer(packedA, device, p.packedABytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        vkd.vkGetBufferMemoryRequirements(device, packedA, &ra);
        layout.add(ra);
    }
    if (p.packB) {
        setup_vk_buffer(packedB, device, p.packedBBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        vkd.vkGetBufferMemoryRequirements(device, packedB, &rb);
        layout.add(rb);
    }
    if (layout.total > 0 && (ctx.internalMemory == VK_NULL_HANDLE || ctx.internalMemorySize < layout.total))
        realloc_internal_memory(ctx, layout.total, layout.memoryTypeBits);
    // Read after the possible reallocation. The values from before it would not match at the next
    // run, and the handle would be recorded anew each time.
    builtMemorySize = ctx.internalMemorySize;
    builtMemoryGeneration = ctx.internalMemoryGeneration;
    if (p.packA)
        error_check(vkd.vkBindBufferMemory(device, packedA, ctx.internalMemory, layout.offsets[0]), SOURCE, __LINE__);
    // offsets has one entry per packed buffer, so back() is B's place whether or not A was added
    // before it.
    if (p.packB)
        error_check(vkd.vkBindBufferMemory(device, packedB, ctx.internalMemory, layout.offsets.back()), SOURCE,
                    __LINE__);

    const uint32_t tile = adrenoTransposeTile(dev.maxComputeWorkGroupSize, dev.maxComputeWorkGroupInvocations,
                                              dev.maxComputeSharedMemorySize, sizeof(T));
    const uint32_t wg = adrenoGemmWorkGroup(dev.vendorID, dev.maxComputeWorkGroupSize[0],
                                            dev.maxComputeWorkGroupInvocations, dev.subgroupSize);
    // At most 8 invocations along x, the rest along y: 64 becomes 8 x 8, and 4 becomes 4 x 1.
    const uint32_t wgx = std::min(wg, 8u), wgy = std::max(1u, wg / wgx);
    const _DnnShape &d = s.d, &A = s.a, &B = s.b, &C = s.c;
    const uint64_t countA = countOf(*t.a), countB = countOf(*t.b), countC = t.c ? countOf(*t.c) : 0;
    const uint32_t* maxCount = dev.maxComputeWorkGroupCount;

    VkCommandBuffer open = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    try {
        // The slabs whose copies the packed buffers hold at the moment; -1 matches none and forces
        // the first packing. chunkIndex walks through plan.dstChunks, which has to list its
        // entries in the order of these loops: w, then z, then rows.
        int64_t lastA = -1, lastB = -1;
        size_t chunkIndex = 0;
        for (uint32_t w0 = 0; w0 < d.w; w0 += p.SW)
            for (uint32_t z0 = 0; z0 < d.z; z0 += p.SZ) {
                // Along an axis of extent 1 the operand has one slab, so its start stays 0 while
                // the output moves on.
                const uint32_t wA0 = A.w == 1 ? 0 : w0, zA0 = A.z == 1 ? 0 : z0;
                const uint32_t wB0 = B.w == 1 ? 0 : w0, zB0 = B.z == 1 ? 0 : z0;
                // Numbers the operand's slab for the comparison with lastA and lastB. An operand
                // shared along both batch axes keeps the number 0, so its copy can serve all
                // batches.
                const int64_t idxA = A.w == 1 ? (A.z == 1 ? 0 : z0) : (A.z == 1 ? w0 : int64_t(w0) * d.z + z0);
                const int64_t idxB = B.w == 1 ? (B.z == 1 ? 0 : z0) : (B.z == 1 ? w0 : int64_t(w0) * d.z + z0);
                const uint32_t nw = std::min(d.w - w0, p.SW), nz = std::min(d.z - z0, p.SZ);
                const uint32_t aZ = std::min(A.z - zA0, p.SZ), aW = std::min(A.w - wA0, p.SW);
                const uint32_t bZ = std::min(B.z - zB0, p.SZ), bW = std::min(B.w - wB0, p.SW);
                // The first element of the operand's slab for this batch chunk, computed in 64
                // bits because the product of the extents can pass 32.
                const uint64_t aBase = uint64_t(A.x) * A.y * (uint64_t(A.z) * wA0 + zA0);
                const uint64_t bBase = uint64_t(B.x) * B.y * (uint64_t(B.z) * wB0 + zB0);
                for (uint32_t mb0 = 0; mb0 < p.MB; mb0 += p.SM) {
                    // One destination binding serves all column and K chunks of these rows; the
                    // columns are selected by dstOffsetNB in the shader, not by the binding.
                    const AdrenoDstChunk& dc = p.dstChunks[chunkIndex++];
                    // Rows are counted in groups of 8 and columns in groups of 4, and the last
                    // chunk is cut to what remains. With M = 100 and chunks of 8 row groups, the
                    // second chunk starts at row 64 and has 36 rows.
                    const uint32_t rows = std::min(M - 8 * mb0, 8 * p.SM), mbCount = std::min(p.MB - mb0, p.SM);
                    for (uint32_t g0 = 0; g0 < p.NG; g0 += p.SN) {
                        const uint32_t cols = std::min(N - 4 * g0, 4 * p.SN), ngCount = std::min(p.NG - g0, p.SN);
                        // K has to be the innermost loop: the first part of K writes the output,
                        // and the later parts add to what is already there.
                        for (uint32_t k0 = 0; k0 < K; k0 += p.SK) {
                            const uint32_t kc = std::min(K - k0, p.SK);
                            // Until a pass takes it, this command buffer is known only through
                            // open, and the handler below releases it if anything throws in
                            // between.
                            open = beginCommandBuffer(device, ctx.commandPool, module.isSequentialMode());
                            // Earlier submitted work may still use the scratch memory.
                            if (p.packA || p.packB)
                                recordScratchBarrier(open);
                            // Copies nx rows with kc values of K each into the packed buffer and
                            // turns them, so that K becomes the slow axis. dstX and dstY are the
                            // extents of a full chunk, so a shorter last chunk keeps the same
                            // layout.
                            const auto pack = [&](VkBuffer packed, uint64_t packedBytes, VulkanMemory<T>& source,
                                                  const OperandBinding& from, uint32_t nx,
                                                  uint32_t matrices, uint32_t dstX) {
                                // A product recorded earlier may still be reading the copy that
                                // this one overwrites, so the barrier comes before the write.
                                writeToReadBarrier(open, {packed},
                                                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                                AdrenoTransposeMacros pm;
                                pm.workGroupSize = tile;
                                pm.groups[0] = std::min(ceilDiv(nx, tile), maxCount[0]);
                                pm.groups[1] = std::min(ceilDiv(kc, tile), maxCount[1]);
                                pm.groups[2] = std::min(matrices, maxCount[2]);
                                // The binding starts near the first K value of the row, not at k0,
                                // so the shader has to add the offset along K.
                                pm.srcOffsetX = k0;
                                pm.nx = nx;
                                pm.ny = kc;
                                pm.nz = matrices;
                                pm.dstX = dstX;
                                pm.dstY = p.SK;
                                pm.srcX = K;
                                pm.srcY = nx;
                                pm.srcAlignAdjust = from.adjust;
                                VkShaderModule shader = buildShader<T, T>(LAYER, ctx, fillAdrenoTransposeKernel(pm));
                                std::shared_ptr<VulkanHandle<T>> pass = makePassHandle<T>(ctx, shader, 2);
                                passes.push_back(pass);
                                SetWrites writes(pass->descriptorSet, 2);
                                writes.bind(0, packed, packedBytes);
                                writes.bind(1,
                                            source.getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                                            from.range);
                                writes.infos[1].offset = from.offset;
                                writes.update(device);
                                bindAndDispatch(open, pass->pipeline, pass->pipelineLayout, pass->descriptorSet,
                                                pm.groups[0], pm.groups[1], pm.groups[2]);
                            };
                            // A copy is used again as long as it still holds the right data. A is
                            // packed anew if chunks divide its rows or K, or if the batch has
                            // moved to another slab; a split along the columns alone does not
                            // touch it. For B the columns take the place of the rows. When neither
                            // is split, a shared A is packed once for all batches, while a B with
                            // its own slabs is packed for each batch chunk.
                            if (p.packA && (p.SK != K || p.SM != p.MB || idxA != lastA)) {
                                pack(packedA, p.packedABytes, *t.a,
                                     operandBinding(aBase + uint64_t(K) * 8 * mb0, countA, alignElements, e, R), rows,
                                     aW * aZ, 8 * p.SM);
                                lastA = idxA;
                            }
                            if (p.packB && (p.SN != p.NG || idxB != lastB || p.SK != K)) {
                                const uint64_t bytes = e * uint64_t(bW) * bZ * 4 * p.SN * p.SK;
                                pack(packedB, bytes, *t.b,
                                     operandBinding(bBase + uint64_t(K) * 4 * g0, countB, alignElements, e, R), cols,
                                     bW * bZ, 4 * p.SN);
                                lastB = idxB;
                            }
                            // The product reads what the copy has written. If the copy was reused,
                            // that write was recorded in an earlier command buffer, so the barrier
                            // is issued whenever A is packed and not just after a new copy.
                            if (p.packA)
                                writeToReadBarrier(open, {packedA});
                            if (p.packB)
                                writeToReadBarrier(open, {packedB});

                            // Windows for operands read in place. K is the slow axis there, so
                            // skipping k0 values of K means skipping k0 whole rows of M or N
                            // elements.
                            const OperandBinding aRead =
                                operandBinding(aBase + uint64_t(M) * k0, countA, alignElements, e, R);
                            const OperandBinding bRead =
                                operandBinding(bBase + uint64_t(N) * k0, countB, alignElements, e, R);
                            AdrenoGemmMacros gm;
                            gm.workGroupX = wgx;
                            gm.workGroupY = wgy;
                            // Invocations run over column groups along x and row groups along y:
                            // 20 column groups with wgx = 8 need 3 work groups.
                            gm.groups[0] = std::min(ceilDiv(ngCount, wgx), maxCount[0]);
                            gm.groups[1] = std::min(ceilDiv(mbCount, wgy), maxCount[1]);
                            gm.groups[2] = std::min(nw * nz, maxCount[2]);
                            // dc.adjust is in bytes, while the shader counts elements.
                            gm.dstOffset = static_cast<uint32_t>(dc.adjust / e);
                            // A transposed A is read in place and bound from its first M position,
                            // so the shader has to skip to the chunk's rows. A packed copy already
                            // starts there. The same holds for the columns of B.
                            gm.aOffsetMB = transA ? mb0 : 0;
                            gm.dstOffsetNB = g0;
                            gm.bOffsetNB = transB ? 0 : g0;
                            gm.aAlignAdjust = transA ? static_cast<int32_t>(aRead.adjust) : 0;
                            gm.bAlignAdjust = transB ? 0 : static_cast<int32_t>(bRead.adjust);
                            gm.gemmM = rows;
                            gm.gemmN = cols;
                            gm.gemmK = kc;
                            gm.nz = gm.dstZ = nz;
                            gm.nw = gm.dstW = nw;
                            gm.dstX = N;
                            gm.dstY = rows;
                            // The distance between successive K steps: M for an A read in place,
                            // the width of a full chunk for a packed copy, even when the last
                            // chunk has fewer rows.
                            gm.aX = transA ? M : 8 * p.SM;
                            gm.aZ = aZ;
                            gm.aW = aW;
                            gm.bX = transB ? 4 * p.SN : N;
                            gm.bZ = bZ;
                            gm.bW = bW;
                            gm.alpha = alpha;
                            gm.beta = beta;
                            // K = 300 in chunks of 128 gives k0 = 0, 128 and 256. The first chunk
                            // writes the output and adds C, and the other two add onto the output.
                            // C must come in once, or it would be counted for each chunk.
                            gm.inPlace = k0 > 0;
                            gm.hasC = k0 == 0 && t.c != nullptr;
                            OperandBinding cRead;
                            if (gm.inPlace) {
                                gm.cX = N;
                                gm.cY = rows;
                                gm.cZ = nz;
                                gm.cW = nw;
                            } else if (gm.hasC) {
                                // C from the chunk's own first row and batch.
                                const uint64_t cw0 = C.w == 1 ? 0 : w0, cz0 = C.z == 1 ? 0 : z0;
                                // A C with y = 1 has no rows to skip; otherwise the window starts
                                // at the chunk's first row, 8 * mb0. Batch extents of 1 stay at
                                // index 0.
                                const uint64_t Ec =
                                    ((cw0 * C.z + cz0) * C.y + (C.y == 1 ? 0 : 8 * uint64_t(mb0))) * C.x;
                                cRead = operandBinding(Ec, countC, alignElements, e, R);
                                gm.cX = C.x;
                                gm.cY = C.y;
                                gm.cZ = C.z;
                                gm.cW = C.w;
                                gm.cOffset = cRead.adjust;
                            }
                            VkShaderModule shader = buildShader<T, T>(LAYER, ctx, fillAdrenoGemmKernel(gm));
                            const uint32_t bindings = gm.hasC ? 4 : 3;
                            std::shared_ptr<VulkanHandle<T>> gemm = makePassHandle<T>(ctx, shader, bindings);
                            SetWrites writes(gemm->descriptorSet, bindings);
                            const VkBuffer dstBuffer = t.dst->getOutputBuffer(open, VK_ACCESS_SHADER_WRITE_BIT,
                                                                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
                            writes.bind(0, dstBuffer, dc.range);
                            writes.infos[0].offset = dc.offset;
                            // Binds either the packed copy as a whole or the tensor at its aligned
                            // window. C passes a null packed buffer to get the second form.
                            const auto operand = [&](uint32_t binding, VkBuffer packed, VulkanMemory<T>& m,
                                                     const OperandBinding& read) {
                                if (packed != VK_NULL_HANDLE) {
                                    writes.bind(binding, packed, VK_WHOLE_SIZE);
                                    return;
                                }
                                writes.bind(binding,
                                            m.getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                                            read.range);
                                writes.infos[binding].offset = read.offset;
                            };
                            operand(1, packedA, *t.a, aRead);
                            operand(2, packedB, *t.b, bRead);
                            if (gm.hasC)
                                operand(3, VK_NULL_HANDLE, *t.c, cRead);
                            writes.update(device);
                            bindAndDispatch(open, gemm->pipeline, gemm->pipelineLayout, gemm->descriptorSet,
                                            gm.groups[0], gm.groups[1], gm.groups[2]);
                            // The next chunk may accumulate onto these values.
                            writeToReadBarrier(open, {dstBuffer},
                                               VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                            gemm->commandBuffer = open;
                            passes.push_back(gemm);
                            // The pass holds the command buffer by now. open is cleared before the
                            // end call, which can throw, so that the handler does not release the
                            // same buffer a second time.
                            const VkCommandBuffer ended = open;
                            open = VK_NULL_HANDLE;
                            error_check(vkd.vkEndCommandBuffer(ended), SOURCE, __LINE__);
                        }
                    }
                }
            }
    } catch (...) {
        if (open != VK_NULL_HANDLE) {
            std::lock_guard<std::mutex> lock(ctx.releaseMutex);
            ctx.releaseCommandBuffers.push_back(open);
        }
        // The passes made so far are kept even after a failure, so that clearResources in
        // recordWhenStale drops them together with the packed buffers.
        this->kernels = std::move(passes);
        throw;
    }
    this->kernels = std::move(passes);
    // gemm() calls loadDstMemoryStatus for the destination before it submits this recording.
    this->storeDstMemoryStatus(t.dst);
}

}  // namespace

const char* gemmKindName(GemmKind kind) {
    switch (kind) {
    case GemmKind::Gemv: return "gemv";
    case GemmKind::BatchedGemv: return "batched_gemv";
    case GemmKind::SplitK: return "split_k";
    case GemmKind::Adreno: return "adreno";
    case GemmKind::Blocked: return "blocked";
    case GemmKind::Plain: return "plain";
    case GemmKind::TooLarge: return "too_large";
    }
    return "?";
}

GemmDevice GemmDevice::of(const VulkanContext& context) {
    const VkPhysicalDeviceProperties& p = context.properties.properties;
    GemmDevice d;
    d.vendorID = p.vendorID;
    d.deviceID = p.deviceID;
    d.apiVersion = context.apiVersion;
    d.deviceType = p.deviceType;
    d.maxStorageBufferRange = p.limits.maxStorageBufferRange;
    // At least 1, since the planners take remainders by this value.
    d.minStorageBufferOffsetAlignment = std::max<uint64_t>(1, p.limits.minStorageBufferOffsetAlignment);
    for (int i = 0; i < 3; ++i) {
        d.maxComputeWorkGroupCount[i] = p.limits.maxComputeWorkGroupCount[i];
        d.maxComputeWorkGroupSize[i] = p.limits.maxComputeWorkGroupSize[i];
    }
    d.maxComputeWorkGroupInvocations = p.limits.maxComputeWorkGroupInvocations;
    d.maxComputeSharedMemorySize = p.limits.maxComputeSharedMemorySize;
    // The bindings of a product sit in one stage and one set, so both limits apply and the smaller
    // one decides.
    d.maxStorageBuffers =
        std::min(p.limits.maxPerStageDescriptorStorageBuffers, p.limits.maxDescriptorSetStorageBuffers);
    d.subgroupSize = context.subgroupProperties.subgroupSize;
    d.subgroupOperations = context.subgroupProperties.supportedOperations;
    return d;
}

// Planners and recorders size their bindings by this value and not by the device's raw limit; on
// Qualcomm devices it is at most 256 MiB.
uint64_t GemmDevice::range() const {
    return vendorID == VENDOR_ID_QUALCOMM ? std::min<uint64_t>(maxStorageBufferRange, 0x10000000)
                                          : maxStorageBufferRange;
}

// On Qualcomm devices each dispatch gets a command buffer of its own; elsewhere MultiRecording
// begins a new one after 32.
uint32_t GemmDevice::dispatchesPerCommandBuffer() const { return vendorID == VENDOR_ID_QUALCOMM ? 1 : 32; }

// Takes the extents from the memory shapes as they stand. K comes from A alone, and B is not
// compared with it here. Callers with folded axes, such as the inner product, carry their own M, N
// and K beside this record.
GemmProblem gemmProblem(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, bool transA, bool transB) {
    GemmProblem p;
    p.M = dst.y;
    p.N = dst.x;
    p.batch = dst.z * dst.w;
    p.K = transA ? a.y : a.x;
    // The longest of destination, A and B decides whether each of them fits one binding; C is not
    // counted.
    p.L = std::max({uint64_t(dst.len), uint64_t(a.len), uint64_t(b.len)});
    p.aCount = uint64_t(a.x) * a.y;
    p.bCount = uint64_t(b.x) * b.y;
    p.transA = transA;
    p.transB = transB;
    return p;
}

bool gemvTakes(const GemmProblem& p, const GemmDevice& device, unsigned elementSize) {
    // K = 0 is let through so that the division below is not reached; planGemv then refuses it. A
    // transposed B can be cut into chunks along N, so it needs no further test.
    if (p.transB || p.K == 0)
        return true;
    // The same row count as in planGemv. A B that is not transposed must be read by one chunk:
    // with K = 1024 floats and 128 MiB, 32768 outputs fit, so N = 40000 is declined.
    uint64_t rows = device.range() / (uint64_t(p.K) * elementSize);
    rows -= rows % device.minStorageBufferOffsetAlignment;
    return rows >= p.N;
}

// The order of the tests matters: vector, split-K, Adreno, blocked, plain. A family is reached
// only when those before it have declined, so moving a test changes which kernel runs.
GemmKind chooseGemm(const GemmProblem& p, const GemmDevice& device, unsigned elementSize) {
    const uint64_t R = device.range(), e = elementSize;
    const bool fits = e * p.L <= R;
    // Tensors beyond the range are still taken if there is one batch, B is transposed and a single
    // run of K values fits, because B can then be bound chunk by chunk.
    if (p.M == 1 && (fits || (p.batch == 1 && p.transB && e * p.K <= R))) {
        if (p.batch >= 2)
            return GemmKind::BatchedGemv;
        if (gemvTakes(p, device, elementSize))
            return GemmKind::Gemv;
    }
    // One binding of a transposed A, or of a B that is not transposed, holds
    // a whole pass: such an operand must fit the range.
    if (p.M <= 16 && p.batch == 1 && p.N <= 16 && p.K >= 512 && !(p.transA && e * p.aCount > R) &&
        !(!p.transB && e * p.bCount > R))
        return GemmKind::SplitK;
    // One line along the longest extent has to fit a binding even when its start is misaligned by
    // the full alignment less one. Whole tensors may exceed the range, since the product is
    // carried out in chunks.
    if (device.vendorID == VENDOR_ID_QUALCOMM && device.deviceID >= 0x6000000 &&
        (device.minStorageBufferOffsetAlignment - 1) + e * std::max({p.M, p.N, p.K}) <= R)
        return GemmKind::Adreno;
    if (fits && device.vendorID != VENDOR_ID_ARM && device.vendorID != VENDOR_ID_QUALCOMM) {
        // Counts the output tiles over all batches; the blocked kernel is taken from 32 tiles on.
        // A single 256 x 256 output has 8 * 8 = 64 tiles of 32 x 32 and is blocked. A 128 x 128
        // output has 16 and goes to the plain kernel, but two batches of it reach 32.
        const uint64_t t32 = uint64_t(p.batch) * ceilDiv64(p.M, 32) * ceilDiv64(p.N, 32);
        const uint64_t t64 = uint64_t(p.batch) * ceilDiv64(p.M, 64) * ceilDiv64(p.N, 64);
        if ((t32 >= 32 && p.M >= 32 && p.N >= 32) || (t64 >= 32 && p.M >= 64 && p.N >= 64))
            return GemmKind::Blocked;
    }
    // The split-K and Adreno products have returned before this test because they can bind parts
    // of a tensor; what remains binds its tensors whole.
    if (!fits)
        return GemmKind::TooLarge;
    return GemmKind::Plain;
}

// The height follows M: 20 gives 32 and 33 gives 64. ARM devices stay at 16, and the device's x
// limit for a work group caps the result.
uint32_t plainBlockHeight(uint32_t M, const GemmDevice& device) {
    const uint32_t height = device.vendorID == VENDOR_ID_ARM ? 16 : M <= 16 ? 16 : M <= 32 ? 32 : 64;
    return std::min(device.maxComputeWorkGroupSize[0], height);
}

// Holds 16 * (wb() + 1) values, rounded up to a multiple of the tx * tx invocations. With wb() =
// 32 and tx = 8, 528 becomes 576.
uint32_t BlockedConfig::sharedSize() const {
    const uint32_t n = 16 * (wb() + 1), q = tx * tx;
    return (n + q - 1) / q * q;
}

BlockedConfig blockedConfig(uint32_t M, uint32_t N, uint32_t batch, const GemmDevice& device) {
    BlockedConfig c;
    const uint64_t t64 = uint64_t(batch) * ceilDiv64(M, 64) * ceilDiv64(N, 64);
    // The small configuration applies when there are fewer than 32 tiles of 64 x 64, when a side
    // is below 64, or when the device allows fewer than 256 invocations. One 256 x 256 output has
    // 16 such tiles and stops here; one of 512 x 512 has 64 and goes on to the device tests.
    if (t64 < 32 || M < 64 || N < 64 || device.maxComputeWorkGroupInvocations < 256) {
        c.tx = 8;
        c.tb = 4;
    } else if (device.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU &&
               (device.vendorID == VENDOR_ID_INTEL ||
                (device.vendorID == VENDOR_ID_NVIDIA && device.apiVersion == VK_API_VERSION_1_2))) {
        c.tx = 16;
        c.tb = 4;
    } else {
        c.tx = 8;
        c.tb = 8;
    }
    return c;
}

// Fixes the work group size along K and the chunks along N. It throws for K = 0 and when no
// aligned chunk fits, and makeGemmHandle calls it early for these refusals.
GemvPlan planGemv(uint32_t N, uint32_t K, bool batched, const GemmDevice& device, unsigned elementSize) {
    if (K == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: a matrix-vector product with K = 0");
    GemvPlan p;
    // One invocation for every 16 values of K, rounded up: K = 100 gives 7.
    const uint32_t sixteenths = (K + 15) / 16;
    uint32_t size;
    if (device.vendorID == VENDOR_ID_QUALCOMM) {
        size = std::min(sixteenths, device.deviceID < 0x6000000 ? 64u : device.maxComputeWorkGroupSize[0]);
    } else if (device.vendorID == VENDOR_ID_INTEL || (device.subgroupOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) == 0 ||
               device.subgroupSize == 0) {
        size = std::min(sixteenths, device.maxComputeWorkGroupSize[0]);
    } else if (uint64_t(K) <= 32ull * device.subgroupSize) {
        // Up to 32 values of K per subgroup lane, one subgroup does the work; beyond that the size
        // follows the sixteenths again. With subgroups of 32, K = 100 gives 32 invocations, while
        // K = 2048 exceeds 1024 and gives 128 if the device allows that many.
        p.useSubgroup = true;
        size = std::min(K, device.subgroupSize);
    } else {
        p.useSubgroup = true;
        size = std::min(sixteenths, device.maxComputeWorkGroupSize[0]);
    }
    p.workGroupSize = std::min(size, K);
    if (batched) {
        // Batched products are admitted only if destination, A and B each fit one binding, so
        // there is nothing to split.
        p.rows = N;
        p.chunks = 1;
        return p;
    }
    // The number of K runs that one binding of B can hold. Rounding it down to a multiple of the
    // byte alignment keeps each chunk's start aligned for any K and element size. The result is 0
    // when fewer rows fit than the alignment counts: 200 rows with an alignment of 256 leave none,
    // and the product is refused.
    uint64_t rows = device.range() / (uint64_t(K) * elementSize);
    rows -= rows % device.minStorageBufferOffsetAlignment;
    if (rows == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: no aligned row of the matrix-vector product fits the "
                                            "storage-buffer range");
    // Not above N, and at least 1 even for N = 0, so that the division on the next line is
    // defined.
    p.rows = static_cast<uint32_t>(std::min<uint64_t>(rows, std::max(N, 1u)));
    p.chunks = static_cast<uint32_t>(ceilDiv64(N, p.rows));
    return p;
}

// Plans a product with a small output and a long K. The binding range cuts K into passes, each
// pass is cut into parts that sum on their own, and a reduction joins the parts of all passes. The
// output itself is cut into blocks of bm x bn.
SplitKPlan planSplitK(const GemmProblem& p, const GemmDevice& device, unsigned elementSize, bool hasC) {
    SplitKPlan s;
    const uint64_t R = device.range(), e = elementSize;
    // Parts become the work groups of one dispatch, hence the device's group count as a bound
    // besides 256.
    s.partLimit = std::min(device.maxComputeWorkGroupCount[0], 256u);
    // A binding starts up to alignment - 1 elements before its first value:
    // a pass leaves room for them within the range.
    const uint64_t alignElements = std::max<uint64_t>(1, device.minStorageBufferOffsetAlignment / e);
    // With an alignment of 256 bytes and floats, 63 elements or 252 bytes are set aside. A range
    // no larger than that leaves no room, chunk becomes 0 and the product is refused below.
    const uint64_t room = R > (alignElements - 1) * e ? R - (alignElements - 1) * e : 0;
    s.chunk = static_cast<uint32_t>(std::min<uint64_t>(room, e * p.K) / e);
    s.bn = std::min({p.N, 16u, device.maxComputeWorkGroupSize[0]});
    // bm is fixed after bn because the two share the invocation limit: with bn = 16, 256
    // invocations allow 16 rows and 128 allow 8. The test for bn == 0 keeps the division defined
    // until the refusal below.
    s.bm = std::min({p.M, 16u, device.maxComputeWorkGroupSize[1],
                     s.bn == 0 ? 0u : device.maxComputeWorkGroupInvocations / s.bn});
    s.ssbk = std::min(s.bm, s.bn);
    if (s.bm == 0 || s.bn == 0 || s.chunk == 0 || s.partLimit == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: no split-K block fits the device limits");
    // A full block of 16 x 16 needs 2 * 4 * 256 = 2048 bytes of shared memory.
    if (uint64_t(2) * 4 * s.bm * s.bn > device.maxComputeSharedMemorySize)
        throw TovraDnnError("maxComputeSharedMemorySize is insufficient.");
    s.blockRows = ceilDiv(p.M, s.bm);
    s.blockColumns = ceilDiv(p.N, s.bn);
    const uint32_t passes = static_cast<uint32_t>(ceilDiv64(p.K, s.chunk));
    for (uint32_t i = 0; i < passes; ++i) {
        SplitKPass pass;
        pass.firstK = i * s.chunk;
        pass.kc = std::min(p.K - pass.firstK, s.chunk);
        // About 128 values per part until the limit is reached. kc = 1000 gives 8 parts of 125
        // values; kc = 100000 would need 782 parts, is held to 256 where the device allows that
        // many, and gets parts of up to 391 values.
        pass.parts = std::min(ceilDiv(pass.kc, 128), s.partLimit);
        pass.sbk = ceilDiv(pass.kc, pass.parts);
        s.totalParts += pass.parts;
        s.passes.push_back(pass);
    }
    // An operand that reaches the range is not bound whole: each row of A, or column of B, in the
    // block gets a binding for its own run of K. That works only where such a run is contiguous,
    // which means a plain A and a transposed B.
    s.aPerRow = !p.transA && e * p.aCount >= R;
    s.bPerColumn = p.transB && e * p.bCount >= R;
    // The scratch buffer, A, B and possibly C. Sixteen rows of A bound apart, a whole B and a C
    // make 1 + 16 + 1 + 1 = 19.
    const uint64_t bindings = 1 + (s.aPerRow ? s.bm : 1) + (s.bPerColumn ? s.bn : 1) + (hasC ? 1 : 0);
    if (bindings > device.maxStorageBuffers)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan gemm: the split-K bindings per row and column exceed the "
                                            "device's storage-buffer limit");
    // Reserves four bytes per output value for the full number of parts in each pass, however few
    // a pass uses. M = N = 16 with one batch, one pass and a limit of 256 takes 262144 bytes.
    s.scratchRange = uint64_t(p.M) * p.N * p.batch * passes * s.partLimit * 4;
    return s;
}

template <class T>
GemmHandle<T>::GemmHandle(GemmKind kind, VulkanContext& context, uint32_t M, uint32_t N, uint32_t K)
    : kind(kind),
      context(context),
      M(M),
      N(N),
      K(K),
      dispatchesPerCommandBuffer(GemmDevice::of(context).dispatchesPerCommandBuffer()) {}

// Keeps the order of recording, which is the order of submission in gemm(). Passes that share the
// command buffer of an earlier one have none of their own and are skipped.
template <class T>
std::vector<VkCommandBuffer> GemmHandle<T>::submitted() const {
    std::vector<VkCommandBuffer> all;
    for (const auto& k : kernels)
        if (k->commandBuffer != VK_NULL_HANDLE)
            all.push_back(k->commandBuffer);
    return all;
}

// The first command buffer, or null for a handle without a recording, such as an Adreno handle
// before its first run.
template <class T>
VkCommandBuffer GemmHandle<T>::recordedCommands() const {
    for (const auto& k : kernels)
        if (k->commandBuffer != VK_NULL_HANDLE)
            return k->commandBuffer;
    return VK_NULL_HANDLE;
}

template <class T>
LargeKGemmHandle<T>::LargeKGemmHandle(VulkanContext& context, uint32_t M, uint32_t N, uint32_t K, float alpha,
                                      float beta, bool transA, bool transB)
    : GemmHandle<T>(GemmKind::SplitK, context, M, N, K), alpha(alpha), beta(beta), transA(transA), transB(transB) {}

template <class T>
LargeKGemmHandle<T>::~LargeKGemmHandle() {
    clearResources();
}

// Hands the scratch buffer to the release list under the lock, then drops the passes without it.
// recordWhenStale calls this before each recording and after a failed one; the destructor calls it
// once more.
template <class T>
void LargeKGemmHandle<T>::clearResources() {
    {
        std::lock_guard<std::mutex> lock(this->context.releaseMutex);
        if (scratchBuffer != VK_NULL_HANDLE)
            this->context.releaseBuffers.push_back(scratchBuffer);
        scratchBuffer = VK_NULL_HANDLE;
    }
    this->kernels.clear();
}

// A failed recording leaves all ones in the stored size, which counts as stale here.
template <class T>
bool LargeKGemmHandle<T>::current() const {
    return boundInternalMemorySize == this->context.internalMemorySize &&
           boundInternalMemoryGeneration == this->context.internalMemoryGeneration;
}

// Runs at creation and again before each submission, where it returns at once unless the scratch
// memory has changed in between.
template <class T>
void LargeKGemmHandle<T>::setup(VulkanModule<T>& module) {
    recordWhenStale(*this, module, boundInternalMemorySize);
}

// For each output block this records the partial passes over K, a barrier on the scratch buffer
// and then the reduction that writes the block. The order is fixed: the reduction needs the sums
// of all passes, and the passes of one block number their scratch slots from 0 again.
template <class T>
void LargeKGemmHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const auto& vkd = convolutionDispatch();
    GemmTensors<T> t = lockGemmTensors(module, this->memoryRefs[0], this->memoryRefs[1], this->memoryRefs[2],
                                       this->memoryRefs[3]);
    const GemmDevice dev = GemmDevice::of(ctx);
    const _DnnShape& d = t.dst->getMemoryShape();
    const _DnnShape& as = t.a->getMemoryShape();
    const _DnnShape& bs = t.b->getMemoryShape();
    GemmProblem p = gemmProblem(d, as, bs, transA, transB);
    // gemmProblem took the extents from the memory shapes; the handle's own values replace them,
    // since they may come from folded axes.
    p.M = this->M;
    p.N = this->N;
    p.K = this->K;
    // The kernel reads A as M rows and B as N columns of the whole K, which
    // an inner product folds from more axes than the memory's x and y.
    p.aCount = uint64_t(this->M) * this->K;
    p.bCount = uint64_t(this->N) * this->K;
    plan = planSplitK(p, dev, sizeof(T), t.c != nullptr);
    const uint64_t R = dev.range(), e = sizeof(T);
    const uint64_t alignElements = std::max<uint64_t>(1, dev.minStorageBufferOffsetAlignment / e);

    // Made anew for each recording, since clearResources has given the former buffer away. Its
    // memory requirements tell whether the shared memory has to grow.
    setup_vk_buffer(scratchBuffer, ctx.device, plan.scratchRange, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements r{};
    vkd.vkGetBufferMemoryRequirements(ctx.device, scratchBuffer, &r);
    if (ctx.internalMemory == VK_NULL_HANDLE || ctx.internalMemorySize < r.size)
        realloc_internal_memory(ctx, r.size, r.memoryTypeBits);
    error_check(vkd.vkBindBufferMemory(ctx.device, scratchBuffer, ctx.internalMemory, 0), SOURCE, __LINE__);
    // These two values tie the recording to the memory just bound, so they are taken after any
    // reallocation; current() compares them at the next run.
    boundInternalMemorySize = ctx.internalMemorySize;
    boundInternalMemoryGeneration = ctx.internalMemoryGeneration;

    // Filled once with what all passes share. Each pass copies this text and adds its own offsets,
    // buffers and load functions.
    std::string common = gemm_largek_gemm_kernel;
    fillScalars(common, alpha, beta);
    fillMacro(common, "$M$", this->M);
    fillMacro(common, "$N$", this->N);
    fillMacro(common, "$K$", this->K);
    fillMacro(common, "$BLOCK_SIZE_M$", plan.bm);
    fillMacro(common, "$BLOCK_SIZE_N$", plan.bn);
    fillMacro(common, "$SUB_SUB_BLOCK_SIZE_K$", plan.ssbk);

    MultiRecording<T> recording(ctx, this->dispatchesPerCommandBuffer, module.isSequentialMode(), true);
    VkCommandBuffer cmd = recording.commands();
    // The destination is fetched once, in the first command buffer, whereas the operands are
    // fetched for each pass in the buffer open at that time.
    const VkBuffer dstBuffer =
        t.dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    const uint32_t aBindings = plan.aPerRow ? plan.bm : 1, bBindings = plan.bPerColumn ? plan.bn : 1;
    const uint64_t aLen = countOf(*t.a), bLen = countOf(*t.b);
    const uint32_t M = this->M, N = this->N, K = this->K;
    for (uint32_t w = 0; w < d.w; ++w)
        for (uint32_t z = 0; z < d.z; ++z) {
            // First elements of this batch in A and B; an operand extent of 1 keeps its index at
            // 0, so that slab is shared.
            const uint64_t aBatch = (uint64_t(as.w == 1 ? 0 : w) * as.z + (as.z == 1 ? 0 : z)) * M * K;
            const uint64_t bBatch = (uint64_t(bs.w == 1 ? 0 : w) * bs.z + (bs.z == 1 ? 0 : z)) * N * K;
            const uint32_t batchIndex = w * d.z + z;
            for (uint32_t br = 0; br < plan.blockRows; ++br)
                for (uint32_t bc = 0; bc < plan.blockColumns; ++bc) {
                    const uint32_t mOff = br * plan.bm, nOff = bc * plan.bn;
                    // Counts the parts over the passes of this block. Passes of 256 and 100 parts
                    // write from slots 0 and 256, and the reduction then folds 356 slots.
                    uint32_t slots = 0;
                    for (size_t pi = 0; pi < plan.passes.size(); ++pi) {
                        const SplitKPass& pass = plan.passes[pi];
                        // C enters with the first pass; in every pass it would be added once per
                        // pass.
                        const bool withC = t.c && pi == 0;
                        std::vector<uint64_t> aOffsets(aBindings), bOffsets(bBindings);
                        for (uint32_t i = 0; i < aBindings; ++i) {
                            // Rows past M are never read: they bind the last row.
                            const uint64_t row = std::min<uint64_t>(mOff + i, M - 1);
                            // K is the slow axis of a transposed A, so firstK skips whole rows of
                            // M elements there; in a plain A it moves along the row. With one
                            // binding per row the offset is that of the single row.
                            aOffsets[i] = transA        ? aBatch + uint64_t(pass.firstK) * M + mOff
                                          : plan.aPerRow ? aBatch + row * K + pass.firstK
                                                         : aBatch + uint64_t(mOff) * K + pass.firstK;
                        }
                        for (uint32_t i = 0; i < bBindings; ++i) {
                            const uint64_t column = std::min<uint64_t>(nOff + i, N - 1);
                            bOffsets[i] = !transB          ? bBatch + uint64_t(pass.firstK) * N + nOff
                                          : plan.bPerColumn ? bBatch + column * K + pass.firstK
                                                            : bBatch + uint64_t(nOff) * K + pass.firstK;
                        }
                        std::vector<uint32_t> aRem(aBindings), bRem(bBindings);
                        // The remainder goes into the text as the operand's offset, and
                        // bindOperand takes the same number off the binding's start. The two have
                        // to match, or the shader would read shifted values.
                        for (uint32_t i = 0; i < aBindings; ++i)
                            aRem[i] = static_cast<uint32_t>(aOffsets[i] % alignElements);
                        for (uint32_t i = 0; i < bBindings; ++i)
                            bRem[i] = static_cast<uint32_t>(bOffsets[i] % alignElements);
                        // The texts are generated per pass, because the remainders and the
                        // presence of C differ between passes.
                        const SplitKBindings texts =
                            splitKTexts(plan, transA, transB, withC,
                                        t.c ? t.c->getMemoryShape() : _DnnShape{}, aRem.data(), bRem.data());
                        std::string text = common;
                        replaceMacro(text, "$UTILS$", texts.utils);
                        replaceMacro(text, "$BUFFERS$", texts.buffers);
                        replaceMacro(text, "$BUFFER_OFFSETS$", texts.offsets);
                        fillMacro(text, "$BLOCK_K_OFFSET$", slots);
                        fillMacro(text, "$K_CURRENT$", pass.kc);
                        fillMacro(text, "$SUB_BLOCK_SIZE_K$", pass.sbk);
                        fillMacro(text, "$M_OFFSET$", mOff);
                        fillMacro(text, "$N_OFFSET$", nOff);
                        replaceMacro(text, "$HAS_C$", withC ? "1" : "0");
                        VkShaderModule shader = buildShader<T, T>(LAYER, ctx, text);
                        const uint32_t bindings = 1 + aBindings + bBindings + (withC ? 1 : 0);
                        std::shared_ptr<VulkanHandle<T>> partial = makePassHandle<T>(ctx, shader, bindings);
                        recording.nextDispatch();
                        cmd = recording.commands();
                        SetWrites writes(partial->descriptorSet, bindings);
                        writes.bind(0, scratchBuffer, plan.scratchRange);
                        uint32_t binding = 1;
                        const auto bindOperand = [&](VulkanMemory<T>& m, uint64_t len, uint64_t o,
                                                     uint64_t remainder) {
                            const VkBuffer buffer = m.getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT,
                                                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
                            // Aligned, since the remainder has been taken off. The size ends at
                            // the tensor's end or at the range, and the room that planSplitK sets
                            // aside keeps all kc values of a row inside it.
                            const uint64_t offset = (o - remainder) * e;
                            writes.bind(binding, buffer, std::min(len * e - offset, R));
                            writes.infos[binding].offset = offset;
                            ++binding;
                        };
                        for (uint32_t i = 0; i < aBindings; ++i)
                            bindOperand(*t.a, aLen, aOffsets[i], aRem[i]);
                        for (uint32_t i = 0; i < bBindings; ++i)
                            bindOperand(*t.b, bLen, bOffsets[i], bRem[i]);
                        if (withC)
                            writes.bind(binding,
                                        t.c->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT,
                                                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                                        wholeBytes(*t.c));
                        recording.dispatch(partial, writes, pass.parts);
                        slots += pass.parts;
                    }
                    // The reduction must see the sums written by all passes. The barrier goes into
                    // the command buffer open now, before nextDispatch may begin another.
                    writeToReadBarrier(recording.commands(), {scratchBuffer});

                    std::string text = gemm_largek_reduction_kernel;
                    // One work group of bm * bn invocations finishes the block; planSplitK chose
                    // bm so that this stays within the invocation limit.
                    fillMacro(text, "$WORK_GROUP_SIZE$", plan.bm * plan.bn);
                    fillMacro(text, "$N$", d.x);
                    fillMacro(text, "$M$", d.y);
                    fillMacro(text, "$M_OFFSET$", mOff);
                    fillMacro(text, "$N_OFFSET$", nOff);
                    fillMacro(text, "$BATCH_OFFSET$", batchIndex);
                    fillMacro(text, "$BLOCK_SIZE_M$", plan.bm);
                    fillMacro(text, "$BLOCK_SIZE_N$", plan.bn);
                    fillMacro(text, "$REDUCTION_N$", slots);
                    VkShaderModule shader = buildShader<T, T>(LAYER, ctx, text);
                    std::shared_ptr<VulkanHandle<T>> reduction = makePassHandle<T>(ctx, shader, 2);
                    recording.nextDispatch();
                    SetWrites writes(reduction->descriptorSet, 2);
                    writes.bind(0, dstBuffer, wholeBytes(*t.dst));
                    writes.bind(1, scratchBuffer, plan.scratchRange);
                    recording.dispatch(reduction, writes, 1);
                    writeToReadBarrier(recording.commands(), {dstBuffer});
                }
        }
    keepKernels(*this, recording.end(__LINE__));
    this->storeDstMemoryStatus(t.dst);
}

// Throws if the handle has expired or is not a product handle of this element type.
template <class T>
GemmKind gemmHandleKind(const HandleRef& handle) {
    auto locked = std::dynamic_pointer_cast<GemmHandle<T>>(handle.lock());
    if (!locked)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    return locked->kind;
}

// How often a handle has been recorded: 0 for an Adreno handle that has not run yet, and 0 for the
// families that are recorded once and keep no count.
template <class T>
unsigned gemmRecordings(const HandleRef& handle) {
    const std::shared_ptr<DnnHandleInterface> held = handle.lock();
    if (auto adreno = std::dynamic_pointer_cast<AdrenoGemmHandle<T>>(held))
        return adreno->recordings;
    auto locked = std::dynamic_pointer_cast<LargeKGemmHandle<T>>(held);
    return locked ? locked->recordings : 0;
}

namespace {

// Makes, records and registers the handle of one family.
template <class T>
std::shared_ptr<Handle<T>> makeGemmHandle(VulkanModule<T>& module, GemmKind kind, MemoryRef dst, MemoryRef a,
                                          MemoryRef b, MemoryRef c, float alpha, float beta, bool transA,
                                          bool transB, uint32_t M, uint32_t N, uint32_t K) {
    VulkanContext& context = module.getContext();
    GemmTensors<T> t = lockGemmTensors(module, dst, a, b, c);
    // The refusals come before any handle is made or registered, so a throw here leaves the
    // module's list as it was.
    if (kind == GemmKind::TooLarge)
        throw TovraDnnError(TOO_LARGE);
    checkExtents(t, kind, M, N, K);
    // Called for its refusals alone; recordGemv makes the plan again.
    if (kind == GemmKind::Gemv || kind == GemmKind::BatchedGemv)
        planGemv(N, K, kind == GemmKind::BatchedGemv, GemmDevice::of(context), sizeof(T));
    std::shared_ptr<GemmHandle<T>> handle;
    if (kind == GemmKind::Adreno) {
        // The shapes are tested now although recording waits for the first run, so that a product
        // the kernel cannot index fails at creation and not in the middle of a run.
        _DnnShape cShape = t.c ? t.c->getMemoryShape() : _DnnShape{};
        adrenoShapes(t.dst->getMemoryShape(), t.a->getMemoryShape(), t.b->getMemoryShape(), t.c ? &cShape : nullptr,
                     transA, transB, M, N, K);
        // Recorded at its first run.
        handle = std::make_shared<AdrenoGemmHandle<T>>(context, M, N, K, alpha, beta, transA, transB);
        handle->memoryRefs = {dst, a, b, c};
    } else if (kind == GemmKind::SplitK) {
        auto large = std::make_shared<LargeKGemmHandle<T>>(context, M, N, K, alpha, beta, transA, transB);
        // This has to precede setup, because record() locks the tensors through memoryRefs.
        large->memoryRefs = {dst, a, b, c};
        large->setup(module);
        handle = large;
    } else {
        handle = std::make_shared<GemmHandle<T>>(kind, context, M, N, K);
        handle->memoryRefs = {dst, a, b, c};
        // recordWhenStale takes this lock itself for the split-K and Adreno handles; the other
        // recorders rely on the one taken here.
        std::lock_guard<std::recursive_mutex> pool(context.commandPoolMutex);
        if (kind == GemmKind::Gemv || kind == GemmKind::BatchedGemv)
            keepKernels(*handle, recordGemv(module, t, kind == GemmKind::BatchedGemv, alpha, beta, transB, N, K));
        else
            keepKernels(*handle, recordTiled(module, t, kind == GemmKind::Blocked, alpha, beta, transA, transB, M,
                                             N, K));
    }
    // Registered last, when recording has succeeded. gemm() accepts only handles that are in the
    // module's list.
    module.addHandle(handle, t.dst);
    return handle;
}

}  // namespace

// The family is chosen from the memory shapes, while M, N and K are the caller's and go on to the
// handle. For an inner product the two can differ.
template <class T>
std::shared_ptr<Handle<T>> VulkanModule<T>::createGemmHandleCore(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c,
                                                                 float alpha, float beta, bool transA, bool transB,
                                                                 uint32_t M, uint32_t N, uint32_t K) {
    const GemmKind kind = chooseGemm(gemmProblem(lockMemory(dst)->getMemoryShape(), lockMemory(a)->getMemoryShape(),
                                                 lockMemory(b)->getMemoryShape(), transA, transB),
                                     GemmDevice::of(context), sizeof(T));
    return makeGemmHandle(*this, kind, dst, a, b, c, alpha, beta, transA, transB, M, N, K);
}

// Takes the family from the caller and not from chooseGemm, and tests only what that family needs.
// Split-K with K below 512 and the blocked kernel on a small output therefore pass. The Adreno and
// too-large kinds fall to the default and are refused.
template <class T>
HandleRef createGemmHandleOfKind(VulkanModule<T>& module, GemmKind kind, MemoryRef dst, MemoryRef a, MemoryRef b,
                                 MemoryRef c, float alpha, float beta, bool transA, bool transB) {
    const _DnnShape d = module.lockMemory(dst)->getMemoryShape();
    const _DnnShape as = module.lockMemory(a)->getMemoryShape();
    const GemmProblem p = gemmProblem(d, as, module.lockMemory(b)->getMemoryShape(), transA, transB);
    const GemmDevice dev = GemmDevice::of(module.getContext());
    const bool fits = uint64_t(sizeof(T)) * p.L <= dev.range();
    bool fit = false;
    switch (kind) {
    case GemmKind::Gemv: fit = p.M == 1 && p.batch < 2 && gemvTakes(p, dev, sizeof(T)); break;
    case GemmKind::BatchedGemv: fit = p.M == 1 && p.batch >= 2 && fits; break;
    case GemmKind::SplitK: fit = p.M <= 16 && p.N <= 16 && p.batch == 1; break;
    case GemmKind::Blocked:
    case GemmKind::Plain: fit = fits; break;
    default: break;
    }
    if (!fit)
        throw TovraUnsupportDnnLayer(LAYER, std::string("Vulkan gemm: the ") + gemmKindName(kind) +
                                                " family cannot compute this product");
    return makeGemmHandle(module, kind, dst, a, b, c, alpha, beta, transA, transB, d.y, d.x, transA ? as.y : as.x);
}

template <class T>
HandleRef VulkanModule<T>::createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha,
                                            float beta, bool transA, bool transB) {
    const _DnnShape d = lockMemory(dst)->getMemoryShape();
    const _DnnShape as = lockMemory(a)->getMemoryShape();
    return createGemmHandleCore(dst, a, b, c, alpha, beta, transA, transB, d.y, d.x, transA ? as.y : as.x);
}

// False only when no family takes the product. The addend and the element counts are not examined,
// so createGemmHandle can still refuse what passes here.
template <class T>
bool VulkanModule<T>::canExecuteGemm(Spec dst, Spec a, Spec b, Spec, float, float, bool transA, bool transB) {
    return chooseGemm(gemmProblem(dst.shape, a.shape, b.shape, transA, transB), GemmDevice::of(context),
                      sizeof(T)) != GemmKind::TooLarge;
}

template <class T>
void VulkanModule<T>::gemm(HandleRef handle) {
    std::shared_ptr<GemmHandle<T>> locked = std::dynamic_pointer_cast<GemmHandle<T>>(handle.lock());
    // The handle must be alive, of this element type, registered with this module and bound to its
    // tensors.
    if (!locked || handles.count(locked) == 0 || locked->memoryRefs.empty())
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    std::shared_ptr<VulkanMemory<T>> dst = lockMemory(locked->memoryRefs.front());
    // setup may replace the passes and their command buffers, so it has to run before submitted()
    // collects them.
    locked->setup(*this);
    locked->loadDstMemoryStatus(dst);
    for (VkCommandBuffer cmd : locked->submitted())
        context.queueThread->submit(cmd, profileMode, false);
}

// Treats the source as M rows of K values and the weight as a transposed B of N rows of K, with
// the bias as C and both scalars 1. A source of x = 4, y = 3, z = 2, w = 5 with axis w has K = 24
// and M = 120 / 24 = 5; a weight of 240 elements then gives N = 10.
template <class T>
HandleRef VulkanModule<T>::createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                    DnnAxis axis) {
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src), w = lockMemory(weight);
    const _DnnShape& s = in->getMemoryShape();
    uint64_t K;
    switch (axis) {
    case DNN_AXIS_X: K = 1; break;
    case DNN_AXIS_Y: K = s.x; break;
    case DNN_AXIS_Z: K = uint64_t(s.x) * s.y; break;
    case DNN_AXIS_W: K = uint64_t(s.x) * s.y * s.z; break;
    default: throw TovraUnsupportDnnLayer("InnerProduct", "Vulkan inner product: an axis other than x, y, z and w");
    }
    // Tested before K is used as a divisor below.
    if (K == 0)
        throw TovraUnsupportDnnLayer("InnerProduct", "Vulkan inner product: an empty source");
    const uint32_t M = static_cast<uint32_t>(countOf(*in) / K), N = static_cast<uint32_t>(countOf(*w) / K);
    return createGemmHandleCore(dst, src, weight, bias, 1.0f, 1.0f, false, true, M, N, static_cast<uint32_t>(K));
}

template <class T>
void VulkanModule<T>::innerProduct(HandleRef handle) {
    gemm(handle);
}

// These templates are defined in this source and not in a header, so every one used elsewhere has
// to be instantiated for both element types; a new one needs its line in this macro.
#define TOVRA_GEMM_TYPES(T)                                                                                          \
    template class GemmHandle<T>;                                                                                    \
    template class LargeKGemmHandle<T>;                                                                              \
    template GemmKind gemmHandleKind<T>(const HandleRef&);                                                           \
    template unsigned gemmRecordings<T>(const HandleRef&);                                                           \
    template HandleRef createGemmHandleOfKind<T>(VulkanModule<T>&, GemmKind, MemoryRef, MemoryRef, MemoryRef,        \
                                                 MemoryRef, float, float, bool, bool);                               \
    template std::shared_ptr<Handle<T>> VulkanModule<T>::createGemmHandleCore(                                       \
        MemoryRef, MemoryRef, MemoryRef, MemoryRef, float, float, bool, bool, uint32_t, uint32_t, uint32_t);         \
    template HandleRef VulkanModule<T>::createGemmHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, float, float,   \
                                                         bool, bool);                                                \
    template bool VulkanModule<T>::canExecuteGemm(Spec, Spec, Spec, Spec, float, float, bool, bool);                 \
    template void VulkanModule<T>::gemm(HandleRef);                                                                  \
    template HandleRef VulkanModule<T>::createInnerProductHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,         \
                                                                 DnnAxis);                                           \
    template void VulkanModule<T>::innerProduct(HandleRef);

// unsigned short stands for half-precision elements.
TOVRA_GEMM_TYPES(float)
TOVRA_GEMM_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
