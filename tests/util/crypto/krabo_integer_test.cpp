/*
 * Checks the fixed-width big-integer layer, from word arithmetic up to modular square roots.
 * Numbers are arrays of 32-bit words with the most significant word first, and widths are given in
 * bits. Expected values come from three sources: a simple product computed here, identities such
 * as q * divisor + r, and precomputed constants for the field of secp256k1. Since the hex helpers
 * go through the library's own byte conversion, a fault there would disturb many tests at once;
 * the conversion test compares against literal words instead.
 */
#include "util/crypto/krabo_integer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hex.h"
#include "reference_values.h"

namespace {

using cryptotest::fromHex;
using cryptotest::toHex;
using Words = std::vector<uint32_t>;

// The text may be shorter than width; its own length is passed as the source size and the value is
// right-aligned. "01" at width 128 becomes {0, 0, 0, 1}.
Words wordsOfHex(const char* hex, int width) {
    Words w(width / 32);
    auto bytes = fromHex(hex);
    tovra::krabo_bin2integer(tovra::krabo_integer{w.data()}, bytes.data(), static_cast<int>(bytes.size() * 8), width);
    return w;
}

// Takes a copy because krabo_integer needs a mutable pointer, so callers can pass values they
// still use.
std::string hexOf(Words w, int width) {
    std::vector<unsigned char> b(width / 8);
    tovra::krabo_integer2bin(b.data(), tovra::krabo_integer{w.data()}, width, width);
    return toHex(b);
}

// Independent reference: the schoolbook product, most significant word first.
Words schoolbook(const Words& a, const Words& b) {
    size_t n = a.size();
    Words out(2 * n, 0);
    for (size_t i = n; i-- > 0;) {
        uint64_t carry = 0;
        for (size_t j = n; j-- > 0;) {
            // This cannot overflow: with M = 2^32 - 1 the largest sum is M * M + M + M = 2^64 - 1.
            uint64_t t = uint64_t(a[i]) * b[j] + out[i + j + 1] + carry;
            out[i + j + 1] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // Earlier rows wrote only to out[i + 1] and above, so the last carry can be stored without
        // adding.
        out[i] = static_cast<uint32_t>(carry);
    }
    return out;
}

Words randomWords(std::mt19937& rng, int width, int pattern) {
    Words w(width / 32);
    // Pattern 0 is random, 1 is all ones for the longest carry chains, and 2 mixes words of all
    // ones with zero words.
    for (auto& x : w) x = pattern == 0 ? rng() : pattern == 1 ? 0xffffffffu : (rng() & 1 ? 0xffffffffu : 0);
    return w;
}

TEST(KraboInteger, MultipliersAgreeWithTheSchoolbookProduct) {
    std::mt19937 rng(11);
    // Includes widths that are not powers of two, such as 96 bits with 3 words, where halving the
    // operand does not come out even.
    for (int width : {32, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 3072, 4096}) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            SCOPED_TRACE("width " + std::to_string(width) + " pattern " + std::to_string(pattern));
            // Pattern 2 pairs its extreme a with an ordinary random b. The fixed seed keeps the
            // operands the same on each run.
            Words a = randomWords(rng, width, pattern), b = randomWords(rng, width, pattern == 2 ? 0 : pattern);
            Words full(2 * width / 32), lower(width / 32);
            tovra::krabo_karatsuba(a.data(), b.data(), full.data(), width);
            Words expect = schoolbook(a, b);
            EXPECT_EQ(full, expect);
            tovra::krabo_lower_mult(a.data(), b.data(), lower.data(), width);
            // With the most significant word first, the low half of the product is the second half
            // of the array.
            EXPECT_EQ(lower, Words(expect.begin() + width / 32, expect.end()));
            Words high(width / 32);
            tovra::krabo_integer hi{high.data()};
            tovra::krabo_integer_mult({a.data()}, {b.data()}, &hi, {lower.data()}, width);
            EXPECT_EQ(high, Words(expect.begin(), expect.begin() + width / 32));
        }
    }
}

TEST(KraboInteger, AddSubtractCompareAndShiftCarryAcrossWords) {
    const int w = 128;
    Words x = wordsOfHex("ffffffffffffffffffffffffffffffff", w), one = wordsOfHex("01", w);
    // The return value is the carry out of the top word. The sum wraps to zero, and the
    // subtraction below then borrows and restores all ones, so the order of these steps matters.
    EXPECT_EQ(tovra::krabo_integer_add_impl(x.data(), one.data(), w), 1u);
    EXPECT_EQ(hexOf(x, w), std::string(32, '0'));
    EXPECT_EQ(tovra::krabo_integer_minus_impl(x.data(), one.data(), w), 1u);
    EXPECT_EQ(hexOf(x, w), std::string(32, 'f'));

    Words a = wordsOfHex("0100000000", w), b = wordsOfHex("02", w);
    // Neither this subtraction nor the next one borrows. The result is true for a non-zero
    // difference, 0x100000000 - 2 = 0xfffffffe, and false for zero.
    EXPECT_TRUE(tovra::krabo_integer_minus({b.data()}, {a.data()}, w));  // stores a - b
    EXPECT_EQ(hexOf(b, w), "000000000000000000000000fffffffe");
    Words c = a;
    EXPECT_FALSE(tovra::krabo_integer_minus({c.data()}, {a.data()}, w));
    EXPECT_EQ(hexOf(c, w), std::string(32, '0'));
    EXPECT_EQ(tovra::krabo_integer_cmp({a.data()}, {b.data()}, w), 1);
    EXPECT_EQ(tovra::krabo_integer_cmp({b.data()}, {a.data()}, w), -1);
    EXPECT_EQ(tovra::krabo_integer_cmp({a.data()}, {a.data()}, w), 0);

    Words s = wordsOfHex("f0000000000000000000000080000001", w);
    // The bits shifted out at the top come back as a number: the leading f leaves, and the top bit
    // of the last word moves into its neighbour as 8.
    EXPECT_EQ(tovra::krabo_integer_lshift({s.data()}, 4, w), 0xfu);
    EXPECT_EQ(hexOf(s, w), "00000000000000000000000800000010");
    // The five lowest bits of 0x800000010 are 0x10, and the rest is 2^35 / 2^5 = 0x40000000.
    EXPECT_EQ(tovra::krabo_integer_rshift({s.data()}, 5, w), 0x10u);
    EXPECT_EQ(hexOf(s, w), "00000000000000000000000040000000");

    Words v = wordsOfHex("00000000ffffffffffffffffffffffff", w);
    // The carry has to run through three full words before it lands in the top one.
    tovra::krabo_integer_add_uint32_impl(v.data(), 1, w);
    EXPECT_EQ(hexOf(v, w), "00000001000000000000000000000000");

    // Widths below one word change nothing.
    Words z = one;
    // 16 / 32 is zero words, so there is nothing to process and the result is 0.
    EXPECT_EQ(tovra::krabo_integer_add_impl(z.data(), one.data(), 16), 0u);
    EXPECT_EQ(tovra::krabo_integer_minus_impl(z.data(), x.data(), 16), 0u);
    EXPECT_EQ(tovra::krabo_integer_cmp_impl(z.data(), x.data(), 16), 0);
    EXPECT_EQ(z, one);
}

TEST(KraboInteger, ConvertsBigEndianBytesRightAligned) {
    // The filler shows that the conversion clears the upper words when a 128-bit source goes into
    // a 256-bit number.
    Words w(8, 0xdeadbeef);
    auto bytes = fromHex("00112233445566778899aabbccddeeff");
    tovra::krabo_bin2integer({w.data()}, bytes.data(), 128, 256);
    EXPECT_EQ(w, (Words{0, 0, 0, 0, 0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}));
    std::vector<unsigned char> back(16);
    tovra::krabo_integer2bin(back.data(), {w.data()}, 128, 256);
    EXPECT_EQ(back, bytes);
}

TEST(KraboInteger, DividesWideDividendsWithExactRemainder) {
    std::mt19937 rng(5);
    for (int width : {64, 256, 512}) {
        Words divisor = randomWords(rng, width, 0);
        divisor[0] >>= 3;  // not a full-width divisor
        Words q = randomWords(rng, width, 0), r = randomWords(rng, width, 0);
        // With divisor below 2^(width - 3) and q below 2^(width - 4), the dividend keeps leading
        // zero bits at the top.
        q[0] >>= 4;
        // r := r mod divisor by trimming until it is smaller.
        while (tovra::krabo_integer_cmp_impl(r.data(), divisor.data(), width) >= 0) r[0] >>= 1, r[1] >>= 1;
        // dividend = q * divisor + r (2 * width bits).
        Words dividend = schoolbook(q, divisor);
        // The remainder is widened with leading zeros, since the addition works on operands of
        // equal width.
        Words rr(2 * width / 32, 0);
        std::copy(r.begin(), r.end(), rr.begin() + width / 32);
        tovra::krabo_integer_add_impl(dividend.data(), rr.data(), 2 * width);
        Words quotient(width / 32), remainder(width / 32);
        tovra::krabo_integer hi{dividend.data()}, qo{quotient.data()};
        // The dividend is handed over as two pointers, to its high half and its low half, within
        // the same array.
        tovra::krabo_integer_div(&hi, {dividend.data() + width / 32}, {divisor.data()}, &qo, {remainder.data()},
                                 2 * width, width, width);
        EXPECT_EQ(quotient, q) << width;
        EXPECT_EQ(remainder, r) << width;
    }
}

TEST(KraboInteger, MontgomeryConstantInvertsTheModulus) {
    const int w = 256;
    Words p = wordsOfHex(refvals::kSecpP, w), nd(8), prod(8);
    tovra::krabo_mng_ndash({p.data()}, {nd.data()}, w);
    tovra::krabo_lower_mult(p.data(), nd.data(), prod.data(), w);
    EXPECT_EQ(prod, Words(8, 0xffffffffu));  // p * n' = -1 mod 2^256
}

TEST(KraboInteger, FieldOperationsMatchPythonIntegers) {
    const int w = 256;
    Words p = wordsOfHex(refvals::kSecpP, w);
    Words v = wordsOfHex(refvals::kFieldV, w), e = wordsOfHex(refvals::kFieldExp, w), out(8), mod(8);
    // A field value pairs a number with its modulus. The output has a modulus buffer of its own,
    // so the check on mod below proves that the power function fills it in.
    tovra::krabo_field f{{v.data()}, {p.data()}}, o{{out.data()}, {mod.data()}};

    tovra::krabo_field_pow(&f, {e.data()}, &o, w, w);
    EXPECT_EQ(hexOf(out, w), refvals::kFieldPowV);
    EXPECT_EQ(mod, p);

    Words zero(8, 0);
    // Any non-zero value to the power 0 is 1. The width of 17 is not a multiple of the 32-bit
    // word.
    tovra::krabo_field_pow(&f, {zero.data()}, &o, 17, w);
    EXPECT_EQ(hexOf(out, w), hexOf(wordsOfHex("01", w), w));

    // v^(p-2) is the inverse.
    Words pm2 = p;
    // The lowest word of p is 0xfffffc2f, so subtracting 2 needs no borrow. By Fermat v^(p-1) = 1,
    // which makes v^(p-2) the inverse of v.
    pm2[7] -= 2;
    tovra::krabo_field_pow(&f, {pm2.data()}, &o, w, w);
    EXPECT_EQ(hexOf(out, w), refvals::kFieldInvV);
    Words inv = v;
    tovra::krabo_field fi{{inv.data()}, {p.data()}};
    // Works in place: inv holds v before the call and its inverse afterwards, and multiplying by v
    // again has to give 1.
    tovra::krabo_field_inv(&fi, w, w);
    EXPECT_EQ(hexOf(inv, w), refvals::kFieldInvV);
    tovra::krabo_field_mult(&fi, {v.data()}, w);
    EXPECT_EQ(hexOf(inv, w), hexOf(wordsOfHex("01", w), w));

    // (p - 1) + 2 wraps to 1.
    Words pm1 = p, two = wordsOfHex("02", w);
    pm1[7] -= 1;
    tovra::krabo_field fa{{pm1.data()}, {p.data()}};
    // The plain sum is p + 1, which still fits in 256 bits, so the wrap comes from comparing with
    // p and not from a carry.
    tovra::krabo_field_add(&fa, {two.data()}, w);
    EXPECT_EQ(hexOf(pm1, w), hexOf(wordsOfHex("01", w), w));

    struct Root {
        const char* square;
        const char* root;
    } roots[] = {{"04", "02"}, {refvals::kFieldSquare, refvals::kFieldRoot}};
    for (const auto& r : roots) {
        Words sq = wordsOfHex(r.square, w), res(8);
        tovra::krabo_field fs{{sq.data()}, {p.data()}}, fr{{res.data()}, {p.data()}};
        tovra::krabo_field_sqrt(&fs, &fr, w);
        Words expect = wordsOfHex(r.root, w), negated(8);
        // Stores p - expect. A root and its negation have the same square, so either one is a
        // correct answer: for 4 these are 2 and p - 2.
        tovra::krabo_integer_minus_impl_result(p.data(), expect.data(), negated.data(), w);
        EXPECT_TRUE(res == expect || res == negated) << hexOf(res, w);
    }
}

TEST(KraboInteger, SquareRootWorksForAPrimeWithLargeTwoAdicity) {
    // p = 2^64 - 2^32 + 1 has p - 1 = 2^32 * (2^32 - 1): the Tonelli-Shanks loop
    // runs in full.
    const int w = 64;
    Words p = {0xffffffffu, 0x00000001u};
    for (uint32_t x : {3u, 12345u, 0xfedcba98u}) {
        // square of x mod p, by 128-bit arithmetic
        unsigned __int128 sq = (unsigned __int128)x * x % 0xffffffff00000001ull;
        // High word first, as everywhere in this layer: x = 12345 gives s = {0, 152399025}.
        Words s = {uint32_t(uint64_t(sq) >> 32), uint32_t(uint64_t(sq))}, res(2);
        tovra::krabo_field fs{{s.data()}, {p.data()}}, fr{{res.data()}, {p.data()}};
        tovra::krabo_field_sqrt(&fs, &fr, w);
        uint64_t root = (uint64_t(res[0]) << 32) | res[1];
        // Both roots count here as well; for x = 3 they are 3 and 0xfffffffefffffffe.
        EXPECT_TRUE(root == x || root == 0xffffffff00000001ull - x) << x << " -> " << root;
    }
}

}  // namespace
