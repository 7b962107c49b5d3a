// Shared pieces of the activation kernel tests: aligned buffers, bit-exact
// comparison, and the table of every plain-activation creator with its
// double-precision reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <cstring>
#include <functional>
#include <iostream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/simd/activation_creators.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float fromBits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Same float, NaN payloads aside: every NaN equals every NaN, and the sign of
// zero counts.
inline bool sameFloat(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return bitsOf(a) == bitsOf(b);
}

// Floats on a 64-byte boundary.
class AlignedFloats {
public:
#ifdef _WIN32
    explicit AlignedFloats(size_t n) : n_(n), p_(static_cast<float*>(_aligned_malloc(bytes(n), 64))) {}
    ~AlignedFloats() { _aligned_free(p_); }
#else
    explicit AlignedFloats(size_t n) : n_(n), p_(static_cast<float*>(std::aligned_alloc(64, bytes(n)))) {}
    ~AlignedFloats() { std::free(p_); }
#endif
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* data() { return p_; }
    float& operator[](size_t i) { return p_[i]; }
    size_t size() const { return n_; }

private:
    static size_t bytes(size_t n) { return ((n * sizeof(float) + 63) / 64) * 64 + 64; }
    size_t n_;
    float* p_;
};

inline const ActivationNormal& asNormal(const ActivationPtr& a) { return dynamic_cast<const ActivationNormal&>(*a); }

// Runs a kernel once over a copy of the values (aligned) and returns it.
inline std::vector<float> applied(const ActivationPtr& kernel, const std::vector<float>& values) {
    AlignedFloats buf(values.size());
    std::copy(values.begin(), values.end(), buf.data());
    kernel->start();
    asNormal(kernel).run(buf.data(), static_cast<int>(values.size()));
    return std::vector<float>(buf.data(), buf.data() + values.size());
}

enum class Isa { AVX2, SSE2, NOSIMD };

inline const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::AVX2:
            return "avx2";
        case Isa::SSE2:
            return "sse2";
        default:
            return "nosimd";
    }
}

inline void PrintTo(Isa isa, std::ostream* os) { *os << isaName(isa); }

// Whether this processor runs the class of isa; when not, reason says why.
inline bool runsHere(Isa isa, std::string* reason = nullptr) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const char* missing = nullptr;
    if (isa == Isa::AVX2 && !(cpu.avx2 && cpu.fma)) missing = "AVX2 and FMA";
    if (isa == Isa::SSE2 && !cpu.sse2) missing = "SSE2";
    if (missing && reason) *reason = std::string(isaName(isa)) + " class not run: the processor lacks " + missing;
    return missing == nullptr;
}

// Ends the test as skipped, with the reason, when the processor lacks isa.
#define TOVRA_SKIP_UNLESS_RUNS_HERE(isa)            \
    do {                                            \
        std::string reason_;                        \
        if (!runsHere((isa), &reason_)) {           \
            GTEST_SKIP() << reason_;                \
        }                                           \
    } while (0)

// For loops over classes inside one test: false, with the reason printed,
// when the processor lacks isa.
inline bool runsHereOrSay(Isa isa) {
    std::string reason;
    if (runsHere(isa, &reason)) return true;
    std::cout << "[  SKIPPED ] " << reason << std::endl;
    return false;
}

// |got - ref| <= abs + perX * |x| + rel * |ref|
struct Tolerance {
    double abs = 0;
    double rel = 0;
    double perX = 0;
};

struct Family {
    std::string name;
    std::function<ActivationPtr(Isa)> make;
    std::function<double(double)> reference;
    Tolerance vector;  // AVX2 and SSE2 classes
    Tolerance plain;
};

// Parameters the table binds.
constexpr float kLeakySlope = 0.01f;
constexpr float kThresholdAlpha = 1.0f;
constexpr float kClipLower = -1.5f;
constexpr float kClipUpper = 6.0f;
constexpr float kHardSigmoidAlpha = 0.2f;
constexpr float kHardSigmoidBeta = 0.5f;
constexpr float kCeluAlpha = 1.5f;
constexpr float kEluAlpha = 1.0f;
constexpr float kSeluAlpha = 1.67326319f;
constexpr float kSeluGamma = 1.05070102f;

template <class A, class S, class P>
std::function<ActivationPtr(Isa)> byIsa(A avx2, S sse2, P plain) {
    return [=](Isa isa) -> ActivationPtr {
        switch (isa) {
            case Isa::AVX2:
                return avx2();
            case Isa::SSE2:
                return sse2();
            default:
                return plain();
        }
    };
}

#define TOVRA_BY_ISA(name, ...)                                                                               \
    byIsa([] { return create_##name##_avx2(__VA_ARGS__); }, [] { return create_##name##_sse2(__VA_ARGS__); }, \
          [] { return create_##name##_nosimd(__VA_ARGS__); })

inline double softplusRef(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }
inline double sigmoidRef(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Bounds: piecewise kernels are exact up to the rounding of their few float
// operations; the vector exponential is a degree-5 polynomial on |r| <= 0.35
// (relative error ~5e-6 with the rounding of x*log2e at |x| = 85), the vector
// logarithm's truncated series is off by up to ~1.1e-6, and the rational erf
// approximation by up to ~1.5e-7 absolute.
inline const std::vector<Family>& families() {
    static const std::vector<Family> table = {
        {"relu", TOVRA_BY_ISA(relu), [](double x) { return x > 0 ? x : 0.0; }, {}, {}},
        {"leaky_relu",
         TOVRA_BY_ISA(leaky_relu, kLeakySlope),
         [](double x) { return x < 0 ? double(kLeakySlope) * x : x; },
         {0, 6e-8, 0},
         {0, 6e-8, 0}},
        {"thresholded_relu",
         TOVRA_BY_ISA(thresholded_relu, kThresholdAlpha),
         [](double x) { return x > kThresholdAlpha ? x : 0.0; },
         {},
         {}},
        {"clip",
         TOVRA_BY_ISA(clip, kClipLower, kClipUpper),
         [](double x) { return x < kClipLower ? kClipLower : (x > kClipUpper ? kClipUpper : x); },
         {},
         {}},
        {"hard_sigmoid",
         TOVRA_BY_ISA(hard_sigmoid, kHardSigmoidAlpha, kHardSigmoidBeta),
         [](double x) { return clamp01(double(kHardSigmoidAlpha) * x + kHardSigmoidBeta); },
         {6e-8, 1.2e-7, 0},
         {6e-8, 1.2e-7, 0}},
        {"hard_swish",
         TOVRA_BY_ISA(hard_swish),
         [](double x) { return x * clamp01(x * double(0.16666667f) + 0.5); },
         {0, 1.2e-7, 6e-8},
         {0, 1.2e-7, 6e-8}},
        {"softsign",
         TOVRA_BY_ISA(softsign),
         [](double x) { return x / (std::fabs(x) + 1); },
         {0, 1.2e-7, 0},
         {0, 1.2e-7, 0}},
        {"celu",
         TOVRA_BY_ISA(celu, kCeluAlpha),
         [](double x) { return std::max(0.0, x) + std::min(0.0, kCeluAlpha * std::expm1(x / kCeluAlpha)); },
         {3e-7, 1e-5, 0},
         {1e-7, 3e-7, 0}},
        {"elu",
         TOVRA_BY_ISA(elu, kEluAlpha),
         [](double x) { return x < 0 ? kEluAlpha * std::expm1(x) : x; },
         {2e-7, 1e-5, 0},
         {1e-7, 2e-7, 0}},
        {"selu",
         TOVRA_BY_ISA(selu, kSeluAlpha, kSeluGamma),
         [](double x) {
             const double ag = float(kSeluAlpha * kSeluGamma);
             return x < 0 ? ag * std::expm1(x) : double(kSeluGamma) * x;
         },
         {4e-7, 1e-5, 0},
         {1e-7, 2e-7, 0}},
        {"sigmoid", TOVRA_BY_ISA(sigmoid), sigmoidRef, {1e-7, 1e-5, 0}, {1e-7, 3e-7, 0}},
        {"tanh", TOVRA_BY_ISA(tanh), [](double x) { return std::tanh(x); }, {1.5e-7, 1e-5, 0}, {0, 2e-7, 0}},
        {"erf", TOVRA_BY_ISA(erf), [](double x) { return std::erf(x); }, {4e-7, 1e-5, 0}, {0, 2e-7, 0}},
        {"gelu",
         TOVRA_BY_ISA(gelu),
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); },
         {1e-7, 1e-5, 4e-7},
         {1e-7, 3e-7, 1e-7}},
        {"softplus", TOVRA_BY_ISA(softplus), softplusRef, {1.5e-6, 1e-5, 0}, {1e-7, 3e-7, 0}},
        {"swish", TOVRA_BY_ISA(swish), [](double x) { return x * sigmoidRef(x); }, {1e-7, 1e-5, 0}, {1e-7, 3e-7, 0}},
        {"mish",
         TOVRA_BY_ISA(mish),
         [](double x) { return x * std::tanh(softplusRef(x)); },
         {1e-7, 1e-5, 1.5e-6},
         {1e-7, 3e-7, 1.2e-7}},
    };
    return table;
}

#undef TOVRA_BY_ISA

inline const Family& family(const std::string& name) {
    for (const Family& f : families())
        if (f.name == name) return f;
    std::abort();
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
