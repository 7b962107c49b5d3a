// Hex text <-> bytes for known-answer constants.
#pragma once

#include <string>
#include <vector>

namespace cryptotest {

inline std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    // Each pair of digits becomes one byte, so "0a10" gives {0x0a, 0x10}. An odd last digit is
    // dropped by the size / 2 above, and std::stoul throws on a pair such as "zz".
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string toHex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so 0x3c is written as "3c".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string toHex(const std::vector<unsigned char>& v) { return toHex(v.data(), v.size()); }

}  // namespace cryptotest
