// The counter-mode coder on the processor's AES round instructions.
#include <immintrin.h>

#include "util/crypto/aes.h"
#include "util/crypto/aes_ctr_coder.h"

namespace tovra {
namespace {

struct Keys {
    __m128i rk[11];
};

// The index is XORed into the nonce by the callers, not added, so nothing carries into bytes 0-7.
// Index 1 sets byte 15 to 1, index 256 sets byte 14 to 1.
inline __m128i counterOffset(unsigned long long index) {
    // Bytes 8-15 hold the index big-endian; bytes 0-7 stay zero.
    return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(index)), 0);
}

// Expects x with round key 0 already XORed in, so it starts at round 1; a raw counter block here
// would give a wrong keystream.
inline __m128i encryptWhitened(__m128i x, const Keys& k) {
    for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, k.rk[r]);
    return _mm_aesenclast_si128(x, k.rk[10]);
}

}  // namespace

// Must have run before run(), which reads all eleven round keys from the object.
void AesCtrCoderIntel::setKey(const unsigned char* key) {
    AesRoundKey schedule;
    schedule.setKey(key);
    for (unsigned r = 0; r < 11; ++r) {
        int words[4];
        schedule.getKey(r, words);
        for (int i = 0; i < 4; ++i) {
            // Most significant byte first: the word 0x01020304 is stored as 01 02 03 04.
            uint32_t w = static_cast<uint32_t>(words[i]);
            roundKeys_[r][4 * i] = static_cast<unsigned char>(w >> 24);
            roundKeys_[r][4 * i + 1] = static_cast<unsigned char>(w >> 16);
            roundKeys_[r][4 * i + 2] = static_cast<unsigned char>(w >> 8);
            roundKeys_[r][4 * i + 3] = static_cast<unsigned char>(w);
        }
    }
}

// Stored without the key, so setKey and setNonce may come in either order; run() combines them on
// each call.
void AesCtrCoderIntel::setNonce(const unsigned char* nonce) {
    for (int i = 0; i < 16; ++i) nonce_[i] = nonce[i];
}

void AesCtrCoderIntel::run(unsigned char* data, unsigned long long length, unsigned long long offset) {
    Keys k;
    // The aligned loads rely on the alignas(16) of roundKeys_ and nonce_.
    for (int r = 0; r < 11; ++r) k.rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys_[r]));
    // Pre-whitened counter base: round key 0 folded into the nonce once.
    const __m128i w = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(nonce_)), k.rk[0]);

    auto block = [&](unsigned long long index, unsigned char* out) {
        __m128i s = encryptWhitened(_mm_xor_si128(w, counterOffset(index)), k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
    };
    // p and i are copies, so advancing them leaves the caller's position alone.
    auto bulk = [&](unsigned char* p, unsigned long long i, unsigned long long blocks) {
        unsigned long long end = i + blocks;
        // Four blocks interleaved to overlap the round latencies.
        for (; i + 4 <= end; i += 4, p += 64) {
            __m128i c0 = _mm_xor_si128(w, counterOffset(i));
            __m128i c1 = _mm_xor_si128(w, counterOffset(i + 1));
            __m128i c2 = _mm_xor_si128(w, counterOffset(i + 2));
            __m128i c3 = _mm_xor_si128(w, counterOffset(i + 3));
            for (int r = 1; r < 10; ++r) {
                c0 = _mm_aesenc_si128(c0, k.rk[r]);
                c1 = _mm_aesenc_si128(c1, k.rk[r]);
                c2 = _mm_aesenc_si128(c2, k.rk[r]);
                c3 = _mm_aesenc_si128(c3, k.rk[r]);
            }
            c0 = _mm_aesenclast_si128(c0, k.rk[10]);
            c1 = _mm_aesenclast_si128(c1, k.rk[10]);
            c2 = _mm_aesenclast_si128(c2, k.rk[10]);
            c3 = _mm_aesenclast_si128(c3, k.rk[10]);
            __m128i* d = reinterpret_cast<__m128i*>(p);
            // Unaligned access, because data may start anywhere and a partial head shifts it
            // further.
            _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), c0));
            _mm_storeu_si128(d + 1, _mm_xor_si128(_mm_loadu_si128(d + 1), c1));
            _mm_storeu_si128(d + 2, _mm_xor_si128(_mm_loadu_si128(d + 2), c2));
            _mm_storeu_si128(d + 3, _mm_xor_si128(_mm_loadu_si128(d + 3), c3));
        }
        // Takes the zero to three blocks left over: 7 blocks from index 2 run as one group 2-5,
        // then 6, 7 and 8 singly.
        for (; i < end; ++i, p += 16) {
            __m128i* d = reinterpret_cast<__m128i*>(p);
            __m128i s = encryptWhitened(_mm_xor_si128(w, counterOffset(i)), k);
            _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), s));
        }
    };
    detail::applyCtrKeystream(data, length, offset, block, bulk);
}

}  // namespace tovra
