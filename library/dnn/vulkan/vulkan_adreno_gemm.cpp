/*
 * Host side of a K-major matrix product on Vulkan: picks tile and work-group sizes from device
 * limits, turns the two GLSL templates into shader text, and works out how a large Gemm is cut so
 * that its buffer bindings stay within the device's range. The functions share no state, and both
 * fillers edit their own copy of a template. The planner raises piece counts per operand until the
 * chunk sizes fit, then lists the destination windows with aligned offsets. A product that cannot
 * be cut ends in one exception with the sizing message.
 */
#include "dnn/vulkan/vulkan_adreno_gemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

const char* const ADRENO_GEMM_SIZING_FAILURE = "Failed to calculate memory size for Gemm.";

namespace {

[[noreturn]] void sizingFailure() { throw Util::Exceptions::TovraDnnError(ADRENO_GEMM_SIZING_FAILURE); }

// Rounds up, so 10 over 4 gives 3; b must not be zero.
uint64_t ceilDivU64(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t floatBits(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

// Widening the first factor makes the whole product 64-bit, so large tensors do not wrap at 32
// bits.
uint64_t countOf(const _DnnShape& s) { return uint64_t(s.x) * s.y * s.z * s.w; }

// An operand of w x z matrices in n pieces: matrices along w, else along z,
// else pieces of one matrix (rows, its count of pieces of each; 0: none).
struct BatchSplit {
    uint64_t w, z, rows;
};

// n must be at least 1. With w = 2, z = 3 and n = 12, each w index needs q = 6 pieces, more than z
// offers, so every matrix is cut in 2 and the result is {1, 1, 2}. Rounding can yield fewer pieces
// than asked: w = 4 with n = 3 steps by 2 and makes two.
BatchSplit splitBatches(uint64_t w, uint64_t z, uint64_t n) {
    if (w >= n)
        return {ceilDivU64(w, n), z, 0};
    const uint64_t q = ceilDivU64(n, w);
    if (z >= q)
        return {1, ceilDivU64(z, q), 0};
    return {1, 1, ceilDivU64(q, z)};
}

// The step of extent cut into pieces; more pieces than the extent has units
// cannot be made.
uint64_t splitOf(uint64_t extent, uint64_t pieces) {
    // Also what ends the planner's loop when nothing fits: the piece counts keep growing until one
    // exceeds its extent.
    if (pieces > extent)
        sizingFailure();
    return ceilDivU64(extent, pieces);
}

}  // namespace

uint32_t adrenoTransposeTile(const uint32_t maxWorkGroupSize[3], uint32_t maxInvocations, uint32_t sharedMemoryBytes,
                             unsigned elementSize) {
    // A tile of side p takes p * p invocations and as many shared elements, so the smaller limit
    // bounds the square.
    const uint32_t v = std::min(sharedMemoryBytes / elementSize, maxInvocations);
    uint32_t log2 = 0;
    while (log2 < 31 && (uint64_t(1) << (log2 + 1)) <= v)
        ++log2;
    // Halving the exponent rounds down: v = 1024 gives log2 = 10 and side 32, while v = 128 gives
    // log2 = 7 and side 8, since 16 * 16 would not fit.
    const uint32_t p = v == 0 ? 1 : 1u << (log2 / 2);
    return std::max<uint32_t>(1, std::min({maxWorkGroupSize[0], maxWorkGroupSize[1], p}));
}

uint32_t adrenoGemmWorkGroup(uint32_t vendorID, uint32_t maxWorkGroupSizeX, uint32_t maxInvocations,
                             uint32_t subgroupSize) {
    uint32_t wg = std::min(maxWorkGroupSizeX, maxInvocations / 2);
    if (vendorID != VENDOR_ID_ARM && subgroupSize != 0)
        wg = subgroupSize;
    // Half of an invocation limit of 1 is 0, which is not a valid local size.
    return std::max<uint32_t>(wg, 1);
}

std::string fillAdrenoTransposeKernel(const AdrenoTransposeMacros& m) {
    std::string text = gemm_adreno_transpose_kernel;
    fillMacro(text, "$GLOBAL_SIZE_X$", m.groups[0]);
    fillMacro(text, "$GLOBAL_SIZE_Y$", m.groups[1]);
    fillMacro(text, "$GLOBAL_SIZE_Z$", m.groups[2]);
    fillMacro(text, "$WORK_GROUP_SIZE$", m.workGroupSize);
    // Packed data starts at the front of its scratch buffer; only the source window moves, by its
    // x offset and alignment adjustment.
    for (const char* zero : {"$DST_OFFSET_X$", "$DST_OFFSET_Y$", "$DST_OFFSET_Z$"})
        replaceMacro(text, zero, "0");
    fillMacro(text, "$SRC_OFFSET_X$", m.srcOffsetX);
    replaceMacro(text, "$SRC_OFFSET_Y$", "0");
    replaceMacro(text, "$SRC_OFFSET_Z$", "0");
    fillMacro(text, "$NX$", m.nx);
    fillMacro(text, "$NY$", m.ny);
    fillMacro(text, "$NZ$", m.nz);
    fillMacro(text, "$DST_X$", m.dstX);
    fillMacro(text, "$DST_Y$", m.dstY);
    fillMacro(text, "$SRC_X$", m.srcX);
    fillMacro(text, "$SRC_Y$", m.srcY);
    fillMacro(text, "$SRC_ALIGN_ADJ_OFFSET$", m.srcAlignAdjust);
    return text;
}

// The negated comparison makes NaN count as not one, so its scaling stays in the shader.
bool adrenoNotOne(float x) { return !(std::fabs(x - 1.0f) < 1e-5f); }

std::string fillAdrenoGemmKernel(const AdrenoGemmMacros& m) {
    std::string text = gemm_adreno_kernel;
    fillMacro(text, "$GLOBAL_SIZE_X$", m.groups[0]);
    fillMacro(text, "$GLOBAL_SIZE_Y$", m.groups[1]);
    fillMacro(text, "$GLOBAL_SIZE_Z$", m.groups[2]);
    fillMacro(text, "$WORK_GROUP_SIZE_X$", m.workGroupX);
    fillMacro(text, "$WORK_GROUP_SIZE_Y$", m.workGroupY);
    fillMacro(text, "$DST_OFFSET$", m.dstOffset);
    fillMacro(text, "$DST_OFFSET_MB$", m.dstOffsetMB);
    fillMacro(text, "$A_OFFSET_MB$", m.aOffsetMB);
    fillMacro(text, "$DST_OFFSET_NB$", m.dstOffsetNB);
    fillMacro(text, "$B_OFFSET_NB$", m.bOffsetNB);
    fillMacro(text, "$OFFSET_Z$", m.offsetZ);
    fillMacro(text, "$OFFSET_W$", m.offsetW);
    replaceMacro(text, "$A_ALIGN_ADJ_OFFSET$", std::to_string(m.aAlignAdjust));
    replaceMacro(text, "$B_ALIGN_ADJ_OFFSET$", std::to_string(m.bAlignAdjust));
    fillMacro(text, "$GEMM_M$", m.gemmM);
    fillMacro(text, "$GEMM_N$", m.gemmN);
    fillMacro(text, "$GEMM_K$", m.gemmK);
    fillMacro(text, "$NZ$", m.nz);
    fillMacro(text, "$NW$", m.nw);
    fillMacro(text, "$DST_X$", m.dstX);
    fillMacro(text, "$DST_Y$", m.dstY);
    fillMacro(text, "$DST_Z$", m.dstZ);
    fillMacro(text, "$DST_W$", m.dstW);
    fillMacro(text, "$A_X$", m.aX);
    fillMacro(text, "$A_Z$", m.aZ);
    fillMacro(text, "$A_W$", m.aW);
    fillMacro(text, "$B_X$", m.bX);
    fillMacro(text, "$B_Z$", m.bZ);
    fillMacro(text, "$B_W$", m.bW);
    // In place wins over hasC: the kernel then reads the C term from the destination and declares
    // no binding 3.
    replaceMacro(text, "$HAS_C$", m.hasC && !m.inPlace ? "1" : "0");
    replaceMacro(text, "$IN_PLACE$", m.inPlace ? "1" : "0");
    if (m.hasC || m.inPlace) {
        fillMacro(text, "$C_X$", m.cX);
        fillMacro(text, "$C_Y$", m.cY);
        fillMacro(text, "$C_Z$", m.cZ);
        fillMacro(text, "$C_W$", m.cW);
        fillMacro(text, "$C_OFFSET$", m.cOffset);
    }
    // In place, the kernel adds the destination's current value unscaled, so beta is dropped
    // whatever its value.
    const bool alpha = adrenoNotOne(m.alpha), beta = !m.inPlace && m.hasC && adrenoNotOne(m.beta);
    replaceMacro(text, "$ALPHA_NOT_EQ_ONE$", alpha ? "1" : "0");
    replaceMacro(text, "$BETA_NOT_EQ_ONE$", beta ? "1" : "0");
    // The bit pattern goes in as an unsigned literal, which avoids rounding through decimal text:
    // 0.5 becomes 1056964608.
    if (alpha)
        fillMacro(text, "$ALPHA$", floatBits(m.alpha));
    if (beta)
        fillMacro(text, "$BETA$", floatBits(m.beta));
    replaceMacro(text, "$HAS_ACTIVATION$", m.hasActivation ? "1" : "0");
    if (m.hasActivation)
        fillMacro(text, "$CONV_W$", m.convW);
    replaceMacro(text, "$ACC_TYPE4$", m.halfAccumulation ? "f16vec4" : "vec4");
    replaceMacro(text, "$ACC_TYPE$", m.halfAccumulation ? "float16_t" : "float");
    replaceMacro(text, "$UINT_BITS_TO_ACC_TYPE$", m.halfAccumulation ? "uintBitsToHalf" : "uintBitsToFloat");
    return text;
}

AdrenoGemmPlan planAdrenoGemm(const _DnnShape& d, const _DnnShape& A, const _DnnShape& B, const _DnnShape* C,
                              bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K,
                              const AdrenoGemmLimits& limits, unsigned elementSize) {
    const uint64_t e = elementSize, R = limits.range, a = std::max<uint64_t>(1, limits.alignment);
    const uint64_t countD = countOf(d), countA = countOf(A), countB = countOf(B), countC = C ? countOf(*C) : 0;
    // A null C means no C term, but a C with a zero dimension is refused. The checks also keep
    // zero divisors out of the steps below.
    if (M == 0 || N == 0 || K == 0 || countD == 0 || countA == 0 || countB == 0 || (C && countC == 0) || R == 0)
        sizingFailure();
    AdrenoGemmPlan p;
    // Partial blocks count as whole ones: M = 10 gives MB = 2 and N = 6 gives NG = 2.
    p.MB = (M + 7) / 8;
    p.NG = (N + 3) / 4;
    // Every binding but a packed one starts up to a - 1 bytes before its
    // first element once anything is split.
    const uint64_t largest = std::max({countD, countA, countB, countC});
    p.margin = R < e * largest ? a - 1 : 0;
    const uint64_t P = p.margin;
    if (P >= R)
        sizingFailure();
    // The kernel reads A as [k][m] and B as [k][n]. A transposed A and an untransposed B are
    // already stored that way and are bound directly.
    p.packA = !transA;
    p.packB = transB;

    // Extra pieces per operand beyond the size-over-range minimum, raised when rounding, padding
    // or the margin makes a chunk too large.
    uint64_t xD = 0, xA = 0, xB = 0;
    uint64_t SM = p.MB, SN = p.NG, SK = K, SW = d.w, SZ = d.z;
    for (;;) {
        uint64_t smD = SM, smA = SM, skA = SK, skB = SK;
        const BatchSplit sd = splitBatches(d.w, d.z, ceilDivU64(e * countD, R) + xD);
        if (sd.rows != 0)
            smD = splitOf(p.MB, sd.rows);
        const BatchSplit sa = splitBatches(A.w, A.z, ceilDivU64(e * countA, R) + xA);
        // Only the stored rows of a matrix can be cut into contiguous runs. Those are K indices
        // for a transposed A and blocks of 8 rows otherwise; B follows the same rule with K
        // indices or column groups.
        if (sa.rows != 0) {
            if (transA)
                skA = splitOf(K, sa.rows);
            else
                smA = splitOf(p.MB, sa.rows);
        }
        const BatchSplit sb = splitBatches(B.w, B.z, ceilDivU64(e * countB, R) + xB);
        if (sb.rows != 0) {
            if (transB)
                SN = splitOf(p.NG, sb.rows);
            else
                skB = splitOf(K, sb.rows);
        }
        const uint64_t swD = sd.w, szD = sd.z;
        uint64_t swA = sa.w, szA = sa.z, swB = sb.w, szB = sb.z;
        // A broadcast operand has a single matrix along that axis, so it takes the destination's
        // step instead of forcing it to 1.
        if (A.z == 1)
            szA = szD;
        if (B.z == 1)
            szB = szD;
        if (A.w == 1)
            swA = swD;
        if (B.w == 1)
            swB = swD;
        SZ = std::min({szD, szA, szB});
        SW = std::min({swD, swA, swB});
        SM = std::min(smD, smA);
        SK = std::min(skA, skB);
        const uint64_t zA = A.z == 1 ? 1 : SZ, wA = A.w == 1 ? 1 : SW;
        const uint64_t zB = B.z == 1 ? 1 : SZ, wB = B.w == 1 ? 1 : SW;
        const uint64_t rows = std::min<uint64_t>(M, 8 * SM), cols = std::min<uint64_t>(N, 4 * SN);
        // The destination spans all N columns even when SN cuts B, so its window remains a run of
        // whole rows.
        const uint64_t sizeD = e * N * rows * SZ * SW;
        // A packed operand: its source window and its buffer of whole row
        // blocks or column groups.
        const uint64_t sizeA = transA ? e * M * SK * zA * wA : e * std::max(K * rows, SK * 8 * SM) * zA * wA;
        // The source window holds only real columns, the packed copy whole groups: N = 6, SN = 2
        // and SK = K = 5 need 30 elements in the source but 40 packed.
        const uint64_t sizeB = transB ? e * std::max(K * cols, SK * 4 * SN) * zB * wB : e * N * SK * zB * wB;
        // C is sized like the destination window even when it broadcasts, and an oversized C
        // splits the destination further.
        const uint64_t sizeC = C ? e * N * rows * SZ * SW : 0;
        if (sizeD + P > R || sizeC + P > R)
            ++xD;
        if (sizeA + P > R)
            ++xA;
        if (sizeB + P > R)
            ++xB;
        if (std::max({sizeD, sizeA, sizeB, sizeC}) + P <= R)
            break;
    }
    // Chunks are contiguous runs of whole matrices with the whole K range.
    if ((SZ < d.z && SW > 1) || (SM < p.MB && SZ * SW > 1) || (SK < K && SZ * SW > 1))
        sizingFailure();
    p.SW = static_cast<uint32_t>(SW);
    p.SZ = static_cast<uint32_t>(SZ);
    p.SM = static_cast<uint32_t>(SM);
    p.SN = static_cast<uint32_t>(SN);
    p.SK = static_cast<uint32_t>(SK);
    if (p.packA)
        p.packedABytes = e * std::min<uint64_t>(A.w, SW) * std::min<uint64_t>(A.z, SZ) * 8 * SM * SK;
    if (p.packB) {
        p.packedBBytes = e * std::min<uint64_t>(B.w, SW) * std::min<uint64_t>(B.z, SZ) * 4 * SN * SK;
        // Matters for 2-byte elements: SN * SK = 3 with one matrix gives 24 bytes, rounded to 32.
        // With 4-byte elements the size is already a multiple of 16.
        p.packedBBytes = (p.packedBBytes + 15) / 16 * 16;
    }
    // Chunks are listed with w outermost, then z, then row blocks, so code that indexes them must
    // loop in the same order.
    for (uint64_t w0 = 0; w0 < d.w; w0 += SW)
        for (uint64_t z0 = 0; z0 < d.z; z0 += SZ)
            for (uint64_t mb0 = 0; mb0 < p.MB; mb0 += SM) {
                const uint64_t nw = std::min<uint64_t>(d.w - w0, SW), nz = std::min<uint64_t>(d.z - z0, SZ);
                const uint64_t rows = std::min<uint64_t>(M - 8 * mb0, 8 * SM);
                // With e = 4, M = 16, N = 5, mb0 = 1 in the first matrix and a = 64, O is 160,
                // which splits into offset 128 and adjust 32. The 8 remaining rows take 160 bytes,
                // so the range is 192 unless R is smaller.
                const uint64_t O = e * (((w0 * d.z + z0) * M + 8 * mb0) * N);
                AdrenoDstChunk chunk;
                chunk.adjust = O % a;
                chunk.offset = O - chunk.adjust;
                chunk.range = std::min(R, chunk.adjust + e * N * rows * nz * nw);
                p.dstChunks.push_back(chunk);
            }
    return p;
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
