// Direct transforms: hard-coded kernels for lengths 1 to 5 and a plain
// quadratic DFT of any length. Each object transforms `count` consecutive
// values as count / n independent blocks of n (the Cooley-Tukey leaves run
// all their blocks in one call). Output must not overlap input.
#pragma once

#include <cstddef>
#include <functional>

#include "audio/lunsek/fft_impl.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

template <typename T>
using DFTKernel = std::function<void(const T* in, Complex* out, size_t count)>;

// Forward kernels are always unscaled (Normalize true); inverse kernels divide
// every result by N when Normalize is set. Lengths outside 1..5 get a kernel
// that writes nothing.
template <bool Forward, bool Normalize, typename T>
DFTKernel<T> GetDFTHardFunc(size_t n);

class DFTHARDImpl : public FFTImpl {
public:
    DFTHARDImpl(unsigned n, unsigned count);
    DFTHARDImpl(unsigned count, DFTKernel<short> shortKernel, DFTKernel<Complex> complexKernel,
                DFTKernel<float> floatKernel);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

private:
    uint64_t count;
    DFTKernel<short> shortKernel;
    DFTKernel<Complex> complexKernel;
    DFTKernel<float> floatKernel;
};

class IDFTHARDImpl : public DFTHARDImpl {
public:
    IDFTHARDImpl(unsigned n, unsigned count, bool normalize);
};

class DFTImpl : public FFTImpl {
public:
    DFTImpl(unsigned n, unsigned count);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

    uint64_t length() const { return size; }

protected:
    DFTImpl(unsigned n, unsigned count, std::vector<Complex> table);

private:
    // Up to this length the table is also kept as a matrix, row j holding the
    // entries of index i·j mod n, for the vector block kernel.
    static constexpr unsigned kMatrixLimit = 64;

    template <typename T>
    void run(const T* in, Complex* out) const;
    template <typename T>
    void transform(const T* in, Complex* out) const;

    uint64_t count;
    uint64_t size;
    std::vector<Complex> table;
    std::vector<Complex> matrix;
};

// With normalize the table is the inverse one scaled by 1/n, so the result
// carries the 1/n of the inverse transform.
class IDFTImpl : public DFTImpl {
public:
    IDFTImpl(unsigned n, unsigned count, bool normalize);
};

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
