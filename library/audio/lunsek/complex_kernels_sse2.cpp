/*
 * SSE2 kernels that work on two complex values per register. The complex multiply is their common
 * building block: the radix-2 stage, the pointwise product and the block DFT hand it to shared
 * templates, alone or inside a struct of register operations. The general radix stage has its own
 * loops here and leaves an odd last column to the scalar helper.
 */
#include <emmintrin.h>

#include "audio/lunsek/complex_kernels.h"
#include "audio/lunsek/complex_kernels_lanes.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Two complex values a register: (a0 b0 a1 b1) times (c0 d0 c1 d1) gives
// (a·c − d·b, a·d + c·b) per value, or the scalar product where both parts
// came out NaN.
inline __m128 product(__m128 v, __m128 t) {
    const __m128 c = _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 d = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));  // (b a b a)
    // Only the real lanes have their sign flipped. For (1+2i)(3+4i), v·c is (3, 6) and swapped·d
    // is (8, 4), which becomes (-8, 4), so the sum is (-5, 10).
    const __m128 signs = _mm_castsi128_ps(_mm_set_epi32(0, int(0x80000000u), 0, int(0x80000000u)));
    // a·c + (−(d·b)) equals a·c − d·b exactly; c·b + a·d equals a·d + c·b.
    __m128 p = _mm_add_ps(_mm_mul_ps(v, c), _mm_xor_ps(_mm_mul_ps(swapped, d), signs));
    // Bits 0 and 1 belong to the first value, 2 and 3 to the second. If both parts of the second
    // are NaN, nan is 1100 and 1100 & 0110 & 0101 = 0100, so the branch runs. The mask 0x5 drops
    // bit 1, which would pair the first value's imaginary part with the second's real part.
    const int nan = _mm_movemask_ps(_mm_cmpunord_ps(p, p));
    if (__builtin_expect((nan & (nan >> 1) & 0x5) != 0, 0)) {
        alignas(16) Complex x[2], w[2];
        _mm_store_ps(reinterpret_cast<float*>(x), v);
        _mm_store_ps(reinterpret_cast<float*>(w), t);
        alignas(16) Complex r[2] = {mul(x[0], w[0]), mul(x[1], w[1])};
        p = _mm_load_ps(reinterpret_cast<const float*>(r));
    }
    return p;
}

inline __m128 product(const Complex* x, const Complex* w) {
    return product(_mm_loadu_ps(reinterpret_cast<const float*>(x)), _mm_loadu_ps(reinterpret_cast<const float*>(w)));
}

// Register operations passed to the shared templates as a type parameter; count is the number of
// complex values one V holds.
struct Lanes {
    using V = __m128;
    static constexpr uint64_t count = 2;
    static V load(const Complex* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(Complex* p, V v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
    // Needs p on a 16-byte boundary, unlike store, which takes any address.
    static void storeAligned(Complex* p, V v) { _mm_store_ps(reinterpret_cast<float*>(p), v); }
    static V zero() { return _mm_setzero_ps(); }
    static V set1(float v) { return _mm_set1_ps(v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // The qualifier is needed: a bare product would find this member instead of the free function.
    static V product(V v, V t) { return fft::product(v, t); }
    // Moves the 8 bytes of one complex value into both halves as a double, without conversion,
    // giving (a b a b).
    static V broadcast(const Complex* x) { return _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double*>(x))); }
};

}  // namespace

void radix2Stage_sse2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    // With half = 1 the two butterfly inputs are neighbours, so a single register spans a whole
    // block and the general lo/hi split does not fit.
    if (half == 1) {
        halfOne<product>(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 2) {
        halfTwo<product>(data, blocks, w, scaled, scale);
        return;
    }
    radix2Blocks<Lanes>(data, blocks, half, w, scaled, scale);
}

// rows[l·length + k·m + j] is the factor from input l to output k in column j. work needs room for
// 2·p values.
void radixStage_sse2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work) {
    const uint64_t length = p * m;
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * length;
        uint64_t j = 0;
        // Two columns a step. Every k still sums over ascending l, but the k
        // run inside the l loop, so their sums do not wait on each other.
        for (; j + 2 <= m; j += 2) {
            for (uint64_t k = 0; k < p; ++k) {
                _mm_storeu_ps(reinterpret_cast<float*>(work + 2 * k), _mm_setzero_ps());
            }
            for (uint64_t l = 0; l < p; ++l) {
                const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(block + l * m + j));
                const Complex* row = rows + l * length + j;
                for (uint64_t k = 0; k < p; ++k) {
                    float* sum = reinterpret_cast<float*>(work + 2 * k);
                    const __m128 t = product(x, _mm_loadu_ps(reinterpret_cast<const float*>(row + k * m)));
                    _mm_storeu_ps(sum, _mm_add_ps(_mm_loadu_ps(sum), t));
                }
            }
            // Written back only now: every k sums over all p inputs of these columns, so block
            // must stay unchanged during the l loop.
            for (uint64_t k = 0; k < p; ++k) {
                _mm_storeu_ps(reinterpret_cast<float*>(block + k * m + j),
                              _mm_loadu_ps(reinterpret_cast<const float*>(work + 2 * k)));
            }
        }
        // With m = 5 the pairs start at columns 0 and 2, and column 4 is left for here.
        for (; j < m; ++j) {
            radixColumn(block, p, m, j, rows, work);
        }
    }
}

void pointwiseProduct_sse2(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    pointwiseProducts<Lanes>(x, w, out, count);
}

template <typename T>
void dftBlocks_sse2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm) {
    dftRows<Lanes>(in, out, count, n, stride, matrix, fromFirstTerm);
}

template void dftBlocks_sse2<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_sse2<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_sse2<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
