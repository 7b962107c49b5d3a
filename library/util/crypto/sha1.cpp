#include "util/crypto/sha1.h"

#include <cstring>

namespace tovra {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::compress(const unsigned char* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::add(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    totalLength_ += length;
    if (pendingLength_ != 0) {
        const size_t take = length < 64 - pendingLength_ ? length : 64 - pendingLength_;
        std::memcpy(pending_ + pendingLength_, p, take);
        pendingLength_ += take;
        p += take;
        length -= take;
        if (pendingLength_ < 64) return;
        compress(pending_);
        pendingLength_ = 0;
    }
    for (; length >= 64; p += 64, length -= 64) compress(p);
    std::memcpy(pending_, p, length);
    pendingLength_ = length;
}

std::array<uint32_t, 5> Sha1::finish() {
    const uint64_t bits = totalLength_ * 8;
    const unsigned char one = 0x80;
    add(&one, 1);
    const unsigned char zero[64] = {};
    add(zero, pendingLength_ <= 56 ? 56 - pendingLength_ : 120 - pendingLength_);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(tail, 8);
    return {h_[0], h_[1], h_[2], h_[3], h_[4]};
}

}  // namespace tovra
