// The estimator's C interface against the real core: statuses, records of the
// heat-map family on generated models, the head yaw and the image input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/tovra_network.h"
#include "pose_estimate/tovra_pose_estimate.h"
#include "pose_estimate/tovra_pose_estimator.h"

// C linkage keeps the symbol unmangled, so this declaration has to match the C definition by name
// alone; the linker does not compare signatures.
extern "C" size_t pose_record_size_seen_from_c(void);

namespace {

// Models and expected values resolve through the same directory, which the build has to supply as
// the macro TOVRA_POSE_FIXTURES.
std::string fixture(const std::string& name) {
    return std::string(TOVRA_POSE_FIXTURES) + "/" + name;
}

struct Expected {
    float x, y, score;
};

// Reads whitespace-separated triples until one fails to parse. A file that cannot be opened
// therefore gives an empty list rather than an error, which is why callers assert the row count
// before they index the result.
std::vector<Expected> read_expected(const std::string& name) {
    std::ifstream in(fixture(name));
    std::vector<Expected> rows;
    Expected e{};
    while (in >> e.x >> e.y >> e.score) {
        rows.push_back(e);
    }
    return rows;
}

// A network on the plain CPU with one model loaded, and an estimator over it.
struct Rig {
    // A null model leaves the network without weights, which is enough for tests of creation and
    // thresholds. The checks are EXPECT because the ASSERT macros return from the function and
    // cannot be used in a constructor, so a failed step is recorded and the test goes on.
    explicit Rig(const char* model, unsigned algorithm) {
        EXPECT_EQ(tovraCreate(&net, 0, 1), 0);
        if (model != nullptr) {
            EXPECT_EQ(tovraOpenWeightFileA(net, fixture(model).c_str()), 0) << tovraGetErrorDetail(net);
        }
        EXPECT_EQ(tovraCreatePoseEstimator(&estimator, net, algorithm), 0);
    }
    // The estimator was created over the network, so it goes first. A test that destroys the
    // estimator itself must set the pointer to null, or it would be destroyed twice.
    ~Rig() {
        tovraDestroyPoseEstimator(estimator);
        tovraDestroy(net);
    }
    // The stride stays 160 bytes for every format. The default code 2 has three bytes per pixel,
    // so it uses 120 bytes of each row and the rest is padding.
    int compute(unsigned format = 2) {
        return tovraPoseEstimatorCompute(estimator, image.data(), 40 * 4, 40, 30, format);
    }
    TOVRANetwork* net = nullptr;
    TOVRAPoseEstimator* estimator = nullptr;
    // 4800 bytes, enough for 40 x 30 pixels of four bytes. One constant value makes the converted
    // image the same whatever the channel or row order, so a single expected file serves all
    // calls.
    std::vector<uint8_t> image = std::vector<uint8_t>(40 * 4 * 30, 128);
};

// Floats are compared exactly, so the numbers in the expected files need enough digits to parse
// back to the same values. The heat-map family must also leave z and derived at zero.
void expect_keypoint(const _TOVRAPoseEstimatorKeypoint& got, const Expected& want, size_t k) {
    EXPECT_EQ(got.x, want.x) << "keypoint " << k;
    EXPECT_EQ(got.y, want.y) << "keypoint " << k;
    EXPECT_EQ(got.score, want.score) << "keypoint " << k;
    EXPECT_EQ(got.z, 0.0f);
    EXPECT_EQ(got.derived, 0);
}

TEST(PoseRecords, LayoutSeenFromCMatchesCxx) {
    // The C side returns one sum, so a record whose size differs between the two languages shows
    // up here. For the face record, 68 keypoints of 20 bytes and a 4-byte score sum give 1364.
    EXPECT_EQ(pose_record_size_seen_from_c(), 404u + 1364u + 20u);
}

TEST(PoseEstimatorCreate, RefusesUnknownCodesAndNullArguments) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 1), 0);
    // These codes lie just outside the accepted groups 0 to 1 and 10 to 12.
    for (unsigned code : {2u, 9u, 13u}) {
        // A non-null start value, never dereferenced, proves that a refusal writes null to the
        // output instead of leaving it as it was.
        auto* estimator = reinterpret_cast<TOVRAPoseEstimator*>(&net);
        EXPECT_EQ(tovraCreatePoseEstimator(&estimator, net, code), -1) << code;
        EXPECT_EQ(estimator, nullptr) << code;
    }
    TOVRAPoseEstimator* estimator = nullptr;
    EXPECT_EQ(tovraCreatePoseEstimator(nullptr, net, 0), -1);
    EXPECT_EQ(tovraCreatePoseEstimator(&estimator, nullptr, 0), -1);
    // No model has been loaded at this point, so creation must not depend on weights.
    for (unsigned code : {0u, 1u, 10u, 11u, 12u}) {
        ASSERT_EQ(tovraCreatePoseEstimator(&estimator, net, code), 0) << code;
        EXPECT_NE(estimator, nullptr);
        tovraDestroyPoseEstimator(estimator);
    }
    tovraDestroy(net);
}

TEST(PoseEstimatorThreshold, AcceptsTheClosedUnitRangeOnly) {
    Rig rig(nullptr, 10);
    const tovra::openpose_postprocessing_config fresh;
    // The defaults keep fixed ratios to the pose threshold of 0.4: a quarter for the heat maps
    // (0.1) and an eighth for the fields (0.05). A new threshold of 1.0 gives 0.25 and 0.125
    // below.
    EXPECT_EQ(rig.estimator->config.heatmap_threshold, 0.1f);
    EXPECT_EQ(rig.estimator->config.paf_threshold, 0.05f);
    EXPECT_EQ(rig.estimator->config.pose_threshold, 0.4f);
    EXPECT_EQ(fresh.paf_sample_count, 10);
    EXPECT_EQ(fresh.paf_reject_count, 2);
    EXPECT_EQ(fresh.connection_threshold, 4);

    ASSERT_EQ(tovraPoseEstimatorSetThreshold(rig.estimator, 1.0f), 0);
    // NaN needs its own case because every ordered comparison with it is false, so a check for
    // values below 0 or above 1 would let it through. A refused value must leave all three
    // thresholds as the last accepted call set them.
    for (float bad : {1.0001f, -0.1f, std::nanf("")}) {
        EXPECT_EQ(tovraPoseEstimatorSetThreshold(rig.estimator, bad), -1) << bad;
        EXPECT_EQ(rig.estimator->config.pose_threshold, 1.0f);
        EXPECT_EQ(rig.estimator->config.heatmap_threshold, 0.25f);
        EXPECT_EQ(rig.estimator->config.paf_threshold, 0.125f);
    }
    EXPECT_EQ(tovraPoseEstimatorSetThreshold(nullptr, 0.5f), -1);
}

TEST(PoseEstimatorStatus, GettersAndComputeAnswerTheirStatuses) {
    Rig rig("body.onnx", 0);
    // A start value that no getter should produce, so the 1 read after the inference must have
    // been written by the call.
    unsigned count = 99;
    _TOVRAPoseEstimatorObjectPose pose{};
    _TOVRAPoseEstimatorObjectFace face{};
    // Before the network's first inference.
    EXPECT_EQ(tovraPoseEstimatorGetObjectCount(rig.estimator, &count), -7);
    EXPECT_EQ(tovraPoseEstimatorGetObjectPose(rig.estimator, &pose, 0, 1), -7);
    EXPECT_EQ(tovraPoseEstimatorGetObjectFace(rig.estimator, &face, 0, 1), -7);
    EXPECT_EQ(tovraPoseEstimatorGetObjectCount(nullptr, &count), -1);
    // The network has still run no inference, yet the answer is -1 and not -7: arguments are
    // checked before the state.
    EXPECT_EQ(tovraPoseEstimatorGetObjectCount(rig.estimator, nullptr), -1);

    ASSERT_EQ(rig.compute(), 0);
    ASSERT_EQ(tovraPoseEstimatorGetObjectCount(rig.estimator, &count), 0);
    EXPECT_EQ(count, 1u);

    struct Case {
        const char* what;
        int want;
        int got;
    };
    TOVRAPoseEstimator* e = rig.estimator;
    // Every call runs while this array is built, in the order written, so the refused computes at
    // the end come after the getters. The first two rows combine two errors to fix which one wins,
    // and the up-pose and hand getters answer -7 whatever their arguments.
    const Case cases[] = {
        {"pose version 2 beats a bad index", -3, tovraPoseEstimatorGetObjectPose(e, &pose, 5, 2)},
        {"face version 2 beats a bad index", -3, tovraPoseEstimatorGetObjectFace(e, &face, 5, 2)},
        {"pose index out of range", -1, tovraPoseEstimatorGetObjectPose(e, &pose, 1, 1)},
        {"no face records for a body code", -1, tovraPoseEstimatorGetObjectFace(e, &face, 0, 1)},
        {"null pose record", -1, tovraPoseEstimatorGetObjectPose(e, nullptr, 0, 1)},
        {"null estimator", -1, tovraPoseEstimatorGetObjectPose(nullptr, &pose, 0, 1)},
        {"up-pose", -7, tovraPoseEstimatorGetObjectUpPose(e, &pose, 0, 1)},
        {"hand", -7, tovraPoseEstimatorGetObjectHand(e, &pose, 0, 1)},
        {"up-pose without arguments", -7, tovraPoseEstimatorGetObjectUpPose(nullptr, nullptr, 0, 0)},
        {"null image", -1, tovraPoseEstimatorCompute(e, nullptr, 160, 40, 30, 2)},
        {"null estimator compute", -1, tovraPoseEstimatorCompute(nullptr, rig.image.data(), 160, 40, 30, 2)},
        {"image format 4", -1, rig.compute(4)},
        {"image format 18", -1, rig.compute(18)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // Every accepted format runs.
    for (unsigned format : {0u, 1u, 2u, 3u, 16u, 17u}) {
        EXPECT_EQ(rig.compute(format), 0) << format;
    }
}

TEST(PoseEstimatorStatus, RefusesForeignHandlesAndKeepsRecordsAfterAFailure) {
    Rig rig("body.onnx", 0);
    ASSERT_EQ(rig.compute(), 0);
    _TOVRAPoseEstimatorObjectPose before{};
    ASSERT_EQ(tovraPoseEstimatorGetObjectPose(rig.estimator, &before, 0, 1), 0);

    // The kind and the tag are changed one at a time and put back, so each -1 has a single cause.
    // The restored values also matter to the destructor of the rig, which would otherwise leave
    // the estimator alone.
    rig.net->kind = 2;
    EXPECT_EQ(rig.compute(), -1);
    rig.net->kind = 1;
    rig.estimator->tag = 4;
    EXPECT_EQ(rig.compute(), -1);
    tovraDestroyPoseEstimator(rig.estimator);  // a wrong tag: left alone
    rig.estimator->tag = 3;
    tovraDestroyPoseEstimator(nullptr);

    // A core call that fails leaves its detail; a pose failure clears it.
    _TOVRAShape shape{};
    // An input index that the network does not have, used to put a detail text in place for the
    // next steps to clear.
    EXPECT_NE(tovraGetInputShape(rig.net, &shape, 7), 0);
    EXPECT_STRNE(tovraGetErrorDetail(rig.net), "");
    EXPECT_EQ(rig.compute(5), -1);
    EXPECT_STREQ(tovraGetErrorDetail(rig.net), "");

    _TOVRAPoseEstimatorObjectPose after{};
    ASSERT_EQ(tovraPoseEstimatorGetObjectPose(rig.estimator, &after, 0, 1), 0);
    // Several refused computes lie between the two reads, so equal bytes show that a failure keeps
    // the last good records. Both records start zeroed because memcmp also compares any padding.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST(PoseEstimatorStatus, PassesCoreStatusesThrough) {
    Rig rig(nullptr, 0);
    EXPECT_EQ(rig.compute(), -7);  // no model: the input shape is refused
}

TEST(HeatmapFamily, BodyRecordFromNineteenMaps) {
    Rig rig("body.onnx", 0);
    ASSERT_EQ(rig.compute(), 0);
    const std::vector<Expected> want = read_expected("body.expected");
    ASSERT_EQ(want.size(), 19u);
    _TOVRAPoseEstimatorObjectPose pose{};
    ASSERT_EQ(tovraPoseEstimatorGetObjectPose(rig.estimator, &pose, 0, 1), 0);
    int found = 0;
    for (size_t k = 0; k < 19; ++k) {
        expect_keypoint(pose.keypoints[k], want[k], k);
        // The record's point count must equal the number of expected keypoints with a positive
        // score; a map with no value above the threshold is not counted.
        found += want[k].score > 0.0f ? 1 : 0;
    }
    EXPECT_EQ(pose.keypoints[5].score, 0.0f);  // a maximum of exactly 0.2
    // For a body, score_sum holds the score of keypoint 18 alone, not a total over the keypoints.
    EXPECT_EQ(pose.score_sum, want[18].score);
    EXPECT_EQ(pose.point_count, found);
    EXPECT_EQ(pose.object_id, 0);
    EXPECT_EQ(pose.orientation[1], 0.0f);
    EXPECT_EQ(pose.orientation[2], 0.0f);

    // Destroying the estimator leaves the network usable for plain inference.
    tovraDestroyPoseEstimator(rig.estimator);
    // Without this the destructor of the rig would destroy the estimator a second time.
    rig.estimator = nullptr;
    // Buffers are sized in floats but passed in bytes: 32 x 24 x 3 inputs are 9216 bytes, and 19
    // maps of 16 x 12 are 14592 bytes.
    std::vector<float> in(32 * 24 * 3), out(19 * 16 * 12);
    EXPECT_EQ(tovraPredict(rig.net, out.data(), static_cast<unsigned>(out.size() * 4), in.data(),
                           static_cast<unsigned>(in.size() * 4)), 0);
}

TEST(HeatmapFamily, FaceRecordFromSixtyEightMaps) {
    Rig rig("face.onnx", 1);
    ASSERT_EQ(rig.compute(), 0);
    unsigned count = 0;
    ASSERT_EQ(tovraPoseEstimatorGetObjectCount(rig.estimator, &count), 0);
    EXPECT_EQ(count, 1u);
    const std::vector<Expected> want = read_expected("face.expected");
    ASSERT_EQ(want.size(), 68u);
    _TOVRAPoseEstimatorObjectFace face{};
    ASSERT_EQ(tovraPoseEstimatorGetObjectFace(rig.estimator, &face, 0, 1), 0);
    for (size_t k = 0; k < 68; ++k) {
        expect_keypoint(face.keypoints[k], want[k], k);
    }
    EXPECT_EQ(face.keypoints[3].score, 0.0f);
    // Unlike the body record, the face record gets no score from its maps here.
    EXPECT_EQ(face.score_sum, 0.0f);
    _TOVRAPoseEstimatorObjectPose pose{};
    // Each family fills only its own kind of record; the getter for the other kind refuses even a
    // valid index.
    EXPECT_EQ(tovraPoseEstimatorGetObjectPose(rig.estimator, &pose, 0, 1), -1);
}

TEST(HeatmapFamily, RefusesNetworksItCannotRead) {
    struct Case {
        const char* model;
        unsigned algorithm;
    };
    // Eighteen maps for a body, nineteen for a face, a four-channel input.
    for (const Case& c : {Case{"body18.onnx", 0}, Case{"body.onnx", 1}, Case{"body_rgba.onnx", 0}}) {
        Rig rig(c.model, c.algorithm);
        EXPECT_EQ(rig.compute(), -9) << c.model;
        // The refusal must come before any record is stored, so a caller never finds a partly
        // filled result.
        EXPECT_TRUE(rig.estimator->poses.empty() && rig.estimator->faces.empty()) << c.model;
    }
}

TEST(DetectHeatmap, ThresholdTiesAndPositions) {
    std::vector<float> map(64 * 48, 0.0f);
    map[3 * 64 + 5] = 0.2f;
    // The limit is exclusive: a maximum of exactly 0.2 gives a keypoint that is zero in every
    // byte, position included.
    _TOVRAPoseEstimatorKeypoint k = tovra::detect_heatmap(map.data(), 64, 48);
    const _TOVRAPoseEstimatorKeypoint none{};
    EXPECT_EQ(std::memcmp(&k, &none, sizeof k), 0);

    map[3 * 64 + 5] = 0.2001f;
    k = tovra::detect_heatmap(map.data(), 64, 48);
    // Positions are the pixel's column and row divided by the map size, with no half-pixel shift:
    // 5 / 64 = 0.078125 and 3 / 48 = 0.0625.
    EXPECT_EQ(k.x, 5.0f / 64.0f);
    EXPECT_EQ(k.y, 3.0f / 48.0f);
    EXPECT_EQ(k.score, 0.2001f);

    map[3 * 64 + 40] = 0.2001f;  // same row, further right: loses
    map[10 * 64 + 1] = 0.2001f;  // lower row: loses
    k = tovra::detect_heatmap(map.data(), 64, 48);
    EXPECT_EQ(k.x, 5.0f / 64.0f);
    EXPECT_EQ(k.y, 3.0f / 48.0f);

    // A map without columns has no maximum, so the result is an empty keypoint and no position is
    // divided by the zero width.
    k = tovra::detect_heatmap(map.data(), 0, 48);
    EXPECT_EQ(k.score, 0.0f);
}

TEST(HeadYaw, FromNoseAndEyes) {
    struct Case {
        const char* what;
        float nose_x, left_x, right_x;
        float nose_score, eye_score, neck_score;
        float want;
    };
    // The yaw is the arcsine of the nose's offset from the midpoint of the eyes, over half their
    // distance. A nose at 0.55 between 0.4 and 0.6 gives asin(0.5); at 0.2 the ratio is -3,
    // clamped to -1, hence minus half pi.
    const float half_pi = static_cast<float>(std::asin(1.0));
    const Case cases[] = {
        {"nose at the midpoint", 0.5f, 0.4f, 0.6f, 1, 1, 1, 0.0f},
        {"nose right of it", 0.55f, 0.4f, 0.6f, 1, 1, 1, static_cast<float>(std::asin((0.55 - 0.5) / 0.1))},
        {"nose left, clamped", 0.2f, 0.4f, 0.6f, 1, 1, 1, -half_pi},
        {"eyes at one x, nose right", 0.6f, 0.5f, 0.5f, 1, 1, 1, half_pi},
        {"eyes at one x, nose left", 0.4f, 0.5f, 0.5f, 1, 1, 1, -half_pi},
        {"eyes and nose at one x", 0.5f, 0.5f, 0.5f, 1, 1, 1, 0.0f},
        {"no nose", 0.6f, 0.4f, 0.6f, 0, 1, 1, 0.0f},
        {"no eyes", 0.6f, 0.4f, 0.6f, 1, 0, 1, 0.0f},
        {"no neck", 0.6f, 0.4f, 0.6f, 1, 1, 0, 0.0f},
    };
    for (const Case& c : cases) {
        _TOVRAPoseEstimatorObjectPose pose{};
        // A start value outside the yaw's range, so the rows that expect 0 prove that the function
        // writes the zero itself.
        pose.orientation[0] = 7.0f;
        pose.keypoints[0].x = c.nose_x;
        pose.keypoints[0].score = c.nose_score;
        pose.keypoints[1].x = c.left_x;
        pose.keypoints[1].score = c.eye_score;
        pose.keypoints[2].x = c.right_x;
        pose.keypoints[2].score = c.eye_score;
        // The neck's position plays no part in the table; only its score is set, since a score of
        // zero for nose, eyes or neck makes the yaw 0.
        pose.keypoints[17].score = c.neck_score;
        tovra::set_head_yaw(pose);
        EXPECT_NEAR(pose.orientation[0], c.want, 1e-5f) << c.what;
    }
}

TEST(PoseImageInput, CoreConversionSamplesNearestPixelsInEveryFormat) {
    // The two forms the families convert with: RGB 0-1 and BGR 0-255, channel-first.
    // A 2 x 2 image; pixel (row r, column c) has red 10 + 40r + 20c,
    // green 100 + that, blue 200 + r + c.
    struct Format {
        unsigned code;
        unsigned bytes;
        bool blue_first;
        bool bottom_up;
    };
    for (const Format f : {Format{0, 4, false, false}, Format{1, 4, true, false}, Format{2, 3, false, false},
                           Format{3, 3, true, false}, Format{16, 4, false, true}, Format{17, 4, true, true}}) {
        // Three extra bytes per row, filled with 0xEE, make a converter that assumes packed rows
        // read wrong values. The strides are 11 and 9 bytes.
        const int stride = static_cast<int>(2 * f.bytes + 3);
        std::vector<uint8_t> src(static_cast<size_t>(stride) * 2, 0xEE);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                // Bottom-up formats store the last image row first, so image row 0 goes to stored
                // row 1 and the expected output stays the same for all six formats.
                const int stored_row = f.bottom_up ? 1 - r : r;
                uint8_t* px = src.data() + stored_row * stride + c * f.bytes;
                const uint8_t red = static_cast<uint8_t>(10 + 40 * r + 20 * c);
                const uint8_t blue = static_cast<uint8_t>(200 + r + c);
                px[0] = f.blue_first ? blue : red;
                px[1] = static_cast<uint8_t>(100 + red);
                px[2] = f.blue_first ? red : blue;
            }
        }
        // 4 x 3 from 2 x 2: columns 0,0,1,1 and rows 0,0,1.
        std::vector<float> rgb(4 * 3 * 3), bgr(4 * 3 * 3);
        ASSERT_EQ(tovraFormatConvert(rgb.data(), 4, 3, 1, 0, 2, src.data(), stride, 2, 2, f.code), 0);
        ASSERT_EQ(tovraFormatConvert(bgr.data(), 4, 3, 0, 0, 0, src.data(), stride, 2, 2, f.code), 0);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                const int sr = r * 2 / 3, sc = c / 2;
                const float red = 10.0f + 40 * sr + 20 * sc;
                const float blue = 200.0f + sr + sc;
                const size_t i = r * 4 + c;
                // Each plane holds 4 x 3 = 12 values, so the second starts at 12 and the third at
                // 24. Division by 255 rounds, hence the tolerant comparison; the unscaled values
                // below are small whole numbers and compare exactly. The last pixel comes from
                // source row 1, column 1: red 70, green 170, blue 202.
                EXPECT_FLOAT_EQ(rgb[i], red / 255.0f) << f.code;
                EXPECT_FLOAT_EQ(rgb[12 + i], (100 + red) / 255.0f) << f.code;
                EXPECT_FLOAT_EQ(rgb[24 + i], blue / 255.0f) << f.code;
                EXPECT_EQ(bgr[i], blue) << f.code;
                EXPECT_EQ(bgr[12 + i], 100 + red) << f.code;
                EXPECT_EQ(bgr[24 + i], red) << f.code;
            }
        }
    }
}

}  // namespace
