// The estimator object behind the public TOVRAPoseEstimator pointer and the
// steps its two algorithm families share.
#pragma once

#include <cstdint>
#include <vector>

#include "api/tovra_network.h"
#include "pose_estimate/tovra_pose_estimate.h"

namespace tovra {

// Post-processing settings of the part-affinity-field family.
struct openpose_postprocessing_config {
    float heatmap_threshold = 0.1f;
    float paf_threshold = 0.05f;
    float pose_threshold = 0.4f;
    int32_t paf_sample_count = 10;
    int32_t paf_reject_count = 2;
    int32_t connection_threshold = 4;
};

// Tag of a live estimator.
constexpr int32_t kPoseEstimatorTag = 3;

}  // namespace tovra

struct TOVRAPoseEstimator {
    int32_t tag = tovra::kPoseEstimatorTag;
    TOVRANetwork* net = nullptr;  // borrowed
    uint32_t algorithm = 0;
    std::vector<_TOVRAPoseEstimatorObjectPose> poses;
    std::vector<_TOVRAPoseEstimatorObjectFace> faces;
    tovra::openpose_postprocessing_config config;
};

namespace tovra {

// Source image formats the runs accept (the core's image conversion codes).
bool is_pose_image_format(unsigned format);

// Refuses an unknown image format ("Invalid src image format.") and a row
// stride that the conversion's int stride cannot hold or that is shorter
// than a row of width pixels ("Invalid image stride.").
void check_pose_image(unsigned stride, unsigned width, unsigned format);

// Sets orientation[0] of a body record: the arcsine of the nose's offset from
// the eyes' midpoint in half eye distances, clamped to [-1, 1].
void set_head_yaw(_TOVRAPoseEstimatorObjectPose& pose);

// Heat-map family (codes 0 and 1).
int tovraPoseEstimatorComputeCorvast(TOVRAPoseEstimator* estimator, const void* image, unsigned stride,
                                     unsigned width, unsigned height, unsigned format);
int postprocessing_corvast(TOVRAPoseEstimator* estimator, const float* output, size_t output_count,
                           _TOVRAShape shape);
_TOVRAPoseEstimatorKeypoint detect_heatmap(const float* map, int width, int height);

// Part-affinity-field family (codes 10, 11 and 12).
int tovraPoseEstimatorComputeOpenPose(TOVRAPoseEstimator* estimator, const void* image, unsigned stride,
                                      unsigned width, unsigned height, unsigned format);

}  // namespace tovra
