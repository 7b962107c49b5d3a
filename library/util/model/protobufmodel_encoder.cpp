/*
 * Packs floats into the compressed stream in two passes over the same values. The first counts
 * value symbols and zero-run symbols so that codes can be assigned; the second writes the bits
 * with those codes. Both passes must therefore quantise and split runs identically, or a symbol
 * without a code would come up. The code tables and the value area are built in memory, because
 * the header, written first, holds their total size and checksums. writeFloatField sits on top and
 * converts an existing data field, plain or compressed, into the form the parameters ask for.
 */
#include "util/model/protobufmodel_encoder.h"

#include <boost/crc.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model/chc.h"
#include "util/model/data_converter.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

namespace {

constexpr unsigned int kCompressedStreamField = 31;
// Run symbols 0 to 62 end a run, while 63 adds 63 and announces another symbol. A run of exactly
// 63 is thus written as 63, 0.
constexpr uint32_t kLongestRunSymbol = 62;
constexpr uint32_t kRunContinue = 63;
constexpr float kCodeRange = 131072.0f;  // 2^17: the value code's exponent wraps from here on

uint16_t quantise(float x, float threshold) {
    const float v = std::fabs(x) < threshold ? 0.0f : x;
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with infinities and large values.
    if (!(std::fabs(v) < kCodeRange)) {
        throw Exceptions::TovraInvalidArgment("Value cannot be stored in a compressed stream.");
    }
    uint16_t code;
    compress::float16(code, v);
    return code;
}

void putBytes(std::string& s, const be_16& f) { s.append(reinterpret_cast<const char*>(f.data()), f.size()); }
void putBytes(std::string& s, const be_32& f) { s.append(reinterpret_cast<const char*>(f.data()), f.size()); }

// Gives the byte that brings the sum of all bytes to 0xFF modulo 256: a sum of 0x1F0 gives 0x0F,
// and 0xF0 + 0x0F = 0xFF.
uint8_t checksum(const std::string& bytes) {
    unsigned sum = 0;
    for (unsigned char c : bytes) {
        sum += c;
    }
    return static_cast<uint8_t>((sum & 0xFF) ^ 0xFF);
}

// 13 bytes get 3 zeros. The outer remainder keeps 16 bytes at 16 instead of adding 8.
void padTo8(std::string& s) { s.append((8 - s.size() % 8) % 8, '\0'); }

}  // namespace

// Value symbol 0 opens the run and its length follows in run symbols: 130 becomes 63, 63, 4.
void write_zrun(BitWriter& writer, const StreamCodeEncoder& values, const StreamCodeEncoder& runs, uint32_t run) {
    auto code = values.encode(0);
    writer.write(code.first, static_cast<int>(code.second));
    while (run > kLongestRunSymbol) {
        code = runs.encode(kRunContinue);
        writer.write(code.first, static_cast<int>(code.second));
        run -= kRunContinue;
    }
    code = runs.encode(run);
    writer.write(code.first, static_cast<int>(code.second));
}

void encode(std::ostream& out, const float* x, uint64_t n, uint32_t bits, float threshold) {
    // Six bits hold the symbol alone; each further bit keeps one more mantissa bit, up to all ten
    // at 16.
    if (bits < 6 || bits > 16) {
        throw Exceptions::TovraInvalidArgment("Unsupported bits per compressed value.");
    }
    // The decoder refuses element counts with the sign bit set.
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw Exceptions::TovraInvalidArgment("Too many values for one compressed stream.");
    }

    StreamCodeEncoder valueCodes;
    StreamCodeEncoder runCodes;
    // Counts exactly the symbols write_zrun will emit for the same run; change the two together.
    auto closeRun = [&](uint32_t& run) {
        if (run == 0) {
            return;
        }
        valueCodes.countup(0);
        while (run > kLongestRunSymbol) {
            runCodes.countup(kRunContinue);
            run -= kRunContinue;
        }
        runCodes.countup(run);
        run = 0;
    };
    uint32_t run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // The symbol is the top six bits of the 16-bit code. Codes where these are 0 join a zero
        // run, whatever their lower bits.
        const uint32_t symbol = quantise(x[i], threshold) >> 10;
        if (symbol == 0) {
            ++run;
        } else {
            closeRun(run);
            valueCodes.countup(symbol);
        }
    }
    closeRun(run);
    // Code lengths depend on the final counts, so this comes after the last countup and before any
    // table or encode call.
    valueCodes.assign_codes();
    runCodes.assign_codes();

    // Code tables: block header, then every code length as one nibble.
    const std::vector<uint8_t> lengths1 = valueCodes.get_length_table();
    const std::vector<uint8_t> lengths2 = runCodes.get_length_table();
    std::ostringstream tableStream;
    BitWriter tableWriter;
    tableWriter.init(tableStream);
    for (uint8_t len : lengths1) {
        tableWriter.write(len, 4);
    }
    for (uint8_t len : lengths2) {
        tableWriter.write(len, 4);
    }
    tableWriter.terminate();
    std::string tableArea = tableStream.str();
    padTo8(tableArea);
    std::string block;
    block.push_back(72);
    block.push_back(72);
    block.push_back(1);
    block.push_back(0);
    block.push_back(static_cast<char>(lengths1.size()));
    block.push_back(static_cast<char>(lengths2.size()));
    block.push_back(static_cast<char>(checksum(tableArea)));
    block.push_back(static_cast<char>(tableArea.size() / 8));
    // Byte 3 was appended as 0 and so adds nothing to the sum; once it is filled in, the eight
    // header bytes add up to 0xFF as the decoder expects.
    block[3] = static_cast<char>(checksum(block));
    const std::string codeTables = block + tableArea;

    // Values: a symbol and the kept mantissa bits per value, zero runs as one
    // symbol 0 and their run lengths.
    const uint32_t m = bits - 6;
    // The number of low mantissa bits dropped. With bits = 8, m is 2 and s is 8, so low bits 0x2C0
    // give q = 2 and 0x200 in kept.
    const uint32_t s = 16 - bits;
    std::ostringstream valueStream;
    BitWriter writer;
    writer.init(valueStream);
    boost::crc_16_type valueCrc;
    run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint16_t c = quantise(x[i], threshold);
        const uint32_t q = (c & 0x3FFu) >> s;
        const uint32_t symbol = c >> 10;
        const uint32_t kept = (q << s) | (c & 0xFC00u);
        const unsigned char crcBytes[2] = {static_cast<unsigned char>(kept >> 8), static_cast<unsigned char>(kept)};
        // Runs over the shortened codes, high byte first. It stands before the zero check so that
        // elements inside runs are included.
        valueCrc.process_bytes(crcBytes, 2);
        if (symbol == 0) {
            ++run;
            continue;
        }
        // The waiting run precedes this value in the input and has to be written before it to keep
        // the order.
        if (run > 0) {
            write_zrun(writer, valueCodes, runCodes, run);
            run = 0;
        }
        const auto code = valueCodes.encode(symbol);
        writer.write(code.first, static_cast<int>(code.second));
        writer.write(q, static_cast<int>(m));
    }
    if (run > 0) {
        write_zrun(writer, valueCodes, runCodes, run);
    }
    writer.terminate();
    std::string valueArea = valueStream.str();
    padTo8(valueArea);

    // Covers all that follows the 24-byte header, padding included, which is the range the decoder
    // checks.
    boost::crc_16_type streamCrc;
    streamCrc.process_bytes(codeTables.data(), codeTables.size());
    streamCrc.process_bytes(valueArea.data(), valueArea.size());

    uint16_t thresholdCode;
    compress::float16(thresholdCode, threshold);
    std::string header = "TVRC";
    // Lengths are stored in units of 8 bytes. The division is exact because each part is a
    // multiple of 8: 24 + 40 + 16 = 80 is stored as 10.
    putBytes(header, to_be_32(static_cast<uint32_t>((24 + codeTables.size() + valueArea.size()) / 8)));
    putBytes(header, to_be_16(3));
    header.push_back(1);
    header.push_back(0);
    header.push_back(static_cast<char>(m));
    header.push_back(static_cast<char>(bits));
    putBytes(header, to_be_16(thresholdCode));
    putBytes(header, to_be_32(static_cast<uint32_t>(n)));
    putBytes(header, to_be_16(streamCrc.checksum()));
    putBytes(header, to_be_16(valueCrc.checksum()));
    // Done last, since the sum also covers both CRCs. Byte 11 was 0 until now.
    header[11] = static_cast<char>(checksum(header));

    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(codeTables.data(), static_cast<std::streamsize>(codeTables.size()));
    out.write(valueArea.data(), static_cast<std::streamsize>(valueArea.size()));
}

unsigned long long writeFloatField(std::ostream& out, std::istream& in, bool compressed, uint64_t size,
                                   const TOVRACompressParam& param, unsigned int plainField) {
    // values points into one of these two holders, so both live until the output has been written.
    std::vector<float> plain;
    std::shared_ptr<float> decoded;
    const float* values;
    uint64_t n = 0;
    // A field that is already compressed is decoded first, so it can be stored again with other
    // parameters or as plain floats.
    if (compressed) {
        decoded = DataConverter::convertTovraCompressedStream(in, size, n);
        values = decoded.get();
    } else {
        // The payload is already in memory, so its size bounds this one.
        plain.resize(size / 4);
        n = DataConverter::convertLittleEndianFloat<float, float>(plain.data(), plain.size(), in, size);
        values = plain.data();
    }
    if (param.bits == 32) {
        out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(n * sizeof(float)));
        return getHeader(plainField, 2);
    }
    encode(out, values, n, param.bits, param.threshold);
    return getHeader(kCompressedStreamField, 2);
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
