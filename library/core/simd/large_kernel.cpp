// The large-kernel family's dispatcher and what its members share: the
// selection rule, packed weights and bias, the cached job split and the run
// frame.
#include "core/simd/large_kernel.h"

#include <algorithm>
#include <climits>
#include <new>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/large_kernel_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Every condition must hold: a 3x7 kernel is refused for its height alone, and so is any stride
// above 1 or more than one group.
bool LargeKernel::available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                            unsigned group) {
    return kernel_h >= 5 && kernel_w >= 5 && stride_h == 1 && stride_w == 1 && group == 1;
}

// Does not consult available() itself; it only hands the members' creators and the arguments to
// the shared selection.
std::shared_ptr<LargeKernel> LargeKernel::create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                                 unsigned kernel_w, unsigned pad_top, unsigned pad_left, unsigned out,
                                                 unsigned in_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_large_kernel_avx512, create_large_kernel_avx2,
                            create_large_kernel_sse2, create_large_kernel_neon, create_large_kernel_nosimd,
                            std::move(instance), kernel_h, kernel_w, pad_top, pad_left, out, in_per_group);
}

// The source block covers a tile of 4 rows by 8 columns at stride 1, which needs kernel_h + 3 rows
// and kernel_w + 7 columns, the latter rounded up to a multiple of 4. A 5x5 kernel gives 8 rows of
// pitch 12, 96 floats a channel. The channel size is computed from the two members before it, so
// they must be declared ahead of it.
LargeKernelCommon::LargeKernelCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                                     unsigned pad_top, unsigned pad_left, unsigned out_channels, unsigned in_channels)
    : instance(std::move(instance)),
      kernel_h(int32_t(kernel_h)),
      kernel_w(int32_t(kernel_w)),
      pad_top(int32_t(pad_top)),
      pad_left(int32_t(pad_left)),
      out_channels(int32_t(out_channels)),
      in_channels(int32_t(in_channels)),
      src_block_rows(int32_t(kernel_h) + 3),
      src_block_pitch((int32_t(kernel_w) + 10) / 4 * 4),
      src_block_channel_size(src_block_rows * src_block_pitch) {}

PanelKernel::Geometry LargeKernelCommon::panel_geometry() const {
    PanelKernel::Geometry g;
    g.kernel_h = kernel_h;
    g.kernel_w = kernel_w;
    g.pad_top = pad_top;
    g.pad_left = pad_left;
    g.out_per_group = out_channels;
    g.in_per_group = in_channels;
    return g;
}

// A panel, when present, holds the weights and answers instead. Otherwise false means none were
// set, and a null pointer only asks whether there are any. The buffer must take out_channels *
// in_channels * kernel_h * kernel_w floats.
bool LargeKernelCommon::get_weight(float* weight) const {
    if (panel) return panel->get_weight(weight);
    if (!weights) return false;
    if (!weight) return true;
    // Each column's kernel_h weights back into the rows.
    const size_t taps = size_t(kernel_h) * kernel_w;
    // Undoes the packing of set_weight by reading it in sequence: in a 5x5 kernel packed element 7
    // is column 1, row 2, and goes to weight[11].
    const float* src = weights.get();
    for (size_t oi = 0; oi < size_t(out_channels) * in_channels; ++oi, weight += taps)
        for (int x = 0; x < kernel_w; ++x)
            for (int y = 0; y < kernel_h; ++y) weight[size_t(y) * kernel_w + x] = *src++;
    return true;
}

// Exposes the packed order, not the tensor's. The pointer takes no share in ownership, so it must
// not be used after set_weight replaces the block.
WeightSpan LargeKernelCommon::weight_span() const {
    if (panel) return panel->weight_span();
    if (!weights) return {};
    return {weights.get(), uint64_t(out_channels) * in_channels * kernel_h * kernel_w};
}

// Order o, i, kernel column, kernel row: each column's kernel_h weights are
// contiguous.
void LargeKernelCommon::set_weight(const Tensor& weight) {
    if (panel) return panel->set_weight(weight.data.get());
    const size_t taps = size_t(kernel_h) * kernel_w;
    std::shared_ptr<float> packed;
    // At least one float is requested, so that an empty weight still gets an allocation request of
    // nonzero size.
    alloc_mem_block<float>(packed, std::max<size_t>(size_t(out_channels) * in_channels * taps, 1));
    const float* w = weight.data.get();
    float* dst = packed.get();
    for (size_t oi = 0; oi < size_t(out_channels) * in_channels; ++oi, w += taps)
        for (int x = 0; x < kernel_w; ++x)
            for (int y = 0; y < kernel_h; ++y) *dst++ = w[size_t(y) * kernel_w + x];
    // Replaced only once fully packed, so an allocation that throws leaves the previous weights in
    // place.
    weights = std::move(packed);
}

// Copies exactly out_channels floats with no padding, so a vector reader must not count on values
// beyond them.
void LargeKernelCommon::set_bias(const Tensor& bias_tensor) {
    if (panel) return panel->set_bias(bias_tensor.data.get());
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<size_t>(size_t(out_channels), 1));
    std::copy(bias_tensor.data.get(), bias_tensor.data.get() + out_channels, packed.get());
    bias = std::move(packed);
}

// The tensors, the split and the scratch pointer are kept in members for the work units to read,
// so two computes on one object must not overlap.
void LargeKernelCommon::compute(Tensor& out, const Tensor& in) {
    out_tensor = &out;
    in_tensor = &in;
    // Comes before the branch because both paths use the activation objects; the panel is handed
    // raw pointers to them.
    start_activations();
    if (panel) {
        panel->compute(out.data.get(), in.data.get(), planes_of(out.shape, in.shape), instance, activation_normal.get(), activation_pos.get());
        return;
    }
    // Must precede the scratch request, whose size comes from the range_floats set here.
    setup_job_params();
    // The ranges' source blocks and tiles, from the instance's layer scratch
    // for this compute.
    const std::shared_ptr<float> held =
        layer_scratch(instance, uint64_t(range_floats) * uint64_t(range_count()), own_scratch, own_scratch_floats);
    // Only a raw pointer is stored; the local held keeps the memory alive until the ranges have
    // run, so ranges_scratch means nothing after this call.
    ranges_scratch = held.get();
    run_ranges<LargeKernelCommon, &LargeKernelCommon::proc_work_unit>(instance, range_count(), this);
}

void LargeKernelCommon::setup_job_params() {
    const TensorUtil::Shape& out_shape = out_tensor->shape;
    const TensorUtil::Shape& in_shape = in_tensor->shape;
    // Repeated computes with the same two shapes reuse the geometry and split as they are.
    if (split_valid && out_shape == cached_out_shape && in_shape == cached_in_shape) return;

    Geometry g;
    g.in_h = int(in_shape.get(-2));
    g.in_w = int(in_shape.get(-1));
    g.in_row = int(in_shape.getStride(-2));
    g.in_channel = int(in_shape.getStride(-3));
    g.in_image = int(in_shape.getStride(-4));
    g.out_h = int(out_shape.get(-2));
    g.out_w = int(out_shape.get(-1));
    g.out_row = int(out_shape.getStride(-2));
    g.out_channel = int(out_shape.getStride(-3));
    g.out_image = int(out_shape.getStride(-4));
    const int64_t images = out_shape.getOuterSize(-3);
    const int64_t plane = int64_t(g.out_h) * g.out_w;
    // The flat form needs input and output rows of equal width with no gaps between them, so a
    // plane can be walked as one run. The last test leaves room for rounding plane up by a tile
    // within 32 bits.
    const bool flat = flat_member() && g.in_w == g.out_w && g.in_row == g.in_w && g.out_row == g.out_w &&
                      plane <= INT32_MAX - kFlatTile;
    const int64_t tiles = (plane + kFlatTile - 1) / kFlatTile;
    const int64_t blocks = (out_channels + kFlatChannels - 1) / kFlatChannels;
    // A flat unit is one tile of one channel block; otherwise a unit is 4 rows by 8 columns over
    // all output channels. A 10x20 output then makes 3 * 3 = 9 units an image.
    const int64_t units = flat ? images * blocks * tiles : int64_t((g.out_h + 3) / 4) * ((g.out_w + 7) / 8) * images;
    // Units are numbered in 32 bits. Throwing here, before split_valid is cleared, leaves an
    // earlier split usable.
    if (units > INT32_MAX) throw std::bad_alloc();
    const int64_t block = int64_t(src_block_channel_size) * in_channels;
    // Rounds the tile's start up to 16 floats: a 6x5 kernel with one input channel has a block of
    // 9 * 12 = 108 floats, so the tile begins at 112.
    const int64_t offset = (block + 15) / 16 * 16;

    // The cached shapes are committed only with a complete split, so a split
    // that fails part-way is never taken for the cached one.
    split_valid = false;
    if (units <= 0 || out_channels <= 0) {
        job.params.clear();
    } else {
        const int threads = pool_thread_count(instance);
        // A single thread gets one range; 8 threads ask for 32.
        job.init(int32_t(units), threads == 1 ? 1 : 4 * threads, 0);
        // The flat form's tile, then its lane masks: one 16-bit mask a vector
        // and window element.
        const int64_t masks = (int64_t(kernel_h) * kernel_w * kFlatVectors + 1) / 2;
        // Two 16-bit masks fit in a float's space, so 25 masks take 13 floats. In the other form
        // the 32 floats per output channel are its 4x8 tile. Both sizes are multiples of 16
        // floats, so each range's scratch starts at the same alignment.
        range_floats = flat ? (kFlatTile * kFlatChannels + masks + 15) & ~int64_t(15)
                            : (offset + 32 * int64_t(out_channels) + 15) & ~int64_t(15);
    }
    // An empty output is cached too, so asking for it again returns early with no ranges.
    cached_out_shape = out_shape;
    cached_in_shape = in_shape;
    geometry = g;
    flat_form = flat;
    flat_tiles = int32_t(tiles);
    flat_blocks = int32_t(blocks);
    src_block_size = block;
    tile_offset = offset;
    split_valid = true;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
