#include "util/tensor/tensor_loop.h"

#include <numeric>
#include <vector>

#include "util/instance/tovra_instance.h"

namespace tovra {
namespace TensorUtil {
namespace TensorLoop {

namespace {

struct AxisEntry {
    unsigned onesMask;  // bit 2: output size 1, bit 1: first input, bit 0: second input
    unsigned outSize;
    unsigned outStride;
    unsigned in1Size;
    unsigned in1Stride;
    unsigned in2Size;
    unsigned in2Stride;
};

// Size and stride of output axis e as an input of the given shape sees it;
// an axis the input lacks has size 1 and the input's element count as stride.
void inputAxis(const Shape& in, unsigned outRank, unsigned e, unsigned& size, unsigned& stride) {
    const unsigned rank = in.getDim();
    if (e + rank < outRank) {
        size = 1;
        stride = in.isUnsettled() ? 0 : in.len();
        return;
    }
    const unsigned axis = e + rank - outRank;
    size = in.toVecShape()[axis];
    stride = in.toVecStride()[axis];
}

}  // namespace

WorkShape _core_workshape(bool hasIn2, const Shape& out, const Shape& in1, const Shape& in2) {
    WorkShape plan;
    const unsigned N = out.getDim();
    if (N == 0) return plan;

    const std::vector<unsigned>& outStrides = out.toVecStride();
    std::vector<unsigned> order(N);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return outStrides[a] > outStrides[b]; });

    std::vector<AxisEntry> entries(N);
    for (unsigned i = 0; i < N; ++i) {
        const unsigned e = order[i];
        AxisEntry& entry = entries[i];
        entry.outSize = out.toVecShape()[e];
        entry.outStride = outStrides[e];
        inputAxis(in1, N, e, entry.in1Size, entry.in1Stride);
        if (hasIn2) {
            inputAxis(in2, N, e, entry.in2Size, entry.in2Stride);
        } else {
            entry.in2Size = 1;
            entry.in2Stride = 0;
        }
        entry.onesMask = (entry.outSize == 1 ? 4u : 0u) | (entry.in1Size == 1 ? 2u : 0u) |
                         (entry.in2Size == 1 ? 1u : 0u);
    }

    // Group from the innermost entry outwards: neighbours with the same
    // broadcast pattern whose strides keep the same ratio in every operand
    // that is not broadcast collapse into one level.
    int b = int(N) - 1;
    while (b >= 0) {
        const unsigned f = entries[b].outStride;
        const unsigned g = entries[b].in1Stride;
        const unsigned h = entries[b].in2Stride;
        unsigned m = entries[b].onesMask;
        int j = b - 1;
        for (; j >= 0; --j) {
            const AxisEntry& e = entries[j];
            if (e.onesMask == 7) continue;
            if (m == 7)
                m = e.onesMask;
            else if (e.onesMask != m)
                break;
            // A zero divisor only comes with an output without elements.
            if (f == 0) break;
            const unsigned r = e.outStride / f;
            if (e.in1Size >= 2 && (g == 0 || e.in1Stride / g != r)) break;
            if (e.in2Size >= 2 && (h == 0 || e.in2Stride / h != r)) break;
        }
        unsigned outSize = 1, in1Size = 1, in2Size = 1;
        for (int k = j + 1; k <= b; ++k) {
            outSize *= entries[k].outSize;
            in1Size *= entries[k].in1Size;
            in2Size *= entries[k].in2Size;
        }
        plan.outSizes.push_front(outSize);
        plan.outStrides.push_front(outSize == 1 ? 0 : f);
        plan.in1Sizes.push_front(in1Size);
        plan.in1Strides.push_front(in1Size == 1 ? 0 : g);
        plan.in2Sizes.push_front(in2Size);
        plan.in2Strides.push_front(in2Size == 1 ? 0 : h);
        b = j;
    }
    return plan;
}

namespace detail {

std::shared_ptr<Util::ThreadPool> takePool(const std::weak_ptr<TovraInstance>& instance) {
    std::weak_ptr<Util::ThreadPool> pool;
    if (auto locked = instance.lock()) pool = locked->getThreadPool();
    return pool.lock();
}

}  // namespace detail
}  // namespace TensorLoop
}  // namespace TensorUtil
}  // namespace tovra
