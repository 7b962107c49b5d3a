// Radix-2 decimation-in-time FFT for power-of-two lengths. The output array
// is the work area, so it must not overlap the input.
#pragma once

#include "audio/lunsek/fft_impl.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

class FFT2Impl : public FFTImpl {
public:
    explicit FFT2Impl(unsigned n);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

    uint64_t length() const { return size; }
    const std::vector<std::vector<Complex>>& twiddles() const { return stageTwiddles; }

protected:
    // The inverse form scales its last stage vector by 1/n.
    FFT2Impl(unsigned n, bool forward);

    // The inverse scales the lower inputs of the last stage by 1/n.
    template <typename T>
    void transform(const T* in, Complex* out, bool inverse) const;

private:
    uint64_t size;
    // Entry s is the half twiddle vector of length 2^(s+1).
    std::vector<std::vector<Complex>> stageTwiddles;
    uint32_t log2Size;
};

// The 1/n of the inverse is folded into the last stage: its twiddles carry it
// and the lower input of each butterfly is scaled before it.
class IFFT2Impl : public FFT2Impl {
public:
    explicit IFFT2Impl(unsigned n);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;
};

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
