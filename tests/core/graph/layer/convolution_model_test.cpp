// Conv and ConvTranspose models through the C interface against torch in
// float64: every output element within a bound proportional to the number
// of products summed and the sum of their magnitudes, and the output shape.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/tovra.h"

namespace {

std::string path(const std::string& name) { return std::string(TOVRA_CONV_MODELS) + "/" + name; }

// Floats are taken as raw bytes in the machine's own order. The loop ends at the first short read,
// so a tail of fewer than four bytes is dropped. A file that can't be opened records a failure but
// still returns an empty vector.
std::vector<float> readFloats(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<float> v;
    for (float f; in.read(reinterpret_cast<char*>(&f), sizeof f);)
        v.push_back(f);
    return v;
}

struct Case {
    std::string name;
    unsigned terms = 0;
};

std::vector<Case> readCases() {
    std::ifstream in(path("cases.txt"));
    std::vector<Case> cases;
    // Stops at the first incomplete pair, so a name without its term count adds no case.
    for (Case c; in >> c.name >> c.terms;)
        cases.push_back(c);
    return cases;
}

class ConvolutionModel : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(ConvolutionModel, MatchesTorch) {
    const Case& c = std::get<0>(GetParam());
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, std::get<1>(GetParam())), 0);
    ASSERT_EQ(tovraOpenWeightFileA(net, path(c.name + ".onnx").c_str()), 0) << tovraGetErrorDetail(net);
    const std::vector<float> x = readFloats(c.name + ".x.bin"), want = readFloats(c.name + ".y.bin"),
                             bound = readFloats(c.name + ".bound.bin");
    // The extra last element keeps -7 as a guard; the size given to tovraPredict leaves it out.
    std::vector<float> y(want.size() + 1, -7.0f);
    // Both buffer sizes are in bytes, four for each float.
    ASSERT_EQ(tovraPredict(net, y.data(), static_cast<unsigned>(want.size() * 4), x.data(),
                           static_cast<unsigned>(x.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    // With 9 terms and a bound of 10 the tolerance is 11 * 1.2e-7 * 10, about 1.3e-5. The added
    // 1e-30 keeps it above zero where the bound is 0.
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(y[i], want[i], (c.terms + 2) * 1.2e-7 * bound[i] + 1e-30) << c.name << " at " << i;
    EXPECT_EQ(y[want.size()], -7.0f);  // nothing written past the output

    std::ifstream shapeFile(path(c.name + ".shape.txt"));
    std::vector<unsigned> shape;
    for (unsigned v; shapeFile >> v;)
        shape.push_back(v);
    // The rank is fetched first because it sizes the array for the shape.
    unsigned dim = 0;
    ASSERT_EQ(tovraGetOutputDim(net, &dim), 0);
    ASSERT_EQ(dim, shape.size());
    std::vector<unsigned> got(dim);
    ASSERT_EQ(tovraGetOutputShapeND(net, got.data(), dim), 0);
    EXPECT_EQ(got, shape);
    tovraDestroy(net);
}

// Each case runs with 1 and with 4 as the last argument of tovraCreate, and the suffix keeps the
// two test names apart.
INSTANTIATE_TEST_SUITE_P(Torch, ConvolutionModel, testing::Combine(testing::ValuesIn(readCases()), testing::Values(1, 4)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& info) {
                             return std::get<0>(info.param).name + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
