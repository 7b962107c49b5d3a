// Whole networks of convolutions (a MobileNetV2 trunk with BatchNorm folded,
// a ResNet-50-shaped chain, a transposed-convolution decoder, a 1-D stack,
// an LSTM feeding a MatMul) through the C interface against torch, within
// 1e-3 of the output's largest magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "api/tovra.h"

namespace {

std::string path(const std::string& name) { return std::string(TOVRA_CONV_NETWORKS) + "/" + name; }

std::vector<float> readFloats(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<float> v;
    for (float f; in.read(reinterpret_cast<char*>(&f), sizeof f);)
        v.push_back(f);
    return v;
}

std::vector<std::string> readNames(const std::string& list) {
    std::ifstream in(path(list));
    std::vector<std::string> names;
    for (std::string n; in >> n;)
        names.push_back(n);
    return names;
}

// Opens and runs the network; false (with the detail) when it cannot be opened.
bool run(const std::string& name, std::vector<float>& y, std::string& detail, int& status) {
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, 0, 4), 0);
    status = tovraOpenWeightFileA(net, path(name + ".onnx").c_str());
    if (status != 0) {
        detail = tovraGetErrorDetail(net);
        tovraDestroy(net);
        return false;
    }
    const std::vector<float> x = readFloats(name + ".x.bin");
    y.assign(readFloats(name + ".y.bin").size(), 0.0f);
    EXPECT_EQ(tovraPredict(net, y.data(), static_cast<unsigned>(y.size() * 4), x.data(),
                           static_cast<unsigned>(x.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    tovraDestroy(net);
    return true;
}

void expectClose(const std::string& name, const std::vector<float>& y) {
    const std::vector<float> want = readFloats(name + ".y.bin");
    float largest = 0.0f;
    for (float v : want)
        largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 0.0f) << name;
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(y[i], want[i], 1e-3f * largest) << name << " at " << i;
}

class ConvolutionNetwork : public testing::TestWithParam<std::string> {};

TEST_P(ConvolutionNetwork, MatchesTorch) {
    std::vector<float> y;
    std::string detail;
    int status = 0;
    ASSERT_TRUE(run(GetParam(), y, detail, status)) << status << " " << detail;
    expectClose(GetParam(), y);
}

INSTANTIATE_TEST_SUITE_P(Torch, ConvolutionNetwork, testing::ValuesIn(readNames("networks.txt")),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// torchvision's resnet18 and mobilenet_v2 whole: they wait for operators
// that are not built yet and say which.
class FullNetwork : public testing::TestWithParam<std::string> {};

TEST_P(FullNetwork, MatchesTorchOnceItsOperatorsExist) {
    std::vector<float> y;
    std::string detail;
    int status = 0;
    if (!run(GetParam(), y, detail, status)) {
        ASSERT_EQ(status, -9) << detail;
        GTEST_SKIP() << "waiting for an operator: " << detail;
    }
    expectClose(GetParam(), y);
}

INSTANTIATE_TEST_SUITE_P(Torchvision, FullNetwork, testing::ValuesIn(readNames("full.txt")),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
