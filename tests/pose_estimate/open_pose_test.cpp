// Person assembly on hand-made connections, and the part-affinity-field
// family end to end through the core on generated models of two persons.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pose_estimate/tovra_pose_estimate.h"
#include "pose_estimate/tovra_pose_estimator.h"
#include "pose_estimate/tovra_pose_estimator_open_pose.h"
#include "util/exceptions.h"

namespace {

using tovra::body_part_pair;
using tovra::BodyPartPairLists;
using tovra::detected_body_part;
using Pose = _TOVRAPoseEstimatorObjectPose;

std::string fixture(const std::string& name) {
    return std::string(TOVRA_POSE_FIXTURES) + "/" + name;
}

// Connection lists built row by row; candidates are (id, x, y) with score 0.5,
// connections score 0.25 and take the next id.
struct Connections {
    BodyPartPairLists lists = BodyPartPairLists(tovra::kOpenPosePairRows);
    int32_t next = 0;
    void add(int row, detected_body_part start, detected_body_part end) {
        lists[row].push_back(body_part_pair{next++, row, start, end, 0.25f});
    }
};

detected_body_part part(int32_t id, int32_t x, int32_t y) {
    return detected_body_part{id, x, y, 0.5f};
}

TEST(AssemblePoses, BodyCentreOutputOrderAndNormalisation) {
    // Neck 0 (320, 100), right shoulder 1, left shoulder 2, right hip 3,
    // left hip 4, nose 5: five connections from the neck.
    Connections c;
    const detected_body_part neck = part(0, 320, 100);
    c.add(0, neck, part(1, 290, 110));
    c.add(1, neck, part(2, 350, 110));
    c.add(6, neck, part(3, 300, 260));
    c.add(9, neck, part(4, 340, 260));
    c.add(12, neck, part(5, 320, 60));
    std::vector<Pose> records;
    ASSERT_EQ(tovra::assemble_poses(c.lists, 640, 480, tovra::openpose_postprocessing_config{}, records), 0);
    ASSERT_EQ(records.size(), 1u);
    const Pose& p = records[0];
    EXPECT_EQ(p.object_id, 0);
    EXPECT_EQ(p.point_count, 6);
    EXPECT_NEAR(p.score_sum, 6 * 0.5f + 5 * 0.25f, 1e-6f);
    struct Slot {
        int slot;
        float x, y;
    };
    // Output slots: 0 nose, 5/6 left/right shoulder, 11/12 left/right hip, 17 neck.
    for (const Slot s : {Slot{0, 320, 60}, Slot{6, 290, 110}, Slot{5, 350, 110}, Slot{12, 300, 260},
                         Slot{11, 340, 260}, Slot{17, 320, 100}}) {
        EXPECT_FLOAT_EQ(p.keypoints[s.slot].x, s.x / 640.0f) << s.slot;
        EXPECT_FLOAT_EQ(p.keypoints[s.slot].y, s.y / 480.0f) << s.slot;
        EXPECT_EQ(p.keypoints[s.slot].score, 0.5f) << s.slot;
        EXPECT_EQ(p.keypoints[s.slot].derived, 0) << s.slot;
    }
    EXPECT_EQ(p.keypoints[1].score, 0.0f);  // no eyes
    EXPECT_EQ(p.keypoints[1].x, 0.0f);
    EXPECT_NEAR(p.keypoints[18].x, 0.5, 1e-6);
    EXPECT_NEAR(p.keypoints[18].y, 620.0 / 1440.0, 1e-6);
    EXPECT_EQ(p.keypoints[18].score, 0.5f);
    EXPECT_EQ(p.keypoints[18].derived, 1);
    for (const auto& list : c.lists) {
        EXPECT_TRUE(list.empty());  // consumed
    }
}

TEST(AssemblePoses, AcceptsMoreThanFourConnectionsWithEnoughScore) {
    struct Case {
        const char* what;
        int connections;
        float pose_threshold;
        size_t records;
    };
    // Five connections sum 6 * 0.5 + 5 * 0.25 = 4.25.
    for (const Case k : {Case{"four connections", 4, 0.0f, 0}, Case{"five connections", 5, 0.4f, 1},
                         Case{"five, score sum 4.25 at the threshold", 5, 4.25f, 1},
                         Case{"five, score sum below the threshold", 5, 4.26f, 0}}) {
        Connections c;
        const detected_body_part neck = part(0, 320, 100);
        const int rows[] = {0, 1, 6, 9, 12};
        for (int i = 0; i < k.connections; ++i) {
            c.add(rows[i], neck, part(i + 1, 300 + 10 * i, 200));
        }
        tovra::openpose_postprocessing_config config;
        config.pose_threshold = k.pose_threshold;
        std::vector<Pose> records(3);  // a previous run's records are replaced
        ASSERT_EQ(tovra::assemble_poses(c.lists, 640, 480, config, records), 0) << k.what;
        EXPECT_EQ(records.size(), k.records) << k.what;
    }
}

TEST(AssemblePoses, RightEarReachedTwiceIsCountedTwice) {
    // Neck 0, right shoulder 1, nose 2, right eye 3, right ear 4.
    Connections c;
    const detected_body_part neck = part(0, 320, 100), shoulder = part(1, 290, 110), nose = part(2, 320, 60),
                             eye = part(3, 310, 50), ear = part(4, 300, 55);
    c.add(0, neck, shoulder);
    c.add(12, neck, nose);
    c.add(13, nose, eye);
    c.add(14, eye, ear);
    c.add(17, shoulder, ear);
    std::vector<Pose> records;
    ASSERT_EQ(tovra::assemble_poses(c.lists, 640, 480, tovra::openpose_postprocessing_config{}, records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].point_count, 6);
    EXPECT_NEAR(records[0].score_sum, 6 * 0.5f + 5 * 0.25f, 1e-6f);
    EXPECT_FLOAT_EQ(records[0].keypoints[4].x, 300.0f / 640.0f);  // output slot of the right ear
}

TEST(AssemblePoses, PersonsInAcceptanceOrderAndStrayConnectionsDropped) {
    // Person A from the first connection of row 0, person B from the second;
    // a lone row-19 connection joins neither and forms a third, rejected person.
    Connections c;
    for (int person = 0; person < 2; ++person) {
        const int32_t base = person * 10;
        const detected_body_part neck = part(base, 100 + 300 * person, 100);
        const int rows[] = {0, 1, 6, 9, 12};
        for (int i = 0; i < 5; ++i) {
            c.add(rows[i], neck, part(base + i + 1, 80 + 300 * person + 10 * i, 200));
        }
    }
    std::vector<Pose> records;
    ASSERT_EQ(tovra::assemble_poses(c.lists, 640, 480, tovra::openpose_postprocessing_config{}, records), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].object_id, 0);
    EXPECT_EQ(records[1].object_id, 1);
    EXPECT_FLOAT_EQ(records[0].keypoints[17].x, 100.0f / 640.0f);
    EXPECT_FLOAT_EQ(records[1].keypoints[17].x, 400.0f / 640.0f);

    // No connections: no records.
    Connections none;
    EXPECT_EQ(tovra::assemble_poses(none.lists, 640, 480, tovra::openpose_postprocessing_config{}, records), 0);
    EXPECT_TRUE(records.empty());
}

TEST(AssemblePoses, ConnectionMissingFromItsRowIsAnInvalidState) {
    Connections c;
    c.add(0, part(0, 1, 1), part(1, 5, 5));
    c.add(1, part(0, 1, 1), part(2, 9, 9));
    c.lists[1][0].row = 0;  // filed under the wrong row
    std::vector<Pose> records(1);
    EXPECT_THROW(tovra::assemble_poses(c.lists, 640, 480, tovra::openpose_postprocessing_config{}, records),
                 tovra::Util::Exceptions::TovraInvalidState);
    EXPECT_EQ(records.size(), 1u);  // kept
}

// A network on the plain CPU with one model and an estimator of `code`.
struct PafRig {
    PafRig(const char* model, unsigned code) {
        EXPECT_EQ(tovraCreate(&net, 0, 1), 0);
        EXPECT_EQ(tovraOpenWeightFileA(net, fixture(model).c_str()), 0) << tovraGetErrorDetail(net);
        EXPECT_EQ(tovraCreatePoseEstimator(&estimator, net, code), 0);
    }
    ~PafRig() {
        tovraDestroyPoseEstimator(estimator);
        tovraDestroy(net);
    }
    int compute(unsigned width, unsigned height) {
        image.assign(static_cast<size_t>(width) * height * 3, 0);
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>(i * 7);
        }
        return tovraPoseEstimatorCompute(estimator, image.data(), width * 3, width, height, TOVRA_IMAGE_FORMAT_RGB);
    }
    std::vector<Pose> records() {
        unsigned count = 0;
        EXPECT_EQ(tovraPoseEstimatorGetObjectCount(estimator, &count), 0);
        std::vector<Pose> out(count);
        for (unsigned i = 0; i < count; ++i) {
            EXPECT_EQ(tovraPoseEstimatorGetObjectPose(estimator, &out[i], i, 1), 0);
        }
        return out;
    }
    _TOVRAShape input() {
        _TOVRAShape shape{};
        EXPECT_EQ(tovraGetInputShape(net, &shape, 1), 0);
        return shape;
    }
    TOVRANetwork* net = nullptr;
    TOVRAPoseEstimator* estimator = nullptr;
    std::vector<uint8_t> image;
};

struct CodeCase {
    const char* name;
    const char* model;
    unsigned code;
    float tolerance;
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PafFamily : public testing::TestWithParam<CodeCase> {};

TEST_P(PafFamily, TwoPersonsFromGeneratedMaps) {
    const CodeCase& k = GetParam();
    // The expected keypoints of both persons, 19 "x y" lines each.
    std::ifstream in(fixture("paf.expected"));
    std::vector<float> want;
    for (float v = 0; in >> v;) {
        want.push_back(v);
    }
    ASSERT_EQ(want.size(), 2u * 19 * 2);

    PafRig rig(k.model, k.code);
    ASSERT_EQ(rig.compute(224, 176), 0) << tovraGetErrorDetail(rig.net);
    std::vector<Pose> got = rig.records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].object_id, got[1].object_id);
    EXPECT_EQ(got[0].object_id + got[1].object_id, 1);
    // Match the persons by the neck's column.
    std::sort(got.begin(), got.end(), [](const Pose& a, const Pose& b) { return a.keypoints[17].x < b.keypoints[17].x; });
    for (size_t p = 0; p < 2; ++p) {
        const Pose& pose = got[p];
        for (size_t s = 0; s < 19; ++s) {
            const float* w = &want[(p * 19 + s) * 2];
            EXPECT_NEAR(pose.keypoints[s].x, w[0], k.tolerance) << "person " << p << " slot " << s;
            EXPECT_NEAR(pose.keypoints[s].y, w[1], k.tolerance) << "person " << p << " slot " << s;
            EXPECT_NEAR(pose.keypoints[s].score, 1.0f, 1e-5f) << "person " << p << " slot " << s;
            EXPECT_EQ(pose.keypoints[s].derived, s == 18 ? 1 : 0);
        }
        // 18 parts, both ears reached twice; 20 candidate scores and 19 connections of 1.
        EXPECT_EQ(pose.point_count, 20);
        EXPECT_NEAR(pose.score_sum, 39.0f, 1e-3f);
        EXPECT_NEAR(pose.orientation[0], 0.0f, 1e-5f);  // nose between the eyes
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, PafFamily,
                         testing::Values(CodeCase{"image_size", "paf.onnx", 12, 1e-6f},
                                         CodeCase{"fixed_input", "paf4.onnx", 11, 1e-6f},
                                         CodeCase{"multi_scale", "paf.onnx", 10, 1e-6f}),
                         [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

TEST(PafFamilyInput, SizesTheNetworkInputPerCode) {
    {
        // The image size rounded up to multiples of 8; keypoints still by the image.
        PafRig rig("paf_empty.onnx", 12);
        ASSERT_EQ(rig.compute(641, 479), 0) << tovraGetErrorDetail(rig.net);
        const _TOVRAShape shape = rig.input();
        EXPECT_EQ(shape.x, 648u);
        EXPECT_EQ(shape.y, 480u);
        EXPECT_TRUE(rig.records().empty());
    }
    {
        // Four scales; the last, 2 x 368 / 480 of the image, stays in force.
        PafRig rig("paf_empty.onnx", 10);
        ASSERT_EQ(rig.compute(640, 480), 0) << tovraGetErrorDetail(rig.net);
        const _TOVRAShape shape = rig.input();
        EXPECT_EQ(shape.x, 984u);
        EXPECT_EQ(shape.y, 736u);
    }
}

TEST(PafFamilyInput, RefusesMapsAndInputsItCannotHold) {
    struct Case {
        const char* model;
        unsigned code;
    };
    for (const Case k : {Case{"paf_fields37.onnx", 12}, Case{"paf_heat18.onnx", 12}, Case{"paf_heat18.onnx", 10},
                         Case{"paf4_430.onnx", 11}}) {
        PafRig rig(k.model, k.code);
        EXPECT_EQ(rig.compute(64, 48), -9) << k.model << " code " << k.code;
        EXPECT_STREQ(tovraGetErrorDetail(rig.net), "");
    }
    PafRig rig("paf_empty.onnx", 12);
    EXPECT_EQ(rig.compute(0, 48), -1);
}

// Strides the conversion's int stride cannot hold or shorter than a row, and
// images whose work buffer does not fit in memory's sizes, are refused before
// any pixel is read.
TEST(PafFamilyInput, RefusesStridesAndImageSizesThatDoNotFit) {
    PafRig rig("paf_empty.onnx", 12);
    std::vector<uint8_t> image(64 * 3 * 48 + 64, 0);
    struct Case {
        const char* what;
        unsigned stride, width, height;
        int want;
    };
    for (const Case& c : {Case{"stride of 2^31", 0x80000000u, 64, 48, -1}, Case{"stride below a row", 64 * 3 - 1, 64, 48, -1},
                          Case{"stride 0", 0, 64, 48, -1},
                          Case{"work buffer past 64 bits", 700000000u * 3, 700000000u, 0xFFFFFFFFu, -1},
                          Case{"padded rows", 64 * 3 + 1, 64, 48, 0}}) {
        EXPECT_EQ(tovraPoseEstimatorCompute(rig.estimator, image.data(), c.stride, c.width, c.height,
                                            TOVRA_IMAGE_FORMAT_RGB),
                  c.want)
            << c.what;
    }
}

}  // namespace
