/*
 * Computes the unit-circle factors used by the FFT stages and repairs complex products that came
 * out as NaN. calcW fills a table entry by entry through twiddle, which answers the quarter points
 * directly and sends other angles to sineSeries. recoverInfiniteProduct stands apart as the slow
 * path of mul.
 */
#include "audio/lunsek/fft_impl.h"

#include <limits>

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kSeriesStop = 1.1920928955078125e-7;  // 2^-23

// Taylor series of the sine, summed until a term drops below single precision.
float sineSeries(double x) {
    // Every pass multiplies in the next two factorial factors: g = 2 turns x into -x³/3!, g = 4
    // gives x⁵/5!. x must be finite, because a NaN term never passes the stop test.
    double term = x;
    double sum = x;
    const double minusSquare = -x * x;
    for (unsigned g = 2;; g += 2) {
        term *= minusSquare / static_cast<double>(g * (g + 1));
        sum += term;
        if (std::fabs(term) < kSeriesStop) {
            break;
        }
    }
    return static_cast<float>(sum);
}

}  // namespace

Complex recoverInfiniteProduct(float a, float b, float c, float d) {
    const float inf = std::numeric_limits<float>::infinity();
    // Reduces an infinite part to ±1 and any other to ±0, keeping only its direction. With a =
    // inf, b = NaN, c = d = 1 the result is (inf, inf) rather than NaN.
    auto box = [](float v) { return std::copysign(std::isinf(v) ? 1.0f : 0.0f, v); };
    auto zeroNan = [](float& v) {
        if (std::isnan(v)) {
            v = std::copysign(0.0f, v);
        }
    };
    bool recalc = false;
    if (std::isinf(a) || std::isinf(b)) {
        a = box(a);
        b = box(b);
        zeroNan(c);
        zeroNan(d);
        recalc = true;
    }
    if (std::isinf(c) || std::isinf(d)) {
        c = box(c);
        d = box(d);
        zeroNan(a);
        zeroNan(b);
        recalc = true;
    }
    // Finite operands can still overflow in a partial product, and inf - inf then gives NaN.
    if (!recalc && (std::isinf(a * c) || std::isinf(b * d) || std::isinf(a * d) || std::isinf(b * c))) {
        zeroNan(a);
        zeroNan(b);
        zeroNan(c);
        zeroNan(d);
        recalc = true;
    }
    if (!recalc) {
        return Complex(a * c - d * b, a * d + c * b);
    }
    return Complex(inf * (a * c - b * d), inf * (a * d + b * c));
}

Complex twiddle(uint64_t k, uint64_t length, bool forward) {
    if (k == 0) {
        return Complex(1.0f, 0.0f);
    }
    if (2 * k == length) {
        return Complex(-1.0f, 0.0f);
    }
    // Integer tests keep these points exact: for length 8, k = 2 gives -j forward and k = 6 gives
    // +j.
    if (4 * k == length) {
        return Complex(0.0f, forward ? -1.0f : 1.0f);
    }
    if (4 * k == 3 * length) {
        return Complex(0.0f, forward ? 1.0f : -1.0f);
    }
    const float kf = static_cast<float>(k);
    const float lf = static_cast<float>(length);
    const float theta = kf * -kTwoPi / lf;
    const float phi = kf * kTwoPi / lf;
    // The cosine is taken as sin(theta + π/2). With theta negative the argument stays within 3π/2
    // in size for k < length, which keeps the series short.
    const float re = sineSeries(static_cast<double>(theta) + kHalfPi);
    const float s = sineSeries(static_cast<double>(phi));
    return Complex(re, forward ? -s : s);
}

std::vector<Complex> calcW(uint64_t length, bool forward, bool half) {
    const uint64_t count = half ? length / 2 : length;
    std::vector<Complex> w(count);
    for (uint64_t k = 0; k < count; ++k) {
        w[k] = twiddle(k, length, forward);
    }
    return w;
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
