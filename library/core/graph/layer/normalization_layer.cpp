/*
 * Rescales groups of tensor values by their L1 norm, their L2 norm, or their mean and variance,
 * where a group is the set of values whose positions differ only along the named axes. _computeCpu
 * turns the axes into two lists of strided dimensions, one that picks the group and one that walks
 * inside it, and the helpers then work out one factor per group and write each result at its
 * input's offset. The accelerator path passes the same axes as a bit mask and keeps its handle
 * between calls. The CPU path indexes by axis without a check of its own, so the range check in
 * getOutputShapeSpec has to come first.
 */
#include "core/graph/layer/normalization_layer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

namespace {

// One dimension of a strided view.
struct DIM {
    // Must not be zero, since offsetOf and forGroups divide by it.
    unsigned size;
    // Distance between neighbours counted in elements, not bytes.
    int stride;
};

// Offset of index k over dims[0 .. count), the last dimension varying fastest.
inline size_t offsetOf(size_t k, const std::vector<DIM>& dims, size_t count) {
    // Takes the digits of k from the last dimension backwards, as in a mixed-radix number. With
    // dims {size 2, stride 12} and {size 3, stride 4}, k = 4 gives 4 % 3 = 1 and then 1 % 2 = 1,
    // so the offset is 4 + 12 = 16. A count below dims.size() leaves the trailing dimensions out,
    // which is how forGroups finds the start of a run.
    size_t offset = 0;
    for (size_t d = count; d-- > 0;) {
        offset += (k % dims[d].size) * size_t(dims[d].stride);
        k /= dims[d].size;
    }
    return offset;
}

// An empty list gives 1, the neutral count, so a tensor without outer dimensions still has one
// group.
size_t product(const std::vector<DIM>& dims) {
    size_t p = 1;
    for (const DIM& d : dims)
        p *= d.size;
    return p;
}

// group(base, runs, last, runStart) for every group of [begin, end): the
// group's values are `runs` runs of last.size values at stride last.stride,
// run i starting at runStart(i).
template <class Group>
void forGroups(const std::vector<DIM>& outer, const std::vector<DIM>& normalised, int begin, int end,
               const Group& group) {
    // The innermost normalised dimension is walked by its stride alone, so the divisions in
    // offsetOf are paid once per run and not once per value. The list must hold at least one entry
    // for back() to be valid; _computeCpu adds a dimension of size 1 when no axis is named.
    const DIM last = normalised.back();
    const size_t runs = product(normalised) / last.size;
    for (int g = begin; g < end; ++g) {
        const size_t base = offsetOf(size_t(g), outer, outer.size());
        group(base, runs, last, [&](size_t run) { return base + offsetOf(run, normalised, normalised.size() - 1); });
    }
}

// Runs the worker over [0, groups) on the pool when the work is large enough.
template <class F>
void splitGroups(const std::weak_ptr<TovraInstance>& instance, size_t groups, size_t values, const F& worker) {
    // Stays null for small work and when the instance is already gone; the worker then runs on the
    // calling thread.
    std::shared_ptr<Util::ThreadPool> pool;
    if (values > 4096)
        if (std::shared_ptr<TovraInstance> inst = instance.lock())
            pool = inst->getThreadPool().lock();
    if (!pool || groups > size_t(INT_MAX)) {
        worker(0, int(std::min<size_t>(groups, INT_MAX)));
        return;
    }
    // The range counts whole groups, so one group is handled by one call and its sum is added in
    // the same order however the range is divided.
    pool->exec(0, int(groups), 1, worker);
}

// Adds up the magnitudes or the squares of one group. The root for L2 is left to lpNormalize,
// which needs it once per group.
template <class RunStart>
float sumOver(const float* x, size_t runs, DIM last, const RunStart& runStart, bool squares) {
    float s = 0.0f;
    for (size_t r = 0; r < runs; ++r) {
        const float* p = x + runStart(r);
        for (unsigned k = 0; k < last.size; ++k) {
            const float v = p[ptrdiff_t(k) * last.stride];
            s += squares ? v * v : std::fabs(v);
        }
    }
    return s;
}

// Writes x * c - shift for one group. Each value is read before the same offset is written and
// groups do not overlap, so the result would also hold if y and x were one buffer.
template <class RunStart>
void scaleBy(float* y, const float* x, size_t runs, DIM last, const RunStart& runStart, float c, float shift) {
    for (size_t r = 0; r < runs; ++r) {
        const size_t start = runStart(r);
        for (unsigned k = 0; k < last.size; ++k) {
            const ptrdiff_t at = ptrdiff_t(start) + ptrdiff_t(k) * last.stride;
            const float product = x[at] * c;
            y[at] = product - shift;
        }
    }
}

void lpNormalize(Tensor& out, const Tensor& in, const std::vector<DIM>& outer, const std::vector<DIM>& normalised,
                 const std::weak_ptr<TovraInstance>& instance, bool squares) {
    const float* x = in.data.get();
    float* y = out.data.get();
    const size_t groups = product(outer), values = groups * product(normalised);
    splitGroups(instance, groups, values, [&](int begin, int end) {
        forGroups(outer, normalised, begin, end, [&](size_t, size_t runs, DIM last, const auto& runStart) {
            // The sum over the whole group has to be complete before scaleBy writes anything,
            // because every output of the group depends on it.
            const float s = sumOver(x, runs, last, runStart, squares);
            // For the values 3 and 4, L2 has s = 25 and c = 0.2, giving 0.6 and 0.8, while L1 has
            // s = 7 and c = 1/7. A group of zeros fails s > 0 and gets c = 0, so it yields zeros
            // where a division would yield NaN.
            const float c = s > 0.0f ? (squares ? 1.0f / std::sqrt(s) : 1.0f / s) : 0.0f;
            // Subtracting -0.0 adds +0.0: a result of -0.0 becomes +0.0.
            scaleBy(y, x, runs, last, runStart, c, -0.0f);
        });
    });
}

void l1_normalize(Tensor& out, const Tensor& in, const std::vector<DIM>& outer, const std::vector<DIM>& normalised,
                  const std::weak_ptr<TovraInstance>& instance) {
    lpNormalize(out, in, outer, normalised, instance, false);
}

void l2_normalize(Tensor& out, const Tensor& in, const std::vector<DIM>& outer, const std::vector<DIM>& normalised,
                  const std::weak_ptr<TovraInstance>& instance) {
    lpNormalize(out, in, outer, normalised, instance, true);
}

void mean_variance_normalize(Tensor& out, const Tensor& in, const std::vector<DIM>& outer,
                             const std::vector<DIM>& normalised, const std::weak_ptr<TovraInstance>& instance) {
    const float* x = in.data.get();
    float* y = out.data.get();
    const size_t M = product(normalised), groups = product(outer);
    // The count goes through float first, so it is exact up to 2^24 values and the nearest float
    // above that.
    const double count = double(float(M));
    splitGroups(instance, groups, groups * M, [&](int begin, int end) {
        forGroups(outer, normalised, begin, end, [&](size_t base, size_t runs, DIM last, const auto& runStart) {
            // Deviations from the group's first value in double precision:
            // the variance stays accurate for large values with a small
            // spread and never goes negative.
            const double x0 = x[base];
            // For the values 1001 and 1003, x0 is 1001 and the deviations are 0 and 2, so s1 = 2
            // and s2 = 4. That gives shift = 1, mean = 1002 and var = 4 / 2 - 1 = 1, and the
            // outputs are -1 and 1.
            double s1 = 0.0, s2 = 0.0;
            for (size_t r = 0; r < runs; ++r) {
                const float* p = x + runStart(r);
                for (unsigned k = 0; k < last.size; ++k) {
                    const double d = double(p[ptrdiff_t(k) * last.stride]) - x0;
                    s1 += d;
                    s2 += d * d;
                }
            }
            const double shift = s1 / count;
            const float mean = static_cast<float>(x0 + shift);
            // This is the population variance, divided by the count and not by the count less one.
            // The max catches a difference that rounding leaves just below zero.
            const float var = static_cast<float>(std::max(0.0, s2 / count - shift * shift));
            // No epsilon: a constant group gives zeros.
            const float inv = var > 0.0f ? 1.0f / std::sqrt(var) : 0.0f;
            // (x - mean) * inv is written as x * inv - mean * inv, so the loop of the Lp modes
            // serves here too.
            scaleBy(y, x, runs, last, runStart, inv, mean * inv);
        });
    });
}

}  // namespace

NormalizationLayer::~NormalizationLayer() = default;

bool NormalizationLayer::isSupportedType(const std::string& opType) {
    return opType == "LpNormalization" || opType == "MeanVarianceNormalization";
}

// mode_ is a plain int and can hold a value outside the enum. The exception then carries a fixed
// type name, as there is no valid mode to take one from.
std::string NormalizationLayer::_getLayerType() const {
    switch (mode_) {
    case L1: return "LpNormalization(L1)";
    case L2: return "LpNormalization(L2)";
    case MeanVariance: return "MeanVarianceNormalization";
    default:
        throw TovraInvalidLayer(name, "Normalization", VALIDATE_FORMAT("Unexpected mode=", mode_));
    }
}

// Guards the direct use of inputs[0] in getOutputShapeSpec and isDnnLayerAvailable. The exact blob
// counts are left to _validate.
void NormalizationLayer::checkHasInput() const {
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
}

// Shape and datatype pass through unchanged. The real work is the axis check: for rank 4 it
// accepts -4 to 3, and _computeCpu later uses the axes as vector indexes on the strength of it. An
// empty shape skips the check.
std::vector<LayerBase::BlobSpec> NormalizationLayer::getOutputShapeSpec() {
    checkHasInput();
    const auto& x = inputs[0];
    const Shape& shape = x->getShape();
    if (!shape.isEmpty()) {
        const int r = static_cast<int>(shape.getDim());
        for (int a : axes_)
            if (a < -r || a >= r)
                throw TovraInvalidLayer(name, getLayerType(),
                                        VALIDATE_FORMAT("axis ", a, " is not in range(", -r, "..", r - 1, ")."));
    }
    std::vector<BlobSpec> specs;
    specs.emplace_back(shape, x->getDatatype());
    return specs;
}

// The blob counts are tested before the output shape is compared, so the comparison has both blobs
// to work with.
void NormalizationLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const auto& x = getAt(inputs, 0);
    if (modelFormat == 1 && !x->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                                                Util::to_string(x->getDatatype()), " ."));
}

// Returns true when the output is already settled. Tensors with a zero-sized dimension must end
// here, because the CPU loops divide by dimension sizes.
bool NormalizationLayer::_computeEmpty() {
    const auto& x = getAt(inputs, 0);
    if (!x->getShape().isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
    return true;
}

// With sizes {2, 3, 4, 5} and axes {0, 2, 3}, the marks are yes, no, yes, yes and the merged sizes
// {2, 3, 20}. Their strides are 60, 20 and 1, so outer is {3, stride 20} and normalised is {2,
// stride 60}, {20, stride 1}: three groups, each of two runs of 20 values.
void NormalizationLayer::_computeCpu() {
    const Tensor& x = getTensorAt(inputs, 0);
    Tensor& y = getFrontTensor(outputs);
    const std::vector<unsigned>& sizes = x.shape.toVecShape();
    const int r = static_cast<int>(sizes.size());
    std::vector<bool> marked(sizes.size(), false);
    // Negative axes count from the end. An axis named twice, such as -1 and 3 at rank 4, just sets
    // the same mark again.
    for (int a : axes_)
        marked[size_t(a < 0 ? a + r : a)] = true;
    // Neighbours of the same role merged into one dimension.
    std::vector<unsigned> kept;
    std::vector<bool> keptMarked;
    for (size_t k = 0; k < sizes.size(); ++k) {
        // Merging is valid because the data is dense and row-major, so stepping through the
        // product visits the same values in the same order. It also makes the runs longer.
        if (!kept.empty() && keptMarked.back() == marked[k]) {
            kept.back() *= sizes[k];
        } else {
            kept.push_back(sizes[k]);
            keptMarked.push_back(marked[k]);
        }
    }
    std::vector<DIM> outer, normalised;
    int stride = 1;
    // Goes from the innermost dimension outwards because each stride is the product of the sizes
    // after it. Inserting at the front keeps both lists in slowest-first order, as offsetOf
    // expects.
    for (size_t k = kept.size(); k-- > 0;) {
        (keptMarked[k] ? normalised : outer).insert((keptMarked[k] ? normalised : outer).begin(),
                                                     DIM{kept[k], stride});
        stride *= static_cast<int>(kept[k]);
    }
    // Every axis is normalised, or the rank is 0: there is one group at offset 0, and the stride
    // is only ever multiplied by index 0.
    if (outer.empty())
        outer.push_back(DIM{1, static_cast<int>(x.count)});
    // No axis named: every value is its own group.
    if (normalised.empty())
        normalised.push_back(DIM{1, 1});
    switch (mode_) {
    case L1: l1_normalize(y, x, outer, normalised, instance); break;
    case L2: l2_normalize(y, x, outer, normalised, instance); break;
    default: mean_variance_normalize(y, x, outer, normalised, instance); break;
    }
}

// Axes are renumbered from the end, so that the innermost is X whatever the rank. At rank 4 the
// axes {0, 2, 3} become -4, -2 and -1, giving W, Y and X. Positions further out have no bit and
// are skipped, which is why isDnnLayerAvailable refuses ranks above 4.
unsigned NormalizationLayer::axesMask(unsigned rank) const {
    unsigned mask = 0;
    for (int a : axes_) {
        const int n = a < 0 ? a : a - static_cast<int>(rank);
        switch (n) {
        case -1: mask |= dnn::DNN_AXIS_X; break;
        case -2: mask |= dnn::DNN_AXIS_Y; break;
        case -3: mask |= dnn::DNN_AXIS_Z; break;
        case -4: mask |= dnn::DNN_AXIS_W; break;
        default: break;
        }
    }
    return mask;
}

// Without an input the rank counts as 0, and then only negative axes can set a bit.
unsigned NormalizationLayer::getDnnAxesMasks() const {
    const auto x = tryGetAt(inputs, 0);
    return axesMask(x ? x->getShape().getDim() : 0u);
}

dnn::DnnNormalizeMode NormalizationLayer::getDnnNormalizeMode() const {
    if (mode_ == L1)
        return dnn::DNN_NORMALIZE_L1;
    if (mode_ == L2)
        return dnn::DNN_NORMALIZE_L2;
    return dnn::DNN_NORMALIZE_MEAN_VARIANCE;
}

bool NormalizationLayer::isDnnLayerAvailable() {
    checkHasInput();
    const auto& x = inputs[0];
    if (x->getShape().getDim() > 4)
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec in = x->getDnnMemorySpec();
    // The output is described from the computed shape, so the answer does not depend on what shape
    // the output blob holds at this point.
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    return module->canExecuteNormalization(out, in, getDnnAxesMasks(), getDnnNormalizeMode());
}

// Creates a handle only when the shape or the memories changed. mode_ and axes_ are not compared,
// so code that alters them after the first run must also drop the handle.
void NormalizationLayer::dnnAlloc(const TensorUtil::Shape& shape, DnnMemory& out, const DnnMemory& in) {
    const BlobMemoryList memories{out, in};
    if (shape == dnn_shape_ && isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    setDnnHandle(module->createNormalizationHandle(out.memory, in.memory, axesMask(shape.getDim()),
                                                   getDnnNormalizeMode()),
                 memories);
    // Stored last: if creating the handle throws, the old shape stays on record and the next call
    // with the new shape tries again.
    dnn_shape_ = shape;
}

void NormalizationLayer::_computeDnn() {
    const auto& x = getAt(inputs, 0);
    dnnAlloc(x->getShape(), getAt(outputs, 0)->toDnnMemory(), x->toDnnMemory());
    // dnnAlloc returns early when the handle can be reused, without looking at the module, so it
    // is checked here as well.
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    module->normalization(getDnnHandle());
}

// The defaults are set first and the attributes then overwrite them, so a node without attributes
// still builds a complete layer. The operator name also decides which attributes are accepted:
// axis and p for LpNormalization, axes for the other.
NormalizationLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& op_type,
                                             int opset) {
    const bool lp = op_type == "LpNormalization";
    if (lp) {
        axes_ = {-1};
        mode_ = L2;
        if (opset < 1 || opset > 19)
            throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    } else if (op_type == "MeanVarianceNormalization") {
        mode_ = MeanVariance;
        // For a batch, channel, height, width layout this normalises each channel over the whole
        // batch.
        axes_ = {0, 2, 3};
        if (opset < 9 || opset > 19)
            throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 9, "-", 19).c_str());
    } else {
        throw TovraLayerInitializeFailed(("Unexpected op_name=" + op_type).c_str());
    }
    init(1, node);
    node.onnxAttributeForeach([this, lp](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (lp && attributeName == "axis") {
            axes_.assign(1, readIntAttribute(attribute, attributeName));
        } else if (lp && attributeName == "p") {
            const int p = readIntAttribute(attribute, attributeName);
            if (p == 1)
                mode_ = L1;
            else if (p == 2)
                mode_ = L2;
            else
                throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Unsupported attriute value `p`=", p).c_str());
        } else if (!lp && attributeName == "axes") {
            // Replaces the default list and does not add to it.
            axes_ = attribute.getInts("ints");
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

NormalizationLayer::OnnxBuilder::~OnnxBuilder() = default;

// Copies the settings into a new layer and leaves the builder unchanged, so it can be called
// again.
std::shared_ptr<LayerBase> NormalizationLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                 const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<NormalizationLayer>();
    layer->mode_ = mode_;
    layer->axes_ = axes_;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
