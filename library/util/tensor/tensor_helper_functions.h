// Arithmetic on index and size vectors (outermost axis first), unsigned
// 32-bit and wrapping.
#pragma once

#include <tuple>
#include <vector>

namespace tovra {
namespace TensorHelperFunctions {

using IndexVector = std::vector<unsigned>;

// Row-major offset of an index; sizes[0] is never read.
unsigned vectorizeIndex(IndexVector sizes, IndexVector index);
// The index of a row-major offset; an offset past the end wraps on axis 0.
IndexVector tensorizeIndex(IndexVector sizes, unsigned offset);
// result[i] = values[order[i]].
IndexVector permuteVectorElements(IndexVector values, IndexVector order);
IndexVector eltwiseVectProduct(IndexVector a, IndexVector b);
IndexVector eltwiseVectSum(IndexVector a, IndexVector b);
// (ok, coefficients of a, coefficients of b) of two size vectors of one rank.
std::tuple<bool, IndexVector, IndexVector> getBroadcastShapeCoeffs(IndexVector a, IndexVector b);
// sizes padded in front with 1s up to the rank; never shortened.
IndexVector stretchToRank(unsigned rank, const IndexVector& sizes);
void stretchToRank_i(unsigned rank, IndexVector& sizes);
// Per-axis repeat counts that tile source onto target; empty when it cannot.
IndexVector getTilingShape(IndexVector target, IndexVector source);

}  // namespace TensorHelperFunctions
}  // namespace tovra
