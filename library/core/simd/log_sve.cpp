#include "core/simd/function.h"

namespace tovra {
namespace core {
namespace simd {

// No SVE kernel is built: the factory goes on to the next variant.
FunctionPtr create_log_sve() { return nullptr; }

}  // namespace simd
}  // namespace core
}  // namespace tovra
