// Point arithmetic on short Weierstrass curves y^2 = x^3 + a x + b over a
// prime field, and the public-key primitives on top of it. Byte strings are
// width / 8 bytes, big-endian; a point is two such strings.
#pragma once

#include <cstdint>

#include "util/crypto/krabo_integer.h"

namespace tovra {

// Jacobian coordinates (x = X/Z^2, y = Y/Z^3) in Montgomery form; Z = 0 is
// the point at infinity.
struct krabo_ec_point {
    uint32_t X[kKraboMaxWords];
    uint32_t Y[kKraboMaxWords];
    uint32_t Z[kKraboMaxWords];
};

struct krabo_ec_prm {
    uint32_t a[kKraboMaxWords];  // Montgomery form
    uint32_t p[kKraboMaxWords];
    uint32_t n_dash[kKraboMaxWords];
    int width;
};

void krabo_ec_double(krabo_ec_point* P, const krabo_ec_prm* prm);
void krabo_ec_add(krabo_ec_point* P, const krabo_ec_point* Q, const krabo_ec_prm* prm);

// (out_x, out_y) := k1 (x1, y1) + k2 (x2, y2), affine, normal form. The second
// pair is absent when x2.words is null. Infinity comes out as (0, 0).
void krabo_ec_mult(krabo_integer x1, krabo_integer y1, krabo_integer k1, krabo_integer x2, krabo_integer y2,
                   krabo_integer k2, krabo_integer a, krabo_integer p, krabo_integer out_x, krabo_integer out_y,
                   int width);

// True when (x, y) has coordinates below p, is not (0, 0) and satisfies the
// curve equation.
bool krabo_ec_on_curve(const unsigned char* x, const unsigned char* y, const unsigned char* a,
                       const unsigned char* b, const unsigned char* p, int width);

// out := d Q; the peer point is taken as given (check it with krabo_ec_on_curve).
void krabo_ecdh(unsigned char* out_x, unsigned char* out_y, const unsigned char* d, const unsigned char* qx,
                const unsigned char* qy, const unsigned char* a, const unsigned char* p, int width);
void krabo_ecdsa_pubkey(unsigned char* out_x, unsigned char* out_y, const unsigned char* d,
                        const unsigned char* gx, const unsigned char* gy, const unsigned char* a,
                        const unsigned char* p, int width);
// out := r || s; false when r or s is 0 (pick another k).
bool krabo_ecdsa_sign(unsigned char* out, const unsigned char* e, const unsigned char* d, const unsigned char* k,
                      const unsigned char* gx, const unsigned char* gy, const unsigned char* a,
                      const unsigned char* p, const unsigned char* n, int width);
// 0 for a valid signature; 2 bad width or Q = (0, 0); 3 Q off the curve;
// 4 n Q not at infinity; 5 r or s outside 1 .. n - 1; -1 or 1 mismatch.
int krabo_ecdsa_verify(const unsigned char* e, const unsigned char* sig, const unsigned char* qx,
                       const unsigned char* qy, const unsigned char* gx, const unsigned char* gy,
                       const unsigned char* a, const unsigned char* b, const unsigned char* p,
                       const unsigned char* n, int width);
// SEC 1 point decoding: prefix 0x04 carries y; any other prefix is a
// compressed encoding with the parity of its lowest bit.
void krabo_ec_decompress(unsigned char* out_x, unsigned char* out_y, const unsigned char* in,
                         const unsigned char* a, const unsigned char* b, const unsigned char* p, int width);
void krabo_rsa(unsigned char* out, const unsigned char* m, const unsigned char* e, const unsigned char* n,
               int width);
void krabo_dh(unsigned char* out, const unsigned char* x, const unsigned char* g, const unsigned char* p,
              int width);

}  // namespace tovra
