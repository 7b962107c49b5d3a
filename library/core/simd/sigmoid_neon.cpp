#include "core/simd/activation_creators.h"

namespace tovra {
namespace core {
namespace simd {

// No NEON kernel is built: the factory falls through to the plain class.
ActivationPtr create_sigmoid_neon() { return nullptr; }

}  // namespace simd
}  // namespace core
}  // namespace tovra
