/*
 * Ties the hyperbolic tangent to the shared activation layer through an accelerator and a SIMD
 * factory, with builders for ONNX and Caffe nodes.
 */
#include "core/graph/layer/tanh_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string TanHLayer::LAYER_TYPE = "TanH";

TanHLayer::~TanHLayer() = default;

std::weak_ptr<dnn::ActivationArgs> TanHLayer::initDnnActivationHandle() { return getDnn()->createTanhArgs(); }

std::shared_ptr<simd::Activation> TanHLayer::createSimdActivation() {
    return simd::create_tanh(instance);
}

TanHLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
}

TanHLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    // Caffe nodes carry no opset to check, and their settings sit under "tanh_param".
    init(0, node, "tanh_param");
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
