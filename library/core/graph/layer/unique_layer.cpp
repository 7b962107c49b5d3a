/*
 * Finds the distinct slices of a tensor along one axis, or its distinct elements when flatten is
 * set, and can also give first indices, an inverse map and counts. getOutputShapeSpec notes in the
 * want flags which optional outputs are wired, and _compute fills only those, so it has to run
 * first. checkAxis leaves a non-negative axis in the member for _compute to index with. The number
 * of distinct slices is known only after grouping, so _compute itself sets the shapes that depend
 * on it.
 */
#include "core/graph/layer/unique_layer.h"

#include <cmath>
#include <map>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string UniqueLayer::LAYER_TYPE = "Unique";

UniqueLayer::~UniqueLayer() = default;

namespace {

// A total order on slices: numbers by value (-0.0 equal to 0.0), every NaN
// after every number and equal to every other NaN, as numpy.unique groups
// them.
struct SliceLess {
    static int compare(float a, float b) {
        const bool na = std::isnan(a), nb = std::isnan(b);
        // NaN compares false with everything, so the plain comparison would call it equal to every
        // number and break the strict weak ordering that std::map needs.
        if (na || nb)
            return na == nb ? 0 : (na ? 1 : -1);
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    // Lexicographic: the first position that differs decides. Length matters only as a tie-break,
    // and slices of one run all have the same length.
    bool operator()(const std::vector<float>& a, const std::vector<float>& b) const {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (int c = compare(a[i], b[i]))
                return c < 0;
        return a.size() < b.size();
    }
};

}  // namespace

// An output blob with an empty name counts as not wired, just like a missing one.
bool UniqueLayer::isWired(unsigned position) const {
    return position < outputs.size() && outputs[position] && !outputs[position]->getName().empty();
}

// Replaces a negative axis by its non-negative equal: with rank 3, -1 becomes 2. A second call
// finds the axis in range and changes nothing, so both _prepare and _validate may call it. With
// rank 0 no axis passes.
void UniqueLayer::checkAxis() {
    if (flatten)
        return;
    const int r = static_cast<int>(getAt(inputs, 0)->getShape().getDim());
    if (axis < -r || axis > r - 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    if (axis < 0)
        axis += r;
}

bool UniqueLayer::_prepare() {
    checkAxis();
    return true;
}

// Besides describing the outputs, this raises the want flags. They are not lowered here, which is
// why _compute checks isWired as well.
std::vector<LayerBase::BlobSpec> UniqueLayer::getOutputShapeSpec() {
    std::vector<BlobSpec> specs;
    const Shape& in = getAt(inputs, 0)->getShape();
    for (unsigned k = 0; k < outputs.size() && k < 4; ++k) {
        const bool wired = isWired(k);
        if (k == 0) {
            specs.push_back(BlobSpec::Undefined());
        } else if (!wired) {
            // The placeholder keeps the position of each spec equal to the position of its output.
            specs.push_back(BlobSpec(Shape::empty(), Util::Protobufmodel::FLOAT));
        } else if (k == 2) {
            wantInverse = 1;
            // The inverse holds one entry for each input slice, so its size is known before
            // computing, unlike that of the other outputs.
            const unsigned n = flatten ? in.getInnerSize(0) : in.get(axis);
            specs.push_back(BlobSpec(Shape(n), Util::Protobufmodel::INT64));
        } else {
            (k == 1 ? wantIndices : wantCounts) = 1;
            specs.push_back(BlobSpec::Undefined());
        }
    }
    return specs;
}

void UniqueLayer::_validate() {
    if (inputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(), " blobs specified."));
    if (outputs.empty() || outputs.size() > 4)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 4, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    checkAxis();
}

void UniqueLayer::_compute() {
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    const Tensor& in = input->toTensor();
    const std::vector<unsigned> d = in.shape.toVecShape();
    // A scalar has no axis, so this must come before d[a] is read.
    if (flatten == 0 && d.empty())
        throw TovraInvalidLayer(name, getLayerType(), "axis 0 is not in range(0..-1).");
    const unsigned total = in.shape.len();
    const unsigned a = flatten ? 0 : static_cast<unsigned>(axis);
    const unsigned n = flatten ? total : d[a];
    // outer is the product of the sizes before the axis and inner of those after it. Shape (2,3,4)
    // with axis 1 gives outer 2, n 3 and inner 4.
    size_t inner = 1, outer = 1;
    if (!flatten) {
        for (unsigned i = 0; i < d.size(); ++i)
            (i < a ? outer : (i > a ? inner : outer)) *= (i == a ? 1 : d[i]);
    }
    const float* x = in.data.get();
    // Gathers slice i into one contiguous vector that can serve as a map key. In shape (2,3,4)
    // with axis 1, slice 1 is made of elements 4 to 7 and 16 to 19.
    auto slice = [&](unsigned i) {
        std::vector<float> s(outer * inner);
        for (size_t o = 0; o < outer; ++o)
            for (size_t j = 0; j < inner; ++j)
                s[o * inner + j] = x[o * n * inner + size_t(i) * inner + j];
        return s;
    };
    // Distinct slices in ascending order, each with its first index and count.
    struct Entry {
        unsigned first;
        unsigned count;
        unsigned position;
    };
    // Inserting into a std::map leaves its iterators valid, so ofSlice and order can hold them,
    // and a position written through one is seen through the other.
    std::map<std::vector<float>, Entry, SliceLess> distinct;
    std::vector<std::map<std::vector<float>, Entry, SliceLess>::iterator> ofSlice(n);
    for (unsigned i = 0; i < n; ++i) {
        // emplace leaves an existing entry alone. As i ascends, first stays the lowest index of
        // the slice, and the count starts at 0 because the next line adds one for new and repeated
        // slices alike.
        auto it = distinct.emplace(slice(i), Entry{i, 0, 0}).first;
        ++it->second.count;
        ofSlice[i] = it;
    }
    std::vector<std::map<std::vector<float>, Entry, SliceLess>::iterator> order;
    for (auto it = distinct.begin(); it != distinct.end(); ++it)
        order.push_back(it);
    // Reorders by first appearance without another sort: first indices are unique and below n, so
    // each entry goes into its own slot, and slots left at end() are repeats. For [3,1,3] the
    // order 1, 3 becomes 3, 1.
    if (!sorted) {
        std::vector<decltype(distinct.begin())> byFirst(n, distinct.end());
        for (auto it : order)
            byFirst[it->second.first] = it;
        order.clear();
        for (auto it : byFirst)
            if (it != distinct.end())
                order.push_back(it);
    }
    // Positions are given only once the order is final, so the inverse matches Y whether sorted or
    // not.
    const unsigned u = static_cast<unsigned>(order.size());
    for (unsigned k = 0; k < u; ++k)
        order[k]->second.position = k;

    std::vector<unsigned> ySizes = flatten ? std::vector<unsigned>{u} : d;
    if (!flatten)
        ySizes[a] = u;
    const std::shared_ptr<Blob>& y = getFront(outputs);
    y->setShape(Shape(ySizes));
    y->setDatatype(input->getDatatype());
    float* yp = y->toTensor().data.get();
    for (unsigned k = 0; k < u; ++k) {
        // Y keeps the bits of the first occurrence.
        const unsigned first = order[k]->second.first;
        // Y has u slices along the axis where the input has n, hence the different strides on the
        // two sides.
        for (size_t o = 0; o < outer; ++o)
            for (size_t j = 0; j < inner; ++j)
                yp[o * u * inner + size_t(k) * inner + j] = x[o * n * inner + size_t(first) * inner + j];
    }
    // Sizes an output whose length is known only now. The datatype is set to INT64 but the
    // elements are written as floats, hence the casts below.
    auto integers = [&](unsigned position, unsigned length) {
        const std::shared_ptr<Blob>& b = outputs[position];
        b->setShape(Shape(length));
        b->setDatatype(Util::Protobufmodel::INT64);
        return b->toTensor().data.get();
    };
    // For [3,1,3] sorted, Y is [1,3], the first indices are [1,0], the inverse is [1,0,1] and the
    // counts are [1,2].
    if (wantIndices && isWired(1)) {
        float* p = integers(1, u);
        for (unsigned k = 0; k < u; ++k)
            p[k] = static_cast<float>(order[k]->second.first);
    }
    if (wantInverse && isWired(2)) {
        // No shape is set here: the spec already gave this output its length n.
        float* p = outputs[2]->toTensor().data.get();
        for (unsigned i = 0; i < n; ++i)
            p[i] = static_cast<float>(ofSlice[i]->second.position);
    }
    if (wantCounts && isWired(3)) {
        float* p = integers(3, u);
        for (unsigned k = 0; k < u; ++k)
            p[k] = static_cast<float>(order[k]->second.count);
    }
}

UniqueLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    if (opset != 11)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 11, ".").c_str());
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis") {
            axis = readIntAttribute(attribute, attributeName);
            // The mere presence of the attribute turns flattening off, even when the axis is 0.
            flatten = 0;
        } else if (attributeName == "sorted") {
            sorted = readIntAttribute(attribute, attributeName);
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> UniqueLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<UniqueLayer>(std::make_shared<UniqueLayer>(axis, sorted, flatten), blobs, instance);
}

}  // namespace core
}  // namespace tovra
