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

std::shared_ptr<LayerBase> TanHLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                       const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<TanHLayer>(), blobs, instance);
}

TanHLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "tanh_param");
}

std::shared_ptr<LayerBase> TanHLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<TanHLayer>(), blobs, instance);
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
