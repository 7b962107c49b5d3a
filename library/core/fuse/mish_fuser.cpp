/*
 * Matches a layer whose output feeds both a softplus and a product, with a tanh between those two,
 * and puts one layer in place of the softplus, tanh and product. The constructor only registers
 * this pattern; apply() tests it with the iterator's layer as the producer of x. That producer is
 * matched but stays in the graph.
 */
#include "core/fuse/mish_fuser.h"

#include "core/graph/layer/mish_layer.h"
#include "core/graph/layer/softplus_layer.h"
#include "core/graph/layer/tanh_layer.h"

namespace tovra {
namespace core {
namespace fuse {

MishFuser::MishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance) : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    pattern_checker.add_layer("2_softplus", [](const LayerPtr& layer) {
        return dynamic_cast<Activation::SoftplusLayer*>(layer.get()) != nullptr;
    });
    pattern_checker.add_layer("3_tanh", [](const LayerPtr& layer) {
        return dynamic_cast<Activation::TanHLayer*>(layer.get()) != nullptr;
    });
    // A product of more factors (Caffe's n-ary Eltwise) would lose the others.
    pattern_checker.add_layer("4_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && layer->getInputs().size() == 2;
    });
    pattern_checker.add_connection("1_any", 0, "2_softplus", 0, con_cond_always_true);
    // The softplus and tanh results vanish with their layers, so their connections carry a
    // stricter condition than those of x, which stays.
    pattern_checker.add_connection("2_softplus", 0, "3_tanh", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("1_any", 0, "4_mul", -1, con_cond_always_true);
    pattern_checker.add_connection("3_tanh", 0, "4_mul", -1, con_cond_no_graph_output);
}

bool MishFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    auto& m = pattern_checker.matched;
    // Multiplication commutes, so x is taken from the softplus and not from a fixed operand of the
    // product.
    auto x = std::const_pointer_cast<Blob>(m["2_softplus"]->getInputs()[0]);
    std::shared_ptr<Blob> y = m["4_mul"]->getOutputs()[0];
    auto mish = std::make_shared<Activation::MishLayer>("mish_fused_" + (*it)->getName(), instance);
    return replace_with_layer(it, {m["2_softplus"], m["3_tanh"], m["4_mul"]}, x, y, mish);
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
