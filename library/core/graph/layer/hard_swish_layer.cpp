/*
 * Supplies the activation base with the hard-swish variant for each backend, DNN arguments from
 * the accelerator module and a SIMD activation for the CPU, and builds the layer from an ONNX node
 * of opset 14 to 19 that names no float attributes.
 */
#include "core/graph/layer/hard_swish_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string HardSwishLayer::LAYER_TYPE = "HardSwish";

HardSwishLayer::HardSwishLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst) {
    construct(layerName, 1, std::move(inst));
    init_io(1, 1);
}

HardSwishLayer::~HardSwishLayer() = default;

std::weak_ptr<dnn::ActivationArgs> HardSwishLayer::initDnnActivationHandle() { return getDnn()->createHardSwishArgs(); }

std::shared_ptr<simd::Activation> HardSwishLayer::createSimdActivation() {
    return simd::create_hard_swish(instance);
}

HardSwishLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 14, 19);
    init(1, node);
    readFloatAttributes(node, {});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
