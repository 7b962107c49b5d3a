// The real transform of the FFT convolution: radix 2, in place, with the
// spectrum packed into the N floats of the signal.
#pragma once

namespace tovra {
namespace core {
namespace simd {

// Floats of work that real_fft needs for length n: floor(sqrt(n)) + 2 ints.
int real_fft_work_length(int n);

// n is a power of two from 16. direction +1: n real samples become the
// packed spectrum (element 0 the DC term, element 1 the n/2 term, then the
// real and imaginary parts of bins 1 ... n/2 - 1, kernel e^(-2 pi i jk/n)).
// direction -1: a packed spectrum becomes n/2 times the signal it came from.
// When work[0] and work[1] are 0, the call fills table (n floats) and marks
// work as built for n; later calls only read table.
void real_fft(int n, int direction, float* data, int* work, float* table);

}  // namespace simd
}  // namespace core
}  // namespace tovra
