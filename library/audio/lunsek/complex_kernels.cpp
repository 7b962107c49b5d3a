/*
 * Forwards each vector kernel to its AVX2 or SSE2 form and lays out the twiddle tables those
 * kernels read. The form is chosen on the first call and kept in a function-local static, whose
 * initialisation is thread-safe. The table builders reorder an existing twiddle vector and compute
 * no new roots.
 */
#include "audio/lunsek/complex_kernels.h"

#include "audio/lunsek/cpu_support.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

void radix2Stage(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    static const Radix2StageFunc stage = cpuHasAvx2() ? radix2Stage_avx2 : radix2Stage_sse2;
    stage(data, blocks, half, w, scaled, scale);
}

void pointwiseProduct(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    static const PointwiseProductFunc product = cpuHasAvx2() ? pointwiseProduct_avx2 : pointwiseProduct_sse2;
    product(x, w, out, count);
}

void radixStage(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work) {
    static const RadixStageFunc stage = cpuHasAvx2() ? radixStage_avx2 : radixStage_sse2;
    stage(data, blocks, p, m, rows, work);
}

// Row l steps through w by l, wrapping at its end: for 6 entries and p = 3, row 2 reads 0, 2, 4,
// 0, 2, 4.
std::vector<Complex> radixRows(const std::vector<Complex>& w, uint64_t p) {
    const uint64_t length = w.size();
    std::vector<Complex> rows(p * length);
    for (uint64_t l = 0; l < p; ++l) {
        uint64_t index = 0;  // l·i mod L
        for (uint64_t i = 0; i < length; ++i) {
            rows[l * length + i] = w[index];
            index += l;
            // One subtraction is enough while p <= length, because index + l then stays below 2 *
            // length.
            index = index >= length ? index - length : index;
        }
    }
    return rows;
}

template <typename T>
void dftBlocks(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
               bool fromFirstTerm) {
    // Each element type has its own static, so the choice is made once per instantiation.
    static const DftBlocksFunc<T> blocks = cpuHasAvx2() ? dftBlocks_avx2<T> : dftBlocks_sse2<T>;
    blocks(in, out, count, n, stride, matrix, fromFirstTerm);
}

// The template body is visible only here, so an element type missing from this list would fail to
// link.
template void dftBlocks<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

std::vector<Complex> dftMatrix(const std::vector<Complex>& w) {
    const uint64_t n = w.size(), stride = dftStride(n);
    // The zero fill supplies the padding: n = 5 gives rows of 8 entries whose last three stay
    // zero, so full registers can be loaded.
    std::vector<Complex> matrix(n * stride, Complex(0.0f, 0.0f));
    for (uint64_t j = 0; j < n; ++j) {
        uint64_t index = 0;  // i·j mod n
        for (uint64_t i = 0; i < n; ++i) {
            matrix[j * stride + i] = w[index];
            index += j;
            index = index >= n ? index - n : index;
        }
    }
    return matrix;
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
