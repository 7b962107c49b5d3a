// Two-pass im2col on the module: the unfolding of a range of output
// positions into the column buffer in scratch, then its product with the
// weights, pass after pass under the column limit.
#include <algorithm>
#include <mutex>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleConvolution";

// In bytes. planIm2col holds the column buffer to this or to the device's storage buffer range,
// whichever is lower, and covers the remaining positions with further passes.
constexpr uint64_t COLUMN_LIMIT = 128000000;

// One column element per invocation: the input under the window of one
// output position, or 0 in the padding.
const std::string convolution_im2col_src_kernel = R"(#version 450
$EXTENSION$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } column;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_W = $DST_W$u;
const uint SRC_X = $SRC_X$u, SRC_Y = $SRC_Y$u;
const uint FILTER_X = $FILTER_X$u, FILTER_Y = $FILTER_Y$u, FILTER_Z = $FILTER_Z$u;
const int PADDING_LEFT = $PADDING_LEFT$, PADDING_TOP = $PADDING_TOP$;
const int STRIDE_W = $STRIDE_W$, STRIDE_H = $STRIDE_H$, DILATION_W = $DILATION_W$, DILATION_H = $DILATION_H$;
const uint GROUP = $GROUP$u, GEMM_N = $GEMM_N$u, OFFSET_GEMM_N = $OFFSET_GEMM_N$u;
const uint GEMM_K = FILTER_X * FILTER_Y * FILTER_Z;

void unfold(uint tid) {
    const uint j = tid % GEMM_N;
    const uint k = (tid / GEMM_N) % GEMM_K;
    const uint r = (tid / GEMM_N) / GEMM_K;
    const uint gn = r % GROUP;
    const uint b = r / GROUP;
    const uint p = j + OFFSET_GEMM_N;
    const int ox = int(p % DST_X), oy = int(p / DST_X);
    const int kx = int(k % FILTER_X), ky = int((k / FILTER_X) % FILTER_Y);
    const uint c = (k / FILTER_X) / FILTER_Y;
    const int ix = ox * STRIDE_W + kx * DILATION_W - PADDING_LEFT;
    const int iy = oy * STRIDE_H + ky * DILATION_H - PADDING_TOP;
    $FLOAT$ value = $FLOAT$(0.0);
    if (iy >= 0 && iy < int(SRC_Y) && ix >= 0 && ix < int(SRC_X))
        value = src.data[(((b * GROUP + gn) * FILTER_Z + c) * SRC_Y + uint(iy)) * SRC_X + uint(ix)];
    column.data[tid] = value;
}

)" + gridStrideMain("unfold");

// 4 output channels by 4 positions of the pass per invocation: x over
// position blocks, y over group and channel block, z over images.
const std::string convolution_im2col_gemm_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define COLUMN_VEC4 $COLUMN_VEC4$
#define WEIGHT_VEC4 $WEIGHT_VEC4$
#define LENGTH_ONLY $LENGTH_ONLY$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
#if COLUMN_VEC4
layout(std430, binding=1) readonly buffer Column { $FLOAT4$ data[]; } column;
#else
layout(std430, binding=1) readonly buffer Column { $FLOAT$ data[]; } column;
#endif
)" + weightBiasBindings("WEIGHT_VEC4") + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u, DST_W = $DST_W$u, GROUP = $GROUP$u;
const uint GEMM_N = $GEMM_N$u, OFFSET_GEMM_N = $OFFSET_GEMM_N$u;
const uint GEMM_M = DST_Z / GROUP, GEMM_K = $FILTER_X$u * $FILTER_Y$u * $FILTER_Z$u;
const uint MB = (GEMM_M + 3u) / 4u, NB = (GEMM_N + 3u) / 4u, KB = GEMM_K / 4u;

vec4 columnRow(uint row, uint nb, uint np) {
#if COLUMN_VEC4
    return vec4(column.data[row * NB + nb]);
#else
    vec4 v = vec4(0.0);
    for (uint i = 0u; i < np; ++i)
        v[i] = float(column.data[row * GEMM_N + nb * 4u + i]);
    return v;
#endif
}

vec4 weightRow(uint row, uint k, uint nk) {
#if WEIGHT_VEC4
    return vec4(weight.data[row * KB + k / 4u]);
#else
    vec4 v = vec4(0.0);
    for (uint i = 0u; i < nk; ++i)
        v[i] = float(weight.data[row * GEMM_K + k + i]);
    return v;
#endif
}

void tile(uint b, uint gn, uint mb, uint nb) {
    const uint nm = min(4u, GEMM_M - mb * 4u), np = min(4u, GEMM_N - nb * 4u);
    const uint channel0 = gn * GEMM_M + mb * 4u;
    vec4 acc[4];
    for (uint m = 0u; m < 4u; ++m) {
#if HAS_BIAS
        acc[m] = vec4(m < nm ? float(bias.data[channel0 + m]) : 0.0);
#else
        acc[m] = vec4(0.0);
#endif
    }
    const uint rowBase = (b * GROUP + gn) * GEMM_K;
    for (uint k = 0u; k < GEMM_K; k += 4u) {
        const uint nk = min(4u, GEMM_K - k);
        vec4 c[4];
        for (uint kk = 0u; kk < 4u; ++kk)
            c[kk] = kk < nk ? columnRow(rowBase + k + kk, nb, np) : vec4(0.0);
        for (uint m = 0u; m < nm; ++m) {
            const vec4 w = weightRow(channel0 + m, k, nk);
            acc[m] += w.x * c[0] + w.y * c[1] + w.z * c[2] + w.w * c[3];
        }
    }
    for (uint m = 0u; m < nm; ++m) {
        for (uint i = 0u; i < np; ++i) {
            const uint position = OFFSET_GEMM_N + nb * 4u + i;
#if ACTIVATION_WITH_POS && LENGTH_ONLY
            const uint ox = position, oy = channel0 + m, oz = b;
#elif ACTIVATION_WITH_POS
            const uint ox = position % DST_X, oy = position / DST_X, oz = channel0 + m, ow = b;
#endif
            $FLOAT$ value = $FLOAT$(acc[m][i]);
$ACTIVATION$
            dst.data[((b * GROUP * GEMM_M) + channel0 + m) * DST_Y * DST_X + position] = value;
        }
    }
}

void main() {
    for (uint b = gl_WorkGroupID.z; b < DST_W; b += $GLOBAL_SIZE_Z$u)
        for (uint y = gl_WorkGroupID.y; y < GROUP * MB; y += $GLOBAL_SIZE_Y$u)
            for (uint nb = gl_GlobalInvocationID.x; nb < NB; nb += $GLOBAL_SIZE_X$u)
                tile(b, y / MB, y % MB, nb);
}
)";

// A length with its top bit set stays a large positive number because it goes through uint32_t
// before it is widened; the multiplication by the element size is then done in 64 bits.
template <class T>
VkDeviceSize wholeBytes(const VulkanMemory<T>& m) {
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

}  // namespace

// Finds how many output positions fit into one column buffer and cuts the output into ranges of
// that length. With a 400x400 output, K = 576, one image, one group and 4-byte elements, a
// position takes 2304 bytes and all 160000 would take 368640000. A limit of 128000000 leaves
// 55555, rounded to 55552, so the passes hold 55552, 55552 and 48896 positions. The group count, M
// and K serve as divisors and must not be 0.
Im2colPlan planIm2col(const Convolution2DGeometry& g, const ConvolutionDevice& device, unsigned elementSize) {
    Im2colPlan p;
    p.outputPositions = g.dst.x * g.dst.y;
    p.gemmM = g.dst.z / g.group;
    p.gemmK = g.weight.x * g.weight.y * g.weight.z;
    p.batch = g.dst.w;
    p.localSize = convolutionLocalSize(device);
    uint64_t range = device.maxStorageBufferRange;
    if (device.vendorID == VENDOR_ID_QUALCOMM)
        range = std::min<uint64_t>(range, 0x10000000);
    p.columnLimit = std::min<uint64_t>(range, COLUMN_LIMIT);
    // The leading cast keeps the whole product in 64 bits; every image and group has its own
    // column for a position.
    const uint64_t perPosition = uint64_t(p.batch) * g.group * p.gemmK * elementSize;
    uint64_t q = p.outputPositions;
    // The division rounds down, and gives 0 when a single position exceeds the limit, which the
    // check below turns into an exception.
    if (q * perPosition > p.columnLimit)
        q = p.columnLimit / perPosition;
    if (device.vendorID == VENDOR_ID_QUALCOMM) {
        // A second bound, on the multiplications M * K * q of one group and image. M = 64 gives c
        // = 25690112, and K = 576 then allows 44601 positions; rounding up keeps one position even
        // where K alone exceeds c.
        const uint32_t c = 0x62000000u / p.gemmM;
        q = std::min<uint64_t>(q, ceilDiv(c, p.gemmK));
    }
    // When there are several passes, whole blocks of 4 positions let the product kernel read the
    // columns as vec4. Values up to 3 stay, since rounding would make them 0, and a single pass
    // keeps its exact length. The last pass may still be uneven and then takes the scalar path.
    if (3 < q && q < p.outputPositions)
        q = q / 4 * 4;
    // Must come before the loop below, which would never advance with a step of 0.
    if (q == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer(
            "Convolution", "Vulkan convolution: one output position of the two-pass im2col needs more column memory "
                           "than its limit");
    p.positionsPerPass = static_cast<uint32_t>(q);
    // Sized for the longest pass; a shorter last one uses only the front of the buffer.
    p.columnBytes = uint64_t(p.gemmK) * q * p.batch * g.group * elementSize;
    // record splits by the handle's member of the same name, which the constructor sets by the
    // same rule, so a change here alone does not alter the splitting.
    p.passesPerCommandBuffer = device.vendorID == VENDOR_ID_QUALCOMM ? 1 : 32;
    for (uint32_t o = 0; o < p.outputPositions; o += p.positionsPerPass)
        p.passes.push_back({o, std::min(p.outputPositions - o, p.positionsPerPass)});
    return p;
}

// Index 0 of the pads, strides and dilations is the vertical axis and index 1 the horizontal one.
// Only the begin pads are kept: the unfolding kernel writes 0 wherever the window leaves the
// source, so the end side needs no number of its own.
template <class T>
IM2COLHandle<T>::IM2COLHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t group,
                              const Convolution2DGeometry& g, bool lengthOnly)
    : ScratchConvolutionHandle<T>(ConvolutionKind::Im2col, context, act, group),
      paddingLeft(g.padsBegin[1]),
      paddingTop(g.padsBegin[0]),
      strideH(g.strides[0]),
      strideW(g.strides[1]),
      dilationH(g.dilations[0]),
      dilationW(g.dilations[1]),
      passesPerCommandBuffer(context.properties.properties.vendorID == VENDOR_ID_QUALCOMM ? 1 : 32),
      lengthOnly(lengthOnly) {}

template <class T>
IM2COLHandle<T>::~IM2COLHandle() {
    clearResources();
}

template <class T>
void IM2COLHandle<T>::clearResources() {
    // Command buffers already submitted may still use the column buffer, so it is queued on the
    // context under releaseMutex instead of destroyed. The null check and the reset keep a
    // repeated call from queueing it twice.
    if (columnBuffer != VK_NULL_HANDLE) {
        std::lock_guard<std::mutex> lock(this->context.releaseMutex);
        this->context.releaseBuffers.push_back(columnBuffer);
        columnBuffer = VK_NULL_HANDLE;
    }
    passes.clear();
    sourcePasses.clear();
}

// Only the first product recorded into a command buffer carries it, so each buffer comes up once,
// in recording order. With 70 passes and 32 per buffer, entries 0, 32 and 64 yield the three
// buffers.
template <class T>
std::vector<VkCommandBuffer> IM2COLHandle<T>::submitted() const {
    std::vector<VkCommandBuffer> all;
    for (const auto& pass : passes)
        if (pass->commandBuffer != VK_NULL_HANDLE)
            all.push_back(pass->commandBuffer);
    return all;
}

// Records every pass of the plan as unfolding, barrier, product. Sizes and offsets are compiled
// into each pass's kernels, while the buffers stay the same, so the descriptor sets built in the
// first pass serve all of them.
template <class T>
void IM2COLHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const VkDevice device = ctx.device;
    const auto& vkd = convolutionDispatch();
    ConvolutionTensors<T> t = this->lockTensors(module);
    const std::shared_ptr<VulkanMemory<T>>& dst = t.dst;
    const std::shared_ptr<VulkanMemory<T>>& src = t.src;
    const std::shared_ptr<VulkanMemory<T>>& weight = t.weight;
    const std::shared_ptr<VulkanMemory<T>>& bias = t.bias;
    Convolution2DGeometry& g = t.geometry;
    const ConvolutionDevice dev = ConvolutionDevice::of(ctx);
    plan = planIm2col(g, dev, sizeof(T));
    const uint32_t G = this->group, K = plan.gemmK, B = plan.batch, MB = ceilDiv(plan.gemmM, 4);

    setup_vk_buffer(columnBuffer, device, plan.columnBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements r{};
    vkd.vkGetBufferMemoryRequirements(device, columnBuffer, &r);
    this->claimScratch(r.size, r.memoryTypeBits);
    error_check(vkd.vkBindBufferMemory(device, columnBuffer, ctx.internalMemory, 0), SOURCE, __LINE__);

    // A command buffer not yet held by a pass entry goes to the deferred
    // list when the recording fails.
    VkCommandBuffer open = VK_NULL_HANDLE;
    bool held = false;
    // Clearing held makes the next product entry take over the new command buffer; until then the
    // catch block is answerable for it.
    const auto begin = [&](bool sequential) {
        open = beginCommandBuffer(device, ctx.commandPool, sequential);
        held = false;
        // Earlier submitted work may still use the scratch memory.
        recordScratchBarrier(open);
    };
    try {
        begin(module.isSequentialMode());
        uint32_t local = plan.localSize;
        uint32_t inCommandBuffer = 0;
        // Destination, column and weight occupy bindings 0 to 2 and an existing bias 3; the
        // activation's own buffers are counted on top of that.
        ActivationShaderWrapper<T> wrapper(ctx, this->activation, bias ? 4 : 3);
        // Has to precede the code generation: with LENGTH_ONLY the kernel offers the activation
        // three coordinates, position, channel and image, instead of four.
        if (lengthOnly)
            wrapper.switch_to_1d_conv();
        std::pair<std::string, std::string> activationCode;
        const uint32_t gemmBindings = wrapper.get_binding_total();
        VkBuffer dstBuffer = VK_NULL_HANDLE;
        for (size_t pi = 0; pi < plan.passes.size(); ++pi) {
            const Im2colPass& pass = plan.passes[pi];
            const uint32_t n = pass.positions;
            const uint64_t items = uint64_t(n) * K * B * G;
            // The coming unfolding overwrites the columns that the previous pass's product reads.
            if (pass.offset > 0)
                writeToReadBarrier(open, {columnBuffer});

            const uint64_t wg = std::min<uint64_t>(std::max<uint64_t>(items, local), dev.maxComputeWorkGroupSize[0]);
            const uint64_t gx = std::min<uint64_t>((items + wg - 1) / wg, dev.maxComputeWorkGroupCount[0]);
            std::string text = convolution_im2col_src_kernel;
            fillMacro(text, "$N$", items);
            fillMacro(text, "$WORK_GROUP_SIZE$", wg);
            fillMacro(text, "$GLOBAL_SIZE$", wg * gx);
            fillMacro(text, "$DST_X$", g.dst.x);
            fillMacro(text, "$DST_Y$", g.dst.y);
            fillMacro(text, "$DST_W$", g.dst.w);
            fillMacro(text, "$SRC_X$", g.src.x);
            fillMacro(text, "$SRC_Y$", g.src.y);
            fillMacro(text, "$FILTER_X$", g.weight.x);
            fillMacro(text, "$FILTER_Y$", g.weight.y);
            fillMacro(text, "$FILTER_Z$", g.weight.z);
            fillMacro(text, "$PADDING_LEFT$", paddingLeft);
            fillMacro(text, "$PADDING_TOP$", paddingTop);
            fillMacro(text, "$STRIDE_W$", strideW);
            fillMacro(text, "$STRIDE_H$", strideH);
            fillMacro(text, "$DILATION_W$", dilationW);
            fillMacro(text, "$DILATION_H$", dilationH);
            fillMacro(text, "$GROUP$", G);
            // Also the row length of the column buffer, so unfolding and product have to be given
            // the same n. Element j of row k lies at k * n + j within its group.
            fillMacro(text, "$GEMM_N$", n);
            // Turns the position within the pass into one of the whole output. In an output 400
            // wide, j = 10 at offset 55552 is position 55562, thus x = 362, y = 138.
            fillMacro(text, "$OFFSET_GEMM_N$", pass.offset);
            VkShaderModule shader = buildShader<T, T>("Convolution", ctx, text);
            auto source = std::make_shared<VulkanHandle<T>>(shader, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                            VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, ctx);
            sourcePasses.push_back(source);
            // Later passes have the same two buffers with the same ranges, so one descriptor set
            // is enough.
            if (pi == 0) {
                setup_vk_descriptor_pool(source->descriptorPool, device, 2);
                setup_vk_descriptor_set_layout(source->descriptorSetLayout, device, 2,
                                               VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
                setup_vk_descriptor_set(source->descriptorSet, device, source->descriptorPool,
                                        source->descriptorSetLayout);
                SetWrites writes(source->descriptorSet, 2);
                writes.bind(0, columnBuffer, plan.columnBytes);
                writes.bind(1,
                            src->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                false),
                            wholeBytes(*src));
                writes.update(device);
            }
            const VulkanHandle<T>& firstSource = *sourcePasses.front();
            setup_vk_pipeline_layout(source->pipelineLayout, device, firstSource.descriptorSetLayout);
            setup_vk_compute_pipeline(source->pipeline, device, ctx.pipelineCache, shader, source->pipelineLayout,
                                      nullptr);
            bindAndDispatch(open, source->pipeline, source->pipelineLayout, firstSource.descriptorSet,
                            static_cast<uint32_t>(gx), 1, 1);
            writeToReadBarrier(open, {columnBuffer});

            // local outlives the loop body, so after the first pass the lowered value also enters
            // the unfolding's group size.
            if (dev.vendorID == VENDOR_ID_ARM)
                local = std::min<uint32_t>(local, 16);
            // The last block may be narrower: 10 positions make 3 blocks, the last with 2, which
            // the kernel limits through np.
            const uint32_t nb = ceilDiv(n, 4);
            const uint32_t ggx = std::min(ceilDiv(nb, local), dev.maxComputeWorkGroupCount[0]);
            // A capped count loses no work, as the kernel's main steps by the global sizes. With
            // 100000 channel blocks and a cap of 65535, the group at y = 0 computes blocks 0 and
            // 65535.
            const uint32_t ggy = std::min(G * MB, dev.maxComputeWorkGroupCount[1]);
            const uint32_t ggz = std::min(B, dev.maxComputeWorkGroupCount[2]);
            if (pi == 0)
                activationCode = wrapper.generate_data_and_proc_code();
            std::string gemm = convolution_im2col_gemm_kernel;
            fillMacro(gemm, "$WORK_GROUP_SIZE$", local);
            fillMacro(gemm, "$BLOCK_SIZE_M$", 4);
            fillMacro(gemm, "$GLOBAL_SIZE_X$", uint64_t(local) * ggx);
            fillMacro(gemm, "$GLOBAL_SIZE_Y$", ggy);
            fillMacro(gemm, "$GLOBAL_SIZE_Z$", ggz);
            fillMacro(gemm, "$DST_X$", g.dst.x);
            fillMacro(gemm, "$DST_Y$", g.dst.y);
            fillMacro(gemm, "$DST_Z$", g.dst.z);
            fillMacro(gemm, "$DST_W$", g.dst.w);
            fillMacro(gemm, "$FILTER_X$", g.weight.x);
            fillMacro(gemm, "$FILTER_Y$", g.weight.y);
            fillMacro(gemm, "$FILTER_Z$", g.weight.z);
            replaceMacro(gemm, "$HAS_BIAS$", bias ? "1" : "0");
            fillMacro(gemm, "$GROUP$", G);
            fillMacro(gemm, "$GEMM_N$", n);
            fillMacro(gemm, "$OFFSET_GEMM_N$", pass.offset);
            // Reading row * NB + nb as vec4 is right only if rows are whole vec4s. With n = 10
            // there are 3 blocks, so row 1 would be looked up at element 12 although it starts at
            // 10.
            replaceMacro(gemm, "$COLUMN_VEC4$", n % 4 == 0 ? "1" : "0");
            // The same holds for weight rows: K = 576 makes 144 vec4s a row, while K = 27 would
            // start row 1 inside a vec4.
            replaceMacro(gemm, "$WEIGHT_VEC4$", K % 4 == 0 ? "1" : "0");
            replaceMacro(gemm, "$LENGTH_ONLY$", lengthOnly ? "1" : "0");
            replaceMacro(gemm, "$ACTIVATION_WITH_POS$", wrapper.generate_activation_with_pos_str());
            replaceMacro(gemm, "$ACTIVATION_LAYOUTS$", activationCode.first);
            replaceMacro(gemm, "$ACTIVATION$", activationCode.second);
            VkShaderModule gemmShader = buildShader<T, T>("Convolution", ctx, gemm);
            auto product = std::make_shared<VulkanHandle<T>>(gemmShader, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                             VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                             VK_NULL_HANDLE, false, ctx);
            // The first product in a command buffer becomes its holder; later ones leave their own
            // field null so that submitted does not list it again.
            if (!held) {
                product->commandBuffer = open;
                held = true;
            }
            passes.push_back(product);
            if (pi == 0) {
                setup_vk_descriptor_pool(product->descriptorPool, device, gemmBindings);
                setup_vk_descriptor_set_layout(product->descriptorSetLayout, device, gemmBindings,
                                               VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
                setup_vk_descriptor_set(product->descriptorSet, device, product->descriptorPool,
                                        product->descriptorSetLayout);
                SetWrites writes(product->descriptorSet, gemmBindings);
                dstBuffer = dst->getOutputBuffer(open, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
                writes.bind(0, dstBuffer, wholeBytes(*dst));
                writes.bind(1, columnBuffer, plan.columnBytes);
                writes.bind(2,
                            weight->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                            wholeBytes(*weight));
                if (bias)
                    writes.bind(3,
                                bias->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                                wholeBytes(*bias));
                wrapper.setup_buffers(open, writes.infos, writes.writes, writes.set);
                writes.update(device);
                // Here the entry already holds the command buffer, so a throw leaves it with
                // passes and the catch block only rethrows.
                if (convolutionTestFailure())
                    throw Util::Exceptions::TovraDnnError("Vulkan convolution: test failure point");
            } else {
                // The passes' products share the destination's binding.
                writeToReadBarrier(open, {dstBuffer}, VK_ACCESS_SHADER_WRITE_BIT);
            }
            const VulkanHandle<T>& firstProduct = *passes.front();
            // Filled in every pass because each pass compiles a pipeline of its own; a null
            // pointer is passed when the activation has no constants.
            VkSpecializationInfo specialization{};
            wrapper.setup_specialization_info(specialization);
            setup_vk_pipeline_layout(product->pipelineLayout, device, firstProduct.descriptorSetLayout);
            setup_vk_compute_pipeline(product->pipeline, device, ctx.pipelineCache, gemmShader,
                                      product->pipelineLayout,
                                      wrapper.get_specialization_info_count() != 0 ? &specialization : nullptr);
            bindAndDispatch(open, product->pipeline, product->pipelineLayout, firstProduct.descriptorSet, ggx, ggy,
                            ggz);
            // No split after the last pass, which would leave a command buffer without a dispatch.
            // 70 passes at 32 each make buffers of 32, 32 and 6; where the limit is 1, every pass
            // gets its own.
            if (++inCommandBuffer >= passesPerCommandBuffer && pi + 1 < plan.passes.size()) {
                error_check(vkd.vkEndCommandBuffer(open), SOURCE, __LINE__);
                begin(false);
                inCommandBuffer = 0;
            }
        }
        error_check(vkd.vkEndCommandBuffer(open), SOURCE, __LINE__);
    } catch (...) {
        // Command buffers ended earlier have their holder in passes, so at most the one in open is
        // left to queue.
        if (open != VK_NULL_HANDLE && !held) {
            std::lock_guard<std::mutex> lock(ctx.releaseMutex);
            ctx.releaseCommandBuffers.push_back(open);
        }
        throw;
    }
    this->storeDstMemoryStatus(dst);
}

// Member bodies live in this source file, so only these two element types can be linked from
// elsewhere.
template class IM2COLHandle<float>;
template class IM2COLHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
