#include "core/simd/resize.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

// No NEON kernel is built: the factory goes on to the next variant.
TOVRA_RESIZE_CREATOR(neon) { return nullptr; }

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
