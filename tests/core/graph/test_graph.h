// Small layers written for the graph tests and a maker that wires them into
// a Graph the way the graph builder does (blob records, producers, consumers).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/dnn_memory.h"
#include "core/graph/graph.h"
#include "graph_test_util.h"

namespace tovra {
namespace test {

// out = sum of inputs + bias, shape of input 0; counts its runs.
class AddLayer : public core::LayerBase {
public:
    // inPlace only decides whether the layer offers its input for overwriting; the arithmetic is
    // the same either way.
    explicit AddLayer(float bias, bool inPlace = false) : bias(bias), inPlace(inPlace) {}
    void _compute() override {
        ++runs;
        const Tensor& a = inputs[0]->toTensor();
        // The sum is gathered in a private copy and the output is written only after all inputs
        // have been read. That keeps the result right when the output shares storage with an
        // input, as in an in-place run.
        std::vector<float> sum(a.data.get(), a.data.get() + a.count);
        // Further inputs repeat over input 0 (a trailing-axes broadcast).
        for (size_t i = 1; i < inputs.size(); ++i) {
            const Tensor& t = inputs[i]->toTensor();
            // With 48 values in input 0 and 16 in t, k = 17 adds t[1]. A further input must not be
            // empty, since its count is the divisor.
            for (size_t k = 0; k < sum.size(); ++k)
                sum[k] += t[unsigned(k % t.count)];
        }
        Tensor& out = outputs[0]->toTensor();
        for (size_t k = 0; k < sum.size(); ++k)
            out[k] = sum[k] + bias;
    }
    // Goes through _compute, so an in-place run raises both counters: runs is the total and
    // inPlaceRuns the part done in place.
    void _reuseInputCompute() override {
        ++inPlaceRuns;
        _compute();
    }
    void _validate() override {}
    // Each output gets the shape and type of input 0, though _compute fills only the first.
    std::vector<BlobSpec> getOutputShapeSpec() override {
        std::vector<BlobSpec> specs;
        for (size_t i = 0; i < outputs.size(); ++i)
            specs.emplace_back(inputs[0]->getShape(), inputs[0]->getDatatype());
        return specs;
    }
    // The map is an offer that output 0 may take over the storage of input 0. The graph may
    // decline it, for instance when another layer still reads that input.
    ReuseComputeMap getReuseComputeMap() override {
        if (!inPlace)
            return {};
        return {{inputs[0], outputs[0]}};
    }
    std::string getLayerType() const override { return "Add"; }
    bool isDnnMode() const override { return dnnMode; }

    float bias;
    bool inPlace;
    // Set by a test to make the layer report accelerator mode; _compute works on CPU tensors
    // regardless.
    bool dnnMode = false;
    int runs = 0;
    int inPlaceRuns = 0;
};

// ReLU on the accelerator module of its instance (the fake one), or on the
// CPU when it has none; out of place.
class DnnReluLayer : public core::LayerBase {
public:
    void _compute() override {
        ++runs;
        auto module = Util::DnnUtil::getDnn(instance);
        if (module) {
            const core::DnnMemory& src = inputs[0]->toDnnMemory();
            core::DnnMemory& dst = outputs[0]->toDnnMemory();
            // The handle is created from args, so args must exist first and is destroyed only
            // after the handle.
            args = module->createReluArgs();
            auto handle = module->createActivationHandle(dst.memory, src.memory, args);
            module->activation(handle, dst.memory, src.memory);
            module->destroyHandle(handle);
            module->destroyActivationArgs(args);
            return;
        }
        const Tensor& in = inputs[0]->toTensor();
        Tensor& out = outputs[0]->toTensor();
        for (unsigned k = 0; k < in.count; ++k)
            out[k] = in[k] < 0 ? 0 : in[k];
    }
    void _validate() override {}
    std::vector<BlobSpec> getOutputShapeSpec() override {
        return {BlobSpec(inputs[0]->getShape(), inputs[0]->getDatatype())};
    }
    std::string getLayerType() const override { return "Relu"; }
    // Asks the same question as _compute, so the reported mode agrees with the path taken.
    bool isDnnMode() const override { return Util::DnnUtil::getDnn(instance) != nullptr; }
    dnn::ArgsRef args;
    int runs = 0;
};

// The sizes of input 0 as floats; needs only the input's shape.
class ShapeOfLayer : public core::LayerBase {
public:
    void _compute() override {
        ++runs;
        Tensor& out = outputs[0]->toTensor();
        // Only the shape is read, never the data: an input of shape 1, 3, 4, 4 gives those four
        // numbers.
        const auto& sizes = inputs[0]->getShape().toVecShape();
        for (size_t i = 0; i < sizes.size(); ++i)
            out[unsigned(i)] = float(sizes[i]);
    }
    void _validate() override {}
    std::vector<BlobSpec> getOutputShapeSpec() override {
        // One dimension, with as many entries as the input has dimensions.
        return {BlobSpec(TensorUtil::Shape({inputs[0]->getShape().getDim()}), Util::Protobufmodel::INT64)};
    }
    // A settled input shape is enough; the layer does not wait for input values.
    bool isReady() override { return !inputs[0]->shapeIsUnsettled(); }
    bool isUsingShapeOnly() override { return true; }
    // Folds as soon as the input shape is known, data or not.
    bool constantCompute() override {
        // On failure the outputs stay unmarked, so a value that was never computed is not taken
        // for a constant.
        if (!compute())
            return false;
        for (const auto& output : outputs)
            output->setConstantMode();
        return true;
    }
    std::string getLayerType() const override { return "Shape"; }
    int runs = 0;
};

// Reads its inputs and writes nothing (a Caffe Silence).
class SilenceLayer : public core::LayerBase {
public:
    void _compute() override { ++runs; }
    void _validate() override {}
    // Empty because the layer has no outputs to describe.
    std::vector<BlobSpec> getOutputShapeSpec() override { return {}; }
    std::string getLayerType() const override { return "Silence"; }
    int runs = 0;
};

// Returns false from its preparation.
class RefusingLayer : public AddLayer {
public:
    RefusingLayer() : AddLayer(0) {}
    // Stays false whatever the inputs hold, which lets a test follow how the graph handles a layer
    // that never becomes ready.
    bool isReady() override { return false; }
    std::string getLayerType() const override { return "Refuse"; }
};

// Blob names are kept beside the layer because layerManager() finds producers and readers by
// comparing names.
struct LayerDef {
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::shared_ptr<core::LayerBase> layer;
};

// Declare inputs, weights, outputs and layers first, then call build(). The instance is held
// weakly, so the caller must keep it alive.
struct GraphMaker {
    std::weak_ptr<TovraInstance> instance;
    std::vector<std::string> names;
    core::graph::BlobManager::BlobMap blobs;
    std::vector<std::shared_ptr<core::Blob>> inputs, outputs;
    std::vector<LayerDef> layers;
    // Fill this before a name is first mentioned; otherwise blob() creates a local record under
    // that name.
    core::graph::BlobManager::BlobMap externals;

    // Looks in externals, then among known blobs, and creates a FLOAT blob only if both fail, so
    // layers naming the same blob share one object. The order of first mention becomes the order
    // of names, and thus the blob index in summaries. External blobs are not added to names.
    std::shared_ptr<core::Blob> blob(const std::string& name) {
        auto external = externals.find(name);
        if (external != externals.end())
            return external->second;
        auto found = blobs.find(name);
        if (found != blobs.end())
            return found->second;
        auto b = std::make_shared<core::Blob>(name, instance);
        b->setDatatype(Util::Protobufmodel::FLOAT);
        blobs[name] = b;
        names.push_back(name);
        return b;
    }
    void input(const std::string& name, const TensorUtil::Shape& shape) {
        auto b = blob(name);
        b->setShape(shape);
        core::AttorneyToBlobForGraphBuilder::getLayerInfo(*b).isInput = true;
        inputs.push_back(b);
    }
    // Sets the shape, then the data, then constant mode, and commits last. The blob is flagged as
    // an initializer and is not added to the graph inputs, so a test does not feed it.
    void weight(const std::string& name, const TensorUtil::Shape& shape, const std::vector<float>& v) {
        auto b = blob(name);
        b->setShape(shape);
        b->setTensor(makeTensor(shape, v, instance));
        b->setConstantMode();
        b->commit();
        core::AttorneyToBlobForGraphBuilder::getLayerInfo(*b).isInitializer = true;
    }
    void output(const std::string& name) { outputs.push_back(blob(name)); }
    template <class L>
    std::shared_ptr<L> add(const std::string& name, std::vector<std::string> in, std::vector<std::string> out,
                           std::shared_ptr<L> layer) {
        // Returns the pointer with its own type, so that a test can read counters such as
        // inPlaceRuns after the graph is built.
        layer->construct(name, 1, instance);
        for (const auto& n : in)
            layer->inputs.push_back(blob(n));
        for (const auto& n : out)
            layer->outputs.push_back(blob(n));
        layers.push_back({name, in, out, layer});
        return layer;
    }

    core::graph::LayerManager layerManager() {
        core::graph::LayerManager::LayerList list;
        std::unordered_map<std::string, std::shared_ptr<core::LayerBase>> byName;
        std::unordered_map<std::string, std::shared_ptr<core::graph::LayerInfo>> infos;
        for (const auto& def : layers) {
            list.push_back(def.layer);
            byName[def.name] = def.layer;
            // Records for all layers are made before any linking, because the loops below look up
            // both ends of a link and dereference them directly.
            infos[def.name] = std::make_shared<core::graph::LayerInfo>();
        }
        for (const auto& consumer : layers)
            for (const auto& in : consumer.inputs) {
                // Recorded for every input, including graph inputs and weights, which match no
                // producer below and so get readers only.
                core::AttorneyToBlobForGraphBuilder::getLayerInfo(*blob(in)).consumers.insert(consumer.name);
                for (const auto& producer : layers)
                    for (const auto& out : producer.outputs)
                        if (out == in) {
                            // Links are added per matching blob, so a layer that reads two outputs
                            // of one producer is linked to it twice, while the blob's set of
                            // reader names holds each name once. The producer's name is written
                            // only for blobs that some layer reads.
                            infos[producer.name]->consumers.push_back(consumer.layer);
                            infos[consumer.name]->producers.push_back(producer.layer);
                            core::AttorneyToBlobForGraphBuilder::getLayerInfo(*blob(out)).producer = producer.name;
                        }
            }
        return core::graph::LayerManager(list, byName, infos);
    }

    // The containers are copied before being moved, so the maker keeps its own lists. Blobs and
    // layers are shared pointers, though, so both sides see the same objects and a test can
    // inspect them through the maker.
    std::unique_ptr<core::Graph> build(std::shared_ptr<core::GraphParameter> parameter = core::GraphParameter::create()) {
        auto manager = layerManager();
        auto copyBlobs = blobs;
        auto copyNames = names;
        auto copyInputs = inputs;
        auto copyOutputs = outputs;
        auto copyExternals = externals;
        return std::make_unique<core::Graph>(instance, std::move(copyBlobs), std::move(copyNames), std::move(manager),
                                             std::move(copyInputs), std::move(copyOutputs), std::move(copyExternals),
                                             parameter, 1, 13);
    }
};

// Gives layer names in the order the manager iterates them, for comparing run order.
inline std::vector<std::string> order(const core::graph::LayerManager& manager) {
    std::vector<std::string> names;
    for (const auto& layer : manager)
        names.push_back(layer->getName());
    return names;
}

}  // namespace test
}  // namespace tovra
