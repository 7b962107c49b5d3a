#include "core/simd/row_sums.h"

namespace tovra {
namespace core {
namespace simd {
namespace RowSumsInternal {

namespace {

constexpr size_t kPartials = 32;

template <class F>
float sumRow(const float* x, size_t n, F f) {
    float part[kPartials] = {};
    const float* end = x + n;
    for (; end - x >= ptrdiff_t(kPartials); x += kPartials)
#pragma GCC unroll 32
        for (size_t j = 0; j < kPartials; ++j)
            part[j] += f(x[j]);
    // The tail padded with zeros, which leave the partial sums as they are
    // (they start at +0 and so are never -0); loops of fixed extent keep
    // the sums in registers.
    float tail[kPartials] = {};
    for (size_t j = 0; x < end; ++x, ++j)
        tail[j] = f(*x);
#pragma GCC unroll 32
    for (size_t j = 0; j < kPartials; ++j)
        part[j] += tail[j];
    static_assert(kPartials == 32, "the merge halves 32 partial sums");
    for (size_t j = 0; j < 16; ++j)
        part[j] += part[j + 16];
    for (size_t j = 0; j < 8; ++j)
        part[j] += part[j + 8];
    for (size_t j = 0; j < 4; ++j)
        part[j] += part[j + 4];
    part[0] += part[2];
    part[1] += part[3];
    return part[0] + part[1];
}

template <class F>
void sumRows(const float* x, size_t n, size_t rows, float* sums, F f) {
    for (size_t r = 0; r < rows; ++r, x += n)
        sums[r] = sumRow(x, n, f);
}

}  // namespace

void row_sums_nosimd(const float* x, size_t n, size_t rows, RowTerm term, float* sums) {
    switch (term) {
    case RowTerm::Value: return sumRows(x, n, rows, sums, [](float v) { return v; });
    case RowTerm::Square: return sumRows(x, n, rows, sums, [](float v) { return v * v; });
    case RowTerm::Magnitude: return sumRows(x, n, rows, sums, [](float v) { return v < 0 ? -v : v; });
    }
}

}  // namespace RowSumsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
