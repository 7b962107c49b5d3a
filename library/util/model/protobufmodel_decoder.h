// Decoder of the compressed weight stream (magic "TVRC").
#pragma once

#include <istream>
#include <memory>

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Decodes one stream of length bytes at the stream's position. count receives
// the header's element count once the header has passed its checks; the
// result owns that many floats.
std::shared_ptr<float> decode(std::istream& stream, unsigned long length, unsigned long& count);

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
