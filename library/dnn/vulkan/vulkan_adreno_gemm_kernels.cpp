#include "dnn/vulkan/vulkan_adreno_gemm.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// A window of a stack of row-major matrices copied transposed through a
// square tile in shared memory. Tile positions outside the source read zero;
// nothing is written outside the destination.
const char* const gemm_adreno_transpose_kernel = R"(#version 450
$EXTENSION$
#define WG $WORK_GROUP_SIZE$
#define NX $NX$
#define NY $NY$
#define NZ $NZ$
#define GLOBAL_SIZE_X $GLOBAL_SIZE_X$
#define GLOBAL_SIZE_Y $GLOBAL_SIZE_Y$
#define GLOBAL_SIZE_Z $GLOBAL_SIZE_Z$
#define SRC_X $SRC_X$
#define SRC_Y $SRC_Y$
#define SRC_OFFSET_X $SRC_OFFSET_X$
#define SRC_OFFSET_Y $SRC_OFFSET_Y$
#define SRC_OFFSET_Z $SRC_OFFSET_Z$
#define SRC_ALIGN_ADJ_OFFSET $SRC_ALIGN_ADJ_OFFSET$
#define DST_X $DST_X$
#define DST_Y $DST_Y$
#define DST_OFFSET_X $DST_OFFSET_X$
#define DST_OFFSET_Y $DST_OFFSET_Y$
#define DST_OFFSET_Z $DST_OFFSET_Z$
#define TILES_X ((NX + WG - 1) / WG)
#define TILES_Y ((NY + WG - 1) / WG)
#define PX (TILES_X * WG)
#define PY (TILES_Y * WG)
#define Y_EDGE (SRC_X - SRC_OFFSET_X < PY || DST_Y - DST_OFFSET_Y < PY)
#define X_EDGE (SRC_Y - SRC_OFFSET_Y < PX || DST_X - DST_OFFSET_X < PX)
#define LOOPS (NZ > GLOBAL_SIZE_Z || TILES_Y > GLOBAL_SIZE_Y || TILES_X > GLOBAL_SIZE_X)
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = WG, local_size_y = WG, local_size_z = 1) in;

shared $FLOAT$ s[WG * WG];

void tile(uint gz, uint ty, uint tx) {
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
    const uint sz = SRC_OFFSET_Z + gz, dz = DST_OFFSET_Z + gz;
    const uint sx = SRC_OFFSET_X + ty * WG + lx, sy = SRC_OFFSET_Y + tx * WG + ly;
    const uint dx = DST_OFFSET_X + tx * WG + lx, dy = DST_OFFSET_Y + ty * WG + ly;
#if Y_EDGE
    const bool rowFull = ty < min(SRC_X - SRC_OFFSET_X, DST_Y - DST_OFFSET_Y) / WG;
#else
    const bool rowFull = true;
#endif
#if X_EDGE
    const bool columnFull = tx < min(SRC_Y - SRC_OFFSET_Y, DST_X - DST_OFFSET_X) / WG;
#else
    const bool columnFull = true;
#endif
#if Y_EDGE || X_EDGE
    $FLOAT$ v = $FLOAT$(0.0);
    if ((rowFull || sx < SRC_X) && (columnFull || sy < SRC_Y))
        v = src.data[(sz * SRC_Y + sy) * SRC_X + sx + SRC_ALIGN_ADJ_OFFSET];
    s[ly * WG + lx] = v;
#else
    s[ly * WG + lx] = src.data[(sz * SRC_Y + sy) * SRC_X + sx + SRC_ALIGN_ADJ_OFFSET];
#endif
    barrier();
#if (NX % WG != 0 && X_EDGE) || (NY % WG != 0 && Y_EDGE)
    if ((rowFull || dy < DST_Y) && (columnFull || dx < DST_X))
#endif
        dst.data[(dz * DST_Y + dy) * DST_X + dx] = s[lx * WG + ly];
#if LOOPS
    barrier();
#endif
}

void main() {
#if NZ > GLOBAL_SIZE_Z
    for (uint gz = gl_WorkGroupID.z; gz < NZ; gz += GLOBAL_SIZE_Z) {
#else
    {
        const uint gz = gl_WorkGroupID.z;
#endif
#if TILES_Y > GLOBAL_SIZE_Y
        for (uint ty = gl_WorkGroupID.y; ty < TILES_Y; ty += GLOBAL_SIZE_Y) {
#else
        {
            const uint ty = gl_WorkGroupID.y;
#endif
#if TILES_X > GLOBAL_SIZE_X
            for (uint tx = gl_WorkGroupID.x; tx < TILES_X; tx += GLOBAL_SIZE_X)
#else
            const uint tx = gl_WorkGroupID.x;
#endif
                tile(gz, ty, tx);
        }
    }
}
)";

// Tiles of 8 rows x 4 columns per invocation, both operands K-major; the
// last row and column blocks carry the guards. With IN_PLACE the C term is
// the destination's current value.
const char* const gemm_adreno_kernel = R"(#version 450
$EXTENSION$
#define WGX $WORK_GROUP_SIZE_X$
#define WGY $WORK_GROUP_SIZE_Y$
#define GLOBAL_SIZE_X $GLOBAL_SIZE_X$
#define GLOBAL_SIZE_Y $GLOBAL_SIZE_Y$
#define GLOBAL_SIZE_Z $GLOBAL_SIZE_Z$
#define GEMM_M $GEMM_M$
#define GEMM_N $GEMM_N$
#define GEMM_K $GEMM_K$
#define NZ $NZ$
#define NW $NW$
#define DST_X $DST_X$
#define DST_Y $DST_Y$
#define DST_Z $DST_Z$
#define DST_W $DST_W$
#define DST_OFFSET $DST_OFFSET$
#define DST_OFFSET_MB $DST_OFFSET_MB$
#define DST_OFFSET_NB $DST_OFFSET_NB$
#define A_OFFSET_MB $A_OFFSET_MB$
#define B_OFFSET_NB $B_OFFSET_NB$
#define OFFSET_Z $OFFSET_Z$
#define OFFSET_W $OFFSET_W$
#define A_X $A_X$
#define A_Z $A_Z$
#define A_W $A_W$
#define A_ALIGN_ADJ_OFFSET $A_ALIGN_ADJ_OFFSET$
#define B_X $B_X$
#define B_Z $B_Z$
#define B_W $B_W$
#define B_ALIGN_ADJ_OFFSET $B_ALIGN_ADJ_OFFSET$
#define HAS_C $HAS_C$
#define IN_PLACE $IN_PLACE$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$
#define HAS_ACTIVATION $HAS_ACTIVATION$
#if HAS_C || IN_PLACE
#define C_X $C_X$
#define C_Y $C_Y$
#define C_Z $C_Z$
#define C_W $C_W$
#endif
#if HAS_C && !IN_PLACE
#define C_OFFSET $C_OFFSET$
#endif
#if HAS_ACTIVATION
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#else
#define ACTIVATION_WITH_POS 0
#endif
#define BLOCK_SIZE_M (WGY * 8)
#define BLOCK_SIZE_N (WGX * 4)
#define MB ((GEMM_M + BLOCK_SIZE_M - 1) / BLOCK_SIZE_M)
#define NB ((GEMM_N + BLOCK_SIZE_N - 1) / BLOCK_SIZE_N)
#define BATCHES (NW * NZ)
#define DST_VEC4 (DST_X % 4 == 0 && DST_OFFSET % 4 == 0 && !IN_PLACE)
#define A_VEC4 (A_X % 4 == 0 && A_ALIGN_ADJ_OFFSET % 4 == 0)
#define B_VEC4 (B_X % 4 == 0 && B_ALIGN_ADJ_OFFSET % 4 == 0)
#define PARTIAL_M (GEMM_M % BLOCK_SIZE_M != 0)
#define PARTIAL_N (GEMM_N % BLOCK_SIZE_N != 0)
// Columns of the dispatch end here: nothing past them is stored.
#define COLUMN_END (DST_OFFSET_NB * 4 + GEMM_N < DST_X ? DST_OFFSET_NB * 4 + GEMM_N : DST_X)

#if IN_PLACE
layout(std430, binding=0) buffer Dst { $FLOAT$ data[]; } dst;
#elif DST_VEC4
layout(std430, binding=0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
#else
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
#endif
#if A_VEC4
layout(std430, binding=1) readonly buffer A { $FLOAT4$ data[]; } a;
#else
layout(std430, binding=1) readonly buffer A { $FLOAT$ data[]; } a;
#endif
#if B_VEC4
layout(std430, binding=2) readonly buffer B { $FLOAT4$ data[]; } b;
#else
layout(std430, binding=2) readonly buffer B { $FLOAT$ data[]; } b;
#endif
#if HAS_C && !IN_PLACE
layout(std430, binding=3) readonly buffer C { $FLOAT$ data[]; } c;
#endif
#if HAS_ACTIVATION
$ACTIVATION_LAYOUTS$
#endif
layout(local_size_x = WGX, local_size_y = WGY, local_size_z = 1) in;

#if A_VEC4
$ACC_TYPE4$ load_a(uint awz, uint m4, uint k) {
    return $ACC_TYPE4$(a.data[(awz * GEMM_K + k) * (A_X / 4) + m4 + A_ALIGN_ADJ_OFFSET / 4]);
}
#else
$ACC_TYPE$ load_a(uint awz, uint m, uint k) {
    return $ACC_TYPE$(a.data[(awz * GEMM_K + k) * A_X + m + A_ALIGN_ADJ_OFFSET]);
}
#endif

$ACC_TYPE4$ load_b(uint bwz, uint nb, uint nb4, uint k) {
#if B_VEC4
    return $ACC_TYPE4$(b.data[(bwz * GEMM_K + k) * (B_X / 4) + nb4 + B_ALIGN_ADJ_OFFSET / 4]);
#else
    const uint base = (bwz * GEMM_K + k) * B_X + nb + B_ALIGN_ADJ_OFFSET;
    return $ACC_TYPE4$(b.data[base], b.data[base + 1], b.data[base + 2], b.data[base + 3]);
#endif
}

$ACC_TYPE4$ load_b_edge(uint bwz, uint nb, uint nb4, uint k) {
#if B_VEC4
    return $ACC_TYPE4$(b.data[(bwz * GEMM_K + k) * (B_X / 4) + min(nb4, B_X / 4 - 1) + B_ALIGN_ADJ_OFFSET / 4]);
#else
    const uint base = (bwz * GEMM_K + k) * B_X + B_ALIGN_ADJ_OFFSET;
    $ACC_TYPE4$ v = $ACC_TYPE4$(0.0);
    for (uint j = 0; j < 4; ++j)
        if (nb + j < B_X)
            v[j] = $ACC_TYPE$(b.data[base + nb + j]);
    return v;
#endif
}

#if IN_PLACE
$ACC_TYPE$ load_c(uint i) { return $ACC_TYPE$(dst.data[DST_OFFSET + i]); }
#elif HAS_C
$ACC_TYPE$ load_c(uint i) { return $ACC_TYPE$(c.data[C_OFFSET + i]); }
#endif

uint batch_index(uint gidz, uint wz, uint xw, uint xz) {
    if (xw == 1)
        return xz == 1 ? 0 : gidz % NZ;
    if (xw == DST_W)
        return xz == 1 ? gidz / NZ : xz == DST_Z ? wz : gidz;
    return xz == 1 ? gidz / NZ : xz == DST_Z ? (gidz / NZ) * DST_Z + gidz % NZ : gidz;
}

void block(uint gidx, uint gidy, uint gidz) {
    const uint tidx = gl_LocalInvocationID.x;
#if WGY == 1
    const uint tidy = 0;
#else
    const uint tidy = gl_LocalInvocationID.y;
#endif
    const uint wz = OFFSET_W * DST_Z + OFFSET_Z + gidz;
    const uint mb = DST_OFFSET_MB * 8 + gidy * BLOCK_SIZE_M + tidy * 8;
    const uint amb = A_OFFSET_MB * 8 + gidy * BLOCK_SIZE_M + tidy * 8;
    const uint amb4 = amb / 4;
    const uint nb = DST_OFFSET_NB * 4 + gidx * BLOCK_SIZE_N + tidx * 4;
    const uint nb4 = nb / 4;
    const uint bnb = B_OFFSET_NB * 4 + gidx * BLOCK_SIZE_N + tidx * 4;
    const uint bnb4 = bnb / 4;
    const uint awz = batch_index(gidz, wz, A_W, A_Z);
    const uint bwz = batch_index(gidz, wz, B_W, B_Z);
#if PARTIAL_M
    const bool rowsFull = gidy < GEMM_M / BLOCK_SIZE_M;
#else
    const bool rowsFull = true;
#endif
#if PARTIAL_N
    const bool columnsFull = gidx < GEMM_N / BLOCK_SIZE_N;
#else
    const bool columnsFull = true;
#endif

    $ACC_TYPE4$ cmn[8];
    for (uint m = 0; m < 8; ++m)
        cmn[m] = $ACC_TYPE4$(0.0);
    for (uint k = 0; k < GEMM_K; ++k) {
        const $ACC_TYPE4$ bkn = columnsFull ? load_b(bwz, bnb, bnb4, k) : load_b_edge(bwz, bnb, bnb4, k);
#if A_VEC4
        for (uint m = 0; m < 2; ++m) {
            if (rowsFull || amb4 + m < A_X / 4) {
                const $ACC_TYPE4$ amk = load_a(awz, amb4 + m, k);
                cmn[4 * m + 0] += amk.x * bkn;
                cmn[4 * m + 1] += amk.y * bkn;
                cmn[4 * m + 2] += amk.z * bkn;
                cmn[4 * m + 3] += amk.w * bkn;
            }
        }
#else
        for (uint m = 0; m < 8; ++m)
            if (rowsFull || amb + m < A_X)
                cmn[m] += load_a(awz, amb + m, k) * bkn;
#endif
    }

#if ALPHA_NOT_EQ_ONE
    const $ACC_TYPE$ alpha = $UINT_BITS_TO_ACC_TYPE$($ALPHA$u);
    for (uint m = 0; m < 8; ++m)
        cmn[m] *= alpha;
#endif
#if IN_PLACE || HAS_C
#if C_W == 1 && C_Z == 1
    const uint cwz = 0;
#elif C_W == 1
    const uint cwz = wz % DST_Z;
#elif C_Z == 1
    const uint cwz = wz / DST_Z;
#else
    const uint cwz = wz;
#endif
#endif
    for (uint m = 0; m < 8; ++m) {
        if (!rowsFull && mb + m >= DST_Y)
            break;
#if IN_PLACE || HAS_C
#if C_Y == 1
        const uint cy = 0;
#else
        const uint cy = mb + m;
#endif
#if C_X == 1
        $ACC_TYPE4$ term = $ACC_TYPE4$(load_c(cwz * C_Y + cy));
#else
        $ACC_TYPE4$ term = $ACC_TYPE4$(0.0);
        for (uint j = 0; j < 4; ++j)
            if (columnsFull || nb + j < DST_X)
                term[j] = load_c((cwz * C_Y + cy) * C_X + nb + j);
#endif
#if BETA_NOT_EQ_ONE && !IN_PLACE
        term *= $UINT_BITS_TO_ACC_TYPE$($BETA$u);
#endif
        cmn[m] += term;
#endif
        $FLOAT4$ value4 = $FLOAT4$(cmn[m]);
#if HAS_ACTIVATION
        for (uint j = 0; j < 4; ++j) {
            if (!columnsFull && nb + j >= GEMM_N + DST_OFFSET_NB * 4)
                continue;
#if ACTIVATION_WITH_POS
            const uint ow = wz / DST_Z;
            const uint oz = (wz % DST_Z) * GEMM_M + mb + m;
            const uint oy = (nb + j) / $CONV_W$;
            const uint ox = (nb + j) % $CONV_W$;
#endif
            $FLOAT$ value = value4[j];
$ACTIVATION$
            value4[j] = value;
        }
#endif
        const uint row = wz * DST_Y + mb + m;
#if DST_VEC4
        if (columnsFull || nb4 < COLUMN_END / 4)
            dst.data[DST_OFFSET / 4 + row * (DST_X / 4) + nb4] = value4;
#else
        for (uint j = 0; j < 4; ++j)
            if (columnsFull || nb + j < COLUMN_END)
                dst.data[DST_OFFSET + row * DST_X + nb + j] = value4[j];
#endif
    }
}

void main() {
#if BATCHES > GLOBAL_SIZE_Z
    for (uint gidz = gl_WorkGroupID.z; gidz < BATCHES; gidz += GLOBAL_SIZE_Z)
#else
    const uint gidz = gl_WorkGroupID.z;
#endif
    {
#if MB > GLOBAL_SIZE_Y
        for (uint gidy = gl_WorkGroupID.y; gidy < MB; gidy += GLOBAL_SIZE_Y)
#else
        const uint gidy = gl_WorkGroupID.y;
#endif
        {
#if NB > GLOBAL_SIZE_X
            for (uint gidx = gl_WorkGroupID.x; gidx < NB; gidx += GLOBAL_SIZE_X)
#else
            const uint gidx = gl_WorkGroupID.x;
#endif
                block(gidx, gidy, gidz);
        }
    }
}
)";

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
