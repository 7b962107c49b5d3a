// The sums of a term of every element (the value, its square or its
// magnitude) over rows of n contiguous floats, for the sum-like reductions.
//
// Order, fixed by n alone so that every instruction set and every share of
// rows over threads gives the same bits: 32 interleaved partial sums
// (element i of each block of 32 into partial i), the last n % 32 elements
// into partials 0 .. n % 32 - 1, then the halves added pairwise: partial j
// += partial j + 16, then j + 8, j + 4, j + 2, and the last two together.
#pragma once

#include <cstddef>

namespace tovra {
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

enum class RowTerm { Value, Square, Magnitude };

// sums[r] = the sum of term(x[r * n + i]) over i in [0, n), r in [0, rows).
using RowSumsKernel = void (*)(const float* x, size_t n, size_t rows, RowTerm term, float* sums);

// The sums on the best instruction set of this processor, chosen once.
void row_sums(const float* x, size_t n, size_t rows, RowTerm term, float* sums);

// The choice on a given flag record: AVX2, then the portable one.
RowSumsKernel pick_row_sums(const Util::CPUInfo& cpu);

namespace RowSumsInternal {
void row_sums_avx2(const float* x, size_t n, size_t rows, RowTerm term, float* sums);
void row_sums_nosimd(const float* x, size_t n, size_t rows, RowTerm term, float* sums);
}  // namespace RowSumsInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
