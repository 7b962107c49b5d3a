/*
 * Computes a DFT of any length as two chirp multiplications around a circular convolution, which
 * power-of-two transforms carry out at a padded length. Construction builds the tables and three
 * work arrays, and every exec overload then runs the shared transform. The inverse conjugates
 * around that same path. Since the work arrays belong to the object, one instance cannot run two
 * calls at once.
 */
#include "audio/lunsek/bluestein.h"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Smallest power of two holding 2n - 1 values: n = 5 passes 8, since 9 < 10, and stops at 16.
uint64_t paddedLengthFor(uint64_t n) {
    uint64_t m = 1;
    while (m + 1 < 2 * n) {  // m >= 2n - 1
        m *= 2;
    }
    return m;
}

// Lengths above 2^30 would need a padded transform beyond the 32-bit length of
// the radix-2 classes; their tables could not be held anyway.
unsigned servedLength(unsigned n) {
    if (paddedLengthFor(n) > std::numeric_limits<unsigned>::max()) {
        throw std::bad_alloc();
    }
    return n;
}

// Index i² mod 2n of the chirp, so that its quarter points come out exact.
std::vector<Complex> chirpTable(uint64_t n, bool forward) {
    std::vector<Complex> table(n);
    const uint64_t length = 2 * n;
    for (uint64_t i = 0; i < n; ++i) {
        // i stays below 2^30, so i * i fits in 64 bits; n = 4, i = 3 gives 9 mod 8 = 1.
        table[i] = twiddle((i * i) % length, length, forward);
    }
    return table;
}

}  // namespace

// size is declared first, so servedLength throws before any table is allocated, and the casts to
// unsigned lose nothing.
BluesteinFFTImpl::BluesteinFFTImpl(unsigned n)
    : size(servedLength(n)),
      chirp(chirpTable(n, true)),
      chirpConj(chirpTable(n, false)),
      paddedSize(paddedLengthFor(n)),
      paddedFFT(static_cast<unsigned>(paddedSize)),
      paddedIFFT(static_cast<unsigned>(paddedSize)),
      workA(paddedSize),
      workB(paddedSize),
      workC(paddedSize) {}

template <typename T>
void BluesteinFFTImpl::transform(const T* in, Complex* out) {
    const uint64_t n = size;
    const uint64_t m = paddedSize;
    Complex* a = workA.data();
    Complex* b = workB.data();
    Complex* c = workC.data();
    if constexpr (std::is_same_v<T, Complex>) {
        pointwiseProduct(in, chirp.data(), a, n);
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            a[i] = mul(in[i], chirp[i]);
        }
    }
    std::fill(a + n, a + m, Complex(0.0f, 0.0f));
    // The convolution needs the filter at differences -(n - 1) to n - 1, with negative ones
    // wrapped to the end: n = 3, m = 8 fills 0, 1, 2, 6 and 7, and the gap 3 to 5 is zeroed below.
    b[0] = chirpConj[0];
    for (uint64_t i = 1; i < n; ++i) {
        b[i] = chirpConj[i];
        b[m - i] = chirpConj[i];
    }
    if (m + 1 > 2 * n) {
        std::fill(b + n, b + (m - n + 1), Complex(0.0f, 0.0f));
    }
    // The filter's transform is formed anew on every call.
    paddedFFT.exec(a, c);
    // The spectrum of a is already in c, so a is free to take the filter's.
    paddedFFT.exec(b, a);
    pointwiseProduct(a, c, b, m);
    paddedIFFT.exec(b, c);
    // The input was last read while filling a, so out may overwrite it here.
    pointwiseProduct(c, chirp.data(), out, n);
}

void BluesteinFFTImpl::exec(const short* in, Complex* out) { transform(in, out); }
void BluesteinFFTImpl::exec(const float* in, Complex* out) { transform(in, out); }
void BluesteinFFTImpl::exec(const Complex* in, Complex* out) { transform(in, out); }

BluesteinIFFTImpl::BluesteinIFFTImpl(unsigned n, bool normalize) : BluesteinFFTImpl(n), normalize(normalize) {}

void BluesteinIFFTImpl::conjugateResult(Complex* out) const {
    const uint64_t n = length();
    if (normalize) {
        const float s = 1.0f / static_cast<float>(n);
        for (uint64_t k = 0; k < n; ++k) {
            out[k] = Complex(out[k].real() * s, -out[k].imag() * s);
        }
    } else {
        for (uint64_t k = 0; k < n; ++k) {
            out[k] = Complex(out[k].real(), -out[k].imag());
        }
    }
}

// A real input is its own conjugate.
void BluesteinIFFTImpl::exec(const short* in, Complex* out) {
    transform(in, out);
    conjugateResult(out);
}

void BluesteinIFFTImpl::exec(const float* in, Complex* out) {
    transform(in, out);
    conjugateResult(out);
}

void BluesteinIFFTImpl::exec(const Complex* in, Complex* out) {
    const uint64_t n = length();
    // Allocated by the first complex call and kept, as the length never changes.
    if (conjInput.empty()) {
        conjInput.resize(n);
    }
    for (uint64_t i = 0; i < n; ++i) {
        conjInput[i] = std::conj(in[i]);
    }
    transform(conjInput.data(), out);
    conjugateResult(out);
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
