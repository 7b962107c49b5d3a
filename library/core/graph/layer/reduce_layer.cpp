/*
 * Reduces a tensor over a set of axes, or finds the index of its smallest or largest element, on
 * the CPU or through the DNN module. prepareAxes turns the axes, from attributes or a second
 * input, into axis_mask_; shape, CPU and DNN code read that mask, so it must run first. On the
 * CPU, makePlan describes the input as N reduced elements for each of M outputs, and the outputs
 * are shared among threads. The DNN path keeps a handle and rebuilds it when the mask or the
 * memories change.
 */
#include "core/graph/layer/reduce_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/row_sums.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

using R = ReduceLayer;

// Maps ONNX operator names to modes. isSupportedType and the builder both search this table, so an
// entry added here is accepted by both at once.
const std::pair<const char*, R::Mode> OPERATORS[] = {
    {"ReduceMin", R::ReduceMin},     {"ReduceMax", R::ReduceMax},
    {"ReduceMean", R::ReduceMean},   {"ReduceProd", R::ReduceProd},
    {"ReduceSum", R::ReduceSum},     {"ReduceSumSquare", R::ReduceSumSquare},
    {"ReduceL1", R::ReduceL1},       {"ReduceL2", R::ReduceL2},
    {"ArgMin", R::ArgMin},           {"ArgMax", R::ArgMax},
    {"ReduceLogSum", R::ReduceLogSum}, {"ReduceLogSumExp", R::ReduceLogSumExp},
};

// The width of the uint32_t axis mask, which has no bit for a further axis.
constexpr unsigned MAX_RANK = 32;

// The input seen as reduced and kept coordinates: a reduced index r and an
// output index o name one element.
struct Plan {
    // Points into the input tensor, which must outlive the plan.
    const float* data = nullptr;
    // Strides step through memory; pitches are the weight of an axis within its own group, reduced
    // or kept, when r or o is split into coordinates.
    std::vector<unsigned> strides, pitches;
    std::vector<bool> reduced;
    unsigned N = 1, M = 1;
    // The extent and memory stride of the innermost reduced axis. The defaults fit a plan without
    // reduced axes, where an output has one element.
    unsigned rowLength = 1, rowStride = 0;
    // The reduced axes are the innermost ones and densely stored: the N
    // elements of an output lie one after the other from at(0, o).
    bool contiguous = false;
    // Contiguous and the kept axes densely stored too: output o's elements
    // start at data + o * N.
    bool dense = false;

    // Shape (2, 3, 4) reduced over axis 1 has strides 12, 4, 1 and pitches 4, 1, 1. For r = 2 and
    // o = 5 the coordinates are 1, 2, 1 and the offset is 12 + 8 + 1 = 21. No extent may be 0, as
    // a zero pitch would divide by zero; _computeCpu returns before planning for empty inputs.
    const float* at(unsigned r, unsigned o) const {
        size_t offset = 0;
        for (size_t k = 0; k < pitches.size(); ++k) {
            const unsigned q = pitches[k];
            unsigned c;
            if (reduced[k]) {
                c = r / q;
                r %= q;
            } else {
                c = o / q;
                o %= q;
            }
            offset += size_t(c) * strides[k];
        }
        return data + offset;
    }

    // f(x, reduced index) for the N elements of output o in increasing reduced index.
    template <class F>
    void visit(unsigned o, F&& f) const {
        // The offset is resolved once per row and the row is then walked by its stride, which
        // spares the divisions for each element.
        const unsigned rows = N / rowLength;
        unsigned index = 0;
        for (unsigned i = 0; i < rows; ++i) {
            const float* p = at(rowLength * i, o);
            for (unsigned t = 0; t < rowLength; ++t)
                f(p[size_t(t) * rowStride], index++);
        }
    }
};

// Bit rank - 1 - k of the mask stands for axis k, so the last axis is bit 0: at rank 3, mask 2
// reduces axis 1.
Plan makePlan(const Tensor& in, uint32_t mask) {
    Plan p;
    p.data = in.data.get();
    const std::vector<unsigned>& sizes = in.shape.toVecShape();
    const unsigned rank = static_cast<unsigned>(sizes.size());
    p.strides = in.shape.toVecStride();
    p.reduced.resize(rank);
    p.pitches.assign(rank, 1u);
    int inner = -1;
    for (unsigned k = 0; k < rank; ++k) {
        p.reduced[k] = (mask >> (rank - 1 - k)) & 1u;
        if (p.reduced[k]) {
            p.N *= sizes[k];
            // Axes are visited outermost first, so this ends as the innermost reduced axis.
            inner = int(k);
        } else {
            p.M *= sizes[k];
        }
    }
    // Reduced and kept axes build up separate pitches from the innermost axis outward, so that r
    // and o each count densely through their own axes.
    unsigned reducedPitch = 1, keptPitch = 1;
    for (unsigned k = rank; k-- > 0;) {
        unsigned& pitch = p.reduced[k] ? reducedPitch : keptPitch;
        p.pitches[k] = pitch;
        pitch *= sizes[k];
    }
    if (inner >= 0) {
        p.rowLength = sizes[inner];
        p.rowStride = p.strides[inner];
        unsigned dense = 1;
        p.contiguous = true;
        // Walks the run of trailing reduced axes and checks that each stride equals the product of
        // the extents inside it.
        for (unsigned k = rank; k-- > 0 && p.reduced[k];) {
            p.contiguous = p.contiguous && p.strides[k] == dense;
            dense *= sizes[k];
        }
        // A reduced axis with a kept one directly inside it breaks the block: axes 0 and 2 of rank
        // 3 are not contiguous even if axis 2 is dense.
        for (unsigned k = 0; k < rank && p.contiguous; ++k)
            if (p.reduced[k] && k + 1 < rank && !p.reduced[k + 1])
                p.contiguous = false;
        p.dense = p.contiguous;
        size_t pitch = 1;
        for (unsigned k = rank; k-- > 0 && p.dense;) {
            // An axis of extent 1 is never stepped along, so its stride does not matter.
            p.dense = p.strides[k] == pitch || sizes[k] == 1;
            pitch *= sizes[k];
        }
    }
    return p;
}

// The position of the first (or, with Last, the last) best element of n
// contiguous elements, found in 16 lanes that each keep their own best and
// merged by value and position: the sequential scan's answer, NaN never
// winning, 0 when nothing beats the start value.
template <bool Max, bool Last>
unsigned argContiguous(const float* x, unsigned n) {
    constexpr size_t W = 16;
    const float start = Max ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    float best[W];
    // hit tells a lane that took nothing from one whose best is element 0.
    unsigned at[W], hit[W];
    for (size_t j = 0; j < W; ++j) {
        best[j] = start;
        at[j] = 0;
        hit[j] = 0;
    }
    // With Last an equal value is taken too, which moves the position to the later element. A
    // comparison with NaN is false, so NaN is not taken.
    const auto takes = [](float v, float b) {
        return Max ? (Last ? v >= b : v > b) : (Last ? v <= b : v < b);
    };
    size_t i = 0;
    // Lane j sees elements j, j + 16, j + 32 and so on. The selects keep the body free of
    // branches, a form compilers can vectorise.
    for (; i + W <= n; i += W) {
        const float* block = x + i;
        for (size_t j = 0; j < W; ++j) {
            const float v = block[j];
            const bool take = takes(v, best[j]);
            best[j] = take ? v : best[j];
            at[j] = take ? unsigned(i + j) : at[j];
            hit[j] = take ? 1u : hit[j];
        }
    }
    // Fewer than 16 elements are left and i is a multiple of 16, so they continue in the lanes
    // from 0 upward.
    for (size_t j = 0; i < n && j < W; ++i, ++j)
        if (takes(x[i], best[j])) {
            best[j] = x[i];
            at[j] = unsigned(i);
            hit[j] = 1u;
        }
    float value = start;
    bool any = false;
    unsigned position = 0;
    // Lane order is not element order, so ties are settled by position. With equal bests at 17 in
    // lane 1 and at 3 in lane 3, lane 1 is met first, yet the first-index answer becomes 3.
    for (size_t j = 0; j < W; ++j) {
        if (!hit[j])
            continue;
        if (!any || (Max ? best[j] > value : best[j] < value)) {
            value = best[j];
            position = at[j];
            any = true;
        } else if (best[j] == value) {
            position = Last ? std::max(position, at[j]) : std::min(position, at[j]);
        }
    }
    return position;
}

unsigned argOfContiguous(const float* x, unsigned n, bool max, bool last) {
    if (max)
        return last ? argContiguous<true, true>(x, n) : argContiguous<true, false>(x, n);
    return last ? argContiguous<false, true>(x, n) : argContiguous<false, false>(x, n);
}

// The term a sum-like mode adds up; false for the other modes.
bool sumTerm(R::Mode mode, simd::RowTerm& term) {
    // Modes that share a term differ in finishSum. term is left unset when the result is false, so
    // callers must test the result before they read it.
    switch (mode) {
    case R::ReduceMean:
    case R::ReduceSum:
    case R::ReduceLogSum: term = simd::RowTerm::Value; return true;
    case R::ReduceSumSquare:
    case R::ReduceL2: term = simd::RowTerm::Square; return true;
    case R::ReduceL1: term = simd::RowTerm::Magnitude; return true;
    default: return false;
    }
}

// A sum-like mode's result from the sum of its terms over n elements.
float finishSum(R::Mode mode, float sum, unsigned n) {
    // For ReduceL2, elements 3 and 4 arrive as 9 + 16 = 25 and leave as 5.
    switch (mode) {
    case R::ReduceMean: return sum / static_cast<float>(n);
    case R::ReduceL2: return std::sqrt(sum);
    case R::ReduceLogSum: return std::log(sum);
    default: return sum;
    }
}

template <class F>
float visitSum(const Plan& p, unsigned o, F f) {
    float v = 0.0f;
    p.visit(o, [&](float x, unsigned) { v += f(x); });
    return v;
}

// Over contiguous elements in the row sums' order, else one accumulator in
// visiting order.
float sumOf(const Plan& p, unsigned o, simd::RowTerm term) {
    if (p.contiguous) {
        float sum;
        // A dense plan finds the first element by one multiplication, without the per-axis
        // divisions of at().
        simd::row_sums(p.dense ? p.data + size_t(o) * p.N : p.at(0, o), p.N, 1, term, &sum);
        return sum;
    }
    switch (term) {
    case simd::RowTerm::Square: return visitSum(p, o, [](float x) { return x * x; });
    case simd::RowTerm::Magnitude: return visitSum(p, o, [](float x) { return x < 0 ? -x : x; });
    default: return visitSum(p, o, [](float x) { return x; });
    }
}

// The result of an operation over no elements.
float emptyReduction(R::Mode mode) {
    // The neutral element where the operation has one: 1 for a product, an infinity for a minimum
    // or maximum, 0 for a sum. The log modes give the logarithm of 0, and the mean is 0 / 0.
    switch (mode) {
    case R::ReduceProd: return 1.0f;
    case R::ReduceMax:
    case R::ReduceLogSum:
    case R::ReduceLogSumExp: return -INFINITY;
    case R::ReduceMin: return INFINITY;
    case R::ReduceMean: return NAN;
    default: return 0.0f;
    }
}

// Computes a single output. It needs at least one element, since the minimum and maximum start
// from the first one.
float reduceOne(const Plan& p, unsigned o, R::Mode mode, bool selectLast) {
    simd::RowTerm term;
    if (sumTerm(mode, term))
        return finishSum(mode, sumOf(p, o, term), p.N);
    float v = 0.0f;
    switch (mode) {
    case R::ReduceMin:
        v = *p.at(0, o);
        p.visit(o, [&](float x, unsigned) { v = x < v ? x : v; });
        return v;
    case R::ReduceMax:
        v = *p.at(0, o);
        p.visit(o, [&](float x, unsigned) { v = x > v ? x : v; });
        return v;
    case R::ReduceProd:
        v = 1.0f;
        p.visit(o, [&](float x, unsigned) { v *= x; });
        return v;
    case R::ReduceLogSumExp: {
        // Shifted by the largest element, so large logits do not overflow.
        float m = *p.at(0, o);
        // The maximum passes over a NaN that is not the first element, so NaN is tracked
        // separately and decides the result.
        bool nan = false;
        p.visit(o, [&](float x, unsigned) {
            m = x > m ? x : m;
            nan = nan || x != x;
        });
        if (nan)
            return NAN;
        // An infinite maximum would make x - m a NaN for that element. The result is then the
        // maximum itself: infinity, or -infinity when all elements are -infinity.
        if (std::isinf(m))
            return m;
        // For 1000 and 1000 this sums 1 + 1 and returns 1000 + log 2, about 1000.69, where
        // exp(1000) would overflow a float.
        p.visit(o, [&](float x, unsigned) { v += std::exp(x - m); });
        return m + std::log(v);
    }
    case R::ArgMin:
    case R::ArgMax: {
        const bool max = mode == R::ArgMax;
        if (p.contiguous)
            return static_cast<float>(argOfContiguous(p.at(0, o), p.N, max, selectLast));
        float best = max ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
        unsigned at = 0;
        p.visit(o, [&](float x, unsigned index) {
            if (max ? x > best : x < best) {
                best = x;
                at = index;
            } else if (selectLast && x == best) {
                at = index;
            }
        });
        return static_cast<float>(at);
    }
    default: break;
    }
    throw TovraInternalLogicError("Unexpected operation.");
}

dnn::DnnAxis axisCode(int axis, unsigned rank) {
    // Counts the axis from the end, so axis 1 of rank 4 becomes -3 and maps to Z. An axis further
    // out than the fourth has no code.
    const int n = axis < 0 ? axis : axis - static_cast<int>(rank);
    switch (n) {
    case -1: return dnn::DNN_AXIS_X;
    case -2: return dnn::DNN_AXIS_Y;
    case -3: return dnn::DNN_AXIS_Z;
    case -4: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

}  // namespace

ReduceLayer::ReduceLayer(int opset, Mode mode, bool keepdims, const std::vector<int>& axes,
                         const std::string& layerType, bool selectLastIndex, bool noopWithEmptyAxes)
    : opset_(opset),
      layer_type_(layerType),
      mode_(mode),
      keepdims_(keepdims),
      axes_(axes),
      select_last_index_(selectLastIndex),
      noop_with_empty_axes_(noopWithEmptyAxes) {}

ReduceLayer::~ReduceLayer() = default;

bool ReduceLayer::isSupportedType(const std::string& opType) {
    for (const auto& op : OPERATORS)
        if (opType == op.first)
            return true;
    return false;
}

void ReduceLayer::checkHasInput() const {
    if (!inputs.empty() && inputs[0])
        return;
    if (takesAxesInput())
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    throw TovraInvalidLayer(name, getLayerType(),
                            VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                            outputs.size(), " output blobs specified."));
}

// Fills axis_mask_ from the attribute axes or the axes input. Returns false while the axes input
// has no data, because the mask and the output shape depend on its values.
bool ReduceLayer::prepareAxes() {
    checkHasInput();
    if (takesAxesInput()) {
        const auto axesBlob = tryGetAt(inputs, 1);
        if (!axesBlob) {
            axes_.clear();
        } else {
            // An axes tensor known to be empty has no values to wait for, so missing data does not
            // hold it back.
            const bool empty = !axesBlob->shapeIsUnsettled() && axesBlob->getShape().isEmpty();
            if (!empty && !axesBlob->hasData())
                return false;
            axes_.clear();
            if (!empty) {
                const Tensor& t = axesBlob->toTensor();
                const unsigned n = t.shape.getDim() ? t.shape.get(-1) : 1u;
                // Clamped before the cast, which is undefined outside the int range; 2147483520 is
                // the largest float below 2^31. NaN ends up as -2147483648 and is refused by the
                // range check below.
                for (unsigned j = 0; j < n && j < t.count; ++j)
                    axes_.push_back(static_cast<int>(std::trunc(std::max(-2147483648.0f, std::min(t[j], 2147483520.0f)))));
            }
        }
    }
    const auto& input = inputs[0];
    if (input->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    const unsigned rank = input->getShape().getDim();
    // The mask has one bit per axis.
    if (rank > MAX_RANK)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Inputs of rank above ", MAX_RANK, " are not supported."));
    axis_mask_ = 0;
    const int r = static_cast<int>(rank);
    if (axes_.empty()) {
        // Without axes the mask selects every axis; isNoop() decides separately whether the input
        // is passed on instead. A shift by 32 is undefined, so the full mask is written out.
        axis_mask_ = rank == 32 ? ~0u : (1u << rank) - 1u;
        return true;
    }
    // A rank-0 input is one element: ArgMin and ArgMax take their default
    // axis over it and give index 0.
    if (rank == 0 && isArg() && (axes_[0] == 0 || axes_[0] == -1))
        return true;
    for (int a : axes_) {
        if (a < -r || a >= r)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("axis ", a, " is not in range(", -r, "..", r - 1, ")."));
        const int k = a < 0 ? a + r : a;
        // At rank 4, axis -1 becomes k = 3 and sets bit 0, while axis 1 sets bit 2. A repeated
        // axis sets the same bit again and changes nothing.
        axis_mask_ |= 1u << (rank - 1 - unsigned(k));
    }
    return true;
}

bool ReduceLayer::_prepareCpu() { return prepareAxes(); }
bool ReduceLayer::_prepareDnn() { return prepareAxes(); }

std::vector<LayerBase::BlobSpec> ReduceLayer::getOutputShapeSpec() {
    checkHasInput();
    const auto& input = inputs[0];
    if (input->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    std::vector<BlobSpec> specs;
    if (isNoop()) {
        specs.emplace_back(input->getShape(), input->getDatatype());
        return specs;
    }
    const std::vector<unsigned>& sizes = input->getShape().toVecShape();
    const unsigned rank = static_cast<unsigned>(sizes.size());
    std::vector<unsigned> out;
    for (unsigned k = 0; k < rank; ++k) {
        // Reads the mask left by prepareAxes. Reducing axis 1 of (2, 3, 4) gives (2, 1, 4) with
        // keepdims and (2, 4) without.
        const bool reduced = (axis_mask_ >> (rank - 1 - k)) & 1u;
        if (!reduced)
            out.push_back(sizes[k]);
        else if (keepdims_)
            out.push_back(1u);
    }
    specs.emplace_back(Shape(out), isArg() ? Util::Protobufmodel::INT64 : input->getDatatype());
    return specs;
}

void ReduceLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (takesAxesInput()) {
        if (inputs.empty() || inputs.size() > 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
        if (outputs.size() != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                    " blobs specified."));
        return;
    }
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    // An index over nothing has no value.
    if (isArg()) {
        const Shape& shape = inputs[0]->getShape();
        const int r = static_cast<int>(shape.getDim());
        if (r > 0 && shape.get(axes_[0] < 0 ? axes_[0] + r : axes_[0]) == 0)
            throw TovraInvalidLayer(name, type, "ArgMin/ArgMax over an axis of extent 0 has no result.");
    }
}

void ReduceLayer::_computeCpu() {
    const auto& input = getAt(inputs, 0);
    const auto& output = getAt(outputs, 0);
    if (isNoop()) {
        output->referenceFrom(input);
        return;
    }
    const Shape outShape = getOutputShapeSpec()[0].shape;
    // Must come before the empty-input case, which fills output elements and needs some to exist.
    if (outShape.isEmpty()) {
        output->setEmpty(outShape);
        return;
    }
    Tensor& out = output->toTensor();
    float* y = out.data.get();
    if (input->getShape().isEmpty()) {
        // Only reduced axes are empty here: every output is an empty reduction.
        std::fill(y, y + out.count, emptyReduction(mode_));
        return;
    }
    const Tensor& in = input->toTensor();
    const Plan plan = makePlan(in, axis_mask_);
    // Whole outputs per task, each task reading at least its share of the
    // input (the reductions over inner axes split over the outer ones).
    const int64_t least = mode_ == ReduceLogSumExp ? simd::kShareExpElements : simd::kShareCopyElements;
    const unsigned N = std::max(1u, plan.N);
    const unsigned M = plan.M;
    const Mode mode = mode_;
    const bool selectLast = select_last_index_;
    simd::RowTerm term;
    // A dense plan of a sum-like mode hands a whole run of outputs to one row_sums call; term is
    // read only in that case.
    const bool rowSums = plan.dense && sumTerm(mode, term);
    // Handles the outputs from first up to but excluding last and writes no other element of y, so
    // tasks with separate ranges do not overlap.
    const auto kernel = [&](int first, int last) {
        if (rowSums) {
            simd::row_sums(plan.data + size_t(first) * N, N, size_t(last - first), term, y + first);
            for (int o = first; o < last; ++o)
                y[o] = finishSum(mode, y[o], N);
            return;
        }
        for (int o = first; o < last; ++o)
            y[o] = reduceOne(plan, unsigned(o), mode, selectLast);
    };
    std::shared_ptr<Util::ThreadPool> pool;
    // The pool is fetched from two shares of work upward, and not for a single output, which is
    // not divided. The product is taken in 64 bits.
    if (int64_t(M) * N >= 2 * least && M > 1)
        if (std::shared_ptr<TovraInstance> inst = instance.lock())
            pool = inst->getThreadPool().lock();
    const int64_t outputs = std::min<int64_t>(M, std::numeric_limits<int>::max());
    // Outputs on whole 64-byte lines where each costs little.
    simd::run_shared(pool.get(), outputs, (least + N - 1) / N, N < 1024 ? 16 : 1, kernel);
}

bool ReduceLayer::isDnnLayerAvailable() {
    const auto& input = getAt(inputs, 0);
    // The axis codes cover four axes, so a higher rank is not offered to the module.
    if (input->getShape().getDim() > 4)
        return false;
    if (mode_ > ReduceLogSumExp)
        throw TovraInvalidState("Unexpected mode for DNN module.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    // The mode is passed by number, so Mode and DnnReduceMode must number the operations alike.
    return module->canExecuteReduce(out, input->getDnnMemorySpec(), static_cast<dnn::DnnReduceMode>(mode_), keepdims_,
                                    axis_mask_);
}

void ReduceLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input) {
    const BlobMemoryList memories{output, input};
    // A handle is built for one mask as well as for its memories. With axes from an input the mask
    // can change while the memories stay, so it is compared on its own.
    if (!getDnnHandle().expired() && axis_mask_ == handle_axis_mask_ && isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle;
    if (isArg()) {
        // ArgMin and ArgMax work on a single axis and pass its code, where the other modes pass
        // the whole mask.
        handle = module->createReduceArgHandle(output.memory, input.memory, static_cast<dnn::DnnReduceMode>(mode_),
                                               axisCode(axes_[0], input.shape.getDim()), keepdims_,
                                               select_last_index_);
    } else if (mode_ <= ReduceLogSumExp) {
        handle = module->createReduceHandle(output.memory, input.memory, static_cast<dnn::DnnReduceMode>(mode_),
                                            keepdims_, axis_mask_);
    } else {
        throw TovraInvalidState("Unexpected mode for DNN module.");
    }
    setDnnHandle(handle, memories);
    // Recorded together with the handle, or the reuse test above would compare against an old
    // mask.
    handle_axis_mask_ = axis_mask_;
}

void ReduceLayer::_computeDnn() {
    const auto& input = getAt(inputs, 0);
    const auto& output = getAt(outputs, 0);
    if (isNoop()) {
        output->referenceFrom(input);
        return;
    }
    if (isArg()) {
        std::shared_ptr<TovraInstance> inst = instance.lock();
        const Shape& shape = input->getShape();
        const int r = static_cast<int>(shape.getDim());
        const unsigned extent = r ? shape.get(axes_[0] < 0 ? axes_[0] + r : axes_[0]) : 1u;
        // Half floats hold consecutive integers exactly only up to 2048; an index of 2049 would
        // come out as 2048.
        if (inst && inst->isDnnDataRangeFP16() && (extent > 2048 || input->isInteger()))
            throw TovraUnsupportDnnLayer("ArgMin/Max", "output index may be broken for error of casting unsigned->fp16");
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = output->toDnnMemory();
    dnnAlloc(out, input->toDnnMemory());
    module->reduce(getDnnHandle());
}

ReduceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset)
    : opset_(opset) {
    init(1, node);
    bool found = false;
    for (const auto& op : OPERATORS)
        if (opType == op.first) {
            const bool arg = op.second == ArgMin || op.second == ArgMax;
            const int top = arg ? 19 : 17;
            if (opset < 1 || opset > top)
                throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", top).c_str());
            mode_ = op.second;
            // Axis 0 is the default for the index modes. axes_ must not stay empty for them, as
            // prepareAxes would then reduce every axis and axes_[0] could not be read.
            if (arg)
                axes_.push_back(0);
            found = true;
        }
    if (!found)
        throw TovraLayerInitializeFailed(("Unexpected op_name(" + opType + ").").c_str());
    layer_type_ = opType;
    const bool arg = mode_ == ArgMin || mode_ == ArgMax;
    // From opset 13 ReduceSum takes its axes as an input, so the axes attribute is refused there
    // and noop_with_empty_axes is accepted instead.
    const bool sum13 = mode_ == ReduceSum && opset >= 13;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "keepdims") {
            keepdims_ = readIntAttribute(attribute, attributeName) != 0;
        } else if (attributeName == "axes" && !arg && !sum13) {
            axes_ = attribute.getInts("ints");
        } else if (attributeName == "noop_with_empty_axes" && sum13) {
            noop_with_empty_axes_ = readIntAttribute(attribute, attributeName) != 0;
        } else if (attributeName == "axis" && arg) {
            axes_.assign(1, readIntAttribute(attribute, attributeName));
        } else if (attributeName == "select_last_index" && arg && opset >= 12) {
            select_last_index_ = readIntAttribute(attribute, attributeName) != 0;
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

ReduceLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> ReduceLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<ReduceLayer>(opset_, mode_, keepdims_, axes_, layer_type_,
                                                                select_last_index_, noop_with_empty_axes_),
                                  blobs, instance);
}

}  // namespace core
}  // namespace tovra
