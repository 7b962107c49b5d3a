// Body-part peaks, the box smoothing and limb scoring on small synthetic maps
// with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pose_estimate/tovra_pose_estimator.h"
#include "pose_estimate/tovra_pose_estimator_open_pose.h"

namespace {

using tovra::body_part_pair;
using tovra::BodyPartLists;
using tovra::BodyPartPairLists;
using tovra::detected_body_part;

// Position p bounced off the edges of an axis of n samples one reflection at
// a time; an axis of one sample is constant.
int bounce(int p, int n) {
    if (n == 1) {
        return 0;
    }
    while (p < 0 || p >= n) {
        p = p < 0 ? -p : 2 * (n - 1) - p;
    }
    return p;
}

// The 25 x 25 box mean in double precision, rows first.
std::vector<double> box_reference(const std::vector<float>& map, int w, int h) {
    std::vector<double> across(map.size());
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            double sum = 0.0;
            for (int k = -12; k <= 12; ++k) {
                sum += map[r * w + bounce(c + k, w)];
            }
            across[r * w + c] = sum / 25.0;
        }
    }
    std::vector<double> out(map.size());
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            double sum = 0.0;
            for (int k = -12; k <= 12; ++k) {
                sum += across[bounce(r + k, h) * w + c];
            }
            out[r * w + c] = sum / 25.0;
        }
    }
    return out;
}

TEST(SmoothHeatMaps, BoxMeanWithMirroredEdgesOnLargeAndSmallMaps) {
    struct Case {
        int w, h;
    };
    for (const Case c : {Case{40, 30}, Case{8, 8}, Case{13, 1}, Case{1, 5}}) {
        const size_t plane = static_cast<size_t>(c.w) * c.h;
        std::vector<float> maps(plane * 19);
        for (size_t i = 0; i < maps.size(); ++i) {
            maps[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
        }
        const std::vector<float> got = tovra::smooth_heat_maps(maps.data(), c.w, c.h);
        ASSERT_EQ(got.size(), maps.size());
        for (int m : {0, 7, 18}) {
            const std::vector<float> one(maps.begin() + m * plane, maps.begin() + (m + 1) * plane);
            const std::vector<double> want = box_reference(one, c.w, c.h);
            for (size_t i = 0; i < plane; ++i) {
                ASSERT_NEAR(got[m * plane + i], want[i], 1e-5) << c.w << "x" << c.h << " map " << m << " at " << i;
            }
        }
    }
}

TEST(BodyPartPeaks, SinglePixelIsAPeakUnsmoothedOnlyAndFlatTopsGiveEveryPixel) {
    const unsigned w = 64, h = 48;
    const size_t plane = w * h;
    std::vector<float> maps(plane * 19, 0.0f);
    maps[0 * plane + 10 * w + 20] = 0.5f;  // nose: one bright pixel
    for (unsigned r = 10; r < 40; ++r) {    // neck: a broad blob
        for (unsigned c = 30; c < 60; ++c) {
            maps[1 * plane + r * w + c] = 0.8f;
        }
    }
    for (unsigned r : {5u, 6u}) {  // right shoulder: a flat 2 x 2 top
        for (unsigned c : {7u, 8u}) {
            maps[2 * plane + r * w + c] = 0.3f;
        }
    }
    const BodyPartLists raw = tovra::find_body_part_peaks(maps.data(), maps.data(), w, h, 0.1f);
    ASSERT_EQ(raw[0].size(), 1u);
    EXPECT_EQ(raw[0][0].x, 20);
    EXPECT_EQ(raw[0][0].y, 10);
    EXPECT_EQ(raw[0][0].score, 0.5f);
    EXPECT_EQ(raw[0][0].id, 0);
    ASSERT_EQ(raw[2].size(), 4u);
    const int expected[4][2] = {{7, 5}, {8, 5}, {7, 6}, {8, 6}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(raw[2][i].x, expected[i][0]);
        EXPECT_EQ(raw[2][i].y, expected[i][1]);
        // Ids run over the whole search: part, then row, then column.
        EXPECT_EQ(raw[2][i].id, static_cast<int32_t>(1 + raw[1].size() + i));
    }

    const std::vector<float> smoothed = tovra::smooth_heat_maps(maps.data(), w, h);
    const BodyPartLists soft = tovra::find_body_part_peaks(smoothed.data(), maps.data(), w, h, 0.1f);
    EXPECT_TRUE(soft[0].empty());
    ASSERT_FALSE(soft[1].empty());
    EXPECT_EQ(soft[1][0].score, maps[1 * plane + soft[1][0].y * w + soft[1][0].x]);  // unsmoothed score
}

// A threshold of 0 makes every pixel of a flat map a peak: each part keeps
// only its strongest peaks, in scan order, with ids running on.
TEST(BodyPartPeaks, PeaksPerPartAreBoundedByTheStrongest) {
    const unsigned w = 40, h = 30;
    const size_t plane = w * h;
    std::vector<float> search(plane * 19, 0.0f);
    std::vector<float> score(plane * 19, 0.0f);
    // Part 3: distinct scores, the strongest spread over the map.
    for (size_t i = 0; i < plane; ++i) {
        score[3 * plane + i] = static_cast<float>((i * 37) % plane) / static_cast<float>(plane);
    }
    const BodyPartLists parts = tovra::find_body_part_peaks(search.data(), score.data(), w, h, 0.0f);
    int32_t id = 0;
    for (size_t b = 0; b < parts.size(); ++b) {
        ASSERT_EQ(parts[b].size(), tovra::kOpenPoseMaxPeaksPerPart) << "part " << b;
        for (size_t k = 0; k < parts[b].size(); ++k) {
            EXPECT_EQ(parts[b][k].id, id++);
            if (k > 0) {
                EXPECT_LT(parts[b][k - 1].y * int32_t(w) + parts[b][k - 1].x, parts[b][k].y * int32_t(w) + parts[b][k].x)
                    << "part " << b << " not in scan order";
            }
        }
    }
    // All scores equal: the first pixels in scan order stay.
    EXPECT_EQ(parts[0].back().y * int32_t(w) + parts[0].back().x, int32_t(tovra::kOpenPoseMaxPeaksPerPart) - 1);
    // Distinct scores: exactly those above the 128th strongest.
    const float cut = static_cast<float>(plane - tovra::kOpenPoseMaxPeaksPerPart) / static_cast<float>(plane);
    for (const detected_body_part& p : parts[3]) {
        EXPECT_GE(p.score, cut);
    }
}

// Maps 4 wide and 480 high; the neck-to-right-shoulder limb (row 0) runs down
// column 1, where its field (planes 12 x, 13 y) points down.
struct LimbRig {
    static constexpr unsigned w = 4, h = 480;
    std::vector<float> fields = std::vector<float>(38 * w * h, 0.0f);
    BodyPartLists parts = BodyPartLists(18);
    tovra::openpose_postprocessing_config config;
    LimbRig() {
        for (unsigned r = 0; r < h; ++r) {
            fields[13 * w * h + r * w + 1] = 1.0f;
        }
    }
    void add(int part, int32_t id, int32_t x, int32_t y) { parts[part].push_back(detected_body_part{id, x, y, 1.0f}); }
    BodyPartPairLists pairs() {
        BodyPartPairLists out;
        tovra::create_body_parts_pairs(_TOVRAShape{w, h, 38, 1, 4}, fields.data(), parts, out, config);
        EXPECT_EQ(out.size(), 19u);
        return out;
    }
};

TEST(LimbConnections, LongLimbsArePenalisedAndSelectionKeepsTheBestPerEnd) {
    struct Case {
        const char* what;
        int length;
        float want;
    };
    for (const Case c : {Case{"300 px in 480-high maps", 300, 0.8f}, Case{"200 px", 200, 1.0f}}) {
        LimbRig rig;
        rig.add(1, 0, 1, 10);
        rig.add(2, 1, 1, 10 + c.length);
        const BodyPartPairLists pairs = rig.pairs();
        ASSERT_EQ(pairs[0].size(), 1u) << c.what;
        EXPECT_NEAR(pairs[0][0].score, c.want, 1e-6f) << c.what;
        EXPECT_EQ(pairs[0][0].id, 0);
        EXPECT_EQ(pairs[0][0].row, 0);
    }
    // One neck and two right shoulders: the shorter (unpenalised) limb wins,
    // and the limit of one stops the selection.
    LimbRig rig;
    rig.add(1, 0, 1, 10);
    rig.add(2, 1, 1, 310);
    rig.add(2, 2, 1, 210);
    rig.add(5, 3, 1, 10);  // left shoulder on the neck's pixel: norm 0, no limb
    const BodyPartPairLists pairs = rig.pairs();
    ASSERT_EQ(pairs[0].size(), 1u);
    EXPECT_EQ(pairs[0][0].end.id, 2);
    EXPECT_TRUE(pairs[1].empty());
}

TEST(LimbConnections, OneMissIsAcceptedAndTwoRejectTheLimb) {
    // Samples of a 200 px limb from row 10 fall on rows 10, 30, 50, ...
    struct Case {
        std::vector<unsigned> dark_rows;
        size_t connections;
        float score;
    };
    for (const Case& c : {Case{{}, 1, 1.0f}, Case{{30}, 1, 0.9f}, Case{{30, 50}, 0, 0.0f}}) {
        LimbRig rig;
        for (unsigned r : c.dark_rows) {
            rig.fields[13 * rig.w * rig.h + r * rig.w + 1] = 0.0f;
        }
        rig.add(1, 0, 1, 10);
        rig.add(2, 1, 1, 210);
        const BodyPartPairLists pairs = rig.pairs();
        ASSERT_EQ(pairs[0].size(), c.connections) << c.dark_rows.size() << " misses";
        if (c.connections == 1) {
            EXPECT_NEAR(pairs[0][0].score, c.score, 1e-6f);
        }
    }
}

TEST(LimbConnections, ConnectionNumbersRunAcrossRows) {
    LimbRig rig;
    // Row 6: neck to right hip, field planes 0 (x) and 1 (y).
    for (unsigned r = 0; r < rig.h; ++r) {
        rig.fields[1 * rig.w * rig.h + r * rig.w + 1] = 1.0f;
    }
    rig.add(1, 0, 1, 10);
    rig.add(2, 1, 1, 110);
    rig.add(8, 2, 1, 200);
    const BodyPartPairLists pairs = rig.pairs();
    ASSERT_EQ(pairs[0].size(), 1u);
    ASSERT_EQ(pairs[6].size(), 1u);
    EXPECT_EQ(pairs[0][0].id, 0);
    EXPECT_EQ(pairs[6][0].id, 1);
    EXPECT_EQ(pairs[6][0].start.id, 0);
    EXPECT_EQ(pairs[6][0].end.id, 2);
}

}  // namespace
