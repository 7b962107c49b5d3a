#include "core/graph/layer/linalg_registry.h"

#include <memory>
#include <string>

#include "core/builder/operator_table.h"
#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"

namespace tovra {
namespace core {
namespace LinearAlgebra {

void addOperatorRows(OperatorTable& table) {
    using Node = Util::PTree::IPTree;
    table.addOnnx({"BatchNormalization"}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<BatchNormLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addCaffe({AffineLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<AffineLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({BatchNormLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<BatchNormLayer::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace LinearAlgebra
}  // namespace core
}  // namespace tovra
