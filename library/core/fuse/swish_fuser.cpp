/*
 * Finds a value that is multiplied by its own sigmoid and puts one layer in place of the sigmoid
 * and the product. The pattern set up in the constructor starts at the layer that produces the
 * value, and apply() tests it at the iterator's position. That producer is not among the layers
 * replaced.
 */
#include "core/fuse/swish_fuser.h"

#include "core/graph/layer/sigmoid_layer.h"
#include "core/graph/layer/swish_layer.h"

namespace tovra {
namespace core {
namespace fuse {

SwishFuser::SwishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    pattern_checker.add_layer("2_sigmoid", [](const LayerPtr& layer) {
        return dynamic_cast<Activation::SigmoidLayer*>(layer.get()) != nullptr;
    });
    // A product of more factors (Caffe's n-ary Eltwise) would lose the others.
    pattern_checker.add_layer("3_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && layer->getInputs().size() == 2;
    });
    pattern_checker.add_connection("1_any", 0, "2_sigmoid", 0, con_cond_always_true);
    pattern_checker.add_connection("1_any", 0, "3_mul", -1, con_cond_always_true);
    // Only the sigmoid's result disappears in the rewrite, so only this connection refuses a graph
    // output.
    pattern_checker.add_connection("2_sigmoid", 0, "3_mul", -1, con_cond_no_graph_output);
}

bool SwishFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    auto& m = pattern_checker.matched;
    // The sigmoid has a single operand, which identifies x even when the product lists the sigmoid
    // first.
    auto x = std::const_pointer_cast<Blob>(m["2_sigmoid"]->getInputs()[0]);
    std::shared_ptr<Blob> y = m["3_mul"]->getOutputs()[0];
    auto swish = std::make_shared<Activation::SwishLayer>("swish_fused_" + (*it)->getName(), instance);
    return replace_with_layer(it, {m["2_sigmoid"], m["3_mul"]}, x, y, swish);
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
