#include "container_writer.h"

#include <boost/crc.hpp>

#include <random>

#include "util/crypto/aes_ctr_coder.h"
#include "util/crypto/container_key.h"
#include "util/crypto/krabo_ec.h"
#include "util/crypto/sha256.h"

namespace cryptotest {
namespace {

constexpr size_t kHeader = 240;

const unsigned char kGx[32] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                               0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                               0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
const unsigned char kGy[32] = {0x48, 0x3a, 0xda, 0x77, 0x26, 0xa3, 0xc4, 0x65, 0x5d, 0xa4, 0xfb,
                               0xfc, 0x0e, 0x11, 0x08, 0xa8, 0xfd, 0x17, 0xb4, 0x48, 0xa6, 0x85,
                               0x54, 0x19, 0x9c, 0x47, 0xd0, 0x8f, 0xfb, 0x10, 0xd4, 0xb8};

void putBigEndian(unsigned char* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// A scalar below the group order: the top byte stays under 0x7f.
Bytes randomScalar(std::mt19937& rng) {
    Bytes k(32);
    for (auto& b : k) b = static_cast<unsigned char>(rng());
    k[0] &= 0x7f;
    k[31] |= 1;
    return k;
}

void multiply(Bytes& x, Bytes& y, const Bytes& k, const unsigned char* px, const unsigned char* py) {
    x.assign(32, 0);
    y.assign(32, 0);
    tovra::krabo_ecdh(x.data(), y.data(), k.data(), px, py, tovra::kContainerCurveA, tovra::kContainerCurveP, 256);
}

std::string hexText(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

}  // namespace

Bytes generatorX() { return Bytes(kGx, kGx + 32); }
Bytes generatorY() { return Bytes(kGy, kGy + 32); }

WrittenContainer writeContainer(const Bytes& plain, bool forApplicationKey, uint32_t seed) {
    std::mt19937 rng(seed);
    // The container's public point D = d G of the built-in scalar d.
    unsigned char d[32];
    tovra::buildContainerPrivateKey(d);
    Bytes dx, dy, dScalar(d, d + 32);
    multiply(dx, dy, dScalar, kGx, kGy);

    // Shared point: the writer knows the scalar of the peer point, the
    // reader knows d; both reach k d G.
    WrittenContainer out;
    Bytes k = randomScalar(rng), qx, qy, sx, sy;
    multiply(qx, qy, k, kGx, kGy);
    if (forApplicationKey) {
        Bytes u = randomScalar(rng), ux, uy;
        multiply(ux, uy, u, kGx, kGy);
        Bytes key = ux;
        key.insert(key.end(), uy.begin(), uy.end());
        out.keyText = hexText(key);
        multiply(sx, sy, u, dx.data(), dy.data());
    } else {
        multiply(sx, sy, k, dx.data(), dy.data());
    }
    unsigned char digest[32];
    tovra::sha256 hash(256);
    hash.addData(sx.data(), 32);
    hash.addData(sy.data(), 32);
    hash.finalize();
    hash.getDigest(digest, 32);
    auto coder = tovra::create_aes_ctr_coder_ref();
    coder->setKey(digest);
    coder->setNonce(digest + 16);

    const size_t padded = (plain.size() + 15) / 16 * 16;
    Bytes& c = out.bytes;
    c.assign(kHeader + padded, 0);
    unsigned char* h = c.data();
    h[0] = 'T', h[1] = 'V', h[2] = 'R', h[3] = 'E';
    h[4] = 2;
    putBigEndian(h + 6, kHeader / 8, 2);
    putBigEndian(h + 8, static_cast<uint32_t>(c.size() / 8), 4);
    putBigEndian(h + 12, static_cast<uint32_t>(plain.size()), 4);
    for (size_t i = 16; i < 160; ++i) h[i] = static_cast<unsigned char>(rng());
    if (forApplicationKey) {
        // The reader ignores the header's point then: filler, not a curve point.
        for (size_t i = 160; i < 224; ++i) h[i] = static_cast<unsigned char>(rng());
    } else {
        std::copy(qx.begin(), qx.end(), h + 160);
        std::copy(qy.begin(), qy.end(), h + 192);
    }

    // Code sign: CRC-32 of the header with byte 5 and the sealed block zero.
    boost::crc_32_type crc;
    crc.process_bytes(h, kHeader);
    unsigned char sealed[16];
    for (int i = 0; i < 12; ++i) sealed[i] = static_cast<unsigned char>(rng());
    putBigEndian(sealed + 12, crc.checksum(), 4);
    coder->run(sealed, 16, 0);
    std::copy(sealed, sealed + 16, h + 224);
    fixHeaderSum(c);

    std::copy(plain.begin(), plain.end(), c.begin() + kHeader);
    for (size_t i = kHeader + plain.size(); i < c.size(); ++i) c[i] = static_cast<unsigned char>(rng());
    coder->run(c.data() + kHeader, padded, 0);
    return out;
}

void fixHeaderSum(Bytes& c) {
    c[5] = 0;
    unsigned sum = 0;
    for (size_t i = 0; i < kHeader; ++i) sum += c[i];
    c[5] = static_cast<unsigned char>(0xff - (sum & 0xff));
}

}  // namespace cryptotest
