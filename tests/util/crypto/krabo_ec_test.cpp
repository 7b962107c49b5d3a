/*
 * Exercises elliptic-curve arithmetic, ECDSA and raw modular exponentiation against fixed
 * reference values and algebraic identities. Reference constants go from hex to big-endian byte
 * arrays and then into byte-level calls that take a width in bits. The point-addition test works
 * one layer lower: it builds its own parameters and Jacobian points, so it has to load the
 * modulus, derive the Montgomery constants and convert the coordinates in that order. In the
 * byte-level calls, a point with both coordinates zero stands for infinity.
 */
#include "util/crypto/krabo_ec.h"

#include <gtest/gtest.h>

#include <vector>

#include "hex.h"
#include "reference_values.h"

namespace {

using cryptotest::fromHex;
using cryptotest::toHex;
using Bytes = std::vector<unsigned char>;

const Bytes kZero32(32, 0);
// The constant b of secp256k1, y^2 = x^3 + 7, as a 32-byte big-endian number, hence the 7 in the
// last byte.
Bytes seven() {
    Bytes b(32, 0);
    b[31] = 7;
    return b;
}

struct Point {
    Bytes x, y;
};

// Returns both coordinates of d * Q. Width is in bits and sizes the outputs, so 384 gives 48 bytes
// each; the inputs go in as bare pointers without a length, so the caller must supply arrays that
// match width.
Point ecdh(const Bytes& d, const Bytes& qx, const Bytes& qy, const Bytes& a, const Bytes& p, int width) {
    Point out{Bytes(width / 8), Bytes(width / 8)};
    tovra::krabo_ecdh(out.x.data(), out.y.data(), d.data(), qx.data(), qy.data(), a.data(), p.data(), width);
    return out;
}

TEST(KraboEc, Secp256k1KeyAgreementMatchesPython) {
    Bytes p = fromHex(refvals::kSecpP), gx = fromHex(refvals::kSecpGx), gy = fromHex(refvals::kSecpGy);
    Bytes d1 = fromHex(refvals::kEcdhD1), d2 = fromHex(refvals::kEcdhD2);
    Point q1{Bytes(32), Bytes(32)};
    tovra::krabo_ecdsa_pubkey(q1.x.data(), q1.y.data(), d1.data(), gx.data(), gy.data(), kZero32.data(), p.data(),
                              256);
    EXPECT_EQ(toHex(q1.x), refvals::kEcdhQ1x);
    EXPECT_EQ(toHex(q1.y), refvals::kEcdhQ1y);
    // Key agreement with G as the peer point must reproduce the public key, which ties the two
    // entry points together.
    Point viaEcdh = ecdh(d1, gx, gy, kZero32, p, 256);
    EXPECT_EQ(viaEcdh.x, q1.x);
    EXPECT_EQ(viaEcdh.y, q1.y);

    // d1 Q2 = d2 Q1 = the shared point.
    Point s12 = ecdh(d1, fromHex(refvals::kEcdhQ2x), fromHex(refvals::kEcdhQ2y), kZero32, p, 256);
    // Feeds in the q1 computed above instead of a constant, so a wrong public key would also show
    // up here.
    Point s21 = ecdh(d2, q1.x, q1.y, kZero32, p, 256);
    EXPECT_EQ(toHex(s12.x), refvals::kEcdhSx);
    EXPECT_EQ(toHex(s12.y), refvals::kEcdhSy);
    EXPECT_EQ(s21.x, s12.x);
    EXPECT_EQ(s21.y, s12.y);
}

TEST(KraboEc, SmallAndExtremeScalars) {
    Bytes p = fromHex(refvals::kSecpP), gx = fromHex(refvals::kSecpGx), gy = fromHex(refvals::kSecpGy);
    Bytes one(32, 0), nMinus1 = fromHex(refvals::kSecpN), n = fromHex(refvals::kSecpN);
    one[31] = 1;
    // No borrow is needed: the group order is an odd prime, so its last byte is at least 1.
    nMinus1[31] -= 1;
    struct Case {
        Bytes d;
        std::string x, y;
    } cases[] = {
        {one, refvals::kSecpGx, refvals::kSecpGy},
        {kZero32, std::string(64, '0'), std::string(64, '0')},
        {nMinus1, refvals::kSecpGx, refvals::kSecpMinusGy},  // -G
        {n, std::string(64, '0'), std::string(64, '0')},      // the group order: infinity
    };
    // Scalars at both ends of the range: 0 and n give infinity, and n - 1 gives -G because n * G
    // is infinity. The scalar is printed on failure to identify the case.
    for (const auto& c : cases) {
        Point r = ecdh(c.d, gx, gy, kZero32, p, 256);
        EXPECT_EQ(toHex(r.x), c.x) << toHex(c.d);
        EXPECT_EQ(toHex(r.y), c.y) << toHex(c.d);
    }
}

TEST(KraboEc, CurvesWithNonZeroAAndWiderFields) {
    // Both curves have a = p - 3, so the a term of the doubling formula takes part, which it does
    // not on secp256k1 with a = 0. The 384-bit entry also leaves the 8-word size.
    struct Curve {
        const char *p, *a, *gx, *gy, *d, *qx, *qy;
        int width;
    } curves[] = {
        {refvals::kP256P, refvals::kP256A, refvals::kP256Gx, refvals::kP256Gy, refvals::kP256D, refvals::kP256Qx,
         refvals::kP256Qy, 256},
        {refvals::kP384P, refvals::kP384A, refvals::kP384Gx, refvals::kP384Gy, refvals::kP384D, refvals::kP384Qx,
         refvals::kP384Qy, 384},
    };
    for (const auto& c : curves) {
        Point q = ecdh(fromHex(c.d), fromHex(c.gx), fromHex(c.gy), fromHex(c.a), fromHex(c.p), c.width);
        EXPECT_EQ(toHex(q.x), c.qx) << c.width;
        EXPECT_EQ(toHex(q.y), c.qy) << c.width;
    }
}

TEST(KraboEc, PointAdditionHandlesDoublingAndNegation) {
    // Jacobian points in Montgomery form on secp256k1, set up by hand.
    const int w = 256;
    Bytes pb = fromHex(refvals::kSecpP);
    tovra::krabo_ec_prm prm{};
    prm.width = w;
    tovra::krabo_bin2integer({prm.p}, pb.data(), w, w);
    uint32_t rModP[8], r2[8];
    // Derives n_dash, R mod p and R^2 mod p from the modulus, with R = 2^256, so prm.p must
    // already be loaded. The conversions below depend on all of them.
    tovra::krabo_mng_setup({prm.p}, {prm.n_dash}, {rModP}, {r2}, w);
    // a = 0 stays 0 in Montgomery form.
    auto toMont = [&](const char* hex, uint32_t* out) {
        uint32_t plain[8];
        Bytes b = fromHex(hex);
        tovra::krabo_bin2integer({plain}, b.data(), w, w);
        // A Montgomery product divides by R, so multiplying by R^2 leaves x * R^2 / R = x * R mod
        // p, the Montgomery form of x.
        tovra::krabo_mng_mult(plain, r2, {prm.p}, {prm.n_dash}, out, w);
    };
    tovra::krabo_ec_point g{}, neg{}, twice{};
    toMont(refvals::kSecpGx, g.X);
    toMont(refvals::kSecpGy, g.Y);
    // R mod p is 1 in Montgomery form, and Z = 1 makes the Jacobian X and Y equal to the affine
    // coordinates.
    std::copy(rModP, rModP + 8, g.Z);
    neg = g;
    // Negating a point changes only y, so X and Z stay as copied from g.
    toMont(refvals::kSecpMinusGy, neg.Y);

    tovra::krabo_ec_point sum = g;
    // The first operand is also the result, which is why sum is a copy and is reset to g before
    // the next addition.
    tovra::krabo_ec_add(&sum, &neg, &prm);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sum.Z[i], 0u);  // G + (-G) = infinity

    twice = g;
    tovra::krabo_ec_double(&twice, &prm);
    sum = g;
    // For equal points the general addition formula degenerates, since both the x and the y
    // differences are zero. The sum has to match the doubling in the same Jacobian coordinates,
    // not just as the same affine point.
    tovra::krabo_ec_add(&sum, &g, &prm);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(sum.X[i], twice.X[i]);
        EXPECT_EQ(sum.Z[i], twice.Z[i]);
    }
}

TEST(KraboEc, OnCurveCheckRefusesForeignPoints) {
    Bytes p = fromHex(refvals::kSecpP), b = seven();
    Bytes gx = fromHex(refvals::kSecpGx), gy = fromHex(refvals::kSecpGy);
    Bytes gyOff = gy, big(32, 0xff);
    // For a given x only y and p - y lie on the curve, so changing the lowest bit of y leaves it.
    gyOff[31] ^= 1;
    EXPECT_TRUE(tovra::krabo_ec_on_curve(gx.data(), gy.data(), kZero32.data(), b.data(), p.data(), 256));
    EXPECT_FALSE(tovra::krabo_ec_on_curve(gx.data(), gyOff.data(), kZero32.data(), b.data(), p.data(), 256));
    // The encoding of infinity is refused too: 0 = 0 + 7 does not hold.
    EXPECT_FALSE(tovra::krabo_ec_on_curve(kZero32.data(), kZero32.data(), kZero32.data(), b.data(), p.data(), 256));
    // 2^256 - 1 is larger than p, so it is not a reduced field element.
    EXPECT_FALSE(tovra::krabo_ec_on_curve(gx.data(), big.data(), kZero32.data(), b.data(), p.data(), 256));
}

TEST(KraboEc, EcdsaSignsLikePythonAndVerifies) {
    Bytes p = fromHex(refvals::kSecpP), n = fromHex(refvals::kSecpN), b = seven();
    Bytes gx = fromHex(refvals::kSecpGx), gy = fromHex(refvals::kSecpGy);
    Bytes d = fromHex(refvals::kEcdhD1), k = fromHex(refvals::kEcdsaK), e = fromHex(refvals::kEcdsaE);
    Bytes qx = fromHex(refvals::kEcdhQ1x), qy = fromHex(refvals::kEcdhQ1y);
    Bytes sig(64);
    // The nonce k is passed in, which makes the signature repeatable and comparable with
    // constants. The output is r followed by s, 32 bytes each.
    ASSERT_TRUE(tovra::krabo_ecdsa_sign(sig.data(), e.data(), d.data(), k.data(), gx.data(), gy.data(),
                                        kZero32.data(), p.data(), n.data(), 256));
    EXPECT_EQ(toHex(sig), std::string(refvals::kEcdsaR) + refvals::kEcdsaS);

    auto verify = [&](const Bytes& digest, const Bytes& signature, const Bytes& x, const Bytes& y, int width) {
        return tovra::krabo_ecdsa_verify(digest.data(), signature.data(), x.data(), y.data(), gx.data(), gy.data(),
                                         kZero32.data(), b.data(), p.data(), n.data(), width);
    };
    // 0 means the signature is accepted; the non-zero codes below tell the reasons for refusal
    // apart.
    EXPECT_EQ(verify(e, sig, qx, qy, 256), 0);
    Bytes e2 = e;
    e2[31] ^= 1;
    int flipped = verify(e2, sig, qx, qy, 256);
    // A well-formed signature that does not match yields 1 or -1, and the test accepts either
    // sign.
    EXPECT_TRUE(flipped == -1 || flipped == 1);
    Bytes rZero = sig;
    // r and s must lie in 1..n-1. This r is just below the range, and the s = n further down is
    // just above it.
    std::fill(rZero.begin(), rZero.begin() + 32, 0);
    EXPECT_EQ(verify(e, rZero, qx, qy, 256), 5);
    Bytes sN = sig;
    std::copy(n.begin(), n.end(), sN.begin() + 32);
    EXPECT_EQ(verify(e, sN, qx, qy, 256), 5);
    Bytes qyOff = qy;
    qyOff[0] ^= 0x40;
    EXPECT_EQ(verify(e, sig, qx, qyOff, 256), 3);
    // (0, 0) is also off the curve, yet the expected code is 2 and not 3, so the check for
    // infinity has to come first.
    EXPECT_EQ(verify(e, sig, kZero32, kZero32, 256), 2);
    // 16 bits is less than one 32-bit word, so the width itself is refused.
    EXPECT_EQ(verify(e, sig, qx, qy, 16), 2);

    // k = 0 gives r = 0.
    EXPECT_FALSE(tovra::krabo_ecdsa_sign(sig.data(), e.data(), d.data(), kZero32.data(), gx.data(), gy.data(),
                                         kZero32.data(), p.data(), n.data(), 256));
}

TEST(KraboEc, DecompressesBothParities) {
    Bytes p = fromHex(refvals::kSecpP), b = seven();
    Bytes gx = fromHex(refvals::kSecpGx), gy = fromHex(refvals::kSecpGy), negY = fromHex(refvals::kSecpMinusGy);
    // G's y is even, so 0x02 selects it and 0x03 its negation.
    ASSERT_EQ(gy[31] & 1, 0);
    struct Case {
        unsigned char prefix;
        Bytes y;
    } cases[] = {{0x02, gy}, {0x03, negY}, {0x04, gy}};
    for (const auto& c : cases) {
        Bytes in(1 + 64);
        in[0] = c.prefix;
        std::copy(gx.begin(), gx.end(), in.begin() + 1);
        // The y bytes are filled in for the compressed prefixes as well. With 0x03 the expected
        // result is the negated y, so simply copying these bytes would fail.
        std::copy(gy.begin(), gy.end(), in.begin() + 33);
        Bytes x(32), y(32);
        tovra::krabo_ec_decompress(x.data(), y.data(), in.data(), kZero32.data(), b.data(), p.data(), 256);
        EXPECT_EQ(x, gx);
        EXPECT_EQ(toHex(y), toHex(c.y)) << int(c.prefix);
    }
}

TEST(KraboEc, RawRsaAndDiffieHellmanRoundTrip) {
    Bytes n = fromHex(refvals::kRsaN), d = fromHex(refvals::kRsaD), m = fromHex(refvals::kRsaM);
    Bytes e(64, 0);
    // The exponent is big-endian and fills the full 64 bytes: 0x010001 = 65536 + 1.
    e[61] = 0x01, e[62] = 0x00, e[63] = 0x01;  // 65537
    Bytes c(64), back(64);
    tovra::krabo_rsa(c.data(), m.data(), e.data(), n.data(), 512);
    EXPECT_EQ(toHex(c), refvals::kRsaC);
    // Decryption is the same call with d in place of e, since (m^e)^d = m mod n for m below n.
    tovra::krabo_rsa(back.data(), c.data(), d.data(), n.data(), 512);
    EXPECT_EQ(back, m);
    // g^x mod p is the same exponentiation with the arguments swapped.
    Bytes dh(64);
    tovra::krabo_dh(dh.data(), e.data(), m.data(), n.data(), 512);
    EXPECT_EQ(dh, c);
}

}  // namespace
