/*
 * Two fusers reach the same HardSwish layer from two spellings: one from the four element-wise
 * steps, one from a ready HardSigmoid times its own input. Both anchor on the layer that produces
 * x, need x to have exactly two readers, and let the branch and the direct edge meet in one
 * product. The anchor stays in the graph; the matched layers behind it are swapped by
 * replace_with_layer. For x = 1 both spellings give 4 / 6, about 0.667, times 1.
 */
#include "core/fuse/hard_swish_fuser.h"

#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/hard_sigmoid_layer.h"
#include "core/graph/layer/hard_swish_layer.h"

namespace tovra {
namespace core {
namespace fuse {

namespace {
constexpr float TOLERANCE = 0.0001f;
// The float nearest 1/6: HardSwish's slope, exactly, so the product keeps
// the HardSigmoid's values.
constexpr float kOneSixth = 1.0f / 6.0f;
}

HardSwishFuser::HardSwishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    pattern_checker.add_layer("2_add", [this](const LayerPtr& layer) {
        return is_eltwise_with_constant_weight(layer, EltwiseLayer::SUM, 3.0f, TOLERANCE);
    });
    // The bounds are looked up through the clip's own accessors, not by input position, and each
    // must be a one-element constant.
    pattern_checker.add_layer("3_clip", [this](const LayerPtr& layer) {
        const auto* clip = dynamic_cast<const Activation::ClipLayer*>(layer.get());
        return clip && is_constant_and_val_eq(clip->max_blob().lock(), 6.0f, TOLERANCE) &&
               is_constant_and_val_eq(clip->min_blob().lock(), 0.0f, TOLERANCE);
    });
    // Slot 1 must hold the 6, because 6 / x would pass the value test as well.
    pattern_checker.add_layer("4_div", [this](const LayerPtr& layer) {
        return is_eltwise_with_constant_weight(layer, EltwiseLayer::DIV, 6.0f, TOLERANCE) &&
               layer->getInputs().size() > 1 && is_truely_constant(layer->getInputs()[1]);
    });
    // Both operands are computed ones: x itself and the quotient. A product with a constant is
    // turned down here, before any binding is made.
    pattern_checker.add_layer("5_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && constant_input_blobs_n(layer) == 0;
    });
    pattern_checker.add_connection("1_any", 0, "2_add", -1, con_cond_always_true);
    pattern_checker.add_connection("1_any", 0, "5_mul", -1, con_cond_always_true);
    pattern_checker.add_connection("2_add", 0, "3_clip", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("3_clip", 0, "4_div", -1, con_cond_no_graph_output);
    // The product is reached twice, from x and from the division; the checker refuses to bind one
    // name to two layers, so both edges must end in the same product.
    pattern_checker.add_connection("4_div", 0, "5_mul", -1, con_cond_no_graph_output);
}

bool HardSwishFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    auto& m = pattern_checker.matched;
    std::shared_ptr<Blob> x = get_intermediate_input_blob(m["2_add"]);
    std::shared_ptr<Blob> y = m["5_mul"]->getOutputs()[0];
    auto hardSwish = std::make_shared<Activation::HardSwishLayer>("hardswish_fused_" + (*it)->getName(), instance);
    return replace_with_layer(it, {m["2_add"], m["3_clip"], m["4_div"], m["5_mul"]}, x, y, hardSwish);
}

HardSigmoidMulFuser::HardSigmoidMulFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    // Slope and offset are compared exactly, without a tolerance: a slope of 0.1667 is left as it
    // is, since the fused layer would change its results.
    pattern_checker.add_layer("2_hsig", [](const LayerPtr& layer) {
        const auto* hsig = dynamic_cast<const Activation::HardSigmoidLayer*>(layer.get());
        return hsig && hsig->alpha == kOneSixth && hsig->beta == 0.5f;
    });
    // With two inputs, the edges from x and from the HardSigmoid account for both operands, so no
    // third factor can get lost.
    pattern_checker.add_layer("3_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && layer->getInputs().size() == 2;
    });
    pattern_checker.add_connection("1_any", 0, "2_hsig", 0, con_cond_always_true);
    pattern_checker.add_connection("1_any", 0, "3_mul", -1, con_cond_always_true);
    pattern_checker.add_connection("2_hsig", 0, "3_mul", -1, con_cond_no_graph_output);
}

bool HardSigmoidMulFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    auto& m = pattern_checker.matched;
    // Layers hand out their inputs as const blobs, while the graph edits need a mutable one.
    auto x = std::const_pointer_cast<Blob>(m["2_hsig"]->getInputs()[0]);
    std::shared_ptr<Blob> y = m["3_mul"]->getOutputs()[0];
    auto hardSwish = std::make_shared<Activation::HardSwishLayer>("hardswish_fused_" + (*it)->getName(), instance);
    return replace_with_layer(it, {m["2_hsig"], m["3_mul"]}, x, y, hardSwish);
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
