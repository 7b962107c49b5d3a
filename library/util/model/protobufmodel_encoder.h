// Encoder of the compressed weight stream (magic "TVRC").
#pragma once

#include <cstdint>
#include <ostream>

#include "util/model/chc_encoder.h"
#include "util/model/protobuf_serializable.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

using StreamCodeEncoder = CHCEncoder<64, 10>;

// Appends one stream holding the n floats, bits (6 to 16) per value and
// magnitudes below threshold stored as zero. Values that the value code
// cannot hold (2^17 and above, infinities, NaN) are refused.
void encode(std::ostream& out, const float* values, uint64_t n, uint32_t bits, float threshold);

// Rewrites one float data field of size bytes (little-endian floats, or a
// compressed stream when compressed is set): plain floats under plainField
// when param.bits is 32, else one compressed stream under field 31. Returns
// the header the written bytes belong under.
unsigned long long writeFloatField(std::ostream& out, std::istream& in, bool compressed, uint64_t size,
                                   const TOVRACompressParam& param, unsigned int plainField);

// Writes one zero run of length run.
void write_zrun(BitWriter& writer, const StreamCodeEncoder& values, const StreamCodeEncoder& runs, uint32_t run);

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
