/* libtovra_pose_estimate: body and face keypoints from pose networks run by
 * libtovra. An estimator borrows a network handle that holds a pose or face
 * model and keeps the keypoint records of its last run. */
#ifndef TOVRA_POSE_ESTIMATE_H
#define TOVRA_POSE_ESTIMATE_H

#include <stddef.h>
#include <stdint.h>

#include "tovra.h"

#if defined(__GNUC__)
#define TOVRA_POSE_API __attribute__((visibility("default")))
#else
#define TOVRA_POSE_API
#endif

#ifdef __cplusplus
extern "C" {
#define TOVRA_POSE_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define TOVRA_POSE_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Algorithm codes of tovraCreatePoseEstimator. */
#define TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_POSE 0u     /* one body, 19 heat maps */
#define TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_FACE 1u     /* one face, 68 heat maps */
#define TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_MULTI_SCALE 10u /* many bodies, four input scales */
#define TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_FIXED_INPUT 11u /* many bodies, the network's own input size */
#define TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_IMAGE_SIZE 12u  /* many bodies, input sized to the image */

/* Body keypoint order: 0 nose, 1 left eye, 2 right eye, 3 left ear, 4 right ear,
 * 5 left shoulder, 6 right shoulder, 7 left elbow, 8 right elbow, 9 left wrist,
 * 10 right wrist, 11 left hip, 12 right hip, 13 left knee, 14 right knee,
 * 15 left ankle, 16 right ankle, 17 neck, 18 body centre. */
#define TOVRA_POSE_ESTIMATOR_POSE_KEYPOINTS 19
#define TOVRA_POSE_ESTIMATOR_FACE_KEYPOINTS 68

typedef struct TOVRAPoseEstimator TOVRAPoseEstimator;

/* One keypoint; x and y are normalised to the image (0 left/top, 1 right/bottom).
 * A keypoint that was not found has score 0 and x, y 0. */
typedef struct _TOVRAPoseEstimatorKeypoint {
    float x;
    float y;
    float z;        /* always 0 */
    float score;
    int32_t derived; /* 1 when computed from other keypoints */
} _TOVRAPoseEstimatorKeypoint;

typedef struct _TOVRAPoseEstimatorObjectPose {
    _TOVRAPoseEstimatorKeypoint keypoints[TOVRA_POSE_ESTIMATOR_POSE_KEYPOINTS];
    float score_sum;
    int32_t point_count;
    int32_t object_id;
    float orientation[3]; /* [0] head yaw in radians, positive with the nose to the right */
} _TOVRAPoseEstimatorObjectPose;

typedef struct _TOVRAPoseEstimatorObjectFace {
    _TOVRAPoseEstimatorKeypoint keypoints[TOVRA_POSE_ESTIMATOR_FACE_KEYPOINTS];
    float score_sum; /* always 0 */
} _TOVRAPoseEstimatorObjectFace;

TOVRA_POSE_STATIC_ASSERT(sizeof(_TOVRAPoseEstimatorKeypoint) == 20, "keypoint record is 20 bytes");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorKeypoint, score) == 12, "keypoint score offset");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorKeypoint, derived) == 16, "keypoint derived offset");
TOVRA_POSE_STATIC_ASSERT(sizeof(_TOVRAPoseEstimatorObjectPose) == 404, "pose record is 404 bytes");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorObjectPose, score_sum) == 380, "pose score_sum offset");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorObjectPose, point_count) == 384, "pose point_count offset");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorObjectPose, object_id) == 388, "pose object_id offset");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorObjectPose, orientation) == 392, "pose orientation offset");
TOVRA_POSE_STATIC_ASSERT(sizeof(_TOVRAPoseEstimatorObjectFace) == 1364, "face record is 1364 bytes");
TOVRA_POSE_STATIC_ASSERT(offsetof(_TOVRAPoseEstimatorObjectFace, score_sum) == 1360, "face score_sum offset");

/* Every function returning int answers 0 or a negative status of libtovra's table. */
TOVRA_POSE_API int tovraCreatePoseEstimator(TOVRAPoseEstimator** estimator, TOVRANetwork* net, unsigned int algorithm);
TOVRA_POSE_API void tovraDestroyPoseEstimator(TOVRAPoseEstimator* estimator);
TOVRA_POSE_API int tovraPoseEstimatorSetThreshold(TOVRAPoseEstimator* estimator, float threshold);
TOVRA_POSE_API int tovraPoseEstimatorCompute(TOVRAPoseEstimator* estimator, const void* image, unsigned int stride,
                                             unsigned int width, unsigned int height, unsigned int format);
TOVRA_POSE_API int tovraPoseEstimatorGetObjectCount(TOVRAPoseEstimator* estimator, unsigned int* count);
TOVRA_POSE_API int tovraPoseEstimatorGetObjectPose(TOVRAPoseEstimator* estimator, _TOVRAPoseEstimatorObjectPose* record,
                                                   unsigned int index, unsigned int version);
TOVRA_POSE_API int tovraPoseEstimatorGetObjectFace(TOVRAPoseEstimator* estimator, _TOVRAPoseEstimatorObjectFace* record,
                                                   unsigned int index, unsigned int version);
/* Upper-body and hand records are never produced: both always answer -7. */
TOVRA_POSE_API int tovraPoseEstimatorGetObjectUpPose(TOVRAPoseEstimator* estimator, void* record, unsigned int index,
                                                     unsigned int version);
TOVRA_POSE_API int tovraPoseEstimatorGetObjectHand(TOVRAPoseEstimator* estimator, void* record, unsigned int index,
                                                   unsigned int version);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_POSE_ESTIMATE_H */
