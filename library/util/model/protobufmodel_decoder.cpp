#include "util/model/protobufmodel_decoder.h"

#include <boost/crc.hpp>
#include <cstdint>
#include <vector>

#include "util/exceptions.h"
#include "util/model/chc.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

namespace {

using Exceptions::TovraBroken;

constexpr unsigned kHeaderBytes = 24;
constexpr unsigned kBlockHeaderBytes = 8;
constexpr uint32_t kCodeLimit = 10;
constexpr uint32_t kRunContinue = 63;
constexpr uint32_t kMaxMantissaBits = 10;

uint8_t byteSum(const uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    return static_cast<uint8_t>(sum);
}

uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

std::shared_ptr<float> decode(std::istream& stream, uint64_t length, uint64_t& count,
                              uint64_t expected) {
    BitReader reader(stream, length);
    const std::vector<uint8_t>& bytes = reader.bytes();
    const uint8_t* p = bytes.data();
    if (reader.size() < 4 || p[0] != 'T' || p[1] != 'V' || p[2] != 'R' || p[3] != 'C') {
        throw TovraBroken("Unexpect id.");
    }
    if (reader.size() != length || length < kHeaderBytes) {
        throw TovraBroken("Invalid data size.");
    }
    if (byteSum(p, kHeaderBytes) != 0xFF) {
        throw TovraBroken("Checksum error.");
    }
    const uint64_t headerUnits = be(p + 8, 2);
    const uint32_t n = be(p + 16, 4);
    count = n;
    if (static_cast<uint32_t>(be(p + 4, 4) * 8u) != length) {
        throw TovraBroken("Invalid data size.");
    }
    const uint32_t m = p[12];
    // Every length and count is checked against the loaded bytes before any
    // of it is used: a short header, a missing block header, an element count
    // beyond signed 32 bits or more mantissa bits than a value code holds.
    if (headerUnits < 3 || headerUnits * 8 + kBlockHeaderBytes > length || static_cast<int32_t>(n) < 0 ||
        m > kMaxMantissaBits || (expected != kAnyElementCount && n != expected)) {
        throw TovraBroken("Invalid data size.");
    }
    const uint64_t headerEnd = headerUnits * 8;

    boost::crc_16_type crc;
    crc.process_bytes(p + headerEnd, length - headerEnd);
    if (crc.checksum() != be(p + 20, 2)) {
        throw TovraBroken("Unexpected code crc.");
    }

    const uint8_t* block = p + headerEnd;
    if (block[0] != 72 || block[1] != 72) {
        throw TovraBroken("Unexpected id.");
    }
    if (byteSum(block, kBlockHeaderBytes) != 0xFF) {
        throw TovraBroken("Checksum error.");
    }
    const uint64_t blockUnits = block[2];
    const uint32_t n1 = block[4];
    const uint32_t n2 = block[5];
    const uint64_t tableUnits = block[7];
    const uint64_t tableStart = headerEnd + blockUnits * 8;
    if (blockUnits < 1 || tableStart + tableUnits * 8 > length || uint64_t{n1 + n2} * 4 > tableUnits * 64) {
        throw TovraBroken("Invalid data size.");
    }
    if (static_cast<uint8_t>(byteSum(p + tableStart, tableUnits * 8) + block[6]) != 0xFF) {
        throw TovraBroken("Checksum error.");
    }

    reader.seek(static_cast<uint32_t>(tableStart));
    std::vector<uint8_t> lengths1(n1), lengths2(n2);
    for (auto& len : lengths1) {
        len = static_cast<uint8_t>(reader.get(4));
    }
    for (auto& len : lengths2) {
        len = static_cast<uint8_t>(reader.get(4));
    }
    CHCDecoder values;
    CHCDecoder runs;
    values.init(lengths1, kCodeLimit);
    runs.init(lengths2, kCodeLimit);

    const uint64_t valueStart = tableStart + tableUnits * 8;
    const uint64_t valueBits = (length - valueStart) * 8;
    // Outside a stream of one repeated value with no mantissa bits, which
    // costs nothing per element, every bit of the value area yields at most
    // 63 elements; a count beyond that cannot be backed by the stream.
    const bool constantStream = values.zeroLength() && values.firstSymbol() != 0 && m == 0;
    if (!constantStream && n > 63 * (valueBits + 1)) {
        throw TovraBroken("Invalid data size.");
    }

    std::shared_ptr<float> result(new float[n], std::default_delete<float[]>());
    float* out = result.get();
    reader.seek(static_cast<uint32_t>(valueStart));
    uint32_t pending = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (pending > 0) {
            out[i] = 0.0f;
            --pending;
            continue;
        }
        const uint32_t s = values.decode(reader);
        if (s != 0) {
            const uint32_t q = reader.get(static_cast<int>(m));
            const uint16_t code = static_cast<uint16_t>((s << 10) | (q << (10 - m)));
            compress::float32(out[i], code);
            continue;
        }
        // A run covers this element and the ones after it; it may not reach
        // past the last element nor be empty.
        const uint32_t left = n - i;
        uint64_t run = 0;
        uint32_t r;
        do {
            r = runs.decode(reader);
            run += r;
            if (run > left) {
                throw TovraBroken("Invalid zrun.");
            }
        } while (r == kRunContinue);
        if (run == 0) {
            throw TovraBroken("Invalid zrun.");
        }
        out[i] = 0.0f;
        pending = static_cast<uint32_t>(run - 1);
    }
    if (pending != 0) {
        throw TovraBroken("Invalid zrun.");
    }
    return result;
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
