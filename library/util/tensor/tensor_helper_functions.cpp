/*
 * Converts between multi-indices and flat offsets and combines shape vectors axis by axis. Most
 * arguments are taken by value, so callers' vectors stay untouched; stretchToRank_i is the
 * exception and pads in place. getTilingShape uses it to bring both shapes to one rank, whereas
 * the element-wise functions throw on unequal sizes.
 */
#include "util/tensor/tensor_helper_functions.h"

#include <algorithm>

#include "util/exceptions.h"

namespace tovra {
namespace TensorHelperFunctions {

using Util::Exceptions::TovraInternalLogicError;

unsigned vectorizeIndex(IndexVector sizes, IndexVector index) {
    if (index.empty()) return 0;
    unsigned offset = index[0];
    // Folds from the outermost axis: sizes {2,3,4} and index {1,2,3} give 1*3+2 = 5, then 5*4+3 =
    // 23.
    for (size_t i = 1; i < index.size(); ++i) offset = offset * sizes[i] + index[i];
    return offset;
}

IndexVector tensorizeIndex(IndexVector sizes, unsigned offset) {
    IndexVector result(sizes.size(), 0u);
    // Peels off the innermost axis first, undoing vectorizeIndex: 23 in {2,3,4} leaves 3, then 2,
    // then 1.
    for (size_t i = sizes.size(); i-- > 0;) {
        if (sizes[i] == 0) throw TovraInternalLogicError("Tensor index size must not be 0.");
        result[i] = offset % sizes[i];
        offset /= sizes[i];
    }
    return result;
}

IndexVector permuteVectorElements(IndexVector values, IndexVector order) {
    IndexVector result(values.size());
    // The order needs an entry below values.size() for each position; this is not checked.
    for (size_t i = 0; i < values.size(); ++i) result[i] = values[order[i]];
    return result;
}

IndexVector eltwiseVectProduct(IndexVector a, IndexVector b) {
    if (a.size() != b.size()) throw TovraInternalLogicError("Tensor indexes sizes must match (in product).");
    for (size_t i = 0; i < a.size(); ++i) a[i] *= b[i];
    return a;
}

IndexVector eltwiseVectSum(IndexVector a, IndexVector b) {
    if (a.size() != b.size()) throw TovraInternalLogicError("Tensor indexes sizes must match (in sum).");
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

std::tuple<bool, IndexVector, IndexVector> getBroadcastShapeCoeffs(IndexVector a, IndexVector b) {
    IndexVector ca(a.size(), 0u), cb(b.size(), 0u);
    // A rank mismatch is reported through the flag, with all coefficients 0.
    if (a.size() != b.size()) return {false, ca, cb};
    bool ok = true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) {
            ca[i] = 1;
            cb[i] = 1;
        } else if (a[i] == 1 && b[i] > a[i]) {
            ca[i] = 1;
            cb[i] = b[i];
        } else if (b[i] == 1 && a[i] > b[i]) {
            ca[i] = 1;
            cb[i] = 1;
        } else {
            ok = false;
        }
    }
    return {ok, ca, cb};
}

IndexVector stretchToRank(unsigned rank, const IndexVector& sizes) {
    IndexVector result = sizes;
    stretchToRank_i(rank, result);
    return result;
}

void stretchToRank_i(unsigned rank, IndexVector& sizes) {
    if (sizes.size() < rank) sizes.insert(sizes.begin(), rank - sizes.size(), 1u);
}

IndexVector getTilingShape(IndexVector target, IndexVector source) {
    const unsigned n = static_cast<unsigned>(std::max(target.size(), source.size()));
    stretchToRank_i(n, source);
    stretchToRank_i(n, target);
    IndexVector result(n, 0u);
    for (unsigned i = 0; i < n; ++i) {
        // Only axes of size 1 or less are repeated: target {4,3} and source {3} give {4,1}, while
        // source {2} against target {4} gives an empty result.
        if (source[i] == target[i])
            result[i] = 1;
        else if (source[i] < target[i] && source[i] <= 1)
            result[i] = target[i];
        else
            return {};
    }
    return result;
}

}  // namespace TensorHelperFunctions
}  // namespace tovra
