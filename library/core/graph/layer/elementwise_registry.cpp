/*
 * Registers factories that turn an ONNX node or a Caffe layer into a layer builder. A factory
 * constructs the builder at once, so an operator name, opset or attribute the builder refuses
 * surfaces as an exception from its constructor.
 */
#include "core/graph/layer/elementwise_registry.h"

#include <string>
#include <vector>

#include "core/builder/operator_table.h"
#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/eltwise_layer.h"

namespace tovra {
namespace core {
namespace Elementwise {

void addOperatorRows(OperatorTable& table) {
    using Node = Util::PTree::IPTree;
    // Each name also reaches the builder as op, since one builder class serves the whole list and
    // picks its function by name.
    table.addOnnx({"Identity", "Round", "Floor", "Ceil", "Cast", "CastLike", "Exp", "Log", "Sqrt",
                   "Reciprocal", "Abs", "Neg", "Sign", "Cos", "Sin", "Tan", "Cosh", "Sinh", "Acos",
                   "Asin", "Atan", "Acosh", "Asinh", "Atanh", "Not", "IsNaN", "IsInf"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<ConvertValueLayer::OnnxBuilder>(node, op, opset),
                                               nullptr};
                  });
    // Names here need an entry in the OPERATORS table of eltwise_layer.cpp;
    // EltwiseLayer::OnnxBuilder throws for one it cannot find there.
    table.addOnnx({"Mul", "Add", "Sum", "Sub", "Div", "Max", "Min", "Equal", "Less", "Greater", "And", "Or",
                   "Xor", "Pow", "Mod", "BitShift", "GreaterOrEqual", "LessOrEqual", "Mean"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<EltwiseLayer::OnnxBuilder>(node, op, opset), nullptr};
                  });
    table.addCaffe({EltwiseLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<EltwiseLayer::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace Elementwise
}  // namespace core
}  // namespace tovra
