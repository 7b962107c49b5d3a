// The pointwise kernel objects. The fields, the weight and bias packing, the
// job split and the run frame are compiled once without vector flags in
// pointwise.cpp; each member's file instantiates the super-block walk
// (pointwise_walk.h) over its own Core class.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/simd/im2col_panel.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/pointwise.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct PointwiseCoreAVX512;
struct PointwiseCoreAVX2;
struct PointwiseCoreSSE2;
struct PointwiseCoreNOSIMD;

// The residual of a register tile's rows: OutputResidual's arrays at the
// tile's first output element, the rows as far apart as the output's.
struct ResidualRows {
    const float* skip;
    float* sums;
    float* clamped;
    float lower, upper;
    bool own, skip_first;
    // The own output and the sums go out past the caches.
    bool streams = false;
    // The own output alone does.
    bool streams_own = false;
};

class PointwiseNDCommon : public PointwiseND {
public:
    PointwiseNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim, unsigned out_channels,
                      unsigned in_channels, int tile_threshold, int direct_channels = 0, bool streams = false,
                      int tall_rows = 4, int small_parts = 1, bool position_ranges = false);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override;
    void plan(const TensorUtil::Shape& out_shape) override;
    // The walk over planes of blocks, where the member picks scaled rows.
    bool takes_input_scale(const TensorUtil::Shape& in_shape) const override;
    // The 64-position steps apply it in registers, the other steps over the
    // rows they wrote, and the direct form in its registers where the
    // output is not kept (or nobody after reads it, on a member that streams
    // it); no other form takes it, nor a fused activation.
    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override;
    bool takes_skip_first() const override;
    bool takes_kept_output(const TensorUtil::Shape& out_shape, bool unread) const override;
    bool takes_output_over(const TensorUtil::Shape& out_shape) const override;
    void hold_thread_count(bool hold) const override;
    virtual bool adds_residual() const { return false; }
    virtual bool adds_direct_residual() const { return false; }
    // Whether the direct form streams an unread own output and sums.
    virtual bool streams_direct_residual() const { return false; }
    // Whether the panels add the chain's residual on planes they take.
    virtual bool panel_adds_residual() const { return false; }
    // Whether the 64-position steps take the residual of outputs within L2
    // on one thread, streaming the unread own output and sums.
    virtual bool streams_residual_within_l2() const { return false; }
    // Such a member on one thread, an output within L2 whose rows start on
    // lines: the steps take the residual only where the own output and sums
    // are unread and clamped (see takes_output_residual).
    bool residual_streams_only(const TensorUtil::Shape& out_shape) const;
    virtual bool runs_rows() const { return false; }
    virtual bool picks_scaled() const { return false; }

    void setup_job_params();
    void run_single_position(int images);
    // Input-channel block of every unit of the job, over its output rows
    // [row_from, row_from + row_count) of each run of channels; blocks go in
    // ascending order, each adding to the partial sums the previous one
    // stored.
    virtual void proc_work_sblk(int job, int block, int row_from, int row_count) = 0;
    // Every block of one job, in order: one task of the run frame.
    void run_job(int index);
    // Sizes the paced runs of the next compute by the pool's paces.
    void pace_runs(Util::ThreadPool& pool);

    int range_count() const { return int(job.params.size()); }

    // One position per image and an activation that depends on the value
    // alone: a member that sums groups of output channels straight from the
    // input's channels takes the product as ranges of such groups.
    virtual bool single_supported() const { return false; }
    virtual void proc_single(int index) { (void)index; }
    // The member reads the single-position form's weights as one stream a
    // unit (single_weights), not from the blocks.
    virtual bool single_streams() const { return false; }
    // On one thread the member keeps an output that a grouped convolution of
    // stride 1 reads next (set_output_read_next's unit_window).
    virtual bool keeps_for_unit_window() const { return false; }
    // Groups of 4 output channels a unit of the single-position form takes.
    static constexpr int kSingleGroups = 8;
    // Whether a layer that narrows into this many outputs goes with the
    // channels in the lanes on one thread (the member's narrow form).
    virtual bool narrow_takes(int outputs) const {
        (void)outputs;
        return false;
    }
    // That form over every image, from narrow_weights.
    virtual void run_narrow(int images) { (void)images; }

    // Planes of fewer positions than a 64-position step (on one thread not
    // those steps_fit_l2 keeps on the 16-position steps) go to the panel
    // product, which takes its weights from the blocks at the first such
    // compute or plan after set_weight or set_bias (nothing when panel is
    // empty). The blocks then go, and are made again from the panel's
    // weights should a larger plane come. Planes of one position keep the
    // single-position form where the member has one. Without `by_shape`,
    // on a pool of one thread also planes of kSmallWidePlane up to
    // kWidePlane positions from kWideInputs channels or more into as many
    // outputs or more.
    // With `by_shape` set, planes of one position keep the single-position
    // form, and the panels take the other planes where the input has more
    // channels than the output and than the direct form takes; on a pool of
    // one thread the other planes below kPanelPlane too, except planes of
    // kBlocksPlane positions or more into at most kBlocksOutputs channels,
    // and also planes of kSmallWidePlane positions or more from kWideInputs
    // channels or more, or of kWidePlane positions or more from
    // kWideSmallInputs or more with at most kWideSmallWeights floats of
    // weights, into as many outputs or more, and
    // planes of kBlocksPlane positions or more from kLargePlaneInputs
    // channels or more into as many outputs or more; on
    // a larger pool narrowing planes of kPoolNarrowPlane positions or more
    // and at least kPoolPanelWork multiply-adds an image, narrowing planes
    // of kPoolSmallPlane positions up to kPoolNarrowPlane with at least
    // kPoolSmallWeights floats of weights, planes of kPoolSmallPlane
    // positions up to kPanelPlane that do not narrow with kPoolWideWeights
    // floats of weights up to twice as many, planes of kPoolNarrowPlane
    // positions or more into as many outputs with kPoolEvenWeights floats
    // of weights or more, and planes of kPoolPanelPlane positions or more
    // from kPoolWideInputs channels or more into as many outputs or more.
    void attach_panel(std::unique_ptr<PanelKernel> product, bool by_shape = false) {
        panel = std::move(product);
        panel_by_shape = by_shape;
    }
    static constexpr int64_t kPanelPlane = 64;
    static constexpr int64_t kBlocksPlane = 3025;
    static constexpr int32_t kBlocksOutputs = 32;
    static constexpr int32_t kWideInputs = 256;
    static constexpr int32_t kWideSmallInputs = 160;
    static constexpr int64_t kWideSmallWeights = int64_t(1) << 17;
    static constexpr int64_t kWidePlane = 196;
    static constexpr int64_t kSmallWidePlane = 169;
    static constexpr int32_t kLargePlaneInputs = 128;
    static constexpr int64_t kPoolPanelPlane = 784;
    static constexpr int32_t kPoolWideInputs = 64;
    static constexpr int64_t kPoolNarrowPlane = 196;
    static constexpr int64_t kPoolPanelWork = int64_t(1) << 24;
    static constexpr int64_t kPoolSmallPlane = 49;
    static constexpr int64_t kPoolSmallWeights = int64_t(1) << 17;
    static constexpr int64_t kPoolWideWeights = int64_t(1) << 18;
    static constexpr int64_t kPoolEvenWeights = int64_t(1) << 20;
    static constexpr int64_t kStepWeights = int64_t(1) << 17;
    // Input channels of a block from which the 64-position steps that carry
    // the chain's residual on a pool also fetch the next step's rows (8
    // threads, AVX-512, in the network, one binary switching in turn,
    // per-layer medians of 14 and 10 rounds, us: ResNet-50's 128 -> 512 on
    // 28x28 with Add + ReLU 104 -> 90.5, 100.5 -> 89.5, 99.5 -> 90.5,
    // ResNeXt-50's 256 -> 512 160 -> 141, 161.5 -> 148, 160.5 -> 143.5; 14x14
    // even). From blocks of 64 it lost (ResNet-50's 64 -> 256 on 56x56).
    static constexpr int32_t kResidualAheadChannels = 128;
    static constexpr int64_t kScaledBlocksPlane = 784;
    // Bounds of the layers whose ranges a member with small_parts above 1
    // cuts into that many a thread (see setup_job_params).
    static constexpr int64_t kPartsBlocks = 49;
    static constexpr uint64_t kPartsWork = uint64_t(1) << 24;
    // Ranges a thread of the direct form past kPartsBlocks blocks whose
    // finished rows go to a chain, on a member with small_parts above 1.
    static constexpr int32_t kChainedDirectParts = 3;
    // Positions of one row of the direct form's scratch tile (4 rows).
    static constexpr int kDirectChunk = 256;
    // Multiply-adds a position up to which one range takes L2-sized chunks.
    static constexpr int64_t kDirectL2Work = 768;
    // One block of at most direct_channels channels and an activation that
    // depends on the value alone: the member reads the input rows in place
    // and sums in registers, with no picked source or tile pass.
    bool direct_shape() const { return in_channels > 0 && in_channels <= direct_channels && ic_block_count == 1; }
    bool direct_form() const { return direct_shape() && !activation_pos; }
    // More inputs than outputs, past the direct form's channels.
    bool narrows() const { return in_channels > std::max(out_channels, direct_channels); }
    // More than one thread in the pool.
    bool tiles_pay_here() const;
    // Whether an output of this shape goes to a panel product whose tiles pay.
    bool panel_tiles_pay(const TensorUtil::Shape& out_shape) const;
    // Whether a pool's ranges over planes of this many positions cut the
    // positions (every output channel over a few 16-position blocks) rather
    // than the output channels.
    bool position_split(uint64_t positions) const;

protected:
    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weights;
    // Where the member has single_streams: the weights of the single-position
    // form, [unit of 32 output channels][input channel][32], zero past the
    // last output channel. Made from the blocks at the first single-position
    // compute, which then go; the blocks are made again from them when
    // another form runs.
    std::shared_ptr<float> single_weights;
    // Where the narrow form ran: its weights, [input channel][output
    // channel], made from the blocks at its first compute (which stay).
    std::shared_ptr<float> narrow_weights;
    // One image's 16-position tail picked for the narrow form, zero past
    // the plane.
    std::vector<float> narrow_tail;
    std::shared_ptr<float> bias;
    std::vector<unsigned> out_shape, in_shape, out_strides, in_strides;
    int32_t out_channels, in_channels, ndim;
    int32_t out_width = 1;
    int32_t ic_block_count = 0, ic_block_size = 0, oc_group_count = 0;
    int32_t pos_block_count = 0, oc_split_count = 0, oc_block_size = 0;
    int32_t src_pick_size = 0, dst_tile_size = 0;
    // Where set, range r takes output channels [first, first + count) of
    // range_channels[r] over the blocks of its range (one image).
    std::vector<std::pair<int32_t, int32_t>> range_channels;
    // Chunks of a split that hand their last block's second slice on (set-up scratch).
    std::vector<char> lone_chunks;
    // Where set, the first ranges are one run of channels a thread, timed:
    // each range's time (steady clock ticks) and the slot that ran it.
    bool paced_runs = false;
    std::vector<int64_t> range_ticks;
    std::vector<unsigned> range_slots;
    Util::ThreadPool* paced_pool = nullptr;
    // A block after the first takes each 64-position step's register tiles
    // up to mid-range and then down to it (see step).
    bool meet_tiles = false;
    // A range below another channel split takes each 64-position step's
    // last kTurnTiles register tiles down (see step).
    bool turn_below = false;
    // A grid chunk's lone block goes in two slices of its channels (see
    // setup_job_params); the ranges below another split still turn.
    bool tail_slices = false;
    static constexpr int kTurnTiles = 8;
    // Channel-block size up to which a member takes 64-position steps.
    const int32_t tile_threshold;
    const int32_t direct_channels;
    // The member has streaming stores.
    const bool streams;
    // Output rows of one register tile of the 64-position step.
    const int32_t tall_rows;
    // Output channels of a range come in multiples of this (whole groups of
    // 4 and whole register tiles), or of 4 where that fills fewer tiles.
    const int32_t split_rows;
    const int32_t small_parts;
    // On 14x14 planes (8 to 15 blocks) of layers that do not widen, the
    // member's ranges take every output channel over one or two blocks.
    const bool position_ranges;
    bool split_valid = false;
    // The cached split was made for a compute that reports its tiles.
    bool split_tiles = false;
    // ... and for one that adds the chain's residual in its steps.
    bool split_residual = false;
    // The output passes any cache this core has: its last block's 64-position
    // tiles go out by streaming stores where the member has them and the rows
    // are line-aligned.
    bool stream_split = false;
    // One range on one thread, one block, weights beyond kTileRowsWeights
    // bytes and a plane whose source takes at most a quarter of L2: each
    // register tile of 6 rows takes every whole 64-position step of a plane
    // in turn, from the plane's source picked once (src_pick_size holds
    // it), so its weights are read once and its output rows written in one
    // run each.
    bool tile_rows = false;
    static constexpr uint64_t kTileRowsWeights = uint64_t(1) << 15;
    bool stream_output = false;
    // The compute runs on one thread (see near_chunks_of).
    bool one_thread = false;
    // One image's input rows and the weights fit in L2 together.
    bool input_fits_l2() const;
    // One thread, and input_fits_l2: set with one_thread for the compute.
    bool one_thread_in_l2 = false;
    // The pool's thread count, kept from its first read while held.
    int thread_count() const;
    mutable int thread_holds = 0;
    mutable int held_threads = 0;
    // The chain's residual where the steps of this compute apply it.
    const OutputResidual* steps_residual = nullptr;
    // The direct form applies the residual of the next compute.
    bool adds_in_direct_form() const;
    // Whether the direct form adds the residual beside its kept output
    // (unread: nobody after the chain reads the output or the sums).
    bool keeps_direct_output(const TensorUtil::Shape& out_shape, bool unread) const;
    bool residual_rows_fit() const;
    // One thread: the panels' points form takes the residual of an output
    // of this shape (kept and unread only).
    bool points_add_alone(const TensorUtil::Shape& out_shape) const;
    // A range of rows goes in even runs of at most this many, each run over
    // every block and position in turn, on a member with kRowRuns.
    int32_t block_run_rows(int32_t rows) const;
    static constexpr unsigned kRunsPlane = 512;
    Job job;
    // The activation is MIN(MAX(x, clamps[0]), clamps[1]), which a member's
    // register tiles may apply as the last block's sums go out (set at each
    // compute).
    bool act_clamps = false;
    float clamps[2] = {0.0f, 0.0f};
    // The activation's lane-wise form, which a member with register tiles of
    // other than 4 rows applies to the last block's sums (kNone: none).
    RegisterForm act_form = RegisterForm::kNone;
    // Floats of each range's scratch, and where the ranges' scratch lies in
    // the instance's layer scratch during a compute.
    uint64_t range_floats = 0;
    float* ranges_scratch = nullptr;
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    std::unique_ptr<PanelKernel> panel;
    bool panel_ready = false;
    bool panel_by_shape = false;
    // Whether the blocks are a lasting block (see LastingBlocks): where the
    // panels may take the weights, set_weight makes them on the heap and plan
    // moves the ones that stay.
    bool blocks_lasting = false;
    // Floats of the packed blocks and of the single-position form's units.
    size_t block_floats() const { return size_t(ic_block_count) * oc_group_count * ic_block_size * 4; }
    size_t single_floats() const { return size_t(out_channels + 31) / 32 * 32 * size_t(in_channels); }
    // Units of the single-position form (images x runs of kSingleGroups
    // groups) and the units of each range.
    int single_units = 0, single_per_range = 0;

private:
    void load_panel();
    void pack_blocks(const float* weight);
    void pack_single();
    void pack_narrow();
    // One thread, no residual, scale or activation but a clamp: a layer that
    // narrows into outputs the member's narrow form takes, on planes of 64
    // positions or more.
    bool narrow_plane(const TensorUtil::Shape& out) const;
    bool panel_plane(const TensorUtil::Shape& out) const;
    // One thread, a widening layer on planes of 48 to 63 positions whose
    // weights take over a quarter of L2 and which fits in it with its rows.
    bool steps_fit_l2(int64_t positions) const;
};

template <class Core>
class PointwiseNDLogic final : public PointwiseNDCommon {
public:
    PointwiseNDLogic(std::weak_ptr<TovraInstance> instance, unsigned ndim, unsigned out_channels, unsigned in_channels)
        : PointwiseNDCommon(std::move(instance), ndim, out_channels, in_channels, Core::kTileThreshold,
                            direct_channels_of<Core>(), streams_of<Core>(0), tall_rows_of<Core>(0),
                            parts_of<Core>(0), position_ranges_of<Core>(0)) {}

    static std::shared_ptr<PointwiseND> create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                               unsigned out_channels, unsigned in_channels) {
        return std::make_shared<PointwiseNDLogic>(std::move(instance), ndim, out_channels, in_channels);
    }

    void proc_work_sblk(int job, int block, int row_from, int row_count) override;
    bool takes_idle_fetch() const override { return idle_fetch_of<Core>(0); }
    // The steps, the direct form and the single-position form report their
    // finished rows, the panels' points form its units; the other panel
    // forms leave the walk to the chain. Where the member's rows do not pay,
    // the direct form's still do: its ranges of positions over every
    // channel leave a walk split by channel reading the lines of every
    // thread (8 threads, in the network, per-layer medians of 6-8 rounds in
    // turn, producer with its chain, us: RegNetX-400MF's 32 -> 32 on 56x56
    // with Add + ReLU 42 -> 32 and 39 -> 28.5, MobileNetV3-Large's 16 -> 16
    // on 112x112 with Add 50 -> 19.5, DeepLabV3's same layer 56.5 -> 39.5).
    // So do the steps of a layer that narrows (MobileNetV2's 144 -> 24 on
    // 56x56 with Add 55 -> 42.5, MNASNet-1.0's 480 -> 80 on 14x14 36.5 ->
    // 25.5 and 34.5 -> 24, EfficientNet-B0's 144 -> 24 64.5 -> 56.5); those
    // of layers that widen or keep their width keep the walk (ResNet-50's
    // 128 -> 512 on 28x28 with Add + ReLU lost 10 us each with tiles).
    bool output_tiles_pay() const override { return tiles_pay_of<Core>(0) && tiles_pay_here(); }
    bool output_tiles_stream() const override { return tiles_stream_of<Core>(0); }
    bool output_tiles_pay_for(const TensorUtil::Shape& out_shape) const override {
        return tiles_pay_here() && (tiles_pay_of<Core>(0) || direct_form() || narrows() || panel_tiles_pay(out_shape));
    }
    bool picks_scaled() const override { return scales_of<Core>(0); }
    bool adds_residual() const override { return residual_of<Core>(0); }
    bool adds_direct_residual() const override { return direct_residual_of<Core>(0); }
    bool streams_direct_residual() const override { return direct_residual_streams_of<Core>(0); }
    bool panel_adds_residual() const override { return panel_residual_of<Core>(0); }
    bool streams_residual_within_l2() const override { return residual_within_l2_of<Core>(0); }
    bool runs_rows() const override { return row_runs_of<Core>(0); }
    bool single_supported() const override { return single_of<Core>(0); }
    bool narrow_takes(int outputs) const override {
        if constexpr (narrow_of<Core>(0)) return Core::narrow_takes(outputs);
        (void)outputs;
        return false;
    }
    void run_narrow(int images) override;
    bool single_streams() const override { return single_streams_of<Core>(0) && in_channels > 0; }
    bool keeps_for_unit_window() const override { return std::is_same<Core, PointwiseCoreAVX512>::value; }
    void proc_single(int index) override;
    void activation_elem64(float* tile, int rows, int image, int channel, int position) const;
    // The activation over a tall register tile's rows (held by 4 in tile),
    // then the rows stored (streamed with stream) from output channel
    // channel at position.
    void activate_tall64(float* dst, int out_stride, float* tile, int rows, int image, int channel, int position,
                         bool stream) const;

private:
    // A block's picks of an input scaled by channel (InputScale): the
    // scales of the block's first channel in the image, and where the
    // products go (copy_base at in_base's offsets; null: not written).
    struct ScaledPick {
        const float* scale = nullptr;
        bool first = false;
        const float* in_base = nullptr;
        float* copy_base = nullptr;
    };
    // The Core's 64-position step applies a residual (kResidual64), taken
    // last by calc_64_rows and calc_64_rows_ahead.
    template <class C>
    static constexpr auto residual_of(int) -> decltype(bool(C::kResidual64)) {
        return C::kResidual64;
    }
    template <class C>
    static constexpr bool residual_of(long) {
        return false;
    }
    // The Core's panels apply the residual on the pool (kPanelResidual).
    template <class C>
    static constexpr auto panel_residual_of(int) -> decltype(bool(C::kPanelResidual)) {
        return C::kPanelResidual;
    }
    template <class C>
    static constexpr bool panel_residual_of(long) {
        return false;
    }
    // The residual over rows [0, rows) of cols positions from out, which
    // hold their final sums.
    void add_residual(const float* out, int rows, int cols) const;
    // The Core adds and clamps a row of the residual in vectors
    // (residual_row(y, skip, sums, clamped, cols, lower, upper, skip_first)).
    template <class C>
    static constexpr auto residual_row_of(int) -> decltype(&C::residual_row, true) {
        return true;
    }
    template <class C>
    static constexpr bool residual_row_of(long) {
        return false;
    }
    // The Core picks rows times their channel's scale.
    template <class C>
    static constexpr auto scales_of(int) -> decltype(&C::template pick_scaled<16>, true) {
        return true;
    }
    template <class C>
    static constexpr bool scales_of(long) {
        return false;
    }
    // The W-position pick (64: four sub-blocks of 16; 16 below 16 valid:
    // the first valid positions and zeros) of channels from channel k of
    // the block on, scaled where scaled is given.
    template <int W>
    void pick(float* src, const float* in, int channels, int stride, int valid, const ScaledPick* scaled,
              int k) const;
    template <class C>
    static constexpr auto direct_channels_of(int) -> decltype(int(C::kDirectChannels)) {
        return C::kDirectChannels;
    }
    template <class C>
    static constexpr int direct_channels_of(long) {
        return 0;
    }
    template <class C>
    static constexpr int direct_channels_of() {
        return direct_channels_of<C>(0);
    }
    // Input floats of one in-place chunk of the direct form (0: as the
    // scratch tile's chunks).
    template <class C>
    static constexpr auto direct_input_of(int) -> decltype(int(C::kDirectInput)) {
        return C::kDirectInput;
    }
    template <class C>
    static constexpr int direct_input_of(long) {
        return 0;
    }
    template <class C>
    static constexpr auto direct_clamps_of(int) -> decltype(&C::direct_rows_clamped, true) {
        return true;
    }
    template <class C>
    static constexpr bool direct_clamps_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto direct_pairs_of(int) -> decltype(&C::direct_pair, true) {
        return true;
    }
    template <class C>
    static constexpr bool direct_pairs_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto direct_residual_of(int) -> decltype(&C::direct_rows_residual, true) {
        return true;
    }
    template <class C>
    static constexpr bool direct_residual_of(long) {
        return false;
    }
    // The direct form's residual streams an unread own output and sums.
    template <class C>
    static constexpr auto direct_residual_streams_of(int) -> decltype(bool(C::kDirectStreamsResidual)) {
        return C::kDirectStreamsResidual;
    }
    template <class C>
    static constexpr bool direct_residual_streams_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto direct_forms_of(int) -> decltype(&C::direct_rows_form, true) {
        return true;
    }
    template <class C>
    static constexpr bool direct_forms_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto residual_within_l2_of(int) -> decltype(bool(C::kResidualWithinL2)) {
        return C::kResidualWithinL2;
    }
    template <class C>
    static constexpr bool residual_within_l2_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto streams_of(int) -> decltype(C::stream_fence(), true) {
        return true;
    }
    template <class C>
    static constexpr bool streams_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto single_of(int) -> decltype(&C::calc_1_groups, true) {
        return true;
    }
    template <class C>
    static constexpr bool single_of(long) {
        return false;
    }
    // The Core has the narrow form (narrow_takes, narrow_positions and
    // narrow_step).
    template <class C>
    static constexpr auto narrow_of(int) -> decltype(&C::narrow_takes, true) {
        return true;
    }
    template <class C>
    static constexpr bool narrow_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto single_streams_of(int) -> decltype(&C::calc_1_units, true) {
        return true;
    }
    template <class C>
    static constexpr bool single_streams_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto rows64_of(int) -> decltype(&C::calc_64_rows, true) {
        return true;
    }
    template <class C>
    static constexpr bool rows64_of(long) {
        return false;
    }
    template <class C>
    static constexpr auto rows16_of(int) -> decltype(&C::calc_16_rows, true) {
        return true;
    }
    template <class C>
    static constexpr bool rows16_of(long) {
        return false;
    }
    // The Core's 64-position step can read the input rows in place.
    template <class C>
    static constexpr auto in_place64_of(int) -> decltype(bool(C::kInPlace64)) {
        return C::kInPlace64;
    }
    template <class C>
    static constexpr bool in_place64_of(long) {
        return false;
    }
    // Output rows of one register tile of the 64-position step: a Core with
    // other than 4 takes the row's lane in its group and the groups' pitch.
    template <class C>
    static constexpr auto tall_rows_of(int) -> decltype(int(C::kTallRows)) {
        return C::kTallRows;
    }
    template <class C>
    static constexpr int tall_rows_of(long) {
        return 4;
    }
    // The chain streams the unread sums of the Core's tiles (kTilesStream).
    template <class C>
    static constexpr auto tiles_stream_of(int) -> decltype(bool(C::kTilesStream)) {
        return C::kTilesStream;
    }
    template <class C>
    static constexpr bool tiles_stream_of(long) {
        return false;
    }
    // The Core's reported rows beat the chain's walk on a pool (kTilesPay).
    template <class C>
    static constexpr auto tiles_pay_of(int) -> decltype(bool(C::kTilesPay)) {
        return C::kTilesPay;
    }
    template <class C>
    static constexpr bool tiles_pay_of(long) {
        return false;
    }
    // Ranges of positions only on 14x14 planes (kPositionRanges).
    template <class C>
    static constexpr auto position_ranges_of(int) -> decltype(bool(C::kPositionRanges)) {
        return C::kPositionRanges;
    }
    template <class C>
    static constexpr bool position_ranges_of(long) {
        return false;
    }
    // Ranges a thread on small layers (kPartsWork, kPartsBlocks); 1 without.
    template <class C>
    static constexpr auto parts_of(int) -> decltype(int(C::kSmallParts)) {
        return C::kSmallParts;
    }
    template <class C>
    static constexpr int parts_of(long) {
        return 1;
    }
    void proc_direct(int job);
    // On one range the direct form's in-place chunks of layers of at most
    // kDirectL2Work multiply-adds a position take as many positions as
    // their input and output rows fit in half of L2.
    template <class C>
    static constexpr auto direct_l2_chunks_of(int) -> decltype(bool(C::kDirectL2Chunks)) {
        return C::kDirectL2Chunks;
    }
    template <class C>
    static constexpr bool direct_l2_chunks_of(long) {
        return false;
    }
    // The direct form fetches each next group's output lines ahead.
    template <class C>
    static constexpr auto fetch_rows_of(int) -> decltype(bool(C::kDirectFetchRows)) {
        return C::kDirectFetchRows;
    }
    template <class C>
    static constexpr bool fetch_rows_of(long) {
        return false;
    }
    // The 64-position step's tiles fetch the next tile's weights at a
    // range's first step of a block.
    template <class C>
    static constexpr auto fetch_weights_of(int) -> decltype(bool(C::kFetchWeights)) {
        return C::kFetchWeights;
    }
    template <class C>
    static constexpr bool fetch_weights_of(long) {
        return false;
    }
    // On a pool only, in layers that widen, the 64-position step's tiles
    // fetch the next tile's weights at a range's first step of a block
    // (kPoolFetchWeights).
    template <class C>
    static constexpr auto pool_fetch_weights_of(int) -> decltype(bool(C::kPoolFetchWeights)) {
        return C::kPoolFetchWeights;
    }
    template <class C>
    static constexpr bool pool_fetch_weights_of(long) {
        return false;
    }
    // On a pool a range's first 16-position step of a block fetches each
    // next register tile's weights as the tile sums (kFetchWeights16).
    template <class C>
    static constexpr auto fetch_weights16_of(int) -> decltype(bool(C::kFetchWeights16)) {
        return C::kFetchWeights16;
    }
    template <class C>
    static constexpr bool fetch_weights16_of(long) {
        return false;
    }
    // Whether the pool's waiting threads fetch the weights while the layer
    // before runs (kIdleFetch false: they do not).
    template <class C>
    static constexpr auto idle_fetch_of(int) -> decltype(bool(C::kIdleFetch)) {
        return C::kIdleFetch;
    }
    template <class C>
    static constexpr bool idle_fetch_of(long) {
        return true;
    }
    // On one thread the 64-position steps take blocks of more than kChunk64
    // input channels in chunks where the input is not far as well
    // (kNearChunks).
    template <class C>
    static constexpr auto near_chunks_of(int) -> decltype(bool(C::kNearChunks)) {
        return C::kNearChunks;
    }
    template <class C>
    static constexpr bool near_chunks_of(long) {
        return false;
    }
    // Ranges of many rows take them in runs (kRowRuns, see block_run_rows).
    template <class C>
    static constexpr auto row_runs_of(int) -> decltype(bool(C::kRowRuns)) {
        return C::kRowRuns;
    }
    template <class C>
    static constexpr bool row_runs_of(long) {
        return false;
    }
    // The Core picks the first valid positions of a 16-position sub-block,
    // zero in the other lanes.
    template <class C>
    static constexpr auto part16_of(int) -> decltype(&C::pick_src_16_part, true) {
        return true;
    }
    template <class C>
    static constexpr bool part16_of(long) {
        return false;
    }
    // The last valid (9 to 15) positions of a plane as one 16-position step
    // of register tiles, through dst_tile.
    // A plane's last position alone (the 49th of 7x7), output channels in
    // the lanes as the single-position form sums them: no 4-position step
    // for one valid position.
    void step_one(float* src_tile, float* dst_tile, const float* in, float* out, const float* block_weights,
                  const float* split_bias, int P, int nb, int ms, bool first, bool last) const;
    void step_part16(float* src_tile, float* dst_tile, const float* in, float* out, const float* block_weights,
                     const float* split_bias, int P, int valid, int nb, int ms, bool first, bool last,
                     const ScaledPick* scaled) const;
    template <int W>
    void step(float* src_tile, float* dst_tile, const float* in, float* out, const float* block_weights,
              const float* split_bias, int P, int valid, int nb, int ms, int image, int o0, bool first,
              bool last, const ScaledPick* scaled, bool ahead = false, bool far = false,
              bool fetch_weights = false, const float* next_block = nullptr, int next_nb = 0,
              bool fetch_tiles = false) const;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
