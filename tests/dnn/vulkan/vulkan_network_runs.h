// Networks through the C interface, inference after inference, with the
// state of each layer (on the module, its handle, kept or new) read from the
// network's internal record after each one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph.h"
#include "core/graph/layer/dnn_layer_base.h"
#include "dnn/vulkan/vulkan_compare.h"

namespace tovra {
namespace test {
namespace vulkan {

using Opener = std::function<int(TOVRANetwork*)>;

inline Opener onnxModel(const std::string& path) {
    return [path](TOVRANetwork* net) { return tovraOpenWeightFileA(net, path.c_str()); };
}

// The description and weight files of a Caffe network, path without suffix.
inline Opener caffeModel(const std::string& path) {
    const std::string description = path + ".prototxt", weights = path + ".caffemodel";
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

inline std::vector<LayerState> layerStates(TOVRANetwork* net, const std::vector<LayerState>& previous) {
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
inline Runs runInferences(const Opener& open, int envId, const std::vector<unsigned>& shape,
                          const std::vector<float>& input, unsigned memoryMode = 0, bool profile = false) {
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
    EXPECT_EQ(tovraSetInputBlobShapeND(net, shape.data(), static_cast<unsigned>(shape.size()), in), 0) << detail();
    for (int inference = 0; inference < kInferences; ++inference) {
        const unsigned bytes = static_cast<unsigned>(input.size() * sizeof(float));
        EXPECT_EQ(tovraSetInputBlobData(net, input.data(), bytes, in), 0) << detail();
        EXPECT_EQ(tovraUpdate(net), 0) << detail();
        EXPECT_EQ(tovraGetBlobIndexByOutputIndex(net, &out, 0), 0) << detail();
        unsigned dim = 0;
        EXPECT_EQ(tovraGetBlobDim(net, &dim, out), 0) << detail();
        std::vector<unsigned> outShape(dim + 1, 0);
        EXPECT_EQ(tovraGetBlobShapeND(net, outShape.data(), dim, out), 0) << detail();
        size_t count = 1;
        for (unsigned d = 0; d < dim; ++d)
            count *= outShape[d];
        std::vector<float> values(count);
        EXPECT_EQ(tovraGetBlobData(net, values.data(), static_cast<unsigned>(count * sizeof(float)), out), 0)
            << detail();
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

// A raw little-endian float file, as the fixture scripts write it.
inline std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The ways the networks are run on each environment: plainly, with the
// profile on, and with the layers run one after another (memory mode 8).
struct RunMode {
    const char* name;
    unsigned memoryMode;
    bool profile;
};
constexpr RunMode kRunModes[] = {{"plain", 0, false}, {"profile", 0, true}, {"sequential", 8, false}};

inline bool bitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// No CPU fallback, and every inference after the first equal to the first bit
// for bit, with its `layers` layers on the module, each keeping the handle of
// the inference before.
inline void expectAllOnTheGpu(const Runs& gpu, size_t layers) {
    EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
    for (size_t inference = 1; inference < gpu.outputs.size(); ++inference) {
        SCOPED_TRACE("inference " + std::to_string(inference + 1));
        EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
        ASSERT_EQ(gpu.layers[inference].size(), layers);
        for (const LayerState& layer : gpu.layers[inference]) {
            SCOPED_TRACE(layer.name + " (" + layer.type + ")");
            EXPECT_TRUE(layer.onModule);
            EXPECT_TRUE(layer.hasHandle);
            EXPECT_TRUE(layer.keptHandle) << "a new handle";
        }
    }
}

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
