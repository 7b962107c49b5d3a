// Part-affinity-field family: the pieces of its pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "api/tovra.h"
#include "pose_estimate/tovra_pose_estimate.h"

namespace tovra {

struct openpose_postprocessing_config;

// Network order of the 18 body parts (COCO); heat map 18 is the background.
constexpr int kOpenPoseBodyParts = 18;
constexpr int kOpenPoseHeatMaps = 19;
constexpr int kOpenPoseFieldPlanes = 38;
constexpr int kOpenPosePairRows = 19;
// The most peaks kept per body part, whatever the heat-map threshold.
constexpr size_t kOpenPoseMaxPeaksPerPart = 128;

// Per limb: plane of the field's y component, of its x component, end part, start part.
extern const int32_t openpose_body_part_pairs_data[kOpenPosePairRows][4];

// One body-part candidate: a run-wide id, its pixel and the unsmoothed heat-map value there.
struct detected_body_part {
    int32_t id;
    int32_t x;
    int32_t y;
    float score;
};

// One limb connection of pair-table row `row`; id -1 while a candidate.
struct body_part_pair {
    int32_t id;
    int32_t row;
    detected_body_part start;
    detected_body_part end;
    float score;
};

using BodyPartLists = std::vector<std::vector<detected_body_part>>;
using BodyPartPairLists = std::vector<std::vector<body_part_pair>>;

// 25 x 25 box mean of the 19 heat maps, mirrored at the edges (repeatedly on
// maps of 12 or fewer rows or columns).
std::vector<float> smooth_heat_maps(const float* heat_maps, unsigned width, unsigned height);

// 4-neighbour maxima of each of the 18 search planes not below the threshold,
// at most kOpenPoseMaxPeaksPerPart per plane (the strongest by score).
BodyPartLists find_body_part_peaks(const float* search, const float* score, unsigned width, unsigned height,
                                   float heatmap_threshold);

// Scores the candidate limbs of every pair-table row along the fields and
// keeps the best connections that share no end.
void create_body_parts_pairs(const _TOVRAShape& shape, const float* fields, const BodyPartLists& parts,
                             BodyPartPairLists& pairs, const openpose_postprocessing_config& config);

// Output keypoint slot of each network body part.
extern const int32_t openpose_output_slot_of_part[kOpenPoseBodyParts];

// Grows persons greedily from the selected connections (consumed), keeps those
// with more than connection_threshold connections and a score sum of at least
// pose_threshold, and rebuilds records from them: keypoints normalised by
// width and height, in output order, with the derived body centre.
int assemble_poses(BodyPartPairLists& pairs, unsigned width, unsigned height,
                   const openpose_postprocessing_config& config, std::vector<_TOVRAPoseEstimatorObjectPose>& records);

// The recipe of one destination column (or row): weight i applies to source index i.
struct CUBIC_PARAM {
    float weight[4];
    int32_t index[4];
};

// One entry per destination index: corner-aligned Catmull-Rom weights with
// the source indices clamped to the plane.
void setup_cubic_interpolation_param(std::vector<CUBIC_PARAM>& params, unsigned destination_size,
                                     unsigned source_size);

// Runs worker(first, count) over n planes: threads for all chunks of
// ceil(n / threads) but the last, which the caller runs. Every started thread
// is joined; the first failure is then rethrown.
void run_plane_workers(unsigned n, unsigned threads, const std::function<void(unsigned, unsigned)>& worker);

// The machine's hardware thread count (0 when unknown).
unsigned hardware_threads();

// Resizes the stack of z * w planes of shape x by y to width x height. The
// normalising form stores v / 256 - 0.5, for 8-bit pixel values.
template <bool Normalise>
void resize_2D_features(const _TOVRAShape& shape, const float* source, float* destination, unsigned width,
                        unsigned height, unsigned threads = hardware_threads());

}  // namespace tovra
