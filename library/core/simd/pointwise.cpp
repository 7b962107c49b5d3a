// The pointwise family's dispatcher and what its members share: the selection
// rule, packed weights and bias, the cached job split and the run frame.
#include "core/simd/pointwise.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/pointwise_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// What a range's pick of its positions of every input channel costs, in
// output channels.
constexpr double kPickChannels = 16;

// Multiply-adds a position of a split's rows below which a grid's lone block
// stays whole (see setup_job_params).
constexpr uint64_t kSliceWork = uint64_t(1) << 13;

// Multiply-adds a thread from which widening layers take two ranges a
// thread (see setup_job_params).
constexpr uint64_t kTwoRangesWork = uint64_t(1) << 26;

// Ranges of a pointwise job: output channels in `splits` runs of split_size
// (a multiple of the member's split rows), and each run's position blocks, all images after each
// other, in `chunks` runs, chunk t over blocks [bounds[t], bounds[t + 1]).
struct RangeSplit {
    int32_t split_size = 0, splits = 0, chunks = 1;
    std::vector<int64_t> bounds;
};

// Blocks a chunk costs: blocks outside whole steps of `step` (64 positions)
// take half as long again, as narrower steps reuse the weights less; the
// last block of an image counts by its `tail` positions of 16.
double chunk_cost(int64_t b0, int64_t b1, int64_t per_image, int32_t step, double tail) {
    double cost = 0;
    while (b0 < b1) {
        const int64_t image_end = (b0 / per_image + 1) * per_image;
        const int64_t end = std::min(b1, image_end);
        const int64_t len = end - b0;
        const double rest = 1.5 * double(len % step);
        cost += double(len / step * step) + rest;
        if (end == image_end) cost -= (1 - tail / 16) * (rest > 0 ? 1.5 : 1.0);
        b0 = end;
    }
    return cost;
}

// Chunk bounds as even as they come, or each moved to a multiple of `step`
// blocks within its image, whichever leaves the costliest chunk cheaper (with
// even_only the even ones); widest receives that chunk's cost.
std::vector<int64_t> chunk_bounds(int64_t images, int64_t per_image, int32_t chunks, int32_t step, double tail,
                                  double& widest, bool even_only) {
    const int64_t blocks = images * per_image;
    std::vector<int64_t> even(size_t(chunks) + 1), moved(size_t(chunks) + 1);
    for (int32_t t = 0; t <= chunks; ++t) {
        const int64_t b = (blocks * t + chunks / 2) / chunks;
        even[size_t(t)] = b;
        const int64_t n = b / per_image, q = b % per_image;
        moved[size_t(t)] = t == chunks ? blocks : n * per_image + std::min(per_image, (q + step / 2) / step * step);
    }
    auto costliest = [&](const std::vector<int64_t>& bounds) {
        double most = 0;
        for (int32_t t = 0; t < chunks; ++t) {
            if (bounds[size_t(t)] >= bounds[size_t(t) + 1]) return -1.0;
            most = std::max(most, chunk_cost(bounds[size_t(t)], bounds[size_t(t) + 1], per_image, step, tail));
        }
        return most;
    };
    widest = costliest(even);
    const double moved_cost = even_only ? -1 : costliest(moved);
    if (moved_cost < 0 || moved_cost >= widest) return even;
    widest = moved_cost;
    return moved;
}

// Each range picks its positions of every input channel and multiplies them
// with its output channels' weights: of the factor pairs of `jobs` the one
// whose largest range costs least, a pick counting as kPickChannels output
// channels; on a tie, fewer chunks, so fewer ranges read each weight. The
// pair's channels then come in multiples of 4, not of `rows`: a register tile
// left partial costs only its rows (8 threads, in the network, per-layer
// medians of 60-120 rounds in turn, both orders, SqueezeNet-1.1's 512 -> 1000
// on 13x13 in 8 of 128 where 7 of 132: 514 -> 496, 518 -> 511 us).
// With `positions_only` every range takes all output channels where the
// blocks allow a chunk a range.
RangeSplit split_ranges(int32_t out_channels, int64_t images, int64_t per_image, double tail, int32_t jobs,
                        int32_t step, int32_t rows, bool positions_only) {
    RangeSplit best;
    best.split_size = out_channels;
    best.splits = out_channels > 0 ? 1 : 0;
    best.bounds = {0, images * per_image};
    if (jobs <= 1 || images * per_image <= 0 || out_channels <= 0) return best;
    double best_cost = -1;
    int32_t best_s = 1;
    if (jobs > images * per_image) positions_only = false;
    for (int32_t s = 1; s <= (positions_only ? 1 : jobs); ++s) {
        if (jobs % s) continue;
        const int32_t chunks = jobs / s;
        if (chunks > images * per_image) continue;
        const int32_t size = ((out_channels + s - 1) / s + rows - 1) / rows * rows;
        double widest = 0;
        std::vector<int64_t> bounds = chunk_bounds(images, per_image, chunks, step, tail, widest, false);
        const double cost = widest * (size + kPickChannels);
        if (best_cost < 0 || cost <= best_cost) {
            best_cost = cost;
            best_s = s;
            best.split_size = size;
            best.chunks = chunks;
            best.bounds = std::move(bounds);
        }
    }
    best.split_size = int32_t(channel_run(out_channels, best_s));
    best.splits = (out_channels + best.split_size - 1) / best.split_size;
    return best;
}

// Where output channel o's weight of input channel c lies in the
// single-position form's layout of k input channels.
size_t single_index(size_t o, size_t c, size_t k) { return (o / 32) * 32 * k + c * 32 + o % 32; }

}  // namespace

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
                                     unsigned in_channels, int tile_threshold, int direct_channels, bool streams,
                                     int tall_rows, int small_parts, bool position_ranges)
    : instance(std::move(instance)),
      out_channels(int32_t(out_channels)),
      in_channels(int32_t(in_channels)),
      ndim(int32_t(ndim)),
      tile_threshold(tile_threshold),
      direct_channels(direct_channels),
      streams(streams),
      tall_rows(tall_rows),
      split_rows(std::lcm(4, tall_rows)),
      small_parts(std::max(1, small_parts)),
      position_ranges(position_ranges) {}

void PointwiseNDCommon::set_weight(const Tensor& weight) {
    single_weights.reset();
    narrow_weights.reset();
    // Blocks the panels may replace at plan are made on the heap.
    std::optional<LastingBlocks::Suspend> heap;
    if (panel) heap.emplace();
    pack_blocks(weight.data.get());
    panel_ready = false;
}

void PointwiseNDCommon::pack_single() {
    std::vector<float> stored(size_t(out_channels) * size_t(in_channels));
    get_weight(stored.data());
    const size_t k = size_t(in_channels), floats = single_floats();
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<size_t>(floats, 1));
    float* dst = packed.get();
    std::fill(dst, dst + floats, 0.0f);
    for (size_t o = 0; o < size_t(out_channels); ++o)
        for (size_t c = 0; c < k; ++c) dst[single_index(o, c, k)] = stored[o * k + c];
    single_weights = std::move(packed);
    weights.reset();
}

void PointwiseNDCommon::pack_narrow() {
    std::vector<float> stored(size_t(out_channels) * size_t(in_channels));
    get_weight(stored.data());
    const size_t k = size_t(in_channels), lanes = size_t(out_channels);
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, std::max<size_t>(k * lanes, 1));
    for (size_t o = 0; o < lanes; ++o)
        for (size_t c = 0; c < k; ++c) packed.get()[c * lanes + o] = stored[o * k + c];
    narrow_weights = std::move(packed);
}

bool PointwiseNDCommon::narrow_plane(const TensorUtil::Shape& out) const {
    if (!narrow_takes(out_channels) || !narrows()) return false;
    if (input_scale || output_residual || activation_pos || (activation_normal && !act_clamps)) return false;
    return out.getDim() > 1 && out.getStride(1) >= 64 && thread_count() == 1;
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
    blocks_lasting = LastingBlocks::active();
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

// Only outputs past L2, which the chain's walk reads back from beyond it:
// smaller ones it finds in the caches, and the residual's stores lost to it
// on one thread (ResNet-50's 256 -> 1024 on 14x14 with Add + ReLU, in the
// network, per-layer medians, us: 630 -> 725). On a pool outputs past half
// L2 take it too (8 threads, the same build with either form in turn,
// per-layer medians of 8 rounds, us: ResNet-50's five 256 -> 1024 on 14x14
// with Add + ReLU 123-127 -> 105-116 each, memory mode 12 105.5-109.5 ->
// 103.5-107; ResNeXt-50's 204.5-213.5 -> 189.5-198.5, mode 12 185-190 ->
// 173.5-180.5); ResNet-50's 2048 on 7x7, a quarter of L2, was even to 5%
// slower with it. Smaller outputs take it on a pool too where the chain
// would walk them (no tiles) and the ranges split the output channels: the
// walk read back lines that every thread wrote (8 threads, in the network,
// one process switching inference by inference, per-layer medians of 150
// rounds, us: RegNetX-400MF's 64 -> 64 on 28x28 with Add + ReLU 24.5 ->
// 17.5 and 25 -> 16.5). Ranges of positions (14x14 layers that narrow)
// share the skip's and the output's lines between threads: RegNetX's 160 ->
// 160 on 14x14, split so then, went 21.5 -> 36 with it.
// The direct form takes it at any size, where the Add's results take the
// output's place (see takes_kept_output).
// On one thread a member that streams them takes outputs within L2 whose
// rows start on lines where nobody reads the own output and the sums: the
// walk read the output back and streamed the sums past a kernel that could
// have (1 thread, AVX-512, in the network, one binary switching process by
// process, 8 rounds, us: RegNetX-400MF's two 64 -> 64 on 28x28 with Add +
// ReLU with their walks 80.5 -> 72.5, 8 of 8 faster, the walks 142 -> 120).
// Rows off the lines, streamed in whole lines realigned across the vectors
// (each step's last partial line kept for the next, the lines two rows
// share stored plainly), did not win: RegNetX-400MF's six 160 -> 160 on 14x14 with their
// walks 277-311 -> 285-317 us (4 rounds), and 286-291 -> 438-464 where those
// lines went through masked stores of 16 lanes from the row's start, which
// span the streamed line beside them.
bool PointwiseNDCommon::takes_output_residual(const TensorUtil::Shape& out_shape) const {
    if (activation_normal || activation_pos || out_shape.getDim() < 2)
        return false;
    if (direct_form())
        return adds_direct_residual();
    // On a pool, panels of a member that adds the residual there take it on
    // planes of whole panels, where the chain walked the finished output
    // (8 threads, capped at AVX2, in the network, one binary switching in
    // turn, per-layer medians of 10-16 rounds, us: RegNetX-400MF's 64 -> 64
    // on 28x28 with Add + ReLU 28-29 -> 18.5-20; DeepLabV3-MobileNetV3's
    // projections on 28x28 with their Add 68 -> 63.5, 119 -> 114, 120 ->
    // 114; FCN-ResNet50's 28x28 conv3 and downsample layers -14 to -53 but
    // one +9).
    if (points_add_alone(out_shape)) return true;
    if (panel_adds_residual() && panel && panel_plane(out_shape) && !input_scale)
        return thread_count() > 1 && panel->takes_output_residual(out_shape);
    if (!adds_residual())
        return false;
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    if (out_shape.getStride(1) <= 1 || l2 <= 0 || (panel && panel_plane(out_shape) && !input_scale)) return false;
    const uint64_t bytes = uint64_t(out_shape.len()) * sizeof(float);
    if (thread_count() == 1) return bytes > uint64_t(l2) || residual_streams_only(out_shape);
    return bytes > uint64_t(l2) / 2 || (!output_tiles_pay_for(out_shape) && !position_split(out_shape.getStride(1)));
}

// With the skip as the Add's left operand (a residual block's projection
// after its main branch) as well (in the network, per-layer medians, us:
// ResNet-50's 64 -> 256 on 56x56 with Add + ReLU, 1 thread 957 -> 827; 8
// threads, the same build with either form in turn, 8-10 rounds, 157.5 ->
// 143 and 164 -> 142, ResNeXt-50's 170 -> 150, FCN-ResNet50's 166 -> 141.5).
// On a pool it declines where the output is not kept (memory mode 12:
// ResNet-50's 124.5 -> 136.5, 127.5 -> 138.5 and 129 -> 131, ResNeXt-50's
// 136 -> 131.5 and 128.5 -> 118).
bool PointwiseNDCommon::residual_streams_only(const TensorUtil::Shape& out_shape) const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    return streams_residual_within_l2() && !direct_form() && thread_count() == 1 &&
           out_shape.getDim() >= 2 && out_shape.getStride(0) % 16 == 0 && out_shape.getStride(1) % 16 == 0 &&
           l2 > 0 && uint64_t(out_shape.len()) * sizeof(float) <= uint64_t(l2);
}

bool PointwiseNDCommon::takes_skip_first() const {
    if (direct_form())
        return adds_direct_residual();
    return adds_residual();
}

// The direct form writes the Add's results in place of its output, beside
// it only as takes_kept_output says: with the output kept as well, both
// stored plainly, it lost (1 thread, MobileNetV3-
// Large's 16 -> 16 on 112x112 with its Add 114 -> 130 us), without it it
// saves the chain's pass over the output (in the network, memory mode 12,
// the same build with either form in turn, per-layer medians of 10-12
// rounds, us: that layer 1 thread 50.5 -> 42, capped at AVX2 70 -> 60; 8
// threads 31 -> 30, capped 30.5 -> 27; RegNetX-400MF's 32 -> 32 on 56x56
// with Add + ReLU 1 thread 39 -> 36.5, capped 72 -> 64.5; 8 threads 19.5
// -> 16, capped 21 -> 21).
//
// On a pool the direct form of a member that streams them takes the output
// kept as well where nobody after the chain reads it or the sums: both go
// past the caches, where the chain's tiles read the output back and wrote
// the sums (8 threads, capped at AVX2, in the network, one binary switching
// process by process, per-layer medians of 16 rounds, us: RegNetX-400MF's
// 32 -> 32 on 56x56 with Add + ReLU 25 -> 24 and 26 -> 25.5, 10 of 16
// faster each).
// On one thread it takes the kept output where the sums are read after the
// chain: the output goes past the caches, the sums stay in them, where the
// chain's tiles read the output back (capped at AVX2, in the network, one
// binary either way process by process, fresh copies, paired, us:
// MobileNetV3-Large's 16 -> 16 on 112x112 with its Add 86.5 -> 80, 21 of
// 24 faster; DeepLabV3-MobileNetV3-Large's 130.5 -> 119, 12 of 12).
bool PointwiseNDCommon::takes_kept_output(const TensorUtil::Shape& out_shape, bool unread) const {
    if (residual_streams_only(out_shape) || points_add_alone(out_shape)) return unread;
    return !direct_form() || keeps_direct_output(out_shape, unread);
}

// On one thread only rows on whole vectors, which the output streams on.
bool PointwiseNDCommon::keeps_direct_output(const TensorUtil::Shape& out_shape, bool unread) const {
    if (!streams_direct_residual()) return false;
    if (unread) return thread_count() > 1;
    return thread_count() == 1 && out_shape.getDim() >= 2 && out_shape.getStride(0) % 8 == 0 &&
           out_shape.getStride(1) % 8 == 0;
}

bool PointwiseNDCommon::takes_output_over(const TensorUtil::Shape& out_shape) const {
    return !residual_streams_only(out_shape) && !points_add_alone(out_shape);
}

bool PointwiseNDCommon::points_add_alone(const TensorUtil::Shape& out_shape) const {
    return panel && !input_scale && thread_count() == 1 && panel_plane(out_shape) &&
           panel->takes_residual_alone(out_shape);
}

bool PointwiseNDCommon::adds_in_direct_form() const {
    return output_residual && direct_form() && out_tensor &&
           (!output_residual->own || keeps_direct_output(out_tensor->shape, output_residual->unread)) &&
           takes_output_residual(out_tensor->shape);
}

// The skip's and the clamped sums' lines of a 64-position step over a
// range's rows, which the step fetches for the next one, take at most a
// quarter of L2; with more the walk was faster (FCN-ResNet50 in the network,
// the walk against the residual, us: 1 thread, one range of all rows, 256 ->
// 1024 on 28x28 with Add + ReLU 2362 against 2535, 512 -> 2048 9854 against
// 10957; 8 threads, 256 rows a range, 596 against 577.5, 2113 against 1949.5).
bool PointwiseNDCommon::residual_rows_fit() const {
    int32_t rows = oc_block_size;
    for (const auto& channels : range_channels) rows = std::max(rows, channels.second);
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    return uint64_t(std::max(rows, 0)) * 64 * 2 * sizeof(float) <= uint64_t(std::max(l2, 0L)) / 4;
}

// Ranges of more rows than a block's weights of half L2 hold, on planes of
// kRunsPlane positions or more, go in even runs of rows, each run over every
// block and position, so that the run's weights stay in L2 from step to
// step, and so do its partial sums between the chunks of a step (1 thread,
// one range of all rows, in the network, per-layer medians of 4 rounds in turn, us:
// FCN-ResNet50's 512 -> 2048 on 28x28 with Add + ReLU 9042.5 -> 8273, 9707.5
// -> 9067, 9755 -> 8949; its 1024 -> 2048 17711 -> 16991.5; 256 -> 1024
// 2001.5 -> 1967.5 and 2318-2362.5 -> 2303.5-2329). On 14x14 the picks a
// run repeats cost more (ResNet-50's 256 -> 1024 602-620 -> 615-623), and the
// AVX2 member lost (FCN-ResNet50's 512 -> 2048 15633-16237 -> 16202-16756).
int32_t PointwiseNDCommon::block_run_rows(int32_t rows) const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const int64_t most =
        int64_t(std::max(l2, 0L)) / 2 / (int64_t(std::max(ic_block_size, 1)) * int64_t(sizeof(float))) / split_rows *
        split_rows;
    if (!runs_rows() || most <= 0 || rows <= most || direct_form() || out_strides[1] < kRunsPlane) return rows;
    const int64_t runs = (rows + most - 1) / most;
    return int32_t(((rows + runs - 1) / runs + split_rows - 1) / split_rows * split_rows);
}

// Within a compute or a held plan the checks read the pool's thread count
// once, each of them having read it again otherwise.
int PointwiseNDCommon::thread_count() const {
    if (thread_holds <= 0) return pool_thread_count(instance);
    if (held_threads <= 0) held_threads = pool_thread_count(instance);
    return held_threads;
}

void PointwiseNDCommon::hold_thread_count(bool hold) const {
    thread_holds += hold ? 1 : -1;
    if (thread_holds <= 0) {
        thread_holds = 0;
        held_threads = 0;
    }
}

void PointwiseNDCommon::compute(Tensor& out, const Tensor& in) {
    const ThreadCountHold hold(*this);
    if (ndim >= 3) refuse_pos_activation();
    tiles_reported = false;
    steps_residual = nullptr;
    out_tensor = &out;
    in_tensor = &in;
    start_activations();
    act_clamps = activation_normal && !activation_pos && activation_normal->clamp_bounds(clamps[0], clamps[1]);
    act_form = activation_normal && !activation_pos ? activation_normal->register_form() : RegisterForm::kNone;
    const std::vector<unsigned>& extents = out.shape.toVecShape();
    const int64_t plane = extents.size() > 1 ? int64_t(out.shape.getStride(1)) : 0;
    if (panel && panel_plane(out.shape) && !input_scale) {
        if (!panel_ready) load_panel();
        // Positions in one flat plane of rows of the last axis.
        PanelKernel::Planes p;
        p.images = extents.empty() ? 0 : int(extents[0]);
        const int64_t positions = plane;
        p.out_w = p.in_w = extents.size() > 2 ? int(extents.back()) : 1;
        p.out_h = p.in_h = p.out_w > 0 ? int(positions / p.out_w) : 0;
        p.in_channel = extents.size() > 1 ? int64_t(in.shape.getStride(1)) : 0;
        p.out_channel = positions;
        p.in_image = int64_t(in.shape.getStride(0));
        p.out_image = int64_t(out.shape.getStride(0));
        // Only a product whose tiles pay takes the chain's; both are set
        // again at every compute.
        panel->set_output_tiles(panel->output_tiles_pay() ? output_tiles : nullptr);
        const bool adds = output_residual && takes_output_residual(out.shape);
        panel->set_output_residual(adds ? output_residual : nullptr);
        panel->compute(out.data.get(), in.data.get(), p, instance, activation_normal.get(), activation_pos.get());
        tiles_reported = panel->reported_output_tiles();
        residual_applied = adds && panel->applied_output_residual();
        panel->set_output_tiles(nullptr);
        panel->set_output_residual(nullptr);
        return;
    }
    const bool single = plane == 1 && !activation_pos && single_supported() && in.shape.getDim() > 1 &&
                        in.shape.getStride(1) == 1;
    if (!weights && !(single && single_weights)) {
        std::vector<float> stored(size_t(out_channels) * size_t(in_channels));
        get_weight(stored.data());
        pack_blocks(stored.data());
        single_weights.reset();
    }
    // The forms below hand each finished tile of the last block to the
    // chain, as the panels' points form does its units; the other panel
    // forms leave the walk over the output to it.
    if (single) {
        if (single_streams() && !single_weights) pack_single();
        tiles_reported = output_tiles != nullptr;
        run_single_position(int(extents[0]));
        return;
    }
    // The chain walks the narrow form's output after it.
    if (narrow_plane(out.shape)) {
        if (!narrow_weights) pack_narrow();
        run_narrow(int(extents[0]));
        residual_applied = false;
        return;
    }
    setup_job_params();
    if (job.params.empty()) return;
    tiles_reported = output_tiles != nullptr;
    // A reported tile is read again at once: it stays in cache. So does an
    // output a strided depthwise layer reads next on one thread, which read
    // it from memory (1 thread, in the network, per-layer medians of 6-10
    // rounds in turn, producer + reader, us: MobileNetV2's 16 -> 96 on
    // 112x112 346 + 255.5 -> 309.5 + 135, its 24 -> 144 on 56x56 158 + 91
    // -> 144 + 44; MNASNet-1.0's 16 -> 48 199.5 + 142 -> 214.5 + 93.5;
    // MobileNetV3-Large's 16 -> 64 270 + 156.5 -> 247 + 100.5). On a pool
    // each thread's stores without the stream cost more than the reader
    // gains (8 threads: MNASNet-1.0's 30 + 27.5 -> 51 + 30.5,
    // EfficientNet-B0's 96 on 112x112 97.5 + 75 -> 148.5 + 84.5). A strided
    // grouped reader gains on the pool too (in the network, per-layer
    // medians of 6-8 rounds in turn, producer + reader, us: RegNetX-400MF's
    // 32 -> 32 on 112x112 before its 3x3 s2 of 2 groups, 1 thread 133 + 257
    // -> 121 + 209, 8 threads 45 + 73.5 -> 35.5 + 56.5; ResNeXt-50's 256 ->
    // 256 on 56x56 before its 3x3 s2 of 32 groups, 1 thread 1729 + 508 ->
    // 1714 + 380.5, 8 threads 295.5 + 90 -> 285 + 86). A grouped reader of
    // stride 1 gains on one thread where the member keeps for it (AVX-512,
    // ResNeXt-50's layer1 conv1 -> 3x3 of 32 groups, 1 thread, 16 rounds in
    // turn, us: the 3x3 readers -90 / -28 / -21 and -91.5 / -28 / -32, 7-8
    // of 8 faster each); capped at AVX2 the untouched layers after it lost
    // more than its 3x3 gained (+0.107 and +0.367 ms an inference).
    const bool one = thread_count() == 1;
    const bool kept = (output_read_next && (output_read_pooled || one)) ||
                      (output_read_unit_window && one && keeps_for_unit_window());
    // The residual's sums stream as the output does, where their rows start
    // on lines as its own.
    const auto lined = [](const float* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; };
    // An output within L2 on one thread takes the residual only where both
    // stream.
    const bool within = output_residual && residual_streams_only(out.shape);
    const bool streamed = within && output_residual->own && output_residual->unread && output_residual->clamped &&
                          !kept && !output_tiles && lined(out.data.get()) &&
                          (!output_residual->sums || lined(output_residual->sums));
    if (output_residual && takes_output_residual(out.shape) && (!within || streamed) && !tile_rows &&
        residual_rows_fit() && (!direct_form() || adds_in_direct_form()) &&
        (!output_residual->skip_first || output_residual->own || thread_count() == 1))
        steps_residual = output_residual;
    one_thread = thread_count() == 1;
    one_thread_in_l2 = one_thread && input_fits_l2();
    stream_output = streams && (stream_split || (within && steps_residual)) && !output_tiles && !kept &&
                    !(steps_residual && direct_form()) &&
                    lined(out.data.get()) &&
                    (!steps_residual || !steps_residual->sums || lined(steps_residual->sums));
    const std::shared_ptr<float> held =
        layer_scratch(instance, range_floats * job.params.size(), own_scratch, own_scratch_floats);
    ranges_scratch = held.get();
    const std::shared_ptr<Util::ThreadPool> pool = paced_runs ? convolution_pool(instance) : nullptr;
    paced_pool = pool.get();
    // Narrowing layers on planes of 8 to 15 blocks (14x14) whose weights
    // pass L2 have each range's register tiles meet mid-range in the blocks
    // after the first (8 threads, in the network, one binary switching
    // inference by inference, 40 pairs, us: ResNeXt-50's five 1024 -> 512
    // -4 to -10 each, 31-37 of 40 faster; ResNet-50's -4 and -9, DenseNet-
    // 121's -8). On 28x28 (FCN-ResNet50's 2048 -> 512 +17 to +54), 8x8
    // (Inception-v3's 2048 -> 448 +16), weights within L2 (DenseNet-121's
    // 512 -> 256 on 28x28 +9), with the residual, in the first block
    // (widening layers +3 to +8) and over rectangles (1024 -> 256 +6 to
    // +12) the order lost.
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    meet_tiles = tall_rows == 4 && !one_thread && range_channels.empty() && out_channels < in_channels &&
                 pos_block_count >= 8 && pos_block_count < 16 && l2 > 0 &&
                 uint64_t(in_channels) * out_channels * sizeof(float) > uint64_t(l2);
    // Grids of channel splits have the ranges below another split end
    // their steps inside their own rows (8 threads, in the network, paired,
    // order alternated, per-layer medians of 10-12 rounds, us: ResNet-50's
    // 512 -> 128 on 28x28 -4.5 to -7.5 each, 10-12 of 12 faster, 512 -> 256
    // -7; DenseNet-121's 1x1 layers on 28x28 -5 to -8.5; ResNeXt-50's
    // 1024 -> 1024 on 14x14 and 512 -> 512 on 28x28 -10; its 256 -> 256 on
    // 56x56 +6.5, 2 of 10, then -6, 9 of 12). Planes of fewer than 8
    // blocks keep the order (Inception-v3's 2048 -> 320 on 8x8 +5 to +6, 0
    // of 8 and 1 of 10).
    turn_below = tall_rows == 4 && !one_thread && (range_channels.empty() || tail_slices) && oc_split_count > 1 &&
                 pos_block_count >= 8;
    run_ranges<PointwiseNDCommon, &PointwiseNDCommon::run_job>(instance, range_count(), this);
    if (pool) pace_runs(*pool);
    residual_applied = steps_residual != nullptr;
    steps_residual = nullptr;
}

void PointwiseNDCommon::run_single_position(int images) {
    const int runs = (oc_group_count + kSingleGroups - 1) / kSingleGroups;
    single_units = images * runs;
    if (single_units <= 0) return;
    // Ranges of at least about 32K multiply-adds: below that waking the pool
    // costs more than the sums.
    const int64_t work = int64_t(images) * out_channels * std::max(in_channels, 1);
    const int ranges = int(std::max<int64_t>(
        1, std::min<int64_t>({int64_t(thread_count()), work / 32768, int64_t(single_units)})));
    single_per_range = (single_units + ranges - 1) / ranges;
    run_ranges<PointwiseNDCommon, &PointwiseNDCommon::proc_single>(
        instance, (single_units + single_per_range - 1) / single_per_range, this);
}

WeightSpan PointwiseNDCommon::weight_span() const {
    if (panel && panel_ready) return panel->weight_span();
    if (weights) return {weights.get(), block_floats()};
    if (single_weights) return {single_weights.get(), single_floats()};
    return {};
}

bool PointwiseNDCommon::get_weight(float* weight) const {
    if (!weights && single_weights) {
        if (weight) {
            const size_t k = size_t(in_channels);
            for (size_t o = 0; o < size_t(out_channels); ++o)
                for (size_t c = 0; c < k; ++c)
                    weight[o * k + c] = single_weights.get()[single_index(o, c, k)];
        }
        return true;
    }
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
    const bool had_blocks = bool(weights) || bool(single_weights);
    weights.reset();
    single_weights.reset();
    try {
        panel->set_weight(stored.data());
        if (bias) panel->set_bias(bias.get());
    } catch (...) {
        if (had_blocks) pack_blocks(stored.data());
        throw;
    }
    panel_ready = true;
}

// One thread, planes of three 16-position steps or more (7x7) into more
// channels: the steps, which read the weights once a step, beat the panels'
// one pass where the weights take over a quarter of L2 and the layer's
// weights and rows fit in it (1 MiB L2, in the network, per-layer medians of
// 8 rounds in turn, us: MobileNetV2's 160 -> 960 with ReLU6 108.5 -> 96,
// 107 -> 96.5, 105.5 -> 96.5 and 115.5 -> 101.5, 114.5 -> 101, 112.5 ->
// 104.5; MobileNetV3-Large's with HardSwish 104.5 -> 95.5, 102 -> 94, 100
// -> 93.5). Smaller weights keep the panels (MobileNetV3-Small's 96 -> 576
// 29 -> 34), and so do layers past L2 (MNASNet-1.0's 192 -> 1152 114.5 ->
// 147).
bool PointwiseNDCommon::steps_fit_l2(int64_t positions) const {
    if (positions < 48 || out_channels <= in_channels || thread_count() != 1) return false;
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const uint64_t weights = uint64_t(in_channels) * out_channels * sizeof(float);
    const uint64_t rows = uint64_t(in_channels + out_channels) * positions * sizeof(float);
    return l2 > 0 && 4 * weights > uint64_t(l2) && weights + rows <= uint64_t(l2);
}

bool PointwiseNDCommon::input_fits_l2() const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const uint64_t weights = uint64_t(in_channels) * out_channels * sizeof(float);
    const uint64_t rows = in_strides.empty() ? 0 : uint64_t(in_strides[0]) * sizeof(float);
    return l2 > 0 && weights + rows <= uint64_t(l2);
}

bool PointwiseNDCommon::panel_plane(const TensorUtil::Shape& out) const {
    const int64_t positions = out.getDim() > 1 ? int64_t(out.getStride(1)) : 0;
    if (positions == 1 && single_supported()) return false;
    if (!panel_by_shape) {
        // One thread: wide reductions into as many outputs or more on planes
        // from 13x13 up to 14x14 run faster on the panels (SqueezeNet 1.1's
        // 512 -> 1000 classifier on 13x13, in the network 830 -> 776 us; on
        // 14x14 the steps stay faster: ResNet-50's 256 -> 1024 took 3% more
        // on the panels, ResNeXt-50's 512 -> 1024 12%; 8 threads even).
        if (in_channels >= kWideInputs && out_channels >= in_channels && positions >= kSmallWidePlane &&
            positions < kWidePlane && thread_count() == 1)
            return true;
        return positions < kPanelPlane && !steps_fit_l2(positions);
    }
    if (positions == 1) return false;
    const bool narrowing = narrows();
    const int threads = thread_count();
    // Widening layers on planes from 28x28 whose weights stay in L2 take the
    // steps on any number of threads: those add the chain's residual as they
    // store, where the panels left it to the walk over the output (in the
    // network, the same build with either form in turn, per-layer medians,
    // us: 8 threads, 12-16 rounds, ResNet-50's 64 -> 256 on 56x56 with Add +
    // ReLU 232-239.5 -> 185-189.5, 128 -> 512 on 28x28 176-190.5 ->
    // 158-161.5, its 64 -> 256 alone 144 -> 123.5, ResNeXt-50's 128 -> 256
    // 335 -> 298; 1 thread, 10 rounds, ResNeXt-50's 128 -> 256 1972.5-1992
    // -> 1800-1808.5, alone 1751 -> 1629.5, 256 -> 512 on 28x28
    // 1746.5-1751 -> 1716-1722.5).
    if (out_channels > in_channels && positions >= kPoolPanelPlane &&
        int64_t(in_channels) * out_channels <= kStepWeights)
        return false;
    if (threads > 1) {
        // Reductions of 64 or more into as many outputs or more run faster
        // on the panels there too, from 28x28 (8 threads, in the network,
        // ResNet-50's 64 -> 256 on 56x56 534-574 -> 430-437 us, 128 -> 512
        // on 28x28 317-425 -> 221-310). On 14x14 the steps are faster: they
        // add the chain's residual as they store, where the panels leave it
        // to the walk on planes whose rows are no whole lines (8 threads, in
        // the network, one build switching forms in turn, per-layer medians
        // of 10-14 rounds, us: ResNeXt-50's 512 -> 1024 with Add + ReLU
        // 289-291.5 -> 268.5-280 each, memory mode 12 278.5-288 ->
        // 264.5-272.5, ResNet-50's 256 -> 1024 174.5-179.5 -> 164-171; the
        // same layers without the residual even). Narrowing
        // ones from 14x14, and from 7x7 where the weights take 512 KiB or
        // more: their 16-position steps of 4 rows each read the weights again
        // for every 16 positions (8 threads, per-layer least of 3 rounds in
        // the network, us: MNASNet-1.0's 1152 -> 192 120-123 -> 90-93 and
        // 1152 -> 320 157 -> 120, MobileNetV2's 960 -> 320 152 -> 114 and
        // 960 -> 160 95-101 -> 81-85, ResNet-50's 2048 -> 512 415-423 ->
        // 372-381).
        // Planes of kPoolSmallPlane positions up to kPanelPlane (7x7) that
        // do not narrow take them with 1-2 MiB of weights, as on one thread
        // (8 threads, per-layer least of 8 rounds in the network, four
        // runs, us: 320 -> 1280, MNASNet-1.0 128-153 -> 100-125,
        // MobileNetV2 95-131 -> 94-130, EfficientNet-B0 131-158 -> 129-130).
        // Below 1 MiB the rounds were mixed (EfficientNet-B0's 192 -> 1152,
        // RegNetX-400MF's 400 -> 400 -10% to +10%, 160 -> 960 even to 10%
        // slower); ResNet-50's 512 -> 2048 (4 MiB) lost, 244-268 -> 312-335.
        if (!narrowing && positions >= kPoolSmallPlane && positions < kPanelPlane) {
            const int64_t weights = int64_t(in_channels) * out_channels;
            if (weights >= kPoolWideWeights && weights < 2 * kPoolWideWeights) return true;
        }
        // Reductions into as many outputs from 14x14 with 4 MiB of weights or
        // more take the panels too: the 64-position steps read every weight
        // again for each 64 positions (8 threads, capped at AVX2, in the
        // network, one binary switching forms in turn, per-layer medians of
        // 20 and 16 rounds, us: ResNeXt-50's 1024 -> 1024 on 14x14 with ReLU
        // 547.5 -> 518.5 and 565.5 -> 521.5; the 3x3 after it reading its
        // output +2 to +4).
        if (out_channels == in_channels && positions >= kPoolNarrowPlane &&
            int64_t(in_channels) * out_channels >= kPoolEvenWeights)
            return true;
        if (in_channels >= kPoolWideInputs && out_channels >= in_channels) return positions >= kPoolPanelPlane;
        if (narrowing && positions >= kPoolSmallPlane && positions < kPoolNarrowPlane)
            return int64_t(in_channels) * out_channels >= kPoolSmallWeights;
        return narrowing && positions >= kPoolNarrowPlane &&
               int64_t(in_channels) * out_channels * positions >= kPoolPanelWork;
    }
    // Few outputs on a large plane: the 64-position steps read each input
    // row 256 bytes at a time and fetch the next step's lines ahead, the
    // panels read 64 bytes (SqueezeNet 1.1's 64 -> 16 and 128 -> 16 on 55x55,
    // per-layer least of 4 rounds in the network, us: 105-108 -> 91-92 and
    // 196-201 -> 184-185; its 128 -> 32 and 256 -> 32 on 27x27 even).
    if (narrowing && positions >= kBlocksPlane && out_channels <= kBlocksOutputs) return false;
    // Wide reductions into as many outputs or more on planes of 14x14 or
    // larger run faster on the panels, and from kWideInputs on 13x13 too:
    // the 64-position steps read every weight again for each step, the
    // first pass from memory (1 thread, capped at AVX2, in the network, one
    // binary switching forms process by process, SqueezeNet 1.1's 512 ->
    // 1000 classifier 1484 -> 1419 us).
    // Below kWideInputs only weights that stay in L2, as each position tile
    // reads them again (DeepLabV3's 160 -> 960 on 16x16 lost 5-35%).
    const bool wide_inputs = in_channels >= kWideInputs ||
                             (in_channels >= kWideSmallInputs &&
                              int64_t(in_channels) * out_channels <= kWideSmallWeights);
    if (wide_inputs && out_channels >= in_channels &&
        positions >= (in_channels >= kWideInputs ? kSmallWidePlane : kWidePlane))
        return true;
    // So do reductions of kLargePlaneInputs or more on planes of 55x55 or
    // larger (1 thread, kernel bench, us: 128 -> 256 on 56x56 2584 -> 2416,
    // 128 -> 384 4006 -> 3617; in the network, ResNeXt-50's layer1 128 ->
    // 256 2645-3016 -> 2449-2821). On 28x28 the steps stay faster
    // (ResNet-50's 128 -> 512 in the network 1163-1350 -> 1234-1416); 96
    // and 112 channels on 56x56 were even.
    if (in_channels >= kLargePlaneInputs && out_channels >= in_channels && positions >= kBlocksPlane) return true;
    return narrowing || positions < kPanelPlane;
}

bool PointwiseNDCommon::takes_input_scale(const TensorUtil::Shape& in_shape) const {
    // Same plane as the output: one by one, stride 1. The direct form reads
    // its rows in place: with the product's copy to write, the blocks in its
    // stead lost (32 -> 16 on 112x112, one thread, about 281 -> 496 us), as
    // did scaled rows of each chunk (281 -> 337).
    if (!picks_scaled() || direct_shape() || in_channels <= 0 || in_shape.getDim() < 3 ||
        int32_t(in_shape.get(1)) != in_channels)
        return false;
    // On one thread narrowing planes of kScaledBlocksPlane positions or more
    // leave the panels for the blocks when the input is scaled (in the
    // network, EfficientNet-B0's 144 -> 40 and 240 -> 40 on 28x28, product
    // and projection 168 -> 131 and 260 -> 247 us); on 14x14 and 7x7 the
    // panels and the separate product stayed faster (117-517 -> 126-577).
    // Pools take the panels on such planes only for far more work; not
    // measured there.
    // On a pool, planes of kPoolNarrowPlane positions up to
    // kScaledBlocksPlane keep the separate product: the picks and the copy
    // cost the blocks more than the product (8 threads, per-layer least of 4
    // alternating runs, product + projection, us: EfficientNet-B0's 480 -> 80
    // and 672 -> 112 on 14x14 17+95 -> 3+114 and 22+154 -> 2+191; its 7x7,
    // 28x28 and 56x56 ones 88 -> 77, 69-113 -> 57-94 and 113-186 -> 81-138).
    const int64_t positions = int64_t(in_shape.getStride(1));
    const bool narrowing = narrows();
    const bool alone = thread_count() == 1;
    if (!alone && positions >= kPoolNarrowPlane && positions < kScaledBlocksPlane) return false;
    const bool blocks = narrowing && positions >= kScaledBlocksPlane && alone;
    return positions > 1 && (!(panel && panel_plane(in_shape)) || blocks);
}

// On the member with register tiles of 4 rows only layers that narrow: into
// as many outputs the grid ran faster there, and it adds the chain's Add in
// its steps where the ranges of positions left it to the walk (8 threads, in
// the network, one binary switching in turn, per-layer medians of 8 rounds,
// us: RegNetX-400MF's 160 -> 160 on 14x14 with ReLU 15-16 -> 12-13, with Add
// + ReLU and the walk 21.5-23.5 -> 21-23, ShuffleNet-V2's 116 -> 116 with
// ReLU 10.5-12 -> 8-9). The member with tiles of 6 rows hands its ranges'
// tiles to the chain and lost with the grid (RegNetX's Add + ReLU 26-27 ->
// 30-32).
bool PointwiseNDCommon::position_split(uint64_t positions) const {
    const int64_t blocks = int64_t((positions + 15) / 16);
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const bool fits = out_channels < in_channels || (out_channels == in_channels && tall_rows != 4);
    return position_ranges && blocks >= 8 && blocks < 16 && fits && l2 > 0 &&
           uint64_t(in_channels) * out_channels * sizeof(float) <= uint64_t(l2);
}

bool PointwiseNDCommon::tiles_pay_here() const { return !instance.expired() && thread_count() > 1; }

bool PointwiseNDCommon::panel_tiles_pay(const TensorUtil::Shape& out_shape) const {
    return panel && panel->output_tiles_pay() && panel_plane(out_shape) && !input_scale;
}

void PointwiseNDCommon::plan(const TensorUtil::Shape& out_shape) {
    const bool one = out_shape.getDim() > 1 && out_shape.getStride(1) == 1;
    if (panel && !panel_ready && panel_plane(out_shape)) {
        load_panel();
    } else if (one && !activation_pos && single_supported() && single_streams()) {
        // The single-position form's units replace the blocks at the first
        // compute: made here, they are the lasting ones.
        if (!single_weights && LastingBlocks::active()) pack_single();
    } else if (weights && !blocks_lasting && LastingBlocks::active()) {
        const size_t floats = std::max<size_t>(block_floats(), 1);
        std::shared_ptr<float> lasting;
        alloc_mem_block<float>(lasting, floats);
        std::memcpy(lasting.get(), weights.get(), sizeof(float) * floats);
        weights = std::move(lasting);
        blocks_lasting = true;
    }
}

void PointwiseNDCommon::run_job(int index) {
    const auto start = paced_runs ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const int32_t rows = range_channels.empty() ? oc_block_size : range_channels[size_t(index)].second;
    const int32_t run = std::max(block_run_rows(rows), 1);
    int32_t r = 0;
    do {
        for (int b = 0; b < ic_block_count; ++b) proc_work_sblk(index, b, r, std::min(run, rows - r));
        r += run;
    } while (r < rows);
    if (!paced_runs) return;
    range_ticks[size_t(index)] = (std::chrono::steady_clock::now() - start).count();
    range_slots[size_t(index)] = paced_pool->slotHere();
}

// Where every run ran on its own slot, its time per channel (a pick counted
// as kPickChannels more) goes to the pool's paces. Once the pool has paces,
// the runs take every output channel, each slot's in multiples of 4 sized
// to end with the others by its pace, and the range of the channels left
// stays empty: the slots' times spread by 13-18% (root mean square) from
// job to job, and a first free thread taking the channels left then ends
// last (8 threads, in the network, in one process, 300 rounds in turn,
// RegNetX-400MF's 23 400 -> 400 on 7x7 together, us: 1775 -> 1748.5, 1807
// -> 1789.5, 1785 -> 1773, 1790.5 -> 1772.5).
void PointwiseNDCommon::pace_runs(Util::ThreadPool& pool) {
    const int32_t runs = int32_t(range_channels.size()) - 1;
    constexpr int32_t kMostRuns = 32;
    if (runs < 2 || runs > kMostRuns) return;
    double per[kMostRuns];
    bool own = true;
    for (int32_t r = 0; r < runs; ++r) {
        own = own && range_slots[size_t(r)] == unsigned(r) && range_ticks[size_t(r)] > 0;
        per[r] = double(range_ticks[size_t(r)]) / (range_channels[size_t(r)].second + kPickChannels);
    }
    if (own) pool.notePaces(per, unsigned(runs));
    double pace[kMostRuns], speed = 0;
    if (!pool.paces(pace, unsigned(runs))) return;
    for (int32_t r = 0; r < runs; ++r) {
        if (!(pace[r] > 0)) return;
        speed += 1 / pace[r];
    }
    const double span = (out_channels + kPickChannels * runs) / speed;
    double at = 0;
    int32_t first = 0;
    for (int32_t r = 0; r < runs; ++r) {
        at += span / pace[r] - kPickChannels;
        const int32_t most = (out_channels - 4 * (runs - 1 - r)) & ~3;
        const int32_t end = r + 1 == runs ? out_channels
                                          : std::clamp(int32_t(std::lround(at / 4)) * 4, first + 4, most);
        range_channels[size_t(r)] = {first, end - first};
        first = end;
    }
    job.params[size_t(runs)].end = job.params[size_t(runs)].begin;
}

void PointwiseNDCommon::setup_job_params() {
    const std::vector<unsigned>& out_extents = out_tensor->shape.toVecShape();
    const std::vector<unsigned>& in_extents = in_tensor->shape.toVecShape();
    // The chain takes the finished rows by tile, or the direct form adds
    // the chain's skip as they go out: either keeps the parts below (8
    // threads, RegNetX-400MF's 32 -> 32 on 56x56 with Add + ReLU, capped at
    // AVX2, 22 -> 20.5 us with them).
    const bool tiles = output_tiles != nullptr || adds_in_direct_form();
    const bool residual = output_residual && takes_output_residual(out_tensor->shape);
    if (split_valid && out_extents == out_shape && in_extents == in_shape && split_tiles == tiles &&
        split_residual == residual)
        return;

    const unsigned images = out_extents.empty() ? 0 : out_extents[0];
    const uint64_t positions = out_extents.size() > 1 ? out_tensor->shape.getStride(1) : 0;
    const int32_t blocks_per_image = int32_t((positions + 15) / 16);
    const int64_t blocks = int64_t(images) * blocks_per_image;

    const bool wide_tiles = ic_block_size <= tile_threshold;
    const int threads = thread_count();
    const uint64_t work = uint64_t(in_channels) * uint64_t(out_channels) * ((positions + 3) & ~uint64_t(3));
    int64_t jobs = 1;
    if (blocks > 0 && out_channels > 0) {
        // A job per 2^17 multiply-adds (about 3 us on one core), up to one a
        // thread: a job per 2^18 left layers of 0.5-2 million on 2-7 threads
        // (MobileNetV3-Small at 8 threads, least of 4 rounds, us: 96 -> 40
        // on 14x14 21 -> 13, 40 -> 120 on 14x14 33 -> 20, 24 -> 96 on 28x28
        // 45 -> 38; its 1x1 convolutions 779 -> 710).
        const uint64_t kJobWork = uint64_t(1) << 17;
        if (work >= kJobWork && threads > 1) jobs = int64_t(std::min<uint64_t>(uint64_t(threads), work / kJobWork));
    }
    const double tail = blocks_per_image > 0 ? double(positions - 16 * (uint64_t(blocks_per_image) - 1)) : 16;
    // On planes of 8 to 15 blocks (14x14) a grid of channels by positions
    // leaves a range one 64-position step that fetches nothing ahead, and
    // the last chunk of a plane a few positions while the others work.
    // Where the layer does not widen and its weights fit in L2, ranges of
    // every output channel over one or two blocks each run 10-20% faster at
    // 8 threads on the member with register tiles of 6 rows; widening layers
    // and larger weights keep the grid. So on the AVX-512 member (in the
    // network, per-layer medians of 10 rounds in turn, us: MobileNetV2's 576
    // -> 96 48.5 -> 42 and 48.5 -> 41.5, 384 -> 64 28.5 -> 25, 27.5 -> 24, 30
    // -> 24.5; MNASNet-1.0's 480 -> 80 44 -> 33.5, 576 -> 96 58.5 -> 44.5;
    // ResNet-50's 1024 -> 256 170.5 -> 148, 165.5 -> 149).
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const uint64_t weight_bytes = uint64_t(in_channels) * out_channels * sizeof(float);
    const bool positions_fit = position_split(positions);
    // On the member with register tiles of 4 rows, weights past half of L2
    // take the rectangles below instead: every range read every weight from
    // beyond L2 and summed in 16-position steps, where a rectangle reads its
    // rows' weights and sums in 64-position steps (8 threads, in the network,
    // per-layer medians of 6 rounds in turn, us: ResNet-50's five 1024 -> 256
    // 155.5 -> 140.5, 152.5 -> 126.5, 151 -> 131.5, 154 -> 129, 151 -> 125.5).
    const bool weight_rects = tall_rows == 4 && positions_fit && weight_bytes > uint64_t(l2) / 2;
    const bool positions_only = positions_fit && !weight_rects;
    // Layers that do not widen, below kPartsWork multiply-adds on at most
    // kPartsBlocks blocks, where every range takes every output channel: a
    // member with small_parts cuts each thread's share of the positions into
    // that many ranges, the first of every share handed out first, so that a
    // thread that ends early takes the rest of a slower one (8 threads,
    // per-layer least of 8 rounds in the network, three runs, us:
    // MobileNetV2's 192 -> 32 on 28x28 50-55 -> 39-48, MobileNetV3-Large's
    // 120 -> 40 38-42 -> 32-34, RegNetX-400MF's 64 -> 64 26-32 -> 20-22).
    // Shares cut across the channels (7x7, 14x14 grids) lost 10-24%, as did
    // widening layers on 28x28 and 64 -> 64 on 56x56. Ranges of positions
    // only take one block each where there are more blocks than jobs and
    // the layer narrows by half or more (three runs: MobileNetV3-Large's
    // 480 -> 112 and 672 -> 112 on 14x14 66-128 -> 63-119, MobileNetV2's
    // 384 -> 64 and 576 -> 96 even to 20% faster, MNASNet-1.0's 14x14
    // projections 6-14%); RegNetX's 160 -> 160 went 5-15% slower in one of
    // two runs.
    const bool pooled = jobs > 1 && jobs == threads;
    int32_t parts = pooled && (positions_only ? blocks > jobs && 2 * int64_t(out_channels) <= in_channels
                                              : work < kPartsWork && blocks <= kPartsBlocks &&
                                                    out_channels <= in_channels)
                        ? small_parts
                        : 1;
    // So does the direct form on larger planes where a chain takes its
    // finished rows: each range's rows then stay in the first cache levels
    // for the chain, and a thread that ends early takes the rest of a slower
    // one (8 threads, in the network, per-layer medians of 40 rounds in
    // turn, us: RegNetX-400MF's 32 -> 32 on 56x56 with its Add and ReLU 69
    // -> 52.5 and 91 -> 69; MobileNetV3-Large's 16 -> 16 on 112x112 with its
    // Add 88.5 -> 81.5 and 90 -> 79; 2 a thread 84 -> 78.5, 4 as 3). So do
    // widening layers without a chain (8 threads, capped at AVX2, one binary
    // switching in turn, per-layer medians of 8 rounds, us: RegNetX-400MF's
    // 32 -> 64 on 56x56 with ReLU 35.5 -> 27.5 and 36.5 -> 27; MobileNetV2's
    // 16 -> 96 on 112x112 and 24 -> 144 on 56x56 with ReLU6 60.5 -> 59, 36
    // -> 35, 36.5 -> 33.5, 32 -> 192 on 28x28 30.5 -> 30, 31 -> 29.5, 29.5 ->
    // 30.5); its 32 -> 32 on 112x112 lost (42.5 -> 47).
    if (pooled && small_parts > 1 && (tiles || out_channels > in_channels) && direct_shape() &&
        blocks > kPartsBlocks && !positions_only)
        parts = kChainedDirectParts;
    const auto split_of = [&](int64_t n) {
        return split_ranges(out_channels, images, blocks_per_image, tail, int32_t(n), wide_tiles ? 4 : 1, split_rows,
                            positions_only);
    };
    // Widening layers of kTwoRangesWork multiply-adds a thread or more split
    // for two ranges a thread on the member with register tiles of 4 rows
    // (FCN-ResNet50's 512 -> 2048 on 28x28 at 8 threads: 8 runs of channels
    // by 2 chunks, each thread one chunk of two runs, where each took all
    // positions of one run; 8 threads, AVX-512, in the network, fresh copies
    // a process, paired, order alternated, per-layer medians of two runs of
    // 16 rounds with the roles swapped, us: its three 512 -> 2048 with Add
    // -63.5 to -174.5 and -57 to -104, 11-13 and 9-11 of 16 faster, its 1024
    // -> 2048 -168.5 and -78; with one range a thread the slowest had taken
    // up to 1.5 times the others' time, cause not measured). Below it the
    // rounds were mixed (its 256 -> 1024 -23.5 to -32.5 and +5 to +28, 512 ->
    // 1024 -32 and +9).
    const int64_t ranges_each = tall_rows == 4 && pooled && parts == 1 && !positions_only && !direct_shape() &&
                                        out_channels > in_channels &&
                                        uint64_t(images) * work >= kTwoRangesWork * uint64_t(jobs)
                                    ? 2
                                    : 1;
    RangeSplit split =
        split_of(positions_only ? std::min<int64_t>(jobs * parts, blocks) : jobs * parts * ranges_each);
    if (parts > 1 && !positions_only && split.splits != 1) {
        parts = 1;
        split = split_of(jobs);
    }
    // Layers into as many outputs that add the chain's residual in their
    // steps, on the member with register tiles of 4 rows, keep their runs of
    // channels with even chunk bounds, whose ranges go partly in steps
    // narrower than 64 positions, where the bounds moved to whole steps left
    // some threads half the others' work (8 threads, AVX-512, in the
    // network, one binary switching the two process by process, order
    // alternated, per-layer medians, us: RegNetX-400MF's 64 -> 64 on 28x28
    // with Add + ReLU 18.5 -> 15 and 17 -> 15, 8-11 of 12 faster, its seven
    // 160 -> 160 on 14x14 21-24 -> 18-19.5, 10-12 of 12, against the
    // rectangles below, which had run faster than the moved bounds there,
    // 22-25.5 -> 18-20). Without the residual the moved bounds stay: its 64
    // -> 64 and 160 -> 160 with ReLU lost with even ones (+1 and +1.5 to +2,
    // 1-4 of 10-12 faster), as ShuffleNet-V2's 116 -> 116 did with the
    // rectangles (+0.5 to +1).
    const bool residual_even = tall_rows == 4 && residual && out_channels == in_channels;
    if (residual_even && pooled && !positions_only && parts == 1 && split.chunks > 1) {
        double widest = 0;
        split.bounds = chunk_bounds(images, blocks_per_image, split.chunks, wide_tiles ? 4 : 1, tail, widest, true);
    }
    // Planes of more whole blocks than jobs and fewer than twice as many, in
    // ranges of every output channel over one or two blocks: the busiest
    // thread takes two blocks. In halves of the channels each thread takes a
    // run of three or so halves instead (a block and a half on 14x14). A
    // last partial block goes in slices of its channels, one to each thread
    // with the fewest halves, where each slice takes 3 groups of 4 or more:
    // its two halves left two threads ending last (8 threads, kernel bench,
    // one binary switching process by process, paired medians of 8 rounds,
    // us: capped at AVX2 RegNetX-400MF's 160 -> 160 on 14x14 -0.56, -0.50,
    // -0.36, 7-8 of 8 faster; MobileNetV2's 576 -> 96 -0.75 / -0.60 / -0.51
    // capped, -0.70 / -0.67 / -0.45 on AVX-512). Slices of 2 groups lost on
    // AVX-512 (its 384 -> 64 +0.06, +0.13; MNASNet-1.0's 240 -> 40 +0.47).
    const int64_t whole = int64_t(positions / 16), halves = 2 * whole;
    const bool by_halves = positions_only && pooled && images == 1 && whole > jobs && whole < 2 * jobs &&
                           out_channels >= 8 && (halves + jobs - 1) / jobs < 2 * ((blocks + jobs - 1) / jobs);
    if (by_halves) {
        split.split_size = ((out_channels + 1) / 2 + 3) & ~3;
        split.splits = (out_channels + split.split_size - 1) / split.split_size;
    }
    // A grid whose cheapest chunk costs less than half its widest (14x14 at
    // 8 threads in 2 splits of 4 chunks: the last chunk holds the 4-position
    // tail alone, so two threads all but idle) gives way, on the member with
    // register tiles of 6 rows (on the other for the weights above), to runs
    // of equal cost in the order of chunks of whole 64-position steps (the
    // tail with the last), register tiles of split rows within each: each
    // thread takes one or two rectangles of channels by positions, and reads
    // the input of one or two chunks.
    std::vector<std::vector<std::array<int32_t, 4>>> rects;
    if ((tall_rows == 6 || weight_rects) && pooled && images == 1 && !positions_only && !by_halves &&
        parts == 1 && wide_tiles && !direct_shape() && split.chunks > 1 && blocks_per_image >= 8) {
        double most = 0, least = -1;
        for (int32_t t = 0; t < split.chunks; ++t) {
            const double c =
                chunk_cost(split.bounds[size_t(t)], split.bounds[size_t(t) + 1], blocks_per_image, 4, tail);
            most = std::max(most, c);
            least = least < 0 ? c : std::min(least, c);
        }
        if (least < most / 2) {
            const int32_t chunks = blocks_per_image / 4, tiles = (out_channels + split_rows - 1) / split_rows;
            const auto chunk_end = [&](int64_t c) { return c + 1 == chunks ? blocks_per_image : int32_t(4 * c + 4); };
            // For the weights' rectangles, a register tile of the chunk that
            // ends in the plane's partial block costs a quarter of a block
            // more than chunk_cost has it: its few last positions go in
            // narrow steps (8 threads, in the network, ResNet-50's 1024 ->
            // 256 on 14x14: a row of 68 positions about 16% dearer than one
            // of 64, where chunk_cost gives 9%).
            constexpr double kPartialTile = 0.25;
            const auto tile_cost = [&](int32_t c) {
                const bool partial = weight_rects && c + 1 == chunks && tail < 16;
                return chunk_cost(4 * c, chunk_end(c), blocks_per_image, 4, tail) + (partial ? kPartialTile : 0);
            };
            std::vector<double> cost(size_t(chunks) + 1, 0);
            for (int32_t c = 0; c < chunks; ++c) cost[size_t(c) + 1] = cost[size_t(c)] + tiles * tile_cost(c);
            rects.resize(size_t(jobs));
            // Range t's rectangle of the register tiles [i0, i1) of chunk c.
            const auto add_rect = [&](int64_t t, int64_t c, int64_t i0, int64_t i1) {
                const int32_t o0 = int32_t(i0) * split_rows;
                const int32_t o1 = std::min<int32_t>(out_channels, int32_t(i1) * split_rows);
                rects[size_t(t)].push_back({o0, o1 - o0, int32_t(4 * c), chunk_end(c)});
            };
            if (weight_rects) {
                // A thread's second rectangle costs about five register tiles
                // of a whole chunk more than its rows (a pick of its
                // positions from the other cores' caches, its first
                // weights): the cuts go where the busiest thread's rows and
                // extra rectangles cost least, in order of chunks (8
                // threads, in the network, one binary switching cuts,
                // per-layer medians of 8-10 rounds in turn, us: ResNet-50's
                // five 1024 -> 256 on 14x14 together 509 -> 482.5, 536 ->
                // 499.5, 533.5 -> 508; the last range ended 107 -> 102 us
                // after the first began). At two tiles, with the partial
                // chunk at chunk_cost's price, the thread of two rectangles
                // ended last, 8-11 us after the others; raising either alone
                // moved the end to the other's threads.
                constexpr double kSecondRect = 20;
                const auto fill = [&](double bound, bool keep) {
                    int32_t c = 0, i = 0;
                    for (int64_t t = 0; t < jobs && c < chunks; ++t) {
                        double used = 0;
                        for (bool first = true; c < chunks; first = false) {
                            const double each = tile_cost(c);
                            const double left = bound - used - (first ? 0 : kSecondRect);
                            const int32_t n = left > 0 ? std::min<int32_t>(tiles - i, int32_t(left / each)) : 0;
                            if (n <= 0) break;
                            if (keep) add_rect(t, c, i, i + n);
                            used = bound - left + n * each;
                            i += n;
                            if (i < tiles) break;
                            ++c;
                            i = 0;
                        }
                    }
                    return c == chunks;
                };
                double low = 0, high = cost[size_t(chunks)] + kSecondRect * chunks;
                while (high - low > 0.01) {
                    const double mid = (low + high) / 2;
                    (fill(mid, false) ? high : low) = mid;
                }
                fill(high, true);
            } else {
                // Cut t at the tile nearest cost t / T of the whole, as tile
                // index c * tiles + i.
                std::vector<int64_t> cuts(size_t(jobs) + 1);
                for (int64_t t = 0; t <= jobs; ++t) {
                    const double at = cost[size_t(chunks)] * double(t) / double(jobs);
                    int32_t c = 0;
                    while (c + 1 < chunks && cost[size_t(c) + 1] <= at) ++c;
                    const double each = (cost[size_t(c) + 1] - cost[size_t(c)]) / tiles;
                    const int64_t i = std::min<int64_t>(tiles, std::llround((at - cost[size_t(c)]) / each));
                    cuts[size_t(t)] = t == jobs ? int64_t(chunks) * tiles : int64_t(c) * tiles + i;
                }
                for (int64_t t = 0; t < jobs; ++t)
                    for (int64_t c = 0; c < chunks; ++c) {
                        const int64_t i0 = std::max(cuts[size_t(t)], c * tiles) - c * tiles;
                        const int64_t i1 = std::min(cuts[size_t(t) + 1], (c + 1) * tiles) - c * tiles;
                        if (i0 < i1) add_rect(t, c, i0, i1);
                    }
            }
        }
    }
    // Planes of at most 4 blocks split by output channels alone, one run a
    // thread, take paced runs: one range a thread, then one of the channels
    // left (none here), each timed and sized by the pool's paces once it
    // has them (pace_runs). Runs that are no whole number of register tiles
    // of 6 rows (400 channels on 8 threads: 8 of 52, each 9 tiles, the last
    // of 4 rows) take runs of whole tiles first, and the channels left go to
    // the first thread free (8 of 48 and one of 16): the busiest thread runs
    // a tile fewer (8 threads, in the network, per-layer medians of 60
    // rounds in turn, both orders, RegNetX-400MF's 23 400 -> 400 on 7x7
    // together, us: 1810 -> 1774 and 1831 -> 1761; 10 ranges, 8 of 44 and
    // two of 24, lost 11-16%). Measured on the member with such tiles only.
    // So do widening layers on planes of 8 to 15 blocks (14x14) whose weights
    // pass half of L2 on the member with ranges of positions there: its
    // threads' ranges of the same work ended up to 15% apart, the same slots
    // last from layer to layer (8 threads, in the network, one process
    // switching the split every 8 computes, 48 pairs, paired medians, us:
    // ResNet-50's 256 -> 1024 with Add + ReLU -0.8 to -2.8 each, 33-39 of 48
    // faster, ResNeXt-50's 512 -> 1024 -0.6 to -2.7, 29-38 of 48; the layers
    // not paced -0.2 to -1.7, the measure's own bias).
    const bool paced_wide = position_ranges && tall_rows == 4 && out_channels > in_channels &&
                            blocks_per_image >= 8 && blocks_per_image < 16 && l2 > 0 &&
                            weight_bytes > uint64_t(l2) / 2;
    const bool paced = ((tall_rows == 6 && blocks_per_image <= 4) || paced_wide) && pooled && images == 1 &&
                       !positions_only && !by_halves && parts == 1 && rects.empty() && !direct_shape() &&
                       split.chunks == 1 && split.splits == jobs;
    int32_t tile_runs = 0;
    if (paced && split.split_size % tall_rows != 0) {
        const int32_t each = out_channels / int32_t(jobs) / split_rows * split_rows;
        const int32_t left = out_channels - each * int32_t(jobs);
        if (each > 0 && left > 0 && left < each) tile_runs = each;
    }
    // A grid whose chunks take whole 64-position steps but for one chunk's
    // last block, one of a 16-position step (28x28 in 4 or 2 chunks: 49
    // blocks), has that block's channels in two slices, the second to the
    // next chunk's thread after its steps: the chunk that took it whole set
    // the layer's end (8 threads, AVX-512, in the network, fresh copies a
    // process, paired, per-layer medians of three runs of 14-16 rounds, us:
    // ResNet-50's 512 -> 128 on 28x28 -1.5 to -9.5, 512 -> 256 -7.5 to
    // -12.5, 9-15 of 14-16 faster, 128 -> 512 with Add 0 to -6; ResNeXt-50's
    // 1x1 layers on 28x28 -3.5 to -9.5, 7-10 of 10). So on the member with
    // tiles of 6 rows (8 threads, capped at AVX2, one binary switching
    // process by process, paired, us: ResNeXt-50's four 256 -> 512 on 28x28
    // with Add + ReLU together -10.5 and -26, its four 512 -> 256 -10 and
    // -12, 56-59% of 70 rounds faster each, the other conv3 layers even).
    // Slices for every chunk (the block in four) lost it again in the
    // layers that read the output (DenseNet-121's 3x3 after its 1x1 on 28x28
    // +3.5 to +4.5, 0-4 of 10) and in the 4 x 2 grids with the Add; under
    // kSliceWork the pick and the range cost more than the half block
    // (RegNetX-400MF's 64 -> 160 +3, 3 of 10).
    // One split of chunks of 25 and 24 blocks in turn (56x56 in 8 chunks)
    // has each chunk of 25 hand its last block's second slice to the next
    // (8 threads, in the network, one binary switching process by process,
    // paired, us: AVX-512, ResNet-50's three 64 -> 256 on 56x56 with Add +
    // ReLU together -27, 32 of 40 faster, its 256 -> 64 -13.5, 29 of 40;
    // DenseNet-121's six 1x1 on 56x56 -19.5, 22 of 30, the 3x3 after them
    // even; capped at AVX2, ResNeXt-50's three 128 -> 256 with Add + ReLU -9
    // and -12.5, 19 of 36 and 22 of 40).
    std::vector<char>& lone = lone_chunks;
    lone.assign(size_t(std::max<int32_t>(split.chunks, 0)), 0);
    bool slices_tail = false;
    if (wide_tiles && pooled && images == 1 && !positions_only && !by_halves && parts == 1 &&
        rects.empty() && !paced && !direct_shape() && split.chunks > 1 && tail == 16 &&
        split.split_size >= 8 && uint64_t(in_channels) * uint64_t(split.split_size) >= kSliceWork) {
        int32_t count = 0;
        for (int32_t t = 0; t < split.chunks; ++t) {
            const int64_t len = split.bounds[size_t(t) + 1] - split.bounds[size_t(t)];
            if (len % 4 == 0 && len > 0) continue;
            const bool next_whole =
                t + 1 < split.chunks && (split.bounds[size_t(t) + 2] - split.bounds[size_t(t) + 1]) % 4 == 0;
            if (len % 4 != 1 || len < 5 || !next_whole || (split.splits > 1 && count > 0)) {
                count = -1;
                break;
            }
            lone[size_t(t)] = 1;
            ++count;
        }
        slices_tail = count > 0;
    }
    const int32_t split_size = split.split_size, splits = split.splits;
    int32_t src_size = (wide_tiles ? 64 : 16) * ic_block_size;
    if (direct_shape()) src_size = std::max(src_size, 4 * kDirectChunk);
    // Measured on the member with register tiles of 6 rows only, where 14x14
    // planes from 64-112 inputs into 384-672 outputs ran 5-8% faster in the
    // networks, and 38-64 KiB of weights (40 -> 240 on 28x28, 80 -> 184-200
    // on 14x14) 3-5%; 19 KiB equal.
    const bool rows_of_tiles =
        tall_rows == 6 && jobs == 1 && ic_block_count == 1 && wide_tiles && !direct_shape() && positions >= 128 &&
        l2 > 0 && positions * uint64_t(in_channels) * sizeof(float) <= uint64_t(l2) / 4 &&
        uint64_t(in_channels) * out_channels * sizeof(float) > kTileRowsWeights;
    if (rows_of_tiles) src_size = std::max<int32_t>(src_size, int32_t(positions / 64) * 64 * ic_block_size);
    // Room for the 64-position tiles of up to 8 rows of a register tile, or
    // for the 16-position rows of one.
    const int32_t dst_size = wide_tiles ? 512 : 16 * std::max(4, int32_t(tall_rows));

    // The cached shapes are committed only with a complete split, so a split
    // that fails part-way is never taken for the cached one.
    split_valid = false;
    range_channels.clear();
    paced_runs = false;
    if (paced) {
        // Range t is thread t's run; the last, past them, goes to whichever
        // thread is free first, until the pool's paces size the runs.
        const int32_t run = tile_runs ? tile_runs : split.split_size;
        job.init(int32_t(jobs + 1), int32_t(jobs + 1), 0);
        range_channels.assign(job.params.size(), {0, 0});
        for (int32_t r = 0; r <= int32_t(jobs); ++r) {
            const int32_t o0 = std::min(out_channels, r * run);
            const int32_t count = r < jobs ? std::min(run, out_channels - o0) : out_channels - o0;
            range_channels[size_t(r)] = {o0, count};
            job.params[size_t(r)].begin = 0;
            job.params[size_t(r)].end = count > 0 ? blocks_per_image : 0;
        }
        range_ticks.assign(job.params.size(), 0);
        range_slots.assign(job.params.size(), 0);
    } else if (!rects.empty()) {
        // Thread t's k-th rectangle is range k * T + t, which the pool hands
        // it first; the rest stay empty.
        size_t most = 0;
        for (const auto& own : rects) most = std::max(most, own.size());
        job.init(int32_t(most * size_t(jobs)), int32_t(most * size_t(jobs)), 0);
        range_channels.assign(job.params.size(), {0, 0});
        for (size_t t = 0; t < rects.size(); ++t)
            for (size_t k = 0; k < most; ++k) {
                const size_t r = k * size_t(jobs) + t;
                Job::PARAM& range = job.params[r];
                range.begin = range.end = 0;
                if (k >= rects[t].size()) continue;
                range_channels[r] = {rects[t][k][0], rects[t][k][1]};
                range.begin = rects[t][k][2];
                range.end = rects[t][k][3];
            }
    } else if (by_halves) {
        // Unit u is half u % 2 of block u / 2; thread g's k-th unit is range
        // k * jobs + g, which the pool hands it first. A last partial block
        // goes in one slice of its channels (whole groups of 4, three or more)
        // to each thread with the fewest halves.
        const int64_t partial = blocks - whole;
        const int64_t each = halves / jobs, more = halves % jobs;
        const int64_t takers = jobs - more;
        const int64_t groups = (out_channels + 3) / 4;
        const bool sliced = partial > 0 && groups >= 3 * takers;
        const int64_t slices = sliced ? takers : 0;
        const int64_t count = sliced ? halves + slices : halves + 2 * partial;
        job.init(int32_t(count), int32_t(count), 0);
        std::vector<std::vector<int64_t>> units(static_cast<size_t>(jobs));
        for (int64_t g = 0, u = 0; g < jobs; ++g)
            for (int64_t k = 0; k < each + (g < more ? 1 : 0); ++k) units[size_t(g)].push_back(u++);
        if (sliced) {
            for (int64_t i = 0; i < slices; ++i) units[size_t(more + i)].push_back(halves + i);
        } else {
            for (int64_t u = halves; u < halves + 2 * partial; ++u) units[size_t(u % jobs)].push_back(u);
        }
        if (sliced) range_channels.assign(job.params.size(), {0, 0});
        for (int64_t g = 0; g < jobs; ++g)
            for (size_t k = 0; k < units[size_t(g)].size(); ++k) {
                const int64_t u = units[size_t(g)][k];
                const size_t r = size_t(int64_t(k) * jobs + g);
                Job::PARAM& range = job.params[r];
                if (u < halves || !sliced) {
                    range.begin = int32_t(u % 2 * blocks + u / 2);
                    if (sliced) {
                        const int32_t o0 = int32_t(u % 2) * split.split_size;
                        range_channels[r] = {o0, std::min(split.split_size, out_channels - o0)};
                    }
                } else {
                    // Slice i of the last block: groups spread evenly, the
                    // larger slices first.
                    const int64_t i = u - halves, per = groups / slices, extra = groups % slices;
                    const int64_t g0 = i * per + std::min(i, extra), g1 = g0 + per + (i < extra ? 1 : 0);
                    const int32_t o0 = int32_t(4 * g0);
                    range_channels[r] = {o0, std::min<int32_t>(out_channels, int32_t(4 * g1)) - o0};
                    range.begin = int32_t(whole);
                }
                range.end = range.begin + 1;
            }
    } else if (slices_tail) {
        // Range s * chunks + t is chunk t of split s (a lone chunk without
        // its last block); range splits * chunks + that, for a lone chunk
        // and the next, the first and second slice of that block.
        const int32_t chunks = split.chunks, grid = splits * chunks;
        job.init(int32_t(int64_t(splits) * blocks), 2 * grid, 0);
        range_channels.assign(job.params.size(), {0, 0});
        for (int32_t s = 0; s < splits; ++s) {
            const int32_t o0 = s * split_size, rows = std::min(split_size, out_channels - o0);
            // A last split of fewer than two groups keeps the block whole.
            const bool cut_rows = rows > 4;
            const int32_t base = int32_t(s * blocks_per_image), cut = ((rows + 3) / 4 + 1) / 2 * 4;
            for (int32_t t = 0; t < chunks; ++t) {
                const size_t r = size_t(s * chunks + t);
                const bool first = lone[size_t(t)] != 0, second = t > 0 && lone[size_t(t) - 1] != 0;
                // The lone block this chunk takes a slice of: its own last, or the chunk before's.
                const int32_t block = int32_t(split.bounds[size_t(first ? t + 1 : t)]) - 1;
                job.params[r].begin = base + int32_t(split.bounds[size_t(t)]);
                job.params[r].end = base + (cut_rows && first ? block : int32_t(split.bounds[size_t(t) + 1]));
                range_channels[r] = {o0, rows};
                if (!cut_rows || (!first && !second)) continue;
                job.params[r + size_t(grid)].begin = base + block;
                job.params[r + size_t(grid)].end = base + block + 1;
                range_channels[r + size_t(grid)] =
                    first ? std::make_pair(o0, cut) : std::make_pair(o0 + cut, rows - cut);
            }
        }
    } else {
        job.init(int32_t(int64_t(splits) * blocks), int32_t(splits) * split.chunks, 0);
        const int32_t count = int32_t(job.params.size());
        const int32_t segments = (count + parts - 1) / parts;
        size_t at = 0;
        for (int32_t part = 0; part < parts; ++part)
            for (int32_t g = 0; g < segments; ++g) {
                const int32_t r = g * parts + part;
                if (r >= count) continue;
                const int32_t s = r / split.chunks, t = r % split.chunks;
                job.params[at].begin = int32_t(s * blocks + split.bounds[size_t(t)]);
                job.params[at].end = int32_t(s * blocks + split.bounds[size_t(t) + 1]);
                ++at;
            }
    }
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
    stream_split = l2 > 0 && out_bytes > uint64_t(l2) && out_strides[0] % 16 == 0 && out_strides[1] % 16 == 0;
    tile_rows = rows_of_tiles;
    tail_slices = slices_tail;
    split_tiles = tiles;
    split_residual = residual;
    paced_runs = paced;
    split_valid = true;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
