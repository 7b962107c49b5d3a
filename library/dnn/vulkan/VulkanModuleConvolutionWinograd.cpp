// Winograd F(2x2, 3x3) on the module: the plan, and the four passes (weight
// transform, input transform, batched product, output transform) recorded
// chunk by chunk against the context's scratch memory.
#include <algorithm>
#include <array>
#include <mutex>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Computes a convolution by Winograd F(2x2, 3x3): transformed 4x4 input patches and 3x3 filter
// pieces are multiplied as 16 matrix products per group, and the results turned back into 2x2
// output tiles. planWinograd sizes the matrices and cuts the tiles into chunks that fit the buffer
// limits. record turns the plan into commands: the weight transforms first, then for each chunk an
// input transform and a product per filter piece, and one output transform. The intermediate
// buffers lie in scratch memory shared with other handles, so the barriers and the order of
// submission matter.
const char* const SOURCE = "library/dnn/vulkan/VulkanModuleConvolution";

// The 3x3 window of (g, m, k) times G: a = G g3, 4 rows of 3.
const std::string WEIGHT_WINDOW_ROWS = R"(    float a[4][3];
    for (uint j = 0u; j < 3u; ++j) {
        const float w0 = tap(g, m, k, 0u, j), w1 = tap(g, m, k, 1u, j), w2 = tap(g, m, k, 2u, j);
        a[0][j] = w0;
        a[1][j] = 0.5 * (w0 + w1 + w2);
        a[2][j] = 0.5 * (w0 - w1 + w2);
        a[3][j] = w2;
    }
)";

// U = G g G^T of one 3x3 sub-filter, one invocation per matrix element,
// K (input channel) fastest; padding rows and columns are zero.
const std::string convolution_winograd_weight_kernel = R"(#version 450
$EXTENSION$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Weight { $FLOAT$ data[]; } weight;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint M = $WINOGRAD_M$u, K = $WINOGRAD_K$u;
const uint KW = $FILTER_X$u, KH = $FILTER_Y$u, CIN = $FILTER_Z$u, COUT = $FILTER_W$u, GROUP = $GROUP$u;
const uint XO = $FILTER_X_OFFSET$u, YO = $FILTER_Y_OFFSET$u;
const uint FO = COUT / GROUP;
const uint PLANE = GROUP * M * K;

float tap(uint g, uint m, uint c, uint i, uint j) {
    if (m >= FO || c >= CIN || YO + i >= KH || XO + j >= KW)
        return 0.0;
    return float(weight.data[(((g * FO + m) * CIN + c) * KH + YO + i) * KW + XO + j]);
}

void transform(uint t) {
    const uint k = t % K;
    const uint m = (t / K) % M;
    const uint g = t / K / M;
)" + WEIGHT_WINDOW_ROWS + R"(    for (uint r = 0u; r < 4u; ++r) {
        dst.data[(4u * r + 0u) * PLANE + t] = $FLOAT$(a[r][0]);
        dst.data[(4u * r + 1u) * PLANE + t] = $FLOAT$(0.5 * (a[r][0] + a[r][1] + a[r][2]));
        dst.data[(4u * r + 2u) * PLANE + t] = $FLOAT$(0.5 * (a[r][0] - a[r][1] + a[r][2]));
        dst.data[(4u * r + 3u) * PLANE + t] = $FLOAT$(a[r][2]);
    }
}

)" + gridStrideMain("transform", "t");

// The same transform in square work groups of s x s that transpose through
// shared memory: a row of invocations reads along input channels and writes
// along output channels, M fastest, the layout the Adreno product reads.
const std::string convolution_winograd_weight_adreno_kernel = R"(#version 450
$EXTENSION$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Weight { $FLOAT$ data[]; } weight;
layout(local_size_x = $WORK_GROUP_SIZE$, local_size_y = $WORK_GROUP_SIZE$) in;

const uint S = $WORK_GROUP_SIZE$u;
const uint GX = $GLOBAL_SIZE_X$u, GY = $GLOBAL_SIZE_Y$u, GZ = $GLOBAL_SIZE_Z$u;
const uint M = $WINOGRAD_M$u, K = $WINOGRAD_K$u;
const uint KW = $FILTER_X$u, KH = $FILTER_Y$u, CIN = $FILTER_Z$u, COUT = $FILTER_W$u, GROUP = $GROUP$u;
const uint XO = $FILTER_X_OFFSET$u, YO = $FILTER_Y_OFFSET$u;
const uint FO = COUT / GROUP;
const uint PLANE = GROUP * K * M;
const uint MB = (M + S - 1u) / S, KB = (K + S - 1u) / S;

shared $FLOAT$ tile[S][S];

float tap(uint g, uint m, uint c, uint i, uint j) {
#if $FILTER_Y_OFFSET$ + 3 > $FILTER_Y$ || $FILTER_X_OFFSET$ + 3 > $FILTER_X$
    if (YO + i >= KH || XO + j >= KW)
        return 0.0;
#endif
    if (m >= FO || c >= CIN)
        return 0.0;
    return float(weight.data[(((g * FO + m) * CIN + c) * KH + YO + i) * KW + XO + j]);
}

void block(uint bx, uint by, uint g) {
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
    float u[16];
    {
        // Read as output channel bx * S + ly, input channel by * S + lx.
        const uint m = bx * S + ly, k = by * S + lx;
)" + WEIGHT_WINDOW_ROWS + R"(        for (uint r = 0u; r < 4u; ++r) {
            u[4u * r + 0u] = a[r][0];
            u[4u * r + 1u] = 0.5 * (a[r][0] + a[r][1] + a[r][2]);
            u[4u * r + 2u] = 0.5 * (a[r][0] - a[r][1] + a[r][2]);
            u[4u * r + 3u] = a[r][2];
        }
    }
    // Written as input channel by * S + ly, output channel bx * S + lx.
    const uint k = by * S + ly, m = bx * S + lx;
    const uint index = (g * K + k) * M + m;
#if $WINOGRAD_M$ % $WORK_GROUP_SIZE$ != 0 || $WINOGRAD_K$ % $WORK_GROUP_SIZE$ != 0
    const bool inside = bx < M / S && by < K / S;
#endif
    for (uint p = 0u; p < 16u; ++p) {
        tile[ly][lx] = $FLOAT$(u[p]);
        barrier();
#if $WINOGRAD_M$ % $WORK_GROUP_SIZE$ != 0 || $WINOGRAD_K$ % $WORK_GROUP_SIZE$ != 0
        if (inside || (k < K && m < M))
#endif
            dst.data[p * PLANE + index] = tile[lx][ly];
        barrier();
    }
}

void main() {
    for (uint g = gl_WorkGroupID.z; g < GROUP; g += GZ)
        for (uint by = gl_WorkGroupID.y; by < KB; by += GY)
            for (uint bx = gl_WorkGroupID.x; bx < MB; bx += GX)
                block(bx, by, g);
}
)";

// V = B^T d B of the 4x4 input patch of one (group, input channel, tile).
const std::string convolution_winograd_src_kernel = R"(#version 450
$EXTENSION$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(constant_id = 1) const uint WINOGRAD_N_OFFSET = 0u;
layout(constant_id = 2) const uint FILTER_X_OFFSET = 0u;
layout(constant_id = 3) const uint FILTER_Y_OFFSET = 0u;

const uint WN = $WINOGRAD_N$u, WK = $WINOGRAD_K$u;
const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u;
const uint SRC_X = $SRC_X$u, SRC_Y = $SRC_Y$u, SRC_W = $SRC_W$u;
const uint KIN = $FILTER_Z$u, GROUP = $GROUP$u;
const uint PADDING_LEFT = $PADDING_LEFT$u, PADDING_TOP = $PADDING_TOP$u;
const uint X2 = (DST_X + 1u) / 2u, Y2 = (DST_Y + 1u) / 2u;
const uint PLANE = GROUP * WK * WN;

void transform(uint tid) {
    const uint j = tid % WN;
    const uint t = j + WINOGRAD_N_OFFSET;
    const uint k = (tid / WN) % WK;
    const uint g = tid / WN / WK;
    const uint tx = t % X2;
    const uint ty = (t / X2) % Y2;
    const uint n = t / X2 / Y2;
    float d[4][4];
    for (uint i = 0u; i < 4u; ++i)
        for (uint c = 0u; c < 4u; ++c)
            d[i][c] = 0.0;
    if (k < KIN && n < SRC_W) {
        const uint plane = (n * GROUP * KIN + g * KIN + k) * SRC_Y;
        for (uint i = 0u; i < 4u; ++i) {
            const uint py = 2u * ty + i + FILTER_Y_OFFSET;
            if (py < PADDING_TOP || py >= SRC_Y + PADDING_TOP)
                continue;
            for (uint c = 0u; c < 4u; ++c) {
                const uint px = 2u * tx + c + FILTER_X_OFFSET;
                if (px >= PADDING_LEFT && px < SRC_X + PADDING_LEFT)
                    d[i][c] = float(src.data[(plane + py - PADDING_TOP) * SRC_X + px - PADDING_LEFT]);
            }
        }
    }
    float b[4][4];
    for (uint c = 0u; c < 4u; ++c) {
        b[0][c] = d[0][c] - d[2][c];
        b[1][c] = d[1][c] + d[2][c];
        b[2][c] = d[2][c] - d[1][c];
        b[3][c] = d[3][c] - d[1][c];
    }
    for (uint r = 0u; r < 4u; ++r) {
        dst.data[(4u * r + 0u) * PLANE + tid] = $FLOAT$(b[r][0] - b[r][2]);
        dst.data[(4u * r + 1u) * PLANE + tid] = $FLOAT$(b[r][1] + b[r][2]);
        dst.data[(4u * r + 2u) * PLANE + tid] = $FLOAT$(b[r][2] - b[r][1]);
        dst.data[(4u * r + 3u) * PLANE + tid] = $FLOAT$(b[r][3] - b[r][1]);
    }
}

)" + gridStrideMain("transform");

// P[e][g] (+)= U[e][g] V[e][g]: BLOCK_SIZE_M output channels by 4 tiles per
// invocation, 4 input channels per step, accumulated in float.
const std::string convolution_winograd_gemm_kernel = R"(#version 450
$EXTENSION$
#define BETA $BETA$
#if BETA
layout(std430, binding=0) buffer C { $FLOAT4$ data[]; } c;
#else
layout(std430, binding=0) writeonly buffer C { $FLOAT4$ data[]; } c;
#endif
layout(std430, binding=1) readonly buffer A { $FLOAT4$ data[]; } a;
layout(std430, binding=2) readonly buffer B { $FLOAT4$ data[]; } b;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint BM = $BLOCK_SIZE_M$u, M = $WINOGRAD_M$u, WN = $WINOGRAD_N$u, K = $WINOGRAD_K$u, GROUP = $GROUP$u;
const uint NB = WN / 4u, MB = M / BM, KB = K / 4u;

void product(uint tid) {
    const uint nb = tid % NB;
    const uint mb = (tid / NB) % MB;
    const uint eg = tid / NB / MB;
    vec4 acc[BM];
    for (uint m = 0u; m < BM; ++m)
        acc[m] = vec4(0.0);
    for (uint kb = 0u; kb < KB; ++kb) {
        const uint row = eg * K + 4u * kb;
        const vec4 b0 = vec4(b.data[row * NB + nb]);
        const vec4 b1 = vec4(b.data[(row + 1u) * NB + nb]);
        const vec4 b2 = vec4(b.data[(row + 2u) * NB + nb]);
        const vec4 b3 = vec4(b.data[(row + 3u) * NB + nb]);
        for (uint m = 0u; m < BM; ++m) {
            const vec4 w = vec4(a.data[(eg * M + mb * BM + m) * KB + kb]);
            acc[m] += w.x * b0 + w.y * b1 + w.z * b2 + w.w * b3;
        }
    }
    for (uint m = 0u; m < BM; ++m) {
        const uint index = (eg * M + mb * BM + m) * NB + nb;
#if BETA
        c.data[index] += $FLOAT4$(acc[m]);
#else
        c.data[index] = $FLOAT4$(acc[m]);
#endif
    }
}

)" + gridStrideMain("product");

// Y = A^T m A of one tile and output channel, outputs outside dst dropped,
// bias and activation applied.
const std::string convolution_winograd_dst_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
#if HAS_BIAS
layout(std430, binding=2) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
$ACTIVATION_LAYOUTS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(constant_id = $WINOGRAD_N_OFFSET_ID$) const uint WINOGRAD_N_OFFSET = 0u;

const uint M = $WINOGRAD_M$u, WN = $WINOGRAD_N$u, WR = $WINOGRAD_N0$u;
const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u, DST_W = $DST_W$u, GROUP = $GROUP$u;
const uint FO = DST_Z / GROUP;
const uint X2 = (DST_X + 1u) / 2u, Y2 = (DST_Y + 1u) / 2u;
const uint PLANE = GROUP * M * WN;

void store(uint n, uint c, uint x, uint y, float v) {
    const uint ox = x, oy = y;
#if ACTIVATION_WITH_POS
    const uint oz = c, ow = n;
#endif
    $FLOAT$ value = $FLOAT$(v);
$ACTIVATION$
    dst.data[((n * DST_Z + c) * DST_Y + oy) * DST_X + ox] = value;
}

void transform(uint tid) {
    const uint j = tid % WR;
    const uint t = j + WINOGRAD_N_OFFSET;
    const uint tx = t % X2;
    const uint ty = (t / X2) % Y2;
    const uint c = tid / WR;
    const uint n = DST_W == 1u ? 0u : t / (X2 * Y2);
    const uint f = c % FO, g = c / FO;
    float m[4][4];
    for (uint e = 0u; e < 16u; ++e)
        m[e / 4u][e % 4u] = float(src.data[e * PLANE + (g * M + f) * WN + j]);
    float r[4][2];
    for (uint a = 0u; a < 4u; ++a) {
        r[a][0] = m[a][0] + m[a][1] + m[a][2];
        r[a][1] = m[a][1] - m[a][2] + m[a][3];
    }
#if HAS_BIAS
    const float bv = float(bias.data[c]);
#else
    const float bv = 0.0;
#endif
    const uint x = 2u * tx, y = 2u * ty;
    store(n, c, x, y, r[0][0] + r[1][0] + r[2][0] + bv);
    if (x + 1u < DST_X)
        store(n, c, x + 1u, y, r[0][1] + r[1][1] + r[2][1] + bv);
    if (y + 1u < DST_Y) {
        store(n, c, x, y + 1u, r[1][0] - r[2][0] + r[3][0] + bv);
        if (x + 1u < DST_X)
            store(n, c, x + 1u, y + 1u, r[1][1] - r[2][1] + r[3][1] + bv);
    }
}

)" + gridStrideMain("transform");

// m must not be zero, and v + m - 1 must fit in 32 bits. roundUp(10, 8) is 17 / 8 * 8 = 16; a
// multiple of m stays as it is.
uint32_t roundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Launch of n items with the width bounded by the device's work-group size.
WorkDispatch launchOf(uint64_t n, uint64_t maxSize, uint64_t maxCount) {
    // The size is at least 1, so n = 0 gives a count of 0 instead of a division by zero. 1000
    // items with a width limit of 256 make 4 groups. With the count limited to 2 they would cover
    // 512 items, and the invocations would have to loop over the rest.
    const uint64_t size = std::max<uint64_t>(std::min(n, maxSize), 1);
    return {size, std::min((n + size - 1) / size, maxCount)};
}

// The global size is the number of invocations launched. It exceeds n when the last group is
// partly idle and falls below n when the count was capped, so the shader needs both numbers.
void fillLaunch(std::string& text, uint64_t n, const WorkDispatch& launch) {
    fillMacro(text, "$N$", n);
    fillMacro(text, "$WORK_GROUP_SIZE$", launch.size);
    fillMacro(text, "$GLOBAL_SIZE$", launch.size * launch.count);
}

// Work groups of the Adreno product over Wr tiles: 4 tiles by 8 output
// channels per invocation, one plane per Winograd element and group.
std::array<uint32_t, 3> adrenoProductGroups(const WinogradPlan& plan, const ConvolutionDevice& dev, uint32_t wr,
                                            uint32_t group) {
    // With work groups of 8 x 16, 100 tiles are 25 columns of four and need 4 groups, and 64
    // output channels are 8 rows and need 1. Each axis is capped by the device's limit for that
    // axis.
    return {std::min(ceilDiv(ceilDiv(wr, 4), plan.gemmGroupSizeX), dev.maxComputeWorkGroupCount[0]),
            std::min(ceilDiv(ceilDiv(plan.winogradM, 8), plan.gemmGroupSizeY), dev.maxComputeWorkGroupCount[1]),
            std::min(16 * group, dev.maxComputeWorkGroupCount[2])};
}

// P[e][g] = U[e][g] V[e][g] through the Adreno GEMM template: one plane per
// Winograd element and group, U M-major (the Adreno weight layout), V and P
// with the chunk's Wc tiles fastest, sums in single precision; the update
// block adds the stored products.
std::string adrenoProductText(const WinogradPlan& plan, const std::array<uint32_t, 3>& groups, uint32_t wc,
                              uint32_t group, bool update) {
    // The group counts written into the text must be the ones the caller dispatches with. Element
    // e of group g is plane e * group + g, so two groups make 32 planes.
    const uint32_t planes = 16 * group;
    AdrenoGemmMacros m;
    std::copy(groups.begin(), groups.end(), m.groups);
    m.workGroupX = plan.gemmGroupSizeX;
    m.workGroupY = plan.gemmGroupSizeY;
    m.gemmM = plan.winogradM;
    m.gemmN = wc;
    m.gemmK = plan.winogradK;
    m.nz = planes;
    m.dstX = wc, m.dstY = plan.winogradM, m.dstZ = planes;
    m.aX = plan.winogradM, m.aZ = planes;
    m.bX = wc, m.bZ = planes;
    m.inPlace = update;
    m.cX = wc, m.cY = plan.winogradM, m.cZ = planes;
    return fillAdrenoGemmKernel(m);
}

// The length is widened before the multiplication because a byte size can pass 32 bits: 0x40000000
// floats take 2^32 bytes.
template <class T>
VkDeviceSize wholeBytes(const VulkanMemory<T>& m) {
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

void refuse(const std::string& why) {
    throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", "Vulkan convolution: " + why);
}

}  // namespace

// Works on the geometry and device limits alone and creates no Vulkan object; a layer that does
// not fit ends in an exception. Tiles are what gets split into chunks, while channels and groups
// stay whole, so a layer fails when a few tiles with their full channels exceed a buffer limit.
WinogradPlan planWinograd(const Convolution2DGeometry& g, const ConvolutionDevice& device, unsigned elementSize) {
    WinogradPlan p;
    const bool qualcomm = device.vendorID == VENDOR_ID_QUALCOMM;
    // Output channels one invocation of the generic product handles: 8 on Qualcomm devices up to
    // this device id, 4 elsewhere. Qualcomm devices above it take the Adreno path, whose product
    // has a block size of its own.
    p.channelBlock = qualcomm && device.deviceID <= 0x5ffffff ? 8 : 4;
    p.localSize = convolutionLocalSize(device);
    p.adrenoPath = qualcomm && device.deviceID > 0x5ffffff;
    if (p.adrenoPath) {
        // The weight template's square work group of s x s storage elements
        // in shared memory.
        const uint32_t bound =
            std::min(device.maxComputeWorkGroupInvocations, device.maxComputeSharedMemorySize / elementSize);
        // q grows to the largest power of two whose square fits the bound. 1024 invocations and
        // 32768 bytes of shared memory give, for floats, min(1024, 8192) = 1024, so q stops at 32.
        // Both limits count because the shader runs S x S invocations and declares a shared array
        // of S x S elements.
        uint32_t q = 1;
        while (uint64_t(q * 2) * (q * 2) <= bound)
            q *= 2;
        // The group is square, so the smaller of the two axis limits decides. The lower bound of 1
        // keeps the later divisions by this size valid.
        p.weightGroupSize =
            std::max<uint32_t>(std::min({device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupSize[1], q}), 1);
        // Splits the local size into a width of at most 8 and a height from the rest: 128 becomes
        // 8 x 16, and 4 becomes 4 x 1.
        p.gemmGroupSizeX = std::min<uint32_t>(p.localSize, 8);
        p.gemmGroupSizeY = std::max<uint32_t>(p.localSize / p.gemmGroupSizeX, 1);
    }
    const uint32_t fo = g.dst.z / g.group;
    // For filters over several input channels both counts are rounded up to what the product
    // handles at a time: with a channel block of 4, 10 outputs per group become 12 and 6 inputs
    // become 8. The weight and input transforms write zeros into the added rows and columns, and
    // the output transform does not read the added channels.
    p.winogradM = g.weight.z == 1 ? fo : roundUp(fo, p.channelBlock);
    p.winogradK = g.weight.z == 1 ? 1 : roundUp(g.weight.z, 4);
    // A tile yields 2x2 outputs, and an odd edge still takes a whole tile. An output 7 wide and 5
    // high with batch 2 has 4 x 3 x 2 = 24 tiles; the entries of the batch simply follow each
    // other in the tile index.
    const uint64_t tiles = uint64_t((g.dst.y + 1) / 2) * g.dst.w * ((g.dst.x + 1) / 2);
    // The limit lies 15 below the largest 32-bit value, so that rounding up to a multiple of 4 on
    // the padded count cannot wrap.
    if (tiles > 0xfffffff0u)
        refuse("a Winograd layer of more than 2^32 tiles");
    p.tileCount = static_cast<uint32_t>(tiles);
    // The product handles tiles in vectors of four. A padding tile gets a batch index past the
    // last entry, which makes the input transform fill it with zeros.
    p.tileCountPadded = roundUp(p.tileCount, 4);
    p.bufferRange = device.maxStorageBufferRange;
    if (qualcomm)
        p.bufferRange = std::min<uint64_t>(p.bufferRange, 0x10000000);
    // The transformed input of a chunk is held to 16 MiB, or to the buffer range if that is
    // smaller, while the products may use the whole range.
    p.inputConvertBufLimits = std::min<uint64_t>(p.bufferRange, 0x1000000);
    p.outputConvertBufLimits = p.bufferRange;
    // Bytes a single tile needs: 16 Winograd elements per group and padded channel. 64 input
    // channels in float with one group take 16 x 64 x 4 = 4096 bytes, so 16 MiB hold 4096 tiles.
    p.inputReqSizeN1 = uint64_t(g.group) * 16 * p.winogradK * elementSize;
    p.outputReqSizeN1 = uint64_t(g.group) * 16 * p.winogradM * elementSize;
    if (p.inputReqSizeN1 > p.inputConvertBufLimits)
        throw Util::Exceptions::TovraDnnError("inputReqSizeN1 is larger than inputConvertBufLimits.");
    if (p.outputReqSizeN1 > p.outputConvertBufLimits)
        throw Util::Exceptions::TovraDnnError("outputReqSizeN1 is larger than outputConvertBufLimits.");
    // A chunk has the same tiles in the input and the product buffer, so the tighter of the two
    // limits decides.
    uint64_t q = std::min(p.inputConvertBufLimits / p.inputReqSizeN1, p.outputConvertBufLimits / p.outputReqSizeN1);
    // Chunk offsets and sizes have to be multiples of 4 for the vector layout. A quotient below 4
    // is kept as it is here and refused further down.
    if (q >= 4)
        q = q / 4 * 4;
    // The padded count is itself a multiple of 4, so taking the minimum keeps that property.
    p.tilesPerChunk = static_cast<uint32_t>(std::min<uint64_t>(q, p.tileCountPadded));
    // The passes count tiles in fours.
    if (p.tilesPerChunk < 4)
        refuse("a Winograd plan of fewer than 4 tiles per chunk");
    // The transformed weights of one sub-filter are bound whole.
    if (uint64_t(16) * g.group * p.winogradM * p.winogradK * elementSize > p.bufferRange)
        refuse("Winograd weights beyond the storage-buffer range");
    // A larger filter is cut into 3x3 pieces whose results add up. A piece that reaches past the
    // filter's edge gets zeros there from tap(). A 5x5 filter makes 2 x 2 = 4 pieces at x, y
    // offsets (0,0), (3,0), (0,3) and (3,3).
    const uint32_t columns = ceilDiv(g.weight.x, 3), rows = ceilDiv(g.weight.y, 3);
    p.subFilterCount = columns * rows;
    // The position in this list is the piece's index everywhere in record, where it also selects
    // the weight buffer and the descriptor set.
    for (uint32_t y = 0; y < g.weight.y; y += 3)
        for (uint32_t x = 0; x < g.weight.x; x += 3)
            p.subFilterOffsets.emplace_back(x, y);
    // A chunk holds its offset, the padded tile count and the real one. 10 tiles in chunks of 8
    // give {0, 8, 8} and {8, 4, 2}. tileCount - offset cannot wrap: offsets are multiples of 4 and
    // the padding adds at most 3 tiles.
    for (uint32_t offset = 0; offset < p.tileCountPadded; offset += p.tilesPerChunk)
        p.chunks.push_back({offset, std::min(p.tileCountPadded - offset, p.tilesPerChunk),
                            std::min(p.tileCount - offset, p.tilesPerChunk)});
    return p;
}

// The pads are kept because record writes them into the text of the input transform.
// productsPerCommandBuffer bounds the work in one command buffer: 1 product on Qualcomm devices,
// 32 elsewhere.
template <class T>
WinogradHandle<T>::WinogradHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t group,
                                  uint32_t paddingLeft, uint32_t paddingTop)
    : ScratchConvolutionHandle<T>(ConvolutionKind::Winograd, context, act, group),
      paddingLeft(paddingLeft),
      paddingTop(paddingTop),
      productsPerCommandBuffer(context.properties.properties.vendorID == VENDOR_ID_QUALCOMM ? 1 : 32) {}

template <class T>
WinogradHandle<T>::~WinogradHandle() {
    clearResources();
}

// Moves what record created to the context's release lists and empties the members, so that a
// later call, such as the destructor's, hands nothing over twice. It takes releaseMutex itself and
// must not be called with that lock held. Descriptor sets need no entry, since they go with their
// pools, and the scratch memory stays with the context.
template <class T>
void WinogradHandle<T>::clearResources() {
    VulkanContext& c = this->context;
    std::lock_guard<std::mutex> lock(c.releaseMutex);
    for (VkBuffer* b : {&productBuffer, &transformedSrcBuffer})
        if (*b != VK_NULL_HANDLE) {
            c.releaseBuffers.push_back(*b);
            *b = VK_NULL_HANDLE;
        }
    for (VkBuffer& b : transformedWeightBuffers)
        if (b != VK_NULL_HANDLE) {
            c.releaseBuffers.push_back(b);
            b = VK_NULL_HANDLE;
        }
    for (std::vector<VkCommandBuffer>* list : {&weightCommandBuffers, &commandBuffers}) {
        for (VkCommandBuffer cmd : *list)
            if (cmd != VK_NULL_HANDLE)
                c.releaseCommandBuffers.push_back(cmd);
        list->clear();
    }
    c.releasePipelines.insert(c.releasePipelines.end(), pipelines.begin(), pipelines.end());
    c.releaseDescriptorPools.insert(c.releaseDescriptorPools.end(), descriptorPools.begin(), descriptorPools.end());
    c.releasePipelineLayouts.insert(c.releasePipelineLayouts.end(), pipelineLayouts.begin(), pipelineLayouts.end());
    c.releaseDescriptorSetLayouts.insert(c.releaseDescriptorSetLayouts.end(), descriptorSetLayouts.begin(),
                                         descriptorSetLayouts.end());
    pipelines.clear();
    descriptorPools.clear();
    pipelineLayouts.clear();
    descriptorSetLayouts.clear();
}

// The weight transforms come first because the products read what they write; submission has to
// keep this order. The list holds copies of the handles, which still belong to this object.
template <class T>
std::vector<VkCommandBuffer> WinogradHandle<T>::submitted() const {
    std::vector<VkCommandBuffer> all = weightCommandBuffers;
    all.insert(all.end(), commandBuffers.begin(), commandBuffers.end());
    return all;
}

// Plans the layer, places the scratch buffers, records the weight transforms and then loops over
// the chunks. The members must be empty on entry, as after construction or clearResources: the
// lists are appended to, and buffer handles are overwritten without being released.
template <class T>
void WinogradHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const VkDevice device = ctx.device;
    const auto& vkd = convolutionDispatch();
    ConvolutionTensors<T> t = this->lockTensors(module);
    const std::shared_ptr<VulkanMemory<T>>& dst = t.dst;
    const std::shared_ptr<VulkanMemory<T>>& src = t.src;
    const std::shared_ptr<VulkanMemory<T>>& weight = t.weight;
    const std::shared_ptr<VulkanMemory<T>>& bias = t.bias;
    Convolution2DGeometry& g = t.geometry;
    g.padsBegin[0] = paddingTop;
    g.padsBegin[1] = paddingLeft;
    const ConvolutionDevice dev = ConvolutionDevice::of(ctx);
    plan = planWinograd(g, dev, sizeof(T));
    // A 64-bit element size makes the buffer sizes below 64-bit products. 16 x 4 bytes x 64
    // channels x 2^20 tiles is 2^32 and would wrap to zero in 32 bits.
    const uint64_t E = sizeof(T);
    const uint32_t G = this->group, M = plan.winogradM, K = plan.winogradK, q = plan.tilesPerChunk;
    const uint32_t S = plan.subFilterCount;

    // The scratch views: transformed input, the weights of each sub-filter,
    // the products.
    transformedWeightBuffers.assign(S, VK_NULL_HANDLE);
    // The input and product buffers hold one chunk and are reused by the next. The weights get a
    // buffer per filter piece, because they are transformed once per run and then read by the
    // products of every chunk.
    setup_vk_buffer(transformedSrcBuffer, device, 16 * E * G * K * q, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    for (VkBuffer& b : transformedWeightBuffers)
        setup_vk_buffer(b, device, 16 * E * G * M * K, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    setup_vk_buffer(productBuffer, device, 16 * E * G * M * q, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    std::vector<VkBuffer> views{transformedSrcBuffer};
    views.insert(views.end(), transformedWeightBuffers.begin(), transformedWeightBuffers.end());
    views.push_back(productBuffer);
    // Collects the size, alignment and memory types of each buffer, so that they can lie side by
    // side in one allocation.
    ScratchLayout layout;
    for (VkBuffer b : views) {
        VkMemoryRequirements r{};
        vkd.vkGetBufferMemoryRequirements(device, b, &r);
        layout.add(r);
    }
    // Has to come before the binding below, which places the buffers in ctx.internalMemory at the
    // offsets just computed.
    this->claimScratch(layout.total, layout.memoryTypeBits);
    for (size_t i = 0; i < views.size(); ++i)
        error_check(vkd.vkBindBufferMemory(device, views[i], ctx.internalMemory, layout.offsets[i]), SOURCE,
                    __LINE__);

    // These helpers put what they create into the handle's lists at once, so that clearResources
    // can release it even if a later step throws. For a descriptor set it is the pool that is
    // listed.
    const auto newSetLayout = [&](uint32_t bindings) {
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        setup_vk_descriptor_set_layout(l, device, bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
        descriptorSetLayouts.push_back(l);
        return l;
    };
    const auto newPipelineLayout = [&](VkDescriptorSetLayout l) {
        VkPipelineLayout p = VK_NULL_HANDLE;
        setup_vk_pipeline_layout(p, device, l);
        pipelineLayouts.push_back(p);
        return p;
    };
    const auto newSet = [&](VkDescriptorSetLayout l, uint32_t bindings) {
        VkDescriptorPool pool = VK_NULL_HANDLE;
        setup_vk_descriptor_pool(pool, device, bindings);
        descriptorPools.push_back(pool);
        VkDescriptorSet set = VK_NULL_HANDLE;
        setup_vk_descriptor_set(set, device, pool, l);
        return set;
    };
    const auto newPipeline = [&](VkShaderModule shader, VkPipelineLayout l, const VkSpecializationInfo* info) {
        VkPipeline p = VK_NULL_HANDLE;
        setup_vk_compute_pipeline(p, device, ctx.pipelineCache, shader, l, info);
        pipelines.push_back(p);
        return p;
    };
    const auto newCommands = [&](std::vector<VkCommandBuffer>& list, bool sequential) {
        // The slot is added before recording begins, so growing the list cannot lose a begun
        // command buffer. If beginning one throws, a null entry is left, which clearResources
        // skips.
        list.push_back(VK_NULL_HANDLE);
        list.back() = beginCommandBuffer(device, ctx.commandPool, sequential);
        // Earlier submitted work may still use the scratch memory.
        recordScratchBarrier(list.back());
        return list.back();
    };
    const uint32_t maxSize = dev.maxComputeWorkGroupSize[0], maxCount = dev.maxComputeWorkGroupCount[0];

    // The weight transform, run at every run: other handles overwrite it.
    VkCommandBuffer wcb = newCommands(weightCommandBuffers, module.isSequentialMode());
    const VkBuffer weightBuffer =
        weight->getInputBuffer(wcb, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    const VkDescriptorSetLayout weightLayout = newSetLayout(2);
    const VkPipelineLayout weightPipelineLayout = newPipelineLayout(weightLayout);
    // One invocation per group, output channel and input channel. Padding channels are included,
    // because their zeros have to be written too: scratch memory holds whatever the last user left
    // there.
    const uint64_t weightItems = uint64_t(G) * M * K;
    const WorkDispatch weightLaunch = launchOf(weightItems, maxSize, maxCount);
    const uint32_t ws = plan.weightGroupSize;
    uint32_t weightGroups[3] = {1, 1, 1};
    if (plan.adrenoPath) {
        // Blocks of output channels, blocks of input channels, and groups. The capped counts also
        // go into the shader text as the steps by which its main() reaches the remaining blocks.
        // 40 output channels in groups of 32 make 2 blocks, the second partly outside the matrix
        // and masked by the shader's bounds test.
        weightGroups[0] = std::min(ceilDiv(M, ws), dev.maxComputeWorkGroupCount[0]);
        weightGroups[1] = std::min(ceilDiv(K, ws), dev.maxComputeWorkGroupCount[1]);
        weightGroups[2] = std::min(G, dev.maxComputeWorkGroupCount[2]);
    }
    // Each filter piece gets its own shader, as its offsets are compiled in. The dispatches need
    // no barrier between them: they read the same weights and write to different buffers.
    for (uint32_t i = 0; i < S; ++i) {
        std::string text;
        if (plan.adrenoPath) {
            text = convolution_winograd_weight_adreno_kernel;
            fillMacro(text, "$WORK_GROUP_SIZE$", ws);
            fillMacro(text, "$GLOBAL_SIZE_X$", weightGroups[0]);
            fillMacro(text, "$GLOBAL_SIZE_Y$", weightGroups[1]);
            fillMacro(text, "$GLOBAL_SIZE_Z$", weightGroups[2]);
        } else {
            text = convolution_winograd_weight_kernel;
            fillLaunch(text, weightItems, weightLaunch);
        }
        fillMacro(text, "$WINOGRAD_M$", M);
        fillMacro(text, "$WINOGRAD_K$", K);
        fillMacro(text, "$FILTER_X$", g.weight.x);
        fillMacro(text, "$FILTER_Y$", g.weight.y);
        fillMacro(text, "$FILTER_Z$", g.weight.z);
        fillMacro(text, "$FILTER_W$", g.weight.w);
        fillMacro(text, "$GROUP$", G);
        fillMacro(text, "$FILTER_X_OFFSET$", plan.subFilterOffsets[i].first);
        fillMacro(text, "$FILTER_Y_OFFSET$", plan.subFilterOffsets[i].second);
        const VkShaderModule shader = buildShader<T, T>("Convolution", ctx, text);
        const VkDescriptorSet set = newSet(weightLayout, 2);
        SetWrites writes(set, 2);
        writes.bind(0, transformedWeightBuffers[i], VK_WHOLE_SIZE);
        writes.bind(1, weightBuffer, wholeBytes(*weight));
        writes.update(device);
        const VkPipeline pipeline = newPipeline(shader, weightPipelineLayout, nullptr);
        if (plan.adrenoPath)
            bindAndDispatch(wcb, pipeline, weightPipelineLayout, set, weightGroups[0], weightGroups[1],
                            weightGroups[2]);
        else
            bindAndDispatch(wcb, pipeline, weightPipelineLayout, set, static_cast<uint32_t>(weightLaunch.count), 1,
                            1);
    }
    error_check(vkd.vkEndCommandBuffer(wcb), SOURCE, __LINE__);

    VkCommandBuffer cmd = newCommands(commandBuffers, module.isSequentialMode());
    // Activation buffers are numbered after the output, the products and, if there is one, the
    // bias.
    ActivationShaderWrapper<T> wrapper(ctx, this->activation, bias ? 3 : 2);

    const VkDescriptorSetLayout inputLayout = newSetLayout(2);
    const VkPipelineLayout inputPipelineLayout = newPipelineLayout(inputLayout);
    const VkDescriptorSet inputSet = newSet(inputLayout, 2);
    {
        SetWrites writes(inputSet, 2);
        writes.bind(0, transformedSrcBuffer, VK_WHOLE_SIZE);
        writes.bind(1, src->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                    wholeBytes(*src));
        writes.update(device);
    }

    const VkDescriptorSetLayout productLayout = newSetLayout(3);
    const VkPipelineLayout productPipelineLayout = newPipelineLayout(productLayout);
    // The sets differ in the weight buffer alone. The pieces share one product buffer, in which
    // their results are summed.
    std::vector<VkDescriptorSet> productSets;
    for (uint32_t i = 0; i < S; ++i) {
        productSets.push_back(newSet(productLayout, 3));
        SetWrites writes(productSets.back(), 3);
        writes.bind(0, productBuffer, VK_WHOLE_SIZE);
        writes.bind(1, transformedWeightBuffers[i], VK_WHOLE_SIZE);
        writes.bind(2, transformedSrcBuffer, VK_WHOLE_SIZE);
        writes.update(device);
    }

    // Reserves four bytes for the chunk's tile offset among the activation's own specialization
    // constants and returns the constant's id, which is written into the output shader. This way
    // chunks of equal size share one shader module. The binding total is asked for afterwards,
    // when the wrapper is complete.
    const int offsetId = wrapper.reserve_specialization_info(4);
    const uint32_t outputBindings = wrapper.get_binding_total();
    const VkDescriptorSetLayout outputLayout = newSetLayout(outputBindings);
    const VkPipelineLayout outputPipelineLayout = newPipelineLayout(outputLayout);
    const VkDescriptorSet outputSet = newSet(outputLayout, outputBindings);
    const VkBuffer dstBuffer = dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    {
        SetWrites writes(outputSet, outputBindings);
        writes.bind(0, dstBuffer, wholeBytes(*dst));
        writes.bind(1, productBuffer, VK_WHOLE_SIZE);
        if (bias)
            writes.bind(2, bias->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                false),
                        wholeBytes(*bias));
        wrapper.setup_buffers(cmd, writes.infos, writes.writes, writes.set);
        writes.update(device);
    }
    // A throw here finds cmd still open, but it and the objects made so far are in the handle's
    // lists, so the destructor can give them up.
    if (convolutionTestFailure())
        throw Util::Exceptions::TovraDnnError("Vulkan convolution: test failure point");
    std::pair<std::string, std::string> activationCode = wrapper.generate_data_and_proc_code();

    VkShaderModule inputShader = VK_NULL_HANDLE, outputShader = VK_NULL_HANDLE;
    VkPipeline startPipeline = VK_NULL_HANDLE, updatePipeline = VK_NULL_HANDLE;
    WorkDispatch inputLaunch{}, outputLaunch{};
    std::array<uint32_t, 3> productGroups{};
    uint32_t productsInCommandBuffer = 0;
    for (const WinogradChunk& chunk : plan.chunks) {
        const uint32_t wc = chunk.paddedTiles, wr = chunk.tiles;
        // The input and product shaders have the padded tile count compiled in, so they are built
        // for the first chunk and again for a shorter last one. With 10 tiles in chunks of 4,
        // padded to 12, the last chunk still has 4 padded tiles and keeps these shaders, although
        // its 2 real tiles call for a new output shader below.
        if (chunk.offset == 0 || q > plan.tileCountPadded - chunk.offset) {
            const uint64_t n = uint64_t(wc) * K * G;
            inputLaunch = launchOf(n, maxSize, maxCount);
            std::string text = convolution_winograd_src_kernel;
            fillLaunch(text, n, inputLaunch);
            fillMacro(text, "$WINOGRAD_N$", wc);
            fillMacro(text, "$WINOGRAD_K$", K);
            fillMacro(text, "$DST_X$", g.dst.x);
            fillMacro(text, "$DST_Y$", g.dst.y);
            fillMacro(text, "$SRC_X$", g.src.x);
            fillMacro(text, "$SRC_Y$", g.src.y);
            fillMacro(text, "$SRC_W$", g.src.w);
            fillMacro(text, "$FILTER_Z$", g.weight.z);
            fillMacro(text, "$PADDING_LEFT$", paddingLeft);
            fillMacro(text, "$PADDING_TOP$", paddingTop);
            fillMacro(text, "$GROUP$", G);
            inputShader = buildShader<T, T>("Convolution", ctx, text);

            // The generic product's text up to its start or update switch.
            std::string generic;
            if (plan.adrenoPath) {
                // The real tile count gives the same number of groups as the padded one, since it
                // is rounded up to fours either way.
                productGroups = adrenoProductGroups(plan, dev, wr, G);
            } else {
                // One item per vector of four tiles, block of output channels, Winograd element
                // and group. 12 tiles, 32 output channels in blocks of 4 and one group make 16 x 8
                // x 3 = 384 items. The group width is bounded by the plan's local size here, not
                // by the device's largest work group as in the transforms.
                const uint64_t nt = uint64_t(G) * 16 * (M / plan.channelBlock) * (wc / 4);
                const WorkDispatch launch = launchOf(nt, plan.localSize, maxCount);
                productGroups = {static_cast<uint32_t>(launch.count), 1, 1};
                generic = convolution_winograd_gemm_kernel;
                fillMacro(generic, "$WORK_GROUP_SIZE$", launch.size);
                fillMacro(generic, "$BLOCK_SIZE_M$", plan.channelBlock);
                fillMacro(generic, "$GLOBAL_SIZE$", launch.size * launch.count);
                fillMacro(generic, "$N$", nt);
                fillMacro(generic, "$WINOGRAD_M$", M);
                fillMacro(generic, "$WINOGRAD_N$", wc);
                fillMacro(generic, "$WINOGRAD_K$", K);
                fillMacro(generic, "$GROUP$", G);
            }
            // The start block writes the products, the update block adds to them.
            for (int update = 0; update < (S > 1 ? 2 : 1); ++update) {
                // Starts from the common text in both rounds. The second round runs just for
                // filters of more than one piece, so a 3x3 filter gets a single product pipeline.
                std::string text = generic;
                if (plan.adrenoPath)
                    text = adrenoProductText(plan, productGroups, wc, G, update != 0);
                else
                    replaceMacro(text, "$BETA$", update ? "1" : "0");
                const VkShaderModule shader = buildShader<T, T>("Convolution", ctx, text);
                (update ? updatePipeline : startPipeline) = newPipeline(shader, productPipelineLayout, nullptr);
            }
        }
        // The output shader has the real tile count compiled in as well, hence the test against
        // tileCount. Padding tiles must not be stored: with a batch of 1 the first of them would
        // map back to tile 0 and overwrite its outputs.
        if (chunk.offset == 0 || q > plan.tileCount - chunk.offset) {
            // One item per real tile and output channel; it stores up to four outputs and drops
            // those beyond an odd edge.
            const uint64_t n = uint64_t(wr) * g.dst.z;
            outputLaunch = launchOf(n, maxSize, maxCount);
            std::string text = convolution_winograd_dst_kernel;
            fillLaunch(text, n, outputLaunch);
            fillMacro(text, "$WINOGRAD_M$", M);
            fillMacro(text, "$WINOGRAD_N$", wc);
            fillMacro(text, "$WINOGRAD_N0$", wr);
            fillMacro(text, "$DST_X$", g.dst.x);
            fillMacro(text, "$DST_Y$", g.dst.y);
            fillMacro(text, "$DST_Z$", g.dst.z);
            fillMacro(text, "$DST_W$", g.dst.w);
            replaceMacro(text, "$HAS_BIAS$", bias ? "1" : "0");
            fillMacro(text, "$GROUP$", G);
            fillMacro(text, "$WINOGRAD_N_OFFSET_ID$", static_cast<uint32_t>(offsetId));
            replaceMacro(text, "$ACTIVATION_WITH_POS$", wrapper.generate_activation_with_pos_str());
            replaceMacro(text, "$ACTIVATION_LAYOUTS$", activationCode.first);
            replaceMacro(text, "$ACTIVATION$", activationCode.second);
            outputShader = buildShader<T, T>("Convolution", ctx, text);
        }
        for (uint32_t i = 0; i < S; ++i) {
            // Constants 1 to 3 of the input shader: the chunk's first tile and the x and y offset
            // of the filter piece. For the piece at x offset 3 the patches start three source
            // columns further right. Local arrays are enough, because Vulkan reads them while the
            // pipeline is created.
            const uint32_t constants[3] = {chunk.offset, plan.subFilterOffsets[i].first,
                                           plan.subFilterOffsets[i].second};
            const VkSpecializationMapEntry entries[3] = {{1, 0, 4}, {2, 4, 4}, {3, 8, 4}};
            const VkSpecializationInfo info{3, entries, sizeof(constants), constants};
            const VkPipeline input = newPipeline(inputShader, inputPipelineLayout, &info);
            // The buffer is reused, so the previous product must have finished reading it before
            // this transform writes. The very first transform has no predecessor here, and
            // newCommands has already put a scratch barrier in front of it.
            if (chunk.offset != 0 || i != 0)
                writeToReadBarrier(cmd, {transformedSrcBuffer});
            bindAndDispatch(cmd, input, inputPipelineLayout, inputSet, static_cast<uint32_t>(inputLaunch.count), 1, 1);
            // The product needs the finished input and weight transforms. The product buffer is in
            // the list because an update reads the sums so far, and because the first product of a
            // later chunk overwrites what the last output transform was reading. The weights were
            // written in another command buffer, which the barrier also covers when that one is
            // submitted earlier to the same queue.
            writeToReadBarrier(cmd, {transformedSrcBuffer, transformedWeightBuffers[i], productBuffer});
            // The first piece overwrites what the previous chunk left in the product buffer, and
            // the others add to it. Using the update pipeline for the first one would mix in old
            // sums.
            bindAndDispatch(cmd, i == 0 ? startPipeline : updatePipeline, productPipelineLayout, productSets[i],
                            productGroups[0], productGroups[1], productGroups[2]);
            // A command buffer is closed once it has its share of products, but not after a
            // chunk's last piece, whose product stays together with the output transform. A 3x3
            // filter therefore never splits here. The count runs on into the next chunk: with a
            // limit of 1 and 4 pieces, the first chunk closes three buffers and the next one
            // splits again after its first product.
            if (++productsInCommandBuffer >= productsPerCommandBuffer && i + 1 < S) {
                error_check(vkd.vkEndCommandBuffer(cmd), SOURCE, __LINE__);
                cmd = newCommands(commandBuffers, false);
                productsInCommandBuffer = 0;
            }
        }
        // Writes this chunk's first tile into the reserved constant. It must happen before the
        // output pipeline is created, which fixes the value for good; hence one output pipeline
        // per chunk.
        wrapper.update_specialization_info(static_cast<unsigned>(offsetId), &chunk.offset, 4);
        VkSpecializationInfo outputInfo{};
        wrapper.setup_specialization_info(outputInfo);
        const VkPipeline output = newPipeline(outputShader, outputPipelineLayout, &outputInfo);
        // The output transform may read the sums only after the last piece has been added.
        writeToReadBarrier(cmd, {productBuffer});
        // The chunks' outputs share the destination's binding.
        if (chunk.offset != 0)
            writeToReadBarrier(cmd, {dstBuffer}, VK_ACCESS_SHADER_WRITE_BIT);
        bindAndDispatch(cmd, output, outputPipelineLayout, outputSet, static_cast<uint32_t>(outputLaunch.count), 1, 1);
    }
    error_check(vkd.vkEndCommandBuffer(cmd), SOURCE, __LINE__);
    // Comes last, when the commands that write the destination have been recorded.
    this->storeDstMemoryStatus(dst);
}

// The class is defined in a source file, so both element types are instantiated here. With 2-byte
// elements a tile takes half the bytes, and a chunk can hold about twice as many tiles.
template class WinogradHandle<float>;
template class WinogradHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
