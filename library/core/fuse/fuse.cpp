#include "core/fuse/fuse.h"

#include <memory>
#include <vector>

#include "core/fuse/conv_act_fuser.h"
#include "core/fuse/conv_bn_fuser.h"
#include "core/fuse/depthwise_reader_linker.h"
#include "core/fuse/gelu_fuser.h"
#include "core/fuse/hard_swish_fuser.h"
#include "core/fuse/layer_norm_fuser.h"
#include "core/fuse/mish_fuser.h"
#include "core/fuse/pad_pool_fuser.h"
#include "core/fuse/scaled_input_fuser.h"
#include "core/fuse/swish_fuser.h"
#include "core/fuse/universal_gemm_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

void apply_all(Graph& graph, std::weak_ptr<TovraInstance> instance,
               std::function<bool(std::shared_ptr<LayerBase>)> skip) {
    // Earlier fusers have priority at every position.
    std::vector<std::unique_ptr<LayerFuser>> fusers;
    fusers.push_back(std::make_unique<GeluFuser>(graph, instance));
    fusers.push_back(std::make_unique<SwishFuser>(graph, instance));
    fusers.push_back(std::make_unique<HardSwishFuser>(graph, instance));
    fusers.push_back(std::make_unique<HardSigmoidMulFuser>(graph, instance));
    fusers.push_back(std::make_unique<MishFuser>(graph, instance));
    fusers.push_back(std::make_unique<LayerNormFuser>(graph, instance));
    fusers.push_back(std::make_unique<ConvBnFuser>(graph, instance));
    fusers.push_back(std::make_unique<ConvActFuser>(graph, instance));
    fusers.push_back(std::make_unique<PadPoolFuser>(graph, instance));
    fusers.push_back(std::make_unique<UniversalGemmFuser>(graph, instance));

    graph::LayerManager::LayerList& layers = graph.getLayerManager().layers;
    // After a rewrite the position is offered again from the first fuser, so
    // a chain of rewrites rooted at one layer ends in one walk.
    for (auto it = layers.begin(); it != layers.end();) {
        if (skip(*it)) {
            ++it;
            continue;
        }
        bool rewritten = false;
        for (const auto& fuser : fusers)
            if ((rewritten = fuser->apply(it)))
                break;
        if (!rewritten)
            ++it;
    }
    // After every rewrite: the links hold the layers as they end up.
    link_scaled_inputs(graph, instance);
    link_depthwise_readers(graph);
    // The graph leaves the build with its blob list settled, so that
    // queries from several threads only read it.
    graph.getBlobManager().settle();
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
