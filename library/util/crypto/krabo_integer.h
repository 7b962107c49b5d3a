// Fixed-width unsigned integers for the public-key primitives: word arrays,
// most significant word first, widths in bits (multiples of 32). Every
// temporary lives on the stack; nothing allocates and nothing reports errors.
#pragma once

#include <cstdint>

namespace tovra {

// Largest operand width the stack temporaries are sized for.
constexpr int kKraboMaxBits = 4096;
constexpr int kKraboMaxWords = kKraboMaxBits / 32;

struct krabo_integer {
    uint32_t* words;
};

// value and modulus share one width; field routines replace value in place.
struct krabo_field {
    krabo_integer value;
    krabo_integer modulus;
};

// Raw word arrays.
uint32_t krabo_integer_add_impl(uint32_t* x, const uint32_t* y, int width);
uint32_t krabo_integer_add_impl_result(const uint32_t* x, const uint32_t* y, uint32_t* z, int width);
void krabo_integer_add_uint32_impl(uint32_t* x, uint32_t v, int width);
uint32_t krabo_integer_minus_impl(uint32_t* x, const uint32_t* y, int width);
uint32_t krabo_integer_minus_impl_result(const uint32_t* x, const uint32_t* y, uint32_t* z, int width);
int krabo_integer_cmp_impl(const uint32_t* x, const uint32_t* y, int width);
// 1 <= s <= 31; returns the bits shifted out at the top.
uint32_t krabo_integer_lshift_impl(uint32_t* x, int s, int width);

// The same on records.
uint32_t* krabo_integer_init(krabo_integer x, uint32_t v, int width);
uint32_t krabo_integer_add(krabo_integer x, krabo_integer y, int width);
// x := |x - y|; true when y > x.
bool krabo_integer_minus(krabo_integer x, krabo_integer y, int width);
int krabo_integer_cmp(krabo_integer x, krabo_integer y, int width);
uint32_t krabo_integer_lshift(krabo_integer x, int s, int width);
// 1 <= s <= 31; returns the bits shifted out at the bottom.
uint32_t krabo_integer_rshift(krabo_integer x, int s, int width);
// length in bits (a multiple of 8, at most width); big-endian bytes.
void krabo_bin2integer(krabo_integer x, const unsigned char* bytes, int length, int width);
void krabo_integer2bin(unsigned char* bytes, krabo_integer x, int length, int width);

// Products; width is 32, 64 or 96 times a power of two.
void krabo_karatsuba(const uint32_t* a, const uint32_t* b, uint32_t* out, int width);
void krabo_lower_mult(const uint32_t* a, const uint32_t* b, uint32_t* out, int width);
// high may be null: then only the lower product is formed.
void krabo_integer_mult(krabo_integer a, krabo_integer b, krabo_integer* high, krabo_integer low, int width);
// Dividend: the low dividend_bits - width bits of high followed by low (or the
// low dividend_bits bits of low when dividend_bits <= width; high may then be
// null). quotient may be null. remainder gets width bits.
void krabo_integer_div(const krabo_integer* high, krabo_integer low, krabo_integer divisor,
                       krabo_integer* quotient, krabo_integer remainder, int dividend_bits,
                       int divisor_bits, int width);

// Montgomery arithmetic modulo an odd p, R = 2^width; operands below p.
void krabo_mng_ndash(krabo_integer p, krabo_integer n_dash, int width);
void krabo_mng_add(uint32_t* x, const uint32_t* y, krabo_integer p, int width);
void krabo_mng_minus(uint32_t* x, const uint32_t* y, krabo_integer p, int width);
// n_dash, R mod p and R^2 mod p for an odd p: what every Montgomery user
// needs before its first product.
void krabo_mng_setup(krabo_integer p, krabo_integer n_dash, krabo_integer r_mod_p, krabo_integer r2_mod_p,
                     int width);
// out := a * b / R mod p; out may alias a or b.
void krabo_mng_mult(const uint32_t* a, const uint32_t* b, krabo_integer p, krabo_integer n_dash,
                    uint32_t* out, int width);

// Field operations modulo f.modulus.
void krabo_field_add(krabo_field* f, krabo_integer y, int width);
void krabo_field_mult(krabo_field* f, krabo_integer y, int width);
void krabo_field_inv(krabo_field* f, int bits, int width);
void krabo_field_pow(const krabo_field* f, krabo_integer e, krabo_field* out, int exponent_bits, int width);
void krabo_field_sqrt(const krabo_field* f, krabo_field* out, int width);

}  // namespace tovra
