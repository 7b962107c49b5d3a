/*
 * Computes discrete Fourier transforms directly from their definition, block after block. Lengths
 * 1 and 2 have their own arithmetic, and 3 to 5 use coefficient matrices built at compile time.
 * The general class gets its table at construction and, up to a size limit, also expands it to a
 * matrix for the block kernel; above the limit a scalar loop steps through the table. The
 * fixed-length kernels are chosen once, at construction, and kept as function objects, so exec
 * merely calls the one for its input type.
 */
#include "audio/lunsek/dft.h"

#include <utility>

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// W_N[m] as the twiddle rule evaluates it (its uneven last digits included).
constexpr Complex kW3[3] = {{1.0f, 0.0f}, {-0.50000006f, -0.8660254f}, {-0.4999999f, 0.86602545f}};
constexpr Complex kW4[4] = {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}};
constexpr Complex kW5[5] = {{1.0f, 0.0f},
                            {0.30901697f, -0.95105654f},
                            {-0.80901706f, -0.5877852f},
                            {-0.80901694f, 0.58778536f},
                            {0.30901712f, 0.9510565f}};

// Meant for N of 3, 4 and 5: whatever is not 3 or 4 falls through to the five-entry table.
template <unsigned N>
constexpr const Complex* forwardCoefficients() {
    if constexpr (N == 3) {
        return kW3;
    } else if constexpr (N == 4) {
        return kW4;
    } else {
        return kW5;
    }
}

// Inverse coefficients are the conjugates; normalised ones divide each part by
// N (a division, so they may differ in the last bit from a product by 1/N).
template <unsigned N, bool Forward, bool Normalize>
struct Coefficients {
    static constexpr Complex make(unsigned m) {
        const Complex w = forwardCoefficients<N>()[m];
        if constexpr (Forward) {
            return w;
        } else if constexpr (Normalize) {
            return Complex(w.real() / static_cast<float>(N), -w.imag() / static_cast<float>(N));
        } else {
            return Complex(w.real(), -w.imag());
        }
    }
    // Wrapping by N keeps make inside the shorter tables: with N = 3 the last two entries repeat 0
    // and 1. HardMatrix reduces its index mod N, so it does not read the repeats.
    static constexpr Complex value[5] = {make(0), make(1 % N), make(2 % N), make(3 % N), make(4 % N)};
};

template <bool Forward, bool Normalize, typename T>
void DFT_HARD_1(const T* in, Complex* out, size_t count) {
    // A length-1 transform equals its input and 1/N is 1, so neither flag changes the result.
    for (size_t i = 0; i < count; ++i) {
        out[i] = toComplex(in[i]);
    }
}

template <bool Forward, bool Normalize, typename T>
void DFT_HARD_2(const T* in, Complex* out, size_t count) {
    // count must be even, because each step also reads in[i + 1].
    for (size_t i = 0; i < count; i += 2) {
        const Complex x0 = toComplex(in[i]);
        const Complex x1 = toComplex(in[i + 1]);
        Complex s(x0.real() + x1.real(), x0.imag() + x1.imag());
        Complex d(x0.real() - x1.real(), x0.imag() - x1.imag());
        // Multiplying by 0.5 rounds exactly as dividing by 2 does, so this agrees with the
        // division used for the longer kernels' coefficients.
        if constexpr (!Forward && Normalize) {
            s = Complex(s.real() * 0.5f, s.imag() * 0.5f);
            d = Complex(d.real() * 0.5f, d.imag() * 0.5f);
        }
        out[i] = s;
        out[i + 1] = d;
    }
}

// The coefficients as a padded matrix for the block kernel (row j holds the
// coefficients of index i·j mod N), built at compile time.
template <unsigned N, bool Forward, bool Normalize>
struct HardMatrix {
    // Distance between row starts in complex values, padding included; row j begins at j·stride,
    // not j·N.
    static constexpr uint64_t stride = dftStride(N);
    struct Table {
        float values[2 * N * stride];
    };
    static constexpr Table make() {
        Table t{};
        for (unsigned j = 0; j < N; ++j) {
            for (unsigned i = 0; i < N; ++i) {
                // The coefficients repeat after N. For N = 4 and i = j = 3 the index is 9 mod 4 =
                // 1, so the forward entry is -i.
                const Complex c = Coefficients<N, Forward, Normalize>::value[(i * j) % N];
                t.values[2 * (j * stride + i)] = c.real();
                t.values[2 * (j * stride + i) + 1] = c.imag();
            }
        }
        return t;
    }
    static constexpr Table table = make();
};

// Every product is formed in full, also by the coefficients 1, -1 and ±i, so
// infinities and signed zeros come out as for any other coefficient; each sum
// starts from its k = 0 term.
template <unsigned N, bool Forward, bool Normalize, typename T>
void hardBlocks(const T* in, Complex* out, size_t count) {
    using M = HardMatrix<N, Forward, Normalize>;
    // std::complex<float> is laid out as two adjacent floats, real part first, which lets the
    // float table be read as complex values. The final true selects the start from the first term.
    dftBlocks(in, out, count, N, M::stride, reinterpret_cast<const Complex*>(M::table.values), true);
}

template <bool Forward, bool Normalize, typename T>
void DFT_HARD_3(const T* in, Complex* out, size_t count) {
    hardBlocks<3, Forward, Normalize>(in, out, count);
}

template <bool Forward, bool Normalize, typename T>
void DFT_HARD_4(const T* in, Complex* out, size_t count) {
    hardBlocks<4, Forward, Normalize>(in, out, count);
}

template <bool Forward, bool Normalize, typename T>
void DFT_HARD_5(const T* in, Complex* out, size_t count) {
    hardBlocks<5, Forward, Normalize>(in, out, count);
}

// Calling an empty std::function would throw; this returns and leaves out as it was.
template <typename T>
void writeNothing(const T*, Complex*, size_t) {}

template <typename T>
void transformInto(Complex& acc, T x, Complex w) {
    const Complex p = mul(x, w);
    acc = Complex(acc.real() + p.real(), acc.imag() + p.imag());
}

// Multiplies by a rounded 1/n where the fixed-length coefficients divide, so the two ways of
// normalising can differ in the last bit.
std::vector<Complex> scaledInverseTable(unsigned n) {
    std::vector<Complex> table = calcW(n, false, false);
    const float d = 1.0f / static_cast<float>(n);
    for (Complex& w : table) {
        w = Complex(w.real() * d, w.imag() * d);
    }
    return table;
}

}  // namespace

template <bool Forward, bool Normalize, typename T>
DFTKernel<T> GetDFTHardFunc(size_t n) {
    static_assert(!Forward || Normalize, "forward kernels are never scaled");
    switch (n) {
    case 1:
        return DFT_HARD_1<Forward, Normalize, T>;
    case 2:
        return DFT_HARD_2<Forward, Normalize, T>;
    case 3:
        return DFT_HARD_3<Forward, Normalize, T>;
    case 4:
        return DFT_HARD_4<Forward, Normalize, T>;
    case 5:
        return DFT_HARD_5<Forward, Normalize, T>;
    default:
        return writeNothing<T>;
    }
}

#define TOVRA_LUNSEK_HARD_INSTANCES(Forward, Normalize)                          \
    template DFTKernel<short> GetDFTHardFunc<Forward, Normalize, short>(size_t); \
    template DFTKernel<float> GetDFTHardFunc<Forward, Normalize, float>(size_t); \
    template DFTKernel<Complex> GetDFTHardFunc<Forward, Normalize, Complex>(size_t);
// The template body is in this source file, so other files link against these instances. Forward
// without Normalize is not listed because the static_assert rejects it.
TOVRA_LUNSEK_HARD_INSTANCES(true, true)
TOVRA_LUNSEK_HARD_INSTANCES(false, true)
TOVRA_LUNSEK_HARD_INSTANCES(false, false)
#undef TOVRA_LUNSEK_HARD_INSTANCES

DFTHARDImpl::DFTHARDImpl(unsigned n, unsigned count)
    : DFTHARDImpl(count, GetDFTHardFunc<true, true, short>(n), GetDFTHardFunc<true, true, Complex>(n),
                  GetDFTHardFunc<true, true, float>(n)) {}

// The block length is already fixed inside the kernels; count is a number of values, not of
// blocks.
DFTHARDImpl::DFTHARDImpl(unsigned count, DFTKernel<short> shortKernel, DFTKernel<Complex> complexKernel,
                         DFTKernel<float> floatKernel)
    : count(count),
      shortKernel(std::move(shortKernel)),
      complexKernel(std::move(complexKernel)),
      floatKernel(std::move(floatKernel)) {}

void DFTHARDImpl::exec(const short* in, Complex* out) { shortKernel(in, out, count); }
void DFTHARDImpl::exec(const float* in, Complex* out) { floatKernel(in, out, count); }
void DFTHARDImpl::exec(const Complex* in, Complex* out) { complexKernel(in, out, count); }

// Normalize is a compile-time parameter, so the run-time flag picks between two instances here and
// exec needs no test.
IDFTHARDImpl::IDFTHARDImpl(unsigned n, unsigned count, bool normalize)
    : DFTHARDImpl(count, normalize ? GetDFTHardFunc<false, true, short>(n) : GetDFTHardFunc<false, false, short>(n),
                  normalize ? GetDFTHardFunc<false, true, Complex>(n) : GetDFTHardFunc<false, false, Complex>(n),
                  normalize ? GetDFTHardFunc<false, true, float>(n) : GetDFTHardFunc<false, false, float>(n)) {}

DFTImpl::DFTImpl(unsigned n, unsigned count) : DFTImpl(n, count, calcW(n, true, false)) {}

DFTImpl::DFTImpl(unsigned n, unsigned count, std::vector<Complex> table)
    : count(count), size(n), table(std::move(table)) {
    // this-> matters below: the parameter of the same name has been moved from, and only the
    // member still holds the table.
    if (n <= kMatrixLimit) {
        matrix = dftMatrix(this->table);
    }
}

template <typename T>
void DFTImpl::transform(const T* in, Complex* out) const {
    const uint64_t n = size;
    const Complex* w = table.data();
    for (uint64_t b = 0; b < count; b += n) {
        const T* x = in + b;
        Complex* y = out + b;
        for (uint64_t i = 0; i < n; ++i) {
            Complex acc(0.0f, 0.0f);
            uint64_t index = 0;  // i·j mod n, advanced by i per step
            for (uint64_t j = 0; j < n; ++j) {
                transformInto(acc, x[j], w[index]);
                // i and index are both below n, so their sum is below 2n and one subtraction is
                // enough. For n = 7 and i = 5 the index runs 0, 5, 3, 1, 6, 4, 2.
                index += i;
                index = index >= n ? index - n : index;  // no branch: the wrap is unpredictable
            }
            y[i] = acc;
        }
    }
}

template <typename T>
void DFTImpl::run(const T* in, Complex* out) const {
    // An empty matrix marks a length above kMatrixLimit. The false passed to the kernel starts its
    // sums from zero, as the scalar loop does, so both paths add the same terms in the same way.
    if (matrix.empty()) {
        transform(in, out);
    } else {
        dftBlocks(in, out, count, size, dftStride(size), matrix.data(), false);
    }
}

void DFTImpl::exec(const short* in, Complex* out) { run(in, out); }
void DFTImpl::exec(const float* in, Complex* out) { run(in, out); }
void DFTImpl::exec(const Complex* in, Complex* out) { run(in, out); }

// Cooley-Tukey leaves pass normalize as false, because the last combining stage brings in the 1/n
// for the whole transform.
IDFTImpl::IDFTImpl(unsigned n, unsigned count, bool normalize)
    : DFTImpl(n, count, normalize ? scaledInverseTable(n) : calcW(n, false, false)) {}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
