/*
 * Matches a layer whose output x feeds both a scaling by 1/sqrt 2 and a product, follows the
 * scaled branch through erf, the + 1 and that product to the last * 0.5, and puts one GELU in
 * place of the five layers. The constructor only lays out nodes and edges in the inherited
 * checker; apply runs the checker from the layer at the iterator, takes x and y from the bindings
 * it left and hands the edits to replace_with_layer. x must have exactly these two readers.
 */
#include "core/fuse/gelu_fuser.h"

#include "core/graph/layer/erf_layer.h"
#include "core/graph/layer/gelu_layer.h"

namespace tovra {
namespace core {
namespace fuse {

namespace {
constexpr float TOLERANCE = 0.0002f;
}

GeluFuser::GeluFuser(Graph& graph, std::weak_ptr<TovraInstance> instance) : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    pattern_checker.add_layer("2_div_or_mul", [this](const LayerPtr& layer) {
        // The divisor has to sit in slot 1: sqrt 2 / x also has one matching constant but is
        // another function.
        if (is_eltwise_layer(layer, EltwiseLayer::DIV))
            return check_only_constant_input_blob_val_eq(layer, 1.4142135f, TOLERANCE) &&
                   layer->getInputs().size() > 1 && is_truely_constant(layer->getInputs()[1]);
        return is_eltwise_layer(layer, EltwiseLayer::PROD) &&
               check_only_constant_input_blob_val_eq(layer, 0.70710677f, TOLERANCE);
    });
    pattern_checker.add_layer("3_erf",
                              [](const LayerPtr& layer) { return dynamic_cast<Activation::ErfLayer*>(layer.get()); });
    pattern_checker.add_layer("4_add", [this](const LayerPtr& layer) {
        return is_eltwise_with_constant_weight(layer, EltwiseLayer::SUM, 1.0f, TOLERANCE);
    });
    // Having no constant operand tells this product from the scaling by 0.70710677, which reads x
    // too.
    pattern_checker.add_layer("5_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && constant_input_blobs_n(layer) == 0;
    });
    pattern_checker.add_layer("6_mul", [this](const LayerPtr& layer) {
        return is_eltwise_with_constant_weight(layer, EltwiseLayer::PROD, 0.5f, TOLERANCE);
    });
    // x outlives the rewrite, so it may be a graph output; the blobs between the replaced layers
    // may not.
    pattern_checker.add_connection("1_any", 0, "2_div_or_mul", -1, con_cond_always_true);
    pattern_checker.add_connection("1_any", 0, "5_mul", -1, con_cond_always_true);
    pattern_checker.add_connection("2_div_or_mul", 0, "3_erf", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("3_erf", 0, "4_add", -1, con_cond_no_graph_output);
    pattern_checker.add_connection("4_add", 0, "5_mul", -1, con_cond_no_graph_output);
    pattern_checker.add_connection("5_mul", 0, "6_mul", -1, con_cond_no_graph_output);
}

bool GeluFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    auto& m = pattern_checker.matched;
    std::shared_ptr<Blob> x = get_intermediate_input_blob(m["2_div_or_mul"]);
    std::shared_ptr<Blob> y = m["6_mul"]->getOutputs()[0];
    auto gelu = std::make_shared<Activation::GeluLayer>("gelu_fused_" + (*it)->getName(), instance);
    return replace_with_layer(it, {m["2_div_or_mul"], m["3_erf"], m["4_add"], m["5_mul"], m["6_mul"]}, x, y, gelu);
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
