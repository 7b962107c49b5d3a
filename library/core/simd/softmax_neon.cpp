#include "core/simd/softmax.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

// No NEON kernel is built: the factory goes on to the next variant.
SoftmaxPtr create_softmax_neon(std::weak_ptr<TovraInstance>, const TensorUtil::Shape&, int, bool) { return nullptr; }

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
