#include "core/simd/einsum.h"

namespace tovra {
namespace core {
namespace simd {
namespace EinsumInternal {

// No SSE2 kernel is built: the factory goes on to the next variant.
EinsumPtr create_einsum_sse2() { return nullptr; }

}  // namespace EinsumInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
