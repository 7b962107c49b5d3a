// Activation networks through the C interface on both Vulkan environments of
// the software device, against the CPU environment: every ONNX activation
// operator in one chain, run four times, in profile mode and in sequential mode
// (where the layers compute in place), a Caffe chain, and an int32 Clip that
// the half-precision environment leaves on the CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph.h"
#include "core/graph/layer/dnn_layer_base.h"
#include "dnn/vulkan/vulkan_compare.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_ACTIVATION_MODELS;
const std::vector<unsigned> kShape = {1, 6, 9, 11};
constexpr unsigned kSequentialMode = 8;

std::vector<float> chainInput() {
    std::ifstream in(kModels + "/chain_input.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(values.size(), 1u * 6 * 9 * 11);
    return values;
}

using Opener = std::function<int(TOVRANetwork*)>;

Opener onnx(const std::string& name) {
    const std::string path = kModels + "/" + name;
    return [path](TOVRANetwork* net) { return tovraOpenWeightFileA(net, path.c_str()); };
}

Opener caffe(const std::string& name) {
    const std::string description = kModels + "/" + name + ".prototxt", weights = kModels + "/" + name + ".caffemodel";
    return [=](TOVRANetwork* net) {
        const int status = tovraOpenStreamFileA(net, description.c_str());
        return status != 0 ? status : tovraOpenWeightFileA(net, weights.c_str());
    };
}

// Where a layer computed its last inference.
struct LayerState {
    std::string name, type;
    bool onModule = false;
    bool hasHandle = false;
    // The handle computes on the output alone, without a source.
    bool inPlace = false;
    // The handle of the previous inference is still the layer's; or, when
    // the layer has a new one, the old one is gone.
    bool keptHandle = false;
    bool staleHandleAlive = false;
    std::weak_ptr<dnn::DnnHandleInterface> handle;
};

// The reuse plan of sequential mode is recorded in the first two inferences
// and applied in the third: the fourth is the first to run on it unchanged.
constexpr int kInferences = 4;
constexpr int kFirstPlannedInference = 3;

struct Runs {
    // Output 0 and the layers' states after each inference.
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<LayerState>> layers;
    std::string summary;
};

std::vector<LayerState> layerStates(TOVRANetwork* net, const std::vector<LayerState>& previous) {
    std::vector<LayerState> states;
    if (!net->graph)
        return states;
    for (const auto& layer : net->graph->getLayerManager()) {
        auto* dnnLayer = dynamic_cast<core::DNNLayerBase*>(layer.get());
        if (dnnLayer == nullptr)
            continue;
        LayerState state;
        state.name = layer->getName();
        state.type = dnnLayer->_getLayerType();
        state.onModule = dnnLayer->isDnnMode();
        state.handle = dnnLayer->getDnnHandle();
        const std::shared_ptr<dnn::DnnHandleInterface> handle = state.handle.lock();
        state.hasHandle = handle != nullptr;
        if (states.size() < previous.size()) {
            const std::shared_ptr<dnn::DnnHandleInterface> before = previous[states.size()].handle.lock();
            state.keptHandle = before != nullptr && before == handle;
            state.staleHandleAlive = before != nullptr && before != handle;
        }
        // A handle keeps the memories it was made for: the output's, one per
        // parameter input (the inputs after the first) and the source's,
        // which an in-place handle has none of.
        state.inPlace = state.hasHandle && dnnLayer->dnnHandleMemories.size() == layer->getInputs().size();
        states.push_back(state);
    }
    return states;
}

// The inferences of the network on one environment, with the memory mode
// set before the model opens and the profile mode after; failures are test
// failures.
Runs runInferences(const Opener& open, int envId, const std::vector<float>& input, unsigned memoryMode = 0,
              bool profile = false) {
    useSharedShaderCache();
    Runs runs;
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, envId, 1), 0) << "environment " << envId;
    if (net == nullptr)
        return runs;
    auto detail = [&] { return std::string(tovraGetErrorDetail(net) ? tovraGetErrorDetail(net) : ""); };
    EXPECT_EQ(tovraSetMemoryMode(net, memoryMode), 0) << detail();
    EXPECT_EQ(open(net), 0) << detail();
    if (profile) {
        EXPECT_EQ(tovraSetProfileMode(net, 1), 0) << detail();
    }
    unsigned in = 0, out = 0;
    EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &in, 0), 0) << detail();
    EXPECT_EQ(tovraSetInputBlobShapeND(net, kShape.data(), static_cast<unsigned>(kShape.size()), in), 0) << detail();
    for (int inference = 0; inference < kInferences; ++inference) {
        const unsigned bytes = static_cast<unsigned>(input.size() * sizeof(float));
        EXPECT_EQ(tovraSetInputBlobData(net, input.data(), bytes, in), 0) << detail();
        EXPECT_EQ(tovraUpdate(net), 0) << detail();
        EXPECT_EQ(tovraGetBlobIndexByOutputIndex(net, &out, 0), 0) << detail();
        std::vector<float> values(input.size());
        EXPECT_EQ(tovraGetBlobData(net, values.data(), bytes, out), 0) << detail();
        runs.outputs.push_back(std::move(values));
        runs.layers.push_back(layerStates(net, runs.layers.empty() ? std::vector<LayerState>() : runs.layers.back()));
    }
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) == 0 && length > 0) {
        std::vector<char> text(length + 1, '\0');
        if (tovraSummary(net, text.data(), length + 1) == 0)
            runs.summary = text.data();
    }
    tovraDestroy(net);
    return runs;
}

bool bitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
    const char* name;
    // Cases of one network must give the same bits in every mode.
    const char* network;
    Opener open;
    size_t layerCount;
    unsigned memoryMode;
    bool profile;
};

// Each network and mode on every Vulkan environment: within the comparison's
// tolerance of the CPU, every layer on the module with no fallback log, the
// later inferences bit-identical to the first through the same handles (in
// sequential mode, from the first inference on its applied plan), and every
// mode of a network giving the same bits.
TEST(VulkanActivationNetworks, RunOnTheGpuAndMatchTheCpu) {
    const std::vector<float> x = chainInput();
    const Case cases[] = {
        {"onnx_chain", "onnx", onnx("chain.onnx"), 15, 0, false},
        {"onnx_chain_profile", "onnx", onnx("chain.onnx"), 15, 0, true},
        {"onnx_chain_sequential_in_place", "onnx", onnx("chain.onnx"), 15, kSequentialMode, false},
        {"caffe_relu_sigmoid", "caffe", caffe("relu_sigmoid"), 2, 0, false},
        {"caffe_relu_sigmoid_sequential_in_place", "caffe", caffe("relu_sigmoid"), 2, kSequentialMode, false},
    };
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    // The output of each network's first case, by network and environment.
    std::map<std::pair<std::string, int>, std::vector<float>> firstOutput;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Runs cpu = runInferences(c.open, 0, x);
        ASSERT_EQ(cpu.outputs.size(), size_t(kInferences));
        for (const VulkanEnvironment& env : environments) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(c.open, env.id, x, c.memoryMode, c.profile);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            for (int inference = 1; inference < kInferences; ++inference) {
                SCOPED_TRACE("inference " + std::to_string(inference + 1));
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
                ASSERT_EQ(gpu.layers[inference].size(), c.layerCount);
                for (size_t l = 0; l < c.layerCount; ++l) {
                    const LayerState& layer = gpu.layers[inference][l];
                    SCOPED_TRACE(layer.name);
                    EXPECT_TRUE(layer.onModule);
                    EXPECT_TRUE(layer.hasHandle);
                    EXPECT_FALSE(layer.staleHandleAlive);
                    // Sequential mode releases the intermediate tensors while
                    // it records its plan and gives them the plan's buffers
                    // when it applies it, so the layers get new handles for
                    // the new memories until then; the old ones must be gone.
                    if (c.memoryMode != kSequentialMode || inference >= kFirstPlannedInference) {
                        EXPECT_TRUE(layer.keptHandle) << "a new handle";
                    }
                    // The first layer reads the network's input, which stays,
                    // and PRelu never computes in place.
                    EXPECT_EQ(layer.inPlace, c.memoryMode == kSequentialMode && l > 0 && layer.type != "PRelu");
                }
            }
            const auto key = std::make_pair(std::string(c.network), env.id);
            const auto found = firstOutput.find(key);
            if (found == firstOutput.end())
                firstOutput.emplace(key, gpu.outputs[0]);
            else
                EXPECT_TRUE(bitEqual(gpu.outputs[0], found->second)) << "differs from the network's first mode";
        }
    }
}

// Integer data stays on the CPU of the half-precision environment, as the
// core decides, and the layer log of the Clip (named after its output yi)
// says so; the float environment runs it.
TEST(VulkanActivationNetworks, Int32ClipStaysOnTheCpuOfTheHalfEnvironment) {
    const std::vector<float> x = chainInput();
    const Runs cpu = runInferences(onnx("clip_int32.onnx"), 0, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u);
    for (const auto& env : environments) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(onnx("clip_int32.onnx"), env.id, x);
        ASSERT_FALSE(gpu.outputs.empty());
        EXPECT_TRUE(bitEqual(gpu.outputs[0], cpu.outputs[0]));
        const bool clipFellBack = gpu.summary.find("\tyi\tcpu fallback:") != std::string::npos;
        EXPECT_EQ(clipFellBack, env.fp16) << gpu.summary;
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
