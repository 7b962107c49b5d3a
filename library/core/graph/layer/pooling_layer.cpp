/*
 * Computes max, average, L1 and L2 pooling over the spatial axes of inputs laid out as batch,
 * channel and one or more further axes. The builders turn ONNX or Caffe parameters into a layer;
 * _prepareCpu then settles window sizes and pads for the current input, and getOutputShapeSpec and
 * both compute paths read the settled values, so it has to run first. On the CPU, max and average
 * pooling that comes down to one or two axes goes to a SIMD kernel, which is kept for later runs.
 * Other cases go through window loops that treat the batch and channel planes as independent
 * parallel tasks.
 */
#include "core/graph/layer/pooling_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/pooling.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string PoolingLayer::LAYER_TYPE = "Pooling";

namespace {

// The index written where a window holds no input element.
constexpr uint32_t NO_INDEX = 0xffffffffu;
// Padded extents beyond this would overflow the signed window starts.
constexpr uint64_t MAX_EXTENT = 0x7fffffffu;

// Used for the error text, where absent blobs should not count although they take up a slot in the
// list.
size_t presentCount(const LayerBase::ConstBlobList& list) {
    size_t n = 0;
    for (const auto& blob : list)
        if (blob)
            ++n;
    return n;
}

// The geometry shared read-only by the tasks of one run.
struct Geometry {
    unsigned k = 0;
    std::vector<int64_t> in, out, inStride, outStride, kernel, stride, padBegin, padEnd, colStride;
    int64_t planeSize = 0;
    bool includePad = false;
};

// The window of one output position, per axis: the part inside the input
// [lo, hi) and the count of elements inside the padded input.
struct Window {
    std::vector<int64_t> lo, hi;
    int64_t inside = 1, padded = 1;
    // The odometer of rows, kept to spare an allocation per position.
    mutable std::vector<int64_t> u;

    explicit Window(unsigned k) : lo(k), hi(k), u(k) {}

    // Computes the window for output position o. For an input of 5, kernel 3, stride 2 and pads 1
    // and 1, position 0 spans -1 to 2: lo = 0, hi = 2, inside = 2 and padded = 3.
    void place(const Geometry& g, const std::vector<int64_t>& o) {
        inside = padded = 1;
        for (unsigned i = 0; i < g.k; ++i) {
            const int64_t s = o[i] * g.stride[i] - g.padBegin[i];
            const int64_t e = s + g.kernel[i];
            lo[i] = std::max<int64_t>(s, 0);
            hi[i] = std::min(e, g.in[i]);
            inside *= std::max<int64_t>(hi[i] - lo[i], 0);
            // Clipped to the padded input, so that a last window overrunning it in ceil mode does
            // not count the overrun. An input of 6 with kernel 3, stride 2 and no pads has a third
            // window from 4 to 7, of which 2 elements count.
            padded *= std::max<int64_t>(std::min(e, g.in[i] + g.padEnd[i]) - std::max(s, -g.padBegin[i]), 0);
        }
    }

    // Calls f(offset of the row start, row length, first coordinates) for every
    // row of the window's part inside the input, in row-major window order.
    template <class F>
    void rows(const Geometry& g, int64_t base, F&& f) const {
        // A window without input elements has an axis where lo reaches hi, and the loop below
        // would call f once before noticing.
        if (inside == 0)
            return;
        const unsigned last = g.k - 1;
        u = lo;
        for (;;) {
            int64_t offset = base;
            for (unsigned i = 0; i < g.k; ++i)
                offset += u[i] * g.inStride[i];
            // The last axis is handed over as one contiguous run, so u[last] stays at lo[last] and
            // f adds its own offset within the row.
            f(offset, hi[last] - lo[last], u);
            unsigned i = last;
            // Carries over the axes before the last, the rightmost first. Running past axis 0 ends
            // the walk; with a single axis that happens right after the first row.
            for (;;) {
                if (i == 0)
                    return;
                --i;
                if (++u[i] < hi[i])
                    break;
                u[i] = lo[i];
            }
        }
    }
};

// Steps the output coordinates o (row-major) to the next position.
void advance(std::vector<int64_t>& o, const Geometry& g) {
    for (unsigned i = g.k; i-- > 0;) {
        if (++o[i] < g.out[i])
            return;
        o[i] = 0;
    }
}

// Takes kernel, strides and pads from the layer as _prepareCpu left them. The lists must be as
// long as the number of spatial axes.
Geometry makeGeometry(const PoolingLayer& layer, const TensorUtil::Shape& in, const TensorUtil::Shape& out) {
    Geometry g;
    g.k = static_cast<unsigned>(layer.kernel_shape.size());
    for (unsigned i = 0; i < g.k; ++i) {
        g.in.push_back(in.get(i + 2));
        g.out.push_back(out.get(i + 2));
        g.inStride.push_back(in.getStride(i + 2));
        g.outStride.push_back(out.getStride(i + 2));
        g.kernel.push_back(layer.kernel_shape[i]);
        g.stride.push_back(layer.strides[i]);
        g.padBegin.push_back(layer.pads_begin[i]);
        g.padEnd.push_back(layer.pads_end[i]);
    }
    g.colStride.assign(g.k, 1);
    // For a plane of 2 x 3 this gives the strides 1 and 2, so the element in row 0, column 2 has
    // column-major position 4 and row-major position 2.
    for (unsigned i = 1; i < g.k; ++i)
        g.colStride[i] = g.colStride[i - 1] * g.in[i - 1];
    // The stride of the channel axis is the number of output elements in one plane.
    g.planeSize = out.getStride(1);
    g.includePad = layer.count_include_pad;
    return g;
}

// Runs body(n, c) for every plane on the instance's pool.
template <class F>
void forEachPlane(const std::weak_ptr<TovraInstance>& instance, unsigned n, unsigned c, const F& body) {
    auto planes = [&](int n0, int n1, int c0, int c1) {
        for (int a = n0; a < n1; ++a)
            for (int b = c0; b < c1; ++b)
                body(static_cast<unsigned>(a), static_cast<unsigned>(b));
    };
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool) {
        planes(0, static_cast<int>(n), 0, static_cast<int>(c));
        return;
    }
    pool->exec2D(0, static_cast<int>(n), 1, 0, static_cast<int>(c), 1, planes);
}

// One row per ONNX operator name. With attributes off the builder stops before it parses any;
// global marks operators whose window is the whole plane. The mode of the L2 rows is a default
// that attribute p can change to L1.
struct OperatorRow {
    const char* name;
    int minOpset, maxOpset;
    PoolingLayer::Mode mode;
    bool global;
    bool attributes;
};

const OperatorRow OPERATORS[] = {
    {"MaxPool", 1, 19, PoolingLayer::MAX, false, true},
    {"AveragePool", 1, 18, PoolingLayer::AVE, false, true},
    {"LpPool", 2, 17, PoolingLayer::L2, false, true},
    {"GlobalMaxPool", 1, 19, PoolingLayer::MAX, true, false},
    {"GlobalAveragePool", 1, 19, PoolingLayer::AVE, true, false},
    {"GlobalLpPool", 1, 19, PoolingLayer::L2, true, true},
};

// A window of zero elements or a step of zero would divide by zero or never
// advance; a local pooling needs a window on every axis.
void checkWindow(bool global, const std::vector<unsigned>& kernel, const std::vector<unsigned>& strides) {
    // A global pooling has no window yet; _prepareCpu takes it from the input.
    if (global)
        return;
    if (kernel.empty())
        throw TovraLayerInitializeFailed("Pooling window is not specified.");
    for (unsigned k : kernel)
        if (k == 0)
            throw TovraLayerInitializeFailed("Unsupported kernel_shape value. Kernel should be 1 or more.");
    for (unsigned s : strides)
        if (s == 0)
            throw TovraLayerInitializeFailed("Unsupported stride parameter. Stride should be 1 or more.");
}

}  // namespace

PoolingLayer::PoolingLayer(unsigned count, const unsigned* kernel_shape_, const unsigned* strides_,
                           const unsigned* pads_begin_, const unsigned* pads_end_, Mode mode, bool global_pooling,
                           AutoPad auto_pad, bool ceil_mode, bool count_include_pad, bool storage_order)
    : auto_pad(auto_pad),
      count_include_pad(count_include_pad),
      mode(mode),
      global_pooling(global_pooling),
      ceil_mode(ceil_mode),
      storage_order(storage_order) {
    set_param(kernel_shape, count, kernel_shape_, 0);
    set_param(strides, count, strides_, 1);
    set_param(pads_begin, count, pads_begin_, 0);
    set_param(pads_end, count, pads_end_, 0);
}

PoolingLayer::~PoolingLayer() { pooling_kernel.reset(); }

bool PoolingLayer::isSupportedType(const std::string& opType) {
    for (const OperatorRow& row : OPERATORS)
        if (opType == row.name)
            return true;
    return false;
}

// Run by both _prepareCpu and _validate. A second output is allowed for max pooling and receives
// the indices. A rank of at least 3 guarantees one spatial axis, which the rank - 2 arithmetic and
// the window loops need.
void PoolingLayer::checkInput() const {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 1 || !inputs[0])
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input blob, but ", presentCount(inputs),
                                                " blobs specified."));
    if (mode != MAX && outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (mode == MAX && (outputs.empty() || outputs.size() > 2))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    if (inputs[0]->getShape().getDim() < 3)
        throw TovraInvalidLayer(name, type, "Unexpected input dim.");
}

// Settles the parameters that depend on the input shape and writes them back into the layer's own
// lists. They are derived again on each call, so a new input size gets new windows and pads.
bool PoolingLayer::_prepareCpu() {
    checkInput();
    const TensorUtil::Shape in = getAt(inputs, 0)->getShape();
    const unsigned rank = in.getDim();
    const std::string type = getLayerType();
    // The window covers each spatial axis completely, so a 7 x 7 plane gets a 7 x 7 kernel and a
    // single output element.
    if (global_pooling) {
        kernel_shape.resize(rank - 2);
        strides.resize(rank - 2);
        pads_begin.resize(rank - 2);
        pads_end.resize(rank - 2);
        for (unsigned i = 0; i + 2 < rank; ++i) {
            kernel_shape[i] = in.get(i + 2);
            strides[i] = 1;
            pads_begin[i] = pads_end[i] = 0;
        }
    } else {
        if (kernel_shape.size() != rank - 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("kernel_shape has ", kernel_shape.size(),
                                                    " axes, but the input has ", rank - 2, " spatial axes."));
        for (size_t i = 0; i < kernel_shape.size(); ++i) {
            const unsigned extent = in.get(static_cast<int>(i) + 2);
            if (auto_pad == VALID) {
                pads_begin[i] = pads_end[i] = 0;
            } else if (auto_pad == SAME_UPPER || auto_pad == SAME_LOWER) {
                const unsigned s = strides[i];
                // Finds the padding that yields ceil(extent / s) positions. Extent 6, stride 2 and
                // kernel 3 need 3 + 2 * 2 - 6 = 1. The unsigned difference may wrap; the cast to a
                // signed type turns that into a negative total, which is raised to 0, as for
                // extent 5, stride 3 and kernel 1.
                int32_t total = static_cast<int32_t>(kernel_shape[i] + s * ((extent + s - 1) / s - 1) - extent);
                if (total < 0)
                    total = 0;
                const unsigned t = static_cast<unsigned>(total);
                // An odd total puts the extra element at the end for SAME_UPPER and at the
                // beginning for SAME_LOWER, so a total of 1 becomes 0 and 1 or 1 and 0.
                pads_begin[i] = auto_pad == SAME_UPPER ? t / 2 : (t + 1) / 2;
                pads_end[i] = auto_pad == SAME_UPPER ? (t + 1) / 2 : t / 2;
            }
            // Summed in 64 bits so that large pads can't wrap. A kernel that fits here also keeps
            // the unsigned subtraction in getOutputShapeSpec from going below zero.
            const uint64_t padded = uint64_t(extent) + pads_begin[i] + pads_end[i];
            if (kernel_shape[i] > padded || padded > MAX_EXTENT)
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("kernel_shape[", i, "] = ", kernel_shape[i],
                                                        " does not fit the padded input extent ", padded, "."));
        }
        if (auto_pad == VALID)
            ceil_mode = false;
    }
    // Set after the pads are settled, because automatic padding and global pooling have changed
    // them above.
    has_padding = false;
    for (size_t i = 0; i < kernel_shape.size(); ++i)
        if (pads_begin[i] + pads_end[i] != 0)
            has_padding = true;
    return true;
}

// Depends on the lists _prepareCpu has settled: a global pooling has no kernel_shape entries
// before its first preparation and would lose its spatial axes here.
std::vector<LayerBase::BlobSpec> PoolingLayer::getOutputShapeSpec() {
    const auto& input = getAt(inputs, 0);
    const TensorUtil::Shape in = input->getShape();
    std::vector<unsigned> shape{in.get(0), in.get(1)};
    for (size_t i = 0; i < kernel_shape.size(); ++i) {
        const unsigned extent = in.get(static_cast<int>(i) + 2);
        const unsigned K = kernel_shape[i], S = strides[i], Pb = pads_begin[i], Pe = pads_end[i];
        unsigned out = 1;
        if (global_pooling) {
            out = 1;
        } else if (auto_pad == NOTSET) {
            const unsigned V = extent + Pb + Pe - K;
            // Extent 6, kernel 3 and stride 2 without pads leave V = 3, which gives 2 positions
            // when rounding down and 3 in ceil mode.
            out = ceil_mode ? static_cast<unsigned>(std::ceil(static_cast<double>(V) / S)) + 1 : V / S + 1;
            // Drops a last position that lies wholly in the padding. Extent 4, kernel 2, stride 3
            // and pads 1 and 1 in ceil mode give 3 positions, but the third would start at 6 - 1 =
            // 5, behind the data, so 2 remain.
            if ((Pb + Pe != 0 || has_padding) && S * (out - 1) >= extent + Pe)
                --out;
        } else if (auto_pad == VALID) {
            // Counts the windows that lie fully inside the input: extent 7, kernel 3 and stride 2
            // give ceil(5 / 2) = 3.
            out = static_cast<unsigned>(std::ceil(static_cast<float>(extent + 1 - K) / static_cast<float>(S)));
        } else {
            // Both SAME modes produce the same size and differ just in where the pads go.
            out = static_cast<unsigned>(std::ceil(static_cast<float>(extent) / static_cast<float>(S)));
        }
        shape.push_back(out);
    }
    const TensorUtil::Shape outShape(shape);
    std::vector<BlobSpec> specs{BlobSpec(outShape, input->getDatatype())};
    // The index output has the shape of the values, with int64 as its datatype.
    if (mode == MAX && outputs.size() == 2)
        specs.push_back(BlobSpec(outShape, Util::Protobufmodel::INT64));
    return specs;
}

// Compares the output blobs with the shapes computed from the settled parameters; datatypes are
// not compared here.
void PoolingLayer::_validate() {
    checkInput();
    const std::string type = getLayerType();
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    for (unsigned i = 0; i < specs.size() && i < outputs.size(); ++i)
        if (!(getAt(outputs, i)->getShape() == specs[i].shape))
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Invalid output[", i, "] shape."));
}

// The kernel is built for fixed window, stride and pad values, and _computeCpu uses it whenever it
// is set. It must therefore go when these values may change.
void PoolingLayer::resetTemporaryData() {
    pooling_kernel.reset();
    forgetPreparation();
}

void PoolingLayer::preparedParameters(std::vector<int64_t>& values) const {
    for (const auto* list : {&kernel_shape, &strides, &pads_begin, &pads_end})
        appendValues(values, *list);
    // The scalar settings follow the four lists in a fixed order, each widened to int64_t.
    values.insert(values.end(), {int64_t(auto_pad), count_include_pad, int64_t(mode), global_pooling, ceil_mode,
                                 has_padding, storage_order});
}

// Uses the kept kernel if there is one, otherwise tries to create one, and falls back to the
// window loops when the case does not suit a kernel.
void PoolingLayer::_computeCpu() {
    const Tensor& x = getAt(inputs, 0)->toTensor();
    Tensor& y = getAt(outputs, 0)->toTensor();
    if (pooling_kernel) {
        pooling_kernel->compute(y, x);
        return;
    }
    const unsigned k = static_cast<unsigned>(kernel_shape.size());
    const TensorUtil::Shape& in = x.shape;
    // Trailing spatial axes that pooling leaves as they are.
    unsigned trivial = 0;
    // Stops before axis 0, so trivial is at most k - 1. An input of N x C x 50 x 1 with kernel 3 x
    // 1 gives trivial = 1 and counts as pooling over one axis.
    for (unsigned i = k; i-- > 1;) {
        if (in.get(static_cast<int>(i) + 2) != 1 || kernel_shape[i] != 1 || pads_begin[i] != 0 ||
            pads_end[i] != 0 || strides[i] != 1)
            break;
        ++trivial;
    }
    // Leading spatial axes of extent 1 that pooling leaves as they are: the
    // planes of the last two axes lie one after another, as in a 4-D input
    // (a 3-D global pool over one frame, 1 thread: 512 x 1 x 7 x 7 took 71
    // us in the loops).
    unsigned leading = 0;
    // Leaves at least two axes. For spatial axes 1 x 7 x 7 with kernel 1 x 7 x 7, leading becomes
    // 1 and the last two axes remain.
    while (leading + 2 < k && in.get(static_cast<int>(leading) + 2) == 1 && kernel_shape[leading] == 1 &&
           pads_begin[leading] == 0 && pads_end[leading] == 0 && strides[leading] == 1)
        ++leading;
    // The SIMD kernels are used for a single value output; L1, L2 and index output go to the
    // loops.
    const bool kernelMode = outputs.size() == 1 && (mode == MAX || mode == AVE);
    const simd::Pooling::Mode kernelKind = mode == MAX ? simd::Pooling::MAX : simd::Pooling::AVE;
    // Tested before the two-axis case, which a plane with a trivial second axis would match as
    // well. With one spatial axis both sides are 0 and this branch is taken.
    if (kernelMode && trivial == k - 1) {
        const unsigned pads[2] = {pads_begin[0], pads_end[0]};
        pooling_kernel =
            simd::Pooling::create_1d(instance, kernelKind, count_include_pad, kernel_shape[0], strides[0], pads);
    } else if (kernelMode && k - leading == 2) {
        const unsigned h = leading, w = leading + 1;
        const unsigned padsH[2] = {pads_begin[h], pads_end[h]};
        const unsigned padsW[2] = {pads_begin[w], pads_end[w]};
        pooling_kernel = simd::Pooling::create_2d(instance, kernelKind, count_include_pad, kernel_shape[h],
                                                  kernel_shape[w], strides[h], strides[w], padsH, padsW);
    }
    if (pooling_kernel) {
        pooling_kernel->compute(y, x);
        return;
    }
    if (outputs.size() == 2 && mode == MAX)
        poolingNDWithIndex(x.data.get(), y.data.get(), getAt(outputs, 1)->toTensor().data.get());
    else
        poolingND(x.data.get(), y.data.get());
}

// Handles any number of spatial axes by visiting each output position and reducing the rows of its
// window. The input is not copied or padded; windows are clipped to it instead.
void PoolingLayer::poolingND(const float* x, float* y) {
    const TensorUtil::Shape in = getAt(inputs, 0)->getShape();
    const TensorUtil::Shape out = getAt(outputs, 0)->getShape();
    const Geometry g = makeGeometry(*this, in, out);
    const int64_t inPlane = in.getStride(1), inBatch = in.getStride(0);
    const int64_t outBatch = out.getStride(0);
    const Mode m = mode;
    forEachPlane(instance, in.get(0), in.get(1), [&](unsigned n, unsigned c) {
        const int64_t base = n * inBatch + c * inPlane;
        float* plane = y + n * outBatch + c * g.planeSize;
        // Coordinates and window are created per plane, which keeps the parallel tasks from
        // sharing state.
        std::vector<int64_t> o(g.k, 0);
        Window w(g.k);
        for (int64_t j = 0; j < g.planeSize; ++j, advance(o, g)) {
            w.place(g, o);
            float value = 0.0f;
            if (m == MAX) {
                // Negative infinity is the neutral start for a maximum and remains the result if
                // the window holds no input element.
                float running = -std::numeric_limits<float>::infinity();
                w.rows(g, base, [&](int64_t at, int64_t len, const std::vector<int64_t>&) {
                    for (int64_t t = 0; t < len; ++t)
                        running = running > x[at + t] ? running : x[at + t];
                });
                value = running;
            } else {
                float sum = 0.0f;
                w.rows(g, base, [&](int64_t at, int64_t len, const std::vector<int64_t>&) {
                    if (m == AVE)
                        for (int64_t t = 0; t < len; ++t)
                            sum += x[at + t];
                    else if (m == L1)
                        for (int64_t t = 0; t < len; ++t)
                            sum += std::fabs(x[at + t]);
                    else
                        for (int64_t t = 0; t < len; ++t)
                            sum += x[at + t] * x[at + t];
                });
                if (m == AVE) {
                    // With count_include_pad the padding adds nothing to the sum but counts in the
                    // divisor. A window of 3 with one element in the padding divides by 3 instead
                    // of 2. An empty window gives 0 rather than a division by zero.
                    const int64_t divisor = g.includePad ? w.padded : w.inside;
                    value = divisor == 0 ? 0.0f : sum / static_cast<float>(divisor);
                } else {
                    // L1 is finished with the sum of absolute values; L2 still needs the root of
                    // the sum of squares.
                    value = m == L2 ? std::sqrt(sum) : sum;
                }
            }
            plane[j] = value;
        }
    });
}

// Max pooling that also records where each maximum was found. The index counts from the start of
// the whole input, batch and channel offsets included, not from the start of the plane.
void PoolingLayer::poolingNDWithIndex(const float* x, float* y, float* index) {
    const TensorUtil::Shape in = getAt(inputs, 0)->getShape();
    const TensorUtil::Shape out = getAt(outputs, 0)->getShape();
    const Geometry g = makeGeometry(*this, in, out);
    const int64_t inPlane = in.getStride(1), inBatch = in.getStride(0);
    const int64_t outBatch = out.getStride(0);
    const bool columns = storage_order;
    const unsigned last = g.k - 1;
    forEachPlane(instance, in.get(0), in.get(1), [&](unsigned n, unsigned c) {
        const int64_t base = n * inBatch + c * inPlane;
        const int64_t at0 = n * outBatch + c * g.planeSize;
        std::vector<int64_t> o(g.k, 0);
        Window w(g.k);
        for (int64_t j = 0; j < g.planeSize; ++j, advance(o, g)) {
            w.place(g, o);
            float running = -std::numeric_limits<float>::infinity();
            uint32_t found = NO_INDEX;
            w.rows(g, base, [&](int64_t at, int64_t len, const std::vector<int64_t>& u) {
                for (int64_t t = 0; t < len; ++t) {
                    // The strict comparison keeps the first of several equal maxima in row-major
                    // order, also when the index is given in column-major form.
                    if (!(x[at + t] > running))
                        continue;
                    running = x[at + t];
                    if (columns) {
                        // Only the position within the plane is turned to column-major order; base
                        // stays as it is. u holds the start of the row, so t is added separately,
                        // times the stride of the last axis.
                        int64_t flat = base + t * g.colStride[last];
                        for (unsigned i = 0; i < g.k; ++i)
                            flat += u[i] * g.colStride[i];
                        found = static_cast<uint32_t>(flat);
                    } else {
                        found = static_cast<uint32_t>(at + t);
                    }
                }
            });
            y[at0 + j] = running;
            index[at0 + j] = static_cast<float>(found);
        }
    });
}

// Offers max and average pooling over one or two axes without index output to the module, which
// has the final say. The output spec is built from the computed shape, so the parameters must be
// settled first.
bool PoolingLayer::isDnnLayerAvailable() {
    if (mode == L1 || mode == L2 || kernel_shape.size() > 2 || outputs.size() != 1)
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    const dnn::_DnnMemorySpec in = getAt(inputs, 0)->getDnnMemorySpec();
    const dnn::DnnPoolOperation op = mode == MAX ? dnn::DNN_POOL_MAX : dnn::DNN_POOL_AVERAGE;
    if (kernel_shape.size() == 1) {
        // A single axis is passed as the width of an image of height 1, with kernel 1, stride 1
        // and no pads for the height.
        const unsigned padH[2] = {0, 0}, padW[2] = {pads_begin[0], pads_end[0]};
        return module->canExecutePooling(out, in, op, 1, kernel_shape[0], padH, padW, 1, strides[0],
                                         count_include_pad);
    }
    const unsigned padH[2] = {pads_begin[0], pads_end[0]}, padW[2] = {pads_begin[1], pads_end[1]};
    return module->canExecutePooling(out, in, op, kernel_shape[0], kernel_shape[1], padH, padW, strides[0],
                                     strides[1], count_include_pad);
}

// Creates a pooling handle unless one is available for this pair of memories. The arguments must
// match those of isDnnLayerAvailable, or the module would run a setup it was not asked about.
void PoolingLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    const BlobMemoryList memories{out, in};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    const dnn::DnnPoolOperation op = mode == MAX ? dnn::DNN_POOL_MAX : dnn::DNN_POOL_AVERAGE;
    // A weak_ptr keeps nothing alive, so the handle needs an owner elsewhere.
    std::weak_ptr<dnn::DnnHandleInterface> handle;
    if (kernel_shape.size() == 1) {
        const unsigned padH[2] = {0, 0}, padW[2] = {pads_begin[0], pads_end[0]};
        handle = module->createPoolingHandle(out.memory, in.memory, op, 1, kernel_shape[0], padH, padW, 1,
                                             strides[0], count_include_pad);
    } else {
        const unsigned padH[2] = {pads_begin[0], pads_end[0]}, padW[2] = {pads_begin[1], pads_end[1]};
        handle = module->createPoolingHandle(out.memory, in.memory, op, kernel_shape[0], kernel_shape[1], padH,
                                             padW, strides[0], strides[1], count_include_pad);
    }
    setDnnHandle(handle, memories);
}

void PoolingLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const DnnMemory& in = getAt(inputs, 0)->toDnnMemory();
    // Comes after both memories have been fetched, because the handle is tied to them, and before
    // the handle is used.
    dnnAlloc(out, in);
    module->pooling(getDnnHandle());
}

PoolingLayer::PoolingBuilderBase::~PoolingBuilderBase() = default;

std::shared_ptr<LayerBase> PoolingLayer::PoolingBuilderBase::create(const BlobMap& blobs,
                                                                   const std::weak_ptr<TovraInstance>& instance) const {
    // An empty list is passed as null. The pointers carry no length, so a non-empty list has to
    // hold count entries; the ONNX builder checks this and the Caffe builder adds two to each.
    auto pointer = [](const std::vector<unsigned>& v) { return v.empty() ? nullptr : v.data(); };
    auto layer = std::make_shared<PoolingLayer>(count, pointer(kernel_shape), pointer(strides), pointer(pads_begin),
                                                pointer(pads_end), mode, global_pooling, auto_pad, ceil_mode,
                                                count_include_pad, storage_order);
    return fillLayerWithBlobLists<PoolingLayer>(layer, blobs, instance);
}

// Reads the operator from the table first, since the row decides the opset range, the default mode
// and whether attributes are parsed. Relations between attributes are checked after the loop, as
// they may come in any order.
PoolingLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset) {
    init(1, node);
    ceil_mode = false;
    count_include_pad = false;
    const OperatorRow* row = nullptr;
    for (const OperatorRow& r : OPERATORS)
        if (opType == r.name)
            row = &r;
    if (!row)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Unexpected op_name(", opType, ").").c_str());
    Activation::checkOpset(opset, row->minOpset, row->maxOpset);
    mode = row->mode;
    global_pooling = row->global;
    // Global max and average pooling need no parameters; their window comes from the input during
    // preparation.
    if (!row->attributes)
        return;
    std::vector<int> pads, dilations;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "kernel_shape") {
            kernel_shape = attribute.getUInts("ints");
        } else if (attributeName == "strides") {
            strides = attribute.getUInts("ints");
        } else if (attributeName == "pads") {
            pads = attribute.getInts("ints");
        } else if (attributeName == "dilations") {
            dilations = attribute.getInts("ints");
        } else if (attributeName == "ceil_mode") {
            ceil_mode = readIntAttribute(attribute, attributeName) != 0;
        } else if (attributeName == "auto_pad") {
            const std::string value = attribute.getString("s", "");
            if (value == "NOTSET")
                auto_pad = NOTSET;
            else if (value == "VALID")
                auto_pad = VALID;
            else if (value == "SAME_UPPER")
                auto_pad = SAME_UPPER;
            else if (value == "SAME_LOWER")
                auto_pad = SAME_LOWER;
            else
                throw TovraLayerInitializeFailed("Unsupported auto_pad parameter.");
        } else if (attributeName == "count_include_pad") {
            count_include_pad = readIntAttribute(attribute, attributeName) != 0;
        } else if (attributeName == "storage_order") {
            if (opset < 8)
                throw TovraLayerInitializeFailed("Unsupported storage_order parameter.");
            storage_order = readIntAttribute(attribute, attributeName) != 0;
        } else if (attributeName == "p") {
            const int p = readIntAttribute(attribute, attributeName);
            if (p == 1)
                mode = L1;
            else if (p == 2)
                mode = L2;
            else
                throw TovraLayerInitializeFailed("Unsupported Lp operation.");
        } else {
            throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Unknown attribute '", attributeName, "' is found.").c_str());
        }
    });
    // Automatic padding computes its own pads, so explicit ones are refused next to it, even if
    // they are all zero.
    if (auto_pad != NOTSET && !pads.empty())
        throw TovraLayerInitializeFailed("Invalid auto_pad/pads combination.");
    // The window code works on contiguous elements, so a dilation is accepted only where it
    // changes nothing.
    for (int d : dilations)
        if (d != 1)
            throw TovraLayerInitializeFailed("Unsupported dilations parameter.");
    count = static_cast<unsigned>(kernel_shape.size());
    if (!strides.empty() && strides.size() != count)
        throw TovraLayerInitializeFailed("Unsupported stride parameter.");
    if (!pads.empty() && (pads.size() % 2 != 0 || pads.size() / 2 != count))
        throw TovraLayerInitializeFailed("Unsupported pads size.");
    // ONNX lists the begins of all axes before the ends: 1, 0, 2, 1 for two axes means begins 1
    // and 0 and ends 2 and 1.
    if (pads.size() == 2 * count && count > 0) {
        for (unsigned i = 0; i < count; ++i) {
            pads_begin.push_back(static_cast<unsigned>(pads[i]));
            pads_end.push_back(static_cast<unsigned>(pads[count + i]));
        }
        // A pad smaller than the kernel lets the first window reach the data: with kernel 3 and
        // pad 2 it spans -2 to 1 and holds element 0.
        for (unsigned i = 0; i < count; ++i)
            if (!isPadSmallerThanKernel(pads_begin[i], kernel_shape[i]) ||
                !isPadSmallerThanKernel(pads_end[i], kernel_shape[i]))
                throw TovraLayerInitializeFailed("Unsupported pads value. Pad should be smaller than kernel.");
    }
    checkWindow(global_pooling, kernel_shape, strides);
}

// Supports exactly two spatial axes, height before width. The general values for pad, kernel and
// stride serve as defaults for the ones given per axis, and pads are the same on both sides.
PoolingLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "pooling_param");
    layer.subtree("pooling_param", [this](const Util::PTree::IPTree& params) {
        params.validate({"pool", "pad", "pad_h", "pad_w", "kernel_size", "kernel_h", "kernel_w", "stride",
                         "stride_h", "stride_w", "global_pooling", "engine"});
        const std::string pool = params.getString("pool", "MAX");
        if (pool == "MAX")
            mode = MAX;
        else if (pool == "AVE")
            mode = AVE;
        else
            throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Unsupport pool method(", pool, ").").c_str());
        const unsigned pad = params.getUInt("pad", 0);
        // A missing kernel size becomes 0, which checkWindow refuses unless the pooling is global.
        const unsigned kernelSize = params.getUInt("kernel_size", 0);
        const unsigned stride = params.getUInt("stride", 1);
        count = 2;
        pads_begin.push_back(params.getUInt("pad_h", pad));
        pads_end.push_back(params.getUInt("pad_h", pad));
        pads_begin.push_back(params.getUInt("pad_w", pad));
        pads_end.push_back(params.getUInt("pad_w", pad));
        kernel_shape.push_back(params.getUInt("kernel_h", kernelSize));
        kernel_shape.push_back(params.getUInt("kernel_w", kernelSize));
        strides.push_back(params.getUInt("stride_h", stride));
        strides.push_back(params.getUInt("stride_w", stride));
        global_pooling = params.getBool("global_pooling", false);
    });
    // Has to follow the subtree callback, which fills the lists and global_pooling.
    checkWindow(global_pooling, kernel_shape, strides);
}

}  // namespace core
}  // namespace tovra
