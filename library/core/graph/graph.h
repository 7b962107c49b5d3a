// The executable network: its named blobs, its layers in execution order,
// constant folding, an optional per-layer profiler, and one inference at a
// time on the caller's thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/blob_manager.h"
#include "core/graph/blob_optimizer.h"
#include "core/graph/concat_placement.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_manager.h"

struct TOVRAGraphicsInteropDesc;

namespace tovra {
class TovraInstance;

namespace core {
namespace graph {
class LayerChain;
}

class Graph {
public:
    using Shape = TensorUtil::Shape;
    using LayerSet = graph::LayerManager::LayerSet;

    class Profiler {
    public:
        virtual ~Profiler() = default;
        void startInference();
        void endInference();
        void addLayerTime(const std::string& name, const std::string& type, int64_t microseconds);
        std::pair<int64_t, int64_t> getLayerTimeMeanVar(const std::string& name) const;
        std::pair<int64_t, int64_t> getTotalTimeMeanVar() const;
        size_t getTotalTimeCount() const { return totalSamples.size(); }
        std::list<std::pair<std::string, int64_t>> getTotalTimePerOperatorMean() const;
        // Mean and variance of samples, the first (warm-up) one dropped when
        // there are more; (-1, -1) for none.
        static std::pair<int64_t, int64_t> meanVar(const std::vector<int64_t>& samples);

    private:
        std::map<std::string, std::vector<int64_t>> layerSamples;
        std::map<std::string, std::vector<int64_t>> typeSamples;
        std::vector<int64_t> totalSamples;
        int64_t runningTotal = 0;
        std::map<std::string, int64_t> runningTypeSums;
    };

    class ConstantComputer {
    public:
        ConstantComputer(graph::LayerManager* layerManager, graph::BlobManager* blobManager,
                         std::shared_ptr<GraphParameter> parameter);
        virtual ~ConstantComputer();

        bool doConstantCompute();
        void requestConstantCompute() { foldingRequested = true; }
        void unsetConstantBlob(const std::shared_ptr<Blob>& blob);
        void unsetConstantLayer(const std::shared_ptr<LayerBase>& layer);
        void unsetConstantForShapeLayer();
        bool isConstantLayer(const std::shared_ptr<LayerBase>& layer) const { return constantLayers.count(layer) != 0; }
        bool isPersistentLayer(const std::shared_ptr<LayerBase>& layer) const {
            return persistentLayers.count(layer) != 0;
        }
        bool isConstantOrPersistentLayer(const std::shared_ptr<LayerBase>& layer) const {
            return isConstantLayer(layer) || isPersistentLayer(layer);
        }
        const LayerSet& getConstantLayerSet() const { return constantLayers; }
        // Raised whenever the set of constant layers may have changed.
        uint64_t getConstantLayerChanges() const { return constantLayerChanges; }
        const LayerSet& getPersistentLayerSet() const { return persistentLayers; }
        // Makes accelerator data of the layer's inputs readable on the CPU.
        static void markInputsDnnToCpu(const graph::BlobManager& blobs, const LayerBase& layer);

    private:
        bool isOutputOfPersistent(const Blob* blob) const;

        LayerSet constantLayers;
        uint64_t constantLayerChanges = 0;
        LayerSet persistentLayers;
        bool foldingRequested = true;
        graph::LayerManager* layerManager;
        graph::BlobManager* blobManager;
        std::shared_ptr<GraphParameter> parameter;
    };

    Graph(std::weak_ptr<TovraInstance> instance, graph::BlobManager::BlobMap&& blobs,
          std::vector<std::string>&& names, graph::LayerManager&& layers, std::vector<std::shared_ptr<Blob>>&& inputs,
          std::vector<std::shared_ptr<Blob>>&& outputs, graph::BlobManager::BlobMap&& externals,
          std::shared_ptr<GraphParameter> parameter, unsigned modelFormat, int opsetVersion);
    virtual ~Graph();

    void infer();
    void inferWithGraphicsInterop(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex);
    void inferCore(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex);
    void updateShape(bool force);
    void validate();
    void constantCompute();
    // Packs the constant weights of the layers that run on the CPU.
    void prepareConstantWeights();
    void resetUpdateOfNonConstantBlob();
    // Called by whoever adds blobs to or removes them from the registry.
    void onBlobsChanged();
    void setLayerInferTimeProfilingEnable(bool enable);
    void updateForceCpuLayer(const std::string& prefix);
    std::list<std::shared_ptr<Blob>> getDependBlobs(std::shared_ptr<Blob> blob);
    std::vector<std::shared_ptr<const Blob>> collectInputsWithSubGraph() const;
    void validateIsAllDnn();
    void test_setAlwaysCpuModeAllLayer();
    void test_resetDnnModeAllLayer();

    // Inputs, outputs and blobs by index.
    void setInput(unsigned index, const Tensor& tensor);
    void setInput(unsigned index, std::shared_ptr<const Blob> source);
    void setInput(unsigned index, const void* data, unsigned bytes);
    float* getInputBuffer(unsigned index, unsigned* bytes);
    void setInputSequence(unsigned index, const std::shared_ptr<const Blob>& source);
    void setInputShape(unsigned index, const Shape& shape);
    void setInputShape(unsigned index, const std::vector<Shape>& shapes);
    void setInputDatatype(unsigned index, Util::Protobufmodel::OnnxTensorDataType type);
    unsigned getInputCount() const { return static_cast<unsigned>(blobManager.getInputs().size()); }
    Shape getInputShape(unsigned index) const;
    const std::vector<Shape>& getInputSequenceShape(unsigned index) const;
    const char* getInputName(unsigned index) const;
    bool inputIsSequence(unsigned index) const;
    unsigned getOutputCount() const { return static_cast<unsigned>(blobManager.getOutputs().size()); }
    Shape getOutputShape(unsigned index);
    const std::vector<Shape>& getOutputSequenceShape(unsigned index);
    Util::Protobufmodel::OnnxTensorDataType getOutputDatatype(unsigned index) const;
    bool outputShapeIsUnsettled(unsigned index) const;
    bool outputIsSequence(unsigned index) const;
    const char* getOutputName() const;
    const float* getOutputBuffer(unsigned index, unsigned* bytes) const;
    unsigned getBlobCount() const { return static_cast<unsigned>(blobManager.getBlobCount()); }
    std::shared_ptr<Blob> getBlobByIndex(unsigned index) const { return blobManager.get(index); }
    unsigned findBlobIndexByName(const std::string& name) const { return blobManager.findBlobIndexByName(name); }
    unsigned getBlobIndexByInputIndex(unsigned i) const;
    unsigned getBlobIndexByOutputIndex(unsigned i) const;
    unsigned getInputIndexByBlobIndex(unsigned blobIndex) const;
    std::string findBlobNameByIndex(unsigned index) const;
    Shape getBlobShape(unsigned index);
    void getBlobData(void* dst, unsigned bytes, unsigned index) const;

    // The text summary, and two debugging dumps into files (a file that
    // cannot be opened is skipped silently).
    std::string summary();
    void dumpAsDot(const std::string& path);
    void dumpAsText(const std::string& path);

    graph::BlobManager& getBlobManager() { return blobManager; }
    graph::LayerManager& getLayerManager() { return layerManager; }
    const std::shared_ptr<Profiler>& getProfiler() const { return profiler; }
    const std::shared_ptr<graph::BlobOptimizer>& getBlobOptimizer() const { return blobOptimizer; }
    const std::shared_ptr<GraphParameter>& getParameter() const { return parameter; }
    ConstantComputer& getConstantComputer() { return constantComputer; }
    int getInferCount() const { return inferCount; }

    unsigned modelFormat;
    int opsetVersion;

    // A layer that runs earlier than the layer list has it: its place in the
    // run, and the place of the layer that follows it in the list.
    struct MovedLayer {
        size_t at;
        size_t until;
    };

private:
    class GraphInferHelper;

    bool isIntermediate(const Blob& blob) const;
    void checkExternalBlobShape();

    graph::BlobManager blobManager;
    graph::LayerManager layerManager;
    std::weak_ptr<TovraInstance> instance;
    std::shared_ptr<GraphParameter> parameter;
    std::unordered_map<std::string, std::vector<Shape>> externalShapes;
    bool shapeDirty = false;
    int inferCount = 0;
    std::shared_ptr<graph::BlobOptimizer> blobOptimizer;
    graph::ConcatPlacement concatPlacement;
    ConstantComputer constantComputer;
    std::shared_ptr<Profiler> profiler;
    // A chain by its producer's place in the run, kept across inferences for
    // its storage, and the members' times of the one running.
    std::vector<std::unique_ptr<graph::LayerChain>> keptChains;
    // The layers of the running inference and their records. The layers are
    // listed again only when the manager's edits, its size or the constant
    // layers changed since the last listing; the records are looked up by
    // name again only when the layers, or the manager's edits, are not those
    // they were found for.
    graph::LayerManager::LayerOrder runOrder;
    std::vector<MovedLayer> movedLayers;
    bool runOrderListed = false;
    uint64_t listedEdits = 0;
    uint64_t listedConstantChanges = 0;
    size_t listedLayerCount = 0;
    std::vector<graph::LayerInfo*> runRecords;
    std::vector<const LayerBase*> recordedLayers;
    uint64_t recordedEdits = 0;
    std::vector<int64_t> keptMemberTimes;
    // Each record's weights as its layer held them after its last compute,
    // for the fetch ahead of it: asking the layers ahead, out of the caches
    // by then, cost RegNetX-400MF about 25 us an inference at 8 threads.
    std::vector<LayerBase::HeldWeights> keptHeld;
    // The blobs whose update flag every inference clears unless constant.
    std::vector<std::shared_ptr<Blob>> resettable;
    bool resettableStale = true;
};

}  // namespace core
}  // namespace tovra
