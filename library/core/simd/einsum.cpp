/*
 * Turns an einsum's subscript tables into strides and index lists, cuts the work down and hands it
 * to a kernel chosen for the processor. compute builds a stride per input and subscript, has
 * sum_single_input_subscripts replace inputs by partial sums where it can, sorts the remaining
 * subscripts into output and summed ones, and checks the step count before _compute. EinsumLogic
 * then narrows the tables into one EinsumRange, which the pool's tasks read while filling output
 * elements.
 */
#include "core/simd/einsum.h"

#include "core/graph/blob.h"
#include "core/simd/kernel_choice.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {

namespace EinsumInternal {

// Tag supplies the lane count and the range body; the set-up and the split over the pool are
// common to the instruction sets.
template <class Tag>
class EinsumLogic final : public Einsum {
public:
    void _compute(std::vector<input_info_t> input_infos, std::vector<index_info_t> output_indices,
                  std::vector<index_info_t> sum_indices, uint64_t output_count, uint64_t sum_count,
                  std::weak_ptr<TovraInstance> instance, const std::vector<std::shared_ptr<Blob>>& outputs,
                  const std::vector<std::shared_ptr<const Blob>>&, const Subscripts&, const InputAxes&,
                  const std::vector<uint32_t>&) override {
        EinsumRange r;
        r.out = outputs.at(0)->toTensor().data.get();
        r.sumCount = sum_count;
        for (const index_info_t& o : output_indices) r.outSizes.push_back(static_cast<uint32_t>(o.size));
        for (const index_info_t& s : sum_indices) r.sumSizes.push_back(s.size);
        for (const input_info_t& in : input_infos) {
            r.data.push_back(in.data);
            std::vector<uint32_t> os, ss;
            // Strides are 32-bit from here on, as the range bodies do their offset arithmetic in
            // uint32_t; summed sizes stay 64-bit to match the digits.
            for (const index_info_t& o : output_indices) os.push_back(static_cast<uint32_t>(in.strides[o.subscript]));
            for (const index_info_t& s : sum_indices) ss.push_back(static_cast<uint32_t>(in.strides[s.subscript]));
            r.outStrides.push_back(std::move(os));
            r.sumStrides.push_back(std::move(ss));
        }
        std::shared_ptr<Util::ThreadPool> pool = lock_pool(instance);
        pool->exec(0, static_cast<int>(output_count), 1, [&r](int b, int e) {
            // Work tables are made per call, so tasks running side by side share none of them.
            // Three inputs with 16 lanes need 48 lane offsets.
            std::vector<uint32_t> lanes(r.data.size() * Tag::kLanes), offset(r.data.size());
            std::vector<uint64_t> digit(r.sumSizes.size());
            Tag::range(r, b, e, lanes.data(), offset.data(), digit.data());
        });
    }
};

// The creators live here rather than in the instruction-set files so that the
// shared inline code they instantiate is built for the baseline set only.
EinsumPtr create_einsum_avx512() { return std::make_shared<EinsumLogic<EinsumAVX512>>(); }
EinsumPtr create_einsum_avx2() { return std::make_shared<EinsumLogic<EinsumAVX2>>(); }
EinsumPtr create_einsum_nosimd() { return std::make_shared<EinsumLogic<EinsumNOSIMD>>(); }

}  // namespace EinsumInternal

namespace {

// Tests by division before multiplying: for a = 2^40 and b = 2^30 the quotient is 2^24 - 1, b
// exceeds it and the result is UINT64_MAX. The zero test comes first to keep a out of the
// division.
uint64_t saturated_product(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace

// The first pass finds each subscript's owner, the second replaces every input that owns one by
// its partial sums. For ij,jk->k with i = 2 and j = 3, input 0 alone has i, so its 6 elements
// become 3 sums over j and the later walk takes 3 steps per output element, not 6. infos then
// points into partial_sums, which must stay alive and unchanged while infos is used.
std::vector<bool> Einsum::sum_single_input_subscripts(std::vector<input_info_t>& infos,
                                                       std::vector<std::vector<float>>& partial_sums,
                                                       const Subscripts& subscripts, const InputAxes& input_axes,
                                                       const std::vector<uint32_t>& output_subscripts) {
    std::vector<bool> summedOut(subscripts.size(), false);
    // A single input's walk is its own elements: nothing to gain.
    if (infos.size() < 2)
        return summedOut;
    // Per subscript: the input that alone carries it, SHARED where several
    // inputs or the output carry it, NONE where nothing does.
    constexpr int NONE = -2, SHARED = -1;
    std::vector<int> owner(subscripts.size(), NONE);
    for (size_t i = 0; i < input_axes.size(); ++i)
        for (const EinsumLayer::EinsumInputAxis& axis : input_axes[i]) {
            int& o = owner[axis.subscript];
            // A label repeated within one input, as in ii, keeps its owner; a second input turns
            // it to SHARED, which then stays, as it equals neither NONE nor an input index.
            o = o == NONE || o == int(i) ? int(i) : SHARED;
        }
    for (uint32_t s : output_subscripts) owner[s] = SHARED;
    partial_sums.resize(infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        std::vector<uint32_t> kept, summed;
        for (uint32_t s = 0; s < subscripts.size(); ++s) {
            // A subscript that is not owned and has stride 0 joins neither list, since its
            // coordinate does not change which element is read.
            if (owner[s] == int(i))
                summed.push_back(s);
            else if (infos[i].strides[s] != 0)
                kept.push_back(s);
        }
        if (summed.empty()) continue;
        // The sums over the summed subscripts, one per coordinate of the kept
        // ones (row-major, last fastest), in the walk's order and precision.
        uint64_t keptCount = 1, summedCount = 1;
        for (uint32_t s : kept) keptCount *= subscripts[s].size;
        for (uint32_t s : summed) summedCount *= subscripts[s].size;
        std::vector<float>& sums = partial_sums[i];
        sums.assign(keptCount, 0.0f);
        const float* data = infos[i].data;
        const std::vector<uint64_t>& strides = infos[i].strides;
        std::vector<uint64_t> keptDigit(kept.size(), 0), summedDigit(summed.size(), 0);
        uint64_t base = 0;
        for (uint64_t k = 0; k < keptCount; ++k) {
            // A full inner walk brings summedDigit back to all zeros, so only the offset is set
            // anew for the next kept coordinate.
            uint64_t offset = base;
            float acc = 0.0f;
            for (uint64_t t = 0; t < summedCount; ++t) {
                acc = acc + data[offset];
                // An odometer step: with size 3 and stride 4 the offset goes 0, 4, 8, then 12;
                // there 12 is taken off, the digit returns to 0 and the next slower subscript
                // moves on.
                for (size_t d = summed.size(); d-- > 0;) {
                    offset += strides[summed[d]];
                    if (++summedDigit[d] < subscripts[summed[d]].size) break;
                    offset -= subscripts[summed[d]].size * strides[summed[d]];
                    summedDigit[d] = 0;
                }
            }
            sums[k] = acc;
            for (size_t d = kept.size(); d-- > 0;) {
                base += strides[kept[d]];
                if (++keptDigit[d] < subscripts[kept[d]].size) break;
                base -= subscripts[kept[d]].size * strides[kept[d]];
                keptDigit[d] = 0;
            }
        }
        std::vector<uint64_t> newStrides(subscripts.size(), 0);
        uint64_t step = 1;
        for (size_t d = kept.size(); d-- > 0;) {
            // The sums lie densely, last kept subscript fastest: kept sizes 2 and 3 get strides 3
            // and 1. Summed subscripts stay at 0.
            newStrides[kept[d]] = step;
            step *= subscripts[kept[d]].size;
        }
        infos[i].data = sums.data();
        infos[i].strides = std::move(newStrides);
        for (uint32_t s : summed) summedOut[s] = true;
    }
    return summedOut;
}

void Einsum::compute(std::weak_ptr<TovraInstance> instance, const std::vector<std::shared_ptr<Blob>>& outputs,
                     const std::vector<std::shared_ptr<const Blob>>& inputs, const Subscripts& subscripts,
                     const InputAxes& input_axes, const std::vector<uint32_t>& output_subscripts) {
    // A subscript named twice by the output would leave an output axis of
    // size 0 to divide by.
    for (size_t p = 0; p < output_subscripts.size(); ++p)
        for (size_t q = p + 1; q < output_subscripts.size(); ++q)
            if (output_subscripts[p] == output_subscripts[q])
                throw Util::Exceptions::TovraLayerInitializeFailed("einsum output names a subscript twice");

    std::vector<input_info_t> infos;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const TensorUtil::Shape& shape = inputs[i]->getShape();
        input_info_t info;
        info.data = inputs[i]->toTensor().data.get();
        info.strides.assign(subscripts.size(), 0);
        for (size_t j = 0; j < input_axes[i].size(); ++j) {
            const EinsumLayer::EinsumInputAxis& axis = input_axes[i][j];
            // Adding up the strides makes a repeated label walk the diagonal: ii over a 3 by 3
            // input has strides 3 and 1, so a step of 4. A broadcast axis adds nothing, so its one
            // element is read for every coordinate.
            if (!axis.broadcast) info.strides[axis.subscript] += shape.getStride(static_cast<int>(j));
        }
        infos.push_back(std::move(info));
    }
    // Must live until _compute returns, because infos may point into it.
    std::vector<std::vector<float>> partialSums;
    const std::vector<bool> summedOut = sum_single_input_subscripts(infos, partialSums, subscripts, input_axes,
                                                                    output_subscripts);
    // Filled by position in the output list, not in table order, since the range bodies take the
    // last output axis as the fastest.
    std::vector<index_info_t> outputIndices(output_subscripts.size(), index_info_t{0, 0});
    std::vector<index_info_t> sumIndices;
    uint64_t outputCount = 1, sumCount = 1;
    for (uint32_t s = 0; s < subscripts.size(); ++s) {
        const uint64_t size = subscripts[s].size;
        size_t p = 0;
        while (p < output_subscripts.size() && output_subscripts[p] != s) ++p;
        if (p < output_subscripts.size()) {
            outputIndices[p] = {size, s};
            outputCount *= size;
        } else if (!summedOut[s]) {
            // Reached only for subscripts not yet summed out: the others now have stride 0, and
            // walking them would add the same product size times over.
            sumIndices.push_back({size, s});
            sumCount = saturated_product(sumCount, size);
        }
    }
    const uint64_t steps = saturated_product(outputCount, sumCount);
    if (steps > STEP_LIMIT)
        throw Util::Exceptions::TovraLayerInitializeFailed(
            ("einsum needs " + (steps == UINT64_MAX ? std::string("more than 2^64") : std::to_string(steps)) +
             " product steps, more than the limit of 2^32")
                .c_str());
    _compute(std::move(infos), std::move(outputIndices), std::move(sumIndices), outputCount, sumCount,
             std::move(instance), outputs, inputs, subscripts, input_axes, output_subscripts);
}

EinsumPtr pick_einsum(const Util::CPUInfo& cpu, EinsumCreator avx512, EinsumCreator avx2, EinsumCreator sse2,
                      EinsumCreator neon, EinsumCreator nosimd) {
    // In order of preference. The SSE2 creator returns null, so a processor with only that flag
    // ends at the portable kernel.
    const KernelVariant<EinsumPtr> variants[] = {
        {cpu.avx512, avx512}, {cpu.avx2, avx2}, {cpu.sse2, sse2}, {cpu.neon, neon}};
    return pick_variant(variants, nosimd);
}

std::shared_ptr<Einsum> Einsum::create(std::weak_ptr<TovraInstance>) {
    using namespace EinsumInternal;
    return pick_einsum(Util::CPUInfo::getInstance(), create_einsum_avx512, create_einsum_avx2, create_einsum_sse2,
                       create_einsum_neon, create_einsum_nosimd);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
