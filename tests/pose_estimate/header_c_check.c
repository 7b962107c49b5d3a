/* The public header compiles as C, its record asserts included. */
#include "tovra_pose_estimate.h"

size_t pose_record_size_seen_from_c(void) {
    return sizeof(_TOVRAPoseEstimatorObjectPose) + sizeof(_TOVRAPoseEstimatorObjectFace) +
           sizeof(_TOVRAPoseEstimatorKeypoint);
}
