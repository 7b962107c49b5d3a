/*
 * Chooses, builds and runs 2-D convolutions on Vulkan. createConvolution2DHandle reads the shapes,
 * chooseConvolution2D picks a ConvolutionKind from them and the device limits, and
 * createConvolution2DHandleOfKind checks the geometry and builds the handle. Single-pass kinds
 * fill a shader template and record it at once in buildSinglePassConvolution. Scratch-based kinds
 * record in setup(), and record again when the context's shared scratch memory has been replaced
 * since. convolution() therefore calls setup() before it submits a handle's command buffers.
 */
#include "dnn/vulkan/VulkanModuleConvolution.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <type_traits>

#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleConvolution";

// One output element per invocation; the window clamped into the source,
// taps outside it read as zero.
const std::string convolution_kernel = R"(#version 450
$EXTENSION$
)" + std::string(CONVOLUTION_PLAIN_BINDINGS) + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint X = $DST_X$u, Y = $DST_Y$u, Z = $DST_Z$u, GROUP = $GROUP$u;
const uint SRC_X = $SRC_X$u, SRC_Y = $SRC_Y$u;
const uint FILTER_X = $FILTER_X$u, FILTER_Y = $FILTER_Y$u, FILTER_Z = $FILTER_Z$u;
const int PADDING_LEFT = $PADDING_LEFT$, PADDING_TOP = $PADDING_TOP$;
const int STRIDE_W = $STRIDE_W$, STRIDE_H = $STRIDE_H$, DILATION_W = $DILATION_W$, DILATION_H = $DILATION_H$;

void convolve(uint tid) {
    const uint ox = tid % X;
    const uint oy = (tid / X) % Y;
    const uint plane = tid / (X * Y);
    const uint fn = plane % Z;
    // Batch times GROUP plus the group of fn.
    const uint bn = plane / (Z / GROUP);
#if HAS_BIAS
    float acc = float(bias.data[fn]);
#else
    float acc = 0.0;
#endif
    const int x0 = int(ox) * STRIDE_W - PADDING_LEFT;
    const int y0 = int(oy) * STRIDE_H - PADDING_TOP;
    for (uint fz = 0u; fz < FILTER_Z; ++fz) {
        const uint srcPlane = (bn * FILTER_Z + fz) * SRC_Y;
        const uint weightPlane = (fn * FILTER_Z + fz) * FILTER_Y;
        for (uint fy = 0u; fy < FILTER_Y; ++fy) {
            const int row = y0 + int(fy) * DILATION_H;
            const bool rowInside = row >= 0 && row < int(SRC_Y);
            const uint r = uint(clamp(row, 0, int(SRC_Y) - 1));
            for (uint fx = 0u; fx < FILTER_X; ++fx) {
                const int column = x0 + int(fx) * DILATION_W;
                const uint c = uint(clamp(column, 0, int(SRC_X) - 1));
                float v = float(src.data[(srcPlane + r) * SRC_X + c]);
                if (!rowInside || column < 0 || column >= int(SRC_X))
                    v = 0.0;
                acc += v * float(weight.data[(weightPlane + fy) * FILTER_X + fx]);
            }
        }
    }
#if ACTIVATION_WITH_POS
    const uint oz = fn;
    const uint ow = bn / GROUP;
#endif
    $FLOAT$ value = $FLOAT$(acc);
$ACTIVATION$
    dst.data[tid] = value;
}

)" + gridStrideMain("convolve");

// Packed source and destination: one item computes the four channels of
// one block at four pixels. The bias is read lane by lane, so that the last
// block stays inside it; padding lanes are stored as zero.
const std::string convolution_1x1_pack4_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
#define WEIGHT_VEC4 $WEIGHT_VEC4$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT4$ data[]; } src;
)" + weightBiasBindings("WEIGHT_VEC4") + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint X = $DST_X$u, Y = $DST_Y$u, M = $DST_Z$u, K = $FILTER_Z$u;
const uint N = X * Y, MB = (M + 3u) / 4u, NB = (N + 3u) / 4u, KB = (K + 3u) / 4u;

vec4 weightsOf(uint c, uint kb) {
    vec4 a = vec4(0.0);
    if (c >= M)
        return a;
#if WEIGHT_VEC4
    a = vec4(weight.data[c * KB + kb]);
#else
    for (uint i = 0u; i < 4u; ++i)
        if (kb * 4u + i < K)
            a[i] = float(weight.data[c * K + kb * 4u + i]);
#endif
    return a;
}

void convolve(uint tid) {
    const uint nb = tid % NB;
    const uint mb = (tid / NB) % MB;
    const uint bn = tid / NB / MB;
    vec4 start = vec4(0.0);
#if HAS_BIAS
    for (uint m = 0u; m < 4u; ++m)
        if (mb * 4u + m < M)
            start[m] = float(bias.data[mb * 4u + m]);
#endif
    vec4 acc[4] = vec4[4](start, start, start, start);
    const uint np = min(4u, N - nb * 4u);
    for (uint kb = 0u; kb < KB; ++kb) {
        const vec4 a0 = weightsOf(mb * 4u, kb), a1 = weightsOf(mb * 4u + 1u, kb);
        const vec4 a2 = weightsOf(mb * 4u + 2u, kb), a3 = weightsOf(mb * 4u + 3u, kb);
        for (uint p = 0u; p < np; ++p) {
            const vec4 b = vec4(src.data[(bn * KB + kb) * N + nb * 4u + p]);
            acc[p] += vec4(dot(a0, b), dot(a1, b), dot(a2, b), dot(a3, b));
        }
    }
    for (uint p = 0u; p < np; ++p) {
        const uint pixel = nb * 4u + p;
#if ACTIVATION_WITH_POS
        const uint ox = pixel % X, oy = pixel / X, oz = mb, ow = bn;
#endif
        $FLOAT4$ value = $FLOAT4$(acc[p]);
$ACTIVATION$
        for (uint m = 0u; m < 4u; ++m)
            if (mb * 4u + m >= M)
                value[m] = $FLOAT$(0.0);
        dst.data[(bn * MB + mb) * N + pixel] = value;
    }
}

)" + gridStrideMain("convolve");

// Plain layout, per image and group a product of the weight rows by the
// pixels: 4 output channels by 4 pixels per invocation, x over pixel
// blocks, y over group and channel block, z over images.
const std::string convolution_1x1_fp16_kernel = R"(#version 450
$EXTENSION$
)" + std::string(CONVOLUTION_PLAIN_BINDINGS) + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint X = $DST_X$u, Y = $DST_Y$u, Z = $DST_Z$u, W = $DST_W$u, K = $FILTER_Z$u, GROUP = $GROUP$u;
const uint M = Z / GROUP, N = X * Y, MB = (M + 3u) / 4u, NB = (N + 3u) / 4u;

vec4 loadSrc(uint base, uint count) {
    if (count == 4u)
        return vec4(float(src.data[base]), float(src.data[base + 1u]), float(src.data[base + 2u]),
                    float(src.data[base + 3u]));
    vec4 v = vec4(0.0);
    for (uint i = 0u; i < count; ++i)
        v[i] = float(src.data[base + i]);
    return v;
}

vec4 loadWeight(uint base, uint count) {
    if (count == 4u)
        return vec4(float(weight.data[base]), float(weight.data[base + 1u]), float(weight.data[base + 2u]),
                    float(weight.data[base + 3u]));
    vec4 v = vec4(0.0);
    for (uint i = 0u; i < count; ++i)
        v[i] = float(weight.data[base + i]);
    return v;
}

void tile(uint bn, uint gn, uint mb, uint nb) {
    const uint np = min(4u, N - nb * 4u), nm = min(4u, M - mb * 4u);
    vec4 c[4];
    for (uint m = 0u; m < 4u; ++m) {
#if HAS_BIAS
        c[m] = vec4(m < nm ? float(bias.data[gn * M + mb * 4u + m]) : 0.0);
#else
        c[m] = vec4(0.0);
#endif
    }
    const uint srcBase = (bn * GROUP + gn) * K * N + nb * 4u;
    const uint weightBase = (gn * M + mb * 4u) * K;
    for (uint k = 0u; k < K; k += 4u) {
        const uint nk = min(4u, K - k);
        vec4 b[4];
        for (uint kk = 0u; kk < 4u; ++kk)
            b[kk] = kk < nk ? loadSrc(srcBase + (k + kk) * N, np) : vec4(0.0);
        for (uint m = 0u; m < nm; ++m) {
            const vec4 a = loadWeight(weightBase + m * K + k, nk);
            c[m] += a.x * b[0] + a.y * b[1] + a.z * b[2] + a.w * b[3];
        }
    }
    for (uint m = 0u; m < nm; ++m) {
        for (uint p = 0u; p < np; ++p) {
            const uint pixel = nb * 4u + p;
#if ACTIVATION_WITH_POS
            const uint ox = pixel % X, oy = pixel / X, oz = gn * M + mb * 4u + m, ow = bn;
#endif
            $FLOAT$ value = $FLOAT$(c[m][p]);
$ACTIVATION$
            dst.data[((bn * GROUP + gn) * M + mb * 4u + m) * N + pixel] = value;
        }
    }
}

void main() {
    for (uint bn = gl_WorkGroupID.z; bn < W; bn += $GLOBAL_SIZE_Z$u)
        for (uint y = gl_WorkGroupID.y; y < GROUP * MB; y += $GLOBAL_SIZE_Y$u)
            for (uint nb = gl_GlobalInvocationID.x; nb < NB; nb += $GLOBAL_SIZE_X$u)
                tile(bn, y / MB, y % MB, nb);
}
)";

// Plain layout, per image and group a product of the weight rows by the
// pixels: 4 output channels by 4 pixels per item over one linear index.
// Source and destination are vectors of 4 pixels when the plane is a
// multiple of 4, the weights vectors of 4 inputs when those are.
const std::string convolution_1x1_adreno_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define VEC_N $VEC_N$
#define VEC_K $VEC_K$
#if VEC_N
layout(std430, binding=0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT4$ data[]; } src;
#else
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
#endif
)" + weightBiasBindings("VEC_K") + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint X = $DST_X$u, Y = $DST_Y$u, Z = $DST_Z$u, W = $DST_W$u, K = $FILTER_Z$u, GROUP = $GROUP$u;
const uint BLOCK_M = $BLOCK_SIZE_M$u;
const uint M = Z / GROUP, N = X * Y, MB = (M + BLOCK_M - 1u) / BLOCK_M, NB = (N + 3u) / 4u;
const uint ITEMS = W * MB * GROUP * NB;

// Pixels nb * 4 .. + 3 of source row r.
vec4 loadSrc(uint r, uint nb, uint np) {
#if VEC_N
    return vec4(src.data[r * NB + nb]);
#else
    vec4 v = vec4(0.0);
    for (uint p = 0u; p < np; ++p)
        v[p] = float(src.data[r * N + nb * 4u + p]);
    return v;
#endif
}

// Inputs k .. k + nk - 1 of weight row c.
vec4 loadWeight(uint c, uint k, uint nk) {
#if VEC_K
    return vec4(weight.data[(c * K + k) / 4u]);
#else
    vec4 a = vec4(0.0);
    for (uint i = 0u; i < nk; ++i)
        a[i] = float(weight.data[c * K + k + i]);
    return a;
#endif
}

void tile(uint bn, uint gn, uint mb, uint nb) {
    const uint np = min(4u, N - nb * 4u), nm = min(BLOCK_M, M - mb * BLOCK_M);
    vec4 c[4];
    for (uint m = 0u; m < 4u; ++m) {
#if HAS_BIAS
        c[m] = vec4(m < nm ? float(bias.data[gn * M + mb * BLOCK_M + m]) : 0.0);
#else
        c[m] = vec4(0.0);
#endif
    }
    const uint srcRow = (bn * GROUP + gn) * K;
    for (uint k = 0u; k < K; k += 4u) {
        const uint nk = min(4u, K - k);
        vec4 b[4];
        for (uint kk = 0u; kk < 4u; ++kk)
            b[kk] = kk < nk ? loadSrc(srcRow + k + kk, nb, np) : vec4(0.0);
        for (uint m = 0u; m < nm; ++m) {
            const vec4 a = loadWeight(gn * M + mb * BLOCK_M + m, k, nk);
            c[m] += a.x * b[0] + a.y * b[1] + a.z * b[2] + a.w * b[3];
        }
    }
    for (uint m = 0u; m < nm; ++m) {
        const uint row = (bn * GROUP + gn) * M + mb * BLOCK_M + m;
        $FLOAT4$ out4 = $FLOAT4$(0.0);
        for (uint p = 0u; p < np; ++p) {
            const uint pixel = nb * 4u + p;
#if ACTIVATION_WITH_POS
            const uint ox = pixel % X, oy = pixel / X, oz = gn * M + mb * BLOCK_M + m, ow = bn;
#endif
            $FLOAT$ value = $FLOAT$(c[m][p]);
$ACTIVATION$
#if VEC_N
            out4[p] = value;
#else
            dst.data[row * N + pixel] = value;
#endif
        }
#if VEC_N
        dst.data[row * NB + nb] = out4;
#endif
    }
}

void main() {
    for (uint t = gl_GlobalInvocationID.x; t < ITEMS; t += $GLOBAL_SIZE$u)
        tile(t / NB / MB / GROUP, (t / NB / MB) % GROUP, (t / NB) % MB, t % NB);
}
)";

// One work group computes BLOCK_SIZE_CH output channels by BLOCK_SIZE_N
// positions, unfolding BLOCK_SIZE_K reduction rows at a time into shared
// memory. A rank-3 (1-D) convolution is the 2-D one of width 1.
const std::string convolution_im2col_single_kernel = R"(#version 450
$EXTENSION$
#define HAS_BIAS $HAS_BIAS$
#define USE_WEIGHT_BUF $USE_WEIGHT_BUF$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define DIM $DIM$
#define WEIGHT_VEC4 $WEIGHT_VEC4$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
)" + weightBiasBindings("WEIGHT_VEC4") + R"(const uint INVOCATION_X = $INVOCATION_X$u, INVOCATION_Y = $INVOCATION_Y$u;
const uint LOCAL_SIZE = $LOCAL_SIZE$u, BLOCK_SIZE_CH = $BLOCK_SIZE_CH$u;
const uint BLOCK_SIZE_N = $BLOCK_SIZE_N$u, BLOCK_SIZE_K = $BLOCK_SIZE_K$u;
const uint KX = $KERNEL_SIZE_X$u, KY = $KERNEL_SIZE_Y$u;
const int PADDING_X = $PADDING_X$, PADDING_Y = $PADDING_Y$;
const int STRIDE_X = $STRIDE_X$, STRIDE_Y = $STRIDE_Y$, DILATION_X = $DILATION_X$, DILATION_Y = $DILATION_Y$;
const uint SX = $SRC_SIZE_X$u, SY = $SRC_SIZE_Y$u, DX = $DST_SIZE_X$u, DY = $DST_SIZE_Y$u;
const uint FILTER_CHANNEL = $FILTER_CHANNEL$u, DST_CHANNEL = $DST_CHANNEL$u, GROUP = $GROUP$u;
const uint BATCH_SIZE = $BATCH_SIZE$u;
const uint GROUP_DST_CH = DST_CHANNEL / GROUP;
const uint IM2COL_UNIT = KX * KY * FILTER_CHANNEL;
const uint BLOCK_IN_GROUP = (GROUP_DST_CH + BLOCK_SIZE_CH - 1u) / BLOCK_SIZE_CH;
const uint BLOCK_COUNT_CH = BLOCK_IN_GROUP * GROUP;
const uint BLOCK_COUNT_N = (DX * DY + BLOCK_SIZE_N - 1u) / BLOCK_SIZE_N;
const uint BLOCK_COUNT_M = BLOCK_COUNT_CH * BATCH_SIZE;
const uint BLOCK_UNIT_N = BLOCK_SIZE_N / 4u, BLOCK_UNIT_K = BLOCK_SIZE_K / 4u;
const uint CH_THREAD_INC = LOCAL_SIZE / BLOCK_UNIT_N;
const uint CH_PER_THREAD = (BLOCK_SIZE_CH + CH_THREAD_INC - 1u) / CH_THREAD_INC;
const bool ONE_BY_ONE = KX == 1u && KY == 1u && PADDING_X == 0 && PADDING_Y == 0;

layout(local_size_x = $LOCAL_SIZE$) in;

shared vec4 im2col_buf[BLOCK_SIZE_K][BLOCK_UNIT_N];
#if USE_WEIGHT_BUF
shared vec4 weight_buf[BLOCK_SIZE_CH][BLOCK_UNIT_K];
#endif

// The unfolded input of reduction index k at the positions nid .. nid + 3.
vec4 load_src(uint bn, uint grp, uint nid, uint k) {
    vec4 v = vec4(0.0);
    const uint lzi = k / (KX * KY);
    if (lzi >= FILTER_CHANNEL)
        return v;
    uint dxi = nid % DX;
    uint dyi = nid / DX;
    int lxi = 0, lyi = 0;
    if (!ONE_BY_ONE) {
        lxi = int(k % KX) * DILATION_X - PADDING_X;
        lyi = int((k / KX) % KY) * DILATION_Y - PADDING_Y;
    }
    int sxi = int(dxi) * STRIDE_X + lxi;
    int syi = int(dyi) * STRIDE_Y + lyi;
    const uint plane = (bn * GROUP * FILTER_CHANNEL + grp * FILTER_CHANNEL + lzi) * SY * SX;
    // Four positions of one output row whose taps lie in one source row.
    if (sxi >= 0 && sxi + 3 * STRIDE_X < int(SX) && (DX % 4u == 0u || dxi + 3u < DX)) {
        if (syi < 0 || syi >= int(SY))
            return v;
        const uint base = plane + uint(syi) * SX + uint(sxi);
        return vec4(float(src.data[base]), float(src.data[base + uint(STRIDE_X)]),
                    float(src.data[base + 2u * uint(STRIDE_X)]), float(src.data[base + 3u * uint(STRIDE_X)]));
    }
    for (uint i = 0u; i < 4u; ++i) {
        if (sxi >= 0 && sxi < int(SX) && syi >= 0 && syi < int(SY))
            v[i] = float(src.data[plane + uint(syi) * SX + uint(sxi)]);
        dxi += 1u;
        sxi += STRIDE_X;
        if (DX % 4u != 0u && dxi == DX) {
            dxi = 0u;
            sxi = lxi;
            dyi += 1u;
            syi += STRIDE_Y;
        }
    }
    return v;
}

// The weights of channel z of group grp at reduction indices k .. k + 3.
vec4 load_weight(uint grp, uint z, uint k) {
    if (z >= GROUP_DST_CH || k >= IM2COL_UNIT)
        return vec4(0.0);
    const uint offset = (grp * GROUP_DST_CH + z) * IM2COL_UNIT + k;
#if WEIGHT_VEC4
    return vec4(weight.data[offset / 4u]);
#else
    vec4 w = vec4(0.0);
    for (uint i = 0u; i < 4u; ++i)
        if (k + i < IM2COL_UNIT)
            w[i] = float(weight.data[offset + i]);
    return w;
#endif
}

void block(uint gidx, uint gidy) {
    const uint tid = gl_LocalInvocationID.x;
    const uint bn = gidy / BLOCK_COUNT_CH;
    const uint grp = (gidy % BLOCK_COUNT_CH) / BLOCK_IN_GROUP;
    const uint dch_base = (gidy % BLOCK_IN_GROUP) * BLOCK_SIZE_CH;
    const uint nid = gidx * BLOCK_SIZE_N;
    const uint id1 = tid % BLOCK_UNIT_N;
    const uint id0 = tid / BLOCK_UNIT_N;
    vec4 sum[CH_PER_THREAD];
    for (uint zz = 0u; zz < CH_PER_THREAD; ++zz) {
        const uint mid = dch_base + id0 + zz * CH_THREAD_INC;
#if HAS_BIAS
        sum[zz] = vec4(mid < GROUP_DST_CH ? float(bias.data[grp * GROUP_DST_CH + mid]) : 0.0);
#else
        sum[zz] = vec4(0.0);
#endif
    }
    for (uint k = 0u; k < IM2COL_UNIT; k += BLOCK_SIZE_K) {
        for (uint r = id0; r < BLOCK_SIZE_K; r += CH_THREAD_INC)
            im2col_buf[r][id1] = load_src(bn, grp, nid + 4u * id1, k + r);
#if USE_WEIGHT_BUF
        for (uint e = tid; e < BLOCK_SIZE_CH * BLOCK_UNIT_K; e += LOCAL_SIZE)
            weight_buf[e / BLOCK_UNIT_K][e % BLOCK_UNIT_K] =
                load_weight(grp, dch_base + e / BLOCK_UNIT_K, k + 4u * (e % BLOCK_UNIT_K));
#endif
        barrier();
        for (uint kk = 0u; kk < BLOCK_UNIT_K; ++kk) {
            const vec4 src0 = im2col_buf[4u * kk][id1], src1 = im2col_buf[4u * kk + 1u][id1];
            const vec4 src2 = im2col_buf[4u * kk + 2u][id1], src3 = im2col_buf[4u * kk + 3u][id1];
            for (uint zz = 0u; zz < CH_PER_THREAD; ++zz) {
                const uint lane = id0 + zz * CH_THREAD_INC;
#if USE_WEIGHT_BUF
                const vec4 w = weight_buf[min(BLOCK_SIZE_CH - 1u, lane)][kk];
#else
                const vec4 w = load_weight(grp, dch_base + lane, k + 4u * kk);
#endif
                sum[zz] += src0 * w.x + src1 * w.y + src2 * w.z + src3 * w.w;
            }
        }
        barrier();
    }
    const uint nid_base = nid + 4u * id1;
    for (uint zz = 0u; zz < CH_PER_THREAD; ++zz) {
        const uint lane = id0 + zz * CH_THREAD_INC;
        const uint mid = dch_base + lane;
        if (lane >= BLOCK_SIZE_CH || mid >= GROUP_DST_CH || nid_base >= DX * DY)
            continue;
        const uint oz0 = grp * GROUP_DST_CH + mid;
        uint px = nid_base % DX, py = nid_base / DX;
        for (uint i = 0u; i < 4u; ++i) {
            if (DX % 4u != 0u && py >= DY)
                break;
            uint ox = px, oy = py, oz = oz0, ow = bn;
#if DIM == 1
            ox = oy;
            oy = oz;
            oz = ow;
            ow = 0u;
#endif
            $FLOAT$ value = $FLOAT$(sum[zz][i]);
$ACTIVATION$
            dst.data[bn * DST_CHANNEL * DY * DX + oz0 * DY * DX + nid_base + i] = value;
            px += 1u;
            if (DX % 4u != 0u && px == DX) {
                px = 0u;
                py += 1u;
            }
        }
    }
}

void main() {
    for (uint gidy = gl_WorkGroupID.y; gidy < BLOCK_COUNT_M; gidy += INVOCATION_Y)
        for (uint gidx = gl_WorkGroupID.x; gidx < BLOCK_COUNT_N; gidx += INVOCATION_X)
            block(gidx, gidy);
}
)";

// The 1x1 arithmetic of the fp16 kernel in HLSL over byte-address buffers.
const char* const convolution_1x1_hlsl = R"(#define uintBitsToFloat asfloat
#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
RWByteAddressBuffer Dst : register(u0);
ByteAddressBuffer Src : register(t1);
ByteAddressBuffer Weight : register(t2);
#if HAS_BIAS
ByteAddressBuffer Bias : register(t3);
#endif
$ACTIVATION_LAYOUTS$
static const uint X = $DST_X$u, Y = $DST_Y$u, Z = $DST_Z$u, W = $DST_W$u, K = $FILTER_Z$u, GROUP = $GROUP$u;
static const uint M = Z / GROUP, N = X * Y, MB = (M + 3u) / 4u, NB = (N + 3u) / 4u;

float4 loadSrc(uint base, uint count) {
    if (count == 4u)
        return asfloat(Src.Load4(base * 4u));
    float4 v = float4(0.0, 0.0, 0.0, 0.0);
    for (uint i = 0u; i < count; ++i)
        v[i] = asfloat(Src.Load((base + i) * 4u));
    return v;
}

float4 loadWeight(uint base, uint count) {
    if (count == 4u)
        return asfloat(Weight.Load4(base * 4u));
    float4 v = float4(0.0, 0.0, 0.0, 0.0);
    for (uint i = 0u; i < count; ++i)
        v[i] = asfloat(Weight.Load((base + i) * 4u));
    return v;
}

void tile(uint bn, uint gn, uint mb, uint nb) {
    const uint np = min(4u, N - nb * 4u);
    const uint nm = min(4u, M - mb * 4u);
    float4 c[4];
    for (uint m = 0u; m < 4u; ++m) {
#if HAS_BIAS
        c[m] = (m < nm ? asfloat(Bias.Load((gn * M + mb * 4u + m) * 4u)) : 0.0).xxxx;
#else
        c[m] = float4(0.0, 0.0, 0.0, 0.0);
#endif
    }
    const uint srcBase = (bn * GROUP + gn) * K * N + nb * 4u;
    const uint weightBase = (gn * M + mb * 4u) * K;
    for (uint k = 0u; k < K; k += 4u) {
        const uint nk = min(4u, K - k);
        float4 b[4];
        for (uint kk = 0u; kk < 4u; ++kk)
            b[kk] = kk < nk ? loadSrc(srcBase + (k + kk) * N, np) : float4(0.0, 0.0, 0.0, 0.0);
        for (uint m2 = 0u; m2 < nm; ++m2) {
            const float4 a = loadWeight(weightBase + m2 * K + k, nk);
            c[m2] += a.x * b[0] + a.y * b[1] + a.z * b[2] + a.w * b[3];
        }
    }
    for (uint m3 = 0u; m3 < nm; ++m3) {
        for (uint p = 0u; p < np; ++p) {
            const uint pixel = nb * 4u + p;
#if ACTIVATION_WITH_POS
            const uint ox = pixel % X, oy = pixel / X, oz = gn * M + mb * 4u + m3, ow = bn;
#endif
            float value = c[m3][p];
$ACTIVATION$
            Dst.Store((((bn * GROUP + gn) * M + mb * 4u + m3) * N + pixel) * 4u, asuint(value));
        }
    }
}

[numthreads($WORK_GROUP_SIZE$, 1, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_DispatchThreadID) {
    for (uint bn = group.z; bn < W; bn += $GLOBAL_SIZE_Z$u)
        for (uint y = group.y; y < GROUP * MB; y += $GLOBAL_SIZE_Y$u)
            for (uint nb = thread.x; nb < NB; nb += $GLOBAL_SIZE_X$u)
                tile(bn, y / MB, y % MB, nb);
}
)";

// Fills the macros every single-pass kernel shares, in the order they are
// listed for these kernels.
void fillGeometryMacros(std::string& text, const Convolution2DGeometry& g, bool hasBias) {
    // The 1x1 kernels name no source size, filter width, stride or dilation, so part of these
    // calls find nothing to fill in them. The z and w values are plain channel and image counts; a
    // packed kernel derives its block counts from them itself.
    fillMacro(text, "$DST_X$", g.dst.x);
    fillMacro(text, "$DST_Y$", g.dst.y);
    fillMacro(text, "$DST_Z$", g.dst.z);
    fillMacro(text, "$DST_W$", g.dst.w);
    fillMacro(text, "$SRC_X$", g.src.x);
    fillMacro(text, "$SRC_Y$", g.src.y);
    fillMacro(text, "$FILTER_X$", g.weight.x);
    fillMacro(text, "$FILTER_Y$", g.weight.y);
    fillMacro(text, "$FILTER_Z$", g.weight.z);
    replaceMacro(text, "$HAS_BIAS$", hasBias ? "1" : "0");
    // Index 0 of pads, strides and dilations is the vertical direction and index 1 the horizontal
    // one, the reverse of the x, y order in the shapes.
    fillMacro(text, "$PADDING_LEFT$", g.padsBegin[1]);
    fillMacro(text, "$PADDING_TOP$", g.padsBegin[0]);
    fillMacro(text, "$STRIDE_W$", g.strides[1]);
    fillMacro(text, "$STRIDE_H$", g.strides[0]);
    fillMacro(text, "$DILATION_W$", g.dilations[1]);
    fillMacro(text, "$DILATION_H$", g.dilations[0]);
    fillMacro(text, "$GROUP$", g.group);
}

// Locks the tensors and reads their shapes into the geometry. Pads, strides and dilations are not
// among the arguments; createConvolution2DHandleOfKind stores them in the returned geometry
// afterwards.
template <class T>
ConvolutionTensors<T> lockConvolutionTensors(const VulkanModule<T>& module, const MemoryRef& dst,
                                             const MemoryRef& src, const MemoryRef& weight, const MemoryRef& bias,
                                             uint32_t group) {
    ConvolutionTensors<T> t;
    t.dst = module.lockMemory(dst);
    t.src = module.lockMemory(src);
    t.weight = module.lockMemory(weight);
    // The bias is optional: a null pointer here is what later turns HAS_BIAS off and drops binding
    // 3.
    t.bias = optionalMemory(module, bias);
    Convolution2DGeometry& g = t.geometry;
    g.dst = t.dst->getMemoryShape();
    g.src = t.src->getMemoryShape();
    g.weight = t.weight->getMemoryShape();
    g.group = group;
    // A rank-3 tensor keeps its channels in y, where the 2-D code expects z, so its shapes are
    // rewritten before they are used as a 2-D geometry.
    if (g.dst.dim == 3)
        g = lengthGeometry(g.dst, g.src, g.weight, 0, 1, 1, group);
    return t;
}

template <class T>
VkDeviceSize wholeBytes(const VulkanMemory<T>& m) {
    // A length beyond the int range reads back as negative. 3,000,000,000 elements appear as
    // -1,294,967,296, and the step through uint32_t restores the count before it is widened and
    // multiplied.
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

template <class T>
VkDeviceSize packedBytes(const VulkanMemory<T>& m) {
    // The packed length takes the place of the plain one because the packed kernels store whole
    // four-channel blocks, padding lanes included.
    return static_cast<VkDeviceSize>(m.getPackedMemoryLength()) * sizeof(T);
}

}  // namespace

// Common end of the single-pass kinds. The caller has filled the size macros; this adds the
// activation, compiles the text, binds the tensors and records one dispatch of the given group
// counts. The counts must match the strides already written into the text, or positions would be
// skipped or computed twice.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> buildSinglePassConvolution(
    VulkanModule<T>& module, ConvolutionKind kind, std::string text, bool hlsl, bool packed,
    const ConvolutionTensors<T>& t, const std::weak_ptr<ActivationArgs>& activation, const uint32_t groups[3],
    const std::function<void(ActivationShaderWrapper<T>&)>& prepare) {
    VulkanContext& context = module.getContext();
    // Dst, Src and Weight take bindings 0 to 2 and the bias 3 when present, so the activation's
    // own buffers can start only after 3 or 4 of them.
    ActivationShaderWrapper<T> wrapper(context, activation, t.bias ? 4 : 3);
    // The hook and both switches come before any text is generated, since the texts must match the
    // shading language and the vector width of the kernel they are pasted into.
    if (prepare)
        prepare(wrapper);
    if (hlsl)
        wrapper.switch_to_hlsl();
    if (packed)
        wrapper.switch_to_pack4();
    // The kernels define ox, oy, oz and ow only when this is 1, so the flag and the activation
    // code have to come from the same wrapper.
    replaceMacro(text, "$ACTIVATION_WITH_POS$", wrapper.generate_activation_with_pos_str());
    std::pair<std::string, std::string> code = wrapper.generate_data_and_proc_code();
    replaceMacro(text, "$ACTIVATION_LAYOUTS$", code.first);
    replaceMacro(text, "$ACTIVATION$", code.second);
    VkShaderModule shader = hlsl ? buildHlslShader("Convolution", context, text)
                                 : buildShader<T, T>("Convolution", context, text);

    LayerRecording<T> recording(module);
    VkSpecializationInfo specialization{};
    wrapper.setup_specialization_info(specialization);
    // The pass is created with the wrapper's total, not with 3 or 4, so that its layout also has
    // room for what setup_buffers adds below.
    recording.pass(shader, wrapper.get_binding_total(),
                   wrapper.get_specialization_info_count() != 0 ? &specialization : nullptr);
    // A packed kernel uses the packed copies of destination and source, while weight and bias are
    // bound in their plain form for every kernel.
    recording.bind(0, recording.write(*t.dst, packed), 0, packed ? packedBytes(*t.dst) : wholeBytes(*t.dst));
    recording.bind(1, recording.read(*t.src, packed), 0, packed ? packedBytes(*t.src) : wholeBytes(*t.src));
    recording.bind(2, recording.read(*t.weight), 0, wholeBytes(*t.weight));
    // Must agree with the HAS_BIAS the caller filled in. Both follow from t.bias, so the shader
    // declares binding 3 exactly when it is bound.
    if (t.bias)
        recording.bind(3, recording.read(*t.bias), 0, wholeBytes(*t.bias));
    wrapper.setup_buffers(recording.commands(), recording.bufferInfos(), recording.descriptorWrites(),
                          recording.current().descriptorSet);
    // Placed after the bindings and before the dispatch, so that a forced failure unwinds a pass
    // that is only partly recorded.
    if (convolutionTestFailure())
        throw Util::Exceptions::TovraDnnError("Vulkan convolution: test failure point");
    // Recorded by hand because these kernels may spread over three dimensions, whereas
    // recording.dispatch is given a single group count in the other layers.
    recording.transfer([&](VkCommandBuffer cmd) {
        VulkanHandle<T>& pass = recording.current();
        std::vector<VkWriteDescriptorSet>& writes = recording.descriptorWrites();
        // The set is written before it is bound: Vulkan does not allow an ordinary descriptor set
        // to be updated once a command buffer that binds it is being recorded.
        convolutionDispatch().vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()),
                                                     writes.data(), 0, nullptr);
        bindAndDispatch(cmd, pass.pipeline, pass.pipelineLayout, pass.descriptorSet, groups[0], groups[1],
                        groups[2]);
    });
    // One pass was recorded, so the front entry is the whole work. Its buffers are copied to the
    // outer handle, the object that createConvolution2DHandleOfKind registers with the module.
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes = recording.end(SOURCE, __LINE__);
    auto handle = std::make_shared<SinglePassConvolutionHandle<T>>(kind, context);
    handle->pass = passes.front();
    handle->boundBuffers = handle->pass->boundBuffers;
    return handle;
}

namespace {

// Builds the general kernel, which computes one output element per invocation and works for any
// group count.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> buildDirect(VulkanModule<T>& module, const ConvolutionTensors<T>& t,
                                                            const std::weak_ptr<ActivationArgs>& activation) {
    const ConvolutionDevice device = ConvolutionDevice::of(module.getContext());
    const uint32_t n = static_cast<uint32_t>(t.dst->getMemoryLength());
    // As launchFor sizes a pass, without the ARM bound.
    const WorkDispatch launch = launchFor(n, device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupCount[0], 0);
    // The kernel splits the plane index into channel and group. With 4 output channels in 2
    // groups, plane 7 has fn = 7 % 4 = 3 and bn = 7 / (4 / 2) = 3, that is image 1, group 1, and
    // reads the source planes from 3 * FILTER_Z on. With a left pad of 1, the first tap of column
    // 0 falls on column -1: the load is clamped to column 0 and its value replaced by zero.
    std::string text = convolution_kernel;
    fillMacro(text, "$N$", n);
    // This is the loop stride of an invocation. When the group count was capped below what n
    // needs, an invocation goes on at its index plus this value.
    fillMacro(text, "$GLOBAL_SIZE$", launch.size * launch.count);
    fillMacro(text, "$WORK_GROUP_SIZE$", launch.size);
    fillGeometryMacros(text, t.geometry, t.bias != nullptr);
    const uint32_t groups[3] = {static_cast<uint32_t>(launch.count), 1, 1};
    return buildSinglePassConvolution(module, ConvolutionKind::Direct, text, false, false, t, activation, groups);
}

// Builds one of the three 1x1 kinds. All of them treat a layer as a matrix product of weight rows
// by pixels and compute tiles of 4 channels by 4 pixels; they differ in tensor form and in how
// tiles are spread over the launch.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> buildPointwise(VulkanModule<T>& module, ConvolutionKind kind,
                                                               const ConvolutionTensors<T>& t,
                                                               const std::weak_ptr<ActivationArgs>& activation) {
    const ConvolutionDevice device = ConvolutionDevice::of(module.getContext());
    const Convolution2DGeometry& g = t.geometry;
    const uint32_t wg = pointwiseWorkGroupSize(device);
    // Pixels are counted over the whole plane, not per row: 5 x 3 gives 15 pixels in 4 blocks, the
    // last holding 3. The kernels cut that one short with np.
    const uint32_t blocks = ceilDiv(g.dst.x * g.dst.y, 4);
    // Taken over all groups, so multiplied by the group count it can exceed the real number of
    // blocks. 8 channels in 2 groups give 2 * 2 = 4 here, while the kernel needs 2 * 1 = 2. The
    // estimate is never too low, and the kernels that allow groups test their own bounds, so
    // surplus invocations do nothing.
    const uint32_t c4 = ceilDiv(g.dst.z, 4);
    const bool packed = kind == ConvolutionKind::Pointwise1x1Packed;
    std::string text;
    uint32_t groups[3] = {1, 1, 1};
    // The HLSL text addresses its buffers in bytes with a fixed factor of 4 per element, so it
    // fits only float. The two-byte type takes the GLSL kernel with the same arithmetic.
    const bool hlsl = kind == ConvolutionKind::Pointwise1x1 && std::is_same<T, float>::value;
    if (kind != ConvolutionKind::Pointwise1x1) {
        const uint32_t items = blocks * g.group * c4 * g.dst.w;
        // Capped at the device's group count; the shader's loop covers the rest. With 1000 items
        // and groups of 32, 32 groups are wanted. At a limit of 16 the stride is 512, and
        // invocation 0 computes items 0 and 512.
        groups[0] = std::min(ceilDiv(items, wg), device.maxComputeWorkGroupCount[0]);
        if (packed) {
            text = convolution_1x1_pack4_kernel;
            // Here the item count has to be exact, as the kernel does not test the block indices
            // itself. It is, because the packed kind is refused unless the group count is 1.
            fillMacro(text, "$N$", items);
        } else {
            text = convolution_1x1_adreno_kernel;
            // Rows can be read as vectors only if each starts on a multiple of 4. A 5 x 4 plane
            // has 20 pixels, so row r starts at vector r * 5; a 5 x 3 plane falls back to single
            // elements.
            replaceMacro(text, "$VEC_N$", g.dst.x * g.dst.y % 4 == 0 ? "1" : "0");
        }
        fillMacro(text, "$GLOBAL_SIZE$", uint64_t(wg) * groups[0]);
        // The same condition for the weights: with K a multiple of 4, weight row c starts at
        // vector c * K / 4. Otherwise the shader gathers up to four inputs one by one and leaves
        // the missing lanes zero.
        replaceMacro(text, packed ? "$WEIGHT_VEC4$" : "$VEC_K$", g.weight.z % 4 == 0 ? "1" : "0");
    } else {
        // These kernels use a three-dimensional grid: pixel blocks along x, group and channel
        // block along y, images along z. Each direction is capped by its own device limit and has
        // its own loop stride.
        groups[0] = std::min(ceilDiv(blocks, wg), device.maxComputeWorkGroupCount[0]);
        groups[1] = std::min(c4 * g.group, device.maxComputeWorkGroupCount[1]);
        groups[2] = std::min(g.dst.w, device.maxComputeWorkGroupCount[2]);
        text = hlsl ? convolution_1x1_hlsl : convolution_1x1_fp16_kernel;
        // The x stride counts invocations and the other two count work groups, because the kernel
        // starts x from the global invocation index and y and z from the work group index.
        fillMacro(text, "$GLOBAL_SIZE_X$", uint64_t(wg) * groups[0]);
        fillMacro(text, "$GLOBAL_SIZE_Y$", groups[1]);
        fillMacro(text, "$GLOBAL_SIZE_Z$", groups[2]);
    }
    // Only the Adreno kernel names this macro. It must not exceed 4, the length of the array in
    // which that kernel gathers its sums.
    fillMacro(text, "$BLOCK_SIZE_M$", 4);
    fillMacro(text, "$WORK_GROUP_SIZE$", wg);
    fillGeometryMacros(text, g, t.bias != nullptr);
    return buildSinglePassConvolution(module, kind, text, hlsl, packed, t, activation, groups);
}

// Builds the kernel that unfolds the source into shared memory and multiplies it there, within one
// dispatch. The plan supplies the sizes, and its invocation counts serve both as loop strides in
// the text and as the group counts of the dispatch.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> buildSingleIm2col(VulkanModule<T>& module,
                                                                  const ConvolutionTensors<T>& t, const uint32_t* pads,
                                                                  const uint32_t* strides, const uint32_t* dilations,
                                                                  uint32_t group,
                                                                  const std::weak_ptr<ActivationArgs>& activation) {
    const ConvolutionDevice device = ConvolutionDevice::of(module.getContext());
    const _DnnShape& dst = t.dst->getMemoryShape();
    // Uses the tensors' own shapes, not t.geometry: the plan does its own mapping of rank 3, and
    // create_im2col_single_kernel_handle leaves the geometry unset.
    const SingleIm2colPlan p =
        planSingleIm2col(dst, t.src->getMemoryShape(), t.weight->getMemoryShape(), group, device);
    const bool twoD = dst.dim != 3;
    // In a group, id1 selects 4 neighbouring positions and id0 a row of the unfolded input. With a
    // block of 16 and 64 invocations there are 4 values of id1 and 16 of id0, so an invocation
    // loads one vector of im2col_buf per round. The first barrier keeps the product from reading
    // rows that others are still loading; the second keeps the next round from overwriting rows
    // still in use.
    std::string text = convolution_im2col_single_kernel;
    fillMacro(text, "$INVOCATION_X$", p.invocationX);
    fillMacro(text, "$INVOCATION_Y$", p.invocationY);
    fillMacro(text, "$LOCAL_SIZE$", p.localSize);
    fillMacro(text, "$BLOCK_SIZE_CH$", p.blockSizeChannels);
    // BLOCK_SIZE_N and BLOCK_SIZE_K share one value. The kernel divides both by 4 for its shared
    // arrays, so it has to be a multiple of 4.
    fillMacro(text, "$BLOCK_SIZE_N$", p.blockSize);
    fillMacro(text, "$BLOCK_SIZE_K$", p.blockSize);
    fillMacro(text, "$KERNEL_SIZE_X$", p.kernelX);
    fillMacro(text, "$KERNEL_SIZE_Y$", p.kernelY);
    // In one dimension the length runs along y and takes index 0 of the arrays. The x direction is
    // a width of 1 with pad 0 and stride and dilation 1, so index 1 is not read.
    fillMacro(text, "$PADDING_X$", twoD ? pads[1] : 0);
    fillMacro(text, "$PADDING_Y$", pads[0]);
    fillMacro(text, "$STRIDE_X$", twoD ? strides[1] : 1);
    fillMacro(text, "$STRIDE_Y$", strides[0]);
    fillMacro(text, "$DILATION_X$", twoD ? dilations[1] : 1);
    fillMacro(text, "$DILATION_Y$", dilations[0]);
    fillMacro(text, "$SRC_SIZE_X$", p.srcX);
    fillMacro(text, "$SRC_SIZE_Y$", p.srcY);
    fillMacro(text, "$DST_SIZE_X$", p.dstX);
    fillMacro(text, "$DST_SIZE_Y$", p.dstY);
    fillMacro(text, "$FILTER_CHANNEL$", p.filterChannels);
    fillMacro(text, "$DST_CHANNEL$", p.dstChannels);
    fillMacro(text, "$GROUP$", group);
    fillMacro(text, "$BATCH_SIZE$", p.batch);
    // With 1 the kernel renames the coordinates before the activation: length, channel and image
    // become ox, oy and oz, and ow is 0, as the activation expects of a rank-3 tensor.
    fillMacro(text, "$DIM$", twoD ? 2 : 1);
    replaceMacro(text, "$HAS_BIAS$", t.bias ? "1" : "0");
    replaceMacro(text, "$USE_WEIGHT_BUF$", p.useWeightBuffer ? "1" : "0");
    // A weight row has kernel width times height times input channels entries. 3 * 3 * 8 = 72 lets
    // it be read as vectors; with 3 * 3 * 5 = 45 the second row would start inside a vector, so
    // single elements are read.
    replaceMacro(text, "$WEIGHT_VEC4$", (p.kernelX * p.kernelY * p.filterChannels) % 4 == 0 ? "1" : "0");
    const uint32_t groups[3] = {p.invocationX, p.invocationY, 1};
    return buildSinglePassConvolution(module, ConvolutionKind::Im2colSingle, text, false, false, t, activation, groups);
}

}  // namespace

// Refuses geometries that the kernels cannot compute. They index the buffers without checking the
// shapes against each other, so this has to run before a shader is built.
void checkConvolutionGeometry(const Convolution2DGeometry& g) {
    const auto refuse = [](const std::string& why) {
        throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", "Vulkan convolution: " + why);
    };
    // The first factor is widened because a 65536 x 65536 plane would wrap to 0 in 32 bits and be
    // taken for an empty one.
    if (uint64_t(g.dst.x) * g.dst.y * g.dst.z * g.dst.w == 0)
        refuse("a destination without elements");
    // The zero group test comes first, so the remainder after it never divides by zero. The filter
    // holds the input channels of one group in z and all output channels in w: 8 inputs and 12
    // outputs in 4 groups need z = 2 and w = 12.
    if (g.group == 0 || g.dst.z % g.group != 0 || g.weight.w != g.dst.z ||
        uint64_t(g.weight.z) * g.group != g.src.z || g.src.w != g.dst.w ||
        uint64_t(g.weight.x) * g.weight.y * g.weight.z == 0 || g.src.x == 0 || g.src.y == 0)
        refuse("the tensors' shapes do not fit the group count");
    // The shaders hold these values as signed int, hence the upper bound of 0x7fffffff. A begin
    // pad may be 0, a stride or dilation may not. End pads are not tested, since the kernels here
    // take the output size from the destination.
    for (int i = 0; i < 2; ++i)
        if (g.strides[i] == 0 || g.dilations[i] == 0 || g.strides[i] > 0x7fffffffu ||
            g.dilations[i] > 0x7fffffffu || g.padsBegin[i] > 0x7fffffffu)
            refuse("a stride, dilation or pad out of range");
}

// Used in the message for kinds that cannot be built through the 2-D entry.
const char* convolutionKindName(ConvolutionKind kind) {
    switch (kind) {
    case ConvolutionKind::Winograd: return "Winograd";
    case ConvolutionKind::Im2col: return "two-pass im2col";
    case ConvolutionKind::Im2colSingle: return "single-shader im2col";
    case ConvolutionKind::Pointwise1x1Packed: return "packed 1x1";
    case ConvolutionKind::Pointwise1x1: return "1x1";
    case ConvolutionKind::Direct: return "direct";
    case ConvolutionKind::AdrenoGemm: return "Adreno GEMM";
    case ConvolutionKind::Pointwise1x1Adreno: return "Adreno 1x1";
    case ConvolutionKind::DepthwisePacked: return "packed depthwise";
    case ConvolutionKind::Direct3D: return "3-D direct";
    case ConvolutionKind::DeconvolutionDirect: return "direct deconvolution";
    case ConvolutionKind::Col2im: return "col2im deconvolution";
    }
    // Reached only by a value that is none of the cases above.
    return "unknown";
}

// Copies the limits into a plain struct, so that the choice and the plans depend on values alone
// and not on a live context.
ConvolutionDevice ConvolutionDevice::of(const VulkanContext& context) {
    const VkPhysicalDeviceProperties& p = context.properties.properties;
    ConvolutionDevice d;
    d.vendorID = p.vendorID;
    d.deviceID = p.deviceID;
    d.maxStorageBufferRange = p.limits.maxStorageBufferRange;
    for (int i = 0; i < 3; ++i) {
        d.maxComputeWorkGroupCount[i] = p.limits.maxComputeWorkGroupCount[i];
        d.maxComputeWorkGroupSize[i] = p.limits.maxComputeWorkGroupSize[i];
    }
    d.maxComputeWorkGroupInvocations = p.limits.maxComputeWorkGroupInvocations;
    d.maxComputeSharedMemorySize = p.limits.maxComputeSharedMemorySize;
    // May be 0, which the functions that size work groups treat as unknown.
    d.subgroupSize = context.subgroupProperties.subgroupSize;
    return d;
}

// Picks the kernel for a layer; the order of the tests matters, since a layer may satisfy several
// of them. It looks at shapes, parameters, device and the source's form only and does not check
// that the geometry is consistent.
ConvolutionKind chooseConvolution2D(const Convolution2DGeometry& g, const ConvolutionDevice& device, bool srcPacked) {
    // Dilation is left out because a filter with a single tap has nothing to spread. End pads
    // count here: with one, the output plane would be larger than the input plane, while the 1x1
    // kernels use the same pixel index for both.
    const bool pointwise = g.weight.x == 1 && g.weight.y == 1 && g.padsBegin[0] == 0 && g.padsBegin[1] == 0 &&
                           g.padsEnd[0] == 0 && g.padsEnd[1] == 0 && g.strides[0] == 1 && g.strides[1] == 1;
    const bool depthwise = g.group != 1 && g.group == g.src.z && g.group == g.dst.z;
    // Needing more than one input channel per group excludes depthwise layers, and needing both
    // filter sides above 1 excludes pointwise ones. Testing this first therefore takes no layer
    // from the branches that serve those.
    const bool winograd = g.weight.x != 1 && g.weight.y != 1 && g.weight.z != 1 && g.strides[0] == 1 &&
                          g.strides[1] == 1 && g.dilations[0] == 1 && g.dilations[1] == 1;
    if (winograd)
        return ConvolutionKind::Winograd;
    if (!pointwise && !depthwise) {
        // The two-pass form is kept for small layers. An output plane of 15 x 17 = 255 still
        // qualifies and 16 x 16 = 256 does not; a 3 x 3 filter with 64 inputs and 128 outputs has
        // 73728 weights, well under the bound of 1048576.
        const uint64_t weights = uint64_t(g.weight.x) * g.weight.y * g.weight.z * g.weight.w;
        if (device.vendorID != VENDOR_ID_NVIDIA && uint64_t(g.dst.x) * g.dst.y <= 255 && weights < 0x100000)
            return ConvolutionKind::Im2col;
        return ConvolutionKind::Im2colSingle;
    }
    // Only some devices take the packed depthwise kernel. On the others the layer falls through to
    // the direct kernel at the end. The pointwise test keeps 1x1 depthwise layers out of both.
    if (depthwise && !pointwise &&
        ((device.vendorID == VENDOR_ID_QUALCOMM && device.deviceID < 0x6000000) ||
         (device.vendorID == VENDOR_ID_ARM && device.deviceID < 0x90000000u)))
        return ConvolutionKind::DepthwisePacked;
    if (pointwise) {
        // Counts a multiplication and an addition per weight and pixel, in double so that large
        // layers do not overflow. A 64 x 64 output with 64 channels and 128 inputs gives 2 * 4096
        // * 64 * 128 = 67108864, just enough for the GEMM.
        const double work = 2.0 * double(g.dst.x) * double(g.dst.y) * double(g.dst.z) * double(g.dst.w) *
                            double(g.src.z) / double(g.group);
        if (device.vendorID == VENDOR_ID_QUALCOMM && device.deviceID >= 0x6000000 && work >= 67108864.0)
            return ConvolutionKind::AdrenoGemm;
        // The packed kernel is chosen only if the source is packed already. It knows no groups,
        // hence the second condition.
        if (g.group == 1 && srcPacked)
            return ConvolutionKind::Pointwise1x1Packed;
        if (device.vendorID == VENDOR_ID_QUALCOMM)
            return ConvolutionKind::Pointwise1x1Adreno;
        return ConvolutionKind::Pointwise1x1;
    }
    // Only depthwise layers with a real window or stride get here, on devices the packed kernel
    // was not chosen for; other layers have returned above.
    return ConvolutionKind::Direct;
}

// Starts from the smaller of the x limit and half the invocation limit. With limits of 1024 and
// 1024 that is 512, which a known subgroup size of 32 replaces, so that a work group is one
// subgroup.
uint32_t pointwiseWorkGroupSize(const ConvolutionDevice& device) {
    uint32_t wg = std::min(device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupInvocations / 2);
    // This vendor's branch comes first, so its subgroup size is ignored even when it is known.
    if (device.vendorID == VENDOR_ID_ARM)
        wg = std::min<uint32_t>(wg, 32);
    else if (device.subgroupSize != 0)
        wg = device.subgroupSize;
    // Half of an invocation limit of 1 is 0, and the callers divide by this result.
    return std::max<uint32_t>(wg, 1);
}

// Like pointwiseWorkGroupSize but without the cap of 32: on VENDOR_ID_ARM devices the bound itself
// is returned, on others the subgroup size when it is known.
uint32_t convolutionLocalSize(const ConvolutionDevice& device) {
    const uint32_t bound = std::min(device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupInvocations / 2);
    if (device.vendorID != VENDOR_ID_ARM && device.subgroupSize != 0)
        return device.subgroupSize;
    return std::max<uint32_t>(bound, 1);
}

// Derives the block, work group and launch sizes of the single-shader im2col kernel. The group
// count must not be 0 and must not exceed the output channels; otherwise one of the divisions
// below is by zero.
SingleIm2colPlan planSingleIm2col(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight,
                                  uint32_t group, const ConvolutionDevice& device) {
    SingleIm2colPlan p;
    if (dst.dim == 3) {
        // Rank 3 holds length, channels and images in x, y and z. The length becomes the height of
        // an image of width 1, so the kernel needs no second version.
        p.dstX = 1, p.dstY = dst.x, p.dstChannels = dst.y, p.batch = dst.z;
        p.srcX = 1, p.srcY = src.x, p.kernelX = 1, p.kernelY = weight.x, p.filterChannels = weight.y;
    } else {
        p.dstX = dst.x, p.dstY = dst.y, p.dstChannels = dst.z, p.batch = dst.w;
        p.srcX = src.x, p.srcY = src.y, p.kernelX = weight.x, p.kernelY = weight.y, p.filterChannels = weight.z;
    }
    // The block size and the weight buffer are chosen together by device. Without the buffer the
    // shader reads the weights straight from storage in its inner loop; with it they are first
    // copied to shared memory, one channel block at a time.
    if (device.vendorID == VENDOR_ID_INTEL || device.vendorID == VENDOR_ID_QUALCOMM ||
        (device.vendorID == VENDOR_ID_ARM && device.deviceID < 0x92000000u)) {
        p.blockSize = 16;
        p.useWeightBuffer = false;
    } else if (device.vendorID == VENDOR_ID_ARM) {
        p.blockSize = 8;
        p.useWeightBuffer = true;
    } else {
        p.blockSize = 16;
        p.useWeightBuffer = true;
    }
    // One invocation per vector of the unfolded block: 16 rows by 16 / 4 vectors make 64, and a
    // block of 8 makes 8 * 2 = 16. A smaller device limit wins, in which case an invocation loads
    // more than one row.
    p.localSize = std::min(device.maxComputeWorkGroupSize[0], p.blockSize * p.blockSize / 4);
    const uint32_t perGroup = p.dstChannels / group;
    // A group computes up to localSize channels. With 40 channels per group and 64 invocations the
    // block is 40; 16 values of id0 then leave ceil(40 / 16) = 3 channels to an invocation, and
    // lanes past 40 are skipped when storing.
    p.blockSizeChannels = std::min(perGroup, p.localSize);
    // A 28 x 28 output has 784 positions and needs 49 groups of 16. If the limit is lower, the
    // shader steps on by this count until the blocks are done.
    p.invocationX = std::min(device.maxComputeWorkGroupCount[0], ceilDiv(p.dstX * p.dstY, p.blockSize));
    // Blocks are rounded up within a channel group, so that no block mixes the weights of two
    // groups.
    p.invocationY = std::min(device.maxComputeWorkGroupCount[1],
                             ceilDiv(perGroup, p.blockSizeChannels) * group * p.batch);
    return p;
}

// Entry for callers that have locked the tensors themselves. The geometry in t stays unset, as the
// builder works from the tensors' shapes. Nothing is checked here: the shapes must already fit the
// group count, and for rank 3 only the first entry of pads, strides and dilations is read.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> create_im2col_single_kernel_handle(
    VulkanModule<T>& module, const std::shared_ptr<VulkanMemory<T>>& dst, const std::shared_ptr<VulkanMemory<T>>& src,
    const std::shared_ptr<VulkanMemory<T>>& weight, const std::shared_ptr<VulkanMemory<T>>& bias,
    const uint32_t* pads, const uint32_t* strides, const uint32_t* dilations, uint32_t group,
    const std::weak_ptr<ActivationArgs>& activation) {
    ConvolutionTensors<T> t;
    t.dst = dst;
    t.src = src;
    t.weight = weight;
    t.bias = bias;
    return buildSingleIm2col(module, t, pads, strides, dilations, group, activation);
}

// Makes later shader writes wait for earlier compute work that read or wrote memory, as needed
// when the scratch is reused. The destination access covers writes only, so a pass that is to read
// fresh results needs a barrier with read access.
void recordScratchBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    convolutionDispatch().vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                               nullptr);
}

// Replaces the scratch memory that all scratch-based handles of a context share. Afterwards the
// commands recorded against the old block are stale, which the handles notice through the
// generation and size.
void realloc_internal_memory(VulkanContext& context, uint64_t size, uint32_t memoryTypeBits) {
    // Raised before anything can throw, so that handles recorded with the old memory are out of
    // date even if the new allocation fails.
    ++context.internalMemoryGeneration;
    if (context.internalMemory != VK_NULL_HANDLE) {
        {
            // The old block is queued for release and not freed here, since submitted commands may
            // still use it. The inner braces end the lock before clean() is called.
            std::lock_guard<std::mutex> lock(context.releaseMutex);
            context.releaseMemories.push_back(context.internalMemory);
        }
        // Cleared before the new allocation: if that throws, the context holds no scratch of size
        // 0, and the next claim allocates afresh.
        context.internalMemory = VK_NULL_HANDLE;
        context.internalMemorySize = 0;
        context.queueThread->clean();
    }
    // Lets a chosen allocation fail: with failScratchAllocation set to 2 the second counted one
    // throws. Allocations are counted only while the value is not 0.
    if (context.failScratchAllocation != 0 && ++context.scratchAllocations == context.failScratchAllocation)
        throw Util::Exceptions::TovraMemoryInsufficient(
            VulkanContext::allocationFailureMessage(size, internal_memtype_flags).c_str());
    context.allocate_stragebuf_memory(context.internalMemory, size, internal_memtype_flags, memoryTypeBits);
    // Set only after the allocation succeeded, so the size never describes memory that does not
    // exist.
    context.internalMemorySize = size;
}

template <class T>
ScratchConvolutionHandle<T>::ScratchConvolutionHandle(ConvolutionKind kind, VulkanContext& context,
                                                      const std::weak_ptr<ActivationArgs>& act, uint32_t group)
    : ConvolutionHandle<T>(kind, context), activation(act), group(group) {}

// Relies on memoryRefs holding destination, source, weight and bias in this order.
// createConvolution2DHandleOfKind fills them after construction, so a handle cannot lock its
// tensors before that.
template <class T>
ConvolutionTensors<T> ScratchConvolutionHandle<T>::lockTensors(const VulkanModule<T>& module) const {
    return lockConvolutionTensors(module, this->memoryRefs[0], this->memoryRefs[1], this->memoryRefs[2],
                                  this->memoryRefs[3], group);
}

// Makes sure the shared scratch holds at least the given bytes; it grows and is never shrunk here.
// A derived handle has to call this before it records commands that use the scratch.
template <class T>
void ScratchConvolutionHandle<T>::claimScratch(uint64_t bytes, uint32_t memoryTypeBits) {
    VulkanContext& ctx = this->context;
    if (ctx.internalMemory == VK_NULL_HANDLE || ctx.internalMemorySize < bytes)
        realloc_internal_memory(ctx, bytes, memoryTypeBits);
    // Stores the size of the whole block, not the bytes asked for, because current() compares for
    // equality. A layer needing 1 MB in a 4 MB block stores 4 MB.
    internalMemorySize = ctx.internalMemorySize;
    internalMemoryGeneration = ctx.internalMemoryGeneration;
}

// The size alone would not do, since a new block can have the size of the old one. The generation
// tells them apart.
template <class T>
bool ScratchConvolutionHandle<T>::current() const {
    return internalMemorySize == this->context.internalMemorySize &&
           internalMemoryGeneration == this->context.internalMemoryGeneration;
}

// Gives the first command buffer, or a null handle as long as nothing has been recorded.
template <class T>
VkCommandBuffer ScratchConvolutionHandle<T>::recordedCommands() const {
    const std::vector<VkCommandBuffer> all = this->submitted();
    return all.empty() ? VK_NULL_HANDLE : all.front();
}

// Records the commands unless those from an earlier run still match the scratch memory. If layer A
// has recorded and layer B then enlarges the scratch, A records again on its next run and after
// that keeps its commands until the block is replaced once more.
template <class T>
void ScratchConvolutionHandle<T>::setup(VulkanModule<T>& module) {
    if (current())
        return;
    // Declared outside the try block so that it outlives the recording; keep() is reached only
    // when nothing threw.
    CopyStateGuard<T> states;
    try {
        // The old commands and their resources go first, so that two recordings of one handle
        // never exist side by side.
        clearResources();
        // The general pool is shared with the worker, which frees into it.
        std::lock_guard<std::recursive_mutex> pool(this->context.commandPoolMutex);
        record(module);
    } catch (...) {
        // No allocation has this size, so current() stays false and the next run tries again and
        // does not submit a half-recorded pass. The pool lock is already released here, because
        // unwinding left the try block.
        internalMemorySize = ~uint64_t(0);
        clearResources();
        throw;
    }
    states.keep();
    this->boundBuffers = states.used();
    // Counts successful recordings only; convolutionRecordings reports the number.
    ++recordings;
}

// Builds a handle of a given kind, whether or not chooseConvolution2D would have picked it. For
// that reason the cases check again what their kernel takes for granted.
template <class T>
HandleRef createConvolution2DHandleOfKind(VulkanModule<T>& module, ConvolutionKind kind, MemoryRef dst, MemoryRef src,
                                          MemoryRef weight, MemoryRef bias, const unsigned* padsBegin,
                                          const unsigned* padsEnd, unsigned* strides, unsigned* dilations,
                                          unsigned group, ArgsRef activation) {
    ConvolutionTensors<T> t = lockConvolutionTensors(module, dst, src, weight, bias, group);
    Convolution2DGeometry& g = t.geometry;
    // Copied into the geometry so that the checks and plans below see the complete layer; index 0
    // is vertical, 1 horizontal.
    for (int i = 0; i < 2; ++i) {
        g.padsBegin[i] = padsBegin[i];
        g.padsEnd[i] = padsEnd[i];
        g.strides[i] = strides[i];
        g.dilations[i] = dilations[i];
    }
    checkConvolutionGeometry(g);
    // The kernels read one bias entry per output channel without a bounds check. A longer bias is
    // accepted.
    if (t.bias && static_cast<uint32_t>(t.bias->getMemoryLength()) < g.dst.z)
        throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", "Vulkan convolution: a bias shorter than the "
                                                                      "output channels");
    VulkanContext& context = module.getContext();
    const ConvolutionDevice device = ConvolutionDevice::of(context);
    std::shared_ptr<ConvolutionHandle<T>> handle;
    switch (kind) {
    case ConvolutionKind::Winograd: {
        if (g.strides[0] != 1 || g.strides[1] != 1 || g.dilations[0] != 1 || g.dilations[1] != 1)
            throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution",
                                                           "Vulkan convolution: Winograd needs stride and dilation 1");
        // One input channel per group leaves the product's blocks unpadded:
        // the choice never sends such a layer here.
        if (g.weight.z == 1)
            throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", "Vulkan convolution: Winograd needs more "
                                                                          "than one input channel per group");
        // The plan's refusals come at creation, so that the layer runs on the CPU.
        planWinograd(g, device, sizeof(T));
        // Nothing is recorded yet; setup() does that on the first run. The pads go in as left,
        // then top, the reverse of their array order.
        auto w = std::make_shared<WinogradHandle<T>>(context, activation, group, g.padsBegin[1], g.padsBegin[0]);
        handle = w;
        break;
    }
    case ConvolutionKind::Im2col:
        // Called for its exceptions alone; the result is dropped here.
        planIm2col(g, device, sizeof(T));
        handle = std::make_shared<IM2COLHandle<T>>(context, activation, group, g);
        break;
    case ConvolutionKind::Im2colSingle:
        handle = buildSingleIm2col(module, t, g.padsBegin, g.strides, g.dilations, group, activation);
        break;
    case ConvolutionKind::Pointwise1x1Packed:
    case ConvolutionKind::Pointwise1x1Adreno:
    case ConvolutionKind::Pointwise1x1:
        // The 1x1 kernels read neither the filter size nor strides or pads, so a layer that has
        // them would give wrong values without any error. The packed one also ignores the group
        // count.
        if (g.weight.x != 1 || g.weight.y != 1 || g.strides[0] != 1 || g.strides[1] != 1 || g.padsBegin[0] != 0 ||
            g.padsBegin[1] != 0 || g.padsEnd[0] != 0 || g.padsEnd[1] != 0 ||
            (kind == ConvolutionKind::Pointwise1x1Packed && group != 1))
            throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution",
                                                           "Vulkan convolution: not a pointwise layer for the 1x1 "
                                                           "kernel");
        handle = buildPointwise(module, kind, t, activation);
        break;
    case ConvolutionKind::DepthwisePacked: {
        auto packed = std::make_shared<ConvolutionPack4Handle<T>>(context);
        setup_pack4_conv_kernel(module, *packed, t, activation);
        handle = packed;
        break;
    }
    case ConvolutionKind::Direct:
        handle = buildDirect(module, t, activation);
        break;
    case ConvolutionKind::AdrenoGemm:
        // The group count may differ from 1 here, unlike in the packed 1x1 case; it is passed on
        // to the handle.
        if (g.weight.x != 1 || g.weight.y != 1 || g.strides[0] != 1 || g.strides[1] != 1 || g.padsBegin[0] != 0 ||
            g.padsBegin[1] != 0 || g.padsEnd[0] != 0 || g.padsEnd[1] != 0)
            throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution",
                                                           "Vulkan convolution: not a pointwise layer for the Adreno "
                                                           "GEMM");
        handle = makeAdrenoGemmConvolutionHandle<T>(context, activation, group);
        break;
    // Takes the kinds that belong to other layers, such as 3-D convolution and deconvolution.
    default:
        throw Util::Exceptions::TovraUnsupportDnnLayer(
            "Convolution", std::string("Vulkan convolution: the ") + convolutionKindName(kind) + " path is not built");
    }
    // The order is relied on elsewhere: lockTensors reads all four by index, and convolution()
    // takes the front as the destination and refuses handles with fewer than four.
    handle->memoryRefs = {dst, src, weight, bias};
    // Multi-pass handles store the destination's state again when they record.
    return module.addHandle(handle, t.dst);
}

// Public entry: gathers the geometry only to choose a kind, then leaves locking, checks and
// building to createConvolution2DHandleOfKind.
template <class T>
HandleRef VulkanModule<T>::createConvolution2DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                     const unsigned* padsBegin, const unsigned* padsEnd,
                                                     unsigned* strides, unsigned* dilations, unsigned group,
                                                     ArgsRef activation) {
    Convolution2DGeometry g;
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src), w = lockMemory(weight);
    g.dst = out->getMemoryShape();
    g.src = in->getMemoryShape();
    g.weight = w->getMemoryShape();
    for (int i = 0; i < 2; ++i) {
        g.padsBegin[i] = padsBegin[i];
        g.padsEnd[i] = padsEnd[i];
        g.strides[i] = strides[i];
        g.dilations[i] = dilations[i];
    }
    g.group = group;
    // The source's form is read at creation. If it is packed later, the handle keeps the kind
    // chosen now.
    const ConvolutionKind kind = chooseConvolution2D(g, ConvolutionDevice::of(context), in->isPacked());
    return createConvolution2DHandleOfKind(*this, kind, dst, src, weight, bias, padsBegin, padsEnd, strides,
                                           dilations, group, activation);
}

// Tests buffer sizes only. Unsuitable shapes, strides or groups are reported by exceptions when
// the handle is created, so true is no promise that creation succeeds. An empty bias counts as
// length 0.
template <class T>
bool VulkanModule<T>::canExecuteConvolution2D(Spec dst, Spec src, Spec weight, Spec bias, const unsigned*,
                                              const unsigned*, unsigned*, unsigned*, unsigned, ArgsRef) {
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, src.shape.len, weight.shape.len, bias.empty ? 0u : bias.shape.len});
}

// Runs a handle in a fixed order: validate, record if needed, update the destination's state,
// submit.
template <class T>
void VulkanModule<T>::convolution(HandleRef handle) {
    std::shared_ptr<ConvolutionHandle<T>> locked = std::dynamic_pointer_cast<ConvolutionHandle<T>>(handle.lock());
    // The pointer is tested first, so an expired handle or one of another layer stops here. The
    // lookup also refuses handles that belong to a different module.
    if (!locked || handles.count(locked) == 0 || locked->memoryRefs.size() < 4)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    std::shared_ptr<VulkanMemory<T>> dst = lockMemory(locked->memoryRefs.front());
    locked->setup(*this);
    // Comes after setup(), because a new recording stores the destination's state again and the
    // older one would be out of date.
    locked->loadDstMemoryStatus(dst);
    // The list is asked for after setup(), which may have replaced the command buffers. Null
    // entries are skipped.
    for (VkCommandBuffer cmd : locked->submitted())
        if (cmd != VK_NULL_HANDLE)
            context.queueThread->submit(cmd, profileMode, false);
}

// Throws for an expired handle or one that is no convolution, unlike convolutionRecordings below.
template <class T>
ConvolutionKind convolutionHandleKind(const HandleRef& handle) {
    auto locked = std::dynamic_pointer_cast<ConvolutionHandle<T>>(handle.lock());
    if (!locked)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    return locked->kind;
}

// Gives 0 for an expired handle and for single-pass kinds, which are recorded once at creation and
// do not count.
template <class T>
unsigned convolutionRecordings(const HandleRef& handle) {
    auto locked = std::dynamic_pointer_cast<ScratchConvolutionHandle<T>>(handle.lock());
    return locked ? locked->recordings : 0;
}

// Lists the templates defined in this source file that other translation units link against. A new
// public template has to be added here, or its users fail to link.
#define TOVRA_CONVOLUTION_TYPES(T)                                                                                   \
    template class ScratchConvolutionHandle<T>;                                                                      \
    template std::shared_ptr<SinglePassConvolutionHandle<T>> buildSinglePassConvolution<T>(                        \
        VulkanModule<T>&, ConvolutionKind, std::string, bool, bool, const ConvolutionTensors<T>&,                   \
        const std::weak_ptr<ActivationArgs>&, const uint32_t[3],                                                    \
        const std::function<void(ActivationShaderWrapper<T>&)>&);                                                   \
    template std::shared_ptr<SinglePassConvolutionHandle<T>> create_im2col_single_kernel_handle<T>(                \
        VulkanModule<T>&, const std::shared_ptr<VulkanMemory<T>>&, const std::shared_ptr<VulkanMemory<T>>&,         \
        const std::shared_ptr<VulkanMemory<T>>&, const std::shared_ptr<VulkanMemory<T>>&, const uint32_t*,          \
        const uint32_t*, const uint32_t*, uint32_t, const std::weak_ptr<ActivationArgs>&);                          \
    template HandleRef createConvolution2DHandleOfKind<T>(VulkanModule<T>&, ConvolutionKind, MemoryRef, MemoryRef,  \
                                                          MemoryRef, MemoryRef, const unsigned*, const unsigned*,   \
                                                          unsigned*, unsigned*, unsigned, ArgsRef);                  \
    template HandleRef VulkanModule<T>::createConvolution2DHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,        \
                                                                  const unsigned*, const unsigned*, unsigned*,       \
                                                                  unsigned*, unsigned, ArgsRef);                     \
    template bool VulkanModule<T>::canExecuteConvolution2D(Spec, Spec, Spec, Spec, const unsigned*, const unsigned*, \
                                                           unsigned*, unsigned*, unsigned, ArgsRef);                 \
    template void VulkanModule<T>::convolution(HandleRef);                                                          \
    template ConvolutionKind convolutionHandleKind<T>(const HandleRef&);                                             \
    template unsigned convolutionRecordings<T>(const HandleRef&);

// The two lines below give the element types supported; a further type would also need kernels
// that handle its size, as the HLSL one is tied to float.
TOVRA_CONVOLUTION_TYPES(float)
TOVRA_CONVOLUTION_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
