// Keeps the memory of a graph's intermediate blobs small while it runs:
// releases blobs no pending layer reads, lets outputs take over their
// input's storage in place, records one inference to group blobs that are
// never live together into shared buffers, and moves constant inputs to the
// side they are read on.
#pragma once

#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/blob_manager.h"
#include "core/graph/concat_placement.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_manager.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace graph {

class BlobOptimizer {
public:
    struct ReuseSlotLength {
        uint64_t length;
    };
    struct ReuseSlotShape {
        TensorUtil::Shape shape;
    };
    struct ReuseSlot {
        std::shared_ptr<TensorUtil::Shape> shape;
        std::variant<ReuseSlotLength, ReuseSlotShape> key;
        std::set<std::string> names;
        std::shared_ptr<blob::Buffer> buffer;
    };
    using SlotPtr = std::shared_ptr<ReuseSlot>;
    using SlotList = std::list<SlotPtr>;
    using InUseList = std::list<std::pair<std::string, SlotPtr>>;

    // The module's buffer types: allocation type and reuse type, each unique.
    class BufferTypes {
    public:
        void add(dnn::DnnBufferAllocType alloc, dnn::DnnBufferReuseType reuse);
        bool hasAlloc(dnn::DnnBufferAllocType alloc) const { return byAlloc.count(alloc) != 0; }
        dnn::DnnBufferReuseType reuseOf(dnn::DnnBufferAllocType alloc) const { return byAlloc.at(alloc); }
        const dnn::DnnBufferAllocType* allocOf(dnn::DnnBufferReuseType reuse) const;

    private:
        std::map<dnn::DnnBufferAllocType, dnn::DnnBufferReuseType> byAlloc;
        std::map<dnn::DnnBufferReuseType, dnn::DnnBufferAllocType> byReuse;
    };

    class ReuseMapBuilder {
    public:
        ReuseMapBuilder(BlobManager& registry, bool newReuse, const BufferTypes& types);
        virtual ~ReuseMapBuilder() = default;

        void markBlobAsInUse(const Blob& blob);
        void markBlobAsUsed(const Blob& blob);
        void updateReuseSlotWithInUseCpuBlob(const Blob& blob, const blob::View& view);
        void updateReuseSlotWithInUseDnnBlob(const Blob& blob, const blob::View& view);
        void updateReuseSlotWithUsedCpuBlob(const Blob& blob, const blob::View& view);
        void updateReuseSlotWithUsedDnnBlob(const Blob& blob, const blob::View& view);
        SlotList getCpuReuseSlot() const;
        SlotList getDnnReuseSlot(dnn::DnnBufferReuseType type) const;

        // The blobs of one join (its output and the blobs placed in it) live
        // in one slot of `length` bytes, from the first of them in use until
        // all of them are used.
        void addJoin(const std::vector<std::string>& names, uint64_t length);
        // Joined blobs that came in use after their join's slot was free
        // again: they take slots of their own.
        const std::set<std::string>& getLateJoined() const { return lateJoined; }

        static SlotList::iterator findReuseSlotByComparingLength(SlotList& list, uint64_t length);
        static SlotList::iterator findReuseSlotByCheckingEqualityOfShape(SlotList& list,
                                                                         const TensorUtil::Shape& shape);

    private:
        dnn::DnnBufferReuseType reuseTypeOf(const blob::View& view, const char* unknownReuse) const;
        static void takeSlot(SlotList& free, SlotList::iterator slot, InUseList& inUse, const std::string& id,
                             const std::string& name);
        struct Join {
            std::string id;
            uint64_t length = 0;
            size_t count = 0;
            std::set<std::string> used;
            SlotPtr slot;
        };
        // False where the blob is no (longer a) member of a join.
        bool takeJoinSlot(const std::string& name);
        bool useJoined(const std::string& name);

        BlobManager& registry;
        SlotList freeCpu;
        InUseList inUseCpu;
        std::unordered_map<unsigned, SlotList> freeDnn;
        std::unordered_map<unsigned, InUseList> inUseDnn;
        bool newReuse;
        std::unordered_map<std::string, std::string> cpuViewOwners;
        std::unordered_map<std::string, std::string> dnnViewOwners;
        const BufferTypes& types;
        std::unordered_map<std::string, std::shared_ptr<Join>> joins;
        std::set<std::string> lateJoined;
    };

    BlobOptimizer(std::weak_ptr<TovraInstance> instance, std::shared_ptr<const GraphParameter> parameter,
                  BlobManager& registry, const LayerManager& layers);
    virtual ~BlobOptimizer() = default;

    // chained: whether layers may run as chains this inference. A plan made
    // while they could not (or could) does not fit the other way: it is made
    // again. findJoins, where given, names the Concats' places for a plan
    // recorded from this inference: the plan puts each placed blob in its
    // range of the join's buffer.
    void startInference(bool chained, const std::function<ConcatPlacement::Places()>& findJoins = nullptr);
    void preLayerCompute(const std::shared_ptr<LayerBase>& layer);
    void postLayerCompute(const std::shared_ptr<LayerBase>& layer);
    // The two halves of postLayerCompute. A chain of layers that ran as one
    // records the outputs of all before it releases the inputs of any, since
    // every blob of the chain was live while the chain ran.
    void recordOutputs(const LayerBase& layer);
    // The pre-compute step of a layer that runs chained: it never takes over
    // an input's storage, and an output still sharing one from an earlier
    // inference gets storage of its own again.
    void keepOutputsApart(LayerBase& layer);
    // Where intermediates are released and reused in place, the last member
    // of a chain writes over the producer's output when the chain's members
    // are its only readers; true when the two blobs now share storage.
    bool writeOver(const LayerBase& producer, const std::vector<std::shared_ptr<LayerBase>>& members);
    void releaseInputs(const std::shared_ptr<LayerBase>& layer);
    void finishInference() {}
    void resetReuseMap(bool);
    bool canReleaseBlob(const std::shared_ptr<const Blob>& blob, const std::shared_ptr<LayerBase>& layer) const;

    bool isApplied() const { return applied; }
    // Present from the first recording inference until the plan is applied:
    // the blocks of released intermediates serve the next ones and the
    // plan's buffers.
    const std::shared_ptr<blob::CpuBlockRecycler>& getBlockRecycler() const { return blockRecycler; }
    bool isRecording() const { return recorder != nullptr; }
    const SlotList& getCpuSlots() const { return cpuSlots; }

private:
    // The blob is one of this graph's own, not one of an enclosing graph.
    bool ownsBlob(const Blob& blob) const;
    bool othersComputed(const Blob& blob, const LayerBase& layer) const;
    // A join's output or a blob placed in one: no layer writes over it.
    bool isJoined(const Blob& blob) const { return !joined.empty() && joined.count(blob.getName()) != 0; }

    std::weak_ptr<TovraInstance> instance;
    std::shared_ptr<const GraphParameter> parameter;
    BlobManager& registry;
    const LayerManager& layers;
    std::shared_ptr<ReuseMapBuilder> recorder;
    bool applied = false;
    // Whether the plan being recorded or applied was recorded with chains.
    bool plannedChained = true;
    // Blobs given a slot's buffer by the applied plan: they keep it across
    // inferences, while the release rule still frees the others.
    std::set<std::string> plannedBlobs;
    SlotList cpuSlots;
    std::unordered_map<unsigned, SlotList> dnnSlots;
    BufferTypes bufferTypes;
    std::shared_ptr<blob::CpuBlockRecycler> blockRecycler;
    // Producer and last-member outputs that shared storage while recording:
    // the plan gives both the same buffer.
    std::vector<std::pair<std::string, std::string>> writtenOver;
    // Of the plan being recorded or applied: each placed blob's offset in
    // its join's output (floats), and every blob of a join.
    std::unordered_map<std::string, uint64_t> joinOffsets;
    std::set<std::string> joined;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
