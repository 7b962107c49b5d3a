// Small word-array helpers shared by the integer and curve routines.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovra {
namespace krabo_words {

inline int wordsOf(int width) { return width / 32; }

// A plain loop: the arrays are a few words long, too short for a library call.
inline void copyWords(uint32_t* dst, const uint32_t* src, int n) {
    if (dst <= src) {
        for (int i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (int i = n - 1; i >= 0; --i) dst[i] = src[i];
    }
}

inline void zeroWords(uint32_t* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 0;
}

inline bool isZero(const uint32_t* x, int n) {
    for (int i = 0; i < n; ++i)
        if (x[i]) return false;
    return true;
}

inline bool isOne(const uint32_t* x, int n) {
    for (int i = 0; i < n - 1; ++i)
        if (x[i]) return false;
    return x[n - 1] == 1;
}

inline bool equalWords(const uint32_t* x, const uint32_t* y, int n) {
    return std::memcmp(x, y, sizeof(uint32_t) * n) == 0;
}

}  // namespace krabo_words
}  // namespace tovra
