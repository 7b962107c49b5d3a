// The row-group layout of a constant matrix (rows x cols) for one-row
// products: groups of R rows; in a group the cols, rounded up to W and
// zero-padded, come in chunks of W, each chunk of every row of the group in
// turn, and the product over it. Plain code: each member file instantiates
// them with its own R, W and vector operations.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tovra {
namespace blas {

template <int R, int W>
struct GemvGroups {
    static size_t roundUp(size_t n, size_t multiple) { return (n + multiple - 1) / multiple * multiple; }
    static size_t floats(unsigned rows, unsigned cols) { return roundUp(rows, R) * roundUp(cols, W); }
    // Where element (r, k) lies for rows padded to `padded` columns.
    static size_t index(size_t r, size_t k, size_t padded) {
        return (r / R) * R * padded + (k / W) * R * W + (r % R) * W + k % W;
    }
    static void pack(unsigned rows, unsigned cols, const float* matrix, float* dst) {
        const size_t n = cols, padded = roundUp(cols, W), groupRows = roundUp(rows, R);
        for (size_t r = 0; r < groupRows; ++r)
            for (size_t k = 0; k < padded; ++k) dst[index(r, k, padded)] = r < rows && k < n ? matrix[r * n + k] : 0.0f;
    }
    static void unpack(unsigned rows, unsigned cols, const float* groups, float* matrix) {
        const size_t n = cols, padded = roundUp(cols, W);
        for (size_t r = 0; r < rows; ++r)
            for (size_t k = 0; k < n; ++k) matrix[r * n + k] = groups[index(r, k, padded)];
    }
};

// Groups g0 + s * step + c, s < kStreams, c < count, read side by side: one
// load of x a step feeds every stream's R rows. Ops, the member's vectors
// (internal to its file): V, W, zero(), load(p) of an aligned chunk row,
// loadx(p) of x and loadxTail(p, tail(n)) of its last n < W floats,
// fmadd(a, b, c), sum(v) (the row's lane fold) and fetch(at), the fetch
// ahead of one step's R * W floats at `at`.
template <class Ops, int R, int kStreams>
inline void gemvGroupsSideBySide(unsigned rows, size_t n, size_t padded, const float* groups, const float* x,
                                 float* y, int g0, int step, int count) {
    using V = typename Ops::V;
    constexpr int W = Ops::W;
    const size_t full = n & ~size_t(W - 1);
    const auto m = Ops::tail(int(n - full));
    for (int c = 0; c < count; ++c) {
        const float* p[kStreams];
        V acc[kStreams][R];
        for (int s = 0; s < kStreams; ++s) {
            p[s] = groups + size_t(g0 + s * step + c) * R * padded;
            for (int i = 0; i < R; ++i) acc[s][i] = Ops::zero();
        }
        // Unrolled, so that the sums stay in registers: GCC kept them on the
        // stack, a store and a load on every chain's step (FMA, one thread,
        // 1000 x 1280 from the last-level cache, us: two streams 80-87 -> 40-42).
        for (size_t k = 0; k < full; k += W) {
            const V xv = Ops::loadx(x + k);
#pragma GCC unroll 8
            for (int s = 0; s < kStreams; ++s) {
                const float* at = p[s] + k * R;
                Ops::fetch(at);
#pragma GCC unroll 16
                for (int i = 0; i < R; ++i) acc[s][i] = Ops::fmadd(Ops::load(at + i * W), xv, acc[s][i]);
            }
        }
        if (full < n) {
            const V xv = Ops::loadxTail(x + full, m);
            for (int s = 0; s < kStreams; ++s) {
                const float* at = p[s] + full * R;
                for (int i = 0; i < R; ++i) acc[s][i] = Ops::fmadd(Ops::load(at + i * W), xv, acc[s][i]);
            }
        }
        for (int s = 0; s < kStreams; ++s) {
            const int row0 = (g0 + s * step + c) * R, valid = std::min(R, int(rows) - row0);
            for (int i = 0; i < valid; ++i) y[row0 + i] = Ops::sum(acc[s][i]);
        }
    }
}

}  // namespace blas
}  // namespace tovra
