// The activation operators the graph builder can make, by ONNX operator
// name (with their opset checked by the builder) and by Caffe layer type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {

class OperatorTable;

namespace Activation {

// The builder of an ONNX node of that operator, or null when the operator
// is not an activation. Builder errors (opset, attributes) are thrown.
std::unique_ptr<ActivationLayer::ActivationBuilderBase> createOnnxBuilder(const std::string& opType,
                                                                          const Util::PTree::IPTree& node, int opset);
// The builder of a Caffe layer of that type, or null.
std::unique_ptr<ActivationLayer::ActivationBuilderBase> createCaffeBuilder(const std::string& type,
                                                                           const Util::PTree::IPTree& node);
std::vector<std::string> onnxOperators();
std::vector<std::string> caffeTypes();

// The rows of every activation operator and Caffe type in the graph
// builder's operator table; opsets are checked by the builders themselves.
void addOperatorRows(OperatorTable& table);

}  // namespace Activation
}  // namespace core
}  // namespace tovra
