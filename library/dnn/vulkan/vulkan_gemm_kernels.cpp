#include "dnn/vulkan/vulkan_gemm_kernels.h"

#include <string>

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// The switches of the tiled products.
const std::string GEMM_SWITCHES = R"(#define TRANS_A $TRANS_A$
#define TRANS_B $TRANS_B$
#define HAS_C $HAS_C$
#define C_X $C_X$
#define C_Y $C_Y$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$
)";

// Dst, A, B and the optional C of the products.
const std::string GEMM_BINDINGS = R"(layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer A { $FLOAT$ data[]; } a;
layout(std430, binding=2) readonly buffer B { $FLOAT$ data[]; } b;
#if HAS_C
layout(std430, binding=3) readonly buffer C { $FLOAT$ data[]; } c;
#endif
)";

// The scaling by alpha and the addition of beta C to one output v at (m, n).
const std::string GEMM_SCALE_AND_ADD_C = R"(#if ALPHA_NOT_EQ_ONE
                v *= alpha;
#endif
#if HAS_C
#if BETA_NOT_EQ_ONE
                v += beta * loadC(m, n);
#else
                v += loadC(m, n);
#endif
#endif
)";

}  // namespace

// Tiles of MBS rows x 16 columns, one row per invocation; B staged in shared
// memory four k at a time. Rows past M read row M-1 and store nothing.
const std::string gemm_kernel = R"(#version 450
$EXTENSION$
)" + GEMM_SWITCHES + R"(#define M_REMAIN $M_REMAIN$
#define N_REMAIN $N_REMAIN$
#define K_ALIGN $K_ALIGN$
#define K_REMAIN $K_REMAIN$
)" + GEMM_BINDINGS + R"(layout(local_size_x = $M_BLOCK_SIZE$) in;

const uint M = $M$u, N = $N$u, K = $K$u;
const uint MBS = $M_BLOCK_SIZE$u, NBS = $N_BLOCK_SIZE$u, MB = $MB$u, NB = $NB$u;
const uint GLOBAL_SIZE = $GLOBAL_SIZE$u, DISPATCH_Y = $DISPATCH_Y$u, DISPATCH_Z = $DISPATCH_Z$u;
const uint A_Z = $A_Z$u, A_W = $A_W$u, B_Z = $B_Z$u, B_W = $B_W$u, DST_Z = $DST_Z$u, DST_W = $DST_W$u;
const uint KA = $K_ALIGN$u;
const uint Q = MBS / 16u, STEP = 4u * Q, K2 = (KA / STEP) * STEP;

shared vec4 bs[MBS];

float loadA(uint base, uint m, uint k) {
#if TRANS_A
    return float(a.data[base + k * M + m]);
#else
    return float(a.data[base + m * K + k]);
#endif
}

vec4 loadA4(uint base, uint m, uint k) {
    return vec4(loadA(base, m, k), loadA(base, m, k + 1u), loadA(base, m, k + 2u), loadA(base, m, k + 3u));
}

float loadB(uint base, uint k, uint n) {
#if TRANS_B
    return float(b.data[base + n * K + k]);
#else
    return float(b.data[base + k * N + n]);
#endif
}

vec4 loadB4(uint base, uint k, uint n) {
#if N_REMAIN > 0
    if (n >= N)
        return vec4(0.0);
#endif
    return vec4(loadB(base, k, n), loadB(base, k + 1u, n), loadB(base, k + 2u, n), loadB(base, k + 3u, n));
}

#if HAS_C
float loadC(uint m, uint n) {
    m = min(m, M - 1u);
    n = min(n, N - 1u);
#if C_X == 1 && C_Y == 1
    return float(c.data[0]);
#elif C_Y == 1
    return float(c.data[n]);
#elif C_X == 1
    return float(c.data[m]);
#else
    return float(c.data[m * N + n]);
#endif
}
#endif

void main() {
    const uint i = gl_LocalInvocationID.x;
    const float alpha = uintBitsToFloat($ALPHA$u);
    const float beta = uintBitsToFloat($BETA$u);
    for (uint w = gl_WorkGroupID.z; w < DST_W; w += DISPATCH_Z)
    for (uint z = gl_WorkGroupID.y; z < DST_Z; z += DISPATCH_Y) {
        const uint aBase = ((A_W == 1u ? 0u : w) * A_Z + (A_Z == 1u ? 0u : z)) * M * K;
        const uint bBase = ((B_W == 1u ? 0u : w) * B_Z + (B_Z == 1u ? 0u : z)) * K * N;
        const uint dBase = (w * DST_Z + z) * M * N;
        for (uint t = gl_WorkGroupID.x; t < MB * NB; t += GLOBAL_SIZE) {
            const uint m = (t / NB) * MBS + i;
            const uint cs = (t % NB) * NBS;
#if M_REMAIN > 0
            const uint mr = min(m, M - 1u);
#else
            const uint mr = m;
#endif
            float acc[16];
            for (uint cc = 0u; cc < 16u; ++cc)
                acc[cc] = 0.0;
#if K_ALIGN > 0
            for (uint k0 = 0u; k0 < K2; k0 += STEP) {
                bs[i] = loadB4(bBase, k0 + 4u * (i / 16u), cs + (i % 16u));
                barrier();
                for (uint u = 0u; u < Q; ++u) {
                    const vec4 av = loadA4(aBase, mr, k0 + 4u * u);
                    for (uint cc = 0u; cc < 16u; ++cc)
                        acc[cc] += dot(bs[cc + 16u * u], av);
                }
                barrier();
            }
            for (uint k0 = K2; k0 < KA; k0 += 4u) {
                bs[i] = loadB4(bBase, k0, cs + (i % 16u));
                barrier();
                const vec4 av = loadA4(aBase, mr, k0);
                for (uint cc = 0u; cc < 16u; ++cc)
                    acc[cc] += dot(bs[cc], av);
                barrier();
            }
#endif
#if K_REMAIN > 0
            {
                const uint n = cs + (i % 16u);
                vec4 bv = vec4(0.0), av = vec4(0.0);
                for (uint j = 0u; j < uint(K_REMAIN); ++j) {
#if N_REMAIN > 0
                    if (n < N)
#endif
                        bv[j] = loadB(bBase, KA + j, n);
                    av[j] = loadA(aBase, mr, KA + j);
                }
                bs[i] = bv;
                barrier();
                for (uint cc = 0u; cc < 16u; ++cc)
                    acc[cc] += dot(bs[cc], av);
                barrier();
            }
#endif
#if M_REMAIN > 0
            if (m < M)
#endif
            for (uint cc = 0u; cc < 16u; ++cc) {
                const uint n = cs + cc;
#if N_REMAIN > 0
                if (n >= N)
                    break;
#endif
                float v = acc[cc];
)" + GEMM_SCALE_AND_ADD_C + R"(                dst.data[dBase + m * N + n] = $FLOAT$(v);
            }
        }
    }
}
)";

// Square work groups of TX x TX invocations, each computing TB x TB outputs
// of a WB x WB tile; both operands staged WB x 16 in shared memory with a
// row stride of WB + 1. Accumulates in the storage type.
const std::string gemm_2d_blocking_kernel = R"(#version 450
#extension GL_EXT_control_flow_attributes : enable
$EXTENSION$
)" + GEMM_SWITCHES + R"(#define K_REMAIN $K_REMAIN$
)" + GEMM_BINDINGS + R"(layout(local_size_x = $WORK_GROUP_SIZE_X$, local_size_y = $WORK_GROUP_SIZE_Y$) in;

const uint M = $M$u, N = $N$u, K = $K$u;
const uint TX = $WORK_GROUP_SIZE_X$u, TB = $M_TB$u, WB = $M_WB$u, KWB = $K_WB$u;
// Row stride of the tiles in four-element vectors.
const uint LD = WB / 4u, TB4 = TB / 4u;
const uint INVOCATIONS = TX * TX;
const uint MB = $MB$u, NB = $NB$u, GLOBAL_SIZE = $GLOBAL_SIZE$u;
const uint A_Z = $A_Z$u, A_W = $A_W$u, B_Z = $B_Z$u, B_W = $B_W$u, DST_Z = $DST_Z$u, DST_W = $DST_W$u;
const uint TILES = MB * NB * DST_Z * DST_W;
const uint K_FULL = K - uint(K_REMAIN);

shared $FLOAT4$ as_[$AWB_SIZE$ / 4];
shared $FLOAT4$ bs_[$BWB_SIZE$ / 4];

$FLOAT$ loadA(uint base, uint m, uint k) {
#if TRANS_A
    return a.data[base + k * M + m];
#else
    return a.data[base + m * K + k];
#endif
}

$FLOAT$ loadB(uint base, uint k, uint n) {
#if TRANS_B
    return b.data[base + n * K + k];
#else
    return b.data[base + k * N + n];
#endif
}

#if HAS_C
$FLOAT$ loadC(uint m, uint n) {
    m = min(m, M - 1u);
    n = min(n, N - 1u);
#if C_X == 1 && C_Y == 1
    return c.data[0];
#elif C_Y == 1
    return c.data[n];
#elif C_X == 1
    return c.data[m];
#else
    return c.data[m * N + n];
#endif
}
#endif

// Consecutive ids read consecutive addresses of the stored matrices.
void loadTiles(uint id, uint aBase, uint bBase, uint m0, uint n0, uint k0, bool checked) {
    const $FLOAT$ zero = $FLOAT$(0.0);
#if TRANS_A
    {
        const uint m = id % WB;
        for (uint k = id / WB; k < KWB; k += INVOCATIONS / WB)
            as_[m / 4u + k * LD][m % 4u] =
                (!checked || (m0 + m < M && k0 + k < K)) ? loadA(aBase, m0 + m, k0 + k) : zero;
    }
#else
    {
        const uint k = id % KWB;
        for (uint m = id / KWB; m < WB; m += INVOCATIONS / KWB)
            as_[m / 4u + k * LD][m % 4u] =
                (!checked || (m0 + m < M && k0 + k < K)) ? loadA(aBase, m0 + m, k0 + k) : zero;
    }
#endif
#if TRANS_B
    {
        const uint k = id % KWB;
        for (uint n = id / KWB; n < WB; n += INVOCATIONS / KWB)
            bs_[n / 4u + k * LD][n % 4u] =
                (!checked || (n0 + n < N && k0 + k < K)) ? loadB(bBase, k0 + k, n0 + n) : zero;
    }
#else
    {
        const uint n = id % WB;
        for (uint k = id / WB; k < KWB; k += INVOCATIONS / WB)
            bs_[n / 4u + k * LD][n % 4u] =
                (!checked || (n0 + n < N && k0 + k < K)) ? loadB(bBase, k0 + k, n0 + n) : zero;
    }
#endif
}

void main() {
    const uint x = gl_LocalInvocationID.x, y = gl_LocalInvocationID.y;
    const uint id = x + y * TX;
    const $FLOAT$ alpha = $UINT_BITS_TO_FLOAT$($ALPHA$u);
    const $FLOAT$ beta = $UINT_BITS_TO_FLOAT$($BETA$u);
    for (uint t = gl_WorkGroupID.x; t < TILES; t += GLOBAL_SIZE) {
        const uint nb = t % NB;
        const uint mb = (t / NB) % MB;
        const uint z = (t / (NB * MB)) % DST_Z;
        const uint w = t / (NB * MB * DST_Z);
        const uint aBase = ((A_W == 1u ? 0u : w) * A_Z + (A_Z == 1u ? 0u : z)) * M * K;
        const uint bBase = ((B_W == 1u ? 0u : w) * B_Z + (B_Z == 1u ? 0u : z)) * K * N;
        const uint dBase = (w * DST_Z + z) * M * N;
        const uint m0 = mb * WB, n0 = nb * WB;
        const bool inside = m0 + WB <= M && n0 + WB <= N;
        $FLOAT$ acc[TB * TB];
        [[unroll]] for (uint i = 0u; i < TB * TB; ++i)
            acc[i] = $FLOAT$(0.0);
        // The last block tests k against K when K is not a multiple of 16.
        for (uint k0 = 0u; k0 < K; k0 += KWB) {
            loadTiles(id, aBase, bBase, m0, n0, k0, !inside || k0 >= K_FULL);
            barrier();
            [[unroll]] for (uint kk = 0u; kk < KWB; ++kk) {
                $FLOAT4$ av[TB4], bv[TB4];
                [[unroll]] for (uint i = 0u; i < TB4; ++i)
                    av[i] = as_[x * TB4 + i + kk * LD];
                [[unroll]] for (uint j = 0u; j < TB4; ++j)
                    bv[j] = bs_[y * TB4 + j + kk * LD];
                [[unroll]] for (uint i = 0u; i < TB; ++i)
                    [[unroll]] for (uint j = 0u; j < TB; ++j)
                        acc[i * TB + j] += av[i / 4u][i % 4u] * bv[j / 4u][j % 4u];
            }
            barrier();
        }
        [[unroll]] for (uint i = 0u; i < TB; ++i) {
            const uint m = m0 + x * TB + i;
            [[unroll]] for (uint j = 0u; j < TB; ++j) {
                const uint n = n0 + y * TB + j;
                $FLOAT$ v = acc[i * TB + j];
)" + GEMM_SCALE_AND_ADD_C + R"(                if (m < M && n < N)
                    dst.data[dBase + m * N + n] = v;
            }
        }
    }
}
)";

// One work group per output element; the invocations share the K products
// and reduce by subgroup sums or by a shared-memory tree.
const std::string gemm_gemv_kernel = R"(#version 450
#define USE_SUBGROUP $USE_SUBGROUP$
#if USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : enable
#extension GL_KHR_shader_subgroup_arithmetic : enable
#endif
$EXTENSION$
#define HAS_C $HAS_C$
#define C_SIZE $C_SIZE$
#define TRANS_B $TRANS_B$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$
)" + GEMM_BINDINGS + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint WGS = $WORK_GROUP_SIZE$u, SGS = $SUBGROUP_SIZE$u, N = $N$u, K = $K$u, COUNT = $INVOCATION_COUNT$u;
const uint A_Z = $A_Z$u, A_W = $A_W$u, B_Z = $B_Z$u, B_W = $B_W$u, DST_Z = $DST_Z$u, DST_W = $DST_W$u;
const uint TOTAL = DST_W * DST_Z * N;
#if USE_SUBGROUP
shared $FLOAT$ wbuf[(WGS + SGS - 1u) / SGS];
#else
shared $FLOAT$ wbuf[WGS];
#endif

void main() {
    const uint t = gl_LocalInvocationID.x;
    const $FLOAT$ alpha = $UINT_BITS_TO_FLOAT$($ALPHA$u);
    const $FLOAT$ beta = $UINT_BITS_TO_FLOAT$($BETA$u);
    for (uint gid = gl_WorkGroupID.x; gid < TOTAL; gid += COUNT) {
        const uint n = gid % N;
        const uint z = (gid / N) % DST_Z;
        const uint w = gid / (N * DST_Z);
        const uint aOff = ((A_W == 1u ? 0u : w) * A_Z + (A_Z == 1u ? 0u : z)) * K;
        const uint bOff = ((B_W == 1u ? 0u : w) * B_Z + (B_Z == 1u ? 0u : z)) * K * N;
        const uint dOff = (w * DST_Z + z) * N;
        $FLOAT$ partial = $FLOAT$(0.0);
        for (uint k = t; k < K; k += WGS) {
#if TRANS_B
            partial += a.data[aOff + k] * b.data[bOff + n * K + k];
#else
            partial += a.data[aOff + k] * b.data[bOff + k * N + n];
#endif
        }
#if USE_SUBGROUP
        barrier();
        $FLOAT$ s = subgroupAdd(partial);
        if (subgroupElect())
            wbuf[gl_SubgroupID] = s;
        uint len = (WGS + SGS - 1u) / SGS;
        while (len > 1u) {
            barrier();
            const $FLOAT$ v = t < len ? wbuf[t] : $FLOAT$(0.0);
            barrier();
            s = subgroupAdd(v);
            if (subgroupElect())
                wbuf[gl_SubgroupID] = s;
            len = (len + SGS - 1u) / SGS;
        }
        barrier();
#else
        barrier();
        wbuf[t] = partial;
        uint len = WGS;
        while (len > 1u) {
            const uint upper = (len + 1u) / 2u;
            barrier();
            if (t + upper < len)
                wbuf[t] = wbuf[t] + wbuf[t + upper];
            barrier();
            len = upper;
        }
#endif
        if (t == 0u) {
            $FLOAT$ value = wbuf[0];
#if ALPHA_NOT_EQ_ONE
            value *= alpha;
#endif
#if HAS_C
#if C_SIZE == 1
            const $FLOAT$ addend = c.data[0];
#else
            const $FLOAT$ addend = c.data[gid];
#endif
#if BETA_NOT_EQ_ONE
            value += beta * addend;
#else
            value += addend;
#endif
#endif
            dst.data[dOff + n] = value;
        }
    }
}
)";

// One work group per part of K: a partial BM x BN block into its scratch
// slot. Indices of rows and columns are those of the whole output.
const char* const gemm_largek_gemm_kernel = R"(#version 450
$EXTENSION$
#define HAS_C $HAS_C$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$
layout(std430, binding=0) writeonly buffer D { float data[]; } d;
$BUFFERS$
layout(local_size_x = $BLOCK_SIZE_N$, local_size_y = $BLOCK_SIZE_M$) in;

const uint M = $M$u, N = $N$u, K = $K$u;
const uint BM = $BLOCK_SIZE_M$u, BN = $BLOCK_SIZE_N$u;
const uint M_OFFSET = $M_OFFSET$u, N_OFFSET = $N_OFFSET$u;
const uint K_CURRENT = $K_CURRENT$u, SBK = $SUB_BLOCK_SIZE_K$u, SSBK = $SUB_SUB_BLOCK_SIZE_K$u;
const uint BLOCK_K_OFFSET = $BLOCK_K_OFFSET$u;
$BUFFER_OFFSETS$
$UTILS$

shared float a_buf[BM][BN];
shared float b_buf[BN][BM];

void main() {
    const uint nidx = gl_LocalInvocationID.x, midx = gl_LocalInvocationID.y;
    const uint part = gl_WorkGroupID.x;
    const uint kFirst = part * SBK;
    const bool rowInside = M_OFFSET + midx < M, columnInside = N_OFFSET + nidx < N;
    float sum = 0.0;
    for (uint s = 0u; s < (SBK + SSBK - 1u) / SSBK; ++s) {
        const uint kStep = s * SSBK;
        const uint ka = kFirst + kStep + nidx, kb = kFirst + kStep + midx;
        a_buf[midx][nidx] = (rowInside && kStep + nidx < SBK && ka < K_CURRENT) ? load_a(midx, ka) : 0.0;
        b_buf[nidx][midx] = (columnInside && kStep + midx < SBK && kb < K_CURRENT) ? load_b(nidx, kb) : 0.0;
        barrier();
        for (uint i = 0u; i < SSBK; ++i)
            sum += a_buf[midx][i] * b_buf[nidx][i];
        barrier();
    }
#if ALPHA_NOT_EQ_ONE
    sum *= uintBitsToFloat($ALPHA$u);
#endif
#if HAS_C
    if (part == 0u && rowInside && columnInside) {
#if BETA_NOT_EQ_ONE
        sum += uintBitsToFloat($BETA$u) * load_c(midx, nidx);
#else
        sum += load_c(midx, nidx);
#endif
    }
#endif
    d.data[(part + BLOCK_K_OFFSET) * BM * BN + midx * BN + nidx] = sum;
}
)";

// Adds the partial blocks of one output block in slot order.
const char* const gemm_largek_reduction_kernel = R"(#version 450
$EXTENSION$
layout(std430, binding=0) writeonly buffer D { $FLOAT$ data[]; } d;
layout(std430, binding=1) readonly buffer S { float data[]; } s;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint M = $M$u, N = $N$u, BM = $BLOCK_SIZE_M$u, BN = $BLOCK_SIZE_N$u;
const uint M_OFFSET = $M_OFFSET$u, N_OFFSET = $N_OFFSET$u, BATCH_OFFSET = $BATCH_OFFSET$u;
const uint REDUCTION_N = $REDUCTION_N$u;

void main() {
    const uint t = gl_GlobalInvocationID.x;
    const uint row = t / BN + M_OFFSET, column = t % BN + N_OFFSET;
    if (row < M && column < N) {
        float sum = 0.0;
        for (uint i = 0u; i < REDUCTION_N; ++i)
            sum += s.data[i * BM * BN + t];
        d.data[BATCH_OFFSET * M * N + row * N + column] = $FLOAT$(sum);
    }
}
)";

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
