/*
 * Plans which blobs of a graph can share buffers, by watching one inference and applying the
 * result from the next. startInference creates a recorder; while it exists, the hooks around each
 * layer tell it when storage is taken and given up, and it turns that into slots, each a set of
 * names that can live in one buffer. The next startInference allocates the slots' buffers and
 * hands them to the named blobs. The hooks also let a layer write its output over its input,
 * release inputs whose readers are done and settle where constants are held.
 */
#include "core/graph/blob_optimizer.h"

#include <algorithm>
#include <cstdlib>

#include "core/graph/dnn_memory.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace graph {

using Util::Exceptions::TovraInternalLogicError;

// The first pair seen for an allocation or reuse type wins, and a later one that repeats either
// side is dropped, so the two maps stay exact inverses. Adding the same pairs again for a new
// recording changes nothing.
void BlobOptimizer::BufferTypes::add(dnn::DnnBufferAllocType alloc, dnn::DnnBufferReuseType reuse) {
    if (byAlloc.count(alloc) || byReuse.count(reuse))
        return;
    byAlloc[alloc] = reuse;
    byReuse[reuse] = alloc;
}

const dnn::DnnBufferAllocType* BlobOptimizer::BufferTypes::allocOf(dnn::DnnBufferReuseType reuse) const {
    auto found = byReuse.find(reuse);
    return found == byReuse.end() ? nullptr : &found->second;
}

// ------------------------------------------------------- ReuseMapBuilder

BlobOptimizer::ReuseMapBuilder::ReuseMapBuilder(BlobManager& registry, bool newReuse, const BufferTypes& types)
    : registry(registry), newReuse(newReuse), types(types) {
    // Creates both lists even if they stay empty, because getDnnReuseSlot reads them with at(),
    // which throws on a missing key.
    for (unsigned t : {0u, 1u}) {
        freeDnn[t];
        inUseDnn[t];
    }
    for (const auto& entry : registry) {
        cpuViewOwners[AttorneyToBlobForBlobOptimizer::getCpuView(*entry.second).getViewId()] = entry.first;
        dnnViewOwners[AttorneyToBlobForBlobOptimizer::getDnnView(*entry.second).getViewId()] = entry.first;
    }
}

// The main view decides which device's slots are touched, the CPU being asked first. A member of a
// join takes the join's slot and skips the usual search; takeJoinSlot returns false for other
// blobs and for those that come too late.
void BlobOptimizer::ReuseMapBuilder::markBlobAsInUse(const Blob& blob) {
    const blob::CpuView& cpu = AttorneyToBlobForBlobOptimizer::getCpuView(blob);
    const blob::DnnView& dnn = AttorneyToBlobForBlobOptimizer::getDnnView(blob);
    if (cpu.getState() == blob::MAIN && takeJoinSlot(blob.getName()))
        return;
    if (cpu.getState() == blob::MAIN)
        updateReuseSlotWithInUseCpuBlob(blob, cpu);
    else if (dnn.getState() == blob::MAIN)
        updateReuseSlotWithInUseDnnBlob(blob, dnn);
}

void BlobOptimizer::ReuseMapBuilder::markBlobAsUsed(const Blob& blob) {
    // When no owner view is left but the buffer remembers its primary owner, the slot is filed
    // under that owner's blob; an unknown id falls back to the blob passed in.
    auto owner = [this](const blob::Buffer& buffer, const std::unordered_map<std::string, std::string>& owners,
                        const Blob& self) -> const Blob& {
        if (buffer.getOwnerViewCount() == 0 && !buffer.getPrimaryOwnerViewId().empty()) {
            auto found = owners.find(buffer.getPrimaryOwnerViewId());
            if (found != owners.end())
                return *registry.get(found->second);
        }
        return self;
    };
    const blob::CpuView& cpu = AttorneyToBlobForBlobOptimizer::getCpuView(blob);
    // A joined blob that refers to another's storage is done with its range.
    if (cpu.getState() != blob::MAIN)
        useJoined(blob.getName());
    blob::Buffer* cpuBuffer = cpu.isPrimary() ? cpu.getBuffer() : nullptr;
    // One owner and one referrer make 2, so the buffer is still needed and nothing is freed; the
    // slot is given up only once the count is at most 1.
    if (cpuBuffer && cpuBuffer->getOwnerViewCount() + cpuBuffer->getReferrerViewCount() <= 1) {
        const Blob& holder = owner(*cpuBuffer, cpuViewOwners, blob);
        if (!useJoined(holder.getName()))
            updateReuseSlotWithUsedCpuBlob(holder, cpu);
        return;
    }
    const blob::DnnView& dnn = AttorneyToBlobForBlobOptimizer::getDnnView(blob);
    blob::Buffer* dnnBuffer = dnn.isPrimary() ? dnn.getBuffer() : nullptr;
    if (dnnBuffer && dnnBuffer->getOwnerViewCount() + dnnBuffer->getReferrerViewCount() <= 1)
        updateReuseSlotWithUsedDnnBlob(owner(*dnnBuffer, dnnViewOwners, blob), dnn);
}

void BlobOptimizer::ReuseMapBuilder::takeSlot(SlotList& free, SlotList::iterator slot, InUseList& inUse,
                                              const std::string& id, const std::string& name) {
    (*slot)->names.insert(name);
    inUse.emplace_back(id, *slot);
    free.erase(slot);
}

// Ties names that will lie in one buffer to a single shared Join. The list must not be empty,
// since front() is read unchecked, and the caller puts the root's name there.
void BlobOptimizer::ReuseMapBuilder::addJoin(const std::vector<std::string>& names, uint64_t length) {
    auto join = std::make_shared<Join>();
    join->id = "join:" + names.front();
    join->length = length;
    join->count = names.size();
    for (const std::string& name : names)
        joins[name] = join;
}

// The first member to need storage picks the slot for the whole join, and the others only add
// their names to it. With a join of 4000 bytes and free slots of 1000 and 3600, the distances are
// 3000 and 400, so the second is taken and raised to 4000. A new slot is made only when no CPU
// slot is free.
bool BlobOptimizer::ReuseMapBuilder::takeJoinSlot(const std::string& name) {
    auto found = joins.find(name);
    if (found == joins.end())
        return false;
    Join& join = *found->second;
    if (join.slot && join.used.size() == join.count) {
        // The join's slot may serve others by now.
        lateJoined.insert(name);
        joins.erase(found);
        return false;
    }
    if (!join.slot) {
        auto slot = findReuseSlotByComparingLength(freeCpu, join.length);
        if (slot != freeCpu.end()) {
            auto& key = std::get<ReuseSlotLength>((*slot)->key);
            key.length = std::max(key.length, join.length);
            join.slot = *slot;
            freeCpu.erase(slot);
        } else {
            join.slot = std::make_shared<ReuseSlot>();
            join.slot->key = ReuseSlotLength{join.length};
        }
        inUseCpu.emplace_back(join.id, join.slot);
    }
    join.slot->names.insert(name);
    return true;
}

// Returns whether the name belongs to a join, not whether anything was freed. With count 3, the
// first two distinct names only enter the used set and the third moves the slot from in use to
// free. A name marked again is not counted twice.
bool BlobOptimizer::ReuseMapBuilder::useJoined(const std::string& name) {
    auto found = joins.find(name);
    if (found == joins.end())
        return false;
    Join& join = *found->second;
    if (!join.used.insert(name).second || join.used.size() != join.count || !join.slot)
        return true;
    for (auto it = inUseCpu.begin(); it != inUseCpu.end(); ++it)
        if (it->first == join.id) {
            freeCpu.push_back(it->second);
            inUseCpu.erase(it);
            break;
        }
    return true;
}

namespace {
void addToInUse(BlobOptimizer::InUseList& inUse, const std::string& id, const std::string& name) {
    for (auto& pair : inUse)
        if (pair.first == id) {
            pair.second->names.insert(name);
            return;
        }
}
}  // namespace

// Finding no free slot is not an error: nothing is recorded yet, and
// updateReuseSlotWithUsedCpuBlob makes a slot when the buffer is given up. A buffer with several
// owners only adds the blob's name to the slot it already holds, if there is one.
void BlobOptimizer::ReuseMapBuilder::updateReuseSlotWithInUseCpuBlob(const Blob& blob, const blob::View& view) {
    blob::Buffer* b = view.getBuffer();
    if (!b)
        return;
    if (b->getOwnerViewCount() >= 2) {
        addToInUse(inUseCpu, b->getId(), blob.getName());
        return;
    }
    auto slot = findReuseSlotByComparingLength(freeCpu, b->getLength());
    if (slot == freeCpu.end())
        return;
    auto& key = std::get<ReuseSlotLength>((*slot)->key);
    // The slot has to hold its largest user: a slot of 100 bytes taken for 500 grows to 500, one
    // of 800 stays at 800.
    key.length = std::max(key.length, b->getLength());
    takeSlot(freeCpu, slot, inUseCpu, b->getId(), blob.getName());
}

// The view must be a DnnView, because the static_cast is unchecked. An allocation type absent from
// the table throws before the table is read, and a reuse type other than length or shape throws
// with the caller's text.
dnn::DnnBufferReuseType BlobOptimizer::ReuseMapBuilder::reuseTypeOf(const blob::View& view,
                                                                     const char* unknownReuse) const {
    const auto& dnnView = static_cast<const blob::DnnView&>(view);
    dnn::DnnBufferAllocType alloc = dnnView.getCurrentBufferAllocType();
    if (!types.hasAlloc(alloc))
        throw TovraInternalLogicError("Unexpected buffer type.");
    dnn::DnnBufferReuseType reuse = types.reuseOf(alloc);
    if (reuse != dnn::DNN_BUFFER_REUSE_BY_LENGTH && reuse != dnn::DNN_BUFFER_REUSE_BY_SHAPE)
        throw TovraInternalLogicError(unknownReuse);
    return reuse;
}

void BlobOptimizer::ReuseMapBuilder::updateReuseSlotWithInUseDnnBlob(const Blob& blob, const blob::View& view) {
    const dnn::DnnBufferReuseType t = reuseTypeOf(view, "Unexpected buffer reuse type.");
    blob::Buffer* b = view.getBuffer();
    if (!b)
        return;
    if (b->getOwnerViewCount() >= 2) {
        addToInUse(inUseDnn[t], b->getId(), blob.getName());
        return;
    }
    SlotList& free = freeDnn[t];
    SlotList::iterator slot = free.end();
    // Without the new reuse support a slot fits only if the shape recorded for it is identical,
    // and no slot grows. With it, shape slots need an equal key, while length slots take the
    // nearest length and grow to fit.
    if (!newReuse) {
        slot = std::find_if(free.begin(), free.end(),
                            [&view](const SlotPtr& s) { return s->shape && *s->shape == view.getShape(); });
    } else if (t == dnn::DNN_BUFFER_REUSE_BY_SHAPE) {
        slot = findReuseSlotByCheckingEqualityOfShape(free, view.getShape());
    } else {
        slot = findReuseSlotByComparingLength(free, b->getLength());
        if (slot != free.end()) {
            auto& key = std::get<ReuseSlotLength>((*slot)->key);
            key.length = std::max(key.length, b->getLength());
        }
    }
    if (slot == free.end())
        return;
    takeSlot(free, slot, inUseDnn[t], b->getId(), blob.getName());
}

// Gives the slot back by buffer id. If the buffer never took one, a new slot starts here with the
// buffer's length and goes straight to the free list, where later blobs can take it. The buffer
// must not be null, which markBlobAsUsed checks.
void BlobOptimizer::ReuseMapBuilder::updateReuseSlotWithUsedCpuBlob(const Blob& blob, const blob::View& view) {
    blob::Buffer* b = view.getBuffer();
    for (auto it = inUseCpu.begin(); it != inUseCpu.end(); ++it)
        if (it->first == b->getId()) {
            freeCpu.push_back(it->second);
            inUseCpu.erase(it);
            return;
        }
    auto slot = std::make_shared<ReuseSlot>();
    slot->key = ReuseSlotLength{b->getLength()};
    slot->names.insert(blob.getName());
    freeCpu.push_back(slot);
}

void BlobOptimizer::ReuseMapBuilder::updateReuseSlotWithUsedDnnBlob(const Blob& blob, const blob::View& view) {
    const dnn::DnnBufferReuseType t = reuseTypeOf(view, "Unknown dnn reuse type.");
    blob::Buffer* b = view.getBuffer();
    InUseList& inUse = inUseDnn[t];
    for (auto it = inUse.begin(); it != inUse.end(); ++it)
        if (it->first == b->getId()) {
            freeDnn[t].push_back(it->second);
            inUse.erase(it);
            return;
        }
    auto slot = std::make_shared<ReuseSlot>();
    slot->names.insert(blob.getName());
    if (t == dnn::DNN_BUFFER_REUSE_BY_LENGTH)
        slot->key = ReuseSlotLength{b->getLength()};
    else
        slot->key = ReuseSlotShape{view.getShape()};
    slot->shape = std::make_shared<TensorUtil::Shape>(view.getShape());
    freeDnn[t].push_back(slot);
}

// Slots still in use belong to the plan too: their blobs were not given up by the end of the
// recording. The copied list holds shared pointers, so it outlives the recorder.
BlobOptimizer::SlotList BlobOptimizer::ReuseMapBuilder::getCpuReuseSlot() const {
    SlotList slots = freeCpu;
    for (const auto& pair : inUseCpu)
        slots.push_back(pair.second);
    return slots;
}

BlobOptimizer::SlotList BlobOptimizer::ReuseMapBuilder::getDnnReuseSlot(dnn::DnnBufferReuseType type) const {
    SlotList slots = freeDnn.at(type);
    for (const auto& pair : inUseDnn.at(type))
        slots.push_back(pair.second);
    return slots;
}

// Picks the smallest absolute difference, whether the slot is shorter or longer, and the earlier
// slot on a tie. For 500 bytes with free slots of 100 and 1000, the distances are 400 and 500, so
// the shorter is picked and the caller raises its length. Only an empty list gives end().
BlobOptimizer::SlotList::iterator BlobOptimizer::ReuseMapBuilder::findReuseSlotByComparingLength(
    SlotList& list, uint64_t length) {
    auto best = list.end();
    uint64_t bestDistance = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        uint64_t slotLength = std::get<ReuseSlotLength>((*it)->key).length;
        uint64_t distance = slotLength > length ? slotLength - length : length - slotLength;
        if (best == list.end() || distance < bestDistance) {
            best = it;
            bestDistance = distance;
        }
    }
    return best;
}

BlobOptimizer::SlotList::iterator BlobOptimizer::ReuseMapBuilder::findReuseSlotByCheckingEqualityOfShape(
    SlotList& list, const TensorUtil::Shape& shape) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (std::get<ReuseSlotShape>((*it)->key).shape == shape)
            return it;
    return list.end();
}

// --------------------------------------------------------- BlobOptimizer

BlobOptimizer::BlobOptimizer(std::weak_ptr<TovraInstance> instance, std::shared_ptr<const GraphParameter> parameter,
                             BlobManager& registry, const LayerManager& layers)
    : instance(std::move(instance)), parameter(std::move(parameter)), registry(registry), layers(layers) {
    dnnSlots[0];
    dnnSlots[1];
}

// Drops the plan or a recording in progress, so that the next startInference can record afresh.
// The table of buffer types is kept, and both dnnSlots entries are emptied, not erased.
void BlobOptimizer::resetReuseMap(bool) {
    // Ranges of the applied plan's buffers: the next plan places again.
    if (applied)
        for (const auto& entry : joinOffsets)
            registry.get(entry.first)->resetData();
    joinOffsets.clear();
    joined.clear();
    applied = false;
    recorder.reset();
    plannedBlobs.clear();
    writtenOver.clear();
    cpuSlots.clear();
    for (auto& entry : dnnSlots)
        entry.second.clear();
}

// With reuse enabled, a call that finds neither recorder nor plan starts a recording, one that
// finds a recorder applies the plan, and one that finds an applied plan returns at once. If
// chained differs from the value recorded with, everything is dropped first and this call records
// again. findJoins is called only when a recording starts, and may be empty.
void BlobOptimizer::startInference(bool chained, const std::function<ConcatPlacement::Places()>& findJoins) {
    if ((applied || recorder) && chained != plannedChained)
        resetReuseMap(false);
    if (applied || !parameter->reuseIntermediateBuffers)
        return;
    if (!recorder) {
        plannedChained = chained;
        bool newReuse = false;
        if (std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(instance)) {
            for (unsigned i = 0; i < m->getNumberOfBufferTypes(); ++i)
                bufferTypes.add(m->getBufferAllocType(i), m->getBufferReuseType(i));
            newReuse = m->isNewMemoryReuseSupported();
        }
        recorder = std::make_shared<ReuseMapBuilder>(registry, newReuse, bufferTypes);
        if (findJoins && parameter->inPlace) {
            // Members are gathered under their root's name, root first, as addJoin expects.
            // Lengths are in bytes at four per element, so a root of 1000 elements asks for 4000.
            std::map<std::string, std::vector<std::string>> byRoot;
            for (const auto& entry : findJoins()) {
                std::vector<std::string>& names = byRoot[entry.second.root->getName()];
                if (names.empty())
                    names.push_back(entry.second.root->getName());
                names.push_back(entry.first->getName());
                joinOffsets[entry.first->getName()] = entry.second.offset;
            }
            for (const auto& entry : byRoot) {
                recorder->addJoin(entry.second, uint64_t(registry.get(entry.first)->getShape().len()) * 4);
                joined.insert(entry.second.begin(), entry.second.end());
            }
        }
        if (!blockRecycler)
            blockRecycler = std::make_shared<blob::CpuBlockRecycler>();
        return;
    }
    applied = true;
    cpuSlots = recorder->getCpuReuseSlot();
    // A producer output that took no slot of its own lived as long as the
    // member output over which it was written.
    for (const auto& pair : writtenOver) {
        SlotPtr shared, own;
        for (const SlotPtr& slot : cpuSlots) {
            if (slot->names.count(pair.second))
                shared = slot;
            if (slot->names.count(pair.first))
                own = slot;
        }
        // If a was written over by b and only b has a slot, that slot's names become a and b, so
        // both get the same buffer.
        if (shared && !own)
            shared->names.insert(pair.first);
    }
    writtenOver.clear();
    // These blobs came after the join's slot was free again and fell back to ordinary storage, so
    // an offset into the join no longer applies.
    for (const std::string& name : recorder->getLateJoined())
        joinOffsets.erase(name);
    dnnSlots[0] = recorder->getDnnReuseSlot(dnn::DNN_BUFFER_REUSE_BY_LENGTH);
    dnnSlots[1] = recorder->getDnnReuseSlot(dnn::DNN_BUFFER_REUSE_BY_SHAPE);
    recorder.reset();
    {
        // The recorded blocks become the slots' buffers; those left over go.
        if (blockRecycler)
            blockRecycler->takeOnlyCloseFits();
        blob::CpuBlockRecycler::Scope recycling(std::move(blockRecycler));
        for (const SlotPtr& slot : cpuSlots) {
            auto buffer = std::make_shared<blob::CpuBuffer>(std::get<ReuseSlotLength>(slot->key).length);
            slot->buffer = buffer;
            for (const std::string& name : slot->names) {
                Blob& blob = *registry.get(name);
                auto place = joinOffsets.find(name);
                if (place == joinOffsets.end()) {
                    AttorneyToBlobForBlobOptimizer::setSharedBuffer(blob, slot->buffer);
                } else {
                    // Its range of the join's buffer.
                    const uint64_t bytes = uint64_t(blob.getShape().len()) * 4;
                    // A blob that does not fit the buffer is left unplanned, and releaseInputs
                    // treats it like any other. Offset 100 with 50 elements ends at byte 600: a
                    // buffer of 800 holds it, one of 500 does not.
                    if (place->second * 4 + bytes > buffer->getLength())
                        continue;
                    AttorneyToBlobForBlobOptimizer::setSharedBuffer(blob,
                                                                    ConcatPlacement::range(*buffer, place->second, bytes));
                }
                plannedBlobs.insert(name);
            }
        }
    }
    for (unsigned t : {0u, 1u}) {
        SlotList& slots = dnnSlots[t];
        if (slots.empty())
            continue;
        const dnn::DnnBufferAllocType* alloc = bufferTypes.allocOf(static_cast<dnn::DnnBufferReuseType>(t));
        if (!alloc)
            continue;
        std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(instance);
        if (!m)
            throw Util::Exceptions::TovraDnnError("Dnn Accelerator Unavailable.");
        const bool newReuse = m->isNewMemoryReuseSupported();
        for (const SlotPtr& slot : slots) {
            if (newReuse) {
                if (*alloc == dnn::DNN_BUFFER_ALLOC_BY_SHAPE)
                    slot->buffer = blob::DnnBuffer::createWithShape(std::get<ReuseSlotShape>(slot->key).shape, m);
                else if (*alloc == dnn::DNN_BUFFER_ALLOC_BY_LENGTH)
                    slot->buffer = blob::DnnBuffer::createWithLength(std::get<ReuseSlotLength>(slot->key).length, m);
                else
                    throw TovraInternalLogicError("Unexpected buffer alloc type.");
            } else {
                auto memory = std::make_shared<DnnMemory>(m, *slot->shape);
                slot->buffer = std::make_shared<blob::DnnBuffer>(std::get<ReuseSlotLength>(slot->key).length,
                                                                 std::move(memory), m);
            }
            for (const std::string& name : slot->names) {
                AttorneyToBlobForBlobOptimizer::setSharedBuffer(*registry.get(name), slot->buffer);
                plannedBlobs.insert(name);
            }
        }
    }
}

bool BlobOptimizer::ownsBlob(const Blob& blob) const {
    // A sub-graph body also reads blobs of its enclosing graph, whose readers
    // and storage are that graph's business.
    return registry.has(blob.getName()) && registry.get(blob.getName()).get() == &blob;
}

// The layer itself does not count, so the answer is the same whether or not its own computed flag
// is set yet. A blob with no other consumer passes.
bool BlobOptimizer::othersComputed(const Blob& blob, const LayerBase& layer) const {
    for (const std::string& consumer : AttorneyToBlobForBlobOptimizer::getLayerInfo(blob).consumers)
        if (consumer != layer.getName() && !layers.getLayerInfo(consumer)->computed)
            return false;
    return true;
}

// Ownership is checked first, since othersComputed looks the consumer names up in this graph's
// layers. Graph outputs are recognised by pointer, not by name.
bool BlobOptimizer::canReleaseBlob(const std::shared_ptr<const Blob>& blob,
                                   const std::shared_ptr<LayerBase>& layer) const {
    if (!blob || !ownsBlob(*blob))
        return false;
    const BlobInfo& info = AttorneyToBlobForBlobOptimizer::getLayerInfo(*blob);
    if (info.isInput || info.isInitializer || blob->isConstant())
        return false;
    if (!othersComputed(*blob, *layer))
        return false;
    for (const auto& output : registry.getOutputs())
        if (output.get() == blob.get())
            return false;
    return true;
}

// Lets an output take over its input's storage before the layer computes. One failed test keeps
// the pair apart and undoes sharing left from before. The tests chain on ok, so later ones are not
// evaluated after a failure: shapes are compared only once both are known to be settled.
void BlobOptimizer::preLayerCompute(const std::shared_ptr<LayerBase>& layer) {
    if (!parameter->reuseIntermediateBuffers || !parameter->inPlace)
        return;
    LayerBase::ReuseComputeMap reuse = layer->getReuseComputeMap();
    if (reuse.empty())
        return;
    layer->prepare();
    for (const auto& pair : reuse) {
        const Blob& input = *pair.first;
        Blob& output = *pair.second;
        if (!ownsBlob(input)) {
            if (Blob::isReuse(pair.first, pair.second))
                output.resetData();
            continue;
        }
        const BlobInfo& info = AttorneyToBlobForBlobOptimizer::getLayerInfo(input);
        const blob::CpuView& inCpu = AttorneyToBlobForBlobOptimizer::getCpuView(input);
        const blob::DnnView& inDnn = AttorneyToBlobForBlobOptimizer::getDnnView(input);
        bool ok = othersComputed(input, *layer) && !info.isInput && !info.isInitializer && !input.isConstant();
        for (const auto& graphOutput : registry.getOutputs())
            ok = ok && graphOutput->getName() != input.getName();
        ok = ok && !isJoined(input) && !isJoined(output);
        ok = ok && !input.shapeIsUnsettled() && !output.shapeIsUnsettled() && !input.isSequence() &&
             !output.isSequence() && input.getShape() == output.getShape();
        if (ok && AttorneyToBlobForBlobOptimizer::hasAnyPrimaryView(output))
            ok = !(input.primaryViewIsCpu() && output.primaryViewIsDnn()) &&
                 !(input.primaryViewIsDnn() && output.primaryViewIsCpu());
        ok = ok && (inCpu.getState() == blob::MAIN || inDnn.getState() == blob::MAIN);
        // A buffer that others already refer to may be shared further only if the input has a
        // single consumer; with two consumers and a referrer the pair stays apart.
        const size_t consumers = info.consumers.size();
        if (ok && inCpu.getState() == blob::MAIN && inCpu.getBuffer()->getReferrerViewCount() != 0 && consumers != 1)
            ok = false;
        if (ok && inDnn.getState() == blob::MAIN && inDnn.getBuffer()->getReferrerViewCount() != 0 && consumers != 1)
            ok = false;
        if (ok)
            AttorneyToBlobForBlobOptimizer::setSharedBlob(output, *registry.get(input.getName()));
        else if (Blob::isReuse(pair.first, pair.second))
            output.resetData();
    }
}

void BlobOptimizer::keepOutputsApart(LayerBase& layer) {
    if (!parameter->reuseIntermediateBuffers || !parameter->inPlace)
        return;
    for (const auto& pair : layer.getReuseComputeMap())
        if (Blob::isReuse(pair.first, pair.second))
            pair.second->resetData();
}

// Makes the producer's output and the last member's output share storage, so the producer's values
// may be overwritten while the members run. That needs every reader to be a member: with members A
// and B, a reader list of A passes, while A and C is refused. The checks come before the first
// change, so false leaves both blobs as they were.
bool BlobOptimizer::writeOver(const LayerBase& producer, const std::vector<std::shared_ptr<LayerBase>>& members) {
    if (!parameter->reuseIntermediateBuffers || !parameter->inPlace || !parameter->releaseIntermediateBlobs ||
        members.empty())
        return false;
    const std::shared_ptr<Blob>& from = producer.getOutputs()[0];
    const std::shared_ptr<Blob>& to = members.back()->getOutputs()[0];
    if (!from || !to || from == to || !ownsBlob(*from) || !ownsBlob(*to) || isJoined(*from) || isJoined(*to))
        return false;
    const BlobInfo& info = AttorneyToBlobForBlobOptimizer::getLayerInfo(*from);
    if (info.isInput || info.isInitializer || from->isConstant() || to->isConstant() || from->isSequence() ||
        to->isSequence() || from->primaryViewIsDnn() || to->primaryViewIsDnn())
        return false;
    for (const auto& output : registry.getOutputs())
        if (output.get() == from.get() || output.get() == to.get())
            return false;
    for (const std::string& reader : info.consumers) {
        bool member = false;
        for (const auto& layer : members)
            member = member || layer->getName() == reader;
        if (!member)
            return false;
    }
    // Storage for the producer, taken from the free slots first.
    from->toTensor();
    // Marked before setSharedBlob, because for a buffer with two owner views markBlobAsInUse only
    // adds a name to an existing slot and takes no free one.
    if (recorder)
        recorder->markBlobAsInUse(*from);
    if (!Blob::isReuse(from, to))
        AttorneyToBlobForBlobOptimizer::setSharedBlob(*to, *from);
    if (recorder)
        writtenOver.emplace_back(from->getName(), to->getName());
    return true;
}

// Outputs are recorded before inputs are released, because both are live while the layer runs. The
// other way round, an output could take the slot its own input has just freed, and the plan would
// let the layer overwrite what it reads.
void BlobOptimizer::postLayerCompute(const std::shared_ptr<LayerBase>& layer) {
    recordOutputs(*layer);
    releaseInputs(layer);
}

void BlobOptimizer::recordOutputs(const LayerBase& layer) {
    if (recorder)
        for (const auto& output : layer.getOutputs())
            if (output)
                recorder->markBlobAsInUse(*output);
}

// While recording, inputs are released even when releaseIntermediateBlobs is off, since the plan
// is built from these releases.
void BlobOptimizer::releaseInputs(const std::shared_ptr<LayerBase>& layer) {
    if (parameter->releaseIntermediateBlobs || recorder) {
        std::set<std::string> handled;
        for (const auto& input : layer->getInputs()) {
            if (!input || !handled.insert(input->getName()).second)
                continue;
            // Planned blobs are not reset here, so they keep the shared buffers for later runs.
            if (!canReleaseBlob(input, layer) || (applied && plannedBlobs.count(input->getName())))
                continue;
            // markBlobAsUsed reads the buffer and its view counts, so it must run before
            // resetData.
            if (recorder)
                recorder->markBlobAsUsed(*input);
            registry.get(input->getName())->resetData();
        }
    }
    // Runs for constants whatever the release settings are, once their other readers have
    // computed. A constant read only as DNN memory moves to that view, one read only as a tensor
    // moves to the CPU view, and one read both ways is not moved.
    for (const auto& input : layer->getInputs()) {
        if (!input || !input->isConstant() || !ownsBlob(*input) || !othersComputed(*input, *layer))
            continue;
        Blob& blob = *registry.get(input->getName());
        if (!AttorneyToBlobForBlobOptimizer::wasReadAsTensor(blob) && AttorneyToBlobForBlobOptimizer::wasReadAsDnnMemory(blob))
            AttorneyToBlobForBlobOptimizer::transferToDnnView(blob);
        if (AttorneyToBlobForBlobOptimizer::wasReadAsTensor(blob) && !AttorneyToBlobForBlobOptimizer::wasReadAsDnnMemory(blob))
            AttorneyToBlobForBlobOptimizer::transferToCpuView(blob);
        AttorneyToBlobForBlobOptimizer::resetWeightCache(blob);
    }
}

}  // namespace graph
}  // namespace core
}  // namespace tovra
