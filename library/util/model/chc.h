// Pieces of the compressed weight stream shared by its decoder and encoder:
// the 16-bit value code, big-endian fields, the bit reader and the canonical
// prefix codes with their table-driven decoder.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <utility>
#include <vector>

namespace tovra {

namespace compress {
// Value code (sign, 5-bit exponent, 10-bit mantissa) to float; exponent 0 is a signed zero.
void float32(float& out, uint16_t code);
// Float to value code, the low 13 mantissa bits dropped; magnitudes below
// 2^-14 become a signed zero, magnitudes of 2^17 and above do not fit.
void float16(uint16_t& out, float value);
}  // namespace compress

// Big-endian fields, bytes in stream order.
using be_32 = std::array<uint8_t, 4>;
using be_24 = std::array<uint8_t, 3>;
using be_16 = std::array<uint8_t, 2>;
using be_08 = std::array<uint8_t, 1>;

template <std::size_t N>
std::array<uint8_t, N> to_be(uint32_t value) {
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[N - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out;
}
inline be_32 to_be_32(uint32_t v) { return to_be<4>(v); }
inline be_24 to_be_24(uint32_t v) { return to_be<3>(v); }
inline be_16 to_be_16(uint32_t v) { return to_be<2>(v); }
inline be_08 to_be_08(uint32_t v) { return to_be<1>(v); }

template <std::size_t N>
uint32_t to_uint(const std::array<uint8_t, N>& field) {
    uint32_t v = 0;
    for (uint8_t b : field) {
        v = (v << 8) | b;
    }
    return v;
}
template <std::size_t N>
int32_t to_int(const std::array<uint8_t, N>& field) {
    const uint32_t v = to_uint(field);
    constexpr unsigned shift = 32 - 8 * N;
    return static_cast<int32_t>(v << shift) >> shift;
}
// A 16-bit field (high) joined with an 8-bit field into one 24-bit value.
inline uint32_t to_uint(const be_16& high, const be_08& low) { return (to_uint(high) << 8) | low[0]; }

// Reads a loaded byte buffer most significant bit first, 32 bits per refill.
class BitReader {
public:
    BitReader();
    BitReader(std::istream& stream, uint64_t n);
    void set_is(std::istream& stream, uint64_t n);
    void set_buf(const std::vector<uint8_t>& bytes);

    // Appends the next big-endian word to the buffered bits; past the end of
    // the buffer the stream is broken.
    void fill();
    // Takes k bits (k <= 32).
    uint32_t get(int k);
    // The next k bits (k <= 32) without taking them.
    uint32_t peek(int k);
    void skip(int k);
    // Moves to a byte position, dropping the buffered bits.
    void seek(uint32_t bytePosition);

    // The loaded bytes (the data, then zero padding).
    const std::vector<uint8_t>& bytes() const { return buffer_; }
    // Bytes of real data loaded.
    uint64_t size() const { return size_; }

private:
    void load(uint64_t n);

    uint64_t bits_ = 0;
    int32_t count_ = 0;
    uint32_t position_ = 0;
    std::vector<uint8_t> buffer_;
    uint64_t size_ = 0;
};

class CHCCommon {
public:
    // Canonical codes (as in DEFLATE) for a list of code lengths in symbol
    // order; a list that over-subscribes the code space is broken.
    static std::vector<uint32_t> calc_code(const std::vector<uint8_t>& lengths, uint32_t longest);
};

class CHCDecoder {
public:
    struct Entry {
        uint8_t symbol;
        uint8_t length;
    };
    // Length of table slots that no code covers.
    static constexpr uint8_t kUnused = 0xFF;

    // Builds the decoder from code lengths in symbol order; lengths above the
    // limit mark symbols that do not occur.
    void init(const std::vector<uint8_t>& lengths, uint32_t limit);
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> create_hanukemap(const std::vector<uint8_t>& lengths,
                                                                                uint32_t limit);
    static std::vector<Entry> create_quickdecode_table(const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& map,
                                                       const std::vector<uint32_t>& codes, uint32_t longest);

    // Decodes one symbol; a table without symbols, or bits that no code
    // starts with, make the stream broken.
    uint8_t decode(BitReader& reader) const;

    bool empty() const { return table_.empty(); }
    // True when the table's only symbol takes no bits.
    bool zeroLength() const { return longest_ == 0 && !table_.empty(); }
    uint8_t firstSymbol() const { return table_.empty() ? 0 : table_[0].symbol; }

private:
    uint32_t longest_ = 0;
    std::vector<Entry> table_;
};

}  // namespace tovra
