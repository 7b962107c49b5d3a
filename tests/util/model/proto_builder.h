// A small protobuf encoder for building test messages byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovra_test {

// Emits seven bits at a time, lowest group first, and sets the top bit on a byte that another one
// follows. The do-while gives 0 its single zero byte; 300 becomes AC 02.
inline std::string varint(uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) {
            b |= 0x80;
        }
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}

// The field is widened before the shift so its top bits survive; field 31 with type 2 gives 250.
inline std::string key(uint32_t field, uint32_t type) { return varint((uint64_t{field} << 3) | type); }

inline std::string fieldVarint(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }

inline std::string fieldBytes(uint32_t field, const std::string& payload) {
    return key(field, 2) + varint(payload.size()) + payload;
}

inline std::string fieldFixed32(uint32_t field, float f) {
    std::string s(4, '\0');
    // Copies the bytes in host order, which is the wire order on little-endian machines.
    std::memcpy(&s[0], &f, 4);
    return key(field, 5) + s;
}

inline std::string packedFloats(const std::vector<float>& values) {
    std::string s(values.size() * 4, '\0');
    if (!values.empty()) {
        std::memcpy(&s[0], values.data(), s.size());
    }
    return s;
}

inline std::string packedVarints(const std::vector<int64_t>& values) {
    std::string s;
    for (int64_t v : values) {
        // A negative value sets the top bits and so takes ten bytes.
        s += varint(static_cast<uint64_t>(v));
    }
    return s;
}

}  // namespace tovra_test
