/*
 * Keeps one named value in a host, an accelerator or a sequence view and moves it between them as
 * readers and writers ask. Each view mirrors its state into the blob, and MAIN or READONLY marks
 * the primary one. The const accessors fill a REPLICA on the other side and judge its freshness by
 * comparing two counters; the non-const ones move the primary copy itself and make such replicas
 * stale. A write is followed by commit(), which checks that shape, views and buffers agree before
 * the value counts as updated. Stamps follow changes of shape, type and constness, not of data.
 */
#include "core/graph/blob.h"

#include <atomic>
#include <climits>
#include <mutex>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {

// Hands out 1, 2, 3 and so on across all blobs of the process. Relaxed ordering is enough because
// the number has to be unique but does not publish any other memory.
uint64_t Blob::nextStamp() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

using blob::MAIN;
using blob::NONE;
using blob::READONLY;
using blob::REPLICA;
using Util::Exceptions::TovraDataHidden;
using Util::Exceptions::TovraInternalLogicError;

Blob::Blob(const std::string& name, std::weak_ptr<TovraInstance> inst, bool independent)
    : instance(inst),
      cpuView(inst, name + "_cpu"),
      dnnView(inst, name + "_dnn"),
      sequenceView(inst, name + "_sq"),
      independent(independent),
      name(name) {
    // Each view gets the address of a member of this very object, so the pointers hold for this
    // address alone; the move constructor has to bind them again.
    cpuView.mirrorStateInto(&cpuState);
    dnnView.mirrorStateInto(&dnnState);
    sequenceView.mirrorStateInto(&sequenceState);
}

std::shared_ptr<Blob> Blob::createIndependentBlob(const std::string& name, std::weak_ptr<TovraInstance> instance) {
    return std::make_shared<Blob>(name, std::move(instance), true);
}

// The views are copied while the names and sets are moved. The stamp is left out of the list, so
// the new blob draws a fresh one from its default initialiser, and it also gets its own mutex. The
// source keeps its name.
Blob::Blob(Blob&& other)
    : instance(std::move(other.instance)),
      datatype(other.datatype),
      replicaUpdateCount(other.replicaUpdateCount),
      updateCount(other.updateCount),
      constant(other.constant),
      updated(other.updated),
      readAsTensor(other.readAsTensor),
      readAsDnnMemory(other.readAsDnnMemory),
      unsettledShape(other.unsettledShape),
      noElements(other.noElements),
      cpuView(other.cpuView),
      dnnView(other.dnnView),
      sequenceView(other.sequenceView),
      shape(other.shape),
      referenceName(std::move(other.referenceName)),
      referringSequences(std::move(other.referringSequences)),
      independent(other.independent),
      name(other.name) {
    // The copied views must report to the state members of this object instead of those of the
    // source, whose lifetime may end first. Those members are not in the initialiser list either.
    cpuView.mirrorStateInto(&cpuState);
    dnnView.mirrorStateInto(&dnnState);
    sequenceView.mirrorStateInto(&sequenceState);
    layerInfo.isInput = other.layerInfo.isInput;
    layerInfo.isInitializer = other.layerInfo.isInitializer;
    layerInfo.consumers = std::move(other.layerInfo.consumers);
    layerInfo.producer = std::move(other.layerInfo.producer);
    other.referenceName.clear();
    other.referringSequences.clear();
    other.layerInfo.consumers.clear();
    other.layerInfo.producer.clear();
}

Blob::~Blob() {
    // An owned sequence has written its name into its elements, which may outlive it through other
    // shared pointers. A READONLY alias leaves the elements alone, since the owner's entries are
    // still in use.
    if (sequenceView.getState() == MAIN)
        dropFromElements();
}

// Takes this blob's name out of the elements, undoing what pushBlobIntoSequence() inserted. It
// needs the elements still in the view, so it must run before the view is reset. An element pushed
// twice is harmless: the second erase finds nothing.
void Blob::dropFromElements() {
    for (const std::shared_ptr<const Blob>& element : sequenceView.get())
        element->referringSequences.erase(name);
}

// ------------------------------------------------------- shape and type

void Blob::setShape(const Shape& s) {
    if (isSequence())
        throw TovraInternalLogicError(prefixed("blob is sequence."));
    // Setting the same settled shape again keeps data and stamp, so going from [2,3] to [2,3]
    // costs nothing, while [2,3] to [3,2] drops the data even though both hold six elements. An
    // unsettled old shape always counts as a change.
    if (shape.isUnsettled() || shape != s) {
        resetDataInternal(false);
        restamp();
    }
    assignShape(s);
}

// Keeps the shape and its two cached flags in step. It does not touch the stamp, which is left to
// the callers. The emptiness test is skipped for an unsettled shape because Shape::isEmpty throws
// there.
void Blob::assignShape(const Shape& s) {
    shape = s;
    unsettledShape = s.isUnsettled();
    noElements = !unsettledShape && s.isEmpty();
}

const Blob::Shape& Blob::getShape() const {
    if (isSequence())
        throw TovraDataHidden("blob is sequence");
    return shape;
}

// For a sequence the whole sequence view goes; otherwise the shape becomes unsettled while the
// host and accelerator views stay as they are.
void Blob::resetShape() {
    if (isSequence()) {
        sequenceView.reset();
        return;
    }
    restamp();
    assignShape(Shape());
}

bool Blob::shapeIsUnsettled() const {
    // A sequence is settled once its list of element shapes exists; the blob's own shape plays no
    // part.
    if (isSequence())
        return !sequenceView.getElementShapes();
    return unsettledShape;
}

bool Blob::isEmpty() const {
    if (isSequence())
        throw TovraDataHidden("blob is sequence");
    return shapeIsEmpty();
}

// Sequences are equal when they have the same number of element shapes and these match position by
// position, so {[2],[3]} differs from {[3],[2]}. A missing list on either side throws instead of
// comparing as unequal.
bool Blob::equalShape(const Blob& other) const {
    if (isSequence()) {
        const auto& mine = sequenceView.getElementShapes();
        const auto& theirs = other.sequenceView.getElementShapes();
        if (!mine || !theirs)
            throw TovraInternalLogicError(prefixed("shape of sequence is unsettled"));
        if (mine->size() != theirs->size())
            return false;
        for (size_t i = 0; i < mine->size(); ++i)
            if ((*mine)[i] != (*theirs)[i])
                return false;
        return true;
    }
    if (other.isSequence())
        throw TovraDataHidden("blob is sequence");
    return shape == other.shape;
}

bool Blob::isBool() const { return datatype == Util::Protobufmodel::BOOL; }

bool Blob::isInteger() const {
    switch (datatype) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 12: case 13: return true;
    default: return false;
    }
}

bool Blob::isFloat() const { return datatype == 1 || datatype == 10 || datatype == 11 || datatype == 16; }

dnn::_DnnMemorySpec Blob::getDnnMemorySpec() const {
    if (isSequence())
        throw TovraDataHidden("blob is sequence");
    if (shape.isUnsettled())
        throw TovraInternalLogicError("shape is unsettled");
    return getDnnMemorySpecFromShape(shape);
}

// Works from the argument and not from the blob's own shape, so a spec can be had for a shape the
// blob does not have. Fields not set here keep the zero values of the braces.
dnn::_DnnMemorySpec Blob::getDnnMemorySpecFromShape(const Shape& s) const {
    dnn::_DnnMemorySpec spec{};
    spec.empty = false;
    spec.shape = s.toDnnShape();
    return spec;
}

// --------------------------------------------------------------- state

bool Blob::hasData() const {
    // Once the owning instance is gone the blob reports no data, whatever its views say.
    if (instance.expired())
        return false;
    // Every element must have data, which makes a sequence without elements count as having it.
    if (sequenceState != NONE) {
        for (const auto& element : sequenceView.get())
            if (!element->hasData())
                return false;
        return true;
    }
    // A view alone is not enough: storage that was handed out for writing but not yet committed is
    // not data, unless the blob is constant.
    if (constant || updated)
        return cpuState != NONE || dnnState != NONE;
    return false;
}

// Tells whether a value that was once committed has since been lost. One lost element is enough to
// make a sequence lost.
bool Blob::isRemoved() const {
    if (isSequence()) {
        for (const auto& element : sequenceView.get())
            if (element->isRemoved())
                return true;
        return false;
    }
    if (!updated)
        return false;
    // A blob without elements holds no buffer, so it has nothing to lose.
    if (!unsettledShape && noElements)
        return false;
    // A view can keep its state after its buffer has stopped being active, so the state alone does
    // not prove that the value is still there.
    const bool lost = (cpuState != NONE && !cpuView.hasActiveBuffer()) ||
                      (dnnState != NONE && !dnnView.hasActiveBuffer());
    if (lost)
        return true;
    // Catches the remaining cases: committed, but with both views at NONE, or with the instance
    // expired.
    return !hasData();
}

// Marks any replica as stale. The count wraps from INT_MAX to 1, which avoids signed overflow and
// keeps it from ever meeting the -1 that stands for no valid replica.
void Blob::onUpdate() {
    replicaUpdateCount = -1;
    updateCount = updateCount == INT_MAX ? 1 : updateCount + 1;
}

// ------------------------------------------------------------- reading

const Tensor& Blob::toTensor() const {
    if (sequenceState != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    // An unsettled shape also ends here, since shapeIsEmpty() throws for it.
    if (shapeIsEmpty())
        throw TovraInternalLogicError(prefixed("cannot get data from empty blob"));
    // Covers the staleness test and the copy together, so that of two readers arriving at once the
    // second finds the replica finished.
    std::lock_guard<std::mutex> lock(readMutex);
    // With updateCount 3 and replicaUpdateCount -1 the value is copied and both become 3; the next
    // read finds them equal and copies nothing. The state is tested too, because the host view may
    // have been reset while the counts still match.
    if (isPrimary(dnnState) && (replicaUpdateCount != updateCount || cpuState != REPLICA)) {
        mutableCpu().replicaFrom(dnnView);
        replicaUpdateCount = updateCount;
    }
    // commit() clears this flag, so it tells whether the value was read on the host since the last
    // commit.
    readAsTensor = true;
    return cpuView.get();
}

bool Blob::releaseWeightTo(std::shared_ptr<const blob::WeightCopy> copy, const std::string& reader) const {
    // With a second consumer, someone else could still need the converted values, so the one
    // registered consumer has to be the given reader.
    if (!constant || layerInfo.isInput || layerInfo.consumers.size() != 1 || !layerInfo.consumers.count(reader))
        return false;
    std::lock_guard<std::mutex> lock(readMutex);
    // The states are tested under the lock because a concurrent toDnnMemory() may be building an
    // accelerator replica from these very values. Once such a replica exists the release is
    // refused.
    if (sequenceView.getState() != NONE || cpuView.getState() != blob::READONLY || dnnView.getState() != NONE)
        return false;
    return cpuView.releaseWeightCacheTo(std::move(copy));
}

const DnnMemory& Blob::toDnnMemory() const {
    if (sequenceView.getState() != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    std::lock_guard<std::mutex> lock(readMutex);
    // The mirror image of the const toTensor(), with the same two reasons to refresh. Constants go
    // through their own replica call.
    if (cpuView.isPrimary() && (replicaUpdateCount != updateCount || dnnView.getState() != REPLICA)) {
        if (constant)
            mutableDnn().replicaFromConstant(cpuView);
        else
            mutableDnn().replicaFrom(cpuView);
        replicaUpdateCount = updateCount;
    }
    // Emptiness is judged by the view, after the replica step, so this catches a blob that has no
    // value on either side.
    if (dnnView.getState() == NONE)
        throw TovraInternalLogicError(prefixed("cannot get data from empty blob"));
    readAsDnnMemory = true;
    return dnnView.get();
}

// ------------------------------------------------------------- writing

Tensor& Blob::toTensor() {
    // Constants are refused before any view is touched, so a failed call leaves the blob as it
    // was.
    if (constant)
        throw TovraInternalLogicError(prefixed("Cannot update const blob."));
    if (sequenceState != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    // The accelerator holds the primary copy, so the host has to take it over before a writable
    // tensor can be given out.
    if (isPrimary(dnnState)) {
        // Accelerator memory that nobody wrote has no value to move; any other
        // failure of the download is real and goes to the caller.
        if (!static_cast<const blob::DnnView&>(dnnView).get().updated) {
            dnnView.reset();
            cpuView.allocate(datatype, shape);
        } else {
            cpuView.transferFrom(dnnView);
        }
        // The blob now has storage of its own and is no longer an alias of the blob named here.
        referenceName.clear();
    } else if (cpuState != MAIN) {
        // A borrowed view is transferred from itself so that writes go to a view this blob owns.
        // With NONE or a leftover REPLICA there is no primary value to keep, so fresh storage is
        // allocated.
        if (cpuState == READONLY)
            cpuView.transferFrom(cpuView);
        else
            cpuView.allocate(datatype, shape);
        referenceName.clear();
    }
    // Runs even if the host was already MAIN: the caller gets a writable reference, so an
    // accelerator replica must be taken as stale from here on.
    onUpdate();
    return cpuView.get();
}

DnnMemory& Blob::toDnnMemory() {
    if (constant)
        throw TovraInternalLogicError(prefixed("Cannot update const blob."));
    if (sequenceView.getState() != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    // Unlike toTensor(), this transfers a primary host value without asking whether it was ever
    // written.
    if (cpuView.isPrimary()) {
        dnnView.transferFrom(cpuView);
        referenceName.clear();
    } else if (dnnView.getState() != MAIN) {
        if (dnnView.getState() == READONLY)
            dnnView.transferFrom(dnnView);
        else
            dnnView.allocate(datatype, shape);
        referenceName.clear();
    }
    onUpdate();
    return dnnView.get();
}

// Shared gate of the tensor setters. The operation name serves the error text alone. The shapes
// must be equal, not merely equal in element count: a [6] tensor is refused by a [2,3] blob.
void Blob::checkTensorWrite(const Tensor& tensor, const char* operation) const {
    if (constant)
        throw TovraInternalLogicError(prefixed("Cannot update const blob."));
    if (isSequence())
        throw TovraDataHidden("blob is sequence");
    if (shape != tensor.shape)
        throw TovraInternalLogicError(prefixed(VALIDATE_FORMAT("Shape is mismatch at Blob::", operation,
                                                              "(). expected_shape is ", shape,
                                                              ", but actual_shape is ", tensor.shape)));
}

void Blob::setTensor(const Tensor& tensor) {
    checkTensorWrite(tensor, "setTensor");
    // Uses the write accessor, so the host becomes the primary side first. It counts one update
    // and the end of this method another; that is harmless, as the counts are compared only for
    // equality.
    Tensor& destination = toTensor();
    if (destination.count > 0)
        Tensor::calc(destination, tensor, [](float x) { return x; });
    onUpdate();
}

void Blob::setTensor(Tensor&& tensor) {
    checkTensorWrite(tensor, "setTensor");
    if (sequenceView.getState() != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    // The whole value is replaced, so an accelerator primary is dropped without being downloaded.
    // A mere replica may stay, because onUpdate() makes it stale and the next read refills it.
    if (dnnView.isPrimary())
        dnnView.reset();
    referenceName.clear();
    cpuView.setTensor(std::move(tensor), datatype, shape);
    onUpdate();
}

void Blob::setTensorToDnn(const Tensor& tensor) {
    checkTensorWrite(tensor, "setTensorToDnn");
    if (sequenceView.getState() != NONE)
        throw TovraDataHidden(prefixed("blob is sequence.").c_str());
    // The reverse of the moving setTensor(): the host primary is dropped without an upload, and a
    // host replica may remain as stale storage.
    if (cpuView.isPrimary())
        cpuView.reset();
    referenceName.clear();
    dnnView.setTensor(tensor, datatype, shape);
    onUpdate();
}

void Blob::setDataSource(std::shared_ptr<Util::BlobDataSourceView> view, const WeightFileFormat& format) {
    if (constant)
        throw TovraInternalLogicError(prefixed("Cannot update const blob."));
    if (sequenceView.getState() != NONE)
        throw TovraDataHidden(prefixed("blob is sequence").c_str());
    // The source replaces the value as a whole, so what the accelerator holds is dropped instead
    // of moved.
    if (dnnView.isPrimary())
        dnnView.reset();
    referenceName.clear();
    cpuView.setDataSource(std::move(view), format, datatype, shape);
    onUpdate();
}

void Blob::setEmpty(const Shape& s) {
    if (isSequence())
        throw TovraInternalLogicError(prefixed("blob is sequence"));
    if (!s.isEmpty())
        throw TovraInternalLogicError(prefixed("Non empty shapes was passed."));
    // The reset comes first and also lifts constness. Afterwards a shape such as [0,4] stands with
    // no view behind it, which commit() accepts and isRemoved() does not report as a loss.
    resetDataInternal(false);
    setShape(s);
    cpuView.reset();
    dnnView.reset();
}

// --------------------------------------------------------------- commit

void Blob::commit() {
    const blob::ViewState c = cpuState;
    const blob::ViewState d = dnnState;
    const blob::ViewState s = sequenceState;
    const bool sequence = isSequence();
    // Used by each successful path. Clearing the read flags starts a new period of observation, so
    // they describe the reads after this commit.
    auto succeed = [this]() {
        updated = true;
        readAsTensor = false;
        readAsDnnMemory = false;
    };
    if (sequence) {
        if (!sequenceView.getElementShapes())
            throw TovraInternalLogicError(prefixed("blob shape is unsettled."));
    } else {
        if (unsettledShape)
            throw TovraInternalLogicError(prefixed("blob shape is unsettled."));
        // Nothing is stored for zero elements, so the view checks below would wrongly reject the
        // blob.
        if (noElements) {
            succeed();
            return;
        }
    }
    // One side may be MAIN while the other is its REPLICA, but two MAIN copies would leave it open
    // which value is the true one.
    if ((c != NONE && d != NONE && s != NONE) || (c == MAIN && d == MAIN))
        throw TovraInternalLogicError(prefixed("Invalid internal view state."));
    // A borrowed value is not owned here, so a host alias is checked for a buffer that still
    // counts referrers, where a MAIN view is checked for an owner.
    if (c == READONLY || d == READONLY) {
        if (c == READONLY) {
            blob::Buffer* b = cpuView.getBuffer();
            if (!b || b->getReferrerViewCount() == 0)
                throw TovraInternalLogicError(prefixed("Invalid internal blob rerence set"));
        }
        succeed();
        return;
    }
    if (sequence) {
        // A borrowed sequence (an alias) is checked like an owned one.
        const auto& elements = static_cast<const blob::SequenceView&>(sequenceView).get();
        const auto& shapes = *sequenceView.getElementShapes();
        // The declared shapes are a promise the pushed elements must keep: with shapes {[2],[3]}
        // there must be exactly two elements, in that order.
        if (elements.size() != shapes.size())
            throw TovraInternalLogicError("invalid internal sequence length.");
        for (size_t i = 0; i < elements.size(); ++i) {
            if (elements[i]->isSequence())
                throw TovraDataHidden("blob is sequence");
            if (elements[i]->getShape() != shapes[i])
                throw TovraInternalLogicError("invalid internal sequence element blob shape.");
        }
        succeed();
        return;
    }
    // The tensor was allocated with the shape of its time; comparing it with the current one
    // catches a blob whose shape moved on without its storage.
    if (c == MAIN) {
        if (cpuView.get().shape != shape)
            throw TovraInternalLogicError(prefixed("Invalid internal blob shape."));
        blob::Buffer* b = cpuView.getBuffer();
        if (!b || b->getOwnerViewCount() == 0)
            throw TovraInternalLogicError(prefixed("Invalid internal blob owner set"));
        succeed();
        return;
    }
    if (d == MAIN) {
        DnnMemory& m = dnnView.get();
        if (m.shape != shape)
            throw TovraInternalLogicError(prefixed("Invalid internal blob shape."));
        m.update();
        blob::Buffer* b = dnnView.getBuffer();
        if (!b || b->getOwnerViewCount() == 0)
            throw TovraInternalLogicError(prefixed("Invalid internal blob owner set"));
        succeed();
        return;
    }
    // Reached by a non-empty blob whose views are all NONE or mere replicas: there is no primary
    // value to commit.
    throw TovraInternalLogicError(prefixed("Invalid blob backend."));
}

// ------------------------------------------------------------- aliasing

void Blob::referenceFrom(std::shared_ptr<const Blob> source) {
    // Storage of replicas is kept for reuse, but their count is set to -1, so the next read on
    // that side refills them from the new source.
    resetDataInternal(true);
    // Written directly and not through setConstant(), because the stamp is raised below in any
    // case.
    constant = source->constant;
    assignShape(source->shape);
    // A type that was already set wins over that of the source.
    if (datatype == Util::Protobufmodel::UNDEFINED)
        datatype = source->datatype;
    restamp();
    if (source->cpuView.isPrimary())
        cpuView.readonlyFrom(source->cpuView);
    else if (source->dnnView.isPrimary())
        dnnView.readonlyFrom(source->dnnView);
    else if (source->sequenceView.isPrimary())
        sequenceView.readonlyFrom(source->sequenceView);
    // Must follow the reset above, which clears the name. getReferenceName() then names the direct
    // source.
    referenceName = source->name;
}

void Blob::copyReshapeFrom(std::shared_ptr<const Blob> source) {
    if (isSequence())
        throw TovraInternalLogicError(prefixed("Blob is sequence"));
    // The blob keeps its own shape and type and views the source's buffer through them, so a [2,3]
    // value can be seen as [6]; element counts are not compared here. A sequence source gives no
    // view.
    resetDataInternal(true);
    // The reset has just cleared constness, so aliasing a constant source raises the stamp on each
    // call, even if the blob was constant before.
    setConstant(source->constant);
    if (source->cpuView.isPrimary())
        cpuView.readonlyFrom(source->cpuView, datatype, shape);
    else if (source->dnnView.isPrimary())
        dnnView.readonlyFrom(source->dnnView, datatype, shape);
    referenceName = source->name;
}

void Blob::setSharedBuffer(std::shared_ptr<blob::Buffer> buffer) {
    // The dynamic type of the buffer picks the side, and the opposite view is dropped, replica
    // included. A null buffer fails both casts and ends in the exception.
    if (std::dynamic_pointer_cast<blob::CpuBuffer>(buffer)) {
        dnnView.reset();
        if (isSequence())
            throw TovraDataHidden("blob is sequence");
        cpuView.sharedFrom(buffer, datatype, shape);
    } else if (std::dynamic_pointer_cast<blob::DnnBuffer>(buffer)) {
        cpuView.reset();
        if (isSequence())
            throw TovraDataHidden("blob is sequence");
        dnnView.sharedFrom(buffer, datatype, shape);
    } else {
        throw TovraInternalLogicError(prefixed("Cannot share buffer"));
    }
    referenceName.clear();
}

void Blob::setSharedBlob(Blob& source) {
    if (isSequence())
        throw TovraInternalLogicError(prefixed("Blob is sequence"));
    if (source.constant)
        throw TovraInternalLogicError(prefixed("Cannot reuse constant blob."));
    // The source must own its buffer; one that merely borrows it is refused.
    if (source.cpuView.getState() != MAIN && source.dnnView.getState() != MAIN)
        throw TovraInternalLogicError(prefixed("Invalid blob backend."));
    // A settled shape is kept and may differ from the source's, since it is the buffer that is
    // shared. Only an unsettled one is taken over.
    if (shape.isUnsettled()) {
        if (source.isSequence())
            throw TovraDataHidden("blob is sequence");
        setShape(source.shape);
    }
    if (source.cpuView.getState() == MAIN) {
        if (dnnView.isPrimary())
            dnnView.reset();
        cpuView.sharedFrom(source.cpuView, datatype, shape);
    } else {
        if (cpuView.isPrimary())
            cpuView.reset();
        dnnView.sharedFrom(source.dnnView, datatype, shape);
    }
    referenceName.clear();
}

// Tells whether input and output own the same storage, on the host or on the accelerator. READONLY
// aliases and replicas do not count, as both views must be MAIN.
bool Blob::isReuse(const std::shared_ptr<const Blob>& input, const std::shared_ptr<Blob>& output) {
    auto sameBuffer = [](const blob::View& a, const blob::View& b) {
        if (a.getState() != MAIN || b.getState() != MAIN)
            return false;
        const blob::Buffer* x = a.getBuffer();
        const blob::Buffer* y = b.getBuffer();
        // Two distinct buffer objects with equal ids count as the same storage.
        return x && y && (x == y || x->getId() == y->getId());
    };
    return sameBuffer(input->cpuView, output->cpuView) || sameBuffer(input->dnnView, output->dnnView);
}

// ------------------------------------------------------------ resetting

void Blob::resetDataInternal(bool keepReplicas) {
    if (isSequence()) {
        // The elements must be told before the view is reset, as the reset view no longer leads to
        // them.
        if (sequenceView.getState() == MAIN)
            dropFromElements();
        sequenceView.reset();
    }
    referenceName.clear();
    setConstant(false);
    if (!keepReplicas) {
        dnnView.reset();
        cpuView.reset();
    } else {
        if (dnnView.getState() != REPLICA)
            dnnView.reset();
        if (cpuView.getState() != REPLICA)
            cpuView.reset();
    }
    // Kept replica storage must not pass for current. Shape, type, updateCount and the updated
    // flag survive this method, so a non-empty blob that had been committed now reports
    // isRemoved().
    replicaUpdateCount = -1;
}

// Withdraws the commit while leaving owned buffers in place for the next run. Host and accelerator
// aliases are dropped, so they have to be set up again.
void Blob::resetUpdate() {
    updated = false;
    if (cpuState == READONLY)
        cpuView.reset();
    if (dnnState == READONLY)
        dnnView.reset();
}

void Blob::markAsDnnToTensor() {
    if (dnnView.isPrimary())
        dnnView.setDumpable();
}

void Blob::dumpWithGraphicsInterop(TOVRAGraphicsInteropDesc* desc) {
    if (isSequence())
        throw TovraInternalLogicError(prefixed("Blob is sequence"));
    std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(instance);
    // This is the writing accessor: it throws for a constant, makes the accelerator the primary
    // side and counts an update, even if no module is found and nothing is dumped.
    DnnMemory& memory = toDnnMemory();
    if (m)
        m->dumpMemory(desc, memory.memory);
}

// ------------------------------------------------------------ sequences

void Blob::setSequence() {
    resetDataInternal(false);
    sequenceView.allocate(datatype, shape);
}

void Blob::setSequence(const std::vector<Shape>& shapes) {
    // Old data goes first, which also removes this blob's name from the elements of an earlier
    // sequence. The shapes given here are what commit() later measures the elements against.
    resetDataInternal(false);
    sequenceView.allocate(datatype, shape, shapes);
}

void Blob::setEmptySequence() {
    // Has to be tested before the reset, which ends the sequence state itself.
    if (!isSequence())
        throw TovraInternalLogicError(prefixed("blob is not sequence"));
    resetDataInternal(false);
    sequenceView.allocate(datatype, shape, {});
}

std::vector<std::shared_ptr<const Blob>> Blob::getSequence() const {
    if (!isSequence())
        throw TovraInternalLogicError(prefixed("blob is not sequence"));
    // The caller gets a copy of the list, so later pushes do not show up in it; the elements
    // themselves are shared.
    return sequenceView.get();
}

const std::vector<Blob::Shape>& Blob::getSequenceElementShapes() const {
    if (!isSequence())
        throw TovraInternalLogicError(prefixed("Blob is not sequence"));
    if (!sequenceView.getElementShapes())
        throw TovraInternalLogicError(prefixed("Shape of sequence is unsettled"));
    return *sequenceView.getElementShapes();
}

void Blob::pushBlobIntoSequence(std::shared_ptr<const Blob> element) {
    if (!isSequence())
        throw TovraInternalLogicError(prefixed("Blos is not sequence"));
    // Sequences stay one level deep; commit() relies on this when it asks each element for its
    // shape.
    if (element->isSequence())
        throw TovraInternalLogicError(prefixed("Sequence cannot be contained in sequence"));
    if (element->datatype != datatype)
        throw TovraInternalLogicError(prefixed("Blobs in sequence must have same datatype."));
    // Recorded before the pointer is moved away in the next step. It lets
    // getReferenceBlobNameSet() find the sequences that hold a blob, and dropFromElements() takes
    // it back.
    element->referringSequences.insert(name);
    sequenceView.get().push_back(std::move(element));
}

// ---------------------------------------------------------------- text

std::string Blob::toString() const {
    // Prints the views directly instead of using the read accessors, so logging makes no replica
    // and sets no read flag.
    std::ostringstream os;
    os << "BLOB<name:" << name << " shape:" << shape << " cpu_view:" << cpuView << " dnn_view:" << dnnView
       << " sequence_view:" << sequenceView;
    if (!referenceName.empty())
        os << " ref:" << referenceName;
    os << ">";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Blob& blob) { return os << blob.toString(); }

// ------------------------------------------------------------ attorneys

std::set<std::string> AttorneyToBlobForGraph::getReferenceBlobNameSet(Blob& blob) {
    std::set<std::string> names;
    auto addReferrers = [&names](const blob::View& view) {
        if (view.getState() == NONE || !view.getBuffer())
            return;
        for (const std::string& id : view.getBuffer()->getReferrerViewIds()) {
            // View ids are the blob name plus a suffix such as _cpu, so the cut is made at the
            // last underscore: conv_1_cpu gives conv_1. Cutting at the first one would damage
            // names that contain underscores.
            size_t cut = id.rfind('_');
            names.insert(cut == std::string::npos ? id : id.substr(0, cut));
        }
    };
    addReferrers(blob.cpuView);
    addReferrers(blob.dnnView);
    names.insert(blob.referringSequences.begin(), blob.referringSequences.end());
    // The blob's own views can be among the referrers, so its name is removed after all sources
    // are merged.
    names.erase(blob.name);
    return names;
}

bool AttorneyToBlobForGraph::hasAnyView(const Blob& blob) {
    // Replicas count as well as primaries. A sequence needs a view in each element, and an empty
    // one passes.
    if (blob.sequenceView.getState() == NONE)
        return blob.cpuView.getState() != NONE || blob.dnnView.getState() != NONE;
    for (const auto& element : blob.sequenceView.get())
        if (!hasAnyView(*element))
            return false;
    return true;
}

void AttorneyToBlobForBlobOptimizer::transferToDnnView(Blob& blob) {
    if (blob.cpuView.getState() == NONE)
        return;
    // If the accelerator replica is current, say both counts are 5, it is promoted and no data is
    // copied. The host view is reset first, so that two MAIN views never stand side by side.
    if (blob.cpuView.isPrimary() && blob.dnnView.getState() == REPLICA &&
        blob.replicaUpdateCount == blob.updateCount) {
        blob.cpuView.reset();
        blob.dnnView.convertReplcaToMain();
        return;
    }
    blob.dnnView.transferFrom(blob.cpuView);
}

// Only promotes a current host replica. Without one the blob is left unchanged, whereas
// transferToDnnView() falls back to a transfer.
void AttorneyToBlobForBlobOptimizer::transferToCpuView(Blob& blob) {
    if (blob.dnnView.isPrimary() && blob.cpuView.getState() == REPLICA &&
        blob.replicaUpdateCount == blob.updateCount) {
        blob.dnnView.reset();
        blob.cpuView.convertReplcaToMain();
    }
}

void AttorneyToBlobForBlobOptimizer::resetWeightCache(Blob& blob) {
    if (blob.cpuView.getState() != NONE)
        blob.cpuView.resetWeightCache();
}

}  // namespace core
}  // namespace tovra
