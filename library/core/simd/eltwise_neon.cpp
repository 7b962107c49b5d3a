#include "core/simd/eltwise.h"

namespace tovra {
namespace core {
namespace simd {

// No NEON kernels are built: the factories go on to the next variant.
EltwisePtr create_add_neon() { return nullptr; }
EltwisePtr create_sub_neon() { return nullptr; }
EltwisePtr create_mul_neon() { return nullptr; }
EltwisePtr create_div_neon() { return nullptr; }
EltwisePtr create_min_neon() { return nullptr; }
EltwisePtr create_max_neon() { return nullptr; }

}  // namespace simd
}  // namespace core
}  // namespace tovra
