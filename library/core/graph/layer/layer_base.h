// The base of every layer: inputs and outputs as shared blobs, and the one
// protocol through which the graph drives a layer (ready, prepare, compute,
// commit, and the constant-folding run).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/tile_step.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace simd {
class OutputTiles;
struct OutputResidual;
}

class LayerBase {
public:
    using Shape = TensorUtil::Shape;
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;
    using ReuseComputeMap = std::unordered_map<std::shared_ptr<const Blob>, std::shared_ptr<Blob>>;

    struct BlobSpec {
        BlobSpec(Shape shape, OnnxTensorDataType datatype)
            : hasShape(true), shape(std::move(shape)), datatype(datatype) {}
        BlobSpec(const std::vector<Shape>& shapes, OnnxTensorDataType datatype)
            : isSequence(true), sequenceShapes(shapes), datatype(datatype) {}
        static BlobSpec Undefined() { return BlobSpec(); }

        bool hasShape = false;
        bool isSequence = false;
        Shape shape;
        std::vector<Shape> sequenceShapes;
        OnnxTensorDataType datatype = Util::Protobufmodel::UNDEFINED;

    private:
        BlobSpec() = default;
    };

    virtual bool _prepare() { return true; }
    virtual void _compute() = 0;
    virtual void _reuseInputCompute();
    virtual void _validate() = 0;
    virtual std::vector<BlobSpec> getOutputShapeSpec() = 0;
    // The answer of getOutputShapeSpec written into specs, which prepare keeps
    // between runs; a layer may overwrite the records in place instead.
    virtual void fillOutputShapeSpec(std::vector<BlobSpec>& specs) { specs = getOutputShapeSpec(); }
    virtual bool isAcceptEmptyBlob() { return false; }
    virtual bool hasSubgraph() const { return false; }
    virtual void commit();
    virtual void forceCpuMode() {}
    virtual ~LayerBase();
    // Runs the preparation, or returns at once where the layer keeps its last
    // successful one and nothing it depends on changed (keepsPreparation).
    virtual bool prepare();
    virtual bool compute();
    // compute for a layer whose prepare succeeded in this inference with
    // nothing changed since (a chain's producer): the same without preparing
    // again.
    bool computePrepared();
    virtual bool constantCompute();
    virtual bool isUsingShapeOnly() { return false; }
    virtual ReuseComputeMap getReuseComputeMap() { return {}; }
    // True when getReuseComputeMap depends on the layer's blob lists alone,
    // so that compute may keep its answer while the lists stay the same.
    virtual bool isReuseComputeMapFixed() const { return false; }
    virtual bool isReady();
    virtual bool isInputShapeReady();
    virtual std::string getLayerType() const = 0;
    virtual bool isDnnMode() const { return false; }
    virtual void setAlwaysCpuMode(bool) {}
    virtual void resetDnnMode() {}
    virtual void resetTemporaryData() {}
    virtual std::vector<std::shared_ptr<const Blob>> getSubOutputs() const { return {}; }
    virtual std::vector<std::shared_ptr<const Blob>> getSubInputs() const { return {}; }
    virtual void setWarningLog(const std::string& text) { log = "warning:" + text; }
    // Work on constant weights that needs no input data (packing them for
    // the kernels), done once the graph is built instead of at the first
    // inference.
    virtual void prepareConstantWeights() {}
    // The packed constant weights the next compute reads, as one run of
    // bytes (null and 0 where there is none), which the graph has idle
    // threads fetch while the layer before runs.
    // With noFetch the layer gains nothing from that fetch.
    struct HeldWeights {
        const void* data = nullptr;
        uint64_t bytes = 0;
        bool noFetch = false;
    };
    virtual HeldWeights heldWeights() const { return {}; }

    // Chained execution (the graph runtime decides where a chain forms).
    // A producer: a layer on the CPU whose output 0 can start a chain.
    virtual bool isChainProducer() const { return false; }
    // Hands the producer the callback for its next compute (null takes it
    // back). Where that compute reported every tile of output 0 itself,
    // reportedOutputTiles answers true; otherwise the chain walks the
    // finished output.
    virtual void setOutputTiles(const simd::OutputTiles*) {}
    virtual bool reportedOutputTiles() const { return false; }
    // Whether the tiles this producer reports beat the chain's walk over its
    // finished output, so that the chain hands it the callback. Asked after
    // its preparation.
    virtual bool outputTilesPay() const { return false; }
    // Whether the chain streams the sums of this producer's tiles that
    // nobody reads.
    virtual bool outputTilesStream() const { return false; }
    // A producer that can also write its output clamped to [lower, upper]
    // (MIN(MAX(y, lower), upper), the first member's step) in its own pass.
    virtual bool clampsOutput() const { return false; }
    // For its next compute: the clamped output's storage (null takes it
    // back), and whether its own output, read by nobody soon, may be written
    // past the caches where it runs on one thread.
    virtual void setClampedOutput(float* clamped, float lower, float upper, bool streamOwn) {
        (void)clamped, (void)lower, (void)upper, (void)streamOwn;
    }
    // A producer that can apply a chained Add of its output and a tensor of
    // the output's shape and layout (and the clamp after it) as its own
    // output goes out, at its next compute (simd::OutputResidual). Asked
    // after its preparation.
    virtual bool addsToOutput() const { return false; }
    // The same with the other tensor as the Add's left operand.
    virtual bool addsOutputSecond() const { return false; }
    // Whether it applies it with its own output written as well
    // (simd::OutputResidual::own), not only where the Add's result takes
    // the output's place; unread: no layer after the chain reads the output
    // or the Add's result (simd::OutputResidual::unread).
    virtual bool addsKeepingOutput(bool unread) const { return true; }
    // Whether it applies it where the Add's result takes the output's place.
    virtual bool addsOverOutput() const { return true; }
    // For its next compute (null takes it back); whether that compute
    // applied it, else the chain walks the finished output.
    virtual void setAddedOutput(const simd::OutputResidual*) {}
    virtual bool appliedAddedOutput() const { return false; }
    // While held (holds nest), the checks above may read the thread count
    // once.
    virtual void holdThreadCount(bool hold) const { (void)hold; }
    // A chained layer: its per-tile form for the shapes of this inference,
    // where chained[i] tells that input i comes from the chain; null where
    // the layer has none for them. Called after prepareChained.
    virtual std::unique_ptr<TileStep> makeTileStep(const std::vector<bool>&) { return nullptr; }
    // Whether the layer has a per-tile form for some shapes; a chain ends
    // before any other layer without preparing it.
    virtual bool offersTileStep() const { return false; }
    // Whether makeTileStep depends on nothing but the chained inputs, the
    // shapes and types of the inputs and output 0 and the storage of the
    // inputs outside the chain, so that tileStep may keep its answer.
    virtual bool isTileStepFixed() const { return false; }
    // The per-tile form for this inference (null for none): the one made for
    // an earlier inference while isTileStepFixed and all it depends on are the
    // same, else a new one from makeTileStep. The layer owns it until the
    // next call. Called after prepareChained.
    const TileStep* tileStep(const std::vector<bool>& chained);
    // The first half of compute for a chained layer, whose chained inputs
    // are written only while the producer runs: readiness of the other
    // inputs, then prepare. The chain commits the outputs after the run.
    bool prepareChained(const std::vector<bool>& chained);
    // Fetches into the caches what the graph reads of this layer before its
    // compute: the layer, its blobs, its kept preparation and per-tile form.
    // Reads nothing else and changes nothing.
    void fetchSetUp() const;
    // Fetches the lines of [data, data + bytes) into the caches (a hint).
    static void fetchLines(const void* data, size_t bytes);

    void construct(const std::string& layerName, unsigned format, std::weak_ptr<TovraInstance> inst);
    void init_io(int inputCount, int outputCount);
    const std::vector<std::shared_ptr<const Blob>>& getInputs() const { return inputs; }
    const std::vector<std::shared_ptr<Blob>>& getOutputs() const { return outputs; }
    std::vector<std::shared_ptr<const Blob>> getAvailableInputs() const;
    const std::string& getName() const { return name; }
    const std::string& getLog() const { return log; }
    std::string toString() const;

    // Access to input and output lists. The get forms refuse a missing
    // entry, the tryGet forms answer null (or an empty tensor).
    using BlobList = std::vector<std::shared_ptr<Blob>>;
    using ConstBlobList = std::vector<std::shared_ptr<const Blob>>;
    static const std::shared_ptr<Blob>& getFront(const BlobList& list) { return list.front(); }
    static const std::shared_ptr<const Blob>& getFront(const ConstBlobList& list) { return list.front(); }
    static std::shared_ptr<Blob> tryGetFront(const BlobList& list);
    static std::shared_ptr<const Blob> tryGetFront(const ConstBlobList& list);
    static const std::shared_ptr<Blob>& getAt(const BlobList& list, unsigned index);
    static const std::shared_ptr<const Blob>& getAt(const ConstBlobList& list, unsigned index);
    static std::shared_ptr<Blob> tryGetAt(const BlobList& list, unsigned index);
    static std::shared_ptr<const Blob> tryGetAt(const ConstBlobList& list, unsigned index);
    static Tensor& getFrontTensor(const BlobList& list) { return getFront(list)->toTensor(); }
    static const Tensor& getFrontTensor(const ConstBlobList& list) { return getFront(list)->toTensor(); }
    static const Tensor& getTensorAt(const ConstBlobList& list, unsigned index) {
        return getAt(list, index)->toTensor();
    }
    static Tensor tryGetTensorAt(const ConstBlobList& list, unsigned index);
    // Every present blob at the given positions (all when empty) is constant.
    static bool isAllConstant(const ConstBlobList& list, std::set<unsigned> indices = {});
    // Numpy broadcasting with zero-sized axes. With checkVirtualShape, shapes
    // above rank 4 must also agree on the product of their leading axes.
    static Shape createBroadcastedShape(const ConstBlobList& list, bool checkVirtualShape);

    std::vector<std::shared_ptr<Blob>> outputs;
    std::vector<std::shared_ptr<const Blob>> inputs;
    std::string name;
    std::string log;
    std::weak_ptr<TovraInstance> instance;
    unsigned modelFormat = 1;

protected:
    void resetOutputShapes();
    // Whether a successful preparation on the CPU holds while the layer's
    // blobs, their shapes, types and constness and preparedParameters()
    // stay the same, so that prepare need not run again.
    virtual bool keepsPreparation() const { return false; }
    // The layer's own values that its preparation reads or completes (the
    // attributes a graph pass may change), appended to values.
    virtual void preparedParameters(std::vector<int64_t>&) const {}
    // The next prepare runs in full; for resetTemporaryData.
    void forgetPreparation() { keptPreparation.valid = false; }
    // Counts the preparations run in full: while it stays the same, every
    // prepare since has found the kept one to hold.
    uint64_t preparationCount() const { return preparations; }
    static void appendValues(std::vector<int64_t>& values, const std::vector<unsigned>& list) {
        values.push_back(int64_t(list.size()));
        values.insert(values.end(), list.begin(), list.end());
    }

private:
    bool inputsReady(const ReuseComputeMap& reuse);
    bool runCompute(bool withPrepare);
    const ReuseComputeMap& keptReuseComputeMap();
    std::vector<BlobSpec> outputSpecs;
    // The reuse pairs of the last compute and the blobs they were asked for
    // (inputs then outputs): asked again only when a blob list changed.
    ReuseComputeMap reuseMap;
    std::vector<const Blob*> reuseMapBlobs;
    bool reuseMapKept = false;
    // The reuse pairs of the compute in progress, which isReady reads instead
    // of asking the layer again (null outside compute).
    const ReuseComputeMap* computeReuse = nullptr;
    // The last per-tile form and what it was made for: the chained flags,
    // the shapes of the inputs then output 0, the inputs' types and the
    // storage of the inputs outside the chain. A copy of the layer starts
    // without one.
    // Shapes kept for a check on every inference, flat: the sizes of all in
    // one array, so the check reads a few lines a layer. same() is Shape's ==.
    class KeptShapes {
    public:
        void clear();
        void push(const TensorUtil::Shape& shape);
        size_t size() const { return entries.size(); }
        bool same(size_t i, const TensorUtil::Shape& shape) const;
        void fetch() const;

    private:
        struct Entry {
            uint32_t first, rank;
            bool unsettled, scalar;
        };
        std::vector<Entry> entries;
        std::vector<unsigned> sizes;
    };
    struct KeptTileStep {
        std::unique_ptr<TileStep> step;
        std::vector<bool> chained;
        KeptShapes shapes;
        std::vector<int> types;
        std::vector<const void*> data;
        std::vector<uint64_t> stamps;
        KeptTileStep() = default;
        KeptTileStep(const KeptTileStep&) {}
        KeptTileStep& operator=(const KeptTileStep&) {
            step.reset();
            chained.clear();
            shapes.clear();
            types.clear();
            data.clear();
            stamps.clear();
            return *this;
        }
    };
    KeptTileStep keptTile;
    bool tileStepKeyMatches(const std::vector<bool>& chained);
    // What the last successful preparation was made with: the inputs then
    // the outputs, their shapes, their types and constness, and the layer's
    // parameters. A copy of the layer starts without one. A blob whose stamp
    // is the kept one needs no look at its values.
    struct KeptPreparation {
        // A blob with its stamp and its preparedType, side by side for the
        // check of every inference.
        struct Entry {
            const Blob* blob;
            uint64_t stamp;
            int type;
        };
        bool valid = false;
        std::vector<Entry> blobs;
        KeptShapes shapes;
        std::vector<int64_t> parameters;
        KeptPreparation() = default;
        KeptPreparation(const KeptPreparation&) {}
        KeptPreparation& operator=(const KeptPreparation&) {
            valid = false;
            return *this;
        }
    };
    KeptPreparation keptPreparation;
    uint64_t preparations = 0;
    // The parameters asked for the comparison, kept for their storage.
    std::vector<int64_t> askedParameters;
    bool preparationKept();
    void keepPreparation();
};

}  // namespace core
}  // namespace tovra
