#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tovra {
namespace blas {
namespace testing {

// Operands of one product, stored as the transpose flags say, with a band of
// sentinel floats on both sides of C so stray writes show.
struct GemmCase {
    unsigned M, N, K;
    bool transA = false, transB = false;
};

inline std::ostream& operator<<(std::ostream& os, const GemmCase& c) {
    return os << "M" << c.M << "_N" << c.N << "_K" << c.K << (c.transA ? "_tA" : "")
              << (c.transB ? "_tB" : "");
}

constexpr size_t kGuard = 64;
constexpr float kSentinel = -12345.5f;

struct GemmData {
    GemmCase c;
    std::vector<float> A, B;
    std::vector<float> Cbuf;  // kGuard + M*N + kGuard

    explicit GemmData(const GemmCase& gc, uint32_t seed = 1) : c(gc) {
        A.resize(size_t(c.M) * c.K);
        B.resize(size_t(c.K) * c.N);
        uint32_t s = seed * 2654435761u + 12345u;
        auto next = [&s]() {
            s = s * 1664525u + 1013904223u;
            // values in [-1, 1) on a grid of 1/1024, so sums stay well-scaled
            return float(int32_t(s >> 21) - 1024) / 1024.0f;
        };
        for (float& v : A) v = next();
        for (float& v : B) v = next();
        Cbuf.assign(kGuard + size_t(c.M) * c.N + kGuard, kSentinel);
    }

    float* C() { return Cbuf.data() + kGuard; }

    double a(size_t i, size_t k) const { return c.transA ? A[k * c.M + i] : A[i * c.K + k]; }
    double b(size_t k, size_t j) const { return c.transB ? B[j * c.K + k] : B[k * c.N + j]; }

    // Double-precision product and the sum of |a*b| per element, which bounds
    // any float summation order's error by K * eps * that sum.
    void reference(std::vector<double>& ref, std::vector<double>& mag) const {
        ref.assign(size_t(c.M) * c.N, 0.0);
        mag.assign(size_t(c.M) * c.N, 0.0);
        for (size_t i = 0; i < c.M; ++i)
            for (size_t j = 0; j < c.N; ++j) {
                double s = 0, m = 0;
                for (size_t k = 0; k < c.K; ++k) {
                    const double p = a(i, k) * b(k, j);
                    s += p;
                    m += std::fabs(p);
                }
                ref[i * c.N + j] = s;
                mag[i * c.N + j] = m;
            }
    }

    // C within K*eps of the double reference, and both guard bands intact.
    void expectCorrect() {
        std::vector<double> ref, mag;
        reference(ref, mag);
        const double eps = std::numeric_limits<float>::epsilon();
        size_t bad = 0;
        for (size_t e = 0; e < ref.size(); ++e) {
            const double tol = (c.K + 1) * eps * mag[e] + 1e-30;
            if (!(std::fabs(C()[e] - ref[e]) <= tol) && bad++ < 5)
                ADD_FAILURE() << c << " element " << e / c.N << "," << e % c.N << ": " << C()[e]
                              << " vs " << ref[e];
        }
        EXPECT_EQ(bad, 0u) << c;
        expectGuardsIntact();
    }

    void expectGuardsIntact() {
        const size_t n = size_t(c.M) * c.N;
        for (size_t g = 0; g < kGuard; ++g) {
            ASSERT_EQ(Cbuf[g], kSentinel) << c << " before C at -" << kGuard - g;
            ASSERT_EQ(Cbuf[kGuard + n + g], kSentinel) << c << " after C at +" << g;
        }
    }
};

}  // namespace testing
}  // namespace blas
}  // namespace tovra
