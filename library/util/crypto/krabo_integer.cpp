/*
 * Does unsigned arithmetic on fixed-size word arrays, most significant word first, with widths
 * given in bits. Carry-level add, subtract, compare and shift routines carry a recursive
 * multiplier and a bitwise long division. On those stand two kinds of modular arithmetic:
 * Montgomery products, which need an odd modulus and the constants from krabo_mng_setup, and the
 * krabo_field functions, which take plain values and mostly reduce by division. krabo_field_pow
 * joins the two by converting in and out of Montgomery form itself, and krabo_field_sqrt is built
 * on it.
 */
#include "util/crypto/krabo_integer.h"

#include <cstring>

#include "util/crypto/krabo_words.h"

namespace tovra {
namespace {

using namespace krabo_words;

// Full product of n <= 3 words (the multipliers' base cases); out must not
// overlap a or b.
void schoolbook(const uint32_t* a, const uint32_t* b, uint32_t* out, int n) {
    for (int k = 0; k < 2 * n; ++k) out[k] = 0;
    for (int i = n - 1; i >= 0; --i) {
        uint64_t carry = 0;
        for (int j = n - 1; j >= 0; --j) {
            int k = i + j + 1;
            // Cannot overflow: (2^32 - 1)^2 + 2 (2^32 - 1) is exactly 2^64 - 1.
            uint64_t t = uint64_t(a[i]) * b[j] + out[k] + carry;
            out[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // The word just above this row, which no earlier row has reached: for n = 2, row i = 1
        // fills out[3] and out[2] and puts its carry in out[1].
        out[i] = static_cast<uint32_t>(carry);
    }
}

// Lower n words of the product, n <= 3.
void schoolbookLower(const uint32_t* a, const uint32_t* b, uint32_t* out, int n) {
    uint32_t full[6];
    schoolbook(a, b, full, n);
    copyWords(out, full + n, n);
}

// Bit i (0 = least significant) of an n-word array.
inline uint32_t bitOf(const uint32_t* x, int n, int i) { return (x[n - 1 - i / 32] >> (i % 32)) & 1u; }
// Bit 35 is bit 3 of the second word from the end, x[n - 2].
inline void setBit(uint32_t* x, int n, int i) { x[n - 1 - i / 32] |= 1u << (i % 32); }

}  // namespace

uint32_t krabo_integer_add_impl(uint32_t* x, const uint32_t* y, int width) {
    return krabo_integer_add_impl_result(x, y, x, width);
}

// Returns the carry out of the top word, 0 or 1. z may be x or y, since each word is read before
// it is written.
uint32_t krabo_integer_add_impl_result(const uint32_t* x, const uint32_t* y, uint32_t* z, int width) {
    uint64_t carry = 0;
    for (int i = wordsOf(width) - 1; i >= 0; --i) {
        uint64_t t = uint64_t(x[i]) + y[i] + carry;
        z[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    return static_cast<uint32_t>(carry);
}

void krabo_integer_add_uint32_impl(uint32_t* x, uint32_t v, int width) {
    uint64_t carry = v;
    // Stops as soon as the carry dies out; a carry out of the top word is dropped.
    for (int i = wordsOf(width) - 1; i >= 0 && carry; --i) {
        uint64_t t = uint64_t(x[i]) + carry;
        x[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
}

uint32_t krabo_integer_minus_impl(uint32_t* x, const uint32_t* y, int width) {
    return krabo_integer_minus_impl_result(x, y, x, width);
}

// Returns 1 when x < y, and z then holds x - y + 2^width. z may be x or y.
uint32_t krabo_integer_minus_impl_result(const uint32_t* x, const uint32_t* y, uint32_t* z, int width) {
    uint32_t borrow = 0;
    for (int i = wordsOf(width) - 1; i >= 0; --i) {
        uint64_t t = uint64_t(x[i]) - y[i] - borrow;
        z[i] = static_cast<uint32_t>(t);
        // A negative difference wraps around in 64 bits and sets bit 63: 0 - 1 stores ffffffff and
        // borrows 1.
        borrow = static_cast<uint32_t>(t >> 63);
    }
    return borrow;
}

int krabo_integer_cmp_impl(const uint32_t* x, const uint32_t* y, int width) {
    int n = wordsOf(width);
    for (int i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

uint32_t krabo_integer_lshift_impl(uint32_t* x, int s, int width) {
    int n = wordsOf(width);
    // Shifts outside 1 to 31 leave x unchanged; a shift by 0 would need x >> 32 below, which C++
    // leaves undefined.
    if (n == 0 || s < 1 || s > 31) return 0;
    uint32_t out = x[0] >> (32 - s);
    // Goes from the top word down, so x[i + 1] still has its old value when its high bits are
    // taken.
    for (int i = 0; i < n - 1; ++i) x[i] = (x[i] << s) | (x[i + 1] >> (32 - s));
    x[n - 1] <<= s;
    return out;
}

uint32_t* krabo_integer_init(krabo_integer x, uint32_t v, int width) {
    int n = wordsOf(width);
    if (n == 0) return x.words;
    zeroWords(x.words, n);
    x.words[n - 1] = v;
    return x.words;
}

uint32_t krabo_integer_add(krabo_integer x, krabo_integer y, int width) {
    return krabo_integer_add_impl(x.words, y.words, width);
}

// Leaves the absolute difference in x and returns true when the real result is negative: 3 - 5
// gives 2 and true.
bool krabo_integer_minus(krabo_integer x, krabo_integer y, int width) {
    if (krabo_integer_cmp_impl(x.words, y.words, width) >= 0) {
        krabo_integer_minus_impl(x.words, y.words, width);
        return false;
    }
    krabo_integer_minus_impl_result(y.words, x.words, x.words, width);
    return true;
}

int krabo_integer_cmp(krabo_integer x, krabo_integer y, int width) {
    return krabo_integer_cmp_impl(x.words, y.words, width);
}

uint32_t krabo_integer_lshift(krabo_integer x, int s, int width) {
    return krabo_integer_lshift_impl(x.words, s, width);
}

uint32_t krabo_integer_rshift(krabo_integer x, int s, int width) {
    int n = wordsOf(width);
    if (n == 0 || s < 1 || s > 31) return 0;
    uint32_t* w = x.words;
    // The dropped bits are the result; with s = 1 this is the lowest bit, which is how the
    // exponent and scalar loops read their bits.
    uint32_t out = w[n - 1] & ((1u << s) - 1);
    for (int i = n - 1; i > 0; --i) w[i] = (w[i] >> s) | (w[i - 1] << (32 - s));
    w[0] >>= s;
    return out;
}

// length counts bits and must fit in width; a shorter string is zero-extended at the top. The
// bytes 01 02 03 04 become the word 0x01020304.
void krabo_bin2integer(krabo_integer x, const unsigned char* bytes, int length, int width) {
    int n = wordsOf(width);
    zeroWords(x.words, n);
    int nb = length / 8;
    for (int j = 0; j < nb; ++j) {
        int pos = nb - 1 - j;  // byte position counted from the least significant end
        x.words[n - 1 - pos / 4] |= uint32_t(bytes[j]) << (8 * (pos % 4));
    }
}

// Writes the low length bits; higher words of x are ignored.
void krabo_integer2bin(unsigned char* bytes, krabo_integer x, int length, int width) {
    int n = wordsOf(width);
    int nb = length / 8;
    for (int j = 0; j < nb; ++j) {
        int pos = nb - 1 - j;
        bytes[j] = static_cast<unsigned char>(x.words[n - 1 - pos / 4] >> (8 * (pos % 4)));
    }
}

// Writes 2 n words to out, which must not overlap a or b, using three half-size products instead
// of four. The word count must halve evenly until it is 3 or less, as in 8, 4, 2 for 256 bits.
void krabo_karatsuba(const uint32_t* a, const uint32_t* b, uint32_t* out, int width) {
    int n = wordsOf(width);
    if (n <= 3) {
        schoolbook(a, b, out, n);
        return;
    }
    int hn = n / 2, h = width / 2;
    // High and low halves of the product go straight into out.
    krabo_karatsuba(a, b, out, h);
    krabo_karatsuba(a + hn, b + hn, out + n, h);

    uint32_t da[kKraboMaxWords / 2], db[kKraboMaxWords / 2];
    // The half differences are kept as magnitude and sign, because the arrays are unsigned.
    bool negA = krabo_integer_cmp_impl(a, a + hn, h) < 0;
    bool negB = krabo_integer_cmp_impl(b, b + hn, h) < 0;
    if (negA) krabo_integer_minus_impl_result(a + hn, a, da, h);
    else krabo_integer_minus_impl_result(a, a + hn, da, h);
    if (negB) krabo_integer_minus_impl_result(b + hn, b, db, h);
    else krabo_integer_minus_impl_result(b, b + hn, db, h);
    uint32_t m[kKraboMaxWords];
    krabo_karatsuba(da, db, m, h);

    // a_hi*b_lo + a_lo*b_hi = hi + lo - (a_hi - a_lo)(b_hi - b_lo), never negative.
    uint32_t middle[kKraboMaxWords];
    // top collects what overflows the n words of middle. In decimal, 23 * 45 has hi = 8, lo = 15
    // and (2 - 3)(4 - 5) = 1, so middle is 22 and the result 800 + 220 + 15 = 1035.
    int64_t top = krabo_integer_add_impl_result(out, out + n, middle, width);
    if (negA == negB) top -= krabo_integer_minus_impl(middle, m, width);
    else top += krabo_integer_add_impl(middle, m, width);

    // The middle term belongs half a width up, so it is added from out + hn; its overflow goes
    // into the top hn words and the lowest hn stay as they are.
    top += krabo_integer_add_impl(out + hn, middle, width);
    krabo_integer_add_uint32_impl(out, static_cast<uint32_t>(top), h);
}

// Product mod 2^width. The product of the high halves lies wholly above that and is skipped, and
// the cross products matter only in their lower halves. out may overlap the inputs, as it is
// written last.
void krabo_lower_mult(const uint32_t* a, const uint32_t* b, uint32_t* out, int width) {
    int n = wordsOf(width);
    if (n <= 3) {
        schoolbookLower(a, b, out, n);
        return;
    }
    int hn = n / 2, h = width / 2;
    uint32_t lo[kKraboMaxWords], t1[kKraboMaxWords / 2], t2[kKraboMaxWords / 2];
    krabo_karatsuba(a + hn, b + hn, lo, h);
    krabo_lower_mult(a, b + hn, t1, h);
    krabo_lower_mult(a + hn, b, t2, h);
    // Both go into the upper half of lo; their carries would fall beyond width and are dropped.
    krabo_integer_add_impl(lo, t1, h);
    krabo_integer_add_impl(lo, t2, h);
    copyWords(out, lo, n);
}

// A null high asks for the low half alone, which is cheaper. Both outputs may alias a or b.
void krabo_integer_mult(krabo_integer a, krabo_integer b, krabo_integer* high, krabo_integer low, int width) {
    int n = wordsOf(width);
    if (high) {
        uint32_t full[2 * kKraboMaxWords];
        krabo_karatsuba(a.words, b.words, full, width);
        copyWords(high->words, full, n);
        copyWords(low.words, full + n, n);
    } else {
        uint32_t lo[kKraboMaxWords];
        krabo_lower_mult(a.words, b.words, lo, width);
        copyWords(low.words, lo, n);
    }
}

// Long division one bit at a time: shift the next dividend bit into r, subtract the divisor if it
// fits, and set that quotient bit. For 13 / 5, r runs 1, 3, 6 - 5 = 1, 3, leaving quotient 2 and
// remainder 3. high may be null when dividend_bits does not exceed width.
void krabo_integer_div(const krabo_integer* high, krabo_integer low, krabo_integer divisor,
                       krabo_integer* quotient, krabo_integer remainder, int dividend_bits,
                       int divisor_bits, int width) {
    int n = wordsOf(width);
    // Remainder register of divisor_bits + 32 bits, right-aligned.
    int rn = (divisor_bits + 31) / 32 + 1;
    // r needs the extra word because a remainder just below the divisor is doubled before the
    // comparison.
    uint32_t r[kKraboMaxWords + 2], d[kKraboMaxWords + 2], q[kKraboMaxWords];
    zeroWords(r, rn);
    zeroWords(d, rn);
    zeroWords(q, n);
    for (int i = 0; i < divisor_bits; ++i)
        if (bitOf(divisor.words, n, i)) setBit(d, rn, i);

    for (int i = dividend_bits - 1; i >= 0; --i) {
        uint32_t bit = i < width ? bitOf(low.words, n, i) : bitOf(high->words, n, i - width);
        krabo_integer_lshift_impl(r, 1, rn * 32);
        r[rn - 1] |= bit;
        if (krabo_integer_cmp_impl(r, d, rn * 32) >= 0) {
            krabo_integer_minus_impl(r, d, rn * 32);
            // Quotient bits from width upwards have no place in q and are lost; the callers with
            // longer dividends want just the remainder.
            if (i < width) setBit(q, n, i);
        }
    }
    // Written last: the outputs may alias the dividend.
    if (quotient) copyWords(quotient->words, q, n);
    zeroWords(remainder.words, n);
    int keep = rn < n ? rn : n;
    copyWords(remainder.words + n - keep, r + rn - keep, keep);
}

// Finds n_dash with p n_dash = -1 mod 2^width, for odd p. Wherever the running sum has a 0 as its
// lowest bit, adding p makes it 1, so the product ends in all ones. With p = 5 and 4 bits, bits 0
// and 1 get set: n_dash = 3 and 3 * 5 = 15 = 1111 binary.
void krabo_mng_ndash(krabo_integer p, krabo_integer n_dash, int width) {
    int n = wordsOf(width);
    // t carries one extra top word for the sum t + p.
    uint32_t t[kKraboMaxWords + 1], pp[kKraboMaxWords + 1], result[kKraboMaxWords];
    zeroWords(t, n + 1);
    pp[0] = 0;
    copyWords(pp + 1, p.words, n);
    zeroWords(result, n);
    for (int i = 0; i < width; ++i) {
        if ((t[n] & 1u) == 0) {
            krabo_integer_add_impl(t, pp, (n + 1) * 32);
            setBit(result, n, i);
        }
        krabo_integer rec{t};
        krabo_integer_rshift(rec, 1, (n + 1) * 32);
    }
    copyWords(n_dash.words, result, n);
}

void krabo_mng_setup(krabo_integer p, krabo_integer n_dash, krabo_integer r_mod_p, krabo_integer r2_mod_p,
                     int width) {
    int n = wordsOf(width);
    krabo_mng_ndash(p, n_dash, width);
    uint32_t zero[kKraboMaxWords], high[kKraboMaxWords], sq[2 * kKraboMaxWords];
    zeroWords(zero, n);
    zeroWords(high, n);
    high[n - 1] = 1;  // the dividend 2^width
    krabo_integer hi{high};
    // The dividend length reaches one word past width to include the single set bit at position
    // width.
    krabo_integer_div(&hi, krabo_integer{zero}, p, nullptr, r_mod_p, width + 32, width, width);
    krabo_karatsuba(r_mod_p.words, r_mod_p.words, sq, width);
    krabo_integer sqHigh{sq};
    krabo_integer_div(&sqHigh, krabo_integer{sq + n}, p, nullptr, r2_mod_p, 2 * width, width, width);
}

// Needs x and y below p, so that one subtraction is enough. If the sum overflowed, the subtraction
// wraps back: in 4 bits with p = 13, 9 + 8 leaves 1 and a carry, and 1 - 13 wraps to 4 = 17 - 13.
void krabo_mng_add(uint32_t* x, const uint32_t* y, krabo_integer p, int width) {
    uint32_t sum[kKraboMaxWords];
    uint32_t carry = krabo_integer_add_impl_result(x, y, sum, width);
    if (!carry && krabo_integer_cmp_impl(sum, p.words, width) < 0) {
        copyWords(x, sum, wordsOf(width));
    } else {
        krabo_integer_minus_impl_result(sum, p.words, x, width);
    }
}

void krabo_mng_minus(uint32_t* x, const uint32_t* y, krabo_integer p, int width) {
    if (krabo_integer_cmp_impl(x, y, width) >= 0) {
        krabo_integer_minus_impl(x, y, width);
    } else {
        uint32_t t[kKraboMaxWords];
        // Adds p - y to x, which stays below p and cannot carry: for p = 13, 3 - 5 becomes 3 + 8 =
        // 11.
        krabo_integer_minus_impl_result(p.words, y, t, width);
        krabo_integer_add_impl(x, t, width);
    }
}

// Montgomery product a b / R mod p, R = 2^width. Adding m p clears the low half of t, so the high
// half is the quotient by R. With p = 13, R = 16, n_dash = 11, a = 7, b = 9: t = 63, m = 15 * 11
// mod 16 = 5, and (63 + 65) / 16 = 8.
void krabo_mng_mult(const uint32_t* a, const uint32_t* b, krabo_integer p, krabo_integer n_dash,
                    uint32_t* out, int width) {
    int n = wordsOf(width);
    uint32_t t[2 * kKraboMaxWords], u[2 * kKraboMaxWords], m[kKraboMaxWords];
    krabo_karatsuba(a, b, t, width);
    krabo_lower_mult(t + n, n_dash.words, m, width);
    krabo_karatsuba(m, p.words, u, width);
    uint32_t carry = krabo_integer_add_impl(t, u, 2 * width);
    // t now means its high half. One subtraction suffices as long as a b < p R, so one factor may
    // be unreduced if the other is below p.
    if (carry || krabo_integer_cmp_impl(t, p.words, width) >= 0) krabo_integer_minus_impl(t, p.words, width);
    copyWords(out, t, n);
}

void krabo_field_add(krabo_field* f, krabo_integer y, int width) {
    int n = wordsOf(width);
    uint32_t sum[kKraboMaxWords], high[kKraboMaxWords];
    zeroWords(high, n);
    // The carry becomes bit width of the dividend, so operands need not be below the modulus.
    high[n - 1] = krabo_integer_add_impl_result(f->value.words, y.words, sum, width);
    krabo_integer hi{high};
    krabo_integer_div(&hi, krabo_integer{sum}, f->modulus, nullptr, f->value, width + 32, width, width);
}

// Reduces the full double-width product by division, so it takes unreduced operands and an even
// modulus too.
void krabo_field_mult(krabo_field* f, krabo_integer y, int width) {
    int n = wordsOf(width);
    uint32_t prod[2 * kKraboMaxWords];
    krabo_karatsuba(f->value.words, y.words, prod, width);
    krabo_integer hi{prod};
    krabo_integer_div(&hi, krabo_integer{prod + n}, f->modulus, nullptr, f->value, 2 * width, width, width);
}

// Gives a true inverse only when value and modulus share no factor; value 0 returns 0. For 3 mod 7
// the quotients are 2 and 3, t0 ends as 2 with negative sign, and the result is 7 - 2 = 5.
void krabo_field_inv(krabo_field* f, int bits, int width) {
    int n = wordsOf(width);
    krabo_integer_div(nullptr, f->value, f->modulus, nullptr, f->value, bits, bits, width);

    // Extended Euclid on (p, value); the coefficients alternate in sign, so
    // only their magnitudes are kept and the sign follows the step parity.
    uint32_t r0[kKraboMaxWords], r1[kKraboMaxWords], t0[kKraboMaxWords], t1[kKraboMaxWords];
    uint32_t q[kKraboMaxWords], rem[kKraboMaxWords], prod[kKraboMaxWords];
    copyWords(r0, f->modulus.words, n);
    copyWords(r1, f->value.words, n);
    zeroWords(t0, n);
    krabo_integer_init(krabo_integer{t1}, 1, width);
    bool neg0 = true, neg1 = false;
    while (!isZero(r1, n)) {
        krabo_integer qi{q};
        krabo_integer_div(nullptr, krabo_integer{r0}, krabo_integer{r1}, &qi, krabo_integer{rem}, width, width,
                          width);
        copyWords(r0, r1, n);
        copyWords(r1, rem, n);
        // The coefficients never exceed the modulus in magnitude, so the low half is the whole
        // product.
        krabo_lower_mult(q, t1, prod, width);
        krabo_integer_add_impl(prod, t0, width);
        copyWords(t0, t1, n);
        copyWords(t1, prod, n);
        neg0 = neg1;
        neg1 = !neg1;
    }
    if (neg0 && !isZero(t0, n)) krabo_integer_minus_impl_result(f->modulus.words, t0, f->value.words, width);
    else copyWords(f->value.words, t0, n);
}

// f and e are left unchanged, so krabo_field_sqrt can reuse one exponent. The modulus must be odd.
// Exponent 0 gives 1.
void krabo_field_pow(const krabo_field* f, krabo_integer e, krabo_field* out, int exponent_bits, int width) {
    int n = wordsOf(width);
    if (exponent_bits > width) exponent_bits = width;
    uint32_t nd[kKraboMaxWords], rModP[kKraboMaxWords], r2[kKraboMaxWords];
    krabo_integer p = f->modulus;
    krabo_mng_setup(p, krabo_integer{nd}, krabo_integer{rModP}, krabo_integer{r2}, width);

    uint32_t base[kKraboMaxWords], acc[kKraboMaxWords], exp[kKraboMaxWords], one[kKraboMaxWords];
    krabo_mng_mult(f->value.words, r2, p, krabo_integer{nd}, base, width);
    copyWords(acc, rModP, n);
    copyWords(exp, e.words, n);
    // One product and one squaring per bit, whatever its value.
    for (int i = 0; i < exponent_bits; ++i) {
        uint32_t bit = krabo_integer_rshift(krabo_integer{exp}, 1, width);
        // rModP stands for 1 in Montgomery form, so a 0 bit leaves acc as it was. For exponent 5,
        // acc takes x at bit 0 and x^4 at bit 2.
        krabo_mng_mult(acc, bit ? base : rModP, p, krabo_integer{nd}, acc, width);
        krabo_mng_mult(base, base, p, krabo_integer{nd}, base, width);
    }
    krabo_integer_init(krabo_integer{one}, 1, width);
    krabo_mng_mult(acc, one, p, krabo_integer{nd}, out->value.words, width);
    // Without a modulus of its own, out shares the storage of f's modulus; otherwise the words are
    // copied over.
    if (out->modulus.words == nullptr) out->modulus = f->modulus;
    else if (out->modulus.words != f->modulus.words) copyWords(out->modulus.words, f->modulus.words, n);
}

// Tonelli-Shanks square root. Needs an odd prime modulus and a square in f, and gives one of the
// two roots; callers choose the sign.
void krabo_field_sqrt(const krabo_field* f, krabo_field* out, int width) {
    int n = wordsOf(width);
    krabo_integer p = f->modulus;
    uint32_t pm1[kKraboMaxWords], half[kKraboMaxWords], q[kKraboMaxWords], tmp[kKraboMaxWords];
    uint32_t one[kKraboMaxWords], z[kKraboMaxWords], t[kKraboMaxWords];
    krabo_integer_init(krabo_integer{one}, 1, width);
    // p - 1 halved is the exponent of Euler's criterion, which gives 1 for nonzero squares.
    krabo_integer_minus_impl_result(p.words, one, pm1, width);
    copyWords(half, pm1, n);
    krabo_integer_rshift(krabo_integer{half}, 1, width);

    // Smallest non-residue from 2 upwards (Euler's criterion); bounded so a
    // modulus that is not prime cannot spin forever.
    krabo_field zf{krabo_integer{z}, p}, tf{krabo_integer{t}, p};
    for (uint32_t cand = 2; cand < 65536; ++cand) {
        krabo_integer_init(krabo_integer{z}, cand, width);
        krabo_field_pow(&zf, krabo_integer{half}, &tf, width, width);
        if (!isOne(t, n)) break;
    }

    // p - 1 = q * 2^s, q odd.
    copyWords(q, pm1, n);
    int s = 0;
    while (!isZero(q, n) && (q[n - 1] & 1u) == 0) {
        krabo_integer_rshift(krabo_integer{q}, 1, width);
        ++s;
    }

    uint32_t c[kKraboMaxWords], r[kKraboMaxWords], ainv[kKraboMaxWords], d[kKraboMaxWords];
    krabo_field cf{krabo_integer{c}, p}, rf{krabo_integer{r}, p}, af{krabo_integer{ainv}, p}, df{krabo_integer{d}, p};
    // c has order 2^s and supplies the corrections below.
    krabo_field_pow(&zf, krabo_integer{q}, &cf, width, width);
    copyWords(tmp, q, n);
    krabo_integer_add_uint32_impl(tmp, 1, width);
    krabo_integer_rshift(krabo_integer{tmp}, 1, width);
    // First guess a^((q + 1) / 2), whose square is a times a^q. When p mod 4 is 3, s is 1, the
    // loop below does not run and this is already the root.
    krabo_field_pow(f, krabo_integer{tmp}, &rf, width, width);
    copyWords(ainv, f->value.words, n);
    krabo_field_inv(&af, width, width);

    // Each pass tests r^2 / a raised to 2^(s - 1 - i) and multiplies r by c if that is not 1, then
    // squares c. For p = 13, a = 10: q = 3, s = 2, c = 8, r = 9; the test gives 12, so r = 72 mod
    // 13 = 7, and 49 mod 13 = 10.
    for (int i = 1; i < s; ++i) {
        copyWords(d, r, n);
        krabo_field_mult(&df, krabo_integer{r}, width);
        krabo_field_mult(&df, krabo_integer{ainv}, width);
        for (int k = 0; k < s - 1 - i; ++k) {
            copyWords(tmp, d, n);
            krabo_field_mult(&df, krabo_integer{tmp}, width);
        }
        if (!isOne(d, n)) krabo_field_mult(&rf, krabo_integer{c}, width);
        copyWords(tmp, c, n);
        krabo_field_mult(&cf, krabo_integer{tmp}, width);
    }
    copyWords(out->value.words, r, n);
}

}  // namespace tovra
