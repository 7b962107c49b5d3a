// The nine exports: argument checks, the dispatch of a run to its family, the
// record getters and the head yaw added to every body after a run.
#include "pose_estimate/tovra_pose_estimator.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "util/exceptions.h"

namespace tovra {
namespace {

using Util::Exceptions::TovraException;
using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraInvalidVersion;

// Runs body and maps its failure: memory -5, an exception of the tree (object
// or pointer) its own code, anything else -128.
template <typename Body>
int guarded(Body&& body) noexcept {
    // Nothing may leave through the extern "C" exports, so the last handler takes whatever the
    // earlier ones do not. A throw inside the shared steps, such as check_pose_image, thereby
    // becomes a status of the export.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -5;
    } catch (const TovraException& e) {
        return e.errorCode();
    } catch (const TovraException* e) {
        return e != nullptr ? e->errorCode() : -128;
    } catch (...) {
        return -128;
    }
}

// The pose library never fills the network's error detail; it clears it and
// the logger's current call at the start of a run or getter.
void clear_call_state(TOVRANetwork* net) {
    // Getters call this before they have checked the network, so a null one is passed over.
    if (net == nullptr) {
        return;
    }
    net->errorDetail.clear();
    if (net->apiLogger) {
        net->apiLogger->resetCurrentCallInfo();
    }
}

bool is_known_algorithm(unsigned algorithm) {
    switch (algorithm) {
    case TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_POSE:
    case TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_FACE:
    case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_MULTI_SCALE:
    case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_FIXED_INPUT:
    case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_IMAGE_SIZE:
        return true;
    default:
        return false;
    }
}

// The shared head of the getters: -1 for null pointers, -7 before the
// network's first inference.
int check_getter(TOVRAPoseEstimator* estimator, const void* out) {
    // The estimator is tested first because its network is needed to clear the call state; a null
    // out pointer is refused after that clearing.
    if (estimator == nullptr) {
        return -1;
    }
    clear_call_state(estimator->net);
    if (out == nullptr || estimator->net == nullptr) {
        return -1;
    }
    // The flag belongs to the network and not to the estimator, so an estimator without a run of
    // its own passes here once the network has predicted, and then reports zero records.
    return estimator->net->predicted ? 0 : -7;
}

// Reports refusals by throwing, so it has to run inside guarded. The record is written only after
// both checks, which leaves the caller's memory as it was on failure.
template <typename Record>
int copy_record(const std::vector<Record>& records, Record* out, unsigned index, unsigned version,
                const char* version_text) {
    if (version != 1) {
        throw TovraInvalidVersion(version_text);
    }
    // With no records even index 0 is refused.
    if (index >= records.size()) {
        throw TovraInvalidArgment("Object index is out of range.");
    }
    *out = records[index];
    return 0;
}

}  // namespace

bool is_pose_image_format(unsigned format) {
    return format <= 3 || format == 16 || format == 17;
}

// Throws instead of returning a status, so both families call it first and rely on guarded in the
// export. Passing it is what makes their later cast of stride to int lossless.
void check_pose_image(unsigned stride, unsigned width, unsigned format) {
    if (!is_pose_image_format(format)) {
        throw TovraInvalidArgment("Invalid src image format.");
    }
    // The 64-bit type keeps the row length from wrapping: 1500000000 pixels of 3 bytes are
    // 4500000000, which 32 bits would turn into 205032704 and so let a short stride pass.
    const uint64_t pixel_bytes = format == TOVRA_IMAGE_FORMAT_RGB || format == TOVRA_IMAGE_FORMAT_BGR ? 3 : 4;
    if (stride > static_cast<unsigned>(INT_MAX) || stride < pixel_bytes * width) {
        throw TovraInvalidArgment("Invalid image stride.");
    }
}

// Eyes at x 0.40 and 0.60 with the nose at 0.55 give an offset of 0.05 and a half distance of 0.1,
// so v is 0.5 and the yaw about 0.524 radians.
void set_head_yaw(_TOVRAPoseEstimatorObjectPose& pose) {
    const _TOVRAPoseEstimatorKeypoint& nose = pose.keypoints[0];
    const _TOVRAPoseEstimatorKeypoint& left_eye = pose.keypoints[1];
    const _TOVRAPoseEstimatorKeypoint& right_eye = pose.keypoints[2];
    const _TOVRAPoseEstimatorKeypoint& neck = pose.keypoints[17];
    pose.orientation[0] = 0.0f;
    // A keypoint that was not found sits at x 0 and would distort the offset, so the yaw stays 0.
    // The neck must be present too, although its position does not enter the result.
    if (nose.score <= 0.0f || left_eye.score <= 0.0f || right_eye.score <= 0.0f || neck.score <= 0.0f) {
        return;
    }
    const float offset = nose.x - (left_eye.x + right_eye.x) * 0.5f;
    const float half_distance = std::fabs(left_eye.x - right_eye.x) * 0.5f;
    // Eyes at one x with the nose between them (0/0) face straight ahead.
    if (offset == 0.0f && half_distance == 0.0f) {
        return;
    }
    // A half distance of 0 with the nose off to one side divides to an infinity, which the clamp
    // turns into 1 or -1 and asin into a quarter turn. The clamp also keeps asin within its domain
    // when the nose lies outside the eyes.
    float v = offset / half_distance;
    v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    pose.orientation[0] = std::asin(v);
}

}  // namespace tovra

using namespace tovra;

extern "C" {

TOVRA_POSE_API int tovraCreatePoseEstimator(TOVRAPoseEstimator** estimator, TOVRANetwork* net, unsigned int algorithm) {
    if (estimator == nullptr || net == nullptr) {
        return -1;
    }
    *estimator = nullptr;
    // The caller's pointer was set to null just before, so a refused algorithm or a failed
    // allocation leaves null there.
    return guarded([&] {
        if (!is_known_algorithm(algorithm)) {
            throw Util::Exceptions::TovraInvalidArgment("Unknown algorithm type.");
        }
        // The smart pointer owns the object until release hands it to the caller, who gives it
        // back through tovraDestroyPoseEstimator.
        auto made = std::make_unique<TOVRAPoseEstimator>();
        made->net = net;
        made->algorithm = algorithm;
        *estimator = made.release();
        return 0;
    });
}

// Null and objects without the live tag are ignored. The network is borrowed and stays with its
// owner.
TOVRA_POSE_API void tovraDestroyPoseEstimator(TOVRAPoseEstimator* estimator) {
    if (estimator == nullptr || estimator->tag != kPoseEstimatorTag) {
        return;
    }
    estimator->tag = 0;
    delete estimator;
}

TOVRA_POSE_API int tovraPoseEstimatorSetThreshold(TOVRAPoseEstimator* estimator, float threshold) {
    if (estimator == nullptr) {
        return -1;
    }
    // Written so that NaN is refused as well.
    if (!(threshold >= 0.0f && threshold <= 1.0f)) {
        return -1;
    }
    // The two lower thresholds follow in fixed proportion: 0.4 gives 0.05 for the fields and 0.1
    // for the heat maps, which are the defaults of the config. The heat-map family reads none of
    // the three.
    estimator->config.pose_threshold = threshold;
    estimator->config.paf_threshold = 0.125f * threshold;
    estimator->config.heatmap_threshold = 0.25f * threshold;
    return 0;
}

TOVRA_POSE_API int tovraPoseEstimatorCompute(TOVRAPoseEstimator* estimator, const void* image, unsigned int stride,
                                             unsigned int width, unsigned int height, unsigned int format) {
    if (estimator == nullptr || image == nullptr || estimator->tag != kPoseEstimatorTag ||
        estimator->net == nullptr || estimator->net->kind != 1) {
        return -1;
    }
    // Done after the checks, since it needs a network, and before the run, so that no detail of an
    // earlier call remains.
    clear_call_state(estimator->net);
    return guarded([&] {
        int status = -1;
        switch (estimator->algorithm) {
        case TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_POSE:
        case TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_FACE:
            status = tovraPoseEstimatorComputeCorvast(estimator, image, stride, width, height, format);
            break;
        case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_MULTI_SCALE:
        case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_FIXED_INPUT:
        case TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_IMAGE_SIZE:
            status = tovraPoseEstimatorComputeOpenPose(estimator, image, stride, width, height, format);
            break;
        default:
            return -1;
        }
        // Both families replace their records as the last step, so a failed run keeps those of the
        // last successful one, their yaw included.
        if (status != 0) {
            return status;
        }
        // Face runs fill faces and leave poses alone, so there is no body to turn.
        if (estimator->algorithm != TOVRA_POSE_ESTIMATOR_ALGORITHM_CORVAST_FACE) {
            for (_TOVRAPoseEstimatorObjectPose& pose : estimator->poses) {
                set_head_yaw(pose);
            }
        }
        return 0;
    });
}

// The algorithm is fixed at creation and a run fills just one of the two lists, so the sum is the
// size of the list in use.
TOVRA_POSE_API int tovraPoseEstimatorGetObjectCount(TOVRAPoseEstimator* estimator, unsigned int* count) {
    const int status = check_getter(estimator, count);
    if (status != 0) {
        return status;
    }
    *count = static_cast<unsigned>(estimator->poses.size() + estimator->faces.size());
    return 0;
}

// The index counts bodies of the last run; after a face run the list is empty and no index is
// accepted.
TOVRA_POSE_API int tovraPoseEstimatorGetObjectPose(TOVRAPoseEstimator* estimator, _TOVRAPoseEstimatorObjectPose* record,
                                                   unsigned int index, unsigned int version) {
    const int status = check_getter(estimator, record);
    if (status != 0) {
        return status;
    }
    return guarded(
        [&] { return copy_record(estimator->poses, record, index, version, "Invalid PoseEstimatorObject version"); });
}

TOVRA_POSE_API int tovraPoseEstimatorGetObjectFace(TOVRAPoseEstimator* estimator, _TOVRAPoseEstimatorObjectFace* record,
                                                   unsigned int index, unsigned int version) {
    const int status = check_getter(estimator, record);
    if (status != 0) {
        return status;
    }
    return guarded(
        [&] { return copy_record(estimator->faces, record, index, version, "Invalid PoseEstimatorObject Version"); });
}

// Answers before looking at its arguments, so a null estimator gets -7 here and not -1.
TOVRA_POSE_API int tovraPoseEstimatorGetObjectUpPose(TOVRAPoseEstimator*, void*, unsigned int, unsigned int) {
    return -7;
}

TOVRA_POSE_API int tovraPoseEstimatorGetObjectHand(TOVRAPoseEstimator*, void*, unsigned int, unsigned int) {
    return -7;
}

}  // extern "C"
