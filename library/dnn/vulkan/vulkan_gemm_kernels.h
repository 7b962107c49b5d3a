// Shader templates of the matrix products; "$NAME$" macros are filled with
// unsigned decimals (alpha and beta as their 32-bit patterns).
#pragma once

#include <string>

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string gemm_kernel;
extern const std::string gemm_2d_blocking_kernel;
extern const std::string gemm_gemv_kernel;
// "$BUFFERS$", "$BUFFER_OFFSETS$" and "$UTILS$" are generated per recording.
extern const char* const gemm_largek_gemm_kernel;
extern const char* const gemm_largek_reduction_kernel;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
