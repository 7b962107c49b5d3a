// Lane-wise exponential, logarithm, error function and GELU over a Lanes type of the
// including header: its register V of floats and the operations below, each
// one instruction of that set. Every width runs the same steps with the same
// constants, so a lane gives the same bits on each. Include only through
// activation_math_avx2.h or activation_math_avx512.h.
#pragma once

namespace tovra {
namespace core {
namespace simd {
namespace lanes {

// e^x; the clamp to [-85, 85] keeps 2^n normal, so the result is always a
// finite positive normal float (a NaN lane gives e^85).
// Without the upper clamp (kNonPositive) for arguments that are never above
// 0 or NaN, where it changes nothing. kFreeMultiplies scales by 2^n in the
// exponent field, for callers bound by the multiply units rather than by a
// chain to a divide (AVX2 GELU 5% faster; sigmoid and Mish 3-4% slower so).
template <class L, bool kNonPositive = false, bool kFreeMultiplies = false>
inline typename L::V exp(typename L::V x) {
    using V = typename L::V;
    V t = kNonPositive ? x : L::min(x, L::set1(85.0f));
    t = L::max(t, L::set1(-85.0f));
    t = L::mul(t, L::set1(1.442695f));
    const V n = L::roundNearest(t);
    const V r = L::mul(L::sub(t, n), L::set1(0.6931472f));
    V q = L::set1(0.008333334f);
    q = L::fmadd(q, r, L::set1(0.041666668f));
    q = L::fmadd(q, r, L::set1(0.16666667f));
    q = L::fmadd(q, r, L::set1(0.5f));
    q = L::fmadd(q, r, L::set1(1.0f));
    q = L::fmadd(q, r, L::set1(1.0f));
    return kFreeMultiplies ? L::addToExponent(q, n) : L::scalePow2(q, n);
}

// Abramowitz-Stegun 7.1.26, made exactly odd by carrying the input's sign bit.
template <class L>
inline typename L::V erf(typename L::V x) {
    using V = typename L::V;
    const V signBit = L::bits(static_cast<int>(0x80000000u));
    const V a = L::andBits(x, L::bits(0x7FFFFFFF));
    const V sign = L::andBits(x, signBit);
    // -(a a) + 0: -a^2 in one rounding (+0 for a = 0, whose exponential is
    // 1 all the same). A NaN lane stays NaN through t below, whatever e is.
    const V e = exp<L, true, true>(L::fnmadd(a, a, L::set1(0.0f)));
    const V one = L::set1(1.0f);
    const V d = L::fmadd(a, L::set1(0.3275911f), one);
    const V t = L::div(one, d);
    const V w = L::mul(t, e);
    V q = L::set1(1.0614054f);
    q = L::fmadd(q, t, L::set1(-1.4531521f));
    q = L::fmadd(q, t, L::set1(1.4214138f));
    q = L::fmadd(q, t, L::set1(-0.28449672f));
    q = L::fmadd(q, t, L::set1(0.2548296f));
    const V y = L::fnmadd(q, w, one);
    return L::xorBits(y, sign);
}

// ln v for positive normal v: v = m 2^k with m in [0.5, 1), then
// k ln2 + 2 artanh((m - 1) / (m + 1)). Zero and subnormal lanes take m = 0, k = 0.
template <class L>
inline typename L::V log_core(typename L::V v) {
    using V = typename L::V;
    V k;
    const V m = L::splitHalf(v, &k);
    const V one = L::set1(1.0f);
    const V f = L::div(L::sub(m, one), L::add(m, one));
    const V z = L::mul(f, f);
    V q = L::bits(0x3DE38E39);                  // 1/9
    q = L::fmadd(q, z, L::bits(0x3E124925));  // 1/7
    q = L::fmadd(q, z, L::bits(0x3E4CCCCD));  // 1/5
    q = L::fmadd(q, z, L::bits(0x3EAAAAAB));  // 1/3
    q = L::fmadd(q, z, one);
    return L::fmadd(L::add(f, f), q, L::mul(k, L::bits(0x3F317218)));
}

// h + h * erf(x / sqrt 2) with h = x / 2, as one fused multiply-add; 0.70710677
// is the float nearest 1/sqrt(2).
template <class L>
inline typename L::V gelu(typename L::V x) {
    const typename L::V h = L::mul(L::set1(0.5f), x);
    return L::fmadd(h, erf<L>(L::mul(L::set1(0.70710677f), x)), h);
}

}  // namespace lanes
}  // namespace simd
}  // namespace core
}  // namespace tovra
