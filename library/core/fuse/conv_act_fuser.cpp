#include "core/fuse/conv_act_fuser.h"

#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/prelu_layer.h"

namespace tovra {
namespace core {
namespace fuse {

ConvActFuser::ConvActFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_conv", [](const LayerPtr& layer) {
        const auto* conv = dynamic_cast<const ConvolutionLayer*>(layer.get());
        return conv && !conv->fused_activation;
    });
    pattern_checker.add_layer("2_act",
                              [](const LayerPtr& layer) { return dynamic_cast<ActivationLayer*>(layer.get()); });
    pattern_checker.add_connection("1_conv", 0, "2_act", 0, con_cond_no_graph_output);
}

namespace {

// Slots 3 and on follow the bias slot, which stays empty without a bias.
void appendPorts(GraphAPI& api, const std::shared_ptr<LayerBase>& conv, unsigned count) {
    if (conv->getInputs().size() == 2)
        api.add_input_port(conv);
    for (unsigned i = 0; i < count; ++i)
        api.add_input_port(conv);
}

// Without known shapes the convolution must still be sure to run on the
// 2-D kernels, the only ones that apply a slope by position: two spatial
// axes, the last of which can never be a trivial trailing axis.
bool servedBy2DKernels(ConvolutionLayer& conv) {
    if (conv.isInputShapeReady())
        return conv.judgeUseConv2D();
    const auto& weight = conv.getInputs()[1];
    if (!weight || weight->getShape().getDim() != 4)
        return false;
    const unsigned extent = conv.kernel_shape.size() == 2 ? conv.kernel_shape[1] : weight->getShape().get(3);
    const unsigned stride = conv.strides.size() == 2 ? conv.strides[1] : 1u;
    const unsigned pad = conv.pads_begin.size() == 2 ? conv.pads_begin[1] : 0u;
    return extent != 1 || stride != 1 || pad != 0;
}

}  // namespace

bool ConvActFuser::fuseClipBounds(const LayerPtr& conv, const Activation::ClipLayer& clip) {
    std::shared_ptr<const Blob> lower = clip.min_blob().lock();
    std::shared_ptr<const Blob> upper = clip.max_blob().lock();
    if (!lower || !upper)
        return false;
    const auto& inputs = clip.getInputs();
    // A bound is either the Clip's input, which must be a constant, or the
    // Clip's own blob, which joins the graph under its own name.
    auto usable = [&](const std::shared_ptr<const Blob>& bound, size_t slot) {
        if (inputs.size() > slot && inputs[slot] == bound)
            return is_truely_constant(bound);
        return !is_blob_name_taken(bound->getName());
    };
    if (!usable(lower, 1) || !usable(upper, 2))
        return false;
    for (const auto& own : {clip.own_min_blob(), clip.own_max_blob()})
        if (own && (own == lower || own == upper)) {
            add_blob_to_graph(own);
            own->setConstantMode();
        }
    appendPorts(api, conv, 2);
    connect_blob_to_input(conv, std::const_pointer_cast<Blob>(lower), 3);
    connect_blob_to_input(conv, std::const_pointer_cast<Blob>(upper), 4);
    return true;
}

bool ConvActFuser::fusePReluSlope(const LayerPtr& conv, const LayerPtr& prelu) {
    if (!servedBy2DKernels(static_cast<ConvolutionLayer&>(*conv)))
        return false;
    const auto& inputs = prelu->getInputs();
    if (inputs.size() < 2 || !is_truely_constant(inputs[1]))
        return false;
    appendPorts(api, conv, 1);
    connect_blob_to_input(conv, std::const_pointer_cast<Blob>(inputs[1]), 3);
    return true;
}

bool ConvActFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_conv", *it))
        return false;
    const LayerPtr convLayer = pattern_checker.matched["1_conv"];
    const LayerPtr actLayer = pattern_checker.matched["2_act"];
    auto& conv = static_cast<ConvolutionLayer&>(*convLayer);
    auto act = std::static_pointer_cast<ActivationLayer>(actLayer);

    conv.setActivation(act);
    std::shared_ptr<Blob> out = act->getOutputs()[0];
    bool fused = true;
    if (const auto* clip = dynamic_cast<const Activation::ClipLayer*>(act.get()))
        fused = fuseClipBounds(convLayer, *clip);
    else if (dynamic_cast<const Activation::PReluLayer*>(act.get()))
        fused = fusePReluSlope(convLayer, actLayer);
    if (!fused) {
        conv.resetActivation();
        return false;
    }
    remove_layers_from_graph({actLayer}, {out});
    connect_blob_to_output(convLayer, out, 0);
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
