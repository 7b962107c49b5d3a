// The indirect family's dispatcher and what its members share: the selection
// rule, the parameters and the indirection buffer, packed weights and bias,
// the cached job split and the run frame.
#include "core/simd/indirect_convolution.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/indirect_convolution_logic.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/transpose.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Marks a size that does not fit 64 bits. Adding to it or multiplying it by a non-zero factor
// leaves it unchanged, so an overflowing size still compares as too large instead of wrapping to a
// small number.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Compares with the distance to the maximum, because a + b itself would already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > kSaturated / a ? kSaturated : a * b; }

// Extent of the patch on a spatial axis: the window of `tile` output positions.
uint64_t patch_extent(uint64_t tile, uint64_t kernel, uint64_t stride, uint64_t dilation) {
    // Tile 4, stride 2, kernel 3 and dilation 1 give 3 * 2 + 2 * 1 + 1 = 9. tile and kernel have
    // to be at least 1, since the unsigned subtraction would wrap at 0.
    return saturating_add(saturating_add(saturating_mul(tile - 1, stride), saturating_mul(kernel - 1, dilation)), 1);
}

}  // namespace

// Works from the layer's parameters alone, so available can decide before an object or a shape
// exists. setup_job_param forms the same sum again with its own tiles; the two have to be changed
// together.
uint64_t IndirectConvolutionND::scratch_floats(unsigned nd, const unsigned* kernel, const unsigned* strides,
                                               const unsigned* dilations, unsigned in_per_group) {
    uint64_t patch = in_per_group;
    for (unsigned k = 0; k < nd; ++k) {
        // The last three axes count 4 output positions, any axis before them 1: with nd = 4, axis
        // 0 gets 1 and axes 1 to 3 get 4.
        const uint64_t tile = k + 3 >= nd ? 4 : 1;
        patch = saturating_mul(patch, patch_extent(tile, kernel[k], strides[k], dilations[k]));
    }
    // For 16 input channels and a 3x3x3 kernel with stride and dilation 1, each extent is 6, the
    // patch is 16 * 216 = 3456 and the result 3456 + 1024 + 30 = 4510.
    return saturating_add(patch, 1024 + 6 * uint64_t(nd + 2));
}

bool IndirectConvolutionND::available(unsigned nd, const unsigned* kernel, const unsigned* strides,
                                      const unsigned* dilations, unsigned in_per_group, unsigned, unsigned) {
    // calc_indirection_buffer reads strides[ndim - 3], so fewer than three spatial axes cannot be
    // handled.
    if (nd < 3) return false;
    // A 3x3x3 kernel has 27 taps and passes the test below; a 2x3x3 kernel has 18 and does not.
    uint32_t taps = 1;
    for (unsigned k = 0; k < nd; ++k) taps *= kernel[k];
    // Above the bound im2col (whose columns do not grow with the dilation)
    // takes the layer.
    return taps > 26 && scratch_floats(nd, kernel, strides, dilations, in_per_group) <= kMaxScratchFloats;
}

std::shared_ptr<IndirectConvolutionND> IndirectConvolutionND::create(std::weak_ptr<TovraInstance> instance,
                                                                     unsigned nd, const unsigned* kernel,
                                                                     const unsigned* strides,
                                                                     const unsigned* pads_begin,
                                                                     const unsigned* dilations, unsigned group,
                                                                     unsigned out, unsigned in_per_group) {
    return pick_convolution(Util::CPUInfo::getInstance(), create_indirect_convolution_nd_avx512,
                            create_indirect_convolution_nd_avx2, create_indirect_convolution_nd_sse2,
                            create_indirect_convolution_nd_neon, create_indirect_convolution_nd_nosimd,
                            std::move(instance), nd, kernel, strides, pads_begin, dilations, group, out, in_per_group);
}

// out_channels is the layer's total and is divided by group here, while in_channels_per_group
// arrives already divided. Whatever depends on tensor shapes waits for setup_job_param.
IndirectConvolutionNDCommon::IndirectConvolutionNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                                         const unsigned* kernel, const unsigned* stride,
                                                         const unsigned* pads, const unsigned* dilation,
                                                         unsigned group, unsigned out_channels,
                                                         unsigned in_channels_per_group)
    : instance(std::move(instance)),
      group(int32_t(group)),
      out_channels_per_group(int32_t(out_channels / group)),
      in_channels_per_group(int32_t(in_channels_per_group)) {
    setup_param(ndim, kernel, stride, pads, dilation);
}

void IndirectConvolutionNDCommon::setup_param(unsigned nd, const unsigned* kernel, const unsigned* stride,
                                              const unsigned* pads, const unsigned* dilation) {
    dim_params.resize(nd);
    kernel_volume = 1;
    for (unsigned k = 0; k < nd; ++k) {
        dim_params[k] = {int32_t(kernel[k]), int32_t(stride[k]), int32_t(pads[k]), int32_t(dilation[k])};
        kernel_volume *= int32_t(kernel[k]);
    }
    // nd entries per tap: its distance from the window's first tap on each axis, in input
    // positions with the dilation included.
    tap_positions.assign(size_t(nd) * kernel_volume, 0);
    // Peels the tap index from the last axis outwards. With a 3x3x3 kernel and dilation 2, tap 14
    // has the indices 1, 1, 2 and so the position (2, 2, 4).
    for (int t = 0; t < kernel_volume; ++t) {
        int r = t;
        for (int k = int(nd) - 1; k >= 0; --k) {
            tap_positions[size_t(t) * nd + k] = r % dim_params[k].kernel * dim_params[k].dilation;
            r /= dim_params[k].kernel;
        }
    }
    kernel_sizes.resize(nd);
    strides.resize(nd);
    dilations.resize(nd);
    for (unsigned k = 0; k < nd; ++k) {
        kernel_sizes[k] = dim_params[k].kernel;
        strides[k] = dim_params[k].stride;
        dilations[k] = dim_params[k].dilation;
    }
    // Two permutations that undo each other. For three spatial axes, to_channels_last is 0, 2, 3,
    // 4, 1 and to_channels_first is 0, 4, 1, 2, 3.
    const int r = int(nd) + 2;
    to_channels_last.resize(r);
    to_channels_first.resize(r);
    to_channels_last[0] = to_channels_first[0] = 0;
    for (int a = 1; a + 1 < r; ++a) to_channels_last[a] = a + 1;
    to_channels_last[r - 1] = 1;
    to_channels_first[1] = r - 1;
    for (int a = 2; a < r; ++a) to_channels_first[a] = a - 1;
}

// Turns positions into float offsets inside a patch stored channels last. The input of tap t for
// output position p starts at tile_offsets[p] + tap_offsets[t], so two short tables replace one
// with an entry per pair. patch_strides has a leading batch entry, which puts spatial axis k at k
// + 1.
void IndirectConvolutionNDCommon::calc_indirection_buffer(unsigned* tap_offsets, unsigned* tile_offsets,
                                                          const int* patch_strides, int ndim, int kernel_volume,
                                                          int last_kernel, const int* tap_positions,
                                                          const int* strides) {
    // 64 entries, last axis fastest. With stride 1, 16 channels and patch extents of 6, the
    // strides are 576, 96 and 16, so position (1, 0, 2), entry 18, gets 576 + 32 = 608.
    unsigned* entry = tile_offsets;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 4; ++l)
                *entry++ = unsigned(i * strides[ndim - 3] * patch_strides[ndim - 2] +
                                    j * strides[ndim - 2] * patch_strides[ndim - 1] +
                                    l * strides[ndim - 1] * patch_strides[ndim]);
    // Consecutive taps differ on the last axis first, so a run of last_kernel taps shares its
    // outer position and base is computed once per run.
    for (int t0 = 0; t0 < kernel_volume; t0 += last_kernel) {
        int base = 0;
        for (int k = 0; k + 1 < ndim; ++k) base += patch_strides[k + 1] * tap_positions[size_t(t0) * ndim + k];
        for (int t = t0; t < t0 + last_kernel; ++t)
            tap_offsets[t] = unsigned(base + patch_strides[ndim] * tap_positions[size_t(t) * ndim + ndim - 1]);
    }
}

// Packs the weights into blocks of 16 output channels with the 16 lanes of one k side by side.
// Every group starts a new block, so no block mixes channels of two groups.
void IndirectConvolutionNDCommon::set_weight(const Tensor& weight) {
    const int64_t K = reduction();
    const int64_t Mg = out_channels_per_group, Mpad = out_per_group_padded();
    // The permuted weights [O, k_0 ... k_(n-1), Cg] in a temporary of their
    // own and the packing in a fresh buffer: a failure leaves the old weights.
    const std::vector<unsigned>& extents = weight.shape.toVecShape();
    const unsigned r = unsigned(extents.size());
    std::vector<unsigned> permuted(r), order(r);
    permuted[0] = extents[0];
    // Moves the input channels behind the kernel axes, which makes k run through all channels of a
    // tap before the next tap. get_weight relies on this order.
    order[0] = 0;
    for (unsigned a = 1; a + 1 < r; ++a) {
        permuted[a] = extents[a + 1];
        order[a] = a + 1;
    }
    permuted[r - 1] = extents[1];
    order[r - 1] = 1;
    const TensorUtil::Shape permuted_shape(permuted);
    const unsigned count = weight.shape.len();
    std::shared_ptr<float> temporary;
    alloc_mem_block<float>(temporary, std::max<uint64_t>(count, 1));
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<uint64_t>(uint64_t(group) * Mpad * K, 1));
    Tensor T(permuted_shape, std::shared_ptr<float>(temporary), count, instance);
    std::fill(temporary.get(), temporary.get() + count, 0.0f);
    Transpose::create(instance, permuted_shape, weight.shape, order)->compute(T, weight);

    const float* src = temporary.get();
    float* dst = packed.get();
    for (int g = 0; g < group; ++g) {
        for (int64_t m0 = 0; m0 < Mg; m0 += 16) {
            const int64_t lanes = std::min<int64_t>(16, Mg - m0);
            for (int64_t k = 0; k < K; ++k) {
                // With Mg = 20 the second block has 4 lanes, and lanes 4 to 15 are set to 0. The
                // lane test also keeps src from being read there, where the next group's rows
                // begin or the buffer ends.
                for (int64_t lane = 0; lane < 16; ++lane) dst[k * 16 + lane] = lane < lanes ? src[lane * K + k] : 0.0f;
            }
            dst += 16 * K;
            src += lanes * K;
        }
    }
    weights = std::move(packed);
}

// Undoes set_weight's packing. A null weight merely asks whether weights are set; otherwise it has
// to hold group * Mg * K floats.
bool IndirectConvolutionNDCommon::get_weight(float* weight) const {
    if (!weights) return false;
    if (!weight) return true;
    // Blocks of 16 channels [k][lane], k = tap * Cg + c, back into
    // [O][Cg][taps].
    const int64_t K = reduction(), Cg = in_channels_per_group, Mg = out_channels_per_group;
    const float* src = weights.get();
    for (int g = 0; g < group; ++g)
        for (int64_t m0 = 0; m0 < Mg; m0 += 16, src += 16 * K) {
            const int64_t lanes = std::min<int64_t>(16, Mg - m0);
            for (int64_t lane = 0; lane < lanes; ++lane) {
                float* row = weight + (g * Mg + m0 + lane) * K;
                // With Cg = 16, k = 35 is tap 2 and channel 3, and goes to row[3 * kernel_volume +
                // 2].
                for (int64_t k = 0; k < K; ++k) row[(k % Cg) * kernel_volume + k / Cg] = src[k * 16 + lane];
            }
        }
    return true;
}

// The source holds Mg values per group without gaps; the copy has Mpad per group, to line up with
// the weight blocks, and zeros in the surplus lanes.
void IndirectConvolutionNDCommon::set_bias(const Tensor& bias_tensor) {
    const int32_t Mg = out_channels_per_group, Mpad = out_per_group_padded();
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<uint64_t>(uint64_t(group) * Mpad, 1));
    const float* src = bias_tensor.data.get();
    for (int g = 0; g < group; ++g) {
        float* dst = packed.get() + size_t(g) * Mpad;
        std::copy(src + size_t(g) * Mg, src + size_t(g) * Mg + Mg, dst);
        std::fill(dst + Mg, dst + Mpad, 0.0f);
    }
    bias = std::move(packed);
}

void IndirectConvolutionNDCommon::compute(Tensor& out, const Tensor& in) {
    refuse_pos_activation();
    // Kept as raw pointers for setup_job_param and the work units. Together with the scratch
    // pointers below they make the object serve one compute at a time.
    out_tensor = &out;
    in_tensor = &in;
    start_activations();
    // Has to come before the sizes below are read, since it sets range_floats and both copy sizes,
    // or keeps them if the shapes are unchanged.
    setup_job_param();
    // The ranges' tiles, patches and indices, then the channels-last copy of
    // the input where taken, from the instance's layer scratch for this
    // compute.
    const uint64_t ranges = uint64_t(range_floats) * uint64_t(range_count());
    // held stays in scope to the end, so the block outlives the ranges and the final transpose.
    const std::shared_ptr<float> held =
        layer_scratch(instance, ranges + copy_floats + output_copy_floats, own_scratch, own_scratch_floats);
    ranges_scratch = held.get();
    // Cleared on each compute, because the previous one may have left pointers into a block it no
    // longer holds.
    channels_last = nullptr;
    output_channels_last = nullptr;
    // The input copy has to be complete before the ranges start. Its tensor shares ownership with
    // held and begins right behind the ranges' scratch.
    if (copy_floats) {
        Tensor copy(copy_shape, std::shared_ptr<float>(held, held.get() + ranges), in.shape.len(), instance);
        input_copy->compute(copy, in);
        channels_last = held.get() + ranges;
    }
    if (output_copy_floats) output_channels_last = held.get() + ranges + copy_floats;
    run_ranges<IndirectConvolutionNDCommon, &IndirectConvolutionNDCommon::proc_work_unit>(instance, range_count(),
                                                                                          this);
    // The channels-last result is whole once all ranges have run; the transpose then brings it
    // into the axis order of out.
    if (output_channels_last) {
        const Tensor copy(output_copy_shape, std::shared_ptr<float>(held, output_channels_last), out.shape.len(),
                          instance);
        output_copy->compute(out, copy);
    }
}

// Derives what depends on the shapes and keeps it until one of them changes. A non-null shape_info
// marks the kept results as valid.
void IndirectConvolutionNDCommon::setup_job_param() {
    const int nd = int(dim_params.size());
    const int r = nd + 2;
    const TensorUtil::Shape& in_shape = in_tensor->shape;
    const TensorUtil::Shape& out_shape = out_tensor->shape;
    // Input sizes sit at 0 and output sizes at 2 * r. The strides follow from the sizes, so they
    // need no comparison.
    if (shape_info) {
        const int* cached = shape_info.get();
        bool same = true;
        for (int k = 0; k < r && same; ++k) same = int(in_shape.get(k)) == cached[k];
        for (int k = 0; k < r && same; ++k) same = int(out_shape.get(k)) == cached[2 * r + k];
        if (same) return;
    }

    std::shared_ptr<int> table;
    alloc_mem_block<int>(table, size_t(4) * r);
    int* in_sizes = table.get();
    int* in_str = in_sizes + r;
    int* out_sizes = in_str + r;
    int* out_str = out_sizes + r;
    for (int k = 0; k < r; ++k) {
        in_sizes[k] = int(in_shape.get(k));
        out_sizes[k] = int(out_shape.get(k));
    }
    in_str[r - 1] = out_str[r - 1] = 1;
    for (int k = r - 2; k >= 0; --k) {
        in_str[k] = in_sizes[k + 1] * in_str[k + 1];
        out_str[k] = out_sizes[k + 1] * out_str[k + 1];
    }

    // The patch in 64 bits: a dilation or stride from the model must not
    // wrap its size or its strides.
    const int tiles[3] = {tile_d, tile_h, tile_w};
    std::vector<int> extents(r), pstrides(r);
    // Grows from the innermost axis outwards, channels first, so pstrides[k + 1] is the size of
    // everything inside spatial axis k.
    uint64_t P = uint64_t(in_channels_per_group);
    extents[r - 1] = in_channels_per_group;
    pstrides[r - 1] = 1;
    for (int k = nd - 1; k >= 0; --k) {
        const uint64_t tile = k >= nd - 3 ? uint64_t(tiles[k - (nd - 3)]) : 1;
        const uint64_t e = patch_extent(tile, dim_params[k].kernel, dim_params[k].stride, dim_params[k].dilation);
        // Tested before the casts below. The product with the outermost extent is not covered
        // here; the scratch test after the loop catches it. Both throws come before shape_info is
        // reset, so the set-up for the previous shapes stays in place.
        if (e > uint64_t(std::numeric_limits<int32_t>::max()) || P > uint64_t(std::numeric_limits<int32_t>::max()))
            throw std::bad_alloc();
        extents[k + 1] = int(e);
        pstrides[k + 1] = int(P);
        P = saturating_mul(P, e);
    }
    const uint64_t scratch = saturating_add(P, 1024 + 6 * uint64_t(r));
    if (scratch > uint64_t(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    extents[0] = 1;
    pstrides[0] = int(P);

    std::vector<unsigned> taps(static_cast<size_t>(kernel_volume)), positions(64);
    calc_indirection_buffer(taps.data(), positions.data(), pstrides.data(), nd, kernel_volume,
                            dim_params[nd - 1].kernel, tap_positions.data(), strides.data());

    // Partial tiles count as units: a 10x9x4 output with tiles of 4 has 3 * 3 * 1 = 9 units per
    // group and image.
    int64_t units = 1;
    for (int k = 0; k < nd; ++k) {
        const int64_t t = k >= nd - 3 ? tiles[k - (nd - 3)] : 1;
        units *= (out_sizes[k + 2] + t - 1) / t;
    }
    units *= group;
    const int64_t all_units = units * out_sizes[0];

    // Nothing is committed before the split and its scratch are complete, so
    // a set-up that fails part-way is made again by the next compute.
    shape_info.reset();
    int64_t parts = 1;
    // An empty output gets no ranges. range_floats then keeps its old value, which is why both
    // copy decisions below look at job.params first.
    if (all_units <= 0 || out_channels_per_group <= 0) {
        job.params.clear();
    } else {
        const int threads = pool_thread_count(instance);
        // Fewer units than threads: each unit's channel blocks are cut into
        // parts, a thread or more each, every part gathering the patch again.
        const int64_t blocks = (int64_t(out_channels_per_group) + 15) / 16;
        // With 3 units, 8 threads and 64 channels per group there are 4 blocks and 10 / 3 = 3
        // parts, giving 9 pieces of work. Parts cannot exceed the blocks, as a block is not
        // divided.
        if (all_units < threads) parts = std::min<int64_t>(blocks, (threads + all_units - 1) / all_units);
        // Every range has scratch of its own: the ranges together stay
        // within the bound that one range's scratch is held to.
        const uint64_t floats = (scratch + 15) & ~uint64_t(15);
        // Keeps at least one range even if floats alone exceeds the bound, otherwise nothing would
        // run.
        const uint64_t within = std::max<uint64_t>(1, kMaxScratchFloats / floats);
        const int32_t ranges = int32_t(std::min<uint64_t>(threads == 1 ? 1 : 4 * uint64_t(threads), within));
        job.init(int32_t(all_units * parts), ranges, 0);
        range_floats = int64_t(floats);
    }
    // The channels-last copy: [N, spatial..., C] within the scratch bound.
    std::shared_ptr<Transpose> copier;
    TensorUtil::Shape copied_shape;
    uint64_t copied_floats = 0;
    const uint64_t in_floats = in_shape.len();
    // If any condition fails, copier stays null and copied_floats 0, and compute then skips the
    // copy.
    if (group == 1 && in_channels_per_group >= kChannelsLastMin && !job.params.empty() &&
        uint64_t(range_floats) * job.params.size() + in_floats <= kMaxScratchFloats) {
        std::vector<unsigned> permuted(r), order(r);
        for (int a = 0; a < r; ++a) {
            order[a] = unsigned(to_channels_last[a]);
            permuted[a] = unsigned(in_sizes[to_channels_last[a]]);
        }
        copied_shape = TensorUtil::Shape(permuted);
        copier = Transpose::create(instance, copied_shape, in_shape, order);
        copied_floats = (in_floats + 15) & ~uint64_t(15);
    }
    std::shared_ptr<Transpose> out_copier;
    TensorUtil::Shape out_copied_shape;
    uint64_t out_copied_floats = 0;
    const uint64_t out_floats = out_shape.len();
    // Counts copied_floats too, so the input copy is served first and the output copy gets what is
    // left of the bound.
    if (group == 1 && out_channels_per_group >= 16 && !job.params.empty() &&
        uint64_t(range_floats) * job.params.size() + copied_floats + out_floats <= kMaxScratchFloats) {
        // This transpose runs from the copy to the output: the copy's shape follows
        // to_channels_last, but the order is the inverse permutation.
        std::vector<unsigned> permuted(r), order(r);
        for (int a = 0; a < r; ++a) permuted[a] = unsigned(out_sizes[to_channels_last[a]]);
        for (int a = 0; a < r; ++a) order[a] = unsigned(to_channels_first[a]);
        out_copied_shape = TensorUtil::Shape(permuted);
        out_copier = Transpose::create(instance, out_shape, out_copied_shape, order);
        out_copied_floats = (out_floats + 15) & ~uint64_t(15);
    }
    input_copy = std::move(copier);
    copy_shape = copied_shape;
    copy_floats = copied_floats;
    output_copy = std::move(out_copier);
    output_copy_shape = out_copied_shape;
    output_copy_floats = out_copied_floats;
    channel_parts = int32_t(parts);
    ndim = nd;
    rank = r;
    tile_extents = {tile_d, tile_h, tile_w};
    for (int32_t& length : index_scratch_lengths) length = r;
    patch_extents = std::move(extents);
    patch_strides = std::move(pstrides);
    patch_size = int32_t(P);
    out_tile_size = oc_block * tile_w * tile_h * tile_d;
    // Here channels are innermost: 1 apart, with last-axis positions oc_block apart. store_extents
    // below has the channels at axis 1 instead and spans one row of the tile, oc_block channels by
    // tile_w positions.
    tile_strides.assign(r, oc_block * tile_w);
    tile_strides[r - 2] = oc_block;
    tile_strides[r - 1] = 1;
    store_extents.assign(r, 1);
    store_extents[1] = oc_block;
    store_extents[r - 1] = tile_w;
    tap_offsets = std::move(taps);
    tile_offsets = std::move(positions);
    units_per_image = int32_t(units);
    // Has to stay last: once it is set, the next compute with equal shapes trusts every field
    // above.
    shape_info = std::move(table);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
