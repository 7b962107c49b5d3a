// A complex transform of n/2 points over the even and odd samples, plus one
// pass that splits it into the real spectrum. table holds e^(-2 pi i k/n) for
// k < n/2 as (cos, sin) pairs: the even ones are the twiddles of the complex
// transform, all of them those of the split pass.
#include "core/simd/real_fft.h"

#include <cmath>
#include <utility>

namespace tovra {
namespace core {
namespace simd {

namespace {

void build_table(int n, float* table) {
    const double step = -2.0 * 3.14159265358979323846 / double(n);
    for (int k = 0; k < n / 2; ++k) {
        table[2 * k] = float(std::cos(step * k));
        table[2 * k + 1] = float(std::sin(step * k));
    }
}

// In place over m complex values (interleaved); sign -1 for the forward
// kernel, +1 for the inverse one (no scaling). Twiddle j of a length-len
// butterfly is table pair j * (m / len) * 2.
void complex_fft(int m, float* z, const float* table, int sign) {
    for (int i = 1, j = 0; i < m; ++i) {
        int bit = m >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(z[2 * i], z[2 * j]);
            std::swap(z[2 * i + 1], z[2 * j + 1]);
        }
    }
    for (int len = 2; len <= m; len <<= 1) {
        const int half = len >> 1;
        const int step = 2 * (m / len);
        for (int base = 0; base < m; base += len) {
            for (int j = 0; j < half; ++j) {
                const float wr = table[2 * j * step];
                const float wi = sign < 0 ? table[2 * j * step + 1] : -table[2 * j * step + 1];
                float* a = z + 2 * (base + j);
                float* b = a + 2 * half;
                const float tr = b[0] * wr - b[1] * wi;
                const float ti = b[0] * wi + b[1] * wr;
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
        }
    }
}

}  // namespace

int real_fft_work_length(int n) { return int(std::sqrt(double(n))) + 2; }

void real_fft(int n, int direction, float* data, int* work, float* table) {
    if (work[0] == 0 && work[1] == 0) {
        build_table(n, table);
        work[0] = n;
        work[1] = 1;
    }
    const int m = n / 2;
    if (direction > 0) {
        complex_fft(m, data, table, -1);
        const float r0 = data[0], i0 = data[1];
        data[0] = r0 + i0;
        data[1] = r0 - i0;
        // Bins k and m - k from Z[k] and Z[m - k]:
        // X[k] = (Z[k] + conj Z[m-k]) / 2 - i W^k (Z[k] - conj Z[m-k]) / 2.
        for (int k = 1; k <= m / 2; ++k) {
            float* a = data + 2 * k;
            float* b = data + 2 * (m - k);
            const float er = 0.5f * (a[0] + b[0]), ei = 0.5f * (a[1] - b[1]);
            const float dr = 0.5f * (a[1] + b[1]), di = -0.5f * (a[0] - b[0]);
            // O[k] = (dr + i di); W^k O[k].
            const float wr = table[2 * k], wi = table[2 * k + 1];
            const float orr = dr * wr - di * wi, oi = dr * wi + di * wr;
            a[0] = er + orr;
            a[1] = ei + oi;
            // X[m-k] = conj(E[k] - W^k O[k]).
            b[0] = er - orr;
            b[1] = -(ei - oi);
        }
    } else {
        const float dc = data[0], nyq = data[1];
        data[0] = 0.5f * (dc + nyq);
        data[1] = 0.5f * (dc - nyq);
        // E[k] = (X[k] + conj X[m-k]) / 2, O[k] = conj(W^k) (X[k] - conj X[m-k]) / 2,
        // Z[k] = E[k] + i O[k], Z[m-k] = conj(E[k] - i O[k]).
        for (int k = 1; k <= m / 2; ++k) {
            float* a = data + 2 * k;
            float* b = data + 2 * (m - k);
            const float er = 0.5f * (a[0] + b[0]), ei = 0.5f * (a[1] - b[1]);
            const float fr = 0.5f * (a[0] - b[0]), fi = 0.5f * (a[1] + b[1]);
            const float wr = table[2 * k], wi = -table[2 * k + 1];
            const float orr = fr * wr - fi * wi, oi = fr * wi + fi * wr;
            // i O = (-oi, orr).
            a[0] = er - oi;
            a[1] = ei + orr;
            b[0] = er + oi;
            b[1] = -(ei - orr);
        }
        complex_fft(m, data, table, +1);
    }
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
