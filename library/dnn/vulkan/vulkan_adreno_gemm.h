// The Adreno matrix product shared by the 1x1 convolution, the Gemm layer
// and the Winograd product: the packing pass that copies operands transposed
// into K-major scratch buffers (gemm_adreno_transpose_kernel) and the
// register-tiled product (gemm_adreno_kernel), with the fillers of their
// macros and the work-group rules; and the Gemm layer's chunk plan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanModule.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// Copies, for every z < NZ, i < NX and j < NY, source (SRC_OFFSET_Z + z,
// SRC_OFFSET_Y + i, SRC_OFFSET_X + j) to destination (DST_OFFSET_Z + z,
// DST_OFFSET_Y + j, DST_OFFSET_X + i); binding 0 the destination, 1 the
// source. Local size WORK_GROUP_SIZE squared.
extern const char* const gemm_adreno_transpose_kernel;
// D[wz][m][n] = alpha * sum_k A[awz][k][m] * B[bwz][k][n] + beta * C, 8 x 4
// per invocation; binding 0 Dst, 1 A, 2 B, 3 C (with HAS_C), then the
// activation's. Only the macros of enabled blocks need values.
extern const char* const gemm_adreno_kernel;

// Side of the packing tile: the largest power of two whose square fits both
// the invocation limit and the shared memory, within the size limits.
uint32_t adrenoTransposeTile(const uint32_t maxWorkGroupSize[3], uint32_t maxInvocations, uint32_t sharedMemoryBytes,
                             unsigned elementSize);

// Work-group size of the product: the subgroup size where the device has
// one (not on ARM), else half the invocation limit within the x size.
uint32_t adrenoGemmWorkGroup(uint32_t vendorID, uint32_t maxWorkGroupSizeX, uint32_t maxInvocations,
                             uint32_t subgroupSize);

// Every macro of the packing pass.
struct AdrenoTransposeMacros {
    uint32_t groups[3] = {1, 1, 1};
    uint32_t workGroupSize = 1;
    uint32_t nx = 0, ny = 0, nz = 0;
    uint32_t srcX = 0, srcY = 0, srcOffsetX = 0, srcAlignAdjust = 0;
    uint32_t dstX = 0, dstY = 0;
};
// The packing pass's text with every macro but the storage types filled.
std::string fillAdrenoTransposeKernel(const AdrenoTransposeMacros& m);

// The macros of the product, the storage types and the activation's aside.
// The C shape and C_OFFSET are filled only with hasC or inPlace, alpha and
// beta only when they are not one.
struct AdrenoGemmMacros {
    uint32_t groups[3] = {1, 1, 1};
    uint32_t workGroupX = 1, workGroupY = 1;
    uint32_t gemmM = 0, gemmN = 0, gemmK = 0;
    uint32_t nz = 1, nw = 1;
    uint32_t dstX = 0, dstY = 0, dstZ = 1, dstW = 1;
    uint32_t dstOffset = 0, dstOffsetMB = 0, dstOffsetNB = 0, aOffsetMB = 0, bOffsetNB = 0;
    uint32_t offsetZ = 0, offsetW = 0;
    uint32_t aX = 0, aZ = 1, aW = 1;
    int32_t aAlignAdjust = 0;
    uint32_t bX = 0, bZ = 1, bW = 1;
    int32_t bAlignAdjust = 0;
    bool hasC = false, inPlace = false;
    uint32_t cX = 1, cY = 1, cZ = 1, cW = 1, cOffset = 0;
    float alpha = 1.0f, beta = 1.0f;
    bool hasActivation = false;
    // Single precision unless half accumulation was asked for.
    bool halfAccumulation = false;
    // Output width for the activation's position (convolution only).
    uint32_t convW = 1;
};
// Fills the product's macros; "$ACTIVATION_LAYOUTS$", "$ACTIVATION$" and
// "$ACTIVATION_WITH_POS$" are left to the activation wrapper and the
// storage types to buildShader.
std::string fillAdrenoGemmKernel(const AdrenoGemmMacros& m);

// |x - 1| < 1e-5 counts as one.
bool adrenoNotOne(float x);

// The device values the Gemm layer's plan reads.
struct AdrenoGemmLimits {
    // The binding limit (256 MiB at most on Qualcomm) and the offset
    // alignment in bytes.
    uint64_t range = 0, alignment = 1;
};

// One destination chunk: its binding offset and adjustment in bytes, and
// its range.
struct AdrenoDstChunk {
    uint64_t offset = 0, adjust = 0, range = 0;
};

// The Gemm layer's split of D = alpha op(A) op(B) + beta C into chunks whose
// every binding, with the margin, stays within the range.
struct AdrenoGemmPlan {
    uint32_t MB = 0, NG = 0;
    uint64_t margin = 0;
    // Matrices along w and z, row blocks of 8, column groups of 4 and inner
    // indices per chunk.
    uint32_t SW = 0, SZ = 0, SM = 0, SN = 0, SK = 0;
    bool packA = false, packB = false;
    uint64_t packedABytes = 0, packedBBytes = 0;
    std::vector<AdrenoDstChunk> dstChunks;
};
// Throws TovraDnnError "Failed to calculate memory size for Gemm." when no
// split fits, for empty operands and for splits whose chunks would not be
// contiguous runs of whole matrices.
AdrenoGemmPlan planAdrenoGemm(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, const _DnnShape* c,
                              bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K,
                              const AdrenoGemmLimits& limits, unsigned elementSize);
extern const char* const ADRENO_GEMM_SIZING_FAILURE;

template <class T>
class ConvolutionHandle;

// The 1x1 convolution's Adreno GEMM handle, created not recorded.
template <class T>
std::shared_ptr<ConvolutionHandle<T>> makeAdrenoGemmConvolutionHandle(VulkanContext& context,
                                                                      const std::weak_ptr<ActivationArgs>& activation,
                                                                      uint32_t group);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
