// What the panel products of every width share outside their vector code:
// the window elements a panel reads, the packed weight arrangements and
// their way back, the lanes form's bands and zero-padded input windows, the
// points form's ranges, the Winograd ranges dealt by pool slot and the
// fetch of output lines ahead of the stores.
// Included only by the panel products' files, each compiling it with the
// flags of its own instruction set.
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/simd/im2col_panel.h"
#include "util/prefetch.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

// The window elements [lo, hi), in the window's order, that some position
// of p0 ... p0 + valid - 1 reads inside the input; those before and after
// read pads alone (lo = hi = 0 where no element is read).
inline void window_reads(const PanelKernel::Geometry& g, const PanelKernel::Planes& p, int64_t p0, int valid,
                         int& lo, int& hi) {
    int ky0 = g.kernel_h, ky1 = 0, kx0 = g.kernel_w, kx1 = 0;
    for (int64_t q = p0; q < p0 + valid; ++q) {
        const int64_t y = (q / p.out_w) * g.stride_h - g.pad_top, x = (q % p.out_w) * g.stride_w - g.pad_left;
        for (int ky = 0; ky < g.kernel_h; ++ky) {
            const int64_t iy = y + int64_t(ky) * g.dilation_h;
            if (iy >= 0 && iy < p.in_h) {
                ky0 = std::min(ky0, ky);
                ky1 = std::max(ky1, ky + 1);
            }
        }
        for (int kx = 0; kx < g.kernel_w; ++kx) {
            const int64_t ix = x + int64_t(kx) * g.dilation_w;
            if (ix >= 0 && ix < p.in_w) {
                kx0 = std::min(kx0, kx);
                kx1 = std::max(kx1, kx + 1);
            }
        }
    }
    lo = hi = 0;
    if (ky0 < ky1 && kx0 < kx1) {
        lo = ky0 * g.kernel_w + kx0;
        hi = (ky1 - 1) * g.kernel_w + kx1;
    }
}

// weight [out][K] as chunks of `lanes` output channels, [chunk][K][lanes],
// 0 past the last channel.
inline void pack_channel_lanes(float* dst, const float* weight, int out, int K, int lanes) {
    const int chunks = (out + lanes - 1) / lanes;
    for (int c = 0; c < chunks; ++c)
        for (int k = 0; k < K; ++k, dst += lanes)
            for (int j = 0; j < lanes; ++j) {
                const int o = c * lanes + j;
                dst[j] = o < out ? weight[int64_t(o) * K + k] : 0.0f;
            }
}

inline void unpack_channel_lanes(float* weight, const float* src, int out, int K, int lanes) {
    for (int o = 0; o < out; ++o)
        for (int k = 0; k < K; ++k) weight[int64_t(o) * K + k] = src[(int64_t(o / lanes) * K + k) * lanes + o % lanes];
}

// weight [group * out_per_group][K] as register tiles of `rows` channels,
// [group][tile][K][rows], 0 past a group's last channel.
inline void pack_channel_tiles(float* dst, const float* weight, int group, int out_per_group, int K, int rows) {
    const int tiles = (out_per_group + rows - 1) / rows;
    for (int g = 0; g < group; ++g)
        for (int t = 0; t < tiles; ++t)
            for (int k = 0; k < K; ++k, dst += rows)
                for (int r = 0; r < rows; ++r) {
                    const int o = t * rows + r;
                    dst[r] = o < out_per_group ? weight[(int64_t(g) * out_per_group + o) * K + k] : 0.0f;
                }
}

inline void unpack_channel_tiles(float* weight, const float* src, int group, int out_per_group, int K, int rows) {
    const int tiles = (out_per_group + rows - 1) / rows;
    for (int g = 0; g < group; ++g)
        for (int t = 0; t < tiles; ++t)
            for (int k = 0; k < K; ++k, src += rows)
                for (int r = 0; r < rows; ++r) {
                    const int o = t * rows + r;
                    if (o < out_per_group) weight[(int64_t(g) * out_per_group + o) * K + k] = src[r];
                }
}

// Bias values of each group in `per_group` places, 0 past its last channel.
inline void pack_group_bias(float* dst, const float* values, int group, int out_per_group, int per_group) {
    for (int g = 0; g < group; ++g)
        for (int i = 0; i < per_group; ++i)
            *dst++ = i < out_per_group ? values[int64_t(g) * out_per_group + i] : 0.0f;
}

// Field by field: the record's padding is never written.
inline bool same_planes(const PanelKernel::Planes& a, const PanelKernel::Planes& b) {
    return a.images == b.images && a.in_h == b.in_h && a.in_w == b.in_w && a.out_h == b.out_h &&
           a.out_w == b.out_w && a.in_channel == b.in_channel && a.in_image == b.in_image &&
           a.out_channel == b.out_channel && a.out_image == b.out_image;
}

// What a lanes form's tiles ask of its bands.
struct LaneLimits {
    int channels;            // output channels of a unit
    int sum_round;           // positions a band's sums are rounded up to
    int turn_floats;         // scratch floats ahead of a unit's sums
    int max_channels;        // stems: at most this many input channels
    int max_k;               // and reduction indices, taken in one block
    int block;               // most reduction indices of a block beyond that
    int band_positions;      // positions a band aims at
    int stem_positions;      // the same for stems on the calling thread
    int64_t scratch_floats;  // most scratch floats of one unit
    int64_t job_work;        // multiply-adds of a job
};

// The bands of a lanes form on these planes: units of (image, band of
// output rows, part, chunk), each with the input rows its band reads, copied
// zero-padded or (on the pool, unpadded and inside the input) read in
// place; an offset per reduction index into such a window and one per
// position of a band. A band of one row that leaves the pool too few units
// is cut into parts of whole 16-position blocks of the row. Not ok where the
// planes do not suit it.
struct LanePlan {
    // even: one band of the whole plane in parts of even positions, each
    // with the window of the rows it reads (rows of the longest).
    bool ok = false, in_place = false, even = false;
    int64_t units = 0, jobs = 0;
    int rows = 0, width = 0, band = 0, bands = 0, parts = 1, block = 0;
    uint64_t range_floats = 0;
    std::shared_ptr<int32_t> offsets, positions;
};

// work_channels: the output channels the form computes, for the split;
// even_positions: the most positions of a part of even positions the form
// takes (LanePlan), 0 for none.
inline LanePlan plan_lanes(const PanelKernel::Geometry& geo, const PanelKernel::Planes& p, int threads, int chunks,
                           int64_t work_channels, const LaneLimits& l, int even_positions = 0) {
    LanePlan plan;
    const int tap_count = geo.kernel_h * geo.kernel_w, K = tap_count * geo.in_per_group;
    // Input rows of a band of `band` output rows, and the padded row width.
    auto rows_of = [&](int64_t band) { return (band - 1) * geo.stride_h + int64_t(geo.kernel_h - 1) * geo.dilation_h + 1; };
    const int64_t w = p.out_w > 0 ? int64_t(p.out_w - 1) * geo.stride_w + int64_t(geo.kernel_w - 1) * geo.dilation_w + 1 : 0;
    const int64_t work = int64_t(p.images) * p.out_h * p.out_w * work_channels * K;
    const bool pool = threads > 1 && work >= 2 * l.job_work;
    const bool stem = geo.in_per_group <= l.max_channels && K <= l.max_k;
    const int aim = stem && !pool ? l.stem_positions : l.band_positions;
    int64_t band = p.out_w > 0 ? std::min<int64_t>(p.out_h, (aim + p.out_w - 1) / p.out_w) : 1;
    band = std::max<int64_t>(band, 1);
    int64_t bands = 1, window = 0, sums = 0;
    // Fewer rows a band while the window is too large or the pool would
    // have too few units.
    for (;;) {
        bands = (p.out_h + band - 1) / band;
        band = bands > 0 ? (p.out_h + bands - 1) / bands : 1;
        window = int64_t(geo.in_per_group) * rows_of(band) * w;
        sums = (band * p.out_w + l.sum_round - 1) / l.sum_round * l.sum_round * l.channels;
        const int64_t units = int64_t(p.images) * bands * chunks;
        const bool large = l.turn_floats + window + sums > l.scratch_floats;
        if (band > 1 && (large || (pool && units < 2 * int64_t(threads)))) {
            band = (band + 1) / 2;
            continue;
        }
        break;
    }
    // Bands of one row that leave threads idle: each row in parts, about
    // two units a thread (a 1-D stem of 4001 positions and 128 channels was
    // two units on 8 threads).
    int64_t parts = 1;
    if (pool && band == 1) {
        const int64_t whole = int64_t(p.images) * bands * chunks;
        if (whole < int64_t(threads))
            parts = std::max<int64_t>(1, std::min<int64_t>((2 * int64_t(threads) + whole - 1) / whole,
                                                           p.out_w / std::max(l.band_positions, 16)));
    }
    // Bands of uneven work on the pool (a last band of fewer rows, more
    // bands than threads): one band of the plane in parts of even
    // positions, two chunks of one part a range, where no part's window
    // takes more than twice a band's rows (28x28 in 8 parts: 9 rows a
    // window for 3.5 output rows, where 14 bands of 2 rows, 5 each, took
    // two rounds of 8 threads).
    bool even = false;
    int64_t even_rows = 0;
    const bool unpadded = geo.pad_top == 0 && geo.pad_left == 0 && rows_of(p.out_h) <= p.in_h && w <= p.in_w;
    if (even_positions > 0 && pool && !stem && !unpadded && p.images == 1 && chunks >= 2 && chunks % 2 == 0 &&
        (2 * int64_t(threads)) % chunks == 0) {
        const int64_t count = 2 * int64_t(threads) / chunks, positions = int64_t(p.out_h) * p.out_w;
        int64_t span = 0;
        for (int64_t q = 0; q < count; ++q) {
            const int64_t first = positions * q / count, last = positions * (q + 1) / count - 1;
            span = std::max(span, last / p.out_w - first / p.out_w + 1);
        }
        const bool uneven = int64_t(p.out_h) % band != 0 || bands * chunks / 2 > threads;
        const int64_t even_window = int64_t(geo.in_per_group) * rows_of(span) * w;
        const int64_t even_sums = (positions + l.sum_round - 1) / l.sum_round * l.sum_round * l.channels;
        if (uneven && count >= 2 && (positions + count - 1) / count <= even_positions &&
            rows_of(span) <= 2 * rows_of(band) && l.turn_floats + even_window + even_sums <= l.scratch_floats) {
            even = true;
            even_rows = rows_of(span);
            band = p.out_h;
            bands = 1;
            parts = count;
            window = even_window;
            sums = even_sums;
        }
    }
    const int64_t units = int64_t(p.images) * bands * parts * chunks;
    // On the pool, unpadded windows inside the input are read where they
    // are: with no copy to share, every unit can be a job of its own, and
    // threads the machine slows down take fewer of them (ViT's 16x16 patches
    // in the network, 8 threads on a loaded machine: 594-1158 -> 531-590 us;
    // 4 threads: 741-791 -> 692-723).
    const int64_t last_row = p.out_h > 0 ? rows_of(p.out_h) : 0;
    const int64_t reach = int64_t(geo.in_per_group - 1) * p.in_channel + (last_row - 1) * p.in_w + w;
    const bool in_place = pool && geo.pad_top == 0 && geo.pad_left == 0 && last_row <= p.in_h && w <= p.in_w &&
                          reach <= INT32_MAX;
    if (in_place) window = 0;
    if (units <= 0 || w <= 0 || l.turn_floats + window + sums > l.scratch_floats) return plan;
    if (units > INT32_MAX) throw std::bad_alloc();
    const int64_t rows = even ? even_rows : rows_of(band);
    // Pitches of the window: its rows and channels, or the input's.
    const int64_t row_pitch = in_place ? p.in_w : w, channel_pitch = in_place ? p.in_channel : rows * w;
    alloc_mem_block<int32_t>(plan.offsets, uint64_t(K));
    for (int k = 0; k < K; ++k) {
        const int c = k / tap_count, t = k % tap_count;
        plan.offsets.get()[k] = int32_t(c * channel_pitch + int64_t(t / geo.kernel_w) * geo.dilation_h * row_pitch +
                                        int64_t(t % geo.kernel_w) * geo.dilation_w);
    }
    alloc_mem_block<int32_t>(plan.positions, uint64_t(band * p.out_w));
    for (int64_t i = 0; i < band * p.out_w; ++i)
        plan.positions.get()[i] = int32_t((i / p.out_w) * geo.stride_h * row_pitch + (i % p.out_w) * geo.stride_w);
    plan.jobs = !pool ? 1 : in_place ? work / l.job_work : std::min<int64_t>(2 * int64_t(threads), work / l.job_work);
    // A copied window costs a thread about as much as a unit's products
    // (reading inputs written on other cores): where each thread's share is
    // the same few chunks of one band, one range a thread takes them over
    // one copy (8 threads, in the network, per-layer medians in turn, us:
    // ResNet-18's 3x3 s2 256 -> 512 on 7x7 206 -> 161 and 185 -> 139, 128
    // -> 256 on 14x14 164 -> 152 and 147 -> 127; ResNet-50's 512 on 7x7
    // 339 -> 327, 256 on 14x14 280 -> 267); else, with more bands than
    // threads, one band a range (ResNet-18's 128 on 28x28 114 -> 109 and
    // 110 -> 105, ResNet-50's 213 -> 202 and 203 -> 196). Ranges of half
    // bands lost (Inception-v3's Mixed_6a 460 -> 463).
    if (pool && !in_place && !stem) {
        for (int64_t j = threads; j < plan.jobs; ++j) {
            const int64_t per = units / j;
            if (units % j == 0 && per >= 2 && chunks % per == 0 && (j == threads || per == chunks)) {
                plan.jobs = j;
                break;
            }
        }
    }
    plan.units = units;
    plan.in_place = in_place;
    plan.even = even && !in_place;
    plan.range_floats = (uint64_t(l.turn_floats + sums + window) + 15) & ~uint64_t(15);
    plan.rows = int(rows);
    plan.width = int(w);
    plan.band = int(band);
    plan.bands = int(bands);
    plan.parts = int(parts);
    const int blocks = K <= l.max_k ? 1 : (K + l.block - 1) / l.block;
    plan.block = (K + blocks - 1) / blocks;
    plan.ok = true;
    return plan;
}

// The points form's ranges of positions on the pool: one job per thread,
// each a run of units of one chunk after another; of the range lengths from
// `range` down to tile / 2, the one whose busiest job costs least (a unit
// costing unit_cost positions beyond its own). ranges and range come in as
// on the calling thread.
inline void choose_point_ranges(int64_t positions, int64_t images, int chunks, int64_t jobs, int tile,
                                double unit_cost, int64_t& ranges, int64_t& range) {
    double least = -1;
    for (int64_t len = range; len >= tile / 2; --len) {
        const int64_t count = (positions + len - 1) / len;
        if (count * len - positions >= count) continue;
        const int64_t units = images * chunks * count;
        const int64_t per_job = (units + std::min(jobs, units) - 1) / std::min(jobs, units);
        const double cost = double(per_job) * (double(len) + unit_cost);
        if (least < 0 || cost < least) {
            least = cost;
            ranges = count;
            range = len;
        }
    }
}

// How the position groups of a block [kb, kb + kc) of a points unit share
// fetching lines into L2: a unit that meets its weights cold (the first
// range of a chunk, or of a job) fetches the next block of weights while
// this one is used (the next chunk's, which follow it, after the last
// block); in the last block, where the unit's outputs lie in one run (whole
// planes one after another), the last groups fetch that run instead, so
// that the turn's stores find their lines in the core.
class PointFetches {
public:
    // lanes and block: the form's channels of a chunk and indices of a block.
    PointFetches(int K, int kb, int kc, int block, int lanes, int chunks, int chunk, bool cold, int64_t positions,
                 int count, int64_t out_channel, int channels, int groups) {
        const int next_kc = kb + kc < K ? std::min(block, K - kb - kc) : std::min(block, K);
        const int64_t after = (int64_t(chunks) - 1 - chunk) * K * lanes / 16;
        lines = !cold ? 0 : int(std::min<int64_t>(int64_t(next_kc) * lanes / 16, kb + kc < K ? INT32_MAX : after));
        const int64_t run = int64_t(channels) * positions;
        out_lines = kb + kc >= K && count == positions && out_channel == positions && groups > 1
                        ? int(std::min<int64_t>((run + 15) / 16, INT32_MAX))
                        : 0;
        weight_groups = out_lines == 0 ? groups
                        : lines == 0   ? 0
                                       : int(std::max<int64_t>(1, std::min<int64_t>(groups - 1, int64_t(groups) * lines /
                                                                                                 (lines + out_lines))));
        share = weight_groups > 0 ? (lines + weight_groups - 1) / weight_groups : 0;
        out_share = groups > weight_groups ? (out_lines + groups - weight_groups - 1) / (groups - weight_groups) : 0;
    }
    // The first line group g fetches, of the next weights or the output run.
    const float* first(int g, const float* next, const float* out_run) const {
        return g >= weight_groups ? out_run + int64_t(16) * (g - weight_groups) * out_share
                                  : next + int64_t(16) * g * share;
    }
    // How many lines it fetches.
    int count(int g) const {
        return g >= weight_groups ? std::max(0, std::min(out_share, out_lines - (g - weight_groups) * out_share))
                                  : std::max(0, std::min(share, lines - g * share));
    }

private:
    int lines = 0, out_lines = 0, weight_groups = 0, share = 0, out_share = 0;
};

// Positions [first, last) of a band's `count` taken by part `part` of
// `parts`: runs of whole 16-position blocks, the last up to count.
inline void lane_part(int count, int part, int parts, int& first, int& last) {
    const auto edge = [&](int q) { return q >= parts ? count : int(int64_t(count) * q / parts) & ~15; };
    first = edge(part);
    last = edge(part + 1);
}

// The window rows of a band: `rows` input rows from y0 (input row
// y0 - pad_top + r) of every channel, `width` floats each at dst, in turn.
// Rows outside the input are zeroed; each other row goes to row(dst, src),
// src the input row's first column.
template <class Row>
inline void for_window_rows(float* dst, const float* image, const PanelKernel::Geometry& g,
                            const PanelKernel::Planes& p, int64_t y0, int rows, int width, Row&& row) {
    for (int c = 0; c < g.in_per_group; ++c) {
        const float* plane = image + c * p.in_channel;
        for (int r = 0; r < rows; ++r, dst += width) {
            const int64_t iy = y0 - g.pad_top + r;
            if (iy < 0 || iy >= p.in_h)
                std::fill(dst, dst + width, 0.0f);
            else
                row(dst, plane + iy * p.in_w);
        }
    }
}

// The lanes form's window of a band (for_window_rows), column x being
// input column x - pad_left, 0 outside the input.
inline void copy_window(float* dst, const float* image, const PanelKernel::Geometry& g,
                        const PanelKernel::Planes& p, int64_t y0, int rows, int width) {
    for_window_rows(dst, image, g, p, y0, rows, width, [&](float* d, const float* src) {
        const int x0 = std::min(width, g.pad_left);
        const int x1 = int(std::max<int64_t>(x0, std::min<int64_t>(width, int64_t(p.in_w) + g.pad_left)));
        std::fill(d, d + x0, 0.0f);
        if (x1 > x0) std::copy(src + (x0 - g.pad_left), src + (x1 - g.pad_left), d + x0);
        std::fill(d + x1, d + width, 0.0f);
    });
}

// Ranges of a job on a pool of `threads` dealt out again: slot s of the
// pool takes the pieces s, s + threads, ... first, and those become one run
// of ranges of even work (weight(range)), the s-th along the plane. A thread
// then transforms the rows that it wrote as the same panels of the layer
// before, and the halos between its own panels, and shares no output lines
// with other threads inside its run. Pieces a slot has no range for stay
// empty; left as they are where the pieces would be more than the pool
// deals by slot.
template <class Weight>
void deal_by_slot(std::vector<Job::PARAM>& params, int threads, const Weight& weight) {
    const size_t count = params.size(), t = size_t(threads);
    // A range a slot at most is a run already.
    if (t < 2 || count <= t) return;
    std::vector<int64_t> w(count);
    int64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += w[i] = weight(params[i]);
    if (total <= 0) return;
    // A range goes to the slot its middle falls in.
    std::vector<std::vector<size_t>> runs(t);
    size_t most = 0;
    int64_t before = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t slot = std::min(t - 1, size_t((2 * before + w[i]) * int64_t(t) / (2 * total)));
        runs[slot].push_back(i);
        most = std::max(most, runs[slot].size());
        before += w[i];
    }
    if (t * most > Util::detail::kOwnedJobPieces) return;
    std::vector<Job::PARAM> dealt(t * most);
    for (size_t slot = 0; slot < t; ++slot)
        for (size_t k = 0; k < runs[slot].size(); ++k) dealt[slot + k * t] = params[runs[slot][k]];
    params = std::move(dealt);
}

// The cache lines of `count` floats from `first` in each of `planes`
// planes `pitch` floats apart, fetched into L2 in `steps` even shares (a
// line past a plane's last at most: prefetches never fault).
class Lines {
public:
    Lines(const float* first, int count, int planes, int64_t pitch, int steps)
        : plane(reinterpret_cast<uintptr_t>(first)),
          per_plane((int64_t(count) * int64_t(sizeof(float)) + 63) / 64 + 1),
          total(count > 0 && steps > 0 ? int64_t(planes) * per_plane : 0),
          share(steps > 0 ? (total + steps - 1) / steps : 0),
          stride(pitch * int64_t(sizeof(float))) {}
    // Line `line` of the plane from `plane` in turn: no division a line.
    void next() {
        // A plane's lines in one run each, without a test a line.
        int64_t left = std::min(total - done, share);
        done += left;
        while (left > 0) {
            const int64_t run = std::min(left, per_plane - line);
            const char* at = reinterpret_cast<const char*>((plane & ~uintptr_t(63)) + uintptr_t(line * 64));
            for (const char* end = at + run * 64; at < end; at += 64) Util::prefetch_t1(at);
            left -= run;
            line += run;
            if (line == per_plane) {
                line = 0;
                plane += uintptr_t(stride);
            }
        }
    }

private:
    uintptr_t plane;
    int64_t per_plane, total, share, stride, done = 0, line = 0;
};

// Plane offsets of the input lines that positions [q1, q1 + n1) of a 1x1
// kernel without pads read, a line each where a run of them shares one;
// returns their count (at most n1).
inline int next_panel_lines(int64_t* ahead, int64_t q1, int64_t n1, const PanelKernel::Geometry& geo,
                            const PanelKernel::Planes& p) {
    int count = 0;
    int64_t last = -1;
    for (int64_t q = q1; q < q1 + n1; ++q) {
        const int64_t at = (q / p.out_w) * geo.stride_h * p.in_w + (q % p.out_w) * geo.stride_w;
        const bool end = q + 1 == q1 + n1 || (q + 1) % p.out_w == 0;
        if (last < 0 || at < last || at >= last + 16 || (end && at / 16 != last / 16)) ahead[count++] = last = at;
    }
    return count;
}

// The lines at plane offsets `in` in each of `in_planes` planes from
// `in_first`, then those at `out` in each of `out_planes` planes from
// `out_first`, fetched into L2 in `steps` even shares. The next line is
// entry `at` in the plane at `chan`, counted on without divisions.
class PlaneFetches {
public:
    PlaneFetches(const int64_t* in, int in_lines, const float* in_first, int in_planes, int64_t in_pitch,
                 const int64_t* out, int out_lines, const float* out_first, int out_planes, int64_t out_pitch,
                 int64_t steps)
        : in(in), out(out), in_lines(in_lines), out_lines(out_lines), in_pitch(in_pitch), out_pitch(out_pitch),
          in_fetches(int64_t(in_lines) * in_planes),
          fetches(in_fetches + int64_t(out_lines) * out_planes),
          share(steps > 0 ? (fetches + steps - 1) / steps : 0),
          out_first(out_first),
          chan(in_fetches == 0 ? out_first : in_first),
          outs(in_fetches == 0) {}
    void next() {
        for (const int64_t stop = std::min(fetches, fetched + share); fetched < stop; ++fetched) {
            Util::prefetch_t1(chan + (outs ? out[at] : in[at]));
            if (++at < (outs ? out_lines : in_lines)) continue;
            at = 0;
            chan += outs ? out_pitch : in_pitch;
            if (!outs && fetched + 1 == in_fetches) {
                outs = true;
                chan = out_first;
            }
        }
    }

private:
    const int64_t *in, *out;
    int in_lines, out_lines;
    int64_t in_pitch, out_pitch, in_fetches, fetches, share, fetched = 0;
    const float* out_first;
    const float* chan;
    bool outs;
    int at = 0;
};

// The input rows a Winograd panel's runs read, each as one span of columns,
// for fetching them a few channels ahead (at most N rows).
template <int N>
class RowSpans {
public:
    // Columns [lo, hi) of row y; nothing off the plane's rows or empty.
    void add(int y, int lo, int hi, int rows) {
        if (y < 0 || y >= rows || lo >= hi) return;
        int s = 0;
        while (s < count && spans[s].y != y) ++s;
        if (s == count) spans[count++] = Span{y, lo, hi};
        spans[s].lo = std::min(spans[s].lo, lo);
        spans[s].hi = std::max(spans[s].hi, hi);
    }
    // f(x) on the first float of the spans in each 64-byte line they touch,
    // of the plane at `plane`, rows `width` floats apart.
    template <class F>
    __attribute__((always_inline)) void lines(const float* plane, int64_t width, const F& f) const {
        for (int s = 0; s < count; ++s) {
            const float* row = plane + int64_t(spans[s].y) * width;
            const uintptr_t first = uintptr_t(row + spans[s].lo), last = uintptr_t(row + spans[s].hi - 1);
            for (uintptr_t at = first & ~uintptr_t(63); at <= last; at += 64)
                f(reinterpret_cast<const float*>(std::max(at, first)));
        }
    }
    __attribute__((always_inline)) void fetch(const float* plane, int64_t width) const {
        for (int s = 0; s < count; ++s) {
            const float* row = plane + int64_t(spans[s].y) * width;
            Util::prefetch_lines<Util::PrefetchHint::t0>(row + spans[s].lo, row + spans[s].hi);
        }
    }
    // A float of each of those lines read, of `channels` planes `stride`
    // floats apart from `plane`: loads, where fetches of the lines waited.
    void read(const float* plane, int64_t stride, int channels, int64_t width) const {
        uint32_t seen = 0;
        for (int c = 0; c < channels; ++c)
            lines(plane + c * stride, width, [&](const float* x) {
                uint32_t bits;
                std::memcpy(&bits, x, sizeof bits);
                seen |= bits;
            });
        asm volatile("" : : "r"(seen));
    }

private:
    struct Span {
        int y, lo, hi;
    };
    Span spans[N];
    int count = 0;
};

}  // namespace
}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
