/*
 * Takes a layer from its input blobs to committed outputs: runCompute tests readiness, has prepare
 * set the shapes and types of the outputs, picks the in-place or the ordinary computation and
 * commits. Three answers can outlive an inference: the last preparation, the reuse pairs and the
 * per-tile form. The first is checked by blob pointers, stamps and parameters, the second by blob
 * pointers, the third by chained flags, stamps and storage. A chained layer goes through
 * prepareChained and then tileStep instead of compute. The kept lists are indexed with inputs
 * first and outputs after them, so code that fills one and code that compares it must change
 * together.
 */
#include "core/graph/layer/layer_base.h"

#include <algorithm>
#include <typeinfo>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportOperation;

LayerBase::~LayerBase() = default;

namespace {

// Returns by value, because a reference could not stand for the null that an empty list gives.
template <class L>
typename L::value_type tryFront(const L& list) {
    return list.empty() ? nullptr : list.front();
}

// The result refers into the list itself, so it holds only until the list is changed. An index
// past the end and a null entry are refused alike, which lets callers dereference the answer
// without a test.
template <class L>
const typename L::value_type& checkedAt(const L& list, unsigned index) {
    if (index >= list.size() || !list[index])
        throw TovraInvalidState("Blob lock failed/out of index.");
    return list[index];
}

template <class L>
typename L::value_type tryAt(const L& list, unsigned index) {
    return index < list.size() ? list[index] : nullptr;
}

}  // namespace

std::shared_ptr<Blob> LayerBase::tryGetFront(const BlobList& list) { return tryFront(list); }
std::shared_ptr<const Blob> LayerBase::tryGetFront(const ConstBlobList& list) { return tryFront(list); }
const std::shared_ptr<Blob>& LayerBase::getAt(const BlobList& list, unsigned index) { return checkedAt(list, index); }
const std::shared_ptr<const Blob>& LayerBase::getAt(const ConstBlobList& list, unsigned index) {
    return checkedAt(list, index);
}
std::shared_ptr<Blob> LayerBase::tryGetAt(const BlobList& list, unsigned index) { return tryAt(list, index); }
std::shared_ptr<const Blob> LayerBase::tryGetAt(const ConstBlobList& list, unsigned index) {
    return tryAt(list, index);
}

// The empty tensor is bound to the default instance, since this static method has no layer whose
// instance it could use.
Tensor LayerBase::tryGetTensorAt(const ConstBlobList& list, unsigned index) {
    if (index >= list.size() || !list[index])
        return Tensor(TovraInstance::getDefault());
    return list[index]->toTensor();
}

// Absent blobs are skipped rather than counted as not constant, so an empty list, or one of nulls
// only, answers true. With indices {0, 2} a non-constant blob at position 1 is ignored, and an
// index past the end of the list has no effect.
bool LayerBase::isAllConstant(const ConstBlobList& list, std::set<unsigned> indices) {
    for (unsigned i = 0; i < list.size(); ++i) {
        if (!list[i] || (!indices.empty() && !indices.count(i)))
            continue;
        if (!list[i]->isConstant())
            return false;
    }
    return true;
}

TensorUtil::Shape LayerBase::createBroadcastedShape(const ConstBlobList& list, bool checkVirtualShape) {
    bool allScalar = true;
    unsigned rank = 0;
    for (unsigned i = 0; i < list.size(); ++i) {
        // An input slot the model left empty is refused as getAt refuses it.
        const Shape& s = checkedAt(list, i)->getShape();
        allScalar = allScalar && s.isScalar();
        rank = std::max(rank, s.getDim());
    }
    if (list.empty() || allScalar)
        return Shape::scalar();
    // Starting from ones makes the first shape overwrite the result, as 1 gives way to any size.
    // For [2,1,4] and [3,1] the rank is 3 and the result goes from [1,1,1] to [2,1,4] and then to
    // [2,3,4].
    std::vector<unsigned> out(rank, 1);
    // Multiplies all sizes but the last three: [2,3,4,5,6] gives 2 * 3 = 6, and a shape of rank 3
    // or less gives 1. The 64-bit type leaves more room than the 32-bit sizes would.
    auto leadingProduct = [](const std::vector<unsigned>& sizes) {
        unsigned long long p = 1;
        for (size_t i = 0; i + 3 < sizes.size(); ++i)
            p *= sizes[i];
        return p;
    };
    for (const auto& blob : list) {
        const Shape& shape = blob->getShape();
        const std::vector<unsigned>& s = shape.toVecShape();
        const unsigned r = static_cast<unsigned>(s.size());
        for (unsigned i = 0; i < r; ++i) {
            // Shapes are aligned at their last axis: with rank 3 and an input of rank 2, input
            // axis 0 meets output axis 1.
            const unsigned k = rank - r + i;
            const unsigned y = out[k], z = s[i];
            if (y != 0 && z != 0) {
                if (y == 1)
                    out[k] = z;
                else if (z != 1 && z != y)
                    throw TovraInvalidLayer(VALIDATE_FORMAT("Unacceptable broadcast size pair [output:",
                                                            Shape(out).toString(), " vs input ", blob->getName(),
                                                            ":", shape.toString(), "]."));
            } else {
                // At least one of the two sizes is 0 here, and this picks the other one. 0 with 0
                // or 1 gives 0, while 0 with 3 is refused, since only an axis of size 1 stretches.
                const unsigned other = y == 0 ? z : y;
                if (other > 1)
                    throw TovraInvalidLayer(VALIDATE_FORMAT("Unacceptable broadcast size pair: [", y, ", ", z,
                                                            "] (output: ", Shape(out).toString(), " vs input(\"",
                                                            blob->getName(), "\"):", Shape(s).toString(), ")"));
                out[k] = 0;
            }
        }
        // Compared with the result merged so far, this input included. [2,1,1,1,1] and [1,3,1,1,1]
        // broadcast axis by axis to [2,3,1,1,1], but the leading products are then 6 and 3, so the
        // pair is refused.
        if (checkVirtualShape && rank > 4 && r >= 4) {
            const unsigned long long b = leadingProduct(out), c = leadingProduct(s);
            if (b != c && b != 1 && c != 1)
                throw TovraInvalidLayer("Unsupported size pair. [virtual shape] ");
        }
    }
    return Shape(out);
}

// runCompute comes here when the reuse map is not empty and all its pairs share storage, so a
// layer that returns such pairs has to override this.
void LayerBase::_reuseInputCompute() {
    throw TovraUnsupportOperation((getLayerType() + ": reuse input inplace inference is not support ").c_str());
}

void LayerBase::commit() {
    for (const std::shared_ptr<Blob>& output : outputs)
        if (output)
            output->commit();
}

void LayerBase::construct(const std::string& layerName, unsigned format, std::weak_ptr<TovraInstance> inst) {
    name = layerName;
    modelFormat = format;
    instance = std::move(inst);
}

// Fills the lists with null slots, dropping blobs set before. The slots that stay null are
// optional inputs or outputs, which is why the loops over both lists test for null.
void LayerBase::init_io(int inputCount, int outputCount) {
    inputs.assign(inputCount, nullptr);
    outputs.assign(outputCount, nullptr);
}

std::vector<std::shared_ptr<const Blob>> LayerBase::getAvailableInputs() const {
    std::vector<std::shared_ptr<const Blob>> available;
    for (const auto& input : inputs)
        if (input)
            available.push_back(input);
    return available;
}

// Inside runCompute the map is already at hand through computeReuse. A call from elsewhere asks
// the layer for a fresh one.
bool LayerBase::isReady() {
    if (computeReuse)
        return inputsReady(*computeReuse);
    return inputsReady(getReuseComputeMap());
}

// An input that is not updated, or was removed without its storage being reused, only clears the
// flag, and the loop goes on so that an empty blob further along still throws. An unsettled shape
// ends the loop at once, before isEmpty is asked of it.
bool LayerBase::inputsReady(const ReuseComputeMap& reuse) {
    bool ready = true;
    for (const auto& input : inputs) {
        if (!input)
            continue;
        if (!input->isUpdated())
            ready = false;
        if (input->isRemoved()) {
            // A removed input is still there when this layer's output took over its storage.
            auto pair = reuse.find(input);
            if (!(pair != reuse.end() && Blob::isReuse(input, pair->second)))
                ready = false;
        }
        if (input->shapeIsUnsettled())
            return false;
        if (!input->isSequence() && !isAcceptEmptyBlob() && input->isEmpty())
            throw TovraInvalidState("This layer is not support inference with empty blobs.");
    }
    return ready;
}

bool LayerBase::prepareChained(const std::vector<bool>& chained) {
    ReuseComputeMap asked;
    // The fresh map is assigned to a local so that the reference has an object that outlives this
    // statement. Both branches are then lvalues and neither map is copied.
    const ReuseComputeMap& reuse = isReuseComputeMapFixed() ? keptReuseComputeMap() : (asked = getReuseComputeMap());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& input = inputs[i];
        // A chained input is written only while the producer runs, so its state says nothing yet.
        // Positions beyond the end of the flags count as not chained.
        if (!input || (i < chained.size() && chained[i]))
            continue;
        if (!input->isUpdated() || input->shapeIsUnsettled())
            return false;
        if (input->isRemoved()) {
            auto pair = reuse.find(input);
            if (!(pair != reuse.end() && Blob::isReuse(input, pair->second)))
                return false;
        }
    }
    return prepare();
}

namespace {
// The storage a per-tile form reads of an input outside the chain (null for
// none: absent, a sequence, no elements or not float).
const void* tileOperandData(const std::shared_ptr<const Blob>& input) {
    if (!input || input->isSequence() || input->shapeIsUnsettled() || input->getShape().isEmpty() ||
        input->getDatatype() != Util::Protobufmodel::FLOAT)
        return nullptr;
    return input->toTensor().data.get();
}
}  // namespace

void LayerBase::KeptShapes::clear() {
    entries.clear();
    sizes.clear();
}

// An entry holds the offset and count of its sizes in the shared array: [2,3] followed by [4]
// gives offsets 0 and 2, ranks 2 and 1, and the sizes 2, 3, 4.
void LayerBase::KeptShapes::push(const TensorUtil::Shape& shape) {
    const std::vector<unsigned>& dims = shape.toVecShape();
    entries.push_back({uint32_t(sizes.size()), uint32_t(dims.size()), shape.isUnsettled(), shape.isScalar()});
    sizes.insert(sizes.end(), dims.begin(), dims.end());
}

bool LayerBase::KeptShapes::same(size_t i, const TensorUtil::Shape& shape) const {
    const Entry& entry = entries[i];
    const std::vector<unsigned>& dims = shape.toVecShape();
    if (shape.isUnsettled() != entry.unsettled || dims.size() != entry.rank)
        return false;
    // Without sizes there is nothing to compare, and the scalar flag alone tells a scalar from
    // another shape that has no axes.
    if (dims.empty())
        return shape.isScalar() == entry.scalar;
    return std::equal(dims.begin(), dims.end(), sizes.begin() + entry.first);
}

// The helpers that only fetch are inlined where they are called: out of line,
// the compiler finds them free of effects and drops the calls.
namespace {
inline __attribute__((always_inline)) void fetchLinesHere(const void* data, size_t bytes) {
    const char* at = static_cast<const char*>(data);
    for (size_t o = 0; o < bytes; o += 64) Util::prefetch_t0(at + o);
}
template <class T>
inline __attribute__((always_inline)) void fetchAll(const std::vector<T>& list) {
    if (!list.empty())
        fetchLinesHere(list.data(), list.size() * sizeof(T));
}
inline __attribute__((always_inline)) void fetchBlob(const Blob* blob) {
    if (!blob)
        return;
    fetchLinesHere(blob, sizeof(Blob));
    // A sequence is left out because its shape is not read through getShape here.
    if (!blob->isSequence())
        fetchAll(blob->getShape().toVecShape());
}
}  // namespace

void LayerBase::fetchLines(const void* data, size_t bytes) { fetchLinesHere(data, bytes); }

inline __attribute__((always_inline)) void LayerBase::KeptShapes::fetch() const {
    fetchAll(entries);
    fetchAll(sizes);
}

void LayerBase::fetchSetUp() const {
    fetchLines(this, sizeof(LayerBase));
    fetchAll(inputs);
    fetchAll(outputs);
    for (const auto& input : inputs) fetchBlob(input.get());
    for (const auto& output : outputs) fetchBlob(output.get());
    fetchAll(keptPreparation.blobs);
    keptPreparation.shapes.fetch();
    fetchAll(keptPreparation.parameters);
    fetchAll(askedParameters);
    keptTile.shapes.fetch();
    fetchAll(keptTile.types);
    fetchAll(keptTile.data);
    fetchAll(keptTile.stamps);
    // Only the first 64 bytes are fetched, as the concrete size of the step is not known through
    // its base type.
    if (keptTile.step)
        fetchLines(keptTile.step.get(), 64);
    fetchAll(reuseMapBlobs);
}

// A false answer makes tileStep build a new form, so a doubtful case may fail but must not pass.
// Matching values under a changed stamp store the new stamp, which spares the next inference the
// comparison.
bool LayerBase::tileStepKeyMatches(const std::vector<bool>& chained) {
    KeptTileStep& kept = keptTile;
    // The count of kept shapes is 0 when the last form was made without recording a key, so this
    // test also guards the indexing below.
    if (chained != kept.chained || kept.shapes.size() != inputs.size() + 1 || outputs.empty() || !outputs[0])
        return false;
    const Blob& output = *outputs[0];
    if (output.isSequence() || output.getStamp() != kept.stamps[inputs.size()]) {
        if (!kept.shapes.same(inputs.size(), output.getShape()))
            return false;
        kept.stamps[inputs.size()] = output.getStamp();
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& input = inputs[i];
        if (!input) {
            if (kept.types[i] != -1)
                return false;
            continue;
        }
        if (input->isSequence())
            return false;
        if (input->getStamp() != kept.stamps[i]) {
            if (int(input->getDatatype()) != kept.types[i] || !kept.shapes.same(i, input->getShape()))
                return false;
            kept.stamps[i] = input->getStamp();
        }
        // Checked even when the stamp matched, since the form made earlier may hold this address.
        // For a chained input the address is not part of the key.
        if (!(i < chained.size() && chained[i]) && tileOperandData(input) != kept.data[i])
            return false;
    }
    return true;
}

const TileStep* LayerBase::tileStep(const std::vector<bool>& chained) {
    KeptTileStep& kept = keptTile;
    if (kept.step && isTileStepFixed() && tileStepKeyMatches(chained))
        return kept.step.get();
    // This assignment empties the record, the old step included, so pointers handed out by an
    // earlier call end here. Should makeTileStep throw, nothing stale is left to match.
    kept = KeptTileStep();
    kept.step = makeTileStep(chained);
    // A form returned here has no key beside it, so the next call makes another.
    if (!kept.step || !isTileStepFixed() || outputs.empty() || !outputs[0])
        return kept.step.get();
    kept.chained = chained;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& input = inputs[i];
        const bool fromChain = i < chained.size() && chained[i];
        // Absent inputs still get an entry in all four lists, which keeps position i the same
        // input in each of them; the type -1 marks the absence.
        kept.shapes.push(input ? input->getShape() : TensorUtil::Shape());
        kept.types.push_back(input ? int(input->getDatatype()) : -1);
        kept.data.push_back(input && !fromChain ? tileOperandData(input) : nullptr);
        kept.stamps.push_back(input ? input->getStamp() : 0);
    }
    kept.shapes.push(outputs[0]->getShape());
    kept.stamps.push_back(outputs[0]->getStamp());
    return kept.step.get();
}

// Unlike inputsReady, an empty blob that the layer does not accept gives false here instead of an
// exception, and prepare then resets the output shapes.
bool LayerBase::isInputShapeReady() {
    bool ready = true;
    for (const auto& input : inputs) {
        if (!input)
            continue;
        if (input->shapeIsUnsettled())
            return false;
        if (!input->isSequence() && !isAcceptEmptyBlob() && input->isEmpty())
            ready = false;
    }
    return ready;
}

void LayerBase::resetOutputShapes() {
    for (const auto& output : outputs)
        if (output)
            output->resetShape();
}

namespace {
// A blob's type and constness in one key entry; -1 for an absent blob.
int preparedType(const Blob* blob) {
    // Doubling the type leaves the lowest bit free for constness: type value 1 becomes 2, or 3
    // when the blob is constant.
    return blob ? int(blob->getDatatype()) * 2 + (blob->isConstant() ? 1 : 0) : -1;
}
}  // namespace

// Compares from cheap to costly: the blob's pointer, then its stamp, and the type and shape only
// where the stamp moved. Outputs are checked as well, so an output whose shape was reset since
// makes the preparation run again.
bool LayerBase::preparationKept() {
    KeptPreparation& kept = keptPreparation;
    if (!kept.valid || isDnnMode() || kept.blobs.size() != inputs.size() + outputs.size())
        return false;
    for (size_t i = 0; i < kept.blobs.size(); ++i) {
        const Blob* blob = i < inputs.size() ? inputs[i].get() : outputs[i - inputs.size()].get();
        KeptPreparation::Entry& entry = kept.blobs[i];
        if (blob != entry.blob)
            return false;
        if (!blob)
            continue;
        if (blob->isSequence())
            return false;
        if (blob->getStamp() == entry.stamp)
            continue;
        // Something was set since: the values decide, and the stamp is taken
        // when they are the kept ones.
        if (preparedType(blob) != entry.type || blob->shapeIsUnsettled() || !kept.shapes.same(i, blob->getShape()))
            return false;
        entry.stamp = blob->getStamp();
    }
    // Cleared before the call because preparedParameters appends; the vector keeps its storage
    // from one inference to the next.
    askedParameters.clear();
    preparedParameters(askedParameters);
    return askedParameters == kept.parameters;
}

// Records the key from the blobs as they stand, so it has to run after prepare has set the
// outputs; otherwise the kept stamps would be older than those changes. The record stays invalid
// until the end, and a sequence or an unsettled shape leaves it so.
void LayerBase::keepPreparation() {
    KeptPreparation& kept = keptPreparation;
    kept.valid = false;
    kept.blobs.clear();
    kept.shapes.clear();
    if (isDnnMode())
        return;
    for (size_t i = 0; i < inputs.size() + outputs.size(); ++i) {
        const Blob* blob = i < inputs.size() ? inputs[i].get() : outputs[i - inputs.size()].get();
        if (blob && (blob->isSequence() || blob->shapeIsUnsettled()))
            return;
        kept.blobs.push_back({blob, blob ? blob->getStamp() : 0, preparedType(blob)});
        kept.shapes.push(blob ? blob->getShape() : Shape());
    }
    kept.parameters.clear();
    preparedParameters(kept.parameters);
    kept.valid = true;
}

bool LayerBase::prepare() {
    if (preparationKept())
        return true;
    // Dropped before the work starts, so a failure or an exception on the way cannot leave the
    // earlier preparation looking current.
    keptPreparation.valid = false;
    // The order matters: _prepare runs only once the input shapes are settled. On failure the
    // outputs lose their shapes, so later layers do not read those of an earlier inference.
    if (!isInputShapeReady() || !_prepare()) {
        resetOutputShapes();
        return false;
    }
    fillOutputShapeSpec(outputSpecs);
    const std::vector<BlobSpec>& specs = outputSpecs;
    // Specs are matched to outputs by position, so an absent output needs a record too, although
    // the loop below skips it.
    if (specs.size() != outputs.size())
        throw TovraLayerInitializeFailed(("Unexpected output num inside the layer " + name).c_str());
    // Every shape is checked before any output takes one or allocates.
    for (const BlobSpec& spec : specs) {
        if (spec.hasShape)
            TensorUtil::check_element_count(spec.shape, name, getLayerType());
        for (const Shape& s : spec.sequenceShapes)
            TensorUtil::check_element_count(s, name, getLayerType());
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i])
            continue;
        if (specs[i].hasShape)
            outputs[i]->setShape(specs[i].shape);
        else if (specs[i].isSequence)
            outputs[i]->setSequence(specs[i].sequenceShapes);
        else
            outputs[i]->resetShape();
        outputs[i]->setDatatype(specs[i].datatype);
    }
    // Runs after the outputs have their shapes and types, so a layer's checks can read them from
    // the blobs.
    _validate();
    ++preparations;
    if (keepsPreparation())
        keepPreparation();
    return true;
}

// Compares blob pointers only, which suffices for a layer whose isReuseComputeMapFixed is true.
// The reference returned is to the member map and is overwritten when a later call finds a changed
// list.
const LayerBase::ReuseComputeMap& LayerBase::keptReuseComputeMap() {
    bool same = reuseMapKept && reuseMapBlobs.size() == inputs.size() + outputs.size();
    for (size_t i = 0; same && i < inputs.size(); ++i)
        same = reuseMapBlobs[i] == inputs[i].get();
    for (size_t i = 0; same && i < outputs.size(); ++i)
        same = reuseMapBlobs[inputs.size() + i] == outputs[i].get();
    if (same)
        return reuseMap;
    // Cleared first, so that an exception from getReuseComputeMap does not leave a map marked as
    // kept.
    reuseMapKept = false;
    reuseMap = getReuseComputeMap();
    reuseMapBlobs.clear();
    for (const auto& input : inputs)
        reuseMapBlobs.push_back(input.get());
    for (const auto& output : outputs)
        reuseMapBlobs.push_back(output.get());
    reuseMapKept = true;
    return reuseMap;
}

bool LayerBase::compute() { return runCompute(true); }

bool LayerBase::computePrepared() { return runCompute(false); }

bool LayerBase::runCompute(bool withPrepare) {
    // The pairs depend on the layer's blobs alone, not on their shapes, so
    // one map serves the readiness test and the choice of the in-place form.
    ReuseComputeMap asked;
    const ReuseComputeMap& reuse = isReuseComputeMapFixed() ? keptReuseComputeMap() : (asked = getReuseComputeMap());
    // Puts computeReuse back to null on the early return and on exceptions too. Without it the
    // pointer could outlive the local map it refers to.
    struct Scope {
        const ReuseComputeMap*& slot;
        ~Scope() { slot = nullptr; }
    } scope{computeReuse};
    computeReuse = &reuse;
    // Readiness comes first, so shapes are not prepared from inputs that are missing data.
    // computePrepared skips only the second half of the test.
    if (!isReady() || (withPrepare && !prepare()))
        return false;
    // Cleared before the computation, so an isReady call made during it asks the layer anew.
    computeReuse = nullptr;
    // In place needs at least one pair and all pairs sharing storage: with two pairs of which one
    // shares, _compute runs.
    bool inPlace = !reuse.empty();
    for (const auto& pair : reuse)
        if (!Blob::isReuse(pair.first, pair.second))
            inPlace = false;
    if (inPlace)
        _reuseInputCompute();
    else
        _compute();
    // Reached only when the computation returned normally; an exception leaves the outputs
    // uncommitted.
    commit();
    return true;
}

// Folds the layer into constants. A layer without inputs passes the first test as well. The run is
// made in CPU mode, the mode is reset whether or not compute succeeded, and the outputs become
// constant only after a successful run.
bool LayerBase::constantCompute() {
    if (!isAllConstant(inputs))
        return false;
    forceCpuMode();
    bool ran = compute();
    resetDnnMode();
    if (!ran)
        return false;
    for (const auto& output : outputs)
        if (output)
            output->setConstantMode();
    // Done last, once the outputs hold their results.
    resetTemporaryData();
    return true;
}

std::string LayerBase::toString() const {
    // The name from typeid depends on the compiler and may be mangled, so this text suits logs
    // rather than comparisons.
    std::string text = std::string(typeid(*this).name()) + ": ";
    for (const auto& input : inputs)
        text += (input ? input->getName() : std::string("(null)")) + ", ";
    text += " => ";
    for (const auto& output : outputs)
        text += (output ? output->getName() : std::string("(null)")) + ", ";
    text += isDnnMode() ? "GPU" : "CPU";
    return text;
}

}  // namespace core
}  // namespace tovra
