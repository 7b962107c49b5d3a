/*
 * Picks the k best elements of each slice along one axis and writes their values to output 0 and
 * their positions to output 1. Below opset 10, k is an attribute set by the builder; from 10 on,
 * _prepare reads it from input 1, and it has to be known before getOutputShapeSpec can size the
 * outputs. getOutputShapeSpec also holds the range checks for axis and k, which _validate and
 * _compute repeat by calling it. _compute turns the tensor into a flat range of slices and runs
 * computeSlices over it, directly or split over the thread pool.
 */
#include "core/graph/layer/top_k_layer.h"

#include <algorithm>
#include <utility>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string TopKLayer::LAYER_TYPE = "TopK";

TopKLayer::~TopKLayer() = default;

// Below opset 10, k came from the builder and nothing would set it again, so it must survive the
// reset. From 10 on, -1 marks it as not yet read.
void TopKLayer::resetTemporaryData() {
    if (opset >= 10)
        k = -1;
}

bool TopKLayer::_prepare() { return opset < 10 ? true : prepare_with_k_input(); }

bool TopKLayer::prepare_with_k_input() {
    // A k that is already known is reused only while input 1 is constant; otherwise each call
    // reads it again.
    if (k >= 0 && isAllConstant(inputs, {1}))
        return true;
    const auto& K = getAt(inputs, 1);
    if (!K->hasData())
        return false;
    if (K->getShape().getDim() != 1)
        throw TovraInvalidLayer(name, getLayerType(), "Unexpected K(input:1) dim.");
    if (K->getShape().get(-1) != 1)
        throw TovraInvalidLayer(name, getLayerType(), "Unexpected K(input:1) shape.");
    // Saturated: a K past int32 is refused as out of range, not cut.
    k = ShapeLayers::truncToInt(K->toTensor()[0]);
    return true;
}

std::vector<LayerBase::BlobSpec> TopKLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    const Shape& xs = x->getShape();
    const int r = static_cast<int>(xs.getDim());
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    // A negative axis counts from the end: with rank 3, axis -1 becomes 2. The check above
    // guarantees that the result is a valid index into dims.
    const int a = axis < 0 ? axis + r : axis;
    std::vector<unsigned> dims = xs.toVecShape();
    // The sign is tested first, because a negative k cast to unsigned would become a huge number.
    // A k equal to the extent is allowed and keeps the whole slice.
    if (k < 0 || static_cast<unsigned>(k) > dims[a])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("K(input1) value=", k, "is not in range(0..", dims[a],
                                                "). [input shape: ", xs.toString(), ", axis: ", axis, "]"));
    dims[a] = static_cast<unsigned>(k);
    return {BlobSpec(Shape(dims), x->getDatatype()), BlobSpec(Shape(dims), Util::Protobufmodel::INT64)};
}

void TopKLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (opset < 10) {
        if (inputs.size() != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
    } else {
        if (inputs.size() != 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
        if (inputs[1] && inputs[1]->getDatatype() != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                    " but actual is ", Util::to_string(inputs[1]->getDatatype()),
                                                    " ."));
    }
    if (outputs.size() != 2)
        throw TovraInvalidLayer(name, type, "Unexpected output blob count.");
    if (!(getAt(outputs, 0)->getShape() == getAt(outputs, 1)->getShape()))
        throw TovraInvalidLayer(name, type, "Unmatch output[0].shape and output[1].shpae.");
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const Shape& xs = getAt(inputs, 0)->getShape();
    if (!xs.isEmpty() && (k < 0 || static_cast<int>(xs.get(axis)) < k))
        throw TovraInvalidLayer(name, type, "Invalid K value.");
}

// The kept elements of a slice stay ordered, best first; a new element goes
// after the equal ones already kept, and the one past k drops off the end.
void TopKLayer::computeSlices(const float* x, float* values, float* indices, unsigned n, unsigned inner,
                              unsigned begin, unsigned end) const {
    const unsigned kk = static_cast<unsigned>(k);
    std::vector<std::pair<float, unsigned>> kept;
    // One place more than k, since an insertion briefly holds k + 1 elements before the last is
    // dropped.
    kept.reserve(kk + 1);
    const bool big = largest;
    // The comparison is strict, so equal values do not come before each other; the handling of
    // ties below depends on this.
    const auto before = [big](float a, float b) { return big ? a > b : a < b; };
    for (unsigned s = begin; s < end; ++s) {
        // Shape {2, 3, 4} on axis 1 has n = 3, inner = 4 and 8 slices. Slice 5 gives o = 1 and i =
        // 1, so it starts at element 1 * 3 * 4 + 1 = 13 and goes on with 17 and 21.
        const unsigned o = s / inner, i = s % inner;
        const float* src = x + size_t(o) * n * inner + i;
        kept.clear();
        for (unsigned j = 0; j < n; ++j) {
            const float v = src[size_t(j) * inner];
            // Once k elements are kept, a value no better than the worst of them cannot enter. An
            // equal one is skipped too, so the lower position wins a tie.
            if (kept.size() == kk && !before(v, kept.back().first))
                continue;
            // Finds the first kept element that the new value beats. Slice {3, 1, 3, 5} with k = 2
            // and largest set: (3, 0), (1, 1) becomes (3, 0), (3, 2) and then (5, 3), (3, 0), as
            // pairs of value and position.
            const auto at = std::upper_bound(kept.begin(), kept.end(), v,
                                             [&](float value, const std::pair<float, unsigned>& e) {
                                                 return before(value, e.first);
                                             });
            kept.insert(at, {v, j});
            if (kept.size() > kk)
                kept.pop_back();
        }
        float* vo = values + size_t(o) * kk * inner + i;
        float* io = indices + size_t(o) * kk * inner + i;
        for (unsigned p = 0; p < kk; ++p) {
            // Without sorted the same elements are written in reverse, worst first: the slice
            // above then gives values 3, 5 with positions 0, 3.
            const auto& e = sorted ? kept[p] : kept[kk - 1 - p];
            vo[size_t(p) * inner] = e.first;
            // Positions are stored as floats, although the output blob is declared INT64.
            io[size_t(p) * inner] = float(e.second);
        }
    }
}

void TopKLayer::_compute() {
    // Throws on a bad axis or k before any output is touched.
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    const auto& xb = getAt(inputs, 0);
    // Nothing to pick, or nothing to pick from: both outputs are empty.
    if (k == 0 || xb->getShape().isEmpty()) {
        getAt(outputs, 0)->setEmpty(specs[0].shape);
        getAt(outputs, 1)->setEmpty(specs[1].shape);
        return;
    }
    const Tensor& x = xb->toTensor();
    const int r = static_cast<int>(x.shape.getDim());
    const int a = axis < 0 ? axis + r : axis;
    const unsigned n = x.shape.get(a);
    // Inner is the number of elements between neighbours along the axis, and outer the number of
    // blocks before it. The return above keeps the divisor n * inner from being zero.
    const unsigned inner = x.shape.getInnerSize(a + 1);
    const unsigned outer = x.shape.len() / (n * inner);
    float* values = getAt(outputs, 0)->toTensor().data.get();
    float* indices = getAt(outputs, 1)->toTensor().data.get();
    const unsigned slices = outer * inner;
    std::shared_ptr<Util::ThreadPool> pool;
    // The pool is used from 1024 slices or 65536 elements upward. If the instance or its pool is
    // gone, the slices are computed on the calling thread.
    if (slices > 1023 || slices * n >= 65536u)
        if (auto inst = instance.lock())
            pool = inst->getThreadPool().lock();
    if (!pool) {
        computeSlices(x.data.get(), values, indices, n, inner, 0, slices);
        return;
    }
    // The ranges need no locking: each slice writes its own output elements, and the kept list is
    // local to each computeSlices call.
    pool->exec(0, int(slices), 1, [&](int begin, int end) {
        computeSlices(x.data.get(), values, indices, n, inner, unsigned(begin), unsigned(end));
    });
}

TopKLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    if (opset < 1 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    init(1, node);
    // A missing attribute keeps the default from the header. If k is missing below opset 10, it
    // stays -1 and getOutputShapeSpec refuses it.
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "k")
            k = readIntAttribute(attribute, attributeName);
        else if (attributeName == "largest")
            largest = readIntAttribute(attribute, attributeName);
        else if (attributeName == "sorted")
            sorted = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

TopKLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> TopKLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<TopKLayer>();
    layer->opset = opset;
    layer->axis = axis;
    layer->k = k;
    layer->largest = largest != 0;
    layer->sorted = sorted != 0;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
