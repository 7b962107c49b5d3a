/*
 * Tests the compressed weight stream from both ends: what encode writes byte by byte, what decode
 * returns, and which damaged streams it refuses with which message. The helpers form a second,
 * separate implementation of the checksums, the quantisation and the stream layout, so that
 * encoder and decoder are not merely compared with each other. Tests either encode floats and
 * inspect or alter the bytes, or assemble a stream with buildStream. After an alteration reseal
 * repairs the checksums, so that decoding gets past them to the check under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model/chc.h"
#include "util/model/protobufmodel_decoder.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util::Protobufmodel;
using tovra::Util::Exceptions::TovraBroken;
using tovra::Util::Exceptions::TovraInvalidArgment;

namespace {

using Bytes = std::string;

// CRC-16/ARC, bit by bit.
uint16_t crc16arc(const unsigned char* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            // The CRC runs low bit first, so it shifts right and uses 0xA001, the bit-reversed
            // form of the polynomial 0x8005.
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint8_t u8(const Bytes& s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint32_t be(const Bytes& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // Stream fields are big-endian: the first byte read ends up highest, so the bytes 0x38
        // 0x00 give 0x3800 on any host.
        v = (v << 8) | u8(s, at + i);
    }
    return v;
}
void putBe(Bytes& s, size_t at, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        s[at + i] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}
uint8_t sum(const Bytes& s, size_t at, size_t n) {
    unsigned t = 0;
    for (size_t i = 0; i < n; ++i) {
        t += u8(s, at + i);
    }
    return static_cast<uint8_t>(t);
}

// Re-seals a stream after a test changed it: block and table checksums,
// stream CRC, then the header checksum.
void reseal(Bytes& s, bool block = true) {
    const size_t h = be(s, 8, 2) * 8;
    // A test may have put a nonsense header or table length into the stream. These bounds skip the
    // part that would then lie outside the string; with a header length of 0xFFFF only the header
    // checksum is renewed.
    if (block && h + 8 <= s.size()) {
        const size_t t0 = h + u8(s, h + 2) * 8;
        const size_t tn = u8(s, h + 7) * 8;
        if (t0 + tn <= s.size()) {
            // A checksum byte is chosen so that its region adds up to 0xFF modulo 256. It has to
            // be zero while the sum is taken: if the other bytes add up to 0x120, the sum is 0x20
            // and 0xDF is stored. The table sum lives in the block header, so it must be written
            // before the block sum is computed.
            s[h + 6] = 0;
            s[h + 6] = static_cast<char>(0xFF - sum(s, t0, tn));
        }
        s[h + 3] = 0;
        s[h + 3] = static_cast<char>(0xFF - sum(s, h, 8));
    }
    // The CRC covers everything after the header, including the two block checksums, and is itself
    // covered by the header checksum. That fixes its place between the two steps.
    if (h <= s.size()) {
        putBe(s, 20, crc16arc(reinterpret_cast<const unsigned char*>(s.data()) + h, s.size() - h), 2);
    }
    // The header sum covers just the first 24 bytes, even when the header length field says the
    // header is longer.
    s[11] = 0;
    s[11] = static_cast<char>(0xFF - sum(s, 0, 24));
}

// Writes a stream from its parts, independently of the encoder.
Bytes buildStream(uint32_t n, uint32_t m, const std::vector<uint8_t>& len1, const std::vector<uint8_t>& len2,
                  const Bytes& valueArea) {
    Bytes table;
    uint32_t acc = 0;
    int nib = 0;
    for (const auto* list : {&len1, &len2}) {
        for (uint8_t l : *list) {
            // Code lengths are packed two to a byte, the earlier one in the high half, and the
            // second list follows the first without a gap. Lengths 11, 1, 1 become the bytes 0xB1
            // and 0x10, the last one shifted up to fill the high half. With an odd first list, the
            // second starts in the middle of a byte.
            acc = (acc << 4) | l;
            if (++nib == 2) {
                table.push_back(static_cast<char>(acc));
                acc = 0;
                nib = 0;
            }
        }
    }
    if (nib) {
        table.push_back(static_cast<char>(acc << 4));
    }
    // Table and value area are each padded to whole 8-byte words, because the lengths in the
    // headers count words, not bytes.
    while (table.size() % 8) {
        table.push_back(0);
    }
    Bytes values = valueArea;
    while (values.size() % 8) {
        values.push_back(0);
    }
    Bytes s(24, '\0');
    s.replace(0, 4, "TVRC");
    // The bytes are two id bytes, the block header length in words, the block sum, the sizes of
    // both length lists, the table sum and the table length in words. Both sums start as zero and
    // are filled in by reseal. List sizes are single bytes, so neither list may exceed 255
    // entries.
    const Bytes block = {72, 72, 1, 0, static_cast<char>(len1.size()), static_cast<char>(len2.size()), 0,
                         static_cast<char>(table.size() / 8)};
    s += block + table + values;
    putBe(s, 4, static_cast<uint32_t>(s.size() / 8), 4);
    putBe(s, 8, 3, 2);
    s[10] = 1;
    s[12] = static_cast<char>(m);
    // Byte 12 holds the mantissa bits m and byte 13 the total bits per value: m plus six for sign
    // and exponent.
    s[13] = static_cast<char>(m + 6);
    putBe(s, 16, n, 4);
    reseal(s);
    return s;
}

// The length is passed apart from the bytes, so a test can announce fewer bytes than the stream
// really holds.
std::vector<float> decodeBytes(const Bytes& s, uint64_t length) {
    std::istringstream in(s);
    uint64_t count = 0;
    auto data = decode(in, length, count);
    return std::vector<float>(data.get(), data.get() + count);
}
std::vector<float> decodeBytes(const Bytes& s) { return decodeBytes(s, s.size()); }

Bytes encodeFloats(const std::vector<float>& v, uint32_t bits, float threshold = 0.0f) {
    std::ostringstream out;
    encode(out, v.data(), v.size(), bits, threshold);
    return out.str();
}

// The quantisation in double precision: values below the threshold and
// magnitudes below 2^-14 vanish (negative ones to -0), the rest keep sign,
// exponent and the top m mantissa bits.
double quantised(float x, uint32_t bits, float threshold) {
    // A value below the threshold turns into +0 whatever its sign, while a negative one that is
    // merely too small becomes -0 further down. A value equal to the threshold is kept.
    const double v = std::fabs(x) < threshold ? 0.0 : x;
    const double a = std::fabs(v);
    if (a < std::ldexp(1.0, -14)) {
        return std::signbit(v) ? -0.0 : 0.0;
    }
    int e;
    const double mant = std::frexp(a, &e) * 2.0;  // [1, 2)
    const double scale = std::ldexp(1.0, static_cast<int>(bits) - 6);
    // Cuts the mantissa towards zero, without rounding. With 8 bits, two mantissa bits remain and
    // scale is 4: 3.14159 is 1.5708 * 2, the fraction 0.5708 * 4 = 2.28 drops to 2, and the result
    // is 1.5 * 2 = 3.0.
    const double kept = 1.0 + std::floor((mant - 1.0) * scale) / scale;
    return std::copysign(std::ldexp(kept, e - 1), v);
}

void expectBroken(const Bytes& s, const char* message, uint64_t length) {
    try {
        decodeBytes(s, length);
        ADD_FAILURE() << "accepted; expected " << message;
    } catch (const TovraBroken& e) {
        EXPECT_EQ(e.errorCode(), -4);
        EXPECT_STREQ(e.what(), message);
    }
}
void expectBroken(const Bytes& s, const char* message) { expectBroken(s, message, s.size()); }

}  // namespace

TEST(CompressedStream, Crc16IsArc) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16arc(reinterpret_cast<const unsigned char*>(digits), 9), 0xBB3D);
}

TEST(CompressedStream, HeaderLayout) {
    const std::vector<float> v = {1.0f, -2.5f, 0.0f, 0.0f, 3.0f};
    const Bytes s = encodeFloats(v, 12, 0.5f);
    ASSERT_GE(s.size(), 32u);
    EXPECT_EQ(s.substr(0, 4), "TVRC");
    EXPECT_EQ(s.size() % 8, 0u);
    EXPECT_EQ(be(s, 4, 4) * 8, s.size());
    EXPECT_EQ(be(s, 8, 2), 3u);
    EXPECT_EQ(u8(s, 10), 1);
    EXPECT_EQ(sum(s, 0, 24), 0xFF);
    EXPECT_EQ(u8(s, 12), 6);
    EXPECT_EQ(u8(s, 13), 12);
    EXPECT_EQ(be(s, 14, 2), 0x3800u);  // 0.5: exponent 14, no mantissa
    EXPECT_EQ(be(s, 16, 4), 5u);
    // The CRC starts at byte 24, right after the header, and includes the padding at the end.
    EXPECT_EQ(be(s, 20, 2), crc16arc(reinterpret_cast<const unsigned char*>(s.data()) + 24, s.size() - 24));
    // Value CRC over the kept codes: 1.0 = 0x3C00, -2.5 = 0xC100, zeros, 3.0 = 0x4200.
    const unsigned char codes[] = {0x3C, 0x00, 0xC1, 0x00, 0, 0, 0, 0, 0x42, 0x00};
    EXPECT_EQ(be(s, 22, 2), crc16arc(codes, sizeof codes));
    // Block header.
    EXPECT_EQ(u8(s, 24), 72);
    EXPECT_EQ(u8(s, 25), 72);
    EXPECT_EQ(u8(s, 26), 1);
    EXPECT_EQ(sum(s, 24, 8), 0xFF);
    const uint32_t n1 = u8(s, 28), n2 = u8(s, 29), t = u8(s, 31);
    EXPECT_EQ(n1, (0xC100u >> 10) + 1);  // highest value symbol (-2.5) + 1
    EXPECT_EQ(n2, 3u);                    // a single run of 2
    // Each length takes four bits and the total is rounded up to 64-bit words: 49 + 3 lengths are
    // 208 bits, so the table takes four words.
    EXPECT_EQ(t, (4 * (n1 + n2) + 63) / 64);
    // The cast is needed because adding two bytes yields an int; without it the carry would spoil
    // the comparison with 0xFF.
    EXPECT_EQ(static_cast<uint8_t>(sum(s, 32, t * 8) + u8(s, 30)), 0xFF);
}

TEST(CompressedStream, EmptyAndAllZeroStreams) {
    const Bytes empty = encodeFloats({}, 16);
    // What remains without values is the 24-byte header and the 8-byte block header, which makes
    // four words.
    EXPECT_EQ(empty.size(), 32u);
    EXPECT_EQ(be(empty, 4, 4), 4u);
    EXPECT_TRUE(decodeBytes(empty).empty());

    // 100 zeros: one value symbol of length 0, runs 63 + 37 of one bit each.
    const Bytes zeros = encodeFloats(std::vector<float>(100, 0.0f), 16);
    EXPECT_EQ(u8(zeros, 28), 1);   // N1
    EXPECT_EQ(u8(zeros, 29), 64);  // N2: symbols up to 63
    const size_t valueStart = 32 + u8(zeros, 31) * 8;
    // The two run codes need two bits in total, and padding brings the value area up to one word.
    EXPECT_EQ(zeros.size() - valueStart, 8u);
    const auto out = decodeBytes(zeros);
    ASSERT_EQ(out.size(), 100u);
    for (float f : out) {
        EXPECT_EQ(f, 0.0f);
        EXPECT_FALSE(std::signbit(f));
    }
}

TEST(CompressedStream, RoundTripMatchesQuantisation) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> random(5000);
    for (auto& v : random) {
        v = normal(rng);
    }
    // Structured: runs around the 62/63 boundaries, values at and below the
    // threshold, tiny magnitudes of both signs, the largest storable value.
    std::vector<float> structured;
    for (int run : {1, 61, 62, 63, 64, 125, 126, 127, 200}) {
        structured.insert(structured.end(), run, 0.0f);
        // The nonzero value ends the run, so that neighbouring runs don't merge into one longer
        // run.
        structured.push_back(1.5f);
    }
    structured.insert(structured.end(), {0.25f, 0.2499f, -0.25f, -0.2499f, 1e-6f, -1e-6f, 6.1e-5f, -6.2e-5f,
                                          131071.0f, -131071.0f, 65504.0f, 3.14159f});
    structured.insert(structured.end(), 63, 0.0f);  // trailing run

    for (const auto* input : {&random, &structured}) {
        // 6 to 16 bits is the full range the encoder takes, leaving 0 to 10 mantissa bits.
        for (uint32_t bits = 6; bits <= 16; ++bits) {
            for (float threshold : {0.0f, 0.25f}) {
                const auto out = decodeBytes(encodeFloats(*input, bits, threshold));
                ASSERT_EQ(out.size(), input->size());
                for (size_t i = 0; i < out.size(); ++i) {
                    const double want = quantised((*input)[i], bits, threshold);
                    ASSERT_EQ(static_cast<double>(out[i]), want) << "bits " << bits << " at " << i;
                    // -0 compares equal to +0, so the line above can't notice a lost sign.
                    ASSERT_EQ(std::signbit(out[i]), std::signbit(want)) << i;
                }
            }
        }
    }
}

TEST(CompressedStream, RepresentableValuesAreExact) {
    std::vector<float> v;
    for (int e = -14; e <= 16; ++e) {
        // Multiples of 1/1024 fit in ten mantissa bits, so 16-bit encoding must not lose anything.
        // The step of 37 is odd and therefore varies the low bits too, and the exponents from -14
        // to 16 cover the whole normal range of the format.
        for (int k = 0; k < 1024; k += 37) {
            v.push_back(std::ldexp(1.0f + k / 1024.0f, e));
            v.push_back(-std::ldexp(1.0f + k / 1024.0f, e));
        }
    }
    const auto out = decodeBytes(encodeFloats(v, 16));
    EXPECT_EQ(out, v);
}

TEST(CompressedStream, LongCodesAreLimitedToTenBits) {
    // Fibonacci counts per exponent give Huffman lengths well above 10.
    std::vector<float> v;
    uint32_t a = 1, b = 1;
    for (int e = -10; e < 12; ++e) {
        // The counts run 1, 1, 2, 3, 5 and so on over 22 exponents. Powers of two have an empty
        // mantissa, so six bits store them exactly and each exponent becomes a symbol of its own.
        v.insert(v.end(), a, std::ldexp(1.0f, e));
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    const Bytes s = encodeFloats(v, 6);
    const uint32_t n1 = u8(s, 28);
    double kraft = 0;
    for (uint32_t i = 0; i < n1; ++i) {
        const uint8_t byte = u8(s, 32 + i / 2);
        const uint32_t len = (i % 2 == 0) ? (byte >> 4) : (byte & 0xF);
        if (len <= 10) {
            EXPECT_GE(len, 1u);
            // For a complete prefix code the terms 2^-length add up to exactly 1, as in 1/2 + 1/4
            // + 1/4. A smaller sum would mean unused codes, a larger one codes that collide. A
            // length of 11 marks a symbol that doesn't occur and adds nothing.
            kraft += std::ldexp(1.0, -static_cast<int>(len));
        } else {
            EXPECT_EQ(len, 11u);
        }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    EXPECT_EQ(decodeBytes(s), v);
}

TEST(CompressedStream, EncoderRefusesValuesWithoutStreamForm) {
    // 131072 is 2^17 and would need exponent field 32, but five bits end at 31.
    for (float bad : {131072.0f, -200000.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        const std::vector<float> v = {1.0f, bad};
        EXPECT_THROW(encodeFloats(v, 16), TovraInvalidArgment) << bad;
    }
    // Below the threshold they are zeros and fine.
    EXPECT_NO_THROW(encodeFloats({1.0f, 1e-3f}, 16, 0.5f));
    for (uint32_t bits : {0u, 5u, 17u, 32u}) {
        EXPECT_THROW(encodeFloats({1.0f}, bits), TovraInvalidArgment) << bits;
    }
}

TEST(CompressedStream, LongerHeaderDecodesLikeTheShortOne) {
    const std::vector<float> v = {1.0f, 0.0f, 2.0f};
    Bytes s = encodeFloats(v, 16);
    // Adds one word between header and block. The header length, the total length and the header
    // sum must follow. The block itself is unchanged, so its own checksums stay valid and reseal
    // is told to leave them alone.
    s.insert(24, 8, '\0');
    putBe(s, 8, 4, 2);
    putBe(s, 4, static_cast<uint32_t>(s.size() / 8), 4);
    reseal(s, false);
    EXPECT_EQ(decodeBytes(s), v);
}

TEST(CompressedStream, CorruptedStreamsAreRefused) {
    const Bytes good = encodeFloats({1.0f, -2.0f, 0.0f, 0.0f, 0.0f, 4.0f, 0.5f}, 12);
    ASSERT_EQ(decodeBytes(good).size(), 7u);
    // How much of the stream is re-sealed after the change, so that the
    // field's own check is the one that refuses it.
    enum Seal { None, Header, HeaderAndBlock };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        Seal seal;
        const char* message;
    };
    // The seal column decides which check gets to answer. With None the nearest checksum must
    // notice the change. Header repairs the CRC and header sum, so a stale block or table sum is
    // still found. HeaderAndBlock repairs those as well and leaves only the length checks. In the
    // case with 200 run lengths, 49 + 200 lengths need 125 bytes, but the table has 32.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& s) { s[2] = 'X'; }, None, "Unexpect id."},
        {"header sum", [](Bytes& s) { s[13] ^= 1; }, None, "Checksum error."},
        {"value crc only", [](Bytes& s) { s[22] ^= 1; }, None, "Checksum error."},
        {"total length", [](Bytes& s) { putBe(s, 4, be(s, 4, 4) + 1, 4); }, Header, "Invalid data size."},
        {"stream crc", [](Bytes& s) { s[s.size() - 1] ^= 0x40; }, None, "Unexpected code crc."},
        {"block id", [](Bytes& s) { s[25] = 71; }, Header, "Unexpected id."},
        {"block sum", [](Bytes& s) { s[27] ^= 3; }, Header, "Checksum error."},
        {"table sum", [](Bytes& s) { s[32] ^= 0x10; }, Header, "Checksum error."},
        {"header length 2", [](Bytes& s) { putBe(s, 8, 2, 2); }, Header, "Invalid data size."},
        {"header length past the end", [](Bytes& s) { putBe(s, 8, 0xFFFF, 2); }, Header, "Invalid data size."},
        {"block header length 0", [](Bytes& s) { s[26] = 0; }, HeaderAndBlock, "Invalid data size."},
        {"table past the end", [](Bytes& s) { s[31] = 100; }, HeaderAndBlock, "Invalid data size."},
        {"lengths past the table", [](Bytes& s) { s[29] = static_cast<char>(200); }, HeaderAndBlock,
         "Invalid data size."},
        {"count of 2^31", [](Bytes& s) { putBe(s, 16, 0x80000000u, 4); }, Header, "Invalid data size."},
        {"count of 2^32-1", [](Bytes& s) { putBe(s, 16, 0xFFFFFFFFu, 4); }, Header, "Invalid data size."},
        {"count beyond the value bits", [](Bytes& s) { putBe(s, 16, 1000000, 4); }, Header, "Invalid data size."},
        {"mantissa bits 11", [](Bytes& s) { s[12] = 11; }, Header, "Invalid data size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = good;
        c.change(s);
        if (c.seal != None) {
            reseal(s, c.seal == HeaderAndBlock);
        }
        expectBroken(s, c.message);
    }
    // Here the bytes are intact and the length handed to decode is the problem: a word less than
    // the header states, then less than a full header. Three bytes can't even hold the id, so the
    // id message comes first.
    expectBroken(good, "Invalid data size.", good.size() - 8);
    expectBroken(good.substr(0, 20), "Invalid data size.", 20);
    expectBroken(good.substr(0, 3), "Unexpect id.", 3);
}

TEST(CompressedStream, MalformedCodeTablesAndRunsAreRefused) {
    // Length 11 stands for a symbol without a code. Length 0 is allowed for the sole symbol of a
    // table, which then costs no bits in the value area.
    const uint8_t absent = 11;
    std::vector<uint8_t> only63(64, absent);
    only63[63] = 0;
    std::vector<uint8_t> only7(8, absent);
    only7[7] = 0;
    struct Case {
        const char* what;
        uint32_t n;
        uint32_t m;
        std::vector<uint8_t> len1, len2;
        Bytes values;
        const char* message;
    };
    // Each row breaks one rule. With 7 as the sole run length, two runs reach 14 and pass the
    // count of 10; a run of 0 would never advance. Three codes of length 1 claim 3/2 of the code
    // space. In the last row a value takes one code bit and ten mantissa bits, so 60 values need
    // 660 bits while the area has 64.
    const std::vector<Case> cases = {
        // A run table whose only symbol is 63 with no bits would add runs forever.
        {"only run symbol 63", 60, 0, {0}, only63, "", "Invalid zrun."},
        {"run past the end", 10, 0, {0}, only7, "", "Invalid zrun."},
        {"run of length 0", 5, 0, {0}, {0}, "", "Invalid zrun."},
        {"run without run table", 5, 0, {0}, {}, "", "Invalid code table."},
        {"value without value table", 1, 0, {}, {}, "", "Invalid code table."},
        {"over-subscribed code", 4, 0, {absent, 1, 1, 1}, {}, Bytes(8, '\0'), "Invalid code table."},
        {"zero length beside others", 4, 0, {absent, 0, 1}, {}, Bytes(8, '\0'), "Invalid code table."},
        // Codes 00 and 01 only: a value starting with bit 1 matches nothing.
        {"incomplete code hit", 2, 0, {absent, 2, 2}, {}, Bytes(1, '\x80'), "Invalid code table."},
        {"value area too short", 60, 10, {absent, 1, 1}, {}, Bytes(8, '\0'), "Invalid data size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectBroken(buildStream(c.n, c.m, c.len1, c.len2, c.values), c.message);
    }
    // The hand-built form itself decodes: 62 zeros as one run of 62 with no bits.
    std::vector<uint8_t> only62(63, absent);
    only62[62] = 0;
    EXPECT_EQ(decodeBytes(buildStream(62, 0, {0}, only62, "")), std::vector<float>(62, 0.0f));
}

TEST(CompressedStream, ValueCodeConversions) {
    struct Case {
        float in;
        uint16_t code;
        float back;
    };
    // The codes look like IEEE half floats but differ at both ends: magnitudes below 2^-14 become
    // a signed zero instead of a subnormal, and 0x7C00 is 65536 rather than infinity.
    const std::vector<Case> cases = {
        {1.0f, 0x3C00, 1.0f},
        {-2.0f, 0xC000, -2.0f},
        {1.0009765625f, 0x3C01, 1.0009765625f},
        {1.00048828125f, 0x3C00, 1.0f},  // below the last kept mantissa bit: dropped
        {6.103515625e-05f, 0x0400, 6.103515625e-05f},
        {6.0e-05f, 0x0000, 0.0f},
        {-6.0e-05f, 0x8000, -0.0f},
        {65536.0f, 0x7C00, 65536.0f},  // exponent 31 is an ordinary value
    };
    for (const auto& c : cases) {
        uint16_t code;
        tovra::compress::float16(code, c.in);
        EXPECT_EQ(code, c.code) << c.in;
        float back;
        tovra::compress::float32(back, c.code);
        EXPECT_EQ(back, c.back);
        EXPECT_EQ(std::signbit(back), std::signbit(c.back));
    }
    // The helpers must undo each other on any host byte order. to_int extends the sign from 16
    // bits, so 0xFFFE gives -2, and the two-argument to_uint puts its first argument in the high
    // bits.
    EXPECT_EQ(tovra::to_uint(tovra::to_be_24(0x123456)), 0x123456u);
    EXPECT_EQ(tovra::to_int(tovra::to_be_16(0xFFFE)), -2);
    EXPECT_EQ(tovra::to_uint(tovra::to_be_16(0x1234), tovra::to_be_08(0x56)), 0x123456u);
}
