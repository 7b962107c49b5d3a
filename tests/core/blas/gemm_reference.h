#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "util/exact_fma.h"
#include "util/guarded_pages.h"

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

// Floats that end exactly at a page boundary followed by an inaccessible
// page, so a kernel that reads past the end of an operand faults.
class PageGuardedFloats {
public:
    explicit PageGuardedFloats(size_t count) : count_(count) {
        const size_t page = tovra_test::pageSize();
        const size_t bytes = count * sizeof(float);
        length_ = (bytes + page - 1) / page * page + page;
        base_ = reinterpret_cast<char*>(tovra_test::mapPages(length_));
        tovra_test::blockPage(reinterpret_cast<unsigned char*>(base_ + length_ - page));
        data_ = reinterpret_cast<float*>(base_ + length_ - page - bytes);
    }
    ~PageGuardedFloats() { tovra_test::unmapPages(reinterpret_cast<unsigned char*>(base_), length_); }
    PageGuardedFloats(const PageGuardedFloats&) = delete;
    PageGuardedFloats& operator=(const PageGuardedFloats&) = delete;

    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return count_; }
    float& operator[](size_t i) { return data_[i]; }
    float operator[](size_t i) const { return data_[i]; }
    float* begin() { return data_; }
    float* end() { return data_ + count_; }

private:
    size_t count_, length_ = 0;
    char* base_ = nullptr;
    float* data_ = nullptr;
};

constexpr size_t kGuard = 64;
constexpr float kSentinel = -12345.5f;

struct GemmData {
    GemmCase c;
    PageGuardedFloats A, B;
    std::vector<float> Cbuf;  // kGuard + M*N + kGuard

    explicit GemmData(const GemmCase& gc, uint32_t seed = 1)
        : c(gc), A(size_t(gc.M) * gc.K), B(size_t(gc.K) * gc.N) {
        uint32_t s = seed * 2654435761u + 12345u;
        auto next = [&s]() {
            s = s * 1664525u + 1013904223u;
            // values in [-1, 1) with full mantissas, so that the rounding
            // order of a sum shows in its bits
            return float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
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
        expectCorrect(ref, mag);
    }

    // The same against a reference computed once by reference().
    void expectCorrect(const std::vector<double>& ref, const std::vector<double>& mag) {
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

    // Bits of C as computed by a model of one route's rounding: per element,
    // chains over k in ascending order from +0, `chunk` steps at a time, each
    // later chunk's chain added to the running value; `fused` rounds a*b+c
    // once, otherwise the product is rounded before the add.
    std::vector<float> roundingModel(unsigned chunk, bool fused) const {
        std::vector<float> out(size_t(c.M) * c.N);
        for (size_t i = 0; i < c.M; ++i)
            for (size_t j = 0; j < c.N; ++j) {
                float total = 0.0f;
                for (size_t k0 = 0; k0 < c.K; k0 += chunk) {
                    float s = 0.0f;
                    for (size_t k = k0; k < std::min<size_t>(c.K, k0 + chunk); ++k) {
                        const float x = float(a(i, k)), y = float(b(k, j));
                        if (fused) {
                            s = tovra_test::exactFma(x, y, s);
                        } else {
                            const float p = x * y;
                            s = s + p;
                        }
                    }
                    total = k0 == 0 ? s : total + s;
                }
                out[i * c.N + j] = total;
            }
        return out;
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
