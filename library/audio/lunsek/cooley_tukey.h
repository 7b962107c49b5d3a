// Mixed-radix decimation-in-time FFT for composite lengths. The largest prime
// factor h is the leaf length (small DFTs up to 31, Bluestein above); every
// other prime factor is one combination stage, the largest radix innermost.
// All input is gathered before output is written, so in and out may be the
// same array.
#pragma once

#include <memory>

#include "audio/lunsek/bluestein.h"
#include "audio/lunsek/dft.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

// One stage: combines `radix` sub-transforms of `subLength` into blockCount
// transforms of `length`.
struct CooleyTukeyFactor {
    uint32_t inputCount;
    uint32_t subLength;
    uint32_t radix;
    uint32_t blockCount;
    uint32_t length;
    // Half vector of `length` for radix 2, the full one otherwise.
    std::vector<Complex> twiddles;
    // Odd radices: the same entries laid out as rows for the stage kernel.
    std::vector<Complex> rows;
};

// Entry q names the input position that goes to position q of the gathered
// array, whose runs of h positions are the leaf transforms.
std::vector<uint32_t> CooleyTukeyIndex(const std::vector<CooleyTukeyFactor>& factors, uint32_t n);

class CooleyTukeyFFTImpl : public FFTImpl {
public:
    explicit CooleyTukeyFFTImpl(unsigned n);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

    const std::vector<CooleyTukeyFactor>& stages() const { return factors; }
    const std::vector<uint32_t>& gatherIndex() const { return inputIndex; }
    const std::shared_ptr<FFTImpl>& smallLeaf() const { return leaf; }
    const std::shared_ptr<BluesteinFFTImpl>& largeLeaf() const { return bluesteinLeaf; }
    uint32_t leafLength() const { return leafSize; }

protected:
    CooleyTukeyFFTImpl(unsigned n, bool forward);

    template <typename T>
    void transform(const T* in, Complex* out, bool inverse);

private:
    template <typename T>
    std::vector<T>& workFor();
    void combine(Complex* out, bool inverse);

    uint64_t size;
    std::vector<CooleyTukeyFactor> factors;
    std::vector<uint32_t> inputIndex;
    std::shared_ptr<FFTImpl> leaf;
    std::shared_ptr<BluesteinFFTImpl> bluesteinLeaf;
    std::vector<Complex> radixWork;
    std::vector<short> shortWork;
    std::vector<Complex> complexWork;
    std::vector<float> floatWork;
    uint32_t leafSize;
};

// Inverse twiddles and unscaled inverse leaves; the last stage carries 1/n.
class CooleyTukeyIFFTImpl : public CooleyTukeyFFTImpl {
public:
    explicit CooleyTukeyIFFTImpl(unsigned n);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;
};

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
