/*
 * Runs transposed convolution as Vulkan compute work, in which an output element gathers from the
 * input positions whose kernel footprint reaches it. createDeconvolutionHandle turns the tensors'
 * shapes into a DeconvolutionGeometry, lets checkDeconvolution refuse what does not fit, then
 * takes one of two paths. With one input channel per group a single shader is built at once.
 * Otherwise it makes a COL2IMHandle, whose record later writes two dispatches into one command
 * buffer: a matrix product into a column buffer in scratch memory, then a gather from it. The
 * checks must come before the planning, which divides by the group count and narrows counts to 32
 * bits.
 */
#include "dnn/vulkan/VulkanModuleDeconvolution.h"

#include <algorithm>
#include <mutex>

#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleDeconvolution";

// One output element per invocation: every input position whose kernel
// footprint covers the padded output position adds its tap.
const std::string deconvolution_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding=2) readonly buffer Weight { $FLOAT$ data[]; } weight;
#if HAS_BIAS
layout(std430, binding=3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
#if 0
$ACTIVATION_LAYOUTS$
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u;
const int SRC_X = $SRC_X$, SRC_Y = $SRC_Y$;
const int FILTER_X = $FILTER_X$, FILTER_Y = $FILTER_Y$;
const uint FILTER_Z = $FILTER_Z$u, FILTER_W = $FILTER_W$u;
const int PADDING_LEFT = $PADDING_LEFT$, PADDING_TOP = $PADDING_TOP$;
const int STRIDE_W = $STRIDE_W$, STRIDE_H = $STRIDE_H$;
const uint GROUP = $GROUP$u, CG = FILTER_W / GROUP, MG = DST_Z / GROUP;

void gather(uint tid) {
    const uint ox = tid % DST_X;
    const uint oy = (tid / DST_X) % DST_Y;
    const uint plane = tid / (DST_X * DST_Y);
    const uint m = plane % DST_Z;
    const uint p = plane / MG;
    const uint g = m / MG;
#if HAS_BIAS
    $FLOAT$ sum = bias.data[m];
#else
    $FLOAT$ sum = $FLOAT$(0.0);
#endif
    const int py = int(oy) + PADDING_TOP, px = int(ox) + PADDING_LEFT;
    for (uint c = 0u; c < CG; ++c) {
        const uint srcPlane = (p * CG + c) * uint(SRC_Y);
        const uint weightPlane = ((g * CG + c) * FILTER_Z + m % FILTER_Z) * uint(FILTER_Y);
        for (int iy = min(py / STRIDE_H, SRC_Y - 1); iy >= 0 && iy * STRIDE_H + FILTER_Y > py; --iy) {
            const int fy = py - iy * STRIDE_H;
            for (int ix = min(px / STRIDE_W, SRC_X - 1); ix >= 0 && ix * STRIDE_W + FILTER_X > px; --ix) {
                const int fx = px - ix * STRIDE_W;
                sum += src.data[(srcPlane + uint(iy)) * uint(SRC_X) + uint(ix)] *
                       weight.data[(weightPlane + uint(fy)) * uint(FILTER_X) + uint(fx)];
            }
        }
    }
#if 0
$ACTIVATION$
#endif
    dst.data[tid] = sum;
}

)" + gridStrideMain("gather");

// Column matrix p = Wg^T x Sp for every batch-and-group pair p, in 4 x 4
// blocks: x over column blocks, y over row blocks, z over pairs.
const char* const deconvolution_col2im_gemm_kernel = R"(#version 450
$EXTENSION$
#define N_VEC4 $N_VEC4$
#define M_VEC4 $M_VEC4$
#if N_VEC4
layout(std430, binding=0) writeonly buffer Dst { $FLOAT4$ data[]; } column;
layout(std430, binding=1) readonly buffer Src { $FLOAT4$ data[]; } src;
#else
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } column;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
#endif
#if M_VEC4
layout(std430, binding=2) readonly buffer Weight { $FLOAT4$ data[]; } weight;
#else
layout(std430, binding=2) readonly buffer Weight { $FLOAT$ data[]; } weight;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint GROUP = $GROUP$u;
const uint GEMM_M = $FILTER_X$u * $FILTER_Y$u * $FILTER_Z$u;
const uint GEMM_N = $SRC_X$u * $SRC_Y$u;
const uint GEMM_K = $FILTER_W$u / GROUP;
const uint MB = (GEMM_M + 3u) / 4u, NB = (GEMM_N + 3u) / 4u, PAIRS = $SRC_W$u * GROUP;

$FLOAT4$ srcRow(uint row, uint nb, uint nn) {
#if N_VEC4
    return src.data[row * NB + nb];
#else
    $FLOAT4$ v = $FLOAT4$(0.0);
    for (uint i = 0u; i < nn; ++i)
        v[i] = src.data[row * GEMM_N + nb * 4u + i];
    return v;
#endif
}

$FLOAT4$ weightRow(uint row, uint mb, uint nm) {
#if M_VEC4
    return weight.data[row * MB + mb];
#else
    $FLOAT4$ v = $FLOAT4$(0.0);
    for (uint i = 0u; i < nm; ++i)
        v[i] = weight.data[row * GEMM_M + mb * 4u + i];
    return v;
#endif
}

void block(uint p, uint mb, uint nb) {
    const uint gn = p % GROUP;
    const uint nm = min(4u, GEMM_M - mb * 4u), nn = min(4u, GEMM_N - nb * 4u);
    $FLOAT4$ acc[4] = $FLOAT4$[4]($FLOAT4$(0.0), $FLOAT4$(0.0), $FLOAT4$(0.0), $FLOAT4$(0.0));
    for (uint k = 0u; k < GEMM_K; ++k) {
        const $FLOAT4$ b4 = srcRow(p * GEMM_K + k, nb, nn);
        const $FLOAT4$ a4 = weightRow(gn * GEMM_K + k, mb, nm);
        for (uint i = 0u; i < 4u; ++i)
            acc[i] += a4[i] * b4;
    }
    for (uint i = 0u; i < nm; ++i) {
        const uint row = p * GEMM_M + mb * 4u + i;
#if N_VEC4
        column.data[row * NB + nb] = acc[i];
#else
        for (uint j = 0u; j < nn; ++j)
            column.data[row * GEMM_N + nb * 4u + j] = acc[i][j];
#endif
    }
}

void main() {
    for (uint p = gl_WorkGroupID.z; p < PAIRS; p += $GLOBAL_SIZE_Z$u)
        for (uint mb = gl_WorkGroupID.y; mb < MB; mb += $GLOBAL_SIZE_Y$u)
            for (uint nb = gl_GlobalInvocationID.x; nb < NB; nb += $GLOBAL_SIZE_X$u)
                block(p, mb, nb);
}
)";

// Every output element sums the column entries that land on it.
const std::string deconvolution_col2im_dst_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } column;
#if HAS_BIAS
layout(std430, binding=2) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u;
const int SRC_X = $SRC_X$, SRC_Y = $SRC_Y$;
const int FILTER_X = $FILTER_X$, FILTER_Y = $FILTER_Y$;
const int PADDING_LEFT = $PADDING_LEFT$, PADDING_TOP = $PADDING_TOP$;
const int STRIDE_W = $STRIDE_W$, STRIDE_H = $STRIDE_H$;

void gather(uint tid) {
    const uint ox = tid % DST_X;
    const uint oy = (tid / DST_X) % DST_Y;
    const uint q = tid / (DST_X * DST_Y);
#if HAS_BIAS
    $FLOAT$ sum = bias.data[q % DST_Z];
#else
    $FLOAT$ sum = $FLOAT$(0.0);
#endif
    const int py = int(oy) + PADDING_TOP, px = int(ox) + PADDING_LEFT;
    for (int iy = min(py / STRIDE_H, SRC_Y - 1); iy >= 0 && iy * STRIDE_H + FILTER_Y > py; --iy) {
        const uint fy = uint(py - iy * STRIDE_H);
        for (int ix = min(px / STRIDE_W, SRC_X - 1); ix >= 0 && ix * STRIDE_W + FILTER_X > px; --ix) {
            const uint fx = uint(px - ix * STRIDE_W);
            sum += column.data[(((q * uint(FILTER_Y) + fy) * uint(FILTER_X) + fx) * uint(SRC_Y) + uint(iy)) *
                                   uint(SRC_X) + uint(ix)];
        }
    }
    dst.data[tid] = sum;
}

)" + gridStrideMain("gather");

// The attribute matters to checkDeconvolution, which calls this as a plain statement and relies on
// it not coming back: the modulo by the group count, for one, directly follows the test that
// refuses a group count of 0.
[[noreturn]] void refuse(const std::string& why) {
    throw Util::Exceptions::TovraUnsupportDnnLayer("Deconvolution", "Vulkan deconvolution: " + why);
}

// Widening the first factor makes the whole product run in 64 bits. In 32 bits a plane of 65536 x
// 65536 would count as 0 elements; here it gives 4294967296, which checkDeconvolution can see and
// refuse.
uint64_t elements(const _DnnShape& s) { return uint64_t(s.x) * s.y * s.z * s.w; }

// Byte size of a whole memory, for the descriptor ranges in record. Passing through uint32_t
// before widening keeps a signed 32-bit length from being sign-extended into a huge size.
template <class T>
VkDeviceSize wholeBytes(const VulkanMemory<T>& m) {
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

// Fills in only what the tensors tell. Paddings, strides and group keep their defaults of 0 and 1,
// so both callers must set them before the geometry is checked or planned. Without a bias the
// length is 0, which passes the range test on the bias.
template <class T>
DeconvolutionGeometry geometryOf(const ConvolutionTensors<T>& t) {
    DeconvolutionGeometry g;
    g.dst = t.dst->getMemoryShape();
    g.src = t.src->getMemoryShape();
    g.weight = t.weight->getMemoryShape();
    g.hasBias = t.bias != nullptr;
    g.biasLength = t.bias ? static_cast<uint32_t>(t.bias->getMemoryLength()) : 0;
    return g;
}

}  // namespace

// The quotient is the number of input channels per group: 8 channels in 4 groups give 2 and the
// col2im path, 8 channels in 8 groups give 1 and the direct path. A group count of 0 yields the
// direct kind instead of a division by zero.
ConvolutionKind chooseDeconvolution(const DeconvolutionGeometry& g) {
    return g.group != 0 && g.weight.w / g.group >= 2 ? ConvolutionKind::Col2im : ConvolutionKind::DeconvolutionDirect;
}

// Needs a geometry that checkDeconvolution has accepted: the group count and several extents end
// up as divisors, and the 32-bit products hold only because the tensors' element counts were
// bounded there. Capping a group count at the device's limit loses no work along the product's
// axes, since the shader's loops stride on to the blocks that the dispatch did not reach directly.
Col2imPlan planCol2im(const DeconvolutionGeometry& g, const ConvolutionDevice& device, unsigned elementSize) {
    Col2imPlan p;
    // For each group the weights form a gemmK x gemmM matrix and the input a gemmK x gemmN one;
    // summing over K leaves gemmM x gemmN. A 3 x 3 kernel with 16 input and 8 output channels in 2
    // groups over a 5 x 4 input gives gemmM = 3 * 3 * 4 = 36, gemmN = 20 and gemmK = 8.
    p.gemmM = g.weight.x * g.weight.y * g.weight.z;
    p.gemmN = g.src.x * g.src.y;
    p.gemmK = g.weight.w / g.group;
    // Blocks of four, rounded up so that a remainder gets its own block: 36 rows make 9 blocks, 25
    // columns make 7, the last holding a single column. The shader limits its reads and writes in
    // such a block with nm and nn.
    p.mb = ceilDiv(p.gemmM, 4);
    p.nb = ceilDiv(p.gemmN, 4);
    // One column matrix for each pair of batch and group. With gemmM = 36, gemmN = 20, a batch of
    // 1 and 2 groups that is 1440 elements, or 5760 bytes of float.
    p.columnElements = uint64_t(p.gemmN) * p.gemmM * g.dst.w * g.group;
    p.columnBytes = p.columnElements * elementSize;
    p.localSize = convolutionLocalSize(device);
    // A work group is no wider than the blocks there are: 10 blocks on a local size of 64 give one
    // group of 10 invocations.
    p.gemmWorkGroupSize = std::min(p.localSize, p.nb);
    p.gemmGroups[0] = std::min(ceilDiv(p.nb, p.gemmWorkGroupSize), device.maxComputeWorkGroupCount[0]);
    p.gemmGroups[1] = std::min(p.mb, device.maxComputeWorkGroupCount[1]);
    p.gemmGroups[2] = std::min(g.group * g.src.w, device.maxComputeWorkGroupCount[2]);
    // The step of the shader's x loop, taken from localSize and not from the possibly smaller
    // work-group size. Both agree once nb reaches localSize. Below that there is one group, and a
    // step of 64 over 10 blocks still ends the loop after one round, so no block is computed
    // twice.
    p.gemmGlobalSizeX = p.localSize * p.gemmGroups[0];
    // The cast loses nothing and the divisor below is not 0, because an accepted destination has
    // between 1 and 2^32 - 1 elements.
    const uint32_t d = static_cast<uint32_t>(elements(g.dst));
    p.dstWorkGroupSize = std::min(d, device.maxComputeWorkGroupSize[0]);
    p.dstGroups = std::min(ceilDiv(d, p.dstWorkGroupSize), device.maxComputeWorkGroupCount[0]);
    return p;
}

// The tests build on one another, so their order matters: zero divisors go first, then the ranges
// and the fit of the shapes, then the byte sizes. The column buffer comes last, since choosing the
// path presumes a valid group count. Both the creation of a handle and each col2im recording pass
// through here.
void checkDeconvolution(const DeconvolutionGeometry& g, const ConvolutionDevice& device, unsigned elementSize) {
    if (elements(g.dst) == 0)
        refuse("a destination without elements");
    if (g.group == 0 || g.strideH == 0 || g.strideW == 0)
        refuse("a group count or stride of 0");
    // The shaders declare strides and paddings as signed int constants, so a value above 2^31 - 1
    // would not fit. The same bound on the kernel's width and height below has the same reason.
    if (g.strideH > 0x7fffffffu || g.strideW > 0x7fffffffu || g.paddingTop > 0x7fffffffu ||
        g.paddingLeft > 0x7fffffffu)
        refuse("a stride or pad out of range");
    // A zero weight.z or weight.w needs no test of its own: the first must multiply to dst.z and
    // the second must equal src.z, and both of those are nonzero in tensors that have elements.
    if (g.weight.w % g.group != 0 || g.src.z != g.weight.w || uint64_t(g.weight.z) * g.group != g.dst.z ||
        g.src.w != g.dst.w || elements(g.src) == 0 || uint64_t(g.weight.x) * g.weight.y == 0 ||
        g.weight.x > 0x7fffffffu || g.weight.y > 0x7fffffffu)
        refuse("the tensors' shapes do not fit the group count");
    if (g.hasBias && g.biasLength < g.dst.z)
        refuse("a bias shorter than the output channels");
    // For one vendor the usable range is cut to 0x10000000 bytes, 256 MiB or 67108864 floats, even
    // where the device reports more.
    uint64_t range = device.maxStorageBufferRange;
    if (device.vendorID == VENDOR_ID_QUALCOMM)
        range = std::min<uint64_t>(range, 0x10000000);
    for (const _DnnShape* s : {&g.dst, &g.src, &g.weight}) {
        // Comes before the byte test because the planning and the shaders index with 32-bit
        // numbers, whatever range the device offers.
        if (elements(*s) > 0xFFFFFFFFu)
            refuse("a tensor of 2^32 elements or more");
        if (elements(*s) * elementSize > range)
            refuse("a tensor larger than the device's storage-buffer range");
    }
    // Tested apart from the three shapes, by its real length: a bias may be longer than dst.z, and
    // record binds the whole of it.
    if (uint64_t(g.biasLength) * elementSize > range)
        refuse("a tensor larger than the device's storage-buffer range");
    // This buffer can far outgrow the tensors. A 512 x 512 input with a 4 x 4 kernel and 64 output
    // channels in one group needs 262144 * 1024 = 268435456 elements for a batch of 1, which is 1
    // GiB of float. The direct path has no such buffer and skips the tests.
    if (chooseDeconvolution(g) == ConvolutionKind::Col2im) {
        const uint64_t columns = uint64_t(g.src.x) * g.src.y * g.weight.x * g.weight.y * g.weight.z;
        if (columns * g.dst.w * g.group > 0xFFFFFFFFu)
            refuse("a column buffer of 2^32 elements or more");
        if (columns * g.dst.w * g.group * elementSize > range)
            refuse("a column buffer larger than the device's storage-buffer range");
    }
}

// Expects a checked geometry, since the element count is narrowed to 32 bits. The type and
// extension macros stay in the returned text, as do the two activation macros, which sit under #if
// 0.
DeconvolutionKernel deconvolutionDirectKernel(const DeconvolutionGeometry& g, const ConvolutionDevice& device) {
    const uint32_t n = static_cast<uint32_t>(elements(g.dst));
    const WorkDispatch launch = launchFor(n, device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupCount[0], 0);
    DeconvolutionKernel k;
    k.workGroupSize = static_cast<uint32_t>(launch.size);
    k.groupCount = static_cast<uint32_t>(launch.count);
    std::string& text = k.text;
    text = deconvolution_kernel;
    fillMacro(text, "$N$", n);
    fillMacro(text, "$WORK_GROUP_SIZE$", launch.size);
    fillMacro(text, "$GLOBAL_SIZE$", launch.size * launch.count);
    fillMacro(text, "$DST_X$", g.dst.x);
    fillMacro(text, "$DST_Y$", g.dst.y);
    fillMacro(text, "$DST_Z$", g.dst.z);
    fillMacro(text, "$SRC_X$", g.src.x);
    fillMacro(text, "$SRC_Y$", g.src.y);
    fillMacro(text, "$FILTER_X$", g.weight.x);
    fillMacro(text, "$FILTER_Y$", g.weight.y);
    fillMacro(text, "$FILTER_Z$", g.weight.z);
    fillMacro(text, "$FILTER_W$", g.weight.w);
    replaceMacro(text, "$HAS_BIAS$", g.hasBias ? "1" : "0");
    // Padding shifts the output coordinate before the search for inputs. With stride 2, kernel
    // width 3 and left padding 1, output x = 1 becomes 2: input 1 adds its tap 0 and input 0 its
    // tap 2. Output x = 2 becomes 3, which only input 1 reaches, with tap 1.
    fillMacro(text, "$PADDING_LEFT$", g.paddingLeft);
    fillMacro(text, "$PADDING_TOP$", g.paddingTop);
    fillMacro(text, "$STRIDE_W$", g.strideW);
    fillMacro(text, "$STRIDE_H$", g.strideH);
    fillMacro(text, "$GROUP$", g.group);
    return k;
}

// Keeps the paddings, strides and group but not the shapes, which record reads again from the
// tensors. No Vulkan object is made yet: both passes and the column buffer stay null until a
// recording. The activation reference is empty, as the gather shader applies none.
template <class T>
COL2IMHandle<T>::COL2IMHandle(VulkanContext& context, const DeconvolutionGeometry& g)
    : ScratchConvolutionHandle<T>(ConvolutionKind::Col2im, context, std::weak_ptr<ActivationArgs>(), g.group),
      paddingLeft(g.paddingLeft),
      paddingTop(g.paddingTop),
      strideH(g.strideH),
      strideW(g.strideW) {}

// Within a destructor the call resolves to this class's own override. A base destructor would run
// too late to reach these members.
template <class T>
COL2IMHandle<T>::~COL2IMHandle() {
    clearResources();
}

// The column buffer is not destroyed on the spot but queued in the context's release list under
// its mutex. Setting the member to null makes a second call harmless, such as the destructor's
// after an explicit one.
template <class T>
void COL2IMHandle<T>::clearResources() {
    if (columnBuffer != VK_NULL_HANDLE) {
        std::lock_guard<std::mutex> lock(this->context.releaseMutex);
        this->context.releaseBuffers.push_back(columnBuffer);
        columnBuffer = VK_NULL_HANDLE;
    }
    dstPass.reset();
    gemmPass.reset();
}

// Empty until a recording has given dstPass its command buffer. gemmPass contributes nothing,
// because its commands lie in that same buffer.
template <class T>
std::vector<VkCommandBuffer> COL2IMHandle<T>::submitted() const {
    if (!dstPass || dstPass->commandBuffer == VK_NULL_HANDLE)
        return {};
    return {dstPass->commandBuffer};
}

// Creates the column buffer, then records the product, a barrier and the gather into one command
// buffer. The shapes are taken from the tensors as they are now, so the geometry is checked and
// planned again and may throw before anything has been created.
template <class T>
void COL2IMHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const VkDevice device = ctx.device;
    const auto& vkd = convolutionDispatch();
    const ConvolutionTensors<T> t = this->lockTensors(module);
    DeconvolutionGeometry g = geometryOf(t);
    g.paddingTop = paddingTop;
    g.paddingLeft = paddingLeft;
    g.strideH = strideH;
    g.strideW = strideW;
    g.group = this->group;
    const ConvolutionDevice dev = ConvolutionDevice::of(ctx);
    checkDeconvolution(g, dev, sizeof(T));
    plan = planCol2im(g, dev, sizeof(T));

    // The buffer owns no memory. Its requirements go to claimScratch first, and only then is it
    // bound, at offset 0 of the context's internal memory. That memory is shared, so the column
    // contents are good only between the two dispatches recorded here.
    setup_vk_buffer(columnBuffer, device, plan.columnBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements r{};
    vkd.vkGetBufferMemoryRequirements(device, columnBuffer, &r);
    this->claimScratch(r.size, r.memoryTypeBits);
    error_check(vkd.vkBindBufferMemory(device, columnBuffer, ctx.internalMemory, 0), SOURCE, __LINE__);

    // Until the col2im pass holds it, a failure hands the command buffer
    // to the deferred list.
    VkCommandBuffer open = beginCommandBuffer(device, ctx.commandPool, module.isSequentialMode());
    bool held = false;
    try {
        // Earlier submitted work may still use the scratch memory.
        recordScratchBarrier(open);
        // The shader goes into a pass at once, and later objects are written straight into the
        // pass's fields, so a throw halfway leaves none of them stranded in a local. The bindings
        // count must match the bindings that the shader text declares.
        const auto makePass = [&](const std::string& text, uint32_t bindings) {
            VkShaderModule shader = buildShader<T, T>("Deconvolution", ctx, text);
            auto pass = std::make_shared<VulkanHandle<T>>(shader, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                          VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, ctx);
            setup_vk_descriptor_pool(pass->descriptorPool, device, bindings);
            setup_vk_descriptor_set_layout(pass->descriptorSetLayout, device, bindings,
                                           VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
            setup_vk_descriptor_set(pass->descriptorSet, device, pass->descriptorPool, pass->descriptorSetLayout);
            setup_vk_pipeline_layout(pass->pipelineLayout, device, pass->descriptorSetLayout);
            setup_vk_compute_pipeline(pass->pipeline, device, ctx.pipelineCache, shader, pass->pipelineLayout,
                                      nullptr);
            return pass;
        };

        std::string gemm = deconvolution_col2im_gemm_kernel;
        fillMacro(gemm, "$WORK_GROUP_SIZE$", plan.gemmWorkGroupSize);
        // Along x the shader walks by invocation, along y and z by work group, so there the steps
        // are the group counts themselves. With 100000 row blocks and a limit of 65535 groups,
        // group 0 handles block 0 and then block 65535.
        fillMacro(gemm, "$GLOBAL_SIZE_X$", plan.gemmGlobalSizeX);
        fillMacro(gemm, "$GLOBAL_SIZE_Y$", plan.gemmGroups[1]);
        fillMacro(gemm, "$GLOBAL_SIZE_Z$", plan.gemmGroups[2]);
        fillMacro(gemm, "$SRC_X$", g.src.x);
        fillMacro(gemm, "$SRC_Y$", g.src.y);
        fillMacro(gemm, "$SRC_W$", g.src.w);
        fillMacro(gemm, "$FILTER_X$", g.weight.x);
        fillMacro(gemm, "$FILTER_Y$", g.weight.y);
        fillMacro(gemm, "$FILTER_Z$", g.weight.z);
        fillMacro(gemm, "$FILTER_W$", g.weight.w);
        fillMacro(gemm, "$GROUP$", g.group);
        // Four-wide access works only if a matrix row is a whole number of vectors, as rows are
        // stored without gaps. A 4 x 4 input has rows of 16 and qualifies; a 5 x 5 one has rows of
        // 25 and is read element by element. The two flags are independent: N governs the input
        // and the column buffer, M the weights.
        replaceMacro(gemm, "$N_VEC4$", plan.gemmN % 4 == 0 ? "1" : "0");
        replaceMacro(gemm, "$M_VEC4$", plan.gemmM % 4 == 0 ? "1" : "0");
        gemmPass = makePass(gemm, 3);
        SetWrites gemmWrites(gemmPass->descriptorSet, 3);
        gemmWrites.bind(0, columnBuffer, plan.columnBytes);
        // The fetch receives the open command buffer, so whatever it records there has to precede
        // the dispatch that reads the input.
        gemmWrites.bind(1,
                        t.src->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                              false),
                        wholeBytes(*t.src));
        gemmWrites.bind(2,
                        t.weight->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                        wholeBytes(*t.weight));
        gemmWrites.update(device);
        bindAndDispatch(open, gemmPass->pipeline, gemmPass->pipelineLayout, gemmPass->descriptorSet,
                        plan.gemmGroups[0], plan.gemmGroups[1], plan.gemmGroups[2]);
        // Vulkan does not order two dispatches in one command buffer by itself. Without this
        // barrier the gather could read column entries that the product has not written yet.
        writeToReadBarrier(open, {columnBuffer});
        // Sits where the first pass is complete but no pass holds the command buffer yet, so a
        // forced failure goes through the hand-over in the catch block.
        if (convolutionTestFailure())
            throw Util::Exceptions::TovraDnnError("Vulkan deconvolution: test failure point");

        std::string gather = deconvolution_col2im_dst_kernel;
        const uint32_t d = static_cast<uint32_t>(t.dst->getMemoryLength());
        fillMacro(gather, "$N$", d);
        fillMacro(gather, "$WORK_GROUP_SIZE$", plan.dstWorkGroupSize);
        // Multiplied in 64 bits. For 100000 elements in work groups of 128 this is 782 * 128 =
        // 100096.
        fillMacro(gather, "$GLOBAL_SIZE$", uint64_t(plan.dstWorkGroupSize) * plan.dstGroups);
        fillMacro(gather, "$DST_X$", g.dst.x);
        fillMacro(gather, "$DST_Y$", g.dst.y);
        fillMacro(gather, "$DST_Z$", g.dst.z);
        fillMacro(gather, "$SRC_X$", g.src.x);
        fillMacro(gather, "$SRC_Y$", g.src.y);
        fillMacro(gather, "$FILTER_X$", g.weight.x);
        fillMacro(gather, "$FILTER_Y$", g.weight.y);
        replaceMacro(gather, "$HAS_BIAS$", t.bias ? "1" : "0");
        fillMacro(gather, "$PADDING_LEFT$", paddingLeft);
        fillMacro(gather, "$PADDING_TOP$", paddingTop);
        fillMacro(gather, "$STRIDE_W$", strideW);
        fillMacro(gather, "$STRIDE_H$", strideH);
        // Must agree with the bias flag above, which removes binding 2 from the shader when there
        // is no bias.
        const uint32_t bindings = t.bias ? 3 : 2;
        dstPass = makePass(gather, bindings);
        // From here the pass holds the command buffer. The flag follows directly, so that the
        // catch block does not hand over the same buffer a second time.
        dstPass->commandBuffer = open;
        held = true;
        SetWrites dstWrites(dstPass->descriptorSet, bindings);
        dstWrites.bind(0,
                       t.dst->getOutputBuffer(open, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
                       wholeBytes(*t.dst));
        dstWrites.bind(1, columnBuffer, plan.columnBytes);
        if (t.bias)
            dstWrites.bind(2,
                           t.bias->getInputBuffer(open, VK_ACCESS_SHADER_READ_BIT,
                                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                           wholeBytes(*t.bias));
        dstWrites.update(device);
        bindAndDispatch(open, dstPass->pipeline, dstPass->pipelineLayout, dstPass->descriptorSet, plan.dstGroups, 1,
                        1);
        error_check(vkd.vkEndCommandBuffer(open), SOURCE, __LINE__);
    } catch (...) {
        // Only the command buffer needs care here. The column buffer and a finished gemmPass are
        // already members and wait for clearResources.
        if (!held) {
            std::lock_guard<std::mutex> lock(ctx.releaseMutex);
            ctx.releaseCommandBuffers.push_back(open);
        }
        throw;
    }
    // Reached only if the whole recording went through; a throw leaves the stored status
    // untouched.
    this->storeDstMemoryStatus(t.dst);
}

// The two unnamed parameters between the beginning paddings and the strides are not used: the
// output extent comes from the shape of dst. Unsupported layers leave as an exception from
// checkDeconvolution.
template <class T>
HandleRef VulkanModule<T>::createDeconvolutionHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                     unsigned padBeginY, unsigned padBeginX, unsigned, unsigned,
                                                     unsigned strideY, unsigned strideX, unsigned group) {
    ConvolutionTensors<T> t;
    t.dst = lockMemory(dst);
    t.src = lockMemory(src);
    t.weight = lockMemory(weight);
    t.bias = optionalMemory(*this, bias);
    DeconvolutionGeometry g = geometryOf(t);
    g.paddingTop = padBeginY;
    g.paddingLeft = padBeginX;
    g.strideH = strideY;
    g.strideW = strideX;
    g.group = group;
    const ConvolutionDevice device = ConvolutionDevice::of(context);
    // Refused layers run on the CPU: nothing is built for them.
    checkDeconvolution(g, device, sizeof(T));
    std::shared_ptr<ConvolutionHandle<T>> handle;
    if (chooseDeconvolution(g) == ConvolutionKind::Col2im) {
        // Nothing is recorded at this point, while the direct branch builds its shader
        // immediately.
        handle = std::make_shared<COL2IMHandle<T>>(context, g);
    } else {
        const DeconvolutionKernel kernel = deconvolutionDirectKernel(g, device);
        // Only the group count is passed on, because the work-group size is already written into
        // the shader text.
        const uint32_t groups[3] = {kernel.groupCount, 1, 1};
        handle = buildSinglePassConvolution(*this, ConvolutionKind::DeconvolutionDirect, kernel.text, false, false, t,
                                            std::weak_ptr<ActivationArgs>(), groups);
    }
    handle->memoryRefs = {dst, src, weight, bias};
    return addHandle(handle, t.dst);
}

// Accepts every layer without looking at it. The real decision is made in
// createDeconvolutionHandle, which throws for what cannot run.
template <class T>
bool VulkanModule<T>::canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, unsigned,
                                              unsigned, unsigned, unsigned) {
    return true;
}

// Both handle kinds run as the convolution handles do: a col2im handle
// records first when its recording is not current.
template <class T>
void VulkanModule<T>::deconvolution(HandleRef handle) {
    convolution(handle);
}

// The header declares these two as extern templates, so their code has to be generated here, where
// the member definitions are visible.
template class COL2IMHandle<float>;
template class COL2IMHandle<unsigned short>;

// Lists the three module members defined in this file, since instantiating them one by one leaves
// the rest of VulkanModule alone. A new member here needs a line in this macro.
#define TOVRA_DECONVOLUTION_TYPES(T)                                                                                 \
    template HandleRef VulkanModule<T>::createDeconvolutionHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,        \
                                                                  unsigned, unsigned, unsigned, unsigned, unsigned,  \
                                                                  unsigned, unsigned);                               \
    template bool VulkanModule<T>::canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,     \
                                                           unsigned, unsigned, unsigned, unsigned);                  \
    template void VulkanModule<T>::deconvolution(HandleRef);

TOVRA_DECONVOLUTION_TYPES(float)
TOVRA_DECONVOLUTION_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
