#include "core/simd/pooling.h"

namespace tovra {
namespace core {
namespace simd {

// No vectorised pooling kernel is built yet: every window is left to the
// layer's loops.
std::shared_ptr<Pooling> Pooling::create_1d(std::weak_ptr<TovraInstance>, Mode, bool, unsigned, unsigned,
                                            const unsigned*) {
    return {};
}

std::shared_ptr<Pooling> Pooling::create_2d(std::weak_ptr<TovraInstance>, Mode, bool, unsigned, unsigned, unsigned,
                                            unsigned, const unsigned*, const unsigned*) {
    return {};
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
