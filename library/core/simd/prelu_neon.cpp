#include "core/simd/activation_creators.h"

namespace tovra {
namespace core {
namespace simd {

// No NEON kernel is built: the factory falls through to the plain class.
ActivationPtr create_prelu_neon(BlobRef) { return nullptr; }

}  // namespace simd
}  // namespace core
}  // namespace tovra
