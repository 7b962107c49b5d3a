// The part-affinity-field run on a core whose input and output buffers cannot
// be referenced in place (-7, as a remote back end answers): this executable
// substitutes the two reference calls and counts the copies the run makes
// instead, through the real core's calls; it also records the input sizes the
// run requests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pose_estimate/tovra_pose_estimate.h"

namespace {

int g_refused = 0;
int g_data_reads = 0;
int g_data_writes = 0;
std::vector<std::pair<unsigned, unsigned>> g_requested_inputs;

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

TOVRA_API int tovraRefInputBlobBuffer(TOVRANetwork*, float**, unsigned int*, unsigned int) {
    ++g_refused;
    return -7;
}

TOVRA_API int tovraRefOutputBlobBuffer(TOVRANetwork*, float**, unsigned int*, unsigned int) {
    ++g_refused;
    return -7;
}

TOVRA_API int tovraGetBlobData(TOVRANetwork* net, void* dest, unsigned int dest_size, unsigned int blob_idx) {
    static const auto real = next_definition<int (*)(TOVRANetwork*, void*, unsigned, unsigned)>("tovraGetBlobData");
    ++g_data_reads;
    return real(net, dest, dest_size, blob_idx);
}

TOVRA_API int tovraSetInputBlobData(TOVRANetwork* net, const void* src, unsigned int src_size, unsigned int blob_idx) {
    static const auto real =
        next_definition<int (*)(TOVRANetwork*, const void*, unsigned, unsigned)>("tovraSetInputBlobData");
    ++g_data_writes;
    return real(net, src, src_size, blob_idx);
}

TOVRA_API int tovraSetInputShape(TOVRANetwork* net, const _TOVRAShape* shape, unsigned int version) {
    static const auto real =
        next_definition<int (*)(TOVRANetwork*, const _TOVRAShape*, unsigned)>("tovraSetInputShape");
    g_requested_inputs.emplace_back(shape->x, shape->y);
    return real(net, shape, version);
}

}  // extern "C"

namespace {

std::string fixture(const std::string& name) {
    return std::string(TOVRA_POSE_FIXTURES) + "/" + name;
}

TEST(PafCopyPath, GivesTheRecordsOfTheInPlaceRun) {
    std::ifstream in(fixture("paf.expected"));
    std::vector<float> want;
    for (float v = 0; in >> v;) {
        want.push_back(v);
    }
    ASSERT_EQ(want.size(), 2u * 19 * 2);
    struct Case {
        const char* model;
        unsigned code;
        int scales;
    };
    for (const Case k : {Case{"paf.onnx", 12, 1}, Case{"paf4.onnx", 11, 1}, Case{"paf.onnx", 10, 4}}) {
        g_refused = g_data_reads = g_data_writes = 0;
        TOVRANetwork* net = nullptr;
        TOVRAPoseEstimator* estimator = nullptr;
        ASSERT_EQ(tovraCreate(&net, 0, 1), 0);
        ASSERT_EQ(tovraOpenWeightFileA(net, fixture(k.model).c_str()), 0) << tovraGetErrorDetail(net);
        ASSERT_EQ(tovraCreatePoseEstimator(&estimator, net, k.code), 0);
        std::vector<uint8_t> image(224 * 176 * 3, 90);
        ASSERT_EQ(tovraPoseEstimatorCompute(estimator, image.data(), 224 * 3, 224, 176, TOVRA_IMAGE_FORMAT_RGB), 0)
            << k.model;
        // Per scale: the input written once, both outputs read once.
        EXPECT_EQ(g_refused, 3 * k.scales) << k.code;
        EXPECT_EQ(g_data_writes, k.scales) << k.code;
        EXPECT_EQ(g_data_reads, 2 * k.scales) << k.code;
        unsigned count = 0;
        ASSERT_EQ(tovraPoseEstimatorGetObjectCount(estimator, &count), 0);
        ASSERT_EQ(count, 2u) << k.code;
        std::vector<_TOVRAPoseEstimatorObjectPose> got(count);
        for (unsigned i = 0; i < count; ++i) {
            ASSERT_EQ(tovraPoseEstimatorGetObjectPose(estimator, &got[i], i, 1), 0);
        }
        std::sort(got.begin(), got.end(),
                  [](const auto& a, const auto& b) { return a.keypoints[17].x < b.keypoints[17].x; });
        for (size_t p = 0; p < 2; ++p) {
            for (size_t s = 0; s < 19; ++s) {
                EXPECT_NEAR(got[p].keypoints[s].x, want[(p * 19 + s) * 2], 1e-6f) << k.code << " " << p << " " << s;
                EXPECT_NEAR(got[p].keypoints[s].y, want[(p * 19 + s) * 2 + 1], 1e-6f) << k.code << " " << p << " " << s;
            }
        }
        tovraDestroyPoseEstimator(estimator);
        tovraDestroy(net);
    }
}

TEST(PafCopyPath, MultiScaleRequestsFourInputSizes) {
    TOVRANetwork* net = nullptr;
    TOVRAPoseEstimator* estimator = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 1), 0);
    ASSERT_EQ(tovraOpenWeightFileA(net, fixture("paf_empty.onnx").c_str()), 0) << tovraGetErrorDetail(net);
    ASSERT_EQ(tovraCreatePoseEstimator(&estimator, net, TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_MULTI_SCALE), 0);
    g_requested_inputs.clear();
    std::vector<uint8_t> image(640 * 480 * 4, 30);
    ASSERT_EQ(tovraPoseEstimatorCompute(estimator, image.data(), 640 * 4, 640, 480, TOVRA_IMAGE_FORMAT_BGRA), 0);
    // 640 x 0.5 x 368 / 480 = 245.33: truncated, then rounded up to 248.
    const std::vector<std::pair<unsigned, unsigned>> want = {{248, 184}, {496, 368}, {736, 552}, {984, 736}};
    EXPECT_EQ(g_requested_inputs, want);
    tovraDestroyPoseEstimator(estimator);
    tovraDestroy(net);
}

}  // namespace
