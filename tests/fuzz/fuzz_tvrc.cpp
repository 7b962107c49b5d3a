// Compressed weight streams from arbitrary bytes; whatever decodes must
// encode again. Each input is also decoded once more with its lengths,
// checksums and CRC made right, so that mutations reach the code tables and
// the value area behind them.
#include <boost/crc.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "util/exceptions.h"
#include "util/model/data_converter.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;

namespace {

// The stream belongs to a tensor of at most 2^20 elements: it is decoded
// with that tensor's element count, so a header claiming more, which a stream
// of one repeated value can do in a few bytes, is refused before anything is
// allocated for it.
constexpr uint32_t kMaxElements = 1u << 20;

void decodeAndReencode(const std::string& bytes) {
    uint32_t claimed = 0;
    for (size_t i = 16; i < 20 && i < bytes.size(); ++i) {
        claimed = (claimed << 8) | static_cast<uint8_t>(bytes[i]);
    }
    const unsigned long elements = claimed < kMaxElements ? claimed : kMaxElements;
    try {
        unsigned long n = 0;
        auto values =
            Protobufmodel::DataConverter::convertTovraCompressedStream(bytes.data(), bytes.size(), n, elements);
        std::ostringstream out;
        Protobufmodel::encode(out, values.get(), n, 16, 0.0f);
    } catch (const Exceptions::TovraException&) {
    }
}

uint8_t sum(const std::string& s, size_t at, size_t n) {
    unsigned t = 0;
    for (size_t i = 0; i < n; ++i) {
        t += static_cast<uint8_t>(s[at + i]);
    }
    return static_cast<uint8_t>(t);
}

// Makes every check before the tables pass, where the layout allows it.
std::string sealed(std::string s) {
    s.resize((s.size() + 7) / 8 * 8);
    if (s.size() < 32) {
        return s;
    }
    s.replace(0, 4, "TVRC");
    const uint32_t units = static_cast<uint32_t>(s.size() / 8);
    for (int i = 0; i < 4; ++i) {
        s[4 + i] = static_cast<char>(units >> (24 - 8 * i));
    }
    const size_t h = (static_cast<uint8_t>(s[8]) << 8 | static_cast<uint8_t>(s[9])) * size_t{8};
    if (h >= 24 && h + 8 <= s.size()) {
        s[h] = 72;
        s[h + 1] = 72;
        const size_t t0 = h + static_cast<uint8_t>(s[h + 2]) * size_t{8};
        const size_t tn = static_cast<uint8_t>(s[h + 7]) * size_t{8};
        if (t0 + tn <= s.size()) {
            s[h + 6] = 0;
            s[h + 6] = static_cast<char>(0xFF - sum(s, t0, tn));
        }
        s[h + 3] = 0;
        s[h + 3] = static_cast<char>(0xFF - sum(s, h, 8));
        boost::crc_16_type crc;
        crc.process_bytes(s.data() + h, s.size() - h);
        s[20] = static_cast<char>(crc.checksum() >> 8);
        s[21] = static_cast<char>(crc.checksum());
    }
    s[11] = 0;
    s[11] = static_cast<char>(0xFF - sum(s, 0, 24));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    decodeAndReencode(bytes);
    decodeAndReencode(sealed(bytes));
    return 0;
}
