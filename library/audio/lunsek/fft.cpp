#include "audio/lunsek/fft.h"

#include "audio/lunsek/bluestein.h"
#include "audio/lunsek/cooley_tukey.h"
#include "audio/lunsek/dft.h"
#include "audio/lunsek/fft2.h"

namespace tovra {
namespace audio {
namespace lunsek {

namespace {

// Sieve of Eratosthenes for this one test. Counts and the bound run in 64
// bits, so lengths near 2^32 fail only by running out of memory.
bool isPrime(unsigned n) {
    const uint64_t top = n;
    std::vector<bool> flags(top + 1, true);
    for (uint64_t b = 2; b * b <= top; ++b) {
        if (!flags[b]) {
            continue;
        }
        for (uint64_t k = 2 * b; k <= top; k += b) {
            flags[k] = false;
        }
    }
    return n >= 2 && flags[top];
}

fft::FFTAlgorithm chooseAlgorithm(unsigned n) {
    if (n < 6) {
        return fft::FFTAlgorithm::DFTHARD;
    }
    if ((n & (n - 1)) == 0) {
        return fft::FFTAlgorithm::FFT2;
    }
    if (isPrime(n)) {
        return fft::FFTAlgorithm::Bluestein;
    }
    return fft::FFTAlgorithm::CooleyTukey;
}

// Whether the implementation of a code serves length n: radix-2 needs a power
// of two, the mixed-radix plan a composite length with a factor besides its
// largest prime, Bluestein at least one value. The small DFTs take any length.
bool serves(fft::FFTAlgorithm algorithm, unsigned n) {
    switch (algorithm) {
    case fft::FFTAlgorithm::FFT2:
        return n != 0 && (n & (n - 1)) == 0;
    case fft::FFTAlgorithm::CooleyTukey:
        return n >= 4 && !isPrime(n);
    case fft::FFTAlgorithm::Bluestein:
        return n != 0;
    default:
        return true;
    }
}

}  // namespace

FFT::FFT(unsigned n, bool forward) { init(n, forward, chooseAlgorithm(n)); }

FFT::FFT(unsigned n, bool forward, fft::FFTAlgorithm algorithm) { init(n, forward, algorithm); }

FFT::~FFT() = default;

void FFT::init(unsigned n, bool forward, fft::FFTAlgorithm algorithm) {
    using namespace fft;
    // A code asked for a length its implementation cannot serve gets the
    // automatic choice instead.
    if (!serves(algorithm, n)) {
        algorithm = chooseAlgorithm(n);
    }
    std::shared_ptr<FFTImpl> next;
    switch (algorithm) {
    case FFTAlgorithm::FFT2:
        next = forward ? std::make_shared<FFT2Impl>(n) : std::make_shared<IFFT2Impl>(n);
        break;
    case FFTAlgorithm::CooleyTukey:
        next = forward ? std::make_shared<CooleyTukeyFFTImpl>(n) : std::make_shared<CooleyTukeyIFFTImpl>(n);
        break;
    case FFTAlgorithm::Bluestein:
        next = forward ? std::make_shared<BluesteinFFTImpl>(n) : std::make_shared<BluesteinIFFTImpl>(n, true);
        break;
    default:
        if (n <= 5) {
            next = forward ? std::make_shared<DFTHARDImpl>(n, n) : std::make_shared<IDFTHARDImpl>(n, n, true);
        } else {
            next = forward ? std::make_shared<DFTImpl>(n, n) : std::make_shared<IDFTImpl>(n, n, true);
        }
        break;
    }
    impl = std::move(next);
}

void FFT::exec(const short* in, std::complex<float>* out) { impl->exec(in, out); }
void FFT::exec(const float* in, std::complex<float>* out) { impl->exec(in, out); }
void FFT::exec(const std::complex<float>* in, std::complex<float>* out) { impl->exec(in, out); }

}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
