/*
 * Normalises each group of X's trailing values on the CPU or through the accelerator module.
 * OnnxBuilder reads the attributes and sets them on the layer before it is prepared; _validate
 * then checks the axis, types and shapes that the compute methods rely on. On the CPU the tensor
 * is treated as N rows of D values, and each row goes through sums, statistics and writing, on
 * this thread or spread over the pool. On the accelerator, dnnAlloc keeps a handle tied to the
 * current memories and _computeDnn runs it.
 */
#include "core/graph/layer/layer_normalization_layer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/deviation_sums.h"
#include "core/simd/scaled_deviations.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;

const std::string LayerNormalizationLayer::LAYER_TYPE = "LayerNormalization";

namespace {

// Stands for an optional blob the node leaves out, so that the module still receives a spec in
// every argument place.
dnn::_DnnMemorySpec absentSpec() {
    dnn::_DnnMemorySpec spec{};
    spec.empty = true;
    return spec;
}

}  // namespace

LayerNormalizationLayer::~LayerNormalizationLayer() = default;

// Inputs count from the first: without input 0 none is usable, whatever
// follows it.
void LayerNormalizationLayer::checkHasInput() const {
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 3, " input blobs, but ", 0, " blobs specified."));
}

// Keeps the sizes before the axis and sets the rest to 1, one statistic per group: X [2, 50, 768]
// with axis -1 gives [2, 50, 1].
TensorUtil::Shape LayerNormalizationLayer::statisticsShape(const Shape& x) const {
    std::vector<unsigned> sizes = x.toVecShape();
    const int a = resolvedAxis(x.getDim());
    // getOutputShapeSpec does not check the axis, so one outside the rank leaves the sizes as they
    // are here instead of moving the iterator out of bounds.
    if (a >= 0 && a < static_cast<int>(sizes.size()))
        std::fill(sizes.begin() + a, sizes.end(), 1u);
    return Shape(sizes);
}

std::vector<LayerBase::BlobSpec> LayerNormalizationLayer::getOutputShapeSpec() {
    checkHasInput();
    const auto& x = inputs[0];
    if (x->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    std::vector<BlobSpec> specs;
    specs.emplace_back(x->getShape(), x->getDatatype());
    const Shape stats = statisticsShape(x->getShape());
    for (unsigned i = 1; i <= 2; ++i)
        if (tryGetAt(outputs, i))
            specs.emplace_back(stats, x->getDatatype());
    return specs;
}

void LayerNormalizationLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    checkHasInput();
    const Shape& xs = inputs[0]->getShape();
    const int r = static_cast<int>(xs.getDim());
    // For rank 3 the axis may be -3 to 2; a scalar X has no valid axis at all. This has to come
    // before the iterator arithmetic with the resolved axis below.
    if (axis_ < -r || axis_ >= r)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    const auto t0 = inputs[0]->getDatatype();
    // Optional inputs that are absent are skipped; the others must have X's datatype.
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != t0)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(t0), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    if (inputs.size() > 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const int a = resolvedAxis(xs.getDim());
    const std::vector<unsigned> sizes = xs.toVecShape();
    // Scale and bias must match the trailing sizes exactly, with no broadcasting: X [2, 50, 768]
    // with axis 1 needs [50, 768], and [768] is refused.
    const std::vector<unsigned> normalised(sizes.begin() + a, sizes.end());
    if (getAt(inputs, 1)->getShape().toVecShape() != normalised)
        throw TovraInvalidLayer(name, type, "Invalid scale shape.");
    if (const auto bias = tryGetAt(inputs, 2))
        if (bias->getShape().toVecShape() != normalised)
            throw TovraInvalidLayer(name, type, "Invalid bias shape.");
    if (outputs.empty() || outputs.size() > 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 3, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    for (size_t i = 0; i < outputs.size() && i < specs.size(); ++i)
        if (outputs[i] && !(outputs[i]->getShape() == specs[i].shape))
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Invalid output[", i, "] shape."));
}

void LayerNormalizationLayer::_computeCpu() {
    const Tensor& x = inputs[0]->toTensor();
    const Tensor& scale = getAt(inputs, 1)->toTensor();
    const auto biasBlob = tryGetAt(inputs, 2);
    const float* bias = biasBlob ? biasBlob->toTensor().data.get() : nullptr;
    Tensor& y = getAt(outputs, 0)->toTensor();
    const auto meanBlob = tryGetAt(outputs, 1), invBlob = tryGetAt(outputs, 2);
    float* meanOut = meanBlob ? meanBlob->toTensor().data.get() : nullptr;
    float* invOut = invBlob ? invBlob->toTensor().data.get() : nullptr;
    // D is the number of values per group and N the number of groups: X [2, 50, 768] with axis -1
    // gives D = 768 and N = 100. An X with a zero size among the normalised dimensions has D = 0,
    // and N is set to 0 rather than dividing by it.
    const unsigned D = x.shape.getInnerSize(resolvedAxis(x.shape.getDim()));
    const unsigned N = D ? x.shape.len() / D : 0;
    const float* s = scale.data.get();
    // The divisor is D as a float holds it, which is exact up to 2^24.
    const double d = static_cast<double>(static_cast<float>(D));
    // Row j's mean (in double) and inverse deviation from its sums, stored
    // where the layer has those outputs.
    const auto finish = [&](size_t j, const simd::DeviationSums& sums, double& meanD, float& inv) {
        // The sums are of deviations from the row's first value, so a large offset common to the
        // row does not eat up the precision. For the row [1, 3] the deviations are 0 and 2, sum 2
        // and squares 4: m1 = 1, the mean is 1 + 1 = 2 and the variance 4 / 2 - 1 = 1.
        const double m1 = sums.sum / d;
        meanD = double(x.data.get()[j * D]) + m1;
        // Rounding can take the difference slightly below zero, which could reach the square root
        // as a negative number and give NaN. A constant row has variance 0, and epsilon alone
        // keeps the division finite.
        const double var = std::max(0.0, sums.squares / d - m1 * m1);
        // Epsilon is added in double and the result narrowed before the root; another order can
        // change the last bits.
        const float stdev = std::sqrt(static_cast<float>(var + double(epsilon_)));
        inv = 1.0f / stdev;
        if (meanOut)
            meanOut[j] = static_cast<float>(meanD);
        if (invOut)
            invOut[j] = inv;
    };
    // Reads row[0], so it may be called only when D is at least 1; with D = 0 there are no rows
    // and it is not reached.
    const auto sumsOf = [&](size_t j) {
        const float* row = x.data.get() + j * D;
        return simd::deviation_sums(row, D, double(row[0]));
    };
    // The mean goes in as a double, not as the float stored in meanOut. A missing bias is passed
    // on as null.
    const auto write = [&](size_t j, double meanD, float inv) {
        simd::scaled_deviations(y.data.get() + j * D, x.data.get() + j * D, s, bias, D, meanD, inv);
    };
    // On one thread, short rows four at a time, each step for all four
    // before the next: a row's sums end in a chain of dependent additions,
    // and rows of 96 channels waited on it; the four chains now overlap
    // (eight rows, longer rows, or the pool's ranges lost a little). The same
    // operations on each row: the same bits.
    constexpr size_t kRowsAtOnce = 4;
    constexpr unsigned kShortRow = 256;
    // An expired instance or a missing pool counts as one thread too.
    const auto oneThread = [this] {
        std::shared_ptr<Util::ThreadPool> pool;
        if (std::shared_ptr<TovraInstance> inst = instance.lock())
            pool = inst->getThreadPool().lock();
        return !pool || pool->getThreadNum() < 2;
    };
    const bool fourAtOnce = D <= kShortRow && oneThread();
    const auto groups = [&](size_t first, size_t last) {
        size_t j = first;
        // Takes full groups of four only: of 10 rows, 0 to 7 go here and 8 and 9 fall to the loop
        // below.
        if (fourAtOnce)
            for (; j + kRowsAtOnce <= last; j += kRowsAtOnce) {
                simd::DeviationSums sums[kRowsAtOnce];
                double means[kRowsAtOnce];
                float invs[kRowsAtOnce];
                for (size_t r = 0; r < kRowsAtOnce; ++r) sums[r] = sumsOf(j + r);
                for (size_t r = 0; r < kRowsAtOnce; ++r) finish(j + r, sums[r], means[r], invs[r]);
                for (size_t r = 0; r < kRowsAtOnce; ++r) write(j + r, means[r], invs[r]);
            }
        // The same arithmetic as finish, written out for one row. The two must stay in step, or a
        // row's bits would depend on whether it fell into a group of four.
        for (; j < last; ++j) {
            const float* row = x.data.get() + j * D;
            float* out = y.data.get() + j * D;
            const double x0 = row[0];
            const simd::DeviationSums sums = simd::deviation_sums(row, D, x0);
            const double m1 = sums.sum / d;
            const double meanD = x0 + m1;
            const float mean = static_cast<float>(meanD);
            const double var = std::max(0.0, sums.squares / d - m1 * m1);
            const float stdev = std::sqrt(static_cast<float>(var + double(epsilon_)));
            const float inv = 1.0f / stdev;
            if (meanOut)
                meanOut[j] = mean;
            if (invOut)
                invOut[j] = inv;
            simd::scaled_deviations(out, row, s, bias, D, meanD, inv);
        }
    };
    // Groups are independent, so the split does not change a bit. About
    // 4096 values per unit of work: the transformers' token rows (50 or 197
    // of 768) spread over the pool, inputs of one unit stay on this thread.
    const size_t grain = D ? (size_t(4095) + D) / D : 1;
    // parallelFor counts in int, so a larger N is kept on this thread rather than narrowed.
    if (N <= grain || N > unsigned(INT_MAX))
        groups(0, N);
    else
        ShapeLayers::parallelFor(instance, int(N), int(grain), [&](int first, int last) { groups(first, last); });
}

// Names the axis by its distance from the last dimension, whichever way it was given: axis 1 of
// rank 3 becomes 1 - 3 = -2 and so Y, the same as axis -2. Anything further than four from the end
// has no code.
dnn::DnnAxis LayerNormalizationLayer::axisCode(unsigned rank) const {
    const int n = axis_ < 0 ? axis_ : axis_ - static_cast<int>(rank);
    switch (n) {
    case -1: return dnn::DNN_AXIS_X;
    case -2: return dnn::DNN_AXIS_Y;
    case -3: return dnn::DNN_AXIS_Z;
    case -4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

// Asks the module whether it can run this very combination of shapes, axis and attributes; without
// a module the answer is no. The specs are derived from X's shape rather than read from the output
// blobs' own shapes.
bool LayerNormalizationLayer::isDnnLayerAvailable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    checkHasInput();
    const auto& x = inputs[0];
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    const Shape stats = statisticsShape(x->getShape());
    const auto statSpec = [&](unsigned i) {
        const auto blob = tryGetAt(outputs, i);
        return blob ? blob->getDnnMemorySpecFromShape(stats) : absentSpec();
    };
    const auto bias = tryGetAt(inputs, 2);
    return module->canExecuteLayernormalization(
        getAt(outputs, 0)->getDnnMemorySpecFromShape(specs[0].shape), statSpec(1), statSpec(2), x->getDnnMemorySpec(),
        getAt(inputs, 1)->getDnnMemorySpec(), bias ? bias->getDnnMemorySpec() : absentSpec(),
        axisCode(x->getShape().getDim()), epsilon_, stash_type_);
}

// Makes sure the layer has a handle for the current memories. The handle is built only when the
// memories differ from those the present one was set with, so repeated runs on the same blobs
// reuse it.
void LayerNormalizationLayer::dnnAlloc(const Shape& shape, DnnMemory& out, const DnnMemory& in) {
    const DnnMemory& scale = getAt(inputs, 1)->toDnnMemory();
    const auto biasBlob = tryGetAt(inputs, 2);
    const auto meanBlob = tryGetAt(outputs, 1), invBlob = tryGetAt(outputs, 2);
    const DnnMemory* bias = biasBlob ? &biasBlob->toDnnMemory() : nullptr;
    const DnnMemory* mean = meanBlob ? &meanBlob->toDnnMemory() : nullptr;
    const DnnMemory* inv = invBlob ? &invBlob->toDnnMemory() : nullptr;
    // The absent optional memories are left out of the list, which is both what the check compares
    // and what setDnnHandle records, so the two must use the same one.
    BlobMemoryList memories{out, in, scale};
    for (const DnnMemory* m : {bias, mean, inv})
        if (m)
            memories.push_back(*m);
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // An empty weak pointer tells the module that the optional blob is absent.
    const auto weak = [](const DnnMemory* m) { return m ? m->memory : std::weak_ptr<dnn::DnnMemoryInterface>(); };
    std::weak_ptr<dnn::DnnHandleInterface> handle =
        module->createLayernormalizationHandle(out.memory, weak(mean), weak(inv), in.memory, scale.memory, weak(bias),
                                               axisCode(shape.getDim()), epsilon_, stash_type_);
    setDnnHandle(handle, memories);
}

void LayerNormalizationLayer::_computeDnn() {
    checkHasInput();
    const auto& x = inputs[0];
    // axisCode can name four axes only, so a higher rank is refused before any handle is made.
    if (x->getShape().getDim() > 4)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "ND LayerNormalization is not supported.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    dnnAlloc(x->getShape(), out, x->toDnnMemory());
    // Runs the handle that dnnAlloc has just made or found still usable.
    module->layernormalization(getDnnHandle());
}

LayerNormalizationLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    // Refused before the node is read, so an unsupported opset is reported ahead of any fault in
    // the attributes.
    if (opset < 17 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 17, "-", 19).c_str());
    init(1, node);
    // Attributes the node leaves out keep the member defaults: axis -1, epsilon 1e-5 and
    // stash_type 1. An epsilon attribute that is present but has no "f" value reads as 0.
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis_ = readIntAttribute(attribute, attributeName);
        else if (attributeName == "epsilon")
            epsilon_ = attribute.getFloat("f", 0.0f);
        else if (attributeName == "stash_type")
            stash_type_ = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

LayerNormalizationLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> LayerNormalizationLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    const float epsilon = epsilon_;
    const int axis = axis_, stash = stash_type_;
    // The setup function runs after the inputs are filled and before prepare, so the layer already
    // has its axis when it is prepared. It captures copies of the values, not the builder.
    return fillLayerWithBlobLists<LayerNormalizationLayer>(
        std::make_shared<LayerNormalizationLayer>(), blobs, instance,
        [epsilon, axis, stash](LayerNormalizationLayer* layer) {
            layer->epsilon_ = epsilon;
            layer->axis_ = axis;
            layer->stash_type_ = stash;
        });
}

}  // namespace core
}  // namespace tovra
