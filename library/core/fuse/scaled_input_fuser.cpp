/*
 * Walks the layers once and pairs a two-operand product with the convolution that alone reads its
 * output. Conditions on the whole graph are tested first, so a refused graph gets no links at all.
 * Each half of a pair is then told of the other, the product first.
 */
#include "core/fuse/scaled_input_fuser.h"

#include <memory>
#include <vector>

#include "core/builder/graph_api.h"
#include "core/graph/dnn_memory.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"

namespace tovra {
namespace core {
namespace fuse {

void link_scaled_inputs(Graph& graph, const std::weak_ptr<TovraInstance>& instance) {
    const std::shared_ptr<GraphParameter>& parameter = graph.getParameter();
    if (!parameter || parameter->isSubgraph || parameter->releaseIntermediateBlobs ||
        parameter->reuseIntermediateBuffers || parameter->inPlace || Util::DnnUtil::getDnn(instance))
        return;
    graph::LayerManager::LayerList& layers = graph.getLayerManager().layers;
    for (const auto& layer : layers)
        if (layer->hasSubgraph())
            return;
    GraphAPI api(graph);
    for (const auto& layer : layers) {
        const auto product = std::dynamic_pointer_cast<EltwiseLayer>(layer);
        if (!product || product->mode != EltwiseLayer::PROD || product->getInputs().size() != 2 ||
            product->getOutputs().size() != 1 || !product->getOutputs()[0])
            continue;
        const std::shared_ptr<Blob>& out = product->getOutputs()[0];
        // A product that is a graph output has to exist with its multiplied values, whatever the
        // convolution could take over.
        if (api.is_graph_output(out))
            continue;
        const std::vector<std::shared_ptr<LayerBase>> readers = api.find_layer_with_input_blob(out->getName());
        if (readers.size() != 1)
            continue;
        const auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(readers[0]);
        if (!conv)
            continue;
        // The product is the convolution's input and nothing else of it.
        const auto& inputs = conv->getInputs();
        // The search above yields layers, not input slots, so one reader may still take the
        // product twice, for example as input 0 and as its weights.
        bool onlyInput = !inputs.empty() && inputs[0] == out;
        for (size_t i = 1; i < inputs.size(); ++i)
            onlyInput = onlyInput && inputs[i] != out;
        if (!onlyInput)
            continue;
        product->setScaledReader(conv);
        conv->setScaledInputSource(product);
    }
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
