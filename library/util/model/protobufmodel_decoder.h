// Decoder of the compressed weight stream (magic "TVRC").
#pragma once

#include <istream>
#include <memory>

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Any element count is taken: the stream's own bits are its only bound.
constexpr uint64_t kAnyElementCount = ~0ul;

// Decodes one stream of length bytes at the stream's position. count receives
// the header's element count once the header has passed its checks; the
// result owns that many floats. A stream that belongs to a tensor must hold
// exactly the tensor's element count (expected); any other count is refused
// before anything is allocated for it.
std::shared_ptr<float> decode(std::istream& stream, uint64_t length, uint64_t& count,
                              uint64_t expected = kAnyElementCount);

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
