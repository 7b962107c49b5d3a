/*
 * Removes a batch normalisation by scaling the preceding convolution's filters and shifting its
 * bias so that the convolution alone gives the normalised result. The pattern accepts only
 * constant operands, and a shape check follows before anything is changed. From then on apply
 * works on copies under new names, rewires the convolution to them, computes the folded values and
 * finally takes over the normalisation's output blob.
 */
#include "core/fuse/conv_bn_fuser.h"

#include <cmath>

#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/convolution_layer.h"

namespace tovra {
namespace core {
namespace fuse {

ConvBnFuser::ConvBnFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    // A convolution with a fused activation is refused, because the activation would lie between
    // it and the normalisation and the two could no longer be merged into one linear step.
    pattern_checker.add_layer("1_conv", [this](const LayerPtr& layer) {
        const auto* conv = dynamic_cast<const ConvolutionLayer*>(layer.get());
        if (!conv || conv->fused_activation)
            return false;
        const auto& inputs = conv->getInputs();
        return inputs.size() >= 2 && is_truely_constant(inputs[1]) &&
               (inputs.size() != 3 || is_truely_constant(inputs[2]));
    });
    // Inputs 1 to 4 are read in apply as gamma, beta, mean and variance. They must be constants,
    // as their values are baked into the weights.
    pattern_checker.add_layer("2_bn", [this](const LayerPtr& layer) {
        const auto* bn = dynamic_cast<const BatchNormLayer*>(layer.get());
        return bn && bn->getUseGlobalStats() && bn->getOutputs().size() == 1 &&
               are_constant_inputs(layer, {1, 2, 3, 4});
    });
    // The un-normalised result no longer exists after the fold, so the link carries a condition
    // about graph outputs.
    pattern_checker.add_connection("1_conv", 0, "2_bn", 0, con_cond_no_graph_output);
}

namespace {

// The fold holds only when every per-channel operand has one value per
// output channel: anything else would broadcast where the normalisation
// refuses, or fail half-way through the rewrite.
bool holdsOneValuePerChannel(const ConvolutionLayer& conv, const BatchNormLayer& bn) {
    // Axis 0 of the weight gives the output channel count. With a weight of 64x3x3x3, each of the
    // four operands, and the bias if there is one, must hold exactly 64 values; a single shared
    // gamma is refused.
    const Blob& weight = *conv.getInputs()[1];
    if (weight.getShape().getDim() == 0)
        return false;
    const unsigned channels = weight.getShape().get(0);
    auto perChannel = [channels](const std::shared_ptr<const Blob>& blob) {
        return blob && blob->hasData() && blob->getShape().len() == channels &&
               blob->toTensor().totalCount() == channels;
    };
    for (size_t i = 1; i <= 4; ++i)
        if (!perChannel(bn.getInputs()[i]))
            return false;
    return conv.getInputs().size() != 3 || perChannel(conv.getInputs()[2]);
}

}  // namespace

bool ConvBnFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_conv", *it))
        return false;
    const LayerPtr convLayer = pattern_checker.matched["1_conv"];
    const LayerPtr bnLayer = pattern_checker.matched["2_bn"];
    auto& conv = static_cast<ConvolutionLayer&>(*convLayer);
    auto& bn = static_cast<BatchNormLayer&>(*bnLayer);
    if (!holdsOneValuePerChannel(conv, bn))
        return false;

    // The fold writes to a copy, so another layer that reads the same weight blob keeps its
    // values.
    std::shared_ptr<Blob> weight =
        copy_blob(conv.getInputs()[1], gen_unique_name(conv.getName() + "_cw_fuser_created"));
    add_blob_to_graph(weight);
    connect_blob_to_input(convLayer, weight, 1);

    const std::string biasName = gen_unique_name(conv.getName() + "_cb_fuser_created");
    std::shared_ptr<Blob> bias;
    if (conv.getInputs().size() == 3) {
        bias = copy_blob(conv.getInputs()[2], biasName);
    } else {
        // Without a bias the convolution gets a third input. Beta is copied only for its
        // one-value-per-channel shape and then zeroed, so the formula below yields -mean * f +
        // beta.
        api.add_input_port(convLayer);
        bias = copy_blob(bn.getInputs()[2], biasName);
        bias->setTensor(Tensor::zerosLike(bias->toTensor()));
    }
    add_blob_to_graph(bias);
    connect_blob_to_input(convLayer, bias, 2);

    // The per-channel map t = var + eps, s = sqrt(t), f = gamma / s,
    // b' = (b - mean) * f + beta, W' = W * f, in that order per channel, as
    // plain loops: the broadcasting tensor operations cost far more than the
    // arithmetic on these sizes.
    const auto& bnIn = bn.getInputs();
    const Tensor& gamma = bnIn[1]->toTensor();
    const Tensor& beta = bnIn[2]->toTensor();
    const Tensor& mean = bnIn[3]->toTensor();
    const Tensor& variance = bnIn[4]->toTensor();
    const float epsilon = bn.getEpsilon();
    Tensor foldedWeight = weight->toTensor();
    Tensor foldedBias = bias->toTensor();
    const unsigned channels = foldedBias.count;
    // Filters lie one after another along axis 0. A 64x3x3x3 weight has 1728 values, 27 per
    // channel, so channel 2 starts at value 54.
    const unsigned perChannel = foldedWeight.count / channels;
    for (unsigned c = 0; c < channels; ++c) {
        // With gamma 3, variance plus epsilon 4, mean 1, beta 0.5 and old bias 2, f is 1.5 and the
        // new bias is (2 - 1) * 1.5 + 0.5 = 2.
        const float f = gamma[c] / std::sqrt(variance[c] + epsilon);
        foldedBias[c] = (foldedBias[c] - mean[c]) * f + beta[c];
        float* filter = foldedWeight.data.get() + size_t(c) * perChannel;
        for (unsigned k = 0; k < perChannel; ++k)
            filter[k] *= f;
    }
    api.update_constant_blob_tensor(weight, foldedWeight);
    api.update_constant_blob_tensor(bias, foldedBias);

    // The convolution takes over this same blob, so layers that read it need no rewiring.
    std::shared_ptr<Blob> y = bn.getOutputs()[0];
    remove_layers_from_graph({bnLayer}, {y});
    connect_blob_to_output(convLayer, y, 0);
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
