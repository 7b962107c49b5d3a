/*
 * Adds the ONNX rows for loops, conditionals and sequence operators to an OperatorTable. Each row
 * pairs an operator name with a function that makes the layer's builder from a node and its opset,
 * so nothing is built until the table is asked for that operator.
 */
#include "core/graph/layer/control_flow_registry.h"

#include <memory>

#include "core/builder/operator_table.h"
#include "core/graph/layer/if_layer.h"
#include "core/graph/layer/loop_layer.h"
#include "core/graph/layer/sequence_at_layer.h"
#include "core/graph/layer/sequence_construct_layer.h"
#include "core/graph/layer/sequence_empty_layer.h"
#include "core/graph/layer/sequence_erase_layer.h"
#include "core/graph/layer/sequence_insert_layer.h"
#include "core/graph/layer/sequence_length_layer.h"
#include "core/graph/layer/split_to_sequence_layer.h"

namespace tovra {
namespace core {
namespace ControlFlow {

namespace {

// The lambda has no captures: the builder type is part of the instantiation, and op serves just as
// the key. B must be constructible from (node, opset).
template <class B>
void onnxRow(OperatorTable& table, const std::string& op) {
    table.addOnnx({op}, [](const Util::PTree::IPTree& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<B>(node, opset), nullptr};
    });
}

}  // namespace

// The key is the layer's own LAYER_TYPE, so changing that string also changes which ONNX operator
// the row answers to.
void addOperatorRows(OperatorTable& table) {
    onnxRow<LoopLayer::OnnxBuilder>(table, LoopLayer::LAYER_TYPE);
    onnxRow<SplitToSequenceLayer::OnnxBuilder>(table, SplitToSequenceLayer::LAYER_TYPE);
    onnxRow<SequenceConstructLayer::OnnxBuilder>(table, SequenceConstructLayer::LAYER_TYPE);
    onnxRow<SequenceAtLayer::OnnxBuilder>(table, SequenceAtLayer::LAYER_TYPE);
    onnxRow<SequenceInsertLayer::OnnxBuilder>(table, SequenceInsertLayer::LAYER_TYPE);
    onnxRow<SequenceEraseLayer::OnnxBuilder>(table, SequenceEraseLayer::LAYER_TYPE);
    onnxRow<SequenceEmptyLayer::OnnxBuilder>(table, SequenceEmptyLayer::LAYER_TYPE);
    onnxRow<SequenceLengthLayer::OnnxBuilder>(table, SequenceLengthLayer::LAYER_TYPE);
    onnxRow<IfLayer::OnnxBuilder>(table, IfLayer::LAYER_TYPE);
}

}  // namespace ControlFlow
}  // namespace core
}  // namespace tovra
