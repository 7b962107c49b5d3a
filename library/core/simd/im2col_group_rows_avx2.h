// The product for grouped convolutions of 4 to 32 output channels a group
// (im2col_group_rows_avx2.cpp), built with AVX2 flags: the AVX2 members'
// and, for grouped kernels, the AVX-512 members', which lend it their panel
// product and their channel-lane tiles.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Makes the panel product that takes the planes the rows do not suit.
using PanelMaker = std::unique_ptr<PanelKernel> (*)(const PanelKernel::Geometry&);

// The sums of `count` positions by 16 output channels, position q's input
// at index k at base[q][off[k]], weights [K][16] from w, each from bias[16]
// over the K indices in ascending order, into to[q * 16].
using GroupLaneTile = void (*)(float* to, const float* const* base, const int32_t* off, const float* w, int K,
                               const float* bias, int count);

// The sums of `positions` positions, 16 channels each at sums + step q,
// into 16 planes `pitch` floats apart from out, position q at out[q]; where
// `clamps`, as MIN(MAX(sum, lower), upper).
using GroupLaneOut = void (*)(const float* sums, int step, float* out, int64_t pitch, int positions, bool clamps,
                              float lower, float upper);

// The window of `channels` input planes (`in_channel` floats apart, of
// in_h rows of in_w) that a band reads: `rows` rows from input row
// first_row, each of `pitch` floats from column -pad_left, at to + c * plane
// + r * pitch, 0 outside the planes. Each row may write up to 15 floats past
// its pitch (into the next row, which comes later, or past the last plane).
// Where `fetch`, each channel's copy first asks for the next channel's rows.
using GroupLaneWindow = void (*)(float* to, const float* image, int64_t in_channel, int in_h, int in_w,
                                 int channels, int rows, int64_t first_row, int pitch, int64_t plane, int pad_left,
                                 bool fetch);

// As GroupLaneWindow at stride 2, each of the `rows` input rows split into
// its even and odd columns: input row first_row + 2 j + a, column 2 i + b -
// pad_left of channel c at to + c * 4 plane + (2 a + b) * plane + j * pitch,
// for i in [0, pitch); nothing written past a plane's last phase row (the
// AVX-512 copy writes nothing past any phase row).
// The sums of a strided 1x1 stem's `channels` (8 or 4) output channels over
// `runs` (1 to kGroupPointRuns) runs of 8 positions, as the AVX2 rows' point
// tiles: run h's even input columns of reduction index k at
// in[h] + k * in_pitch (16 columns read), its sums into outs[h] + c *
// out_pitch, or where `sums`, into sums[h][c][8]; each from the bias (or 0)
// over the K indices in ascending order, weights [K][M] from w; where
// `clamps`, as MIN(MAX(sum, lower), upper). Where `take` the inputs are read
// and kept at `kept` (K * kGroupPointRuns * 8 floats) for the next tiles of
// the same runs, else read from there.
using GroupPointTile = void (*)(float* sums, float* const* outs, int64_t out_pitch, const float* const* in,
                                int64_t in_pitch, float* kept, const float* w, int M, int K, const float* bias,
                                bool clamps, float lower, float upper, bool take, int channels, int runs);
constexpr int kGroupPointRuns = 6;

// A vector of 16 places (AVX2: 8) of a band's flat window rows (row pitch,
// then the output row's columns and the kernel's reach): its inputs from the
// window at `at`, and its lanes that are outputs, in up to three runs along
// output rows: lanes with bit l of mask[i] go to output index to[i] + l of
// the band.
// The AVX2 tiles store the output lanes packed from lane 0 instead (lane i
// of the store from lane take[i], where `moved`): `outputs` of them from
// output index `first` of the band, all 8 lanes where `whole` (the places
// past the outputs are ones later vectors of the band write).
struct GroupRowLaneVector {
    int32_t at;
    int32_t parts;
    int32_t to[3];
    uint32_t mask[3];
    int32_t first;
    int32_t outputs;
    bool moved;
    bool whole;
    int32_t take[8];
};

// The sums of 16 output channels of `count` such vectors, lane l of a
// vector's inputs of reduction index k at window + at + l + off[k], each from
// bias[c] over the K indices in ascending order, weights [4][K][4] from w
// (the rows' tiles of 4 channels), into out + c * out_channel; where
// `clamps`, as MIN(MAX(sum, lower), upper).
using GroupRowLanes = void (*)(float* out, int64_t out_channel, const float* window, const int32_t* off,
                               const float* w, int K, const float* bias, const GroupRowLaneVector* vectors, int count,
                               bool clamps, float lower, float upper);

// Most positions of an AVX-512 channel-lane tile, and of one whose
// positions follow one another in an output row.
constexpr int kGroupLanePositionsAVX512 = 12;
constexpr int kGroupLaneRowPositionsAVX512 = 28;
// Most positions of an AVX-512 tile of 32 channels (two vectors a position).
constexpr int kGroupWideLanePositionsAVX512 = 12;

// Built with AVX-512 flags (im2col_group_lanes_avx512.cpp).
GroupLaneTile group_lane_tile_avx512();
// As group_lane_tile_avx512's tiles, of 32 channels: weights [K][32], bias[32],
// position q's sums at to[q * 32].
GroupLaneTile group_wide_lane_tile_avx512();
GroupLaneOut group_lane_out_avx512();
GroupLaneWindow group_lane_window_avx512();
GroupPointTile group_point_tile_avx512();
GroupRowLanes group_row_lanes_avx512();
// As group_row_lanes_avx512's tiles, of 8 channels (weights [2][K][4],
// bias[8]) and of 4 (weights [K][4], bias[4]).
GroupRowLanes group_half_row_lanes_avx512();
GroupRowLanes group_quarter_row_lanes_avx512();
GroupLaneWindow group_lane_phase_window_avx512();
// Built with AVX2 flags (im2col_group_lanes_avx2.cpp): vectors of 8 places,
// tiles of 4 channels by 3 vectors.
GroupRowLanes group_row_lanes_avx2();
// As group_row_lanes_avx2's tiles, of 32 channels: weights [8][K][4], bias[32].
GroupRowLanes group_wide_row_lanes_avx2();
// The window of column phases for those tiles, 8 places at a time.
GroupLaneWindow group_lane_phase_window_avx2();
// Channel-lane tiles of groups of 32 channels, as group_wide_lane_tile_avx512's,
// four vectors of 8 channels in even tiles of up to 3 positions.
GroupLaneTile group_wide_lane_tile_avx2();

// What another member lends the rows: the panel product for other planes
// (the AVX2 one where null) and channel-lane tiles of up to lane_positions
// positions (the AVX2 tiles where null), or up to lane_row_positions where
// they follow one another in an output row; and the turn of the channel
// lanes' sums into the planes (8 positions at a time on AVX2 where null);
// and the point tiles of a strided 1x1 stem read in place (the AVX2 ones
// where null).
struct GroupRowsParts {
    PanelMaker panels = nullptr;
    GroupLaneTile lane_tile = nullptr;
    // Channel-lane tiles of groups of 32 channels (none where null).
    GroupLaneTile wide_lane_tile = nullptr;
    GroupLaneOut lane_out = nullptr;
    // The channel lanes' window copy (8 floats at a time on AVX2 where null).
    GroupLaneWindow lane_window_copy = nullptr;
    GroupPointTile point_tile = nullptr;
    // Groups of 16 channels at stride 1 with the positions in the lanes
    // (the channel lanes where null).
    GroupRowLanes row_lanes = nullptr;
    // With row_lanes, groups of 16 channels at stride 2 over a window split
    // into column phases (the channel lanes where null).
    GroupLaneWindow lane_phase_window = nullptr;
    // With lane_phase_window, groups of 32 channels at stride 2 over the
    // column phases (the channel lanes or the panels where null).
    GroupRowLanes wide_row_lanes = nullptr;
    // With row_lanes, groups of 8 and of 4 channels at stride 1 with the
    // positions in the lanes (the rows where null).
    GroupRowLanes half_row_lanes = nullptr;
    GroupRowLanes quarter_row_lanes = nullptr;
    // Places of a row-lane vector: 16, or 8 for the AVX2 tiles.
    int row_lane_places = 16;
    int lane_positions = 0;
    int lane_row_positions = 0;
};

// Empty where the geometry does not suit it.
std::unique_ptr<PanelKernel> make_group_rows_avx2(const PanelKernel::Geometry& g, const GroupRowsParts& parts = {});

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
