// A product of an input and a per-channel scale read by a 1x1 convolution
// alone: where the convolution's kernel reads its input scaled (the AVX2 and
// AVX-512 pointwise members), the product hands it its operands. Every blob,
// the product's among them, keeps the bits of the run with fusion off;
// products read elsewhere, scales not per channel and memory modes that
// release intermediates are never handed over.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/chained_run.h"
#include "api/tovra.h"
#include "core/graph/layer/eltwise_layer.h"
#include "util/cpu_info.h"

namespace {

const std::string kFixtures = TOVRA_API_FIXTURES;

struct ScaledCase {
    const char* model;
    std::vector<unsigned> shape;
    // The product is read by the convolution alone, one scale a channel.
    bool handsOver;
    unsigned memoryMode;
    int threads;
    bool scaleFirst = false;
};

std::string caseName(const ::testing::TestParamInfo<ScaledCase>& info) {
    return std::string(info.param.model) + "_mode" + std::to_string(info.param.memoryMode) + "_threads" +
           std::to_string(info.param.threads);
}

struct Outcome {
    std::map<std::string, std::vector<float>> blobs;
    unsigned long long handed = 0;
};

Outcome runModel(const ScaledCase& c, bool fused) {
    Outcome result;
    const unsigned long long before = tovra::core::EltwiseLayer::test_handedCount();
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, 0, c.threads), 0);
    if (!net)
        return result;
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    EXPECT_EQ(tovraSetMemoryMode(net, c.memoryMode), 0) << detail();
    if (!fused) {
        EXPECT_EQ(tovraDisableLayerFusion(net), 0) << detail();
    }
    const std::string model = kFixtures + "/scaled_" + c.model;
    EXPECT_EQ(tovraOpenWeightFileA(net, (model + ".onnx").c_str()), 0) << detail();
    const std::vector<float> input = chaintest::readFloatFile(model + "_input.bin");
    unsigned in = 0;
    EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &in, 0), 0);
    EXPECT_EQ(tovraSetInputBlobShapeND(net, c.shape.data(), unsigned(c.shape.size()), in), 0) << detail();
    // The first inference makes the kernels; the later ones hand over.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tovraSetInputBlobData(net, input.data(), unsigned(input.size() * sizeof(float)), in), 0)
            << detail();
        EXPECT_EQ(tovraUpdate(net), 0) << detail();
    }
    for (const char* name : {"x", "s", "y", "z"}) {
        unsigned b = 0;
        EXPECT_EQ(tovraFindBlobIndexByName(net, &b, name), 0) << name;
        std::vector<float>& values = result.blobs[name];
        // Memory mode 4 releases the intermediates.
        if (chaintest::readBlobValues(net, b, values) != 0)
            values.clear();
    }
    tovraDestroy(net);
    result.handed = tovra::core::EltwiseLayer::test_handedCount() - before;
    return result;
}

class ScaledInput : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledInput, KeepsTheBitsOfTheSeparateProduct) {
    const ScaledCase& c = GetParam();
    const Outcome plain = runModel(c, false);
    const Outcome fused = runModel(c, true);
    EXPECT_EQ(plain.handed, 0u);
    const tovra::CpuFeature::IsaLevel level = tovra::Util::CPUInfo::getInstance().bestLevel();
    const bool scales = level == tovra::CpuFeature::IsaLevel::Avx2 || level == tovra::CpuFeature::IsaLevel::Avx512;
    if (c.handsOver && scales)
        EXPECT_GT(fused.handed, 0u);
    else
        EXPECT_EQ(fused.handed, 0u);
    for (const auto& blob : plain.blobs) {
        const std::vector<float>& got = fused.blobs.at(blob.first);
        ASSERT_EQ(got.size(), blob.second.size()) << blob.first;
        EXPECT_EQ(std::memcmp(got.data(), blob.second.data(), got.size() * sizeof(float)), 0) << blob.first;
    }
    // The product against the float products of its operands.
    const std::vector<float>& x = fused.blobs.at("x");
    const std::vector<float>& s = fused.blobs.at("s");
    const std::vector<float>& y = fused.blobs.at("y");
    if (y.empty() || !c.handsOver)
        return;
    ASSERT_EQ(y.size(), x.size());
    const size_t plane = x.size() / s.size();
    for (size_t i = 0; i < y.size(); ++i) {
        const float scale = s[i / plane];
        const float want = c.scaleFirst ? scale * x[i] : x[i] * scale;
        ASSERT_EQ(std::memcmp(&y[i], &want, sizeof(float)), 0) << "element " << i;
    }
}

const ScaledCase kCases[] = {
    {"walk", {1, 48, 55, 57}, true, 0, 1},
    {"walk", {1, 48, 55, 57}, true, 0, 8},
    {"scale_first", {1, 72, 55, 57}, true, 0, 1, true},
    {"scale_first", {1, 72, 55, 57}, true, 0, 8, true},
    {"blocks", {1, 288, 10, 10}, true, 0, 1},
    {"blocks", {1, 288, 10, 10}, true, 0, 8},
    {"batch2", {2, 48, 9, 15}, true, 0, 1},
    {"batch2", {2, 48, 9, 15}, true, 0, 8},
    {"narrow28", {1, 144, 28, 28}, true, 0, 1},
    {"narrow28", {1, 144, 28, 28}, true, 0, 8},
    {"tile_rows", {1, 96, 14, 14}, true, 0, 1},
    // On a pool, 14x14 planes keep the separate product.
    {"tile_rows", {1, 96, 14, 14}, false, 0, 8},
    {"walk", {1, 48, 55, 57}, false, 4, 1},
    {"second_reader", {1, 48, 55, 57}, false, 0, 1},
    {"per_position", {1, 48, 55, 57}, false, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScaledInput, ::testing::ValuesIn(kCases), caseName);

}  // namespace
