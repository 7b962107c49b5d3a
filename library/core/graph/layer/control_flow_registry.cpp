#include "core/graph/layer/control_flow_registry.h"

#include <memory>

#include "core/builder/operator_table.h"
#include "core/graph/layer/if_layer.h"

namespace tovra {
namespace core {
namespace ControlFlow {

namespace {

template <class B>
void onnxRow(OperatorTable& table, const std::string& op) {
    table.addOnnx({op}, [](const Util::PTree::IPTree& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<B>(node, opset), nullptr};
    });
}

}  // namespace

void addOperatorRows(OperatorTable& table) {
    onnxRow<IfLayer::OnnxBuilder>(table, IfLayer::LAYER_TYPE);
}

}  // namespace ControlFlow
}  // namespace core
}  // namespace tovra
