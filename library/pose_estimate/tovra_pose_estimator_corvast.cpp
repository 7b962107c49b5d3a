// Heat-map family: one network run on the whole image, one peak per map.
#include <climits>
#include <vector>

#include "pose_estimate/tovra_pose_estimator.h"
#include "util/exceptions.h"

namespace tovra {
namespace {

// Fixed for this family; tovraPoseEstimatorSetThreshold does not change it.
constexpr float kHeatmapPeakThreshold = 0.2f;

}  // namespace

// Returns the position of the highest value above the threshold, or the zeroed record when no cell
// passes or the map is empty. Positions are cell index over extent: column 23 of 46 gives 0.5, and
// the last column gives 45/46, so 1 is not reached.
_TOVRAPoseEstimatorKeypoint detect_heatmap(const float* map, int width, int height) {
    _TOVRAPoseEstimatorKeypoint keypoint{};
    if (width <= 0 || height <= 0) {
        return keypoint;
    }
    float best = 0.0f;
    for (int r = 0; r < height; ++r) {
        const float* row = map + static_cast<size_t>(r) * static_cast<size_t>(width);
        for (int c = 0; c < width; ++c) {
            const float v = row[c];
            // Strict comparisons: the first maximum in scan order wins.
            if (v > best && v > kHeatmapPeakThreshold) {
                best = v;
                keypoint.score = v;
                keypoint.x = static_cast<float>(c) / static_cast<float>(width);
                keypoint.y = static_cast<float>(r) / static_cast<float>(height);
            }
        }
    }
    return keypoint;
}

// Expects the keypoint maps first in the output, one plane after another in keypoint order. All
// checks come before the first map is read, and the estimator's list is replaced only once the
// record is complete.
int postprocessing_corvast(TOVRAPoseEstimator* estimator, const float* output, size_t output_count,
                           _TOVRAShape shape) {
    const bool face = estimator->algorithm == TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_FACE;
    if (!face && estimator->algorithm != TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_POSE) {
        return -1;
    }
    const size_t planes = face ? TOVRA_POSE_ESTIMATOR_FACE_KEYPOINTS : TOVRA_POSE_ESTIMATOR_POSE_KEYPOINTS;
    // An empty plane skips the size check; detect_heatmap then returns zeroed keypoints without
    // reading the output.
    const size_t plane_size = static_cast<size_t>(shape.x) * shape.y;
    // Fewer maps than keypoints would be read past the output.
    if (plane_size != 0 &&
        (static_cast<size_t>(shape.z) * shape.w < planes || output_count < planes * plane_size)) {
        return -9;
    }
    const int width = static_cast<int>(shape.x);
    const int height = static_cast<int>(shape.y);
    if (face) {
        _TOVRAPoseEstimatorObjectFace record{};
        for (size_t k = 0; k < planes; ++k) {
            record.keypoints[k] = detect_heatmap(output + k * plane_size, width, height);
        }
        // The old list is replaced by exactly one record, even when no keypoint was found, so a
        // successful run counts one face.
        estimator->faces.assign(1, record);
        return 0;
    }
    _TOVRAPoseEstimatorObjectPose record{};
    for (size_t k = 0; k < planes; ++k) {
        record.keypoints[k] = detect_heatmap(output + k * plane_size, width, height);
        // The last keypoint's score, as the records of this family have it.
        record.score_sum = record.keypoints[k].score;
        if (record.keypoints[k].score > 0.0f) {
            ++record.point_count;
        }
    }
    estimator->poses.assign(1, record);
    return 0;
}

// Stretches the image to the network's own input size, whatever its aspect ratio, and so needs no
// mapping back: keypoints are relative to the map and thereby to the image.
int tovraPoseEstimatorComputeCorvast(TOVRAPoseEstimator* estimator, const void* image, unsigned stride,
                                     unsigned width, unsigned height, unsigned format) {
    // Comes first because the conversion below takes the stride as int.
    check_pose_image(stride, width, format);
    TOVRANetwork* net = estimator->net;
    _TOVRAShape input_shape{};
    int status = tovraGetInputShape(net, &input_shape, 1);
    if (status != 0) {
        return status;
    }
    if (input_shape.w != 1 || input_shape.z != 3) {
        return -9;
    }
    const size_t input_count = static_cast<size_t>(input_shape.x) * input_shape.y * 3;
    // tovraPredict takes byte counts as unsigned, so more than 1073741823 floats are refused
    // before the cast could cut the count.
    if (input_count > UINT_MAX / sizeof(float)) {
        return -9;
    }
    std::vector<float> input(input_count);
    status = tovraFormatConvert(input.data(), input_shape.x, input_shape.y, TOVRA_NETWORK_IMAGE_FORMAT_RGB,
                                TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32, image,
                                static_cast<int>(stride), width, height, format);
    if (status != 0) {
        return status;
    }
    _TOVRAShape output_shape{};
    // The output shape sizes the buffer and also tells the post-processing how the maps lie in it.
    status = tovraGetOutputShape(net, &output_shape, 1);
    if (status != 0) {
        return status;
    }
    const size_t output_count =
        static_cast<size_t>(output_shape.x) * output_shape.y * output_shape.z * output_shape.w;
    if (output_count > UINT_MAX / sizeof(float)) {
        return -9;
    }
    std::vector<float> output(output_count, 0.0f);
    status = tovraPredict(net, output.data(), static_cast<unsigned>(output_count * sizeof(float)), input.data(),
                          static_cast<unsigned>(input_count * sizeof(float)));
    if (status != 0) {
        return status;
    }
    return postprocessing_corvast(estimator, output.data(), output_count, output_shape);
}

}  // namespace tovra
