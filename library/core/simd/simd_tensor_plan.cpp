/*
 * Reduces a broadcast to a few merged axes, then evaluates any flat range of the output against
 * them. The plan lists sizes and input strides from the outermost axis to the innermost, which
 * forms the row given to the kernels. A stride of 0 means that the input stays on one element
 * along that axis, and it selects the kernel form for a row.
 */
#include "core/simd/simd_tensor_plan.h"

#include <algorithm>
#include <numeric>

#include "core/simd/eltwise.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The codes add up: 3 means both inputs are 1 on the axis, 7 that the output is 1 as well.
struct AxisRecord {
    uint32_t size, stride;        // output
    uint32_t aSize, aStride;      // first input
    uint32_t bSize, bStride;      // second input
    int code;                     // 1: b is 1, 2: a is 1, 4: out is 1
};

// An input's size and stride on output axis k, aligned at the last axis.
void inputAxis(const TensorUtil::Shape& in, size_t outRank, size_t k, uint32_t* size, uint32_t* stride) {
    const size_t rank = in.getDim();
    // An input may not have more axes than the output, or this unsigned difference wraps.
    const size_t d = outRank - rank;
    if (k < d) {
        *size = 1;
        *stride = in.isUnsettled() ? 0u : static_cast<uint32_t>(in.len());
        return;
    }
    *size = in.toVecShape()[k - d];
    *stride = in.toVecStride()[k - d];
}

}  // namespace

BroadcastPlan make_broadcast_plan(const TensorUtil::Shape& out, const TensorUtil::Shape& a,
                                  const TensorUtil::Shape& b) {
    BroadcastPlan plan;
    const size_t rank = out.getDim();
    // A scalar becomes one row of one element, so the run always finds a last axis.
    if (rank == 0) {
        plan.sizes = {1};
        plan.a_strides = {1};
        plan.b_strides = {1};
        return plan;
    }
    const auto& outSizes = out.toVecShape();
    const auto& outStrides = out.toVecStride();
    // Axes by falling stride, equal strides in their order (an insertion
    // sort: stable and without a buffer).
    boost::container::small_vector<size_t, 8> order(rank);
    std::iota(order.begin(), order.end(), size_t(0));
    for (size_t i = 1; i < rank; ++i)
        for (size_t j = i; j > 0 && outStrides[order[j]] > outStrides[order[j - 1]]; --j)
            std::swap(order[j], order[j - 1]);

    boost::container::small_vector<AxisRecord, 8> axes(rank);
    for (size_t i = 0; i < rank; ++i) {
        const size_t k = order[i];
        AxisRecord& r = axes[i];
        r.size = outSizes[k];
        r.stride = outStrides[k];
        inputAxis(a, rank, k, &r.aSize, &r.aStride);
        inputAxis(b, rank, k, &r.bSize, &r.bStride);
        r.code = (r.bSize == 1 ? 1 : 0) + (r.aSize == 1 ? 2 : 0) + (r.size == 1 ? 4 : 0);
    }

    // Groups from the innermost axis outward, collected innermost first.
    BroadcastPlan::Axes& sizes = plan.sizes;
    BroadcastPlan::Axes& aStrides = plan.a_strides;
    BroadcastPlan::Axes& bStrides = plan.b_strides;
    size_t next = rank;
    // For out and a of {2, 3, 4} and b of {4}, the innermost axis has code 0 and the next code 1,
    // so the row is 4 long. The two outer axes share code 1 and the stride ratio 12 / 4 = 3, and
    // merge into 6. The plan is sizes {6, 4}, a_strides {4, 1}, b_strides {0, 1}.
    while (next > 0) {
        const AxisRecord& first = axes[next - 1];
        int pattern = first.code;
        const uint32_t so = first.stride, sa = first.aStride, sb = first.bStride;
        uint64_t size = first.size, aProduct = first.aSize, bProduct = first.bSize;
        --next;
        while (next > 0) {
            const AxisRecord& r = axes[next - 1];
            // An axis of size 1 everywhere joins any group, as it adds no step.
            if (r.code != 7) {
                // A group that so far holds only such axes takes the code of the first real one.
                if (pattern != 7 && pattern != r.code) break;
                if (so == 0) break;
                const uint32_t q = r.stride / so;
                // One stride can serve the merged axis only if the input's strides grow by the
                // same factor as the output's; the test for 0 comes first to guard the division.
                if (r.aSize > 1 && (sa == 0 || q != r.aStride / sa)) break;
                if (r.bSize > 1 && (sb == 0 || q != r.bStride / sb)) break;
                pattern = r.code;
            }
            size *= r.size;
            aProduct *= r.aSize;
            bProduct *= r.bSize;
            --next;
        }
        sizes.push_back(static_cast<uint32_t>(size));
        aStrides.push_back(aProduct == 1 ? 0u : sa);
        bStrides.push_back(bProduct == 1 ? 0u : sb);
    }
    std::reverse(sizes.begin(), sizes.end());
    std::reverse(aStrides.begin(), aStrides.end());
    std::reverse(bStrides.begin(), bStrides.end());
    return plan;
}

void run_broadcast_range(const Eltwise& kernel, const BroadcastPlan& plan, float* out, const float* a,
                         const float* b, int begin, int end) {
    if (begin >= end) return;
    const size_t m = plan.sizes.size();
    const uint32_t u = plan.sizes[m - 1];
    const uint32_t fa = plan.a_strides[m - 1];
    const uint32_t fb = plan.b_strides[m - 1];
    // With the plan of sizes {6, 4} above, begin = 9 gives row 2 and column 1. Then offA = 1 * 1 +
    // 2 * 4 = 9 and offB = 1 * 1 + 2 * 0 = 1.
    uint64_t row = static_cast<uint32_t>(begin) / u;
    uint32_t column = static_cast<uint32_t>(begin) % u;
    size_t position = static_cast<size_t>(begin);
    uint64_t remaining = static_cast<uint64_t>(end - begin);
    for (;;) {
        size_t offA = size_t(fa) * column;
        size_t offB = size_t(fb) * column;
        uint64_t r = row;
        // Splits the row number into one digit per outer axis, innermost first; a plan of one axis
        // skips the loop.
        for (size_t k = m - 1; k-- > 0;) {
            const uint64_t digit = r % plan.sizes[k];
            r /= plan.sizes[k];
            offA += digit * plan.a_strides[k];
            offB += digit * plan.b_strides[k];
        }
        // The first row may start at a column past 0 and the last may stop early.
        const int count = static_cast<int>(std::min<uint64_t>(u - column, remaining));
        if (fa == 0 && fb == 0) {
            // Both inputs are constant along the row (an output larger than
            // both): one value, repeated.
            float v;
            kernel.run_block(&v, a + offA, b + offB, 1);
            std::fill(out + position, out + position + count, v);
        } else if (fa == 0) {
            // The constant input keeps its side, which matters for subtraction and division.
            kernel.run_block_ea(out + position, a[offA], b + offB, count);
        } else if (fb == 0) {
            kernel.run_block_eb(out + position, a + offA, b[offB], count);
        } else {
            kernel.run_block(out + position, a + offA, b + offB, count);
        }
        position += static_cast<size_t>(count);
        remaining -= static_cast<uint64_t>(count);
        if (remaining == 0) return;
        ++row;
        column = 0;
    }
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
