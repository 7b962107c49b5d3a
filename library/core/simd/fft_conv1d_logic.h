// The FFT convolution kernel objects. Parameters, weight and bias copies, the
// plan, the job split and the run frame are compiled once without vector
// flags in fft_conv1d.cpp; each member's file instantiates the spectrum
// layout, the frequency-domain product and the block walk
// (fft_conv1d_walk.h) over its own core.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/fft_conv1d.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// One transform plan: the used taps j0 ... j1 - 1 (k' of them), the left
// margin, the transform length and the plan block (weight spectra, staging
// row, table, work array) that depend on these alone; the block count and the
// block table of the input and output lengths it was made for.
struct FftConv1DPlan {
    int32_t kernel = 0;  // k'
    int32_t m0 = 0;
    int32_t n = 0;
    int32_t work_length = 0;
    int32_t blocks = 0;
    int64_t in_length = 0, out_length = 0;
    std::shared_ptr<unsigned char> block;
    std::shared_ptr<int> table;
};

class FftConv1DCommon : public FftConv1D {
public:
    FftConv1DCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad, unsigned out_channels,
                    unsigned in_channels);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    // From the kernel's copy as received.
    bool get_weight(float* weight) const override;
    // The weight spectra of the last compute's plan.
    WeightSpan weight_span() const override;

    void prepare_common();
    void setup_job_params();
    // Every run of range index of the split, chunk by chunk.
    virtual void proc_work_unit(int index) = 0;

    // The plan of the last compute, for tests and benches.
    const FftConv1DPlan& plan() const { return current; }
    int32_t step() const { return current.n - 2 * (current.kernel - 1); }
    // Five ints per block: input offset, input count, output start, output
    // count, result offset.
    const int* block_table() const { return block_table_of(current); }
    int range_count() const { return int(job.params.size()); }

protected:
    // Spectra of the reversed used taps into plan's block, in the member's
    // layout; the first transform builds the plan's table.
    virtual void convert_weight(FftConv1DPlan& plan, int first_tap, int end_tap) = 0;

    // Regions of a plan block.
    float* weight_spectra(const FftConv1DPlan& p) const { return reinterpret_cast<float*>(p.block.get()); }
    float* staging(const FftConv1DPlan& p) const {
        return weight_spectra(p) + uint64_t(chunk_count) * out_channels * uint64_t(p.n) * chunk;
    }
    float* trig_table(const FftConv1DPlan& p) const { return staging(p) + p.n; }
    int* work_array(const FftConv1DPlan& p) const { return reinterpret_cast<int*>(trig_table(p) + p.n); }
    const int* block_table_of(const FftConv1DPlan& p) const { return p.table.get(); }
    // Weight spectra of chunk c and output channel o.
    float* area(const FftConv1DPlan& p, int c, int o) const {
        return weight_spectra(p) + uint64_t(p.n) * chunk * (uint64_t(o) + uint64_t(out_channels) * c);
    }

    std::weak_ptr<TovraInstance> instance;
    Tensor* output = nullptr;
    const Tensor* input = nullptr;
    TensorUtil::Shape output_shape = TensorUtil::Shape::empty();
    std::shared_ptr<float> raw_weight;
    std::shared_ptr<float> bias;
    unsigned kernel, pad, out_channels, in_channels;
    int32_t chunk;        // C: input channels per chunk
    int32_t chunk_count;  // ceil(in_channels / C)
    FftConv1DPlan current;
    // Scratch offsets in floats: work-array copy, input spectra, the two
    // accumulator rows, the staging rows.
    int32_t work_floats = 0, spectra_floats = 0, acc_floats = 0, staging_floats = 0;
    Job job;
};

template <class Core>
class FftConv1DLogic final : public FftConv1DCommon {
public:
    using FftConv1DCommon::FftConv1DCommon;

    static std::shared_ptr<FftConv1D> create(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad,
                                             unsigned out_channels, unsigned in_channels) {
        return std::make_shared<FftConv1DLogic>(std::move(instance), kernel, pad, out_channels, in_channels);
    }

    void proc_work_unit(int index) override;
    void convert_src(float* spectra, float* work_row, int* work_array, const float* input, int channels, int count,
                     int stride);

protected:
    void convert_weight(FftConv1DPlan& plan, int first_tap, int end_tap) override;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
