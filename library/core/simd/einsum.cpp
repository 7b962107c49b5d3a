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
            for (const index_info_t& o : output_indices) os.push_back(static_cast<uint32_t>(in.strides[o.subscript]));
            for (const index_info_t& s : sum_indices) ss.push_back(static_cast<uint32_t>(in.strides[s.subscript]));
            r.outStrides.push_back(std::move(os));
            r.sumStrides.push_back(std::move(ss));
        }
        std::shared_ptr<Util::ThreadPool> pool = lock_pool(instance);
        pool->exec(0, static_cast<int>(output_count), 1, [&r](int b, int e) {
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
            if (!axis.broadcast) info.strides[axis.subscript] += shape.getStride(static_cast<int>(j));
        }
        infos.push_back(std::move(info));
    }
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
        } else {
            sumIndices.push_back({size, s});
            sumCount *= size;
        }
    }
    _compute(std::move(infos), std::move(outputIndices), std::move(sumIndices), outputCount, sumCount,
             std::move(instance), outputs, inputs, subscripts, input_axes, output_subscripts);
}

EinsumPtr pick_einsum(const Util::CPUInfo& cpu, EinsumCreator avx512, EinsumCreator avx2, EinsumCreator sse2,
                      EinsumCreator neon, EinsumCreator nosimd) {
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
