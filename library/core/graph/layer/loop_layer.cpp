/*
 * Runs a body graph once per iteration. Body inputs 0 and 1 are the iteration number and the
 * condition, followed by the carried values; body output 0 is the next condition, followed by the
 * carried values and the scan outputs. OnnxBuilder builds the body and derives the counts, and
 * init appends the outer values the body uses to the layer's inputs. constantCompute may run the
 * loop early, or just count its iterations so that getOutputShapeSpec can size the scan outputs.
 * _compute feeds the body, carries its outputs into the next iteration and stacks the scan values.
 */
#include "core/graph/layer/loop_layer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraException;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string LoopLayer::LAYER_TYPE = "Loop";

namespace {

// Without a condition input the loop runs as if the condition stayed true.
bool getCond(bool& hasCondition, const std::weak_ptr<const Blob>& input) {
    // hasCondition also decides whether body output 0 is looked at after each iteration. When it
    // is false that output is ignored, and only the trip count ends the loop.
    const std::shared_ptr<const Blob> condition = input.lock();
    if (!condition) {
        hasCondition = false;
        return true;
    }
    hasCondition = true;
    return condition->toTensor()[0] != 0.0f;
}

// The cut at count keeps out the outer values that init appended: with 2 carried values and 7
// inputs, starting at position 2, it takes positions 2 and 3.
template <class It>
std::vector<std::shared_ptr<const Blob>> getLoopDeps(int count, It first, It last) {
    std::vector<std::shared_ptr<const Blob>> values;
    for (; first != last && static_cast<int>(values.size()) < count; ++first)
        values.push_back(*first);
    return values;
}

// True for an empty list, so a body whose condition and carried values use nothing from outside
// can still be folded.
bool allConstant(const std::vector<std::shared_ptr<const Blob>>& blobs) {
    for (const auto& blob : blobs)
        if (!blob->isConstant())
            return false;
    return true;
}

}  // namespace

LoopLayer::LoopLayer(std::unique_ptr<Graph>&& body, unsigned loopCarriedCount, unsigned scanOutputCount)
    : body(std::move(body)), loopCarriedCount(loopCarriedCount), scanOutputCount(scanOutputCount) {
    // The iteration number and the condition are fed as [1], or as scalars
    // where the body declares them so (as ONNX has them).
    for (unsigned i = 0; i < 2; ++i) {
        // A declared shape that is still unsettled cannot be asked whether it is a scalar, and
        // gets [1].
        const Shape declared = this->body->getInputShape(i);
        counterShapes[i] = !declared.isUnsettled() && declared.isScalar() ? Shape::scalar() : Shape(1u);
    }
    // Recorded once at construction, because updateShape later writes a datatype into these inputs
    // and UNDEFINED would no longer show.
    const auto& bodyInputs = this->body->getBlobManager().getInputs();
    for (size_t position = 0; position < bodyInputs.size(); ++position)
        untypedCarried.push_back(position >= 2 &&
                                 bodyInputs[position]->getDatatype() == Util::Protobufmodel::UNDEFINED);
}

LoopLayer::~LoopLayer() = default;

std::shared_ptr<const Blob> LoopLayer::bodyOutput(unsigned index) const {
    return body->getBlobByIndex(body->getBlobIndexByOutputIndex(index));
}

// Has to run once, after the node's own inputs are in place: the outer values go to the end of
// inputs, so that positions 0 to n + 1 keep their meaning. A second call would append them again.
void LoopLayer::init() {
    iterationCountFixed = false;
    std::set<std::string> dependencies;
    // Outputs 0 to n are the condition and the carried values, which together decide how many
    // iterations run. Scan outputs are left out: an outer value used only by them cannot change
    // the count.
    for (unsigned i = 0; i <= loopCarriedCount; ++i) {
        const std::shared_ptr<Blob> output = body->getBlobByIndex(body->getBlobIndexByOutputIndex(i));
        // An output that is itself an outer value depends on that value.
        dependencies.insert(output->getName());
        for (const auto& blob : body->getDependBlobs(output))
            dependencies.insert(blob->getName());
    }
    for (const auto& entry : body->getBlobManager().externals) {
        inputs.push_back(entry.second);
        // These must be constant before the iterations can be counted ahead of time.
        if (dependencies.count(entry.first))
            loopDependentExternals.push_back(entry.second);
    }
}

// Gives the body the shapes of the layer's current inputs. Feeding carried values changes the
// body's input shapes during a run, so every validation, folding and computation starts by setting
// them back here.
void LoopLayer::updateShape() {
    body->setInputShape(0, counterShapes[0]);
    body->setInputShape(1, counterShapes[1]);
    // Stopping at inputs.size() lets a list that is too short through, for _validate to report
    // with the expected count.
    for (unsigned position = 2; position < loopCarriedCount + 2 && position < inputs.size(); ++position) {
        const std::shared_ptr<const Blob>& value = inputs[position];
        if (!value)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("Loop-carried input[", position, "] is missing."));
        if (value->isSequence())
            body->setInputShape(position, value->getSequenceElementShapes());
        else
            body->setInputShape(position, value->getShape());
        // An input declared without a type takes that of the value fed to it.
        if (position < untypedCarried.size() && untypedCarried[position])
            body->setInputDatatype(position, value->getDatatype());
    }
}

// Above 1e15 the count means no limit; NaN and the very negative, which no
// integer holds, mean no iteration like any other count below 1.
int64_t LoopLayer::tripCount() const {
    int64_t limit = std::numeric_limits<int64_t>::max();
    // A missing trip count is no limit, so the condition alone ends the loop.
    const std::shared_ptr<const Blob> input = tryGetAt(inputs, 0);
    if (!input)
        return limit;
    const double value = input->toTensor()[0];
    if (value > 1e15)
        return limit;
    if (std::isnan(value) || value < -1e15)
        return 0;
    // The cast is undefined for values an int64_t cannot hold, hence the two cuts above. It
    // truncates: 2.7 gives 2, and -5 stays -5, which stops the loops before their first pass.
    return static_cast<int64_t>(value);
}

// Feeds the non-sequence carried values to body inputs 2 and up, in two passes: all copies are
// made first, and only then is any input written. Sequences are skipped, as _compute feeds them
// itself.
void LoopLayer::feedCarriedTensors(const CarriedValues& carried) {
    // A body output may be a body input, or share a body input's buffer: its
    // value is taken before feeding the inputs can change it.
    const std::vector<std::shared_ptr<Blob>>& bodyInputs = body->getBlobManager().getInputs();
    std::vector<std::unique_ptr<Tensor>> held(carried.size());
    for (size_t j = 0; j < carried.size(); ++j) {
        const Blob& value = *carried[j];
        if (value.isSequence() || value.isEmpty())
            continue;
        // Take a body that swaps its values, returning input 3 as output 1 and input 2 as output
        // 2. Feeding position 2 overwrites input 2, which position 3 still has to receive, so both
        // are copied beforehand. Values with a buffer of their own are fed without the extra copy.
        bool shared = !value.getReferenceName().empty();
        for (const auto& input : bodyInputs)
            shared = shared || input.get() == &value;
        if (shared)
            held[j] = std::make_unique<Tensor>(value.toTensor());
    }
    for (size_t j = 0; j < carried.size(); ++j) {
        const Blob& value = *carried[j];
        if (value.isSequence())
            continue;
        const unsigned position = static_cast<unsigned>(j + 2);
        // The shape is set before the data, since a carried value may change its size from one
        // iteration to the next.
        body->setInputShape(position, value.getShape());
        // An empty value has no data to hand over, so a new tensor of the same empty shape stands
        // in for it.
        if (value.isEmpty())
            body->setInput(position, Tensor(value.getShape(), instance));
        else
            body->setInput(position, held[j] ? *held[j] : value.toTensor());
    }
}

std::vector<LayerBase::BlobSpec> LoopLayer::getOutputShapeSpec() {
    // The carried outputs stay undefined even when the iteration count is known, as each iteration
    // may give them another size.
    std::vector<BlobSpec> specs(loopCarriedCount, BlobSpec::Undefined());
    for (unsigned k = 1; k <= scanOutputCount; ++k) {
        if (!iterationCountFixed) {
            specs.push_back(BlobSpec::Undefined());
            continue;
        }
        try {
            // The index skips the condition and the carried values: with 2 carried values the
            // first scan output is body output 3. Three iterations of a [2, 4] value make the
            // layer's output [3, 2, 4].
            const Shape shape = body->getOutputShape(loopCarriedCount + k);
            const OnnxTensorDataType type = body->getOutputDatatype(loopCarriedCount + k);
            std::vector<unsigned> sizes = shape.toVecShape();
            sizes.insert(sizes.begin(), static_cast<unsigned>(fixedIterationCount));
            specs.emplace_back(Shape(sizes), type);
        } catch (const TovraException&) {
            // A body output that cannot tell its shape leaves the scan output open.
            specs.push_back(BlobSpec::Undefined());
        }
    }
    return specs;
}

void LoopLayer::_validate() {
    const std::string type = getLayerType();
    const unsigned n = loopCarriedCount, k = scanOutputCount;
    // The body must have the shapes of the real inputs before it is validated, or it would be
    // checked against those of an earlier run.
    updateShape();
    body->resetUpdateOfNonConstantBlob();
    body->validate();
    // More inputs than n + 2 are normal, because init appends the body's outer values to the list.
    if (inputs.size() < n + 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Invalid input blob count. Expected ", n + 2, " or more blobs."));
    const std::shared_ptr<const Blob> trip = tryGetAt(inputs, 0);
    if (trip && trip->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(trip->getDatatype()), " ."));
    const std::shared_ptr<const Blob> condition = tryGetAt(inputs, 1);
    if (condition && !condition->isBool())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is bool, but actual is ",
                                                Util::to_string(condition->getDatatype()), " ."));
    if (outputs.size() != n + k)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", n + k, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    if (body->getInputCount() != n + 2)
        throw TovraInvalidLayer(name, type, "Invalid loop graph input count.");
    if (body->getOutputCount() != n + k + 1)
        throw TovraInvalidLayer(name, type, "Invalid loop graph output count.");
    for (unsigned j = 0; j < n; ++j) {
        // An output whose shape is not known yet cannot be compared and is passed over.
        if (body->outputShapeIsUnsettled(j + 1))
            continue;
        const bool inSequence = body->inputIsSequence(j + 2);
        if (inSequence != body->outputIsSequence(j + 1))
            throw TovraInvalidLayer(name, type, "Unexpected sequence or non-sequence blob.");
        bool mismatch;
        if (inSequence) {
            const std::vector<Shape>& in = body->getInputSequenceShape(j + 2);
            const std::vector<Shape>& out = body->getOutputSequenceShape(j + 1);
            // Only the ranks are compared, of the first elements here and of the tensors below, so
            // sizes may still change between iterations. A sequence without known elements passes.
            mismatch = !in.empty() && !out.empty() && in.front().getDim() != out.front().getDim();
        } else {
            mismatch = body->getInputShape(j + 2).getDim() != body->getOutputShape(j + 1).getDim();
        }
        if (mismatch)
            throw TovraInvalidLayer(name, type, "Mismatch input and output dimension of loop graph.");
    }
}

// Tries two things: with every input constant, outer values included, the whole loop is computed
// and its outputs become constants. Otherwise it may at least learn the iteration count. It
// returns true only in the first case.
bool LoopLayer::constantCompute() {
    // The count is learnt once; init is what clears the flag.
    if (iterationCountFixed)
        return false;
    if (isAllConstant(inputs)) {
        if (!compute())
            return false;
        for (const auto& output : outputs)
            if (output)
                output->setConstantMode();
        return true;
    }
    // The node's own input positions, 0 to n + 1. Outer values are judged separately, and those
    // only scan outputs need may vary.
    std::set<unsigned> heads;
    for (unsigned i = 0; i < loopCarriedCount + 2; ++i)
        heads.insert(i);
    if (allConstant(loopDependentExternals) && isAllConstant(inputs, heads))
        foldIterationCount();
    return false;
}

// Runs the iterations once at load time to learn their number, which gives
// the scan outputs their first size before any inference.
bool LoopLayer::foldIterationCount() {
    // Loops that carry a sequence are not folded, as feedCarriedTensors does not feed sequences.
    const unsigned n = loopCarriedCount;
    for (unsigned j = 0; j < n && j + 2 < inputs.size(); ++j)
        if (inputs[j + 2] && inputs[j + 2]->isSequence())
            return false;
    updateShape();
    const int64_t limit = tripCount();
    bool hasCondition = true;
    bool condition = getCond(hasCondition, tryGetAt(inputs, 1));
    CarriedValues carried = getLoopDeps(static_cast<int>(n), inputs.begin() + 2, inputs.end());
    // Serves as the iteration number while the body runs. Leaving early keeps a partial count
    // here, which does no harm because iterationCountFixed stays false and getOutputShapeSpec
    // looks at that first.
    fixedIterationCount = 0;
    Tensor iteration(counterShapes[0], instance), conditionValue(counterShapes[1], instance);
    std::vector<std::shared_ptr<Blob>> inspected;
    for (unsigned i = 0; i <= n; ++i) {
        std::shared_ptr<Blob> output = body->getBlobByIndex(body->getBlobIndexByOutputIndex(i));
        // Constant outputs are left out of the update test below; their value is taken as known.
        if (!output->isConstant())
            inspected.push_back(output);
    }
    while (fixedIterationCount < limit && condition) {
        // Without this bound a loop with no trip count whose condition stays true would never
        // finish loading. A loop that ends after exactly this many iterations is still folded,
        // because the while condition is tested first.
        if (fixedIterationCount >= kMaxFoldedIterations)
            return false;
        iteration[0] = static_cast<float>(fixedIterationCount);
        conditionValue[0] = 1.0f;
        body->setInput(0, iteration);
        body->setInput(1, conditionValue);
        feedCarriedTensors(carried);
        // Must come before infer, so that isUpdated speaks of this iteration and not of an earlier
        // one.
        for (const auto& output : inspected)
            output->resetUpdate();
        try {
            body->infer();
        } catch (const TovraException&) {
            // A body that cannot run yet leaves outputs without update, which
            // ends the folding below.
        }
        // Scan outputs are not looked at, so a body that fails only on their account can still
        // give the count.
        for (const auto& output : inspected)
            if (!output->isUpdated())
                return false;
        // The condition comes from the body's own output; what is fed to its input stays 1, since
        // an iteration only starts while the condition holds.
        if (hasCondition)
            condition = bodyOutput(0)->toTensor()[0] != 0.0f;
        for (unsigned j = 0; j < n; ++j)
            carried[j] = bodyOutput(j + 1);
        ++fixedIterationCount;
    }
    body->constantCompute();
    // Set last, after the loop has ended by itself, so a fixed count is a complete one.
    iterationCountFixed = true;
    return true;
}

// Runs in three steps: prepare the carried values, iterate while collecting scan values, then
// write the outputs. Nothing is written to the layer's outputs before the loop has ended.
void LoopLayer::_compute() {
    const unsigned n = loopCarriedCount, k = scanOutputCount;
    updateShape();
    const int64_t limit = tripCount();
    bool hasCondition = true;
    bool condition = getCond(hasCondition, tryGetAt(inputs, 1));
    CarriedValues carried = getLoopDeps(static_cast<int>(n), inputs.begin() + 2, inputs.end());
    // Drops the sequence elements held for the previous run.
    sequenceElementBlobs.clear();

    // A carried sequence enters the body through aliases of its elements.
    for (unsigned j = 0; j < n; ++j) {
        if (!carried[j]->isSequence())
            continue;
        auto sequence = std::make_shared<Blob>(carried[j]->getName(), instance);
        sequence->setDatatype(carried[j]->getDatatype());
        sequence->setSequence(carried[j]->getSequenceElementShapes());
        // The member shares ownership of the element blobs that the body reads through the
        // sequence.
        std::vector<std::shared_ptr<Blob>>& elements = sequenceElementBlobs[j];
        for (const auto& element : carried[j]->getSequence()) {
            auto alias = std::make_shared<Blob>(element->getName() + "_loop_in", instance);
            alias->referenceFrom(element);
            alias->commit();
            elements.push_back(alias);
            sequence->pushBlobIntoSequence(alias);
        }
        carried[j] = sequence;
    }

    // The scan values of all iterations, one after another per scan output.
    std::vector<std::vector<float>> scans(k);
    std::vector<Shape> scanShapes;
    size_t iterations = 0;
    Tensor iteration(counterShapes[0], instance), conditionValue(counterShapes[1], instance);
    for (int64_t i = 0; i < limit && condition; ++i) {
        iteration[0] = static_cast<float>(i);
        conditionValue[0] = 1.0f;
        body->setInput(0, iteration);
        body->setInput(1, conditionValue);
        feedCarriedTensors(carried);
        for (unsigned j = 0; j < n; ++j) {
            const unsigned position = j + 2;
            if (!carried[j]->isSequence())
                continue;
            // The first iteration uses the aliases made above, whose element shapes updateShape
            // has already given to the body.
            if (i > 0) {
                // The body may write its elements again in the next
                // iteration, so the value it gets is a copy of them.
                const std::shared_ptr<const Blob> value = carried[j];
                const std::vector<Shape>& shapes = value->getSequenceElementShapes();
                auto sequence = std::make_shared<Blob>(value->getName(), instance);
                sequence->setDatatype(value->getDatatype());
                sequence->setSequence(shapes);
                body->setInputShape(position, shapes);
                std::vector<std::shared_ptr<Blob>>& elements = sequenceElementBlobs[j];
                // The list is copied before elements is cleared: it shares ownership of the blobs,
                // which may be the very ones elements holds.
                const std::vector<std::shared_ptr<const Blob>> sources = value->getSequence();
                elements.clear();
                elements.reserve(sources.size());
                for (size_t e = 0; e < sources.size(); ++e) {
                    auto copy = std::make_shared<Blob>(value->getName() + "-seq-" + std::to_string(e), instance);
                    copy->setDatatype(sources[e]->getDatatype());
                    // An element without data gets its empty shape only; there is no tensor to
                    // copy.
                    if (sources[e]->getShape().isEmpty()) {
                        copy->setEmpty(sources[e]->getShape());
                    } else {
                        copy->setShape(sources[e]->getShape());
                        copy->setTensor(sources[e]->toTensor());
                    }
                    copy->commit();
                    elements.push_back(copy);
                    sequence->pushBlobIntoSequence(copy);
                }
                carried[j] = sequence;
            }
            body->setInputSequence(position, carried[j]);
        }
        body->infer();
        if (hasCondition)
            condition = bodyOutput(0)->toTensor()[0] != 0.0f;
        // From here on carried points at the body's own output blobs, not at copies;
        // feedCarriedTensors copies those that feeding could overwrite.
        for (unsigned j = 0; j < n; ++j)
            carried[j] = bodyOutput(j + 1);
        for (unsigned s = 0; s < k; ++s) {
            const unsigned index = n + 1 + s;
            if (body->outputIsSequence(index))
                throw TovraInvalidState("Scan output is sequence.");
            const std::shared_ptr<const Blob> value = bodyOutput(index);
            const Shape& shape = value->getShape();
            // The first iteration pushes the shapes in the order of s, so the size equals s just
            // then. Later iterations must match, as rows of different shapes cannot be stacked.
            if (scanShapes.size() == s)
                scanShapes.push_back(shape);
            else if (shape != scanShapes[s])
                throw TovraInvalidLayer(name, getLayerType(),
                                        VALIDATE_FORMAT("Shape of scan output ", outputs[n + s]->getName(),
                                                        " changed between iterations."));
            if (!value->isEmpty()) {
                const Tensor& tensor = value->toTensor();
                // Appends this iteration's row: three iterations of a [2, 4] value leave 24
                // floats.
                scans[s].insert(scans[s].end(), tensor.data.get(), tensor.data.get() + shape.len());
            }
        }
        ++iterations;
    }

    // With no iteration run, carried still holds the initial values, which then become the
    // outputs.
    for (unsigned j = 0; j < n; ++j) {
        const std::shared_ptr<const Blob>& value = carried[j];
        const std::shared_ptr<Blob>& output = outputs[j];
        if (value->isSequence()) {
            output->setDatatype(value->getDatatype());
            output->setSequence(value->getSequenceElementShapes());
            for (const auto& element : value->getSequence())
                output->pushBlobIntoSequence(element);
        } else if (value->getShape().isEmpty()) {
            output->setEmpty(value->getShape());
        } else {
            output->setDatatype(value->getDatatype());
            output->setShape(value->getShape());
            output->setTensor(value->toTensor());
        }
    }

    for (unsigned s = 0; s < k; ++s) {
        const std::shared_ptr<Blob>& output = outputs[n + s];
        // Without an iteration no scan shape was ever seen, so the output is simply empty.
        if (iterations == 0) {
            output->setEmpty(Shape::empty());
        } else {
            // The count becomes a dimension, and dimensions are unsigned, so a larger one is
            // refused instead of wrapping.
            if (iterations > static_cast<size_t>(UINT_MAX))
                throw TovraInvalidLayer(name, getLayerType(), "Too many iterations for a scan output.");
            std::vector<unsigned> sizes = scanShapes[s].toVecShape();
            sizes.insert(sizes.begin(), static_cast<unsigned>(iterations));
            const Shape shape(sizes);
            // Happens when the scan value itself is empty: three iterations of [0, 4] give [3, 0,
            // 4], and there is nothing to copy.
            if (shape.isEmpty()) {
                output->setEmpty(shape);
            } else {
                // Row b of the stacked output is iteration b's value.
                output->setShape(shape);
                Tensor& stacked = output->toTensor();
                // The sizes agree because every iteration had the same shape: iterations times its
                // length is both the vector's and the tensor's size.
                std::memcpy(stacked.data.get(), scans[s].data(), scans[s].size() * sizeof(float));
            }
        }
        // Taken from the body, so that it is set even when no iteration ran.
        output->setDatatype(body->getOutputDatatype(n + 1 + s));
    }
}

std::vector<std::shared_ptr<const Blob>> LoopLayer::getSubInputs() const { return body->collectInputsWithSubGraph(); }

// Copies the list to turn its pointers into pointers to const; the blobs themselves are shared
// with the body.
std::vector<std::shared_ptr<const Blob>> LoopLayer::getSubOutputs() const {
    const std::vector<std::shared_ptr<Blob>>& outputs = body->getBlobManager().getOutputs();
    return std::vector<std::shared_ptr<const Blob>>(outputs.begin(), outputs.end());
}

LoopLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    // A node without a body leaves bodyBuilder null, which is refused only in create.
    node.onnxSubtree("body", [&](const Util::PTree::IPTree& graph) {
        bodyBuilder = std::make_unique<GraphBuilder>(graph, opset);
    });
    // The trip count and the condition may be left out by an empty name, but their places must be
    // there, since the carried values count from position 2.
    if (inputs.size() <= 1)
        throw TovraLayerInitializeFailed("Number of input must be 2 or more.");
}

LoopLayer::OnnxBuilder::~OnnxBuilder() = default;

GraphBuilder* LoopLayer::OnnxBuilder::getSubgraphBuilder(const std::string& attribute) {
    return attribute == "body" ? bodyBuilder.get() : nullptr;
}

std::shared_ptr<LayerBase> LoopLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    if (!bodyBuilder)
        throw TovraLayerInitializeFailed("Graph attribute 'body' is missing.");
    auto parameter = GraphParameter::create();
    parameter->isSubgraph = true;
    // The outer blob table is passed in so that the body can refer to values of the enclosing
    // graph.
    std::unique_ptr<Graph> body = bodyBuilder->build(instance, blobs, parameter);
    // The iteration number and the condition come first; each carried value
    // has its output after the condition's.
    const unsigned inputCount = body->getInputCount(), outputCount = body->getOutputCount();
    if (inputCount < 2)
        throw TovraLayerInitializeFailed("Invalid loop graph input count.");
    // Keeps the unsigned subtraction below from wrapping: 4 inputs need at least 3 outputs, the
    // condition and two carried values.
    if (outputCount + 1 < inputCount)
        throw TovraLayerInitializeFailed("Invalid loop graph output count.");
    // With 4 body inputs and 5 outputs there are 4 - 2 = 2 carried values and 5 - 4 + 1 = 2 scan
    // outputs. Both counts are read before the body is moved into the layer.
    auto layer = std::make_shared<LoopLayer>(std::move(body), inputCount - 2, outputCount - inputCount + 1);
    // init runs as the setup step, after the node's inputs are filled and before the layer is
    // prepared, so its outer values land behind them.
    return fillLayerWithBlobLists<LoopLayer>(layer, blobs, instance, [](LoopLayer* loop) { loop->init(); });
}

}  // namespace core
}  // namespace tovra
