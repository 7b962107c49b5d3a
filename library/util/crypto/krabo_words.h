// Small word-array helpers shared by the integer and curve routines.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovra {
namespace krabo_words {

inline int wordsOf(int width) { return width / 32; }

inline void copyWords(uint32_t* dst, const uint32_t* src, int n) { std::memmove(dst, src, sizeof(uint32_t) * n); }

inline void zeroWords(uint32_t* dst, int n) { std::memset(dst, 0, sizeof(uint32_t) * n); }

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
