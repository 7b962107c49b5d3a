#include "core/fuse/conv_bn_fuser.h"

#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {
namespace fuse {

ConvBnFuser::ConvBnFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_conv", [this](const LayerPtr& layer) {
        const auto* conv = dynamic_cast<const ConvolutionLayer*>(layer.get());
        if (!conv || conv->fused_activation)
            return false;
        const auto& inputs = conv->getInputs();
        return inputs.size() >= 2 && is_truely_constant(inputs[1]) &&
               (inputs.size() != 3 || is_truely_constant(inputs[2]));
    });
    pattern_checker.add_layer("2_bn", [this](const LayerPtr& layer) {
        const auto* bn = dynamic_cast<const BatchNormLayer*>(layer.get());
        return bn && bn->getUseGlobalStats() && bn->getOutputs().size() == 1 &&
               are_constant_inputs(layer, {1, 2, 3, 4});
    });
    pattern_checker.add_connection("1_conv", 0, "2_bn", 0, con_cond_no_graph_output);
}

namespace {

// The fold holds only when every per-channel operand has one value per
// output channel: anything else would broadcast where the normalisation
// refuses, or fail half-way through the rewrite.
bool holdsOneValuePerChannel(const ConvolutionLayer& conv, const BatchNormLayer& bn) {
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

    std::shared_ptr<Blob> weight =
        copy_blob(conv.getInputs()[1], gen_unique_name(conv.getName() + "_cw_fuser_created"));
    add_blob_to_graph(weight);
    connect_blob_to_input(convLayer, weight, 1);

    const std::string biasName = gen_unique_name(conv.getName() + "_cb_fuser_created");
    std::shared_ptr<Blob> bias;
    if (conv.getInputs().size() == 3) {
        bias = copy_blob(conv.getInputs()[2], biasName);
    } else {
        api.add_input_port(convLayer);
        bias = copy_blob(bn.getInputs()[2], biasName);
        bias->setTensor(Tensor::zerosLike(bias->toTensor()));
    }
    add_blob_to_graph(bias);
    connect_blob_to_input(convLayer, bias, 2);

    const auto& bnIn = bn.getInputs();
    const Tensor& W = weight->toTensor();
    const Tensor& gamma = bnIn[1]->toTensor();
    const Tensor& beta = bnIn[2]->toTensor();
    const Tensor& mean = bnIn[3]->toTensor();
    const Tensor& variance = bnIn[4]->toTensor();
    Tensor factor = gamma / TensorMath::sqrt(variance + bn.getEpsilon());
    const Tensor foldedBias = (bias->toTensor() - mean) * factor + beta;
    std::vector<unsigned> perFilter(W.shape.getDim(), 1u);
    perFilter[0] = W.shape.get(0);
    factor.reshape(TensorUtil::Shape(perFilter));
    const Tensor foldedWeight = W * factor;
    api.update_constant_blob_tensor(weight, foldedWeight);
    api.update_constant_blob_tensor(bias, foldedBias);

    std::shared_ptr<Blob> y = bn.getOutputs()[0];
    remove_layers_from_graph({bnLayer}, {y});
    connect_blob_to_output(convLayer, y, 0);
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
