/*
 * Splits a composite-length transform into short ones and joins their results. The constructor
 * factors n, lays out the stages with their twiddles, derives the gather order from them and picks
 * the leaf transform. A call then gathers, runs the leaf and combines, in that order; the leaf
 * writes into out and the stages update it in place. The gather buffers and radix accumulators
 * belong to the object, so calls on one object must not overlap in time.
 */
#include "audio/lunsek/cooley_tukey.h"

#include "audio/lunsek/complex_kernels.h"

#include <algorithm>
#include <type_traits>

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Prime factors in ascending order, repeated as often as they divide n.
std::vector<uint32_t> primeFactors(uint32_t n) {
    // Will hold the smallest prime factor of each number. The 64-bit size keeps n + 1 from
    // wrapping to 0 for the largest n.
    std::vector<uint32_t> smallest(static_cast<uint64_t>(n) + 1);
    for (uint64_t i = 0; i <= n; ++i) {
        smallest[i] = static_cast<uint32_t>(i);
    }
    for (uint64_t j = 2; j * j <= n; ++j) {
        if (smallest[j] != j) {
            continue;
        }
        for (uint64_t k = 2 * j; k <= n; k += j) {
            if (smallest[k] > j) {
                smallest[k] = static_cast<uint32_t>(j);
            }
        }
    }
    std::vector<uint32_t> primes;
    // Each step divides by the smallest factor left: 12, 6, 3, 1 yields 2, 2, 3. For n below 2 the
    // list stays empty.
    for (uint32_t r = n; r > 1; r /= smallest[r]) {
        primes.push_back(smallest[r]);
    }
    return primes;
}

}  // namespace

std::vector<uint32_t> CooleyTukeyIndex(const std::vector<CooleyTukeyFactor>& factors, uint32_t n) {
    std::vector<uint32_t> index(n);
    for (uint32_t q = 0; q < n; ++q) {
        index[q] = q;
    }
    std::vector<uint32_t> next(n);
    // Goes from the outermost stage inwards, undoing the joins. For n = 12 with leaf 3 the first
    // round gives 0 2 4 6 8 10 1 3 5 7 9 11 and the second 0 4 8 2 6 10 1 5 9 3 7 11, so the first
    // leaf receives inputs 0, 4 and 8.
    for (auto f = factors.rbegin(); f != factors.rend(); ++f) {
        const uint64_t length = f->length, sub = f->subLength, radix = f->radix;
        for (uint64_t i = 0; i < f->blockCount; ++i) {
            const uint32_t* from = index.data() + i * length;
            uint32_t* to = next.data() + i * length;
            for (uint64_t j = 0; j < radix; ++j) {
                for (uint64_t k = 0; k < sub; ++k) {
                    to[j * sub + k] = from[j + k * radix];
                }
            }
        }
        index.swap(next);
    }
    return index;
}

CooleyTukeyFFTImpl::CooleyTukeyFFTImpl(unsigned n) : CooleyTukeyFFTImpl(n, true) {}

CooleyTukeyFFTImpl::CooleyTukeyFFTImpl(unsigned n, bool forward) : size(n) {
    std::vector<uint32_t> primes = primeFactors(n);
    // back() requires n of at least 2. For n = 60 the primes 2, 2, 3, 5 give leaf 5 and stages of
    // radix 3, 2, 2.
    leafSize = primes.back();
    primes.pop_back();
    std::reverse(primes.begin(), primes.end());

    // b counts the sub-transforms still to be joined: for n = 60 it runs 12, 4, 2, 1 while the
    // stage lengths grow 15, 30, 60.
    uint64_t b = n / leafSize;
    for (uint32_t p : primes) {
        CooleyTukeyFactor f{};
        f.radix = p;
        f.inputCount = static_cast<uint32_t>(b);
        f.subLength = static_cast<uint32_t>(n / b);
        b /= p;
        f.blockCount = static_cast<uint32_t>(b);
        f.length = static_cast<uint32_t>(n / b);
        f.twiddles = calcW(f.length, forward, p == 2);
        factors.push_back(std::move(f));
    }
    // Must come before the rows are built below, since those are made from the twiddles and would
    // otherwise lack the 1/n.
    if (!forward && !factors.empty()) {
        const float s = 1.0f / static_cast<float>(n);
        for (Complex& w : factors.back().twiddles) {
            w = Complex(w.real() * s, w.imag() * s);
        }
    }
    for (CooleyTukeyFactor& f : factors) {
        if (f.radix != 2) {
            f.rows = radixRows(f.twiddles, f.radix);
        }
    }
    inputIndex = CooleyTukeyIndex(factors, n);

    const unsigned h = leafSize;
    // Small leaves take n as their count and cover all blocks in one call; a Bluestein leaf is
    // given only h and is called once per block. The false arguments keep inverse leaves unscaled,
    // as a further 1/h would otherwise join the 1/n.
    if (h <= 5) {
        leaf = forward ? std::make_shared<DFTHARDImpl>(h, n) : std::make_shared<IDFTHARDImpl>(h, n, false);
    } else if (h <= 31) {
        leaf = forward ? std::make_shared<DFTImpl>(h, n) : std::make_shared<IDFTImpl>(h, n, false);
    } else {
        bluesteinLeaf = forward ? std::make_shared<BluesteinFFTImpl>(h)
                                : std::make_shared<BluesteinIFFTImpl>(h, false);
    }
    uint32_t largestRadix = 0;
    for (const CooleyTukeyFactor& f : factors) {
        largestRadix = std::max(largestRadix, f.radix);
    }
    // One accumulator per k for each vector lane of the stage kernel.
    radixWork.assign(kRadixLanes * largestRadix, Complex(0.0f, 0.0f));
}

template <typename T>
std::vector<T>& CooleyTukeyFFTImpl::workFor() {
    if constexpr (std::is_same_v<T, short>) {
        return shortWork;
    } else if constexpr (std::is_same_v<T, float>) {
        return floatWork;
    } else {
        return complexWork;
    }
}

template <typename T>
void CooleyTukeyFFTImpl::transform(const T* in, Complex* out, bool inverse) {
    const uint64_t n = size;
    // Gathered in the input's own type; the leaf converts.
    std::vector<T>& work = workFor<T>();
    // Sized on the first call with this input type, so types that are not used take no memory.
    if (work.empty()) {
        work.resize(n);
    }
    T* gathered = work.data();
    const uint32_t* index = inputIndex.data();
    for (uint64_t q = 0; q < n; ++q) {
        gathered[q] = in[index[q]];
    }
    if (bluesteinLeaf) {
        const uint64_t h = leafSize;
        for (uint64_t b = 0; b < n; b += h) {
            bluesteinLeaf->exec(gathered + b, out + b);
        }
    } else {
        leaf->exec(gathered, out);
    }
    combine(out, inverse);
}

void CooleyTukeyFFTImpl::combine(Complex* out, bool inverse) {
    Complex* acc = radixWork.data();
    for (size_t s = 0; s < factors.size(); ++s) {
        const CooleyTukeyFactor& f = factors[s];
        const uint64_t p = f.radix, m = f.subLength, length = f.length, blocks = f.blockCount;
        const Complex* w = f.twiddles.data();
        if (p == 2) {
            // The inverse's last stage scales u by 1/n; its twiddles carry the rest.
            const bool scaled = inverse && s + 1 == factors.size();
            // scaled can be true only in the last stage, where length equals n, so the factor
            // applied is 1/n.
            radix2Stage(out, blocks, m, w, scaled, 1.0f / static_cast<float>(length));
            continue;
        }
        radixStage(out, blocks, p, m, f.rows.data(), acc);
    }
}

void CooleyTukeyFFTImpl::exec(const short* in, Complex* out) { transform(in, out, false); }
void CooleyTukeyFFTImpl::exec(const float* in, Complex* out) { transform(in, out, false); }
void CooleyTukeyFFTImpl::exec(const Complex* in, Complex* out) { transform(in, out, false); }

CooleyTukeyIFFTImpl::CooleyTukeyIFFTImpl(unsigned n) : CooleyTukeyFFTImpl(n, false) {}

// The true here must match the false given to the constructor: that one scales the last twiddles,
// this one the half of a closing radix-2 stage that no twiddle multiplies.
void CooleyTukeyIFFTImpl::exec(const short* in, Complex* out) { transform(in, out, true); }
void CooleyTukeyIFFTImpl::exec(const float* in, Complex* out) { transform(in, out, true); }
void CooleyTukeyIFFTImpl::exec(const Complex* in, Complex* out) { transform(in, out, true); }

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
