/*
 * Normalises each (batch, channel) slice, either in a loop over the CPU tensors or through a
 * handle of the DNN module. isDnnLayerAvailable asks the module whether it can take the blobs;
 * _computeDnn then gives the memories a shape of at most four dimensions, has dnnAlloc reuse or
 * create the handle, runs it and puts the shapes back. The CPU path keeps nothing between runs,
 * while the handle outlives a run and has to be dropped when scale or bias may change. Both paths
 * use the same epsilon, taken over from the builder.
 */
#include "core/graph/layer/instance_normalization_layer.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string InstanceNormalizationLayer::LAYER_TYPE = "InstanceNormalization";

namespace {

// [N, C, spatial...] above rank 4 as [N, C, a, b]: the spatial sizes sorted
// in descending order, the two smallest merged, until two remain.
dnn::_DnnShape workingShape(const dnn::_DnnShape& own, const TensorUtil::Shape& shape) {
    if (shape.getDim() <= 4)
        return own;
    const std::vector<unsigned>& sizes = shape.toVecShape();
    // Regrouping is allowed because mean and variance depend only on which values a slice holds,
    // not on their layout within it. [2, 3, 4, 5, 6] has the spatial sizes 6, 5, 4 after sorting;
    // 4 and 5 merge to 20 and the result is [2, 3, 6, 20], still 120 values per slice.
    std::vector<unsigned> spatial(sizes.begin() + 2, sizes.end());
    while (spatial.size() > 2) {
        // Sorting is repeated in each round because a merged size need not stay the smallest: 5,
        // 4, 3, 2 becomes 5, 4, 6, which sorts to 6, 5, 4 and ends as 6, 20.
        std::sort(spatial.begin(), spatial.end(), std::greater<unsigned>());
        const unsigned merged = spatial[spatial.size() - 1] * spatial[spatial.size() - 2];
        spatial.pop_back();
        spatial.back() = merged;
    }
    return TensorUtil::Shape({sizes[0], sizes[1], spatial[0], spatial[1]}).toDnnShape();
}

}  // namespace

InstanceNormalizationLayer::~InstanceNormalizationLayer() = default;

// Inputs count from the first: without input 0 none is usable, whatever
// follows it.
void InstanceNormalizationLayer::checkHasInput() const {
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", 0, " blobs specified."));
}

std::vector<LayerBase::BlobSpec> InstanceNormalizationLayer::getOutputShapeSpec() {
    checkHasInput();
    const auto& x = inputs[0];
    if (x->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    std::vector<BlobSpec> specs;
    specs.emplace_back(x->getShape(), x->getDatatype());
    return specs;
}

void InstanceNormalizationLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    // Has to come before the datatype check, which dereferences input 0.
    checkHasInput();
    const auto t0 = inputs[0]->getDatatype();
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != t0)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(t0), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    const unsigned C = getAt(outputs, 0)->getShape().get(1);
    // Only the number of elements is compared, here and for the bias, so with C = 3 both [3] and
    // [1, 3] pass.
    if (getAt(inputs, 1)->getShape().len() != C)
        throw TovraInvalidLayer(name, type, "Invalid weight(var) shape.");
    if (getAt(inputs, 2)->getShape().len() != C)
        throw TovraInvalidLayer(name, type, "Invalid bias shape.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(outputs[0]->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void InstanceNormalizationLayer::_computeCpu() {
    const Tensor& x = getTensorAt(inputs, 0);
    const float* scale = getTensorAt(inputs, 1).data.get();
    const float* bias = getTensorAt(inputs, 2).data.get();
    Tensor& y = getFrontTensor(outputs);
    const unsigned N = x.shape.get(0), C = x.shape.get(1), S = x.shape.getInnerSize(2);
    const float* in = x.data.get();
    float* out = y.data.get();
    // The count passes through float, so above 2^24 it may be rounded: 16777217 becomes 16777216.
    const double sd = static_cast<double>(static_cast<float>(S));
    const float eps = epsilon;
    // Handles the slices first to last - 1, where p numbers the (batch, channel) pairs. Each slice
    // writes only its own S outputs, so ranges can run in parallel without locking. For [2, 3, 4,
    // 5], S is 20 and p = 4 is batch 1, channel 1, starting at element 80.
    const auto slices = [&](int first, int last) {
        for (int p = first; p < last; ++p) {
            const unsigned c = unsigned(p) % C;
            const float* xs = in + size_t(p) * S;
            float* ys = out + size_t(p) * S;
            // Deviations from the slice's first value: the variance neither
            // cancels to a wrong value nor goes negative.
            const double x0 = S ? xs[0] : 0.0;
            double s1 = 0.0, s2 = 0.0;
            for (unsigned i = 0; i < S; ++i) {
                const double d = double(xs[i]) - x0;
                s1 += d;
                s2 += d * d;
            }
            // For the values 1, 2, 3 the deviations are 0, 1, 2, so s1 = 3 and s2 = 5. That gives
            // m1 = 1, a mean of 2 and a variance of 5/3 - 1 = 2/3, divided by the count and not by
            // the count less one.
            const double m1 = s1 / sd;
            const float mean = static_cast<float>(x0 + m1);
            // The maximum with 0 keeps rounding from handing sqrt a negative number. It also turns
            // a NaN variance into 0, but a NaN in the slice still reaches all its outputs through
            // the mean and b.
            const float var = static_cast<float>(std::max(0.0, s2 / sd - m1 * m1));
            const float stdev = std::sqrt(var + eps);
            // (x - mean) * scale / stdev + bias is rearranged to x * a + b, so the division is
            // done once per slice. For 1, 2, 3 with scale 1 and bias 0, a is about 1.225 and b
            // about -2.449, giving roughly -1.225, 0 and 1.225.
            const float a = scale[c] / stdev;
            const float b = bias[c] - mean * a;
            for (unsigned i = 0; i < S; ++i) {
                const float product = xs[i] * a;
                ys[i] = product + b;
            }
        }
    };
    // Multiplied in 64 bits so that N * C cannot wrap before it is compared with the int range
    // that slices takes.
    const uint64_t pairs = uint64_t(N) * C;
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    // Without a pool, or with fewer than two slices, the work stays on the calling thread. Zero
    // pairs give an empty range, so the modulo by C is never reached when C is 0.
    if (!pool || pairs < 2 || pairs > uint64_t(INT32_MAX))
        slices(0, int(std::min<uint64_t>(pairs, INT32_MAX)));
    else
        pool->exec(0, int(pairs), 1, slices);
}

bool InstanceNormalizationLayer::isDnnLayerAvailable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    checkHasInput();
    // The output's spec is made from the inferred shape, not from the shape the blob has at the
    // moment.
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    return module->canExecuteInstancenormalization(out, inputs[0]->getDnnMemorySpec(),
                                                   getAt(inputs, 1)->getDnnMemorySpec(),
                                                   getAt(inputs, 2)->getDnnMemorySpec(), epsilon);
}

void InstanceNormalizationLayer::initDnnWeight() {
    if (!getAt(inputs, 1)->isConstant())
        releaseDnnHandle();
    if (!getAt(inputs, 2)->isConstant())
        releaseDnnHandle();
}

void InstanceNormalizationLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input) {
    const DnnMemory& scale = getAt(inputs, 1)->toDnnMemory();
    const DnnMemory& bias = getAt(inputs, 2)->toDnnMemory();
    // The same list serves for the lookup and for storing the new handle, so a handle is tied to
    // these four memories in this order.
    const BlobMemoryList memories{output, input, scale, bias};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    setDnnHandle(module->createInstancenormalizationHandle(output.memory, input.memory, scale.memory, bias.memory,
                                                           epsilon),
                 memories);
}

void InstanceNormalizationLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // Must precede dnnAlloc, which could otherwise keep using a handle made for earlier scale or
    // bias values.
    initDnnWeight();
    checkHasInput();
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const DnnMemory& in = inputs[0]->toDnnMemory();
    // The own shapes are taken before any update, as they are what Restore puts back. The working
    // shape comes from the input alone and serves for both memories, since input and output have
    // equal shapes.
    const dnn::_DnnShape outOwn = out.shape.toDnnShape(), inOwn = in.shape.toDnnShape();
    const dnn::_DnnShape working = workingShape(inOwn, in.shape);
    // The memories go back to their own shapes however the run ends.
    struct Restore {
        dnn::DnnAcceleratorModule& module;
        const DnnMemory& out;
        const DnnMemory& in;
        dnn::_DnnShape outOwn, inOwn;
        ~Restore() {
            // A destructor is noexcept by default, so an exception leaving it would end the
            // process; the failure is recorded instead.
            try {
                module.updateMemoryShape(out.memory, outOwn, false);
                module.updateMemoryShape(in.memory, inOwn, false);
            } catch (const Util::Exceptions::TovraException& e) {
                recordReleaseFailure(e.errorDetail());
            }
        }
    };
    module->updateMemoryShape(out.memory, working, true);
    // Created between the two updates: if the one for the input throws, the output's shape is
    // still put back.
    Restore restore{*module, out, in, outOwn, inOwn};
    module->updateMemoryShape(in.memory, working, true);
    // Runs while both memories have the working shape, so a new handle is created for that shape.
    dnnAlloc(out, in);
    module->instancenormalization(getDnnHandle());
}

InstanceNormalizationLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 6 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 6, "-", 19).c_str());
    init(1, node);
    // Any attribute other than epsilon is refused. A node without it keeps the field's default of
    // 1e-5.
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "epsilon")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        epsilon = attribute.getFloat("f", 0.0f);
    });
}

InstanceNormalizationLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> InstanceNormalizationLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    // A copy is captured, so the callback does not refer to the builder.
    const float e = epsilon;
    return fillLayerWithBlobLists<InstanceNormalizationLayer>(std::make_shared<InstanceNormalizationLayer>(), blobs,
                                                              instance,
                                                              [e](InstanceNormalizationLayer* layer) { layer->epsilon = e; });
}

}  // namespace core
}  // namespace tovra
