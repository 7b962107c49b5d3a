// GridSample as one-node model files read and built by the graph builder, fed
// the generated inputs and compared with torch's grid_sample (or a known
// answer), or refused with the expected status and detail; hostile points
// read only elements of X, and the split over threads changes no bit.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

const model_cases::Case& findCase(const std::vector<model_cases::Case>& cases, const std::string& name) {
    for (const auto& c : cases)
        if (c.name == name)
            return c;
    throw std::runtime_error("no case " + name);
}

// Output 0 of the case's first run at the given thread count.
std::vector<float> runOutput(const model_cases::Case& c, unsigned threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(static_cast<int>(threads));
    model_cases::ModelRun model(std::string(TOVRA_GRIDSAMPLE_MODELS) + "/" + c.name + ".onnx", instance);
    for (const auto& d : c.runs[0].inputs)
        model.graph->setInputShape(d.index, d.shape);
    for (const auto& d : c.runs[0].inputs)
        model.graph->setInput(d.index,
                              Tensor(d.shape, d.values.data(), static_cast<unsigned>(d.values.size()), instance));
    model.graph->infer();
    unsigned bytes = 0;
    const float* y = model.graph->getOutputBuffer(0, &bytes);
    return std::vector<float>(y, y + bytes / sizeof(float));
}

TEST(GridSampleModels, EveryCaseGivesTheReferenceOrItsRefusal) {
    model_cases::runAll(TOVRA_GRIDSAMPLE_MODELS, 79);
}

TEST(GridSampleModels, HostilePointsReadOnlyElementsOfTheInput) {
    const auto cases = model_cases::readCases(TOVRA_GRIDSAMPLE_MODELS);
    for (const char* mode : {"bilinear", "nearest", "bicubic"})
        for (int align : {0, 1}) {
            const std::string name = std::string("hostile_") + mode + "_align" + std::to_string(align);
            const model_cases::Case& c = findCase(cases, name);
            const std::vector<float>& x = c.runs[0].inputs[0].values;
            const std::vector<float> y = runOutput(c, 1);
            ASSERT_EQ(y.size(), 2u * 7u) << name;
            for (size_t i = 0; i < y.size(); ++i) {
                if (std::string(mode) == "nearest")
                    EXPECT_NE(std::find(x.begin(), x.end(), y[i]), x.end()) << name << " element " << i;
                else
                    EXPECT_FALSE(std::isinf(y[i])) << name << " element " << i;
            }
        }
}

TEST(GridSampleModels, ThreadCountsGiveTheSameBits) {
    const auto cases = model_cases::readCases(TOVRA_GRIDSAMPLE_MODELS);
    for (const char* mode : {"bilinear", "nearest", "bicubic"}) {
        const model_cases::Case& c = findCase(cases, std::string("large_") + mode + "_t1");
        const std::vector<float> one = runOutput(c, 1);
        ASSERT_GT(one.size(), 4096u * 4);
        for (unsigned threads : {3u, 8u}) {
            const std::vector<float> more = runOutput(c, threads);
            ASSERT_EQ(more.size(), one.size());
            EXPECT_EQ(std::memcmp(more.data(), one.data(), one.size() * sizeof(float)), 0)
                << mode << " at " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
