// The panel products behind the im2col, pointwise and Winograd members of an
// instruction set: a family's common part holds one through PanelKernel and
// hands it the weight, the bias and every compute. PanelProduct is the
// AVX-512 members' product. The receptive fields of up to 32 consecutive
// output positions of a plane (rows may wrap) are gathered, one block of
// reduction indices at a time, into a panel of 32 floats per index and
// multiplied with weights packed in blocks of 12 output channels, 12 x 32
// sums held in registers; between
// index blocks the sums wait in the output. A 1x1 convolution with stride 1
// and no pads reads its input in place. Each sum starts from the bias and
// adds its products in ascending reduction index, so the split into tasks
// never changes a bit. With at most 4 input channels (stems), for strided
// kernels of 64 or more output channels, and for 1x1 convolutions on small
// planes, the output channels go in the lanes instead, over the same chains.
// Its code is compiled with AVX-512 flags and is only made by the AVX-512
// members; the AVX2 members' product is in im2col_panel_avx2.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/activation.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/output_tiles.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace simd {
namespace ConvolutionCore {

// Its family forwards the chain's output-tile callback to it.
class PanelKernel : public OutputTileSource {
public:
    struct Geometry {
        int kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1, pad_top = 0, pad_left = 0;
        int dilation_h = 1, dilation_w = 1, group = 1, out_per_group = 0, in_per_group = 0;
    };
    // Plane sizes and element strides of one compute; rows are contiguous.
    struct Planes {
        int images = 0;
        int in_h = 0, in_w = 0, out_h = 0, out_w = 0;
        int64_t in_channel = 0, in_image = 0, out_channel = 0, out_image = 0;
    };

    virtual ~PanelKernel() = default;
    // weight as stored, [group * out_per_group][in_per_group][kernel_h][kernel_w];
    // bias, group * out_per_group values.
    virtual void set_weight(const float* weight) = 0;
    // The weight as set_weight received it.
    virtual bool get_weight(float* weight) const = 0;
    virtual void set_bias(const float* bias) = 0;
    virtual void compute(float* out, const float* in, const Planes& planes,
                         const std::weak_ptr<TovraInstance>& instance, const ActivationNormal* normal,
                         const ActivationWithPos* pos) = 0;
    // Readies the weights for outputs of this size on a pool of `threads`,
    // as compute would.
    virtual void plan(int images, int out_h, int out_w, int threads) = 0;
    // The packed weights, where they are one run of floats (empty otherwise).
    virtual WeightSpan weight_span() const { return {}; }
    // Whether it adds the chain's residual to an output of this shape on
    // one thread (takes_output_residual answers for a pool).
    virtual bool takes_residual_alone(const TensorUtil::Shape& out_shape) const {
        (void)out_shape;
        return false;
    }
    // Whether the next layer reads the output at once (a window reader on
    // one thread): the next computes keep it in the caches, not streamed.
    void set_output_kept(bool kept) { output_kept = kept; }

protected:
    bool output_kept = false;
};

// The planes of tensors laid out [..., channels, height, width].
template <class Shape>
PanelKernel::Planes planes_of(const Shape& out, const Shape& in) {
    PanelKernel::Planes p;
    p.images = int(out.getOuterSize(-3));
    p.in_h = int(in.get(-2));
    p.in_w = int(in.get(-1));
    p.out_h = int(out.get(-2));
    p.out_w = int(out.get(-1));
    p.in_channel = int64_t(in.getStride(-3));
    p.in_image = int64_t(in.getStride(-4));
    p.out_channel = int64_t(out.getStride(-3));
    p.out_image = int64_t(out.getStride(-4));
    return p;
}

// A compute's range scratch by thread: each thread that runs its ranges
// takes a slot at its first one, so that its later ranges find their
// scratch in its caches. A thread takes at most one slot a range it runs
// (again only after it ran another compute's ranges), so a compute never has
// more slots than ranges.
class ThreadSlots {
public:
    // Before each compute's ranges. Given the compute's ranges (`ranges`, at
    // most as many slots as its scratch holds), a thread takes the slot it
    // first took where that is free, marked on a line of its own, where each
    // thread's slot from one shared count waited for the line of every
    // thread before it (8 threads: the last 0.5-0.6 us after its start).
    void open(size_t ranges = 0) {
        generation = generations().fetch_add(1, std::memory_order_relaxed) + 1;
        taken.store(0, std::memory_order_relaxed);
        marked = int(std::min<size_t>(ranges, kMarks));
    }
    int slot() {
        thread_local uint64_t seen = 0;
        thread_local int mine = 0;
        // The slot this thread first took of marked ones, or -1.
        thread_local int home = -1;
        if (seen != generation) {
            mine = marked ? mark(home) : taken.fetch_add(1, std::memory_order_relaxed);
            if (home < 0 && mine < marked) home = mine;
            seen = generation;
        }
        return mine;
    }

private:
    static constexpr int kMarks = 32;
    static std::atomic<uint64_t>& generations() {
        static std::atomic<uint64_t> count{0};
        return count;
    }
    bool take(int i) {
        std::atomic<uint64_t>& m = marks[i].generation;
        return m.load(std::memory_order_relaxed) != generation &&
               m.exchange(generation, std::memory_order_relaxed) != generation;
    }
    // Slot `want` where it is free, else the first free one; the marks are
    // as many as the ranges up to kMarks, past them the shared count.
    int mark(int want) {
        if (want >= 0 && want < marked && take(want)) return want;
        for (int i = 0; i < marked; ++i)
            if (take(i)) return i;
        return marked + taken.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t generation = 0;
    std::atomic<int> taken{0};
    int marked = 0;
    struct alignas(64) Mark {
        std::atomic<uint64_t> generation{0};
    };
    Mark marks[kMarks];
};

// Things of a compute made once each (a panel's transforms), by the first
// range that needs one; the others that need it meanwhile wait for it.
class MadeOnce {
public:
    // Before each compute's ranges: count things, none made.
    void open(size_t count) {
        if (capacity < count) {
            states.reset(new State[count]);
            capacity = count;
        }
        for (size_t i = 0; i < count; ++i) states[i].made.store(kNone, std::memory_order_relaxed);
    }
    // Thing i, made by make() here unless another range made or makes it.
    template <class Make>
    void ensure(size_t i, const Make& make) {
        std::atomic<int>& made = states[i].made;
        if (made.load(std::memory_order_acquire) == kDone) return;
        int expected = kNone;
        if (made.compare_exchange_strong(expected, kMaking, std::memory_order_acquire)) {
            make();
            made.store(kDone, std::memory_order_release);
            return;
        }
        while (made.load(std::memory_order_acquire) != kDone) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

private:
    static constexpr int kNone = 0, kMaking = 1, kDone = 2;
    struct alignas(64) State {
        std::atomic<int> made{kNone};
    };
    std::unique_ptr<State[]> states;
    size_t capacity = 0;
};

// Each range's units left in a compute, begin | end << 32 in a word of its
// own line: the range takes them from the front, and ranges done with
// their own take the last ones of others from the back.
class RangeUnits {
public:
    // Before each compute's ranges.
    void open(const std::vector<Job::PARAM>& ranges) {
        if (capacity < ranges.size()) {
            words.reset(new Word[ranges.size()]);
            capacity = ranges.size();
        }
        count = ranges.size();
        for (size_t r = 0; r < count; ++r)
            words[r].left.store(pack(ranges[r].begin, ranges[r].end), std::memory_order_relaxed);
    }
    // The next size(begin, end) >= 1 units of range r's units [begin, end)
    // left, from its front: [begin, end) then; false where none is left.
    template <class Size>
    bool front(size_t r, const Size& size, int& begin, int& end) {
        std::atomic<uint64_t>& word = words[r].left;
        uint64_t w = word.load(std::memory_order_relaxed);
        int b, e, n;
        do {
            b = int(uint32_t(w));
            e = int(w >> 32);
            if (b >= e) return false;
            n = size(b, e);
        } while (!word.compare_exchange_weak(w, pack(b + n, e), std::memory_order_relaxed));
        begin = b;
        end = b + n;
        return true;
    }
    // The last count(begin, end) units of range r's units [begin, end) left,
    // from its back: [begin, end) then; false where count is below 1.
    template <class Count>
    bool back(size_t r, const Count& count_of, int& begin, int& end) {
        std::atomic<uint64_t>& word = words[r].left;
        uint64_t w = word.load(std::memory_order_relaxed);
        int b, e, n;
        do {
            b = int(uint32_t(w));
            e = int(w >> 32);
            n = b < e ? count_of(b, e) : 0;
            if (n < 1) return false;
        } while (!word.compare_exchange_weak(w, pack(b, e - n), std::memory_order_relaxed));
        begin = e - n;
        end = e;
        return true;
    }
    // Range r's units of a plane's (panel, channel tile) units, oc_tiles to a
    // panel: its own from the front, up to `claim` of a panel at a time, or
    // up to 8 where lone(u) (a last panel of one position, whose products
    // take them together); then those of the last panel of the range with
    // the most left, as many as leave it and r even after r gathers that
    // panel (no gather where it is held, the panel whose gather is in
    // scratch). run(u0, u1) runs units [u0, u1) and sets held.
    template <class Lone, class Run>
    void run_and_take(size_t r, int oc_tiles, const int& held, const Lone& lone, const Run& run, int claim = 1) {
        const auto own = [&](int b, int e) {
            return std::min({e - b, oc_tiles - b % oc_tiles, lone(b) ? 8 : claim});
        };
        const auto taken = [&](int b, int e) {
            const int last = (e - 1) / oc_tiles;
            const int gather = last == held ? 0 : kTakeGather;
            return std::min(e - std::max(b, last * oc_tiles), (e - b - gather) / 2);
        };
        own_then_take(r, own, taken, run);
    }
    // Claimed units of a plane's (panel, channel tile) units, oc_tiles to a
    // panel, whose transforms the first range to reach a panel makes: r's
    // own up to claim at a time within a panel, then the last tiles of the
    // last panel of the range with the most left, as many as leave the two
    // even after reading that panel's transforms (about a tile's products).
    template <class Run>
    void claim_and_take(size_t r, int oc_tiles, int claim, const Run& run) {
        const auto own = [&](int b, int e) { return std::min({e - b, oc_tiles - b % oc_tiles, claim}); };
        const auto taken = [&](int b, int e) {
            const int first = (e - 1) / oc_tiles * oc_tiles;
            return std::min(e - std::max(b, first), (e - b - 1) / 2);
        };
        own_then_take(r, own, taken, run);
    }
    // Range r's units, own(b, e) at a time from its front, then taken(b, e)
    // at a time from the back of the range with the most left, until none
    // has any; run(u0, u1) runs units [u0, u1).
    template <class Own, class Taken, class Run>
    void own_then_take(size_t r, const Own& own, const Taken& taken, const Run& run) {
        int u0, u1;
        while (front(r, own, u0, u1)) run(u0, u1);
        for (int victim; (victim = fullest(r)) >= 0;) {
            if (!back(size_t(victim), taken, u0, u1)) return;
            run(u0, u1);
        }
    }
    // The range other than r with the most units left; -1 where none has any.
    int fullest(size_t r) const {
        int most = 0, which = -1;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t w = words[i].left.load(std::memory_order_relaxed);
            const int left = int(w >> 32) - int(uint32_t(w));
            if (i != r && left > most) {
                most = left;
                which = int(i);
            }
        }
        return which;
    }

private:
    // A range that takes another's units gathers their panel, which costs
    // about as much as this many units' products: a take leaves the two even
    // after it (Inception-v3's tile-run layers, AVX-512, sums of per-layer
    // medians, us: 1 unit 6134, 2 units 5942.5, 3 units 6282.5).
    static constexpr int kTakeGather = 2;
    static uint64_t pack(int begin, int end) { return uint64_t(uint32_t(end)) << 32 | uint32_t(begin); }
    struct alignas(64) Word {
        std::atomic<uint64_t> left{0};
    };
    std::unique_ptr<Word[]> words;
    size_t capacity = 0, count = 0;
};

class PanelProduct : public PanelKernel {
public:

    // Output channels enough to fill most of the register tile.
    static bool serves(const Geometry& g);
    static std::unique_ptr<PanelProduct> make(const Geometry& g);
    // The Winograd F(2x2,3x3) form for 3x3, stride 1, one group: the panel
    // holds 32 tiles of 2x2 outputs, each of the 16 transformed elements is
    // one product of the weights' transforms with the inputs' over the input
    // channels, and the 2x2 outputs come back from the 16 sums.
    static std::unique_ptr<PanelProduct> make_winograd(const Geometry& g);

    explicit PanelProduct(const Geometry& g);
    void set_weight(const float* weight) override;
    bool get_weight(float* weight) const override;
    void set_bias(const float* bias) override;
    void compute(float* out, const float* in, const Planes& planes, const std::weak_ptr<TovraInstance>& instance,
                 const ActivationNormal* normal, const ActivationWithPos* pos) override;
    void plan(int images, int out_h, int out_w, int threads) override;
    WeightSpan weight_span() const override;
    // The Winograd form adds the chain's residual as its outputs go out, on
    // grids of more than kWinoLaneTiles tiles (smaller ones put the
    // channels in the lanes), and so do the panels of a strided 1x1 on
    // planes the points form does not take on a pool, with the skip either
    // side.
    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override;
    bool takes_skip_first() const override { return strided_points(); }
    bool takes_residual_alone(const TensorUtil::Shape& out_shape) const override;
    // The points form hands a chain each finished unit where a chunk's
    // weights are small; the other forms leave the walk over the output to
    // it. Over kPointTilesK reduction indices the chain's lines push the
    // chunk's weights out of L2 between its ranges (8 threads, in the
    // network, us: ResNeXt-50's 1024 -> 2048 on 7x7 248-334 -> 299-351 with
    // its Add + ReLU, where ResNet-50's 512 -> 2048 went 145-179 -> 131-162).
    static constexpr int kPointTilesK = 512;
    bool output_tiles_pay() const override { return points_form && K <= kPointTilesK; }

    void run(int range);
    void run_inputs(int range);
    void run_lanes(int range);
    void run_points(int range);
    void run_point_copies(int range);
    void run_wino_outputs(int range);

private:
    void setup(const Planes& planes, const std::weak_ptr<TovraInstance>& instance);
    void unit(int u, float* scratch, int32_t* taps);
    // Units [begin, end) of one channel tile each: each panel's (or span's)
    // run of them over one gather.
    void tile_run(int begin, int end, float* scratch, int32_t* taps);
    // Tile runs over whole panels: range `range`'s units from the front of
    // its word, then the last units of the range with the most left.
    void stealing_run(int range, float* scratch, int32_t* taps);
    // Tile runs over claimed panels: range `range`'s units from the front
    // of its word, then the last tiles of the range with the most left,
    // each panel gathered once into the shared inputs by its first user.
    void claimed_run(int range, float* scratch, int32_t* taps);
    // Whether claimed_run's tiles stream the residual's own output and sums.
    bool claims_stream(const OutputResidual& res) const;
    // Range `range`'s units of shared panels, channel tile by channel tile,
    // then the last units of the range with the most left.
    void channel_run(int range, float* scratch, int32_t* taps);
    // Channel tiles [t0, t1) of panel `tile` of group g of image n, each
    // block gathered once for them all (not at all where `gathered`: the
    // panel's one block is in scratch already).
    void panel_tiles(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps, bool gathered = false);
    // The same over a reduction of one block with nothing to apply to its
    // sums (bias_start): each tile from the bias straight into its output
    // rows, past the scratch.
    void bias_tiles(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps);
    // One thread, inputs read in place: units [begin, end) channel tile by
    // channel tile, each tile over every panel of its image and group, the
    // panels copied once into scratch.
    void tile_major_run(int begin, int end, float* scratch);
    // A last panel of one position in a tile run: channel tiles [t0, t1) of
    // that position with the channels in the lanes, over the whole reduction.
    bool position_form(const Planes& planes, int valid) const;
    void position_tiles(int n, int g, int64_t p0, int t0, int t1, float* scratch, int32_t* taps);
    // The same for a last panel of a few positions (`valid`) off tile runs,
    // a pass of channel tiles over all of them at once.
    bool positions_form(const Planes& planes, int valid) const;
    void positions_tiles(int n, int g, int64_t p0, int valid, int t0, int t1, float* scratch);
    // Their passes of channel tiles [t0, t1) over `valid` of P positions,
    // the inputs x[k * ldx + q].
    template <int P>
    void positions_pass(int n, int g, int64_t p0, int valid, int t0, int t1, const float* x, int64_t ldx,
                        float* scratch);
    // A unit of a span of panels: each block of them gathered, then each
    // channel tile's weights over every panel of the span.
    void span_unit(int u, float* scratch, int32_t* taps);
    // Channel tiles [t0, t1) of span `span` of group g of image n.
    void span_tiles(int n, int g, int span, int t0, int t1, float* scratch, int32_t* taps);
    // A register tile's sums before a block: from the bias on the first
    // (zero without one), else from the output rows o.
    void tile_sums(float* tile_buf, int g, int t, const float* o, int rows, bool first, uint16_t m0,
                   uint16_t m1) const;
    // And after it: activated after the last block, then stored to o.
    void tile_out(float* tile_buf, int n, int g, int t, int64_t p0, int valid, float* o, int rows, bool last,
                  uint16_t m0, uint16_t m1) const;
    void winograd_unit(int u, float* scratch, int32_t* taps);
    // V = B^T d B of channels [c0, c1) of the panel of tile `tile` of image n
    // into v, element e of channel c at v[(e * C + c) * 32].
    // (ld: channels of an element in v where not all are made, c0 at cbase;
    // stream: stored past the caches, the caller fencing them.)
    void winograd_inputs(float* v, int n, int tile, int c0, int c1, int32_t* taps, int ld = 0, int cbase = 0,
                         bool stream = false);
    // A unit of a span of panels by a chunk of channel tiles (heavy weights).
    void winograd_span_unit(int u, float* scratch, int32_t* taps);
    // Claimed units of at most two panels a thread: range `range`'s own tiles
    // from the front, then the last tiles of the range with the most left.
    void claiming_run(int range, float* scratch, int32_t* taps);
    // Units [u0, u1) of one panel from its shared transforms, made first by
    // whichever thread claims them (the others wait for them).
    void claimed_tiles(int u0, int u1, float* scratch, int32_t* taps);
    // The output-channel tiles [t0, t1) of that panel from its transforms.
    void winograd_products(const float* v, int n, int tile, int t0, int t1, float* scratch, int32_t* taps,
                           int ld = 0);
    // Where the outputs of panel `tile` go (out_taps: its scatter table,
    // where it needs one).
    struct WinoStores;
    WinoStores winograd_stores(int tile, int32_t* out_taps) const;
    // Channel tile t of that panel of image n from its 16 sums, through the
    // outputs scratch of one register tile.
    void winograd_tile_out(const float* sums_t, int n, int t, const WinoStores& st, float* outputs) const;
    // Few input channels (stems) and strided kernels of 64 or more output
    // channels: output channels in the vector lanes, up to 6 positions by 64
    // channels of sums, read from a zero-padded copy of the input rows of a
    // band of output rows; false where the planes do not suit it.
    static bool lanes_serve(const Geometry& g);
    bool lanes_setup(const Planes& planes, const std::weak_ptr<TovraInstance>& instance);
    // copy: the unit's window is not yet in its range's scratch.
    void lanes_unit(int u, float* scratch, bool copy, bool fetch_next = false);
    // The lanes form's weights and zero bias of a weight as stored.
    void pack_lanes(const float* weight);
    // 1x1, no pads, one group, planes of fewer than 64 positions: output
    // channels in the vector lanes, up to 8 positions by 48 channels of sums,
    // the inputs read in place at stride 1 and from a dense copy of the
    // positions read at larger strides (in place too on a pool, for long
    // reductions over small inputs); false where the planes do not suit
    // it (larger, or an output position past the input).
    bool points_setup(const Planes& planes, const std::weak_ptr<TovraInstance>& instance);
    // Whether the points form takes planes of this many positions, each
    // inside its input, with this many multiply-adds on a pool of `threads`.
    bool points_suit(int64_t positions, int64_t work, int threads) const;
    // A 1x1 without pads at a stride other than 1.
    bool strided_points() const {
        return !winograd && tap_count == 1 && geo.pad_top == 0 && geo.pad_left == 0 &&
               (geo.stride_h != 1 || geo.stride_w != 1);
    }
    // Whether its panels add the chain's skip to an output of this many
    // floats.
    bool strided_adds(int64_t out_floats) const;
    bool out_within_l2(int64_t out_floats) const;
    bool pool_points_add(int64_t out_floats) const;
    // Whether the points form adds it on one thread to an output of this
    // many floats (a 1x1 of stride 1, the output and the weights up to L2).
    bool points_add(int64_t out_floats) const;
    // The chain's Add and clamp over outputs [e, e + len), one run whose
    // residual tensors lie in their lines as the output does, the output
    // values at y[0, len): the whole lines stream the own output and the
    // sums where unread; the run's partial end lines are stored with masks
    // inside their own line.
    void run_residual(const float* y, int64_t e, int64_t len) const;
    // Positions [q0, q0 + count) of chunk `chunk` of image n, and the last
    // chunk's positions [e0, e1) inside them; cold: its chunk's weights are
    // not in the thread's caches yet.
    void points_unit(int n, int chunk, int64_t q0, int count, float* scratch, bool cold, int64_t e0 = 0,
                     int64_t e1 = 0);
    // The register-tile panels of a weight as stored.
    void pack_panels(const float* weight);
    // The points form's weights turned into panels, or back: one copy at a time.
    void panels_from_points();
    void points_from_panels();
    // sums[position][ld] of positions q0 ... q0 + count - 1 and channels
    // c0 ... c0 + channels - 1 of image n turned into the output planes,
    // 16 x 16 at a time in `turn`, each block activated on the way; with
    // `stream`, whole aligned lines are stored past the caches.
    // With flat (no activation), the vectors go there instead, channel c0 +
    // i at flat + i * count, and no residual is applied.
    void turn_out(const float* sums, int ld, const Planes& planes, int count, int64_t q0, int c0, int channels,
                  int n, float* turn, bool stream = false, float* flat = nullptr) const;
    // The Winograd form on grids of at most 16 tiles: the channel tiles
    // [t0, t1) four at a time in the lanes (48 channels) by up to 8 tiles,
    // from the transforms v of the whole grid of image n.
    void winograd_lanes(const float* v, int n, int t0, int t1, float* scratch);
    // Element e's sums of the channel tiles [t, t + tn) (tn <= 4) over such
    // a grid, from its transforms v (shared: made on other cores), into sums
    // [element][tile][48].
    void winograd_lane_products(const float* v, int e, int t, int tn, float* sums, bool shared = false) const;
    // Those sums turned into the outputs of image n, 16 channels w0 ... w1 - 1
    // of the 48 at a time.
    void winograd_lanes_out(const float* sums, int n, int t, int tn, int w0, int w1, float* scratch) const;
    // A unit of the element split below.
    void winograd_element(int u);
    // A unit of the panel element split: one element of one panel's
    // transforms by four channel tiles, into shared_sums.
    void winograd_panel_element(int u);
    // Range `range` of out_job there: (panel, channel tile) units.
    void winograd_panel_outputs(int range);

    Geometry geo;
    int K = 0, tap_count = 0, oc_tiles = 0;
    bool in_place = false;
    bool direct = false;
    bool winograd = false;
    std::shared_ptr<float> weights, bias;
    // The Winograd form's kernel values that U does not hold as they are:
    // g1, g3, g4, g5 and g7 of every kernel, [out_per_group][in_per_group][5].
    std::shared_ptr<float> wino_inner;
    // The split, kept while the planes stay the same.
    Planes cached;
    bool split_valid = false;
    int pos_tiles = 0, oc_chunk = 0, oc_chunks = 0;
    // Heavy weights on the pool: units of (image, group, span, channel
    // chunk), pos_spans spans of the plane's panels, each panel's tap table
    // span_table_size ints of its range's.
    int pos_spans = 0, span_table_size = 0;
    // Spans of slot_panels panels, one a range (a plane of whole panels a
    // thread): the plane's last, partial panel joins each range's span for
    // its share of the channel tiles.
    int slot_panels = 0;
    // Few panels for the pool under kernels of several taps, and spans at
    // stride 1: job's units are (image, group, panel or span, channel tile),
    // a range of even work a thread, each panel's or span's run of them in a
    // range over one gather.
    bool tile_runs = false;
    // Blocks of reduction indices of kRunBlock, each tile's sums kept in the
    // range's scratch between them: tile runs, and one thread's panels of
    // kernels of several taps at stride 1.
    bool run_blocks = false;
    int run_block = 0;
    // Tile runs of kernels of several taps whose whole reduction is one
    // block: every (panel, channel tile) unit stands alone once its panel is
    // gathered, and a range that is done takes the last units of another.
    bool whole_panels = false;
    bool channel_runs = false;
    bool tile_major = false;
    RangeUnits range_units;
    int grid_h = 0, grid_w = 0;
    Job job;
    // Few panels for the pool: every panel is gathered (Winograd: its
    // transforms made) once, by input_job's ranges in input_parts parts of
    // input_part channels or reduction indices, into shared_inputs, and
    // job's units then take one channel tile each.
    bool shared = false;
    int input_parts = 0, input_part = 0;
    Job input_job;
    // Shared transforms of grids of at most 16 tiles: job's units are
    // (panel, element, four channel tiles) products into shared_sums, and
    // out_job's units then turn each group's sums into outputs, 16 channels
    // at a time, so the weights are read once in units of one element.
    bool wino_elements = false;
    // The same split over larger grids, with the panels' register tiles:
    // job's units (panel, element, four channel tiles) take the shared
    // transforms of one element each, their sums [panel][tile][element]
    // wait in shared_sums, and out_job's units (panel, channel tile) turn
    // them into outputs.
    bool wino_panel_elements = false;
    // Heavy weights on the pool: units of (image, span of wino_span_panels
    // panels, channel chunk), input channels in blocks of wino_span_block.
    int wino_span_panels = 0, wino_span_count = 0, wino_span_block = 0;
    int wino_groups = 0;
    // Channel tiles of a panel whose sums winograd_products makes together.
    int wino_group = 1;
    // On the pool the input transforms read their rows once before they
    // take them apart (winograd_inputs).
    bool wino_reads_first = false;
    // Channels an element of a unit's own transforms takes in its scratch:
    // one more than the input channels on grids past kWinoLaneTiles tiles.
    int wino_own_ld = 0;
    // Units of whole panels a job on the pool, with no shared transforms
    // and no own chunks: the tile outputs fetch their lines owned.
    bool wino_fetch_owned = false;
    Job out_job;
    // At most two panels a thread on the pool: units of (panel, channel
    // tile), a panel or a run of them a range, each panel's transforms made
    // once into shared_inputs by the first range that reaches it, and ranges
    // done with their own taking the last tiles of others (RangeUnits).
    bool wino_claims = false;
    // Strided 1x1 tile runs whose panels the first range to reach one
    // gathers into shared_inputs (claimed_run).
    bool panel_claims = false;
    MadeOnce panels_made;
    float* shared_sums = nullptr;
    // Floats of the shared inputs and of each of job's ranges in the scratch
    // of one compute (the instance's layer scratch), and where they lie in it
    // during the compute (the lanes form's ranges too).
    uint64_t shared_floats = 0, range_floats = 0;
    // Ranges that take scratch: the job's (of a Winograd job on the pool,
    // those that hold units: a job dealt out by slot leaves some empty), and
    // at least out_job's.
    size_t scratch_ranges = 0;
    float* shared_inputs = nullptr;
    float* ranges_scratch = nullptr;
    // Winograd ranges take the scratch and tap table of the thread that
    // runs them, so a thread's next panel finds them in its cache.
    ThreadSlots slots;
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    // Each range's tap table, after the ranges' scratch in the same block
    // during a compute: table_floats in all.
    int32_t* tap_tables = nullptr;
    int tap_table_size = 0;
    uint64_t table_floats = 0;
    // The lanes form keeps its weights alone, [chunk][K][64] with 0 past the
    // last channel, bias [lane_oc] (0 without one); the panels are made from
    // them only for planes it does not suit. An offset per reduction index
    // into a unit's input window of lane_h rows of lane_w per channel, one
    // per position of a band of lane_band output rows; units of (image,
    // band, part of a one-row band, 64 channels), reduction blocks of
    // lane_block.
    bool lanes_form = false;
    // On the pool, unpadded windows inside the input are read in place.
    bool lane_in_place = false;
    // Or one band of the plane in parts of even positions, each with the
    // window of its rows.
    bool lane_even = false;
    int lane_oc = 0, lane_chunks = 0, lane_h = 0, lane_w = 0;
    int lane_band = 0, lane_bands = 0, lane_parts = 1, lane_block = 0;
    std::shared_ptr<float> lane_weights, lane_bias;
    std::shared_ptr<int32_t> lane_offsets, lane_positions;
    Planes lane_cached;
    bool lane_valid = false, lane_ok = false;
    Job lane_job;
    // Floats of each of lane_job's ranges in the scratch of one compute.
    uint64_t lane_range_floats = 0;
    // The points form keeps its weights alone, [chunk][K][48] with 0 past the
    // last channel, bias [chunks * 48]; planes it does not suit turn them
    // into panels, and planes it suits turn those back. Each of point_job's
    // ranges is a run [begin, end) of the compute's sequence of (image, 48
    // channels, position), taken in pieces of one chunk of up to point_range
    // positions at multiples of it.
    bool points_form = false;
    int point_chunks = 0, point_range = 0;
    // Where a unit's run for the residual starts, in floats from its sums.
    int64_t point_run_at = 0;
    std::shared_ptr<float> point_weights, point_bias;
    Planes point_cached;
    bool point_valid = false, point_ok = false;
    Job point_job;
    // Where not empty, the ranges leave out each image's last chunk, and
    // range r takes its positions [point_spread[r], point_spread[r + 1]).
    std::vector<int64_t> point_spread;
    // Strided inputs: the positions read, [image][K][positions], made by
    // point_copy_job's units of point_copy_part channels; empty where the
    // inputs are read in place.
    std::shared_ptr<float> point_inputs;
    int point_copy_part = 0;
    Job point_copy_job;
    // The compute in progress.
    float* out_data = nullptr;
    const float* in_data = nullptr;
    const ActivationNormal* act_normal = nullptr;
    const ActivationWithPos* act_pos = nullptr;
    // The chain's residual the outputs take in this compute (Winograd, or
    // the panels of a strided 1x1).
    const OutputResidual* wino_residual = nullptr;
    // Whether this compute's units take bias_tiles.
    bool bias_start = false;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
