#include "core/simd/function.h"

namespace tovra {
namespace core {
namespace simd {

// No NEON kernel is built: the factory goes on to the next variant.
FunctionPtr create_exp_neon() { return nullptr; }

}  // namespace simd
}  // namespace core
}  // namespace tovra
