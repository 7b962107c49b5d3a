// The pointwise family's dispatcher and what its members share: the selection
// rule, packed weights and bias, the cached job split and the run frame.
#include "core/simd/pointwise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/pointwise_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool PointwiseND::available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* pads,
                            const unsigned* dilations, unsigned group, unsigned, unsigned) {
    for (unsigned a = 0; a < nd; ++a)
        if (kernel[a] != 1 || strides[a] != 1 || pads[a] != 0 || dilations[a] != 1) return false;
    return group == 1;
}

std::shared_ptr<PointwiseND> PointwiseND::create(std::weak_ptr<TovraInstance> instance, unsigned nd, unsigned out,
                                                 unsigned in_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_pointwise_nd_avx512, create_pointwise_nd_avx2,
                            create_pointwise_nd_sse2, create_pointwise_nd_neon, create_pointwise_nd_nosimd,
                            std::move(instance), nd, out, in_per_group);
}

PointwiseNDCommon::PointwiseNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim, unsigned out_channels,
                                     unsigned in_channels, int tile_threshold, int direct_channels)
    : instance(std::move(instance)),
      out_channels(int32_t(out_channels)),
      in_channels(int32_t(in_channels)),
      ndim(int32_t(ndim)),
      tile_threshold(tile_threshold),
      direct_channels(direct_channels) {}

void PointwiseNDCommon::set_weight(const Tensor& weight) {
    pack_blocks(weight.data.get());
    panel_ready = false;
}

void PointwiseNDCommon::pack_blocks(const float* w) {
    // Without input channels one empty block still carries the bias through
    // the activation to the output.
    const int32_t block_count = in_channels > 0 ? (in_channels + 255) / 256 : 1;
    const int32_t block_size = in_channels > 0 ? ((in_channels + block_count - 1) / block_count + 1) & ~1 : 0;
    const int32_t groups = (out_channels + 3) / 4;
    const size_t floats = size_t(block_count) * groups * block_size * 4;
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<size_t>(floats, 1));
    float* dst = packed.get();
    for (int32_t b = 0; b < block_count; ++b) {
        const int32_t c0 = b * block_size;
        const int32_t cnt = std::min(block_size, in_channels - c0);
        float* block = dst + size_t(b) * groups * block_size * 4;
        if (cnt <= 0) continue;
        // Lanes past the last output channel hold 0, so unstored rows never
        // carry NaN or denormal values.
        std::memset(block, 0, sizeof(float) * size_t(groups) * 4 * cnt);
        for (int32_t o = 0; o < out_channels; ++o) {
            const float* row = w + size_t(o) * in_channels + c0;
            float* lane = block + size_t(o / 4) * 4 * cnt + (o % 4);
            for (int32_t k = 0; k < cnt; ++k) lane[4 * k] = row[k];
        }
    }
    weights = std::move(packed);
    ic_block_count = block_count;
    ic_block_size = block_size;
    oc_group_count = groups;
}

void PointwiseNDCommon::set_bias(const Tensor& bias_tensor) {
    const int32_t padded = (out_channels + 3) & ~3;
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<size_t>(size_t(padded), 1));
    std::fill(packed.get(), packed.get() + padded, 0.0f);
    std::copy(bias_tensor.data.get(), bias_tensor.data.get() + out_channels, packed.get());
    bias = std::move(packed);
    panel_ready = false;
}

void PointwiseNDCommon::compute(Tensor& out, const Tensor& in) {
    if (ndim >= 3) refuse_pos_activation();
    out_tensor = &out;
    in_tensor = &in;
    start_activations();
    const std::vector<unsigned>& extents = out.shape.toVecShape();
    const int64_t plane = extents.size() > 1 ? int64_t(out.shape.getStride(1)) : 0;
    if (panel && panel_plane(out.shape)) {
        if (!panel_ready) load_panel();
        // Positions in one flat plane of rows of the last axis.
        PanelProduct::Planes p;
        p.images = extents.empty() ? 0 : int(extents[0]);
        const int64_t positions = plane;
        p.out_w = p.in_w = extents.size() > 2 ? int(extents.back()) : 1;
        p.out_h = p.in_h = p.out_w > 0 ? int(positions / p.out_w) : 0;
        p.in_channel = extents.size() > 1 ? int64_t(in.shape.getStride(1)) : 0;
        p.out_channel = positions;
        p.in_image = int64_t(in.shape.getStride(0));
        p.out_image = int64_t(out.shape.getStride(0));
        panel->compute(out.data.get(), in.data.get(), p, instance, activation_normal.get(), activation_pos.get());
        return;
    }
    if (!weights) {
        std::vector<float> stored(size_t(out_channels) * size_t(in_channels));
        panel->get_weight(stored.data());
        pack_blocks(stored.data());
    }
    setup_job_params();
    if (job.params.empty()) return;
    stream_output = stream_split && (reinterpret_cast<uintptr_t>(out.data.get()) & 63) == 0;
    const std::shared_ptr<float> held =
        layer_scratch(instance, range_floats * job.params.size(), own_scratch, own_scratch_floats);
    ranges_scratch = held.get();
    run_ranges<PointwiseNDCommon, &PointwiseNDCommon::run_job>(instance, range_count(), this);
}

bool PointwiseNDCommon::get_weight(float* weight) const {
    if (!weights)
        return panel && panel->get_weight(weight);
    if (!weight)
        return true;
    // The weights back in their stored order, from the blocks.
    for (int32_t b = 0; b < ic_block_count; ++b) {
        const int32_t c0 = b * ic_block_size;
        const int32_t cnt = std::min(ic_block_size, in_channels - c0);
        const float* block = weights.get() + size_t(b) * oc_group_count * ic_block_size * 4;
        for (int32_t o = 0; o < out_channels; ++o)
            for (int32_t k = 0; k < cnt; ++k)
                weight[size_t(o) * in_channels + c0 + k] = block[size_t(o / 4) * 4 * cnt + (o % 4) + 4 * k];
    }
    return true;
}

void PointwiseNDCommon::load_panel() {
    std::vector<float> stored(size_t(out_channels) * size_t(in_channels));
    get_weight(stored.data());
    // The blocks go first, so the weight is held twice at most meanwhile.
    const bool had_blocks = bool(weights);
    weights.reset();
    try {
        panel->set_weight(stored.data());
        if (bias) panel->set_bias(bias.get());
    } catch (...) {
        if (had_blocks) pack_blocks(stored.data());
        throw;
    }
    panel_ready = true;
}

bool PointwiseNDCommon::panel_plane(const TensorUtil::Shape& out) {
    return (out.getDim() > 1 ? int64_t(out.getStride(1)) : 0) < kPanelPlane;
}

void PointwiseNDCommon::plan(const TensorUtil::Shape& out_shape) {
    if (panel && !panel_ready && panel_plane(out_shape)) load_panel();
}

void PointwiseNDCommon::run_job(int index) {
    for (int b = 0; b < ic_block_count; ++b) proc_work_sblk(index, b);
}

void PointwiseNDCommon::setup_job_params() {
    const std::vector<unsigned>& out_extents = out_tensor->shape.toVecShape();
    const std::vector<unsigned>& in_extents = in_tensor->shape.toVecShape();
    if (split_valid && out_extents == out_shape && in_extents == in_shape) return;

    const unsigned images = out_extents.empty() ? 0 : out_extents[0];
    const uint64_t positions = out_extents.size() > 1 ? out_tensor->shape.getStride(1) : 0;
    const int32_t blocks_per_image = int32_t((positions + 15) / 16);
    const int64_t blocks = int64_t(images) * blocks_per_image;

    int32_t split_size = out_channels, splits = out_channels > 0 ? 1 : 0;
    int64_t jobs = 1;
    if (blocks > 0 && splits > 0) {
        const int threads = pool_thread_count(instance);
        const uint64_t work = uint64_t(in_channels) * uint64_t(out_channels) * ((positions + 3) & ~uint64_t(3));
        const uint64_t kJobWork = uint64_t(1) << 18;
        if (work >= kJobWork && threads > 1) jobs = int64_t(std::min<uint64_t>(uint64_t(threads), work / kJobWork));
        while (split_size > 32 && splits * blocks < 4 * jobs) {
            splits *= 2;
            split_size /= 2;
        }
        split_size = (split_size + 3) & ~3;
        splits = (out_channels + split_size - 1) / split_size;
    }
    const bool wide_tiles = ic_block_size <= tile_threshold;
    int32_t src_size = (wide_tiles ? 64 : 16) * ic_block_size;
    if (direct_shape()) src_size = std::max(src_size, 4 * kDirectChunk);
    const int32_t dst_size = wide_tiles ? 256 : 64;

    // The cached shapes are committed only with a complete split, so a split
    // that fails part-way is never taken for the cached one.
    split_valid = false;
    job.init(int32_t(int64_t(splits) * blocks), int32_t(jobs), 0);
    range_floats = (uint64_t(src_size) + dst_size + 15) & ~uint64_t(15);
    out_shape = out_extents;
    in_shape = in_extents;
    out_strides = out_tensor->shape.toVecStride();
    in_strides = in_tensor->shape.toVecStride();
    out_width = out_extents.size() > 2 ? int32_t(out_extents.back()) : 1;
    pos_block_count = blocks_per_image;
    oc_block_size = split_size;
    oc_split_count = splits;
    src_pick_size = src_size;
    dst_tile_size = dst_size;
    const uint64_t out_bytes = uint64_t(images) * out_strides[0] * sizeof(float);
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    stream_split = l2 > 0 && out_bytes > uint64_t(l2) && out_strides[0] % 16 == 0 && out_strides[1] % 16 == 0;
    split_valid = true;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
