// Part-affinity-field family (codes 10, 11 and 12).
#include "pose_estimate/tovra_pose_estimator.h"
#include "util/exceptions.h"

namespace tovra {

int tovraPoseEstimatorComputeOpenPose(TOVRAPoseEstimator*, const void*, unsigned, unsigned, unsigned, unsigned) {
    throw Util::Exceptions::TovraUnimplemented("unimplemented");
}

}  // namespace tovra
