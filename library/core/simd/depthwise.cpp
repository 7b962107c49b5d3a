// The depthwise family's dispatcher and what its members share: parameters,
// weight and bias copies, the plane split and the run frame.
#include "core/simd/depthwise.h"

#include <algorithm>
#include <cstring>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/depthwise_logic.h"
#include "core/simd/depthwise_rows.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool Depthwise::available(unsigned group, unsigned out, unsigned in_per_group) {
    return group == out && in_per_group == 1;
}

bool Depthwise::has_vector_rows() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 || cpu.fma;
}

std::shared_ptr<Depthwise> Depthwise::create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                             unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned pad_top,
                                             unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                                             unsigned group, unsigned out, unsigned in_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_depthwise_avx512, create_depthwise_avx2,
                            create_depthwise_sse2, create_depthwise_neon, create_depthwise_nosimd, std::move(instance),
                            kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
                            out, in_per_group);
}

DepthwiseCommon::DepthwiseCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                                 unsigned stride_h, unsigned stride_w, unsigned pad_top, unsigned pad_left,
                                 unsigned dilation_h, unsigned dilation_w, unsigned group, unsigned output_channels,
                                 unsigned input_channels)
    : instance(std::move(instance)),
      kernel_h(kernel_h),
      kernel_w(kernel_w),
      stride_h(stride_h),
      stride_w(stride_w),
      pad_top(pad_top),
      pad_left(pad_left),
      dilation_h(dilation_h),
      dilation_w(dilation_w),
      group(group),
      output_channels(output_channels),
      input_channels(input_channels),
      stride_one(stride_h == 1 && stride_w == 1),
      k3s2d1(kernel_h == 3 && kernel_w == 3 && stride_h == 2 && stride_w == 2 && dilation_h == 1 && dilation_w == 1) {}

void DepthwiseCommon::set_weight(const Tensor& weight) {
    const int P = weight_pitch();
    const int taps = int(kernel_h * kernel_w);
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, size_t(output_channels) * P);
    for (unsigned c = 0; c < output_channels && taps > 0; ++c)
        std::memcpy(packed.get() + size_t(c) * P, weight.data.get() + size_t(c) * taps, size_t(taps) * sizeof(float));
    weight_buf = std::move(packed);
}

bool DepthwiseCommon::get_weight(float* weight) const {
    if (!weight_buf) return false;
    const int P = weight_pitch();
    const size_t taps = size_t(kernel_h) * kernel_w;
    for (unsigned c = 0; weight && c < output_channels && taps > 0; ++c)
        std::memcpy(weight + size_t(c) * taps, weight_buf.get() + size_t(c) * P, taps * sizeof(float));
    return true;
}

void DepthwiseCommon::set_bias(const Tensor& bias) {
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, (size_t(output_channels) + 3) & ~size_t(3));
    if (output_channels > 0) std::memcpy(packed.get(), bias.data.get(), size_t(output_channels) * sizeof(float));
    bias_buf = std::move(packed);
}

// MobileNetV3-Large, depthwise with HardSigmoid·x chained, tiles against
// the walk, median of 6 rounds, us: 8 threads features.8-15 sum 315 -> 254
// (features.12 65 -> 54); 1 thread features.8-15 sum 610 -> 639.
bool DepthwiseCommon::tiles_pay_here() const { return !instance.expired() && pool_thread_count(instance) > 1; }

void DepthwiseCommon::compute(Tensor& out, const Tensor& in) {
    output = &out;
    input = &in;
    start_activations();
    setup_job_params();
    // The row forms report their finished planes; the tile walk leaves the
    // walk to the chain.
    tiles_reported =
        output_tiles && row_lanes() > 0 && !activation_pos && (flat.vectors > 0 || !plane_scratch.empty());
    run_ranges<DepthwiseCommon, &DepthwiseCommon::proc_work_unit>(instance, range_count(), this);
}

void DepthwiseCommon::setup_job_params() {
    const TensorUtil::Shape& out_shape = output->shape;
    const TensorUtil::Shape& in_shape = input->shape;
    if (split_valid && out_shape == output_shape && in_shape == input_shape) return;

    const unsigned out_h = out_shape.get(-2), out_w = out_shape.get(-1);
    const int planes = int(out_shape.getOuterSize(-2));
    // The shapes are committed with the split only, so a split that fails
    // part-way is never taken for the cached one.
    split_valid = false;
    if (planes <= 0) {
        job.params.clear();
    } else {
        const int threads = pool_thread_count(instance);
        int64_t tasks = 1;
        if (threads != 1) {
            const int32_t taps = int32_t(kernel_h * kernel_w * 8);
            const uint32_t tiles = ((out_w + 3) >> 2) * ((out_h + 1) >> 1);
            const int64_t work = int64_t(planes) * taps * int64_t(tiles);
            if (work >= 61440) tasks = std::min<int64_t>(threads, int64_t(uint64_t(work) / 61440u));
        }
        job.init(planes, int(tasks), 0);
    }
    plane_scratch.clear();
    flat = DepthwiseFlat();
    const int lanes = row_lanes();
    // A plane without input rows or columns is all padding: the tile walk
    // gives it its bias.
    const bool has_input = in_shape.get(-2) > 0 && in_shape.get(-1) > 0;
    const bool dense = in_shape.getStride(-2) == in_shape.get(-1) && out_shape.getStride(-2) == out_w;
    if (lanes > 0 && planes > 0 && has_input && !activation_pos && dense)
        flat = depthwise_flat(lanes, int(in_shape.get(-2)), int(in_shape.get(-1)), int(out_h), int(out_w),
                              int(kernel_h), int(kernel_w), int(stride_h), int(stride_w), int(dilation_h),
                              int(dilation_w), int(pad_top), int(pad_left));
    if (lanes > 0 && planes > 0 && has_input && !activation_pos && flat.vectors == 0) {
        // Room for whole and split rows, as the lane set a plane takes
        // decides; a plane too large for either keeps the tile walk.
        size_t floats = 0;
        for (const bool split : {false, stride_w == 2}) {
            const DepthwisePadded pad =
                depthwise_padded(lanes, int(in_shape.get(-2)), int(in_shape.get(-1)), int(out_h), int(out_w),
                                 int(kernel_h), int(kernel_w), int(stride_h), int(stride_w), int(dilation_h),
                                 int(dilation_w), int(pad_top), int(pad_left), split);
            const size_t need = depthwise_padded_floats(pad);
            if (need == 0) {
                floats = 0;
                break;
            }
            floats = std::max(floats, need);
        }
        if (floats > 0) {
            std::vector<std::shared_ptr<float>> scratch(job.params.size());
            for (auto& buffer : scratch) {
                alloc_mem_block<float>(buffer, floats);
                std::memset(buffer.get(), 0, floats * sizeof(float));
            }
            plane_scratch = std::move(scratch);
        }
    }
    // The stride-2 strips fetch the rows of an input larger than the
    // second-level cache ahead (8 threads: MobileNetV2 features.2 107 against
    // 119 without, MNASNet layers.8.0 60 against 67). On one thread they keep
    // their loads in registers with it, where the folded loads made the
    // fetch lose in the last-level cache: 1 thread, ReLU, least of 3-5
    // interleaved rounds, us, without -> with: input in memory 3x3 96@112
    // 478 -> 411, 64@112 315 -> 285, 144@56 173 -> 145, 16@112 85 -> 58; 5x5
    // 72@56 120 -> 92, 144@56 224 -> 186; input in the last-level cache 3x3
    // 96@112 212 -> 214, 64@112 143 -> 144, 144@56 85 -> 89, 72@56 44 -> 45,
    // 5x5 even; in the network, per-layer least of 6 rounds, MobileNetV2
    // features.2 356 -> 273, features.4 107 -> 101, MobileNetV3-Small
    // features.1 66 -> 46, features.2 69 -> 48. Inputs within half the
    // second-level cache lose with it (3x3 576@14 28 -> 31). Past half, the
    // rows the layer before wrote have partly left it (1 MiB L2, in the
    // network, per-layer medians of 8 rounds in turn, us, 1 thread: MNASNet-1.0
    // 5x5 240@28 29 -> 26, 72@56 28 -> 26, MobileNetV3-Large 5x5 72@56 28 ->
    // 26, 3x3 240@28 18 -> 16; 8 threads MNASNet-1.0's 5x5 240@28 13.5 -> 9.5).
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    fetch_ahead = l2 <= 0 || uint64_t(in_shape.len()) * sizeof(float) > uint64_t(l2) / 2;
    fetch_keeps = pool_thread_count(instance) == 1;
    output_shape = out_shape;
    input_shape = in_shape;
    split_valid = true;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
