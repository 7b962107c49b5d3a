// The panel product of the AVX2 convolution members, the forms of the AVX-512
// one on 16 vector registers of 8 lanes. The receptive fields of up to 16
// consecutive output positions of a plane (rows may wrap) are gathered into a
// panel of 16 floats per index and multiplied with weights packed in blocks of
// 6 output channels, 6 x 16 sums held in registers over the whole reduction;
// long reductions and whole planes take blocks of reduction indices instead,
// the sums waiting in the output between blocks.
// Stems (lanes form) put the output channels in the lanes instead: tiles of
// up to 6 positions by 16 channels. 1x1 convolutions on small planes stay on
// the panels, which beat the AVX-512 members' points form at 8 lanes. Each
// sum starts from the bias and adds its products in ascending reduction
// index, so the split into tasks never changes a bit. Included only by files
// built with AVX2 flags.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/im2col_panel.h"
#include "core/simd/im2col_panel_pack.h"
#include "core/simd/transpose8x8_avx.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

constexpr int kRows = 6;           // output channels of a register tile
constexpr int kCols = 16;          // positions of a panel, two vectors
constexpr int kLaneChannels = 16;  // output channels of a lanes tile
constexpr int kLanePositions = 6;  // positions of such a tile at 16 channels

// The first n of 8 lanes set (all bits of a lane), for masked loads and stores.
inline __m256i lanes8(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
// The lanes of the low 8 bits of `bits`.
inline __m256i lane_bits(int bits) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), bit), bit);
}

// The sums of P positions by V vectors of 8 output channels, over kc
// reduction indices in ascending order: from the bias where there is one,
// else from s[p * ld + 8 v], and back there. input(p, k) points at position p's
// input at index k, w holds ldw weights per index. One line from pf on
// (where set) is fetched into L2 for each of the first `fetch` indices.
template <int P, int V, class Input>
inline void lane_sums(float* s, int ld, const float* w, int ldw, int kc, const float* bias, const float* pf,
                      int fetch, Input input) {
    __m256 acc[P][V];
#pragma GCC unroll 12
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[p][v] = bias ? _mm256_loadu_ps(bias + 8 * v) : _mm256_loadu_ps(s + p * ld + 8 * v);
    for (int k = 0; k < kc; ++k, w += ldw) {
        if (k < fetch) Util::prefetch_t1(pf + 16 * k);
        __m256 wv[V];
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) wv[v] = _mm256_loadu_ps(w + 8 * v);
#pragma GCC unroll 12
        for (int p = 0; p < P; ++p) {
            const __m256 xv = _mm256_broadcast_ss(input(p, k));
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[p][v] = _mm256_fmadd_ps(wv[v], xv, acc[p][v]);
        }
    }
#pragma GCC unroll 12
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(s + p * ld + 8 * v, acc[p][v]);
}

}  // namespace

// Plain data of the panel product, in a named namespace: the class below
// holds them, and types of an unnamed namespace would give it internal
// parts in every file that includes this one.
namespace panel_avx2 {

// How each half of a panel is read: in runs along output rows (each window
// element of a run comes from one input row, one masked load at stride 1,
// two and a shuffle of the even lanes at stride 2), as windows (kernel rows
// of 8 or more, every window inside the input: 8 elements of a window row
// per position, turned into 8 panel rows), by gathers, or (planes past
// 32-bit offsets) one by one.
// Window elements [lo, hi) of a panel: the others read pads alone.
struct TapRange {
    int lo = 0, hi = INT32_MAX;
};

struct PanelReads {
    enum Mode { kRuns, kWindows, kGather, kScalar };
    Mode mode[2] = {kGather, kGather};
    int runs[2] = {0, 0};
    int count[2] = {0, 0};
    TapRange taps;
};

}  // namespace panel_avx2

class PanelProductAVX2 : public PanelKernel {
public:
    using TapRange = panel_avx2::TapRange;
    using PanelReads = panel_avx2::PanelReads;

    // Output channels enough to fill most of the register tile.
    static bool serves(const Geometry& g);
    static std::unique_ptr<PanelKernel> make(const Geometry& g);

    explicit PanelProductAVX2(const Geometry& g);
    void set_weight(const float* weight) override;
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override;
    void set_bias(const float* bias) override;
    void compute(float* out, const float* in, const Planes& planes, const std::weak_ptr<TovraInstance>& instance,
                 const ActivationNormal* normal, const ActivationWithPos* pos) override;
    // The panels and the lanes form take the same planes whatever the pool.
    void plan(int, int, int, int) override {}
    // 1x1 panels on planes of whole 16-position panels, and strided 1x1 on
    // dense copies in chunks of channel tiles, add the chain's skip (either
    // side) to their last sums on the pool.
    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override;
    bool takes_skip_first() const override { return tap_count == 1 && !lanes_form; }

    void run(int range);
    void run_inputs(int range);
    // The queue's job: input_job's ranges first, then job's, which take
    // items of the queue until none is left.
    void run_queue(int range);
    void run_compact(int range);
    void run_lanes(int range);

private:
    void setup(const Planes& planes, const std::weak_ptr<TovraInstance>& instance);
    // built: the position tile whose tap table `taps` and `reads` hold, -1
    // for none.
    // band: the range's copied positions from band_q0 on, else null.
    // held (where given): the panel (image, group, position tile) whose
    // whole gather is in scratch, -1 for none.
    // next (where given): the unit the range's thread likely takes next.
    void unit(int u, float* scratch, int32_t* taps, PanelReads& reads, int& built, const float* band = nullptr,
              int64_t band_q0 = 0, int* held = nullptr, int next = -1);
    // Unit u's image, group, position tile, and channel tiles [t0, t1).
    void unit_place(int u, int& n, int& g, int& tile, int& t0, int& t1) const;
    // Position tile `tile` of group g of image n, channel tiles [t0, t1);
    // with one, the plane's last position (the tile after) as well.
    // (gathered: the tile's one block is in scratch already.) With
    // next_panel, the input of a whole panel to copy next (rows in_channel
    // apart), fetched into L2 as the products run.
    void unit_tile(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps, PanelReads& reads,
                   int& built, const float* band, int64_t band_q0, bool one, bool gathered = false,
                   const float* next_panel = nullptr);
    // Units of one channel tile over whole panels: range `range`'s from the
    // front of its word, then the last ones of the range with the most left.
    void stealing_run(int range, float* scratch, int32_t* taps);
    void shared_unit(int u, float* scratch);
    // Items of the queue in turn, then item itself: channel tiles of one
    // group over one block of every panel of a plane.
    void queue_items(float* scratch);
    void queue_item(int64_t item, float* scratch);
    // Part `part` of shared panel `panel`, where nobody claimed it yet.
    void gather_part(int panel, int part);
    // Parts [part0, part1) of the panels [panel0, panel1): those nobody
    // claimed gathered here, then the wait for the others.
    void ready_parts(int panel0, int panel1, int part0, int part1);
    // A unit over a span of position tiles of a plane (all of them where a
    // plane is one span).
    void plane_unit(int u, float* scratch, int32_t* taps);
    // Channel tile t of group g on the panel at b (ldb floats an index) of
    // positions p0 ... p0 + valid - 1, block [kb, kb + kc): from the bias at
    // the first block, from the output after, activated at the last.
    // Products of window elements outside `taps` are left out.
    // With one_x (the block's inputs of position p0 + 16, the plane's last
    // of one position), that position's sums too, waiting in one_sums (8
    // floats) between blocks as single_product's do. With far > 0, the
    // weights far floats on are fetched into L2 meanwhile; with rows_ahead,
    // its rows (rows_pitch floats apart) of the block's indices, or its
    // first rows_count rows where that is given; with spread, its first
    // spread_lines lines, evenly over the block's indices left. With part 1
    // only the tile's first 4 rows; with part 2 its last 2 rows and the next
    // tile's 2 (a group's last 8 rows as two tiles of 4).
    void tile_product(float* tile_buf, int g, int t, float* out_g, const float* b, int64_t ldb, int kb, int kc, bool first,
              bool last, int64_t p0, int valid, int n, const float* next, TapRange taps,
              const float* one_x = nullptr, float* one_sums = nullptr, int64_t far = 0,
              const float* rows_ahead = nullptr, int64_t rows_pitch = 0, int rows_count = INT_MAX,
              const float* spread = nullptr, int spread_lines = 0, float* copy_to = nullptr,
              int part = 0) const;
    // The same for channel tiles [t0, t1) of a panel holding one position
    // (a plane's last): output channels in the lanes, 6 of 8, 8 tiles side
    // by side, the sums waiting in `sums` (8 floats a tile) between blocks.
    void single_product(float* sums, int g, int t0, int t1, float* out_g, const float* b, int64_t ldb, int kb, int kc,
                        bool first, bool last, int64_t p0) const;
    // Few input channels (stems): output channels in the vector lanes, read
    // from a zero-padded copy of the input rows of a band of output rows;
    // false where the planes do not suit it.
    static bool lanes_serve(const Geometry& g);
    bool lanes_setup(const Planes& planes, const std::weak_ptr<TovraInstance>& instance);
    // copy: the unit's window is not yet in its range's scratch.
    void lanes_unit(int u, float* scratch, bool copy);
    void pack_lanes(const float* weight);
    void pack_panels(const float* weight);
    // The lanes form's weights turned into panels, one copy at a time.
    void panels_from_form();
    // sums[position][ld] of positions q0 ... q0 + count - 1 and channels
    // c0 ... c0 + channels - 1 of image n turned 8 x 8 into the output
    // planes through `turn`, each block activated on the way; with `stream`,
    // whole aligned runs are stored past the caches.
    void turn_out(const float* sums, int ld, const Planes& planes, int count, int64_t q0, int c0, int channels,
                  int n, float* turn, bool stream = false) const;
    // The chain's Add and clamp over `rows` rows (pitch floats apart) of the
    // first `valid` positions of a panel of the output at o, which hold
    // their final sums.
    void add_residual(const float* o, int rows, int64_t pitch, int valid) const;
    // Whether a plane of `positions` outputs can take the chain's residual:
    // 1x1 panels on whole 16-position panels.
    bool residual_plane(int64_t positions) const;
    // Whether a strided 1x1 on such a plane may read dense copies in chunks
    // of channel tiles (dense_chunks), whose ranges own their output rows
    // and take the residual whatever the plane's last panel.
    bool dense_plane(int64_t positions) const;

    Geometry geo;
    int K = 0, tap_count = 0, oc_tiles = 0;
    bool in_place = false;
    bool direct = false;
    // Strided 1x1 without pads: the positions read are first copied into
    // dense planes of compact_pitch floats (compact_job's units are (image,
    // channel) planes), which the products then read in place.
    bool subsample = false, compacting = false;
    int64_t compact_pitch = 0;
    uint64_t compact_floats = 0;
    Job compact_job;
    // Or, for units of one position tile, each range copies bands of up to
    // band_tiles tiles of one group, band_pitch floats a channel, into its
    // scratch at band_at and reads them there: its reads stay in its core.
    bool compact_bands = false;
    int band_tiles = 0;
    int64_t band_pitch = 0, band_at = 0;
    // Positions of tiles [t0, t1) of group g of image n, as dense rows.
    void copy_band(float* band, int n, int g, int t0, int t1) const;
    Planes source;
    std::shared_ptr<float> weights, bias;
    Planes cached;
    bool split_valid = false;
    int pos_tiles = 0, oc_chunk = 0, oc_chunks = 0;
    // Units of (chunk, image, position tile) over oc_chunks even chunks, a
    // chunk's units one range (planes read in place under heavy weights).
    bool chunk_major = false;
    // Dense copies of a strided 1x1 of more than kCompactOutputs outputs
    // (compute's choice), which take chunk_major.
    bool dense_chunks = false;
    // The pool's threads at setup.
    int pool_threads = 1;
    // Planes read in place whose last position tile holds one position: on
    // the pool the unit of the tile before it sums that position in the
    // same products, from a copy of its inputs at column_at in the range's
    // scratch (a block of floats), so that no unit reads its chunk's
    // weights for that one position alone.
    bool fold_last = false;
    // Planes read in place whose units end in a round of at most half as
    // many as threads: from unit tail_from on, each of those units goes in
    // tail_parts pieces of its channel tiles, so that the last round keeps
    // every thread busy.
    int tail_from = INT_MAX, tail_parts = 1;
    int64_t column_at = 0;
    Job job;
    // Few panels for the pool: every panel is gathered once, by input_job's
    // ranges in input_parts parts of input_part reduction indices, into
    // shared_inputs, and job's units then take one channel tile each.
    bool shared = false;
    // Shared panels go in spans of shared_span, a unit (shared_unit) taking
    // one channel tile over a span.
    int shared_span = 1;
    // Units of spans of position tiles (plane_unit), plane_spans a plane;
    // 0 for units of one tile.
    int plane_spans = 0;
    // Reduction indices of a unit's panel: all of them where they fit.
    int panel_block = 0;
    // On the pool, kernels of several taps at stride 1 over whole panels:
    // units of one channel tile, each range's units in a word, taken by
    // ranges that are done with their own.
    bool tile_steals = false;
    RangeUnits range_units;
    // Where a range's scratch keeps the sums of a last panel of one
    // position (single_product), -1 where the planes have none.
    int64_t single_sums = -1;
    int input_parts = 0, input_part = 0;
    Job input_job;
    // Shared panels of a plane or two on a pool of twice as many threads or
    // more, under weights that each channel tile takes from beyond L2 (plane
    // units, or units of one panel over a whole reduction): their products
    // go as one queue of items (image, group, block of kSharedPlaneBlock indices,
    // one of queue_groups groups of channel tiles) that every range of job
    // takes from in order, in the job of the gathers. Each item waits for
    // its group's block before it, and for the parts of the panels it reads
    // (each part's state: 0 unclaimed, 1 being gathered, 2 ready); a part
    // that nobody claimed yet it gathers itself, so that no thread waits on
    // work that nobody took. Whole units, one range a thread, ended up to
    // 1.5x apart.
    bool queued = false;
    int queue_blocks = 0, queue_groups = 0;
    int64_t queue_panels = 0, queue_count = 0;
    // Where the shared inputs keep the sums of a plane's last position of
    // one position between blocks: 8 floats a channel tile of each plane.
    int64_t queue_sums_at = 0;
    // Where they keep, for a plane whose last panel holds one position, that
    // position's inputs one after the other (K floats a plane), -1 for none.
    // With single_column (this compute) its gathers write them there alone:
    // the panel's 16 floats an index went to every item from other cores, a
    // line an index.
    int64_t queue_column_at = -1;
    bool single_column = false;
    std::unique_ptr<std::atomic<int>[]> part_states;
    std::unique_ptr<std::atomic<uint32_t>[]> item_done;
    int64_t part_room = 0, item_room = 0;
    // Items done carry the compute's number.
    uint32_t queue_round = 0;
    alignas(64) std::atomic<int64_t> next_item{0};
    uint64_t shared_floats = 0, range_floats = 0;
    float* shared_inputs = nullptr;
    float* ranges_scratch = nullptr;
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    // Each range's tap table, after the ranges' scratch in the same block
    // during a compute: table_floats in all.
    int32_t* tap_tables = nullptr;
    int tap_table_size = 0;
    uint64_t table_floats = 0;
    // Which range scratch and tap table each thread takes.
    ThreadSlots slots;
    // Grouped units in the order (image, group, position tile, chunk), each
    // tile's tap table (tile_table entries) and reads made by setup; the
    // queue's gathers take them too.
    bool group_major = false;
    int tile_table = 0;
    std::vector<int32_t> tile_taps;
    std::vector<PanelReads> tile_reads;
    // Window elements of every position tile of planes that gather.
    std::vector<TapRange> tile_ranges;
    // The lanes form keeps its weights alone, [chunk][K][16] with 0 past the
    // last channel, bias [chunks * 16] (0 without one); the panels are made
    // from them only for planes it does not suit.
    bool lanes_form = false;
    int lane_chunks = 0;
    std::shared_ptr<float> lane_weights, lane_bias;
    // Lanes form: an offset per reduction index into a unit's input window
    // of lane_h rows of lane_w per channel, one per position of a band of
    // lane_band output rows; units of (image, band, part of a one-row band,
    // 16 channels), reduction blocks of lane_block. On the pool, unpadded
    // windows inside the input are read in place.
    bool lane_in_place = false;
    int lane_h = 0, lane_w = 0, lane_band = 0, lane_bands = 0, lane_parts = 1, lane_block = 0;
    std::shared_ptr<int32_t> lane_offsets, lane_positions;
    Planes lane_cached;
    bool lane_valid = false, lane_ok = false;
    Job lane_job;
    uint64_t lane_range_floats = 0;
    // The compute in progress.
    float* out_data = nullptr;
    const float* in_data = nullptr;
    const ActivationNormal* act_normal = nullptr;
    const ActivationWithPos* act_pos = nullptr;
    // The chain's residual the outputs take in this compute.
    const OutputResidual* residual = nullptr;
    // act_normal as bounds applied in registers, where it is one.
    bool act_clamps = false;
    float clamp_lower = 0.0f, clamp_upper = 0.0f;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
