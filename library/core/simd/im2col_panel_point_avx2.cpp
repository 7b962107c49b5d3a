// The points form of the AVX2 panel product (im2col_panel_avx2.h): 1x1
// convolutions on small planes with the output channels in the vector lanes.
// A tile holds up to 6 positions by 16 channels of sums; each reduction index
// takes two vectors of weights and one broadcast input per position, read
// where it lies in the input plane, so a plane of 49 positions fills its
// tiles where 16-position panels leave part of their last one empty. Sums
// wait in scratch between blocks of reduction indices and are turned 8 x 8
// into the output planes at the end.
#include <algorithm>
#include <new>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/im2col_panel_pack.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Reduction indices of one block: their weights (kc x 16) stay in L1 while
// every position group of the unit takes them.
constexpr int kPointBlock = 256;
// Most positions of one unit.
constexpr int kPointPositions = 96;
// Largest plane the form takes.
constexpr int64_t kPointPlane = 63;
// Strided planes up to this size with at least this many reduction indices
// take it too when they run on the calling thread.
constexpr int64_t kPointStridedPlane = 256;
constexpr int kPointStridedK = 256;
// Jobs as the panels: below twice this many multiply-adds on the calling
// thread, one job per this many above it, up to one per thread.
constexpr int64_t kPointJobWork = int64_t(1) << 19;
// What a unit costs beyond its positions, in positions: its chunk's weights
// read again and the turn into the planes.
constexpr double kPointUnitCost = 8;
// Scratch floats ahead of a unit's sums: one 8 x 8 turned block.
constexpr int kTurnFloats = 64;
// Channels ahead of the strided copy whose rows it fetches.
constexpr int kCopyAhead = 4;

// Sums of P positions (inputs at x + off[p], consecutive reduction indices
// ldx apart) by V vectors of 8 channels.
template <int P, int V>
void point_tile(float* s, const float* x, const int64_t* off, int64_t ldx, const float* w, int kc, const float* bias,
                const float* pf, int fetch) {
    int64_t o[P];
#pragma GCC unroll 6
    for (int p = 0; p < P; ++p) o[p] = off[p];
    lane_sums<P, V>(s, kLaneChannels, w, kLaneChannels, kc, bias, pf, fetch,
                    [&](int p, int k) { return x + int64_t(k) * ldx + o[p]; });
}

template <int V>
void point_tiles(int P, float* s, const float* x, const int64_t* off, int64_t ldx, const float* w, int kc,
                 const float* bias, const float* pf, int fetch) {
    switch (P) {
    case 6: return point_tile<6, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    case 5: return point_tile<5, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    case 4: return point_tile<4, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    case 3: return point_tile<3, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    case 2: return point_tile<2, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    case 1: return point_tile<1, V>(s, x, off, ldx, w, kc, bias, pf, fetch);
    default: return;
    }
}

}  // namespace

bool PanelProductAVX2::points_setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (point_valid && same_planes(p, point_cached)) return point_ok;
    point_valid = false;
    point_ok = false;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    // Every output position reads an input position.
    const bool inside = p.out_h > 0 && p.out_w > 0 && int64_t(p.out_h - 1) * geo.stride_h < p.in_h &&
                        int64_t(p.out_w - 1) * geo.stride_w < p.in_w;
    const int threads = pool_thread_count(instance);
    const int64_t work = int64_t(p.images) * positions * geo.out_per_group * K;
    const bool pool = threads > 1 && work >= 2 * kPointJobWork;
    const bool strided = geo.stride_h != 1 || geo.stride_w != 1;
    if (p.images > 0 && inside && points_suit(positions, work, threads)) {
        int64_t ranges = (positions + kPointPositions - 1) / kPointPositions;
        int64_t range = (positions + ranges - 1) / ranges;
        const int64_t jobs = pool ? std::min<int64_t>(threads, work / kPointJobWork) : 1;
        if (pool) choose_point_ranges(positions, p.images, lane_chunks, jobs, kLanePositions, kPointUnitCost, ranges, range);
        const int64_t units = int64_t(p.images) * lane_chunks * ranges;
        if (units > INT32_MAX) throw std::bad_alloc();
        // Strided positions lie a row or more apart, so the inputs a tile
        // reads would take several times their lines in cache, again for
        // every 16 channels: they are copied together once.
        std::shared_ptr<float> inputs;
        int part = 0;
        if (strided) {
            alloc_mem_block<float>(inputs, uint64_t(p.images) * K * positions);
            part = int(std::max<int64_t>(16, (int64_t(p.images) * K + 4 * threads - 1) / (4 * threads)));
            const int64_t parts = int64_t(p.images) * ((K + part - 1) / part);
            point_copy_job.init(int32_t(parts), int32_t(pool ? std::min<int64_t>(parts, 2 * int64_t(threads)) : 1), 0);
        } else {
            point_copy_job.params.clear();
        }
        point_job.init(int32_t(units), int32_t(std::min(jobs, units)),
                       int32_t(kTurnFloats + (range + 7) / 8 * 8 * kLaneChannels));
        point_inputs = std::move(inputs);
        point_copy_part = part;
        point_range = int(range);
        point_ranges = int(ranges);
        point_ok = true;
    } else {
        point_job.params.clear();
        point_copy_job.params.clear();
        point_inputs.reset();
    }
    point_cached = p;
    point_valid = true;
    return point_ok;
}

bool PanelProductAVX2::points_suit(int64_t positions, int64_t work, int threads) const {
    const bool pool = threads > 1 && work >= 2 * kPointJobWork;
    const bool strided = geo.stride_h != 1 || geo.stride_w != 1;
    return positions <= kPointPlane || (strided && !pool && K >= kPointStridedK && positions <= kPointStridedPlane);
}

void PanelProductAVX2::plan(int images, int out_h, int out_w, int threads) {
    // Every output position of a 1x1 without pads lies inside its input, so
    // the sizes alone tell whether the points form takes the planes.
    const int64_t positions = int64_t(out_h) * out_w;
    const bool points = images > 0 && out_h > 0 && out_w > 0 &&
                        points_suit(positions, int64_t(images) * positions * geo.out_per_group * K, threads);
    if (points_form && lane_weights && !weights && !points) panels_from_form();
}

void PanelProductAVX2::run_points(int range) {
    const Job::PARAM& r = point_job.params[size_t(range)];
    for (int u = r.begin; u < r.end; ++u) points_unit(u, r.scratch.get(), u == r.begin);
}

void PanelProductAVX2::run_point_copies(int range) {
    const Job::PARAM& r = point_copy_job.params[size_t(range)];
    const Planes& p = point_cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int parts = (K + point_copy_part - 1) / point_copy_part;
    // Input floats of a row from the first position read to the last.
    const int64_t extent = int64_t(p.out_w - 1) * geo.stride_w + 1;
    for (int u = r.begin; u < r.end; ++u) {
        const int n = u / parts, c0 = u % parts * point_copy_part, c1 = std::min(K, c0 + point_copy_part);
        float* dst = point_inputs.get() + (int64_t(n) * K + c0) * positions;
        for (int c = c0; c < c1; ++c, dst += positions) {
            const float* plane = in_data + n * p.in_image + c * p.in_channel;
            // The rows read a few channels on come from memory or L3: their
            // lines are fetched while this channel is copied.
            if (c + kCopyAhead < K) {
                const float* ahead = plane + kCopyAhead * p.in_channel;
                for (int y = 0; y < p.out_h; ++y) {
                    const float* row = ahead + int64_t(y) * geo.stride_h * p.in_w;
                    for (int64_t i = 0; i < extent; i += 16)
                        _mm_prefetch(reinterpret_cast<const char*>(row + i), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(row + extent - 1), _MM_HINT_T0);
                }
            }
            float* d = dst;
            for (int y = 0; y < p.out_h; ++y, d += p.out_w) {
                const float* row = plane + int64_t(y) * geo.stride_h * p.in_w;
                if (geo.stride_w == 2) {
                    // 8 outputs from the even lanes of two masked loads.
                    for (int x = 0; x < p.out_w; x += 8) {
                        const int valid = std::min(8, p.out_w - x);
                        const int span = 2 * valid - 1;
                        const __m256 a = _mm256_maskload_ps(row + 2 * x, lanes8(span));
                        const __m256 b = _mm256_maskload_ps(row + 2 * x + 8, lanes8(span - 8));
                        const __m256 even = _mm256_shuffle_ps(a, b, 0x88);
                        _mm256_maskstore_ps(d + x, lanes8(valid),
                                            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
                    }
                } else {
                    for (int x = 0; x < p.out_w; ++x) d[x] = row[int64_t(x) * geo.stride_w];
                }
            }
        }
    }
}

void PanelProductAVX2::points_unit(int u, float* scratch, bool first) {
    const Planes& p = point_cached;
    // Ranges of one chunk follow each other, so a job keeps its weights.
    const int range = u % point_ranges, chunk = u / point_ranges % lane_chunks;
    const int n = u / point_ranges / lane_chunks;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int64_t q0 = int64_t(range) * point_range;
    const int count = int(std::min<int64_t>(point_range, positions - q0));
    if (count <= 0) return;
    const int c0 = chunk * kLaneChannels;
    const int channels = std::min(kLaneChannels, geo.out_per_group - c0);
    const int V = (channels + 7) / 8;
    float* turn = scratch;
    float* sums = scratch + kTurnFloats;

    // Each position's plane offset in the input, or in the copy.
    const bool copied = bool(point_inputs);
    const float* in_n = copied ? point_inputs.get() + int64_t(n) * K * positions : in_data + n * p.in_image;
    const int64_t ldx = copied ? positions : p.in_channel;
    int64_t off[kPointPositions];
    for (int i = 0; i < count; ++i) {
        const int64_t q = q0 + i;
        off[i] = copied ? q : (q / p.out_w) * geo.stride_h * p.in_w + (q % p.out_w) * geo.stride_w;
    }
    // Groups of at most 6 positions, as even as they come.
    const int groups = (count + kLanePositions - 1) / kLanePositions;
    const float* w = lane_weights.get() + int64_t(chunk) * K * kLaneChannels;
    const float* b = lane_bias.get() + c0;
    const float* out_run = out_data + n * p.out_image + int64_t(c0) * p.out_channel;
    for (int kb = 0; kb < K; kb += kPointBlock) {
        const int kc = std::min(kPointBlock, K - kb);
        const float* x = in_n + kb * ldx;
        const float* wb = w + int64_t(kb) * kLaneChannels;
        const float* from = kb == 0 ? b : nullptr;
        const float* next = wb + int64_t(kc) * kLaneChannels;
        const PointFetches fetches(K, kb, kc, kPointBlock, kLaneChannels, lane_chunks, chunk, range == 0 || first,
                                   positions, count, p.out_channel, channels, groups);
        for (int g = 0; g < groups; ++g) {
            const int i0 = count * g / groups, i1 = count * (g + 1) / groups;
            float* s = sums + i0 * kLaneChannels;
            const float* pf = fetches.first(g, next, out_run);
            const int fetch = fetches.count(g);
            if (V == 2)
                point_tiles<2>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch);
            else
                point_tiles<1>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch);
        }
    }
    turn_out(sums, kLaneChannels, p, count, q0, c0, channels, n, turn);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
