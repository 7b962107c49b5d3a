#include "util/model/chc.h"

#include <algorithm>
#include <cstring>

#include "util/exceptions.h"

namespace tovra {

namespace compress {

void float32(float& out, uint16_t code) {
    const uint32_t sign = static_cast<uint32_t>(code & 0x8000) << 16;
    uint32_t bits = sign;
    if ((code & 0x7C00) != 0) {
        bits |= (static_cast<uint32_t>(code & 0x7FFF) << 13) + 0x38000000u;
    }
    std::memcpy(&out, &bits, sizeof out);
}

void float16(uint16_t& out, float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    const uint32_t sign = (b >> 16) & 0x8000;
    const uint32_t exponent = (b >> 23) & 0xFF;
    if (exponent >= 113) {
        out = static_cast<uint16_t>((((b >> 13) + 0x4000) & 0xFFFF) | sign);
    } else {
        out = static_cast<uint16_t>(sign);
    }
}

}  // namespace compress

namespace {
[[noreturn]] void throwShort() { throw Util::Exceptions::TovraBroken("Invalid data size."); }
[[noreturn]] void throwTable() { throw Util::Exceptions::TovraBroken("Invalid code table."); }
}  // namespace

BitReader::BitReader() = default;

BitReader::BitReader(std::istream& stream, uint64_t n) { set_is(stream, n); }

void BitReader::load(uint64_t n) {
    // Room for the data plus two bytes, in whole words, zero beyond the data.
    const uint64_t padded = (n + 2 + 3) / 4 * 4;
    buffer_.assign(padded, 0);
    size_ = n;
    bits_ = 0;
    count_ = 0;
    position_ = 0;
}

void BitReader::set_is(std::istream& stream, uint64_t n) {
    // Read in pieces so that a length from a file cannot reserve more than the stream holds.
    constexpr uint64_t kChunk = 1ul << 20;
    std::vector<uint8_t> data;
    uint64_t done = 0;
    while (done < n) {
        const uint64_t k = std::min(n - done, kChunk);
        data.resize(done + k);
        stream.read(reinterpret_cast<char*>(data.data() + done), static_cast<std::streamsize>(k));
        const auto got = static_cast<uint64_t>(stream.gcount());
        done += got;
        if (got != k) {
            break;
        }
    }
    data.resize(done);
    set_buf(data);
}

void BitReader::set_buf(const std::vector<uint8_t>& bytes) {
    load(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer_.begin());
}

void BitReader::fill() {
    if (static_cast<uint64_t>(position_) + 4 > buffer_.size()) {
        throwShort();
    }
    const uint32_t word = (static_cast<uint32_t>(buffer_[position_]) << 24) |
                          (static_cast<uint32_t>(buffer_[position_ + 1]) << 16) |
                          (static_cast<uint32_t>(buffer_[position_ + 2]) << 8) | buffer_[position_ + 3];
    bits_ = (bits_ << 32) | word;
    count_ += 32;
    position_ += 4;
}

uint32_t BitReader::peek(int k) {
    if (k == 0) {
        return 0;
    }
    if (count_ < k) {
        fill();
    }
    return static_cast<uint32_t>((bits_ >> (count_ - k)) & ((uint64_t{1} << k) - 1));
}

void BitReader::skip(int k) {
    if (count_ < k) {
        fill();
    }
    count_ -= k;
}

uint32_t BitReader::get(int k) {
    const uint32_t v = peek(k);
    count_ -= k;
    return v;
}

void BitReader::seek(uint32_t bytePosition) {
    position_ = bytePosition;
    bits_ = 0;
    count_ = 0;
}

std::vector<uint32_t> CHCCommon::calc_code(const std::vector<uint8_t>& lengths, uint32_t longest) {
    std::vector<uint32_t> countPerLength(longest + 1, 0);
    for (uint8_t len : lengths) {
        if (len > longest) {
            throwTable();
        }
        if (len > 0) {
            ++countPerLength[len];
        }
    }
    countPerLength[0] = 0;
    std::vector<uint32_t> next(longest + 1, 0);
    uint32_t code = 0;
    for (uint32_t len = 1; len <= longest; ++len) {
        code = (code + countPerLength[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const uint8_t len = lengths[i];
        if (len == 0) {
            continue;
        }
        codes[i] = next[len]++;
        if (codes[i] >= (1u << len)) {
            throwTable();  // more codes of this length than the code space holds
        }
    }
    return codes;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> CHCDecoder::create_hanukemap(const std::vector<uint8_t>& lengths,
                                                                                 uint32_t limit) {
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> map;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] <= limit) {
            map.first.push_back(static_cast<uint8_t>(s));
            map.second.push_back(lengths[s]);
        }
    }
    return map;
}

std::vector<CHCDecoder::Entry> CHCDecoder::create_quickdecode_table(
    const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& map, const std::vector<uint32_t>& codes,
    uint32_t longest) {
    std::vector<Entry> table(std::size_t{1} << longest, Entry{0, kUnused});
    for (std::size_t i = 0; i < map.first.size(); ++i) {
        const uint32_t len = map.second[i];
        const uint32_t span = 1u << (longest - len);
        const uint32_t first = codes[i] << (longest - len);
        for (uint32_t k = 0; k < span; ++k) {
            table[first + k] = Entry{map.first[i], static_cast<uint8_t>(len)};
        }
    }
    return table;
}

void CHCDecoder::init(const std::vector<uint8_t>& lengths, uint32_t limit) {
    table_.clear();
    longest_ = 0;
    const auto map = create_hanukemap(lengths, limit);
    if (map.first.empty()) {
        return;
    }
    for (uint8_t len : map.second) {
        longest_ = std::max<uint32_t>(longest_, len);
    }
    // A length of 0 stands for the only symbol of its table.
    const bool hasZero = std::find(map.second.begin(), map.second.end(), 0) != map.second.end();
    if (hasZero && map.first.size() != 1) {
        throwTable();
    }
    const auto codes = CHCCommon::calc_code(map.second, longest_);
    table_ = create_quickdecode_table(map, codes, longest_);
}

uint8_t CHCDecoder::decode(BitReader& reader) const {
    if (table_.empty()) {
        throwTable();
    }
    const Entry& e = table_[reader.peek(static_cast<int>(longest_))];
    if (e.length == kUnused) {
        throwTable();
    }
    reader.skip(e.length);
    return e.symbol;
}

}  // namespace tovra
