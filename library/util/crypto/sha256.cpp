#include "util/crypto/sha256.h"

#include <algorithm>
#include <cstring>

#include "util/exceptions.h"

namespace tovra {
namespace {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraInvalidState;

// Every error names the component it came from.
constexpr const char* kMessage = "from encryption logic";

constexpr uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                  0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void checkBits(int bits) {
    if (bits != 224 && bits != 256) throw TovraInvalidArgment(kMessage);
}

}  // namespace

sha256core::sha256core(int bits) { init(bits); }
sha256core::~sha256core() = default;

void sha256core::init(int bits) {
    checkBits(bits);
    bits_ = bits;
    std::memcpy(h_, bits == 256 ? kInit256 : kInit224, sizeof(h_));
}

void sha256core::addChunk(const unsigned char* block, unsigned long length) {
    if (block == nullptr || length != 64) throw TovraInvalidArgment(kMessage);
    compress(block);
}

void sha256core::getDigest(unsigned char* out, unsigned long length) const {
    if (out == nullptr || length * 8 != static_cast<unsigned long>(bits_)) throw TovraInvalidArgment(kMessage);
    for (unsigned long i = 0; i < length / 4; ++i) {
        out[4 * i] = static_cast<unsigned char>(h_[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(h_[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(h_[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(h_[i]);
    }
}

void sha256core::compress(const unsigned char* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
}

sha256::sha256(int bits) : core_(bits) { pending_.reserve(128); }
sha256::~sha256() = default;

void sha256::init(int bits) {
    core_.init(bits);
    pending_.clear();
    lengthBits_ = 0;
    finalized_ = false;
}

void sha256::addData(const unsigned char* data, unsigned long length) {
    if (data == nullptr) throw TovraInvalidArgment(kMessage);
    if (finalized_) throw TovraInvalidState(kMessage);
    lengthBits_ += uint64_t(length) * 8;
    // Top up a started block first, then compress whole blocks straight from
    // the caller's bytes; only the tail is kept.
    if (!pending_.empty()) {
        unsigned long take = std::min<unsigned long>(64 - pending_.size(), length);
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        length -= take;
        if (pending_.size() < 64) return;
        core_.addChunk(pending_.data(), 64);
        pending_.clear();
    }
    for (; length >= 64; data += 64, length -= 64) core_.addChunk(data, 64);
    pending_.insert(pending_.end(), data, data + length);
}

void sha256::finalize() {
    if (finalized_) throw TovraInvalidState(kMessage);
    pending_.push_back(0x80);
    pending_.resize(pending_.size() + 8, 0);
    pending_.resize((pending_.size() + 63) / 64 * 64, 0);
    if (pending_.size() % 64 != 0) throw TovraInternalLogicError(kMessage);
    unsigned char* tail = pending_.data() + pending_.size() - 8;
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(lengthBits_ >> (56 - 8 * i));
    for (size_t i = 0; i < pending_.size(); i += 64) core_.addChunk(pending_.data() + i, 64);
    pending_.clear();
    finalized_ = true;
}

void sha256::getDigest(unsigned char* out, unsigned int length) const {
    if (!finalized_) throw TovraInvalidState(kMessage);
    core_.getDigest(out, length);
}

}  // namespace tovra
