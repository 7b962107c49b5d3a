#include "core/simd/transpose.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

// No NEON kernel is built: the factory goes on to the next variant.
TransposePtr create_transpose_neon(const std::weak_ptr<TovraInstance>&, const TensorUtil::Shape&,
                                   const TensorUtil::Shape&, const std::vector<unsigned>&) {
    return nullptr;
}

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
