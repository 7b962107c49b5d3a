// The comparison every Vulkan test of a model uses: the model run on the CPU
// environment and on each Vulkan environment through the C interface, the
// outputs compared with max|got - ref| <= tolerance * max(1, max|ref|)
// (1e-4 on FP32 environments, 2e-2 on FP16 ones unless a case says why not).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/tovra.h"

namespace tovra {
namespace test {
namespace vulkan {

struct VulkanEnvironment {
    int id;
    std::string name;
    bool fp16;
};

// The environments the core made of the Vulkan module beside the program.
inline std::vector<VulkanEnvironment> vulkanEnvironments() {
    std::vector<VulkanEnvironment> found;
    int count = 0;
    if (tovraGetEnvironmentCount(&count) != 0)
        return found;
    for (int i = 0; i < count; ++i) {
        _TOVRAEnvironment* env = nullptr;
        if (tovraGetEnvironment(&env, static_cast<unsigned>(i), 2) != 0 || env->name == nullptr)
            continue;
        const std::string name = env->name;
        if (name.rfind("ZizivoVUD-", 0) == 0)
            found.push_back({env->id, name, (env->props & 2) != 0});
    }
    return found;
}

struct ModelInput {
    std::vector<unsigned> shape;
    std::vector<float> values;
};

struct ModelRun {
    std::vector<std::vector<float>> outputs;
    std::string summary;
};

// The SPIR-V cache folder that scripts/test.sh shares among the tests of a
// run (TOVRA_VULKAN_SPV_CACHE), handed to the modules once per process.
inline void useSharedShaderCache() {
    static const bool once = [] {
        const char* folder = std::getenv("TOVRA_VULKAN_SPV_CACHE");
        if (folder != nullptr && *folder != '\0') {
            EXPECT_EQ(tovraSetTemporaryCachePathA(folder), 0) << folder;
        }
        return true;
    }();
    (void)once;
}

// One inference of the model on the environment; failures are test failures.
inline ModelRun runModel(const std::string& model, int envId, const std::vector<ModelInput>& inputs) {
    useSharedShaderCache();
    ModelRun run;
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, envId, 1), 0) << "environment " << envId;
    if (net == nullptr)
        return run;
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    EXPECT_EQ(tovraOpenWeightFileA(net, model.c_str()), 0) << detail();
    for (size_t i = 0; i < inputs.size(); ++i) {
        unsigned blob = 0;
        EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &blob, static_cast<unsigned>(i)), 0) << detail();
        EXPECT_EQ(tovraSetInputBlobShapeND(net, inputs[i].shape.data(), static_cast<unsigned>(inputs[i].shape.size()),
                                           blob),
                  0)
            << detail();
        EXPECT_EQ(tovraSetInputBlobData(net, inputs[i].values.data(),
                                        static_cast<unsigned>(inputs[i].values.size() * sizeof(float)), blob),
                  0)
            << detail();
    }
    EXPECT_EQ(tovraUpdate(net), 0) << detail();
    unsigned outputs = 0;
    EXPECT_EQ(tovraGetOutputBlobCount(net, &outputs), 0);
    for (unsigned o = 0; o < outputs; ++o) {
        unsigned blob = 0, dim = 0;
        EXPECT_EQ(tovraGetBlobIndexByOutputIndex(net, &blob, o), 0);
        EXPECT_EQ(tovraGetBlobDim(net, &dim, blob), 0);
        std::vector<unsigned> shape(dim + 1, 0);
        EXPECT_EQ(tovraGetBlobShapeND(net, shape.data(), dim, blob), 0);
        size_t count = 1;
        for (unsigned d = 0; d < dim; ++d)
            count *= shape[d];
        std::vector<float> values(count);
        EXPECT_EQ(tovraGetBlobData(net, values.data(), static_cast<unsigned>(count * sizeof(float)), blob), 0)
            << detail();
        run.outputs.push_back(std::move(values));
    }
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) == 0 && length > 0) {
        std::vector<char> text(length + 1, '\0');
        if (tovraSummary(net, text.data(), length + 1) == 0)
            run.summary = text.data();
    }
    tovraDestroy(net);
    return run;
}

// max|got - ref| over max(1, max|ref|).
inline double relativeMaxError(const std::vector<float>& got, const std::vector<float>& ref) {
    double scale = 1.0, worst = 0.0;
    for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
        scale = std::max(scale, std::fabs(double(ref[i])));
        const double d = std::fabs(double(got[i]) - double(ref[i]));
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);
    }
    return worst / scale;
}

// Runs the model on the CPU and on every Vulkan environment and compares.
// Returns the runs on the Vulkan environments, for checks of their own.
inline std::vector<ModelRun> expectMatchesCpu(const std::string& model, const std::vector<ModelInput>& inputs,
                                              double fp32Tolerance = 1e-4, double fp16Tolerance = 2e-2) {
    const ModelRun reference = runModel(model, 0, inputs);
    std::vector<ModelRun> runs;
    const auto environments = vulkanEnvironments();
    EXPECT_FALSE(environments.empty()) << "no Vulkan environment";
    for (const auto& env : environments) {
        ModelRun run = runModel(model, env.id, inputs);
        EXPECT_EQ(run.outputs.size(), reference.outputs.size()) << env.name;
        for (size_t o = 0; o < run.outputs.size() && o < reference.outputs.size(); ++o) {
            EXPECT_EQ(run.outputs[o].size(), reference.outputs[o].size()) << env.name << " output " << o;
            EXPECT_LE(relativeMaxError(run.outputs[o], reference.outputs[o]),
                      env.fp16 ? fp16Tolerance : fp32Tolerance)
                << env.name << " output " << o;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
