/*
 * Moves qualifying 1x1 convolutions ahead of the first earlier convolution that reads the same
 * input. order_shortcuts() derives a size limit from the L2 cache and the thread count, then walks
 * the layer list, using the helpers to pick candidates and measure their inputs. A candidate moves
 * only if its other inputs are ready at the new place or their producers can move along. The list
 * is edited while it is walked, so the next position is saved before each step.
 */
#include "core/fuse/shortcut_order.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "core/builder/graph_api.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {
namespace fuse {

namespace {

using LayerList = graph::LayerManager::LayerList;

bool isShortcut(const ConvolutionLayer& conv, const GraphAPI& api) {
    for (unsigned k : conv.kernel_shape)
        if (k != 1)
            return false;
    const auto& inputs = conv.getInputs();
    const auto& outputs = conv.getOutputs();
    // The shape has to be settled because bytesOf() multiplies its dimensions to judge whether the
    // input fits.
    if (inputs.empty() || !inputs[0] || inputs[0]->isConstant() || inputs[0]->shapeIsUnsettled() ||
        outputs.size() != 1 || !outputs[0] || api.is_graph_output(outputs[0]))
        return false;
    const auto readers = api.find_layer_with_input_blob(outputs[0]->getName());
    return readers.size() == 1 && std::dynamic_pointer_cast<EltwiseLayer>(readers[0]);
}

bool reads(const LayerBase& layer, const Blob* blob) {
    for (const auto& input : layer.getInputs())
        if (input.get() == blob)
            return true;
    return false;
}

// Counts every element as a float, so a 1x64x56x56 blob gives 200704 * 4 = 802816 bytes.
uint64_t bytesOf(const Blob& blob) {
    uint64_t count = 1;
    for (unsigned size : blob.getShape().toVecShape()) count *= size;
    return count * sizeof(float);
}

}  // namespace

void order_shortcuts(Graph& graph, const std::weak_ptr<TovraInstance>& instance) {
    int threads = 1;
    if (const auto owner = instance.lock())
        if (const auto pool = owner->getThreadPool().lock())
            threads = std::max(1, int(pool->getThreadNum()));
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    // An L2 size that is not positive is replaced by 262144 bytes per thread. With 4 threads that
    // allows 1048576 bytes, so an input of 802816 bytes qualifies, while with one thread it does
    // not.
    const uint64_t fits = uint64_t(l2 > 0 ? l2 : 262144) * uint64_t(threads);

    GraphAPI api(graph);
    graph::LayerManager& manager = graph.getLayerManager();
    LayerList& layers = manager.layers;
    bool moved = false;
    for (auto it = layers.begin(); it != layers.end();) {
        // Taken before any splice: once the shortcut has moved, its own iterator leads back to
        // layers already visited.
        const auto next = std::next(it);
        const auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(*it);
        if (!conv || !isShortcut(*conv, api) || bytesOf(*conv->getInputs()[0]) > fits) {
            it = next;
            continue;
        }
        // The first convolution before it that reads the same input, and the
        // blobs the layers before that one write.
        const Blob* input = conv->getInputs()[0].get();
        std::set<const Blob*> written;
        auto target = layers.end();
        // The scan stops at the target, so the set leaves out the target's own outputs; an input
        // that depends on them keeps the shortcut where it is.
        for (auto at = layers.begin(); at != it; ++at) {
            if (reads(**at, input) && std::dynamic_pointer_cast<ConvolutionLayer>(*at)) {
                target = at;
                break;
            }
            for (const auto& output : (*at)->getOutputs())
                if (output)
                    written.insert(output.get());
        }
        // Every input it reads is written before its new place, or by a layer
        // in between (its weights' conversion) whose own inputs are, and which
        // moves with it.
        bool ready = target != layers.end();
        std::vector<LayerList::iterator> moving;
        for (const auto& blob : conv->getAvailableInputs()) {
            if (!ready || written.count(blob.get()))
                continue;
            const std::shared_ptr<LayerBase> writer = api.find_layer_with_output_blob(blob->getName());
            // A blob that no layer writes, such as stored weights, is there from the start and
            // sets no limit on the order.
            if (!writer)
                continue;
            const auto producer = std::find(std::next(target), it, writer);
            // The search begins after the target, so a blob written by the target itself ends at
            // it and refuses the move.
            ready = producer != it;
            // Only one level of producers is followed: a producer that reads the output of another
            // layer in between refuses the move.
            for (const auto& in : ready ? writer->getAvailableInputs() : std::vector<std::shared_ptr<const Blob>>())
                ready = ready && (written.count(in.get()) || !api.find_layer_with_output_blob(in->getName()));
            if (ready && std::find(moving.begin(), moving.end(), producer) == moving.end())
                moving.push_back(producer);
        }
        if (ready) {
            // In their order, then the shortcut, before the convolution.
            std::vector<LayerList::iterator> ordered;
            for (auto at = target; at != it; ++at)
                if (std::find(moving.begin(), moving.end(), at) != moving.end())
                    ordered.push_back(at);
            ordered.push_back(it);
            // Splicing relinks list nodes without invalidating iterators, so the target and the
            // collected positions stay usable. Each layer lands directly before the target, which
            // keeps producers ahead of the shortcut.
            for (const auto& layer : ordered)
                layers.splice(target, layers, layer);
            moved = true;
        }
        it = next;
    }
    // Counted once for the whole pass, however many shortcuts moved.
    if (moved)
        ++manager.edits;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
