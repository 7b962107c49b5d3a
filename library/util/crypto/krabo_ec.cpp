/*
 * Multiplies curve points by scalars and builds key agreement, signing, verification and point
 * decoding on that, with a modular power for the RSA and DH calls. The byte-level functions load
 * their strings into fixed word arrays, compute, and store the result back as bytes. krabo_ec_mult
 * is the centre: it converts affine input to Jacobian Montgomery form, drives krabo_ec_add and
 * krabo_ec_double, and converts back. Arithmetic modulo the group order n stays in normal form and
 * goes through the krabo_field functions instead.
 */
#include "util/crypto/krabo_ec.h"

#include <cstring>

#include "util/crypto/krabo_words.h"

namespace tovra {
namespace {

// One integer with its own storage, uninitialised until something is loaded. i() is a view of w,
// so a callee given it writes into this Num, and the view must not outlive it.
struct Num {
    uint32_t w[kKraboMaxWords];
    krabo_integer i() { return krabo_integer{w}; }
};

using namespace krabo_words;

// Copies the words in use only: the arrays are sized for the widest curve.
void copyPoint(krabo_ec_point* dst, const krabo_ec_point* src, int n) {
    copyWords(dst->X, src->X, n);
    copyWords(dst->Y, src->Y, n);
    copyWords(dst->Z, src->Z, n);
}

// Montgomery helpers bound to one curve.
struct Field {
    // Not copied: prm must outlive the Field, and p, n_dash and width must be filled in before the
    // first mul.
    const krabo_ec_prm* prm;
    krabo_integer p() const { return krabo_integer{const_cast<uint32_t*>(prm->p)}; }
    krabo_integer nd() const { return krabo_integer{const_cast<uint32_t*>(prm->n_dash)}; }
    // Gives a b / 2^width mod p. out may be a or b, since the product is built in separate arrays
    // and copied out last.
    void mul(uint32_t* out, const uint32_t* a, const uint32_t* b) const {
        krabo_mng_mult(a, b, p(), nd(), out, prm->width);
    }
    // add and sub work in place and need both operands below p.
    void add(uint32_t* x, const uint32_t* y) const { krabo_mng_add(x, y, p(), prm->width); }
    void sub(uint32_t* x, const uint32_t* y) const { krabo_mng_minus(x, y, p(), prm->width); }
};

// x := x mod m for width-bit x.
void reduce(uint32_t* x, const uint32_t* m, int width) {
    // Passing x as both dividend and remainder works because the division writes its outputs last.
    krabo_integer_div(nullptr, krabo_integer{x}, krabo_integer{const_cast<uint32_t*>(m)}, nullptr, krabo_integer{x},
                      width, width, width);
}

void load(Num& x, const unsigned char* bytes, int width) { krabo_bin2integer(x.i(), bytes, width, width); }
void store(unsigned char* bytes, Num& x, int width) { krabo_integer2bin(bytes, x.i(), width, width); }

// y^2 and x^3 + a x + b, both mod p, in normal form.
void curveSides(Num& lhs, Num& rhs, Num& x, Num& y, Num& a, Num& b, Num& p, int width) {
    int n = wordsOf(width);
    copyWords(lhs.w, y.w, n);
    krabo_field fl{lhs.i(), p.i()};
    krabo_field_mult(&fl, y.i(), width);
    // Evaluated as (x x + a) x + b. With x = 3, a = 2, b = 5, p = 17: 9, then 11, then 33 mod 17 =
    // 16, then 21 mod 17 = 4, the same as 38 mod 17.
    copyWords(rhs.w, x.w, n);
    krabo_field fr{rhs.i(), p.i()};
    krabo_field_mult(&fr, x.i(), width);
    krabo_field_add(&fr, a.i(), width);
    krabo_field_mult(&fr, x.i(), width);
    krabo_field_add(&fr, b.i(), width);
}

}  // namespace

// Doubles P in place. A point with Y = 0 comes out with Z = 0, that is infinity, without a special
// case.
void krabo_ec_double(krabo_ec_point* P, const krabo_ec_prm* prm) {
    int n = wordsOf(prm->width);
    if (isZero(P->Z, n)) return;
    Field F{prm};
    Num y2, s, z2, m, t, x2, y4;
    F.mul(y2.w, P->Y, P->Y);
    F.mul(s.w, P->X, y2.w);
    F.add(s.w, s.w);
    F.add(s.w, s.w);  // S = 4 X Y^2
    F.mul(z2.w, P->Z, P->Z);
    F.mul(t.w, z2.w, z2.w);
    F.mul(t.w, t.w, prm->a);  // a Z^4
    F.mul(x2.w, P->X, P->X);
    copyWords(m.w, x2.w, n);
    F.add(m.w, x2.w);
    F.add(m.w, x2.w);
    F.add(m.w, t.w);  // M = 3 X^2 + a Z^4
    // Z' = 2 Y Z before Y is overwritten.
    F.mul(P->Z, P->Y, P->Z);
    F.add(P->Z, P->Z);
    F.mul(P->X, m.w, m.w);
    F.sub(P->X, s.w);
    F.sub(P->X, s.w);  // X' = M^2 - 2 S
    F.mul(y4.w, y2.w, y2.w);
    F.add(y4.w, y4.w);
    F.add(y4.w, y4.w);
    F.add(y4.w, y4.w);  // 8 Y^4
    // s becomes S - X', so X' must be final here; the old Y is no longer needed, as y2 and s were
    // taken from it earlier.
    F.sub(s.w, P->X);
    F.mul(P->Y, m.w, s.w);
    F.sub(P->Y, y4.w);  // Y' = M (S - X') - 8 Y^4
}

// Adds Q into P. The general formula at the end fails for equal points, opposite points and
// infinity, so those cases are sorted out first.
void krabo_ec_add(krabo_ec_point* P, const krabo_ec_point* Q, const krabo_ec_prm* prm) {
    int n = wordsOf(prm->width);
    // Identical words mean the same point, for which the general formula would yield H = 0 and a
    // false infinity. Two identical infinities also land here, and the doubling leaves them as
    // they are.
    if (equalWords(P->X, Q->X, n) && equalWords(P->Y, Q->Y, n) && equalWords(P->Z, Q->Z, n)) {
        krabo_ec_double(P, prm);
        return;
    }
    if (isZero(P->Z, n)) {
        copyPoint(P, Q, n);
        return;
    }
    if (isZero(Q->Z, n)) return;
    Field F{prm};
    Num z1s, z2s, u1, u2, s1, s2;
    // Brings both points to a common denominator: U1 = X1 Z2^2, U2 = X2 Z1^2, S1 = Y1 Z2^3, S2 =
    // Y2 Z1^3. Plain word comparison is then enough, because Montgomery products are fully reduced
    // below p.
    F.mul(z1s.w, P->Z, P->Z);
    F.mul(z2s.w, Q->Z, Q->Z);
    F.mul(u1.w, P->X, z2s.w);
    F.mul(u2.w, Q->X, z1s.w);
    F.mul(s1.w, P->Y, z2s.w);
    F.mul(s1.w, s1.w, Q->Z);
    F.mul(s2.w, Q->Y, z1s.w);
    F.mul(s2.w, s2.w, P->Z);
    // Same x: with the same y it is one point written with different Z, so double; otherwise the
    // points are opposite and the sum is infinity.
    if (equalWords(u1.w, u2.w, n)) {
        if (equalWords(s1.w, s2.w, n)) {
            krabo_ec_double(P, prm);
        } else {
            std::memset(P->X, 0, sizeof(uint32_t) * n);
            std::memset(P->Y, 0, sizeof(uint32_t) * n);
            std::memset(P->Z, 0, sizeof(uint32_t) * n);
        }
        return;
    }
    Num h, r, h2, h3, u1h2, t;
    // H = U2 - U1 and R = S2 - S1; H is not zero past the check above.
    copyWords(h.w, u2.w, n);
    F.sub(h.w, u1.w);
    copyWords(r.w, s2.w, n);
    F.sub(r.w, s1.w);
    F.mul(h2.w, h.w, h.w);
    F.mul(h3.w, h2.w, h.w);
    F.mul(u1h2.w, u1.w, h2.w);
    F.mul(P->X, r.w, r.w);
    F.sub(P->X, h3.w);
    F.sub(P->X, u1h2.w);
    F.sub(P->X, u1h2.w);  // X3 = R^2 - H^3 - 2 U1 H^2
    copyWords(t.w, u1h2.w, n);
    F.sub(t.w, P->X);
    F.mul(P->Y, r.w, t.w);
    F.mul(t.w, s1.w, h3.w);
    F.sub(P->Y, t.w);  // Y3 = R (U1 H^2 - X3) - S1 H^3
    // The old Z1 is last needed here; z1s and s2 were computed from it before.
    F.mul(P->Z, P->Z, Q->Z);
    F.mul(P->Z, P->Z, h.w);  // Z3 = H Z1 Z2
}

// Works from the lowest scalar bit up: t1 holds 2^i (x1, y1) and acc gathers the multiples whose
// bit is set. For k1 = 5, acc becomes P at bit 0, stays at bit 1, and takes 4 P at bit 2, giving 5
// P.
void krabo_ec_mult(krabo_integer x1, krabo_integer y1, krabo_integer k1, krabo_integer x2, krabo_integer y2,
                   krabo_integer k2, krabo_integer a, krabo_integer p, krabo_integer out_x, krabo_integer out_y,
                   int width) {
    int n = wordsOf(width);
    bool second = x2.words != nullptr && y2.words != nullptr && k2.words != nullptr;
    krabo_ec_prm prm;
    prm.width = width;
    copyWords(prm.p, p.words, n);
    Num rModP, r2;
    // Has to precede every F.mul, which reads the n_dash set here. rModP is 1 in Montgomery form,
    // r2 the factor that converts into it.
    krabo_mng_setup(p, krabo_integer{prm.n_dash}, rModP.i(), r2.i(), width);
    Field F{&prm};
    // Multiplying by R^2 and dividing by R = 2^width leaves a R mod p, the Montgomery form.
    F.mul(prm.a, a.words, r2.w);

    krabo_ec_point acc, t1, t2, s;
    // All zeros, so Z = 0: the sum starts at infinity.
    std::memset(acc.X, 0, sizeof(uint32_t) * n);
    std::memset(acc.Y, 0, sizeof(uint32_t) * n);
    std::memset(acc.Z, 0, sizeof(uint32_t) * n);
    F.mul(t1.X, x1.words, r2.w);
    F.mul(t1.Y, y1.words, r2.w);
    copyWords(t1.Z, rModP.w, n);
    if (second) {
        F.mul(t2.X, x2.words, r2.w);
        F.mul(t2.Y, y2.words, r2.w);
        copyWords(t2.Z, rModP.w, n);
    }
    Num e1, e2;
    // The loop shifts the scalars away, so it works on copies; krabo_ecdsa_sign still needs its K
    // afterwards.
    copyWords(e1.w, k1.words, n);
    if (second) copyWords(e2.w, k2.words, n);

    // One addition and one doubling per scalar bit, whatever its value.
    for (int i = 0; i < width; ++i) {
        copyPoint(&s, &acc, n);
        krabo_ec_add(&s, &t1, &prm);
        // The shift returns the bit it drops, the lowest one left; the sum in s is kept only when
        // that bit is 1.
        if (krabo_integer_rshift(e1.i(), 1, width)) copyPoint(&acc, &s, n);
        krabo_ec_double(&t1, &prm);
        if (second) {
            copyPoint(&s, &acc, n);
            krabo_ec_add(&s, &t2, &prm);
            if (krabo_integer_rshift(e2.i(), 1, width)) copyPoint(&acc, &s, n);
            krabo_ec_double(&t2, &prm);
        }
    }

    // Affine: x = X / Z^2, y = Y / Z^3; Z = 0 gives (0, 0).
    Num one, zi, zi2, zi3;
    krabo_integer_init(one.i(), 1, width);
    // A Montgomery product with plain 1 takes Z back to normal form, which krabo_field_inv needs;
    // the product with r2 converts the inverse again. The inverse of 0 comes out as 0, which makes
    // infinity (0, 0).
    F.mul(zi.w, acc.Z, one.w);
    krabo_field inv{zi.i(), p};
    krabo_field_inv(&inv, width, width);
    F.mul(zi.w, zi.w, r2.w);
    F.mul(zi2.w, zi.w, zi.w);
    F.mul(zi3.w, zi2.w, zi.w);
    F.mul(out_x.words, acc.X, zi2.w);
    F.mul(out_x.words, out_x.words, one.w);
    F.mul(out_y.words, acc.Y, zi3.w);
    F.mul(out_y.words, out_y.words, one.w);
}

bool krabo_ec_on_curve(const unsigned char* x, const unsigned char* y, const unsigned char* a,
                       const unsigned char* b, const unsigned char* p, int width) {
    // Checked before any load, because a Num holds at most kKraboMaxWords words.
    if (width < 32 || width > kKraboMaxBits) return false;
    int n = wordsOf(width);
    Num X, Y, A, B, P, lhs, rhs;
    load(X, x, width);
    load(Y, y, width);
    load(A, a, width);
    load(B, b, width);
    load(P, p, width);
    // (0, 0) is how krabo_ec_mult reports infinity, so it cannot also count as a point.
    if (isZero(X.w, n) && isZero(Y.w, n)) return false;
    if (krabo_integer_cmp_impl(X.w, P.w, width) >= 0 || krabo_integer_cmp_impl(Y.w, P.w, width) >= 0) return false;
    curveSides(lhs, rhs, X, Y, A, B, P, width);
    return equalWords(lhs.w, rhs.w, n);
}

// Inputs are all loaded before anything is stored, so the outputs may overlap them. d is used as
// given, without reduction by the group order.
void krabo_ecdh(unsigned char* out_x, unsigned char* out_y, const unsigned char* d, const unsigned char* qx,
                const unsigned char* qy, const unsigned char* a, const unsigned char* p, int width) {
    Num D, X, Y, A, P, ox, oy;
    load(D, d, width);
    load(X, qx, width);
    load(Y, qy, width);
    load(A, a, width);
    load(P, p, width);
    krabo_ec_mult(X.i(), Y.i(), D.i(), krabo_integer{nullptr}, krabo_integer{nullptr}, krabo_integer{nullptr},
                  A.i(), P.i(), ox.i(), oy.i(), width);
    store(out_x, ox, width);
    store(out_y, oy, width);
}

void krabo_ecdsa_pubkey(unsigned char* out_x, unsigned char* out_y, const unsigned char* d,
                        const unsigned char* gx, const unsigned char* gy, const unsigned char* a,
                        const unsigned char* p, int width) {
    // A public key is d times the base point, so G simply takes the place of the peer point.
    krabo_ecdh(out_x, out_y, d, gx, gy, a, p, width);
}

bool krabo_ecdsa_sign(unsigned char* out, const unsigned char* e, const unsigned char* d, const unsigned char* k,
                      const unsigned char* gx, const unsigned char* gy, const unsigned char* a,
                      const unsigned char* p, const unsigned char* n, int width) {
    int nw = wordsOf(width);
    Num K, D, E, GX, GY, A, P, N, x1, y1, r, s, t;
    load(K, k, width);
    load(D, d, width);
    load(E, e, width);
    load(GX, gx, width);
    load(GY, gy, width);
    load(A, a, width);
    load(P, p, width);
    load(N, n, width);
    // A k that is a multiple of n becomes 0 here; the product is then (0, 0), r is 0 and the call
    // returns false.
    reduce(K.w, N.w, width);
    krabo_ec_mult(GX.i(), GY.i(), K.i(), krabo_integer{nullptr}, krabo_integer{nullptr}, krabo_integer{nullptr},
                  A.i(), P.i(), x1.i(), y1.i(), width);
    copyWords(r.w, x1.w, nw);
    // x1 is only below p, which can exceed n, so it is reduced again.
    reduce(r.w, N.w, width);
    if (isZero(r.w, nw)) return false;

    copyWords(t.w, r.w, nw);
    krabo_field ft{t.i(), N.i()};
    krabo_field_mult(&ft, D.i(), width);
    krabo_field_add(&ft, E.i(), width);  // e + r d
    copyWords(s.w, K.w, nw);
    krabo_field fs{s.i(), N.i()};
    // s = (e + r d) / k mod n. With n = 13, k = 5, r = 7, d = 3, e = 4: t = 25 mod 13 = 12, 1/k =
    // 8, s = 96 mod 13 = 5.
    krabo_field_inv(&fs, width, width);
    krabo_field_mult(&fs, t.i(), width);
    if (isZero(s.w, nw)) return false;
    // Written only on success, r first and then s: bytes 0-31 and 32-63 for width 256.
    store(out, r, width);
    store(out + width / 8, s, width);
    return true;
}

int krabo_ecdsa_verify(const unsigned char* e, const unsigned char* sig, const unsigned char* qx,
                       const unsigned char* qy, const unsigned char* gx, const unsigned char* gy,
                       const unsigned char* a, const unsigned char* b, const unsigned char* p,
                       const unsigned char* n, int width) {
    if (width < 32) return 2;
    int nw = wordsOf(width);
    Num E, R, S, QX, QY, GX, GY, A, B, P, N, ox, oy;
    load(QX, qx, width);
    load(QY, qy, width);
    // Tested ahead of the curve check, which also rejects (0, 0) and would turn this into code 3.
    if (isZero(QX.w, nw) && isZero(QY.w, nw)) return 2;
    if (!krabo_ec_on_curve(qx, qy, a, b, p, width)) return 3;
    load(E, e, width);
    load(R, sig, width);
    load(S, sig + width / 8, width);
    load(GX, gx, width);
    load(GY, gy, width);
    load(A, a, width);
    load(B, b, width);
    load(P, p, width);
    load(N, n, width);
    // n goes in as an ordinary unreduced scalar; n Q = (0, 0) shows that the order of Q divides n.
    krabo_ec_mult(QX.i(), QY.i(), N.i(), krabo_integer{nullptr}, krabo_integer{nullptr}, krabo_integer{nullptr},
                  A.i(), P.i(), ox.i(), oy.i(), width);
    if (!isZero(ox.w, nw) || !isZero(oy.w, nw)) return 4;
    if (isZero(R.w, nw) || isZero(S.w, nw) || krabo_integer_cmp_impl(R.w, N.w, width) >= 0 ||
        krabo_integer_cmp_impl(S.w, N.w, width) >= 0)
        return 5;

    Num w, u1, u2;
    // w = 1/s, u1 = e w, u2 = r w, all mod n; e may be n or more, since the whole product is
    // reduced.
    copyWords(w.w, S.w, nw);
    krabo_field fw{w.i(), N.i()};
    krabo_field_inv(&fw, width, width);
    copyWords(u1.w, E.w, nw);
    krabo_field f1{u1.i(), N.i()};
    krabo_field_mult(&f1, w.i(), width);
    copyWords(u2.w, R.w, nw);
    krabo_field f2{u2.i(), N.i()};
    krabo_field_mult(&f2, w.i(), width);
    krabo_ec_mult(GX.i(), GY.i(), u1.i(), QX.i(), QY.i(), u2.i(), A.i(), P.i(), ox.i(), oy.i(), width);
    reduce(ox.w, N.w, width);
    // 0 means the signature matches, so callers must compare with 0 and not test for true. A sum
    // at infinity gives x = 0, which never equals the nonzero r.
    return krabo_integer_cmp_impl(ox.w, R.w, width);
}

void krabo_ec_decompress(unsigned char* out_x, unsigned char* out_y, const unsigned char* in,
                         const unsigned char* a, const unsigned char* b, const unsigned char* p, int width) {
    int nb = width / 8, nw = wordsOf(width);
    std::memmove(out_x, in + 1, nb);
    if (in[0] == 0x04) {
        std::memmove(out_y, in + 1 + nb, nb);
        return;
    }
    Num X, Y, A, B, P, lhs, rhs, root;
    load(X, in + 1, width);
    load(A, a, width);
    load(B, b, width);
    load(P, p, width);
    // Just the right-hand side is wanted; y = 0 merely gives curveSides a defined input for the
    // other one.
    std::memset(Y.w, 0, sizeof(Y.w));
    curveSides(lhs, rhs, X, Y, A, B, P, width);
    krabo_field fr{rhs.i(), P.i()}, fo{root.i(), P.i()};
    krabo_field_sqrt(&fr, &fo, width);
    // p is odd, so the roots y and p - y differ in parity, and the prefix bit picks one: for p =
    // 17 and roots 6 and 11, prefix 03 takes 11. Root 0 is kept, as p - 0 would not be below p.
    if ((root.w[nw - 1] & 1u) != (in[0] & 1u) && !isZero(root.w, nw))
        krabo_integer_minus_impl_result(P.w, root.w, root.w, width);
    store(out_y, root, width);
}

// Computes m^e mod n for whichever exponent is passed, public or private. n must be odd, because
// the power runs on Montgomery products.
void krabo_rsa(unsigned char* out, const unsigned char* m, const unsigned char* e, const unsigned char* n,
               int width) {
    Num M, E, N, R;
    load(M, m, width);
    load(E, e, width);
    load(N, n, width);
    krabo_field f{M.i(), N.i()}, o{R.i(), N.i()};
    krabo_field_pow(&f, E.i(), &o, width, width);
    store(out, R, width);
}

void krabo_dh(unsigned char* out, const unsigned char* x, const unsigned char* g, const unsigned char* p,
              int width) {
    // g^x mod p: the base g goes in the message position and the secret x in the exponent
    // position.
    krabo_rsa(out, g, x, p, width);
}

}  // namespace tovra
