/*
 * Holds two nested graphs and runs the one picked by the condition blob. The builder builds both
 * from the same outer blob map, and init then lists the blobs they take from outside as inputs of
 * this layer, behind the condition. Shape inference, computation and constant folding all go
 * through chosenBranch, which reads the condition's value, so the condition must have its data
 * before any of them runs. Outputs are matched by position, which is why both graphs must have the
 * same number of them.
 */
#include "core/graph/layer/if_layer.h"

#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsettledShape;

const std::string IfLayer::LAYER_TYPE = "If";

namespace {

// A branch that takes nothing from outside has an empty map and counts as constant.
bool allConstant(const graph::BlobManager::BlobMap& blobs) {
    for (const auto& entry : blobs)
        if (!entry.second->isConstant())
            return false;
    return true;
}

// An output position is first translated to the graph's blob index, and that index to the blob.
std::shared_ptr<Blob> outputBlob(const Graph& graph, unsigned index) {
    return graph.getBlobByIndex(graph.getBlobIndexByOutputIndex(index));
}

}  // namespace

IfLayer::IfLayer(std::unique_ptr<Graph>&& thenBranch, std::unique_ptr<Graph>&& elseBranch)
    : thenBranch(std::move(thenBranch)), elseBranch(std::move(elseBranch)) {}

IfLayer::~IfLayer() = default;

// Meant to run once, when the condition is already at index 0: _prepare takes everything from
// index 1 on as external blobs, and _validate counts them. A blob used by both branches is
// appended twice.
void IfLayer::init() {
    for (Graph* branch : {thenBranch.get(), elseBranch.get()})
        for (const auto& entry : branch->getBlobManager().externals)
            inputs.push_back(entry.second);
}

// NaN selects then; only a zero of either sign selects else.
Graph& IfLayer::chosenBranch() const {
    const float condition = getFront(inputs)->toTensor()[0];
    return condition == 0.0f ? *elseBranch : *thenBranch;
}

// The externals of both branches are checked, so an input that only the other branch uses can also
// hold the layer back.
bool IfLayer::_prepare() {
    if (!getFront(inputs)->hasData())
        return false;
    for (size_t i = 1; i < inputs.size(); ++i) {
        const std::shared_ptr<const Blob>& input = inputs[i];
        if (!input)
            continue;
        if (input->shapeIsUnsettled())
            return false;
        // A sequence is ready when each of its elements is. Elements or tensors with an empty
        // shape pass without data.
        if (input->isSequence()) {
            for (const auto& element : input->getSequence())
                if (!element->getShape().isEmpty() && !element->hasData())
                    return false;
        } else if (!input->getShape().isEmpty() && !input->hasData()) {
            return false;
        }
    }
    return true;
}

std::vector<LayerBase::BlobSpec> IfLayer::getOutputShapeSpec() {
    // The output shapes depend on the condition's value and not just on input shapes, as the two
    // branches may yield different ones. The chosen graph updates its shapes first, so that the
    // specs below are read from current blobs.
    Graph& branch = chosenBranch();
    branch.updateShape(false);
    std::vector<BlobSpec> specs;
    for (unsigned i = 0; i < branch.getOutputCount(); ++i) {
        const std::shared_ptr<Blob> blob = outputBlob(branch, i);
        // An unsettled shape is no error at this stage and is reported as undefined; _compute
        // refuses it if it is still unsettled after the branch has run.
        if (blob->shapeIsUnsettled())
            specs.push_back(BlobSpec::Undefined());
        else if (branch.outputIsSequence(i))
            specs.emplace_back(blob->getSequenceElementShapes(), blob->getDatatype());
        else
            specs.emplace_back(branch.getOutputShape(i), branch.getOutputDatatype(i));
    }
    return specs;
}

void IfLayer::_validate() {
    const std::string type = getLayerType();
    // Both graphs are validated, not just the selected one, because a later run may bring another
    // condition value.
    for (Graph* branch : {thenBranch.get(), elseBranch.get()}) {
        branch->resetUpdateOfNonConstantBlob();
        branch->validate();
    }
    const std::shared_ptr<const Blob> condition = tryGetAt(inputs, 0);
    if (condition && !condition->isBool())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is bool, but actual is ",
                                                Util::to_string(condition->getDatatype()), " ."));
    const unsigned thenCount = thenBranch->getOutputCount();
    const std::string countMessage =
        VALIDATE_FORMAT("Unexpected subgraph output count. then:", thenCount, " else:", elseBranch->getOutputCount());
    if (thenCount != elseBranch->getOutputCount())
        throw TovraInvalidLayer(name, type, countMessage);
    if (getOutputShapeSpec().size() != thenCount)
        throw TovraInvalidLayer(name, type, countMessage);
    // One condition plus the externals of each branch, counted separately: 2 for then and 1 for
    // else require 4 inputs, even if one blob is in both.
    if (inputs.size() != 1 + thenBranch->getBlobManager().externals.size() +
                             elseBranch->getBlobManager().externals.size())
        throw TovraInvalidLayer(name, type, "Invalid input blob count.");
}

void IfLayer::_compute() {
    Graph& branch = chosenBranch();
    branch.infer();
    for (unsigned i = 0; i < branch.getOutputCount(); ++i) {
        const std::shared_ptr<Blob> blob = outputBlob(branch, i);
        // Checked after infer, since running the branch is the last chance for a shape to become
        // settled before the output refers to the blob.
        if (blob->shapeIsUnsettled())
            throw TovraUnsettledShape(
                ("Output shape of subgraph is unsettled. (blob name=" + blob->getName() + ")").c_str());
        outputs[i]->referenceFrom(blob);
    }
}

// Folds the layer into constants when the result cannot change. The condition has to be tested
// first, because chosenBranch reads its value. Only the chosen branch's externals matter after
// that: with a constant condition the other branch is never selected, so its inputs may vary.
bool IfLayer::constantCompute() {
    if (!getFront(inputs)->isConstant())
        return false;
    if (!allConstant(chosenBranch().getBlobManager().externals))
        return false;
    if (!compute())
        return false;
    // Outputs are marked only after a successful compute, and absent ones are skipped.
    for (const auto& output : outputs)
        if (output)
            output->setConstantMode();
    return true;
}

std::vector<std::shared_ptr<const Blob>> IfLayer::getSubInputs() const {
    // Inputs of both graphs are reported whatever the condition says, then's first; getSubOutputs
    // keeps the same order.
    std::vector<std::shared_ptr<const Blob>> blobs = thenBranch->collectInputsWithSubGraph();
    const std::vector<std::shared_ptr<const Blob>> more = elseBranch->collectInputsWithSubGraph();
    blobs.insert(blobs.end(), more.begin(), more.end());
    return blobs;
}

std::vector<std::shared_ptr<const Blob>> IfLayer::getSubOutputs() const {
    std::vector<std::shared_ptr<const Blob>> blobs;
    for (Graph* branch : {thenBranch.get(), elseBranch.get()})
        for (const auto& output : branch->getBlobManager().getOutputs())
            blobs.push_back(output);
    return blobs;
}

IfLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxSubtree("then_branch", [&](const Util::PTree::IPTree& graph) {
        thenBuilder = std::make_unique<GraphBuilder>(graph, opset);
    });
    node.onnxSubtree("else_branch", [&](const Util::PTree::IPTree& graph) {
        elseBuilder = std::make_unique<GraphBuilder>(graph, opset);
    });
    // The layer reads the condition before any check, and runs either graph.
    if (inputs.empty() || inputs.front().empty())
        throw TovraLayerInitializeFailed("The condition input of If is missing.");
    // A builder that is still null here means that its attribute did not turn up. If both are
    // missing, the message names then_branch.
    if (!thenBuilder || !elseBuilder)
        throw TovraLayerInitializeFailed(
            (std::string("Graph attribute '") + (thenBuilder ? "else_branch" : "then_branch") + "' is missing.")
                .c_str());
}

// Releases the builders in the reverse of the order in which the constructor made them.
IfLayer::OnnxBuilder::~OnnxBuilder() {
    elseBuilder.reset();
    thenBuilder.reset();
}

GraphBuilder* IfLayer::OnnxBuilder::getSubgraphBuilder(const std::string& attribute) {
    if (attribute == "then_branch")
        return thenBuilder.get();
    if (attribute == "else_branch")
        return elseBuilder.get();
    return nullptr;
}

std::shared_ptr<LayerBase> IfLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    // Both builds share this one parameter object, so each graph is built as a subgraph.
    auto parameter = GraphParameter::create();
    parameter->isSubgraph = true;
    std::unique_ptr<Graph> thenGraph = thenBuilder->build(instance, blobs, parameter);
    std::unique_ptr<Graph> elseGraph = elseBuilder->build(instance, blobs, parameter);
    return fillLayerWithBlobLists<IfLayer>(std::make_shared<IfLayer>(std::move(thenGraph), std::move(elseGraph)),
                                           blobs, instance, [](IfLayer* layer) { layer->init(); });
}

}  // namespace core
}  // namespace tovra
