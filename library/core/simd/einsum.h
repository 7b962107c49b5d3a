// Einstein summation over float tensors from the einsum layer's index tables:
// every output element is the sum, over the subscripts the output lacks, of
// the product of one element of each input.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph/layer/einsum_layer.h"

namespace tovra {
class TovraInstance;
namespace Util {
class CPUInfo;
}

namespace core {
class Blob;

namespace simd {

class Einsum {
public:
    struct input_info_t {
        const float* data;
        // Per subscript of the table: the input's step when that coordinate
        // grows by 1; 0 where the input lacks it or broadcasts it, the sum of
        // the axes' strides where it labels several axes.
        std::vector<uint64_t> strides;
    };

    struct index_info_t {
        uint64_t size;
        uint32_t subscript;
    };

    using Subscripts = std::vector<EinsumLayer::EinsumSubscript>;
    using InputAxes = std::vector<std::vector<EinsumLayer::EinsumInputAxis>>;

    virtual void _compute(std::vector<input_info_t> input_infos, std::vector<index_info_t> output_indices,
                          std::vector<index_info_t> sum_indices, uint64_t output_count, uint64_t sum_count,
                          std::weak_ptr<TovraInstance> instance, const std::vector<std::shared_ptr<Blob>>& outputs,
                          const std::vector<std::shared_ptr<const Blob>>& inputs, const Subscripts& subscripts,
                          const InputAxes& input_axes, const std::vector<uint32_t>& output_subscripts) = 0;
    virtual ~Einsum() = default;

    // The most product steps (output elements times summed coordinates) a
    // run may take: past it the walk would run for minutes.
    static constexpr uint64_t STEP_LIMIT = uint64_t(1) << 32;

    // Builds the stride and index tables and runs them into outputs[0].
    // Subscripts that one input alone carries and the output lacks are summed
    // out of that input first (a product of independent sums is the product
    // of the sums), so the walk covers the others only. An output list naming
    // a subscript twice, or a walk of more than STEP_LIMIT steps, is refused
    // (TovraLayerInitializeFailed).
    void compute(std::weak_ptr<TovraInstance> instance, const std::vector<std::shared_ptr<Blob>>& outputs,
                 const std::vector<std::shared_ptr<const Blob>>& inputs, const Subscripts& subscripts,
                 const InputAxes& input_axes, const std::vector<uint32_t>& output_subscripts);

    // Sums the subscripts carried by one input alone (of two or more) out of
    // that input into partial_sums, pointing its info at them; true for each
    // subscript summed out.
    static std::vector<bool> sum_single_input_subscripts(std::vector<input_info_t>& infos,
                                                         std::vector<std::vector<float>>& partial_sums,
                                                         const Subscripts& subscripts, const InputAxes& input_axes,
                                                         const std::vector<uint32_t>& output_subscripts);

    // The kernel for the best instruction set of this processor; the instance
    // is not consulted.
    static std::shared_ptr<Einsum> create(std::weak_ptr<TovraInstance> instance);
};

using EinsumPtr = std::shared_ptr<Einsum>;
using EinsumCreator = EinsumPtr (*)();

// The choice on a given flag record: AVX-512, AVX2 (on its flag alone: the
// kernels hold no fused multiply-add), SSE2 (which offers nothing), NEON,
// then the portable one.
EinsumPtr pick_einsum(const Util::CPUInfo& cpu, EinsumCreator avx512, EinsumCreator avx2, EinsumCreator sse2,
                      EinsumCreator neon, EinsumCreator nosimd);

namespace EinsumInternal {
EinsumPtr create_einsum_avx512();
EinsumPtr create_einsum_avx2();
EinsumPtr create_einsum_sse2();
EinsumPtr create_einsum_neon();
EinsumPtr create_einsum_nosimd();

// What a range body reads: per input its data and its strides split into the
// output axes' and the summed subscripts' (32-bit), and the two index lists.
struct EinsumRange {
    std::vector<const float*> data;
    std::vector<std::vector<uint32_t>> outStrides;  // [input][output axis]
    std::vector<std::vector<uint32_t>> sumStrides;  // [input][summed subscript]
    std::vector<uint32_t> outSizes;
    std::vector<uint64_t> sumSizes;
    uint64_t sumCount = 1;
    float* out = nullptr;
};

// Output elements [begin, end) of a range, per instruction set; defined in
// that set's own source file. The caller hands over the work tables (lanes:
// inputs x kLanes offsets, offset: one per input, digit: one per summed
// subscript) so that the set's file instantiates no shared library code.
struct EinsumAVX512 {
    static constexpr int kLanes = 16;
    static void range(const EinsumRange& r, int begin, int end, uint32_t* lanes, uint32_t* offset,
                      uint64_t* digit);
};
struct EinsumAVX2 {
    static constexpr int kLanes = 8;
    static void range(const EinsumRange& r, int begin, int end, uint32_t* lanes, uint32_t* offset,
                      uint64_t* digit);
};
struct EinsumNOSIMD {
    static constexpr int kLanes = 1;
    static void range(const EinsumRange& r, int begin, int end, uint32_t* lanes, uint32_t* offset,
                      uint64_t* digit);
};
}  // namespace EinsumInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
