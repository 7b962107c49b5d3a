/*
 * Works out which Concat inputs can live inside the output's storage, and moves them there. find()
 * only computes places, as a root blob and an offset in floats, walking the layers backwards so
 * that nested joins resolve to the outermost output. place() turns those places into shared
 * buffers, cutting each one from the root's buffer with range(). Offsets and shape lengths count
 * floats, while buffer lengths count bytes.
 */
#include "core/graph/concat_placement.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/layer/concat_layer.h"

namespace tovra {
namespace core {
namespace graph {

namespace {

// Producers may read and write their output with aligned vectors.
constexpr uint64_t ALIGN_FLOATS = 16;

// Offsets are sums of shape lengths in floats, so the shape must be settled and the data plain CPU
// floats.
bool joinable(const Blob& blob) {
    return !blob.isSequence() && !blob.shapeIsUnsettled() && !blob.isEmpty() && !blob.isConstant() &&
           blob.getDatatype() == Util::Protobufmodel::FLOAT && !blob.primaryViewIsDnn();
}

}  // namespace

ConcatPlacement::Places ConcatPlacement::find(const LayerManager::LayerOrder& targets, const BlobManager& blobs,
                                              bool ranges) {
    std::set<std::string> running;
    for (const auto& layer : targets)
        running.insert(layer->getName());
    // A blob another layer writes into the range: one of this graph's
    // intermediates, produced on every inference and read by nobody outside.
    auto movable = [&](const Blob* blob) {
        // The address is compared as well as the name, since the name may lead to a different blob
        // object. place() depends on this when it looks members up by name.
        if (!blob || !blobs.has(blob->getName()) || blobs.get(blob->getName()).get() != blob || !joinable(*blob))
            return false;
        const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(*blob);
        if (info.isInput || info.isInitializer || info.producer.empty() || !running.count(info.producer))
            return false;
        for (const auto& output : blobs.getOutputs())
            if (output.get() == blob)
                return false;
        return true;
    };
    Places at;
    // Consumers before producers: a join's output learns its place from the
    // later join that reads it before its own inputs are placed.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        const auto* concat = dynamic_cast<const ConcatLayer*>(it->get());
        if (!concat || concat->isDnnMode() || concat->getOutputs().size() != 1)
            continue;
        const std::shared_ptr<Blob>& out = concat->getOutputs()[0];
        if (!out || !joinable(*out))
            continue;
        const TensorUtil::Shape& shape = out->getShape();
        const int rank = static_cast<int>(shape.getDim());
        const int axis = concat->axis < 0 ? concat->axis + rank : concat->axis;
        // With only ones before the axis, each input is one unbroken run of the output: 1x8x4
        // joined on axis 1 qualifies, 2x8x4 would interleave its inputs. A negative axis counts
        // from the end, so -2 at rank 3 means 1.
        if (axis < 0 || axis >= rank || shape.getOuterSize(axis) != 1)
            continue;
        const auto& inputs = concat->getInputs();
        std::vector<uint64_t> offsets;
        uint64_t total = 0;
        bool whole = true;
        for (const auto& input : inputs) {
            whole = whole && input && joinable(*input);
            if (!whole)
                break;
            offsets.push_back(total);
            total += input->getShape().len();
        }
        // The inputs must fill the output exactly: lengths 32 and 48 give offsets 0 and 32 and a
        // total of 80, which has to be the output's length.
        if (!whole || total != shape.len())
            continue;
        // The output is its own root unless a later join has already placed it; then its inputs go
        // into that outer root, shifted by the output's offset.
        Place base{out, 0};
        auto own = at.find(out.get());
        if (own != at.end()) {
            base = own->second;
        } else {
            // Inputs already back to back in one storage: the output is that range.
            bool joined = ranges && movable(out.get());
            Place first;
            for (size_t j = 0; joined && j < inputs.size(); ++j) {
                auto found = at.find(inputs[j].get());
                if (found == at.end()) {
                    joined = false;
                } else if (j == 0) {
                    first = found->second;
                } else {
                    // Lengths 32 and 48 pass if the first input sits at 64 and the second at 96 of
                    // the same root; the output then starts at 64.
                    joined = found->second.root == first.root && found->second.offset == first.offset + offsets[j];
                }
            }
            if (joined) {
                at[out.get()] = first;
                continue;
            }
        }
        for (size_t j = 0; j < inputs.size(); ++j) {
            const uint64_t offset = base.offset + offsets[j];
            // A blob keeps its first place, even if it is read twice or by several joins, and a
            // root never goes inside itself. Alignment is checked on the final offset: after an
            // input of 20 floats the next one would start at 20, so it stays outside and is
            // copied.
            if (at.count(inputs[j].get()) || inputs[j].get() == base.root.get() || offset % ALIGN_FLOATS != 0 || !movable(inputs[j].get()))
                continue;
            at[inputs[j].get()] = Place{base.root, offset};
        }
    }
    return at;
}

void ConcatPlacement::place(const LayerManager::LayerOrder& targets, const BlobManager& blobs) {
    // Set before the search, so isPlaced() holds even when nothing could be moved, until forget()
    // is called.
    placed = true;
    const Places at = find(targets, blobs);
    if (at.empty())
        return;
    std::map<const Blob*, std::shared_ptr<blob::CpuBuffer>> storage;
    for (const auto& entry : at) {
        const Place& where = entry.second;
        std::shared_ptr<blob::CpuBuffer>& root = storage[where.root.get()];
        // The root's storage has to exist before ranges can be cut from it; later members of the
        // same root reuse the buffer found here.
        if (!root) {
            where.root->toTensor();
            root = AttorneyToBlobForBlobOptimizer::getCpuView(*where.root).getCpuBuffer();
        }
        Blob& member = *blobs.get(entry.first->getName());
        // A range must end within the root's buffer: 48 floats at offset 64 need (64 + 48) * 4 =
        // 448 bytes. A member that does not fit keeps its own storage.
        if (!root || (where.offset + member.getShape().len()) * 4 > root->getLength())
            continue;
        AttorneyToBlobForBlobOptimizer::setSharedBuffer(member,
                                                        range(*root, where.offset, uint64_t(member.getShape().len()) * 4));
    }
}

std::shared_ptr<blob::CpuBuffer> ConcatPlacement::range(const blob::CpuBuffer& whole, uint64_t offset, uint64_t bytes) {
    // The aliasing constructor shares ownership of the whole block but points offset floats into
    // it, so the range stays valid even if the root lets go of its buffer.
    std::shared_ptr<void> memory(whole.get(), static_cast<float*>(whole.get().get()) + offset);
    return std::make_shared<blob::CpuBuffer>(std::move(memory), bytes);
}

}  // namespace graph
}  // namespace core
}  // namespace tovra
