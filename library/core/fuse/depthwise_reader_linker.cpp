/*
 * Tells each convolution what kind of layer consumes its result, by setting at most one of four
 * flags. A flag is set only when the result has exactly one reader and is not a graph output.
 */
#include "core/fuse/depthwise_reader_linker.h"

#include <memory>
#include <vector>

#include "core/builder/graph_api.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/pooling_layer.h"

namespace tovra {
namespace core {
namespace fuse {

void link_depthwise_readers(Graph& graph) {
    GraphAPI api(graph);
    for (const auto& layer : graph.getLayerManager().layers) {
        const auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
        if (!conv)
            continue;
        // Cleared before any early exit, so a second run after the graph has changed leaves no
        // outdated flag.
        conv->setDepthwiseReader(false);
        conv->setGroupedReader(false);
        conv->setGroupedWindowReader(false);
        conv->setWindowReader(false);
        const auto& outputs = conv->getOutputs();
        if (outputs.size() != 1 || !outputs[0] || api.is_graph_output(outputs[0]))
            continue;
        const std::vector<std::shared_ptr<LayerBase>> readers = api.find_layer_with_input_blob(outputs[0]->getName());
        if (readers.size() != 1)
            continue;
        if (std::dynamic_pointer_cast<PoolingLayer>(readers[0])) {
            conv->setWindowReader(true);
            continue;
        }
        const auto reader = std::dynamic_pointer_cast<ConvolutionLayer>(readers[0]);
        // The result must arrive as the reader's input 0; a convolution that takes it as weight or
        // bias does not count.
        if (!reader || reader->getInputs().empty() || reader->getInputs()[0] != outputs[0])
            continue;
        // One axis is enough: strides {1, 2} count as strided, and an empty list does not.
        bool strided = false;
        for (unsigned s : reader->strides) strided = strided || s > 1;
        bool window = false;
        for (unsigned k : reader->kernel_shape) window = window || k > 1;
        // Depthwise is tested before grouped, so a reader that is both counts as depthwise. A
        // grouped 3x3 reader sets the window flag at stride 1 and the plain grouped flag at stride
        // 2; a grouped 1x1 at stride 1 sets neither. For an ordinary reader the stride plays no
        // part.
        if (reader->isDepthwise()) {
            conv->setDepthwiseReader(strided);
        } else if (reader->isGrouped()) {
            conv->setGroupedReader(strided);
            conv->setGroupedWindowReader(!strided && window);
        } else {
            conv->setWindowReader(window);
        }
    }
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
