/*
 * Pads or crops float tensors, either with its own CPU loops or through the DNN module. The
 * builder parses the ONNX attributes and hands them to the new layer; _prepareCpu then reports
 * whether the pad data is present and legal, getOutputShapeSpec derives the output sizes from it,
 * and _validate checks types, modes and shapes. Since the output shape depends on pad values, the
 * shape code relies on a _prepareCpu that returned true. The CPU path first settles empty and
 * unpadded tensors, then runs one of two walks that treat the last two axes as a block of rows and
 * share the blocks among threads.
 */
#include "core/graph/layer/pad_layer.h"

#include <algorithm>
#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string PadLayer::LAYER_TYPE = "Pad";

namespace {

constexpr unsigned UNIT_ELEMENTS = 8192;

// Input position of output position q (relative to the data's start) by
// mirroring without repeating the edge, bouncing with period 2(n - 1).
unsigned reflectIndex(long long q, unsigned n) {
    // With one element there is nothing to mirror, and h below would be 0 and divide by zero. n =
    // 0 ends here as well.
    if (n <= 1)
        return 0;
    // The data mirrors around position 0, so -q and q read the same element and the sign can go.
    const unsigned long long k = q < 0 ? static_cast<unsigned long long>(-q) : static_cast<unsigned long long>(q);
    if (k < n)
        return static_cast<unsigned>(k);
    // h steps lead from one edge to the other, and u counts the whole crossings: after an even
    // number the walk goes up, after an odd number down. For n = 4 and q = -5, k = 5, h = 3, s = 2
    // and u = 1, which gives 3 - 2 = 1.
    const unsigned long long h = n - 1, s = k % h, u = k / h;
    return static_cast<unsigned>(u % 2 == 0 ? s : h - s);
}

// Clamps q to 0..n - 1: with n = 4, q = -2 gives 0 and q = 6 gives 3. n must be at least 1,
// because n - 1 wraps around for 0.
unsigned edgeIndex(long long q, unsigned n) {
    return q < 0 ? 0u : q >= static_cast<long long>(n) ? n - 1 : static_cast<unsigned>(q);
}

unsigned mapIndex(long long q, unsigned n, bool reflect) { return reflect ? reflectIndex(q, n) : edgeIndex(q, n); }

// Outer indices per work unit: at least 8192 output elements each.
int unitOf(size_t inner) {
    // Rounds up, so inner = 3000 gives 11191 / 3000 = 3 indices, or 9000 elements. inner must not
    // be 0; _computeCpu returns on an empty output before it reaches the walks.
    return inner > UNIT_ELEMENTS - 1 ? 1 : static_cast<int>((inner + UNIT_ELEMENTS - 1) / inner);
}

// One output row of constant mode: a copies of v, the c kept elements of
// src starting max(-a, 0) into it, t copies of v.
void constRow(float* dst, const float* src, int a, int t, int c, float v) {
    // A negative a writes no border and instead skips -a source elements. With four input
    // elements, a = 2 and t = -1, c is 3 and the row becomes v v s0 s1 s2.
    const int lead = std::max(a, 0);
    std::fill(dst, dst + lead, v);
    if (c > 0)
        std::memcpy(dst + lead, src + std::max(-a, 0), size_t(c) * sizeof(float));
    std::fill(dst + lead + std::max(c, 0), dst + lead + std::max(c, 0) + std::max(t, 0), v);
}

// One output row of reflect or edge mode from the whole input row src.
void mappedRow(float* dst, const float* src, int a, unsigned m, int c, unsigned n, bool reflect) {
    const unsigned lead = static_cast<unsigned>(std::max(a, 0));
    if (c > 0)
        std::memcpy(dst + lead, src + std::max(-a, 0), size_t(c) * sizeof(float));
    // i - a is the position relative to the first input element, so the mapping turns at the ends
    // of the whole input row, not at the ends of the kept part. With a = 2 and reflect, a row of
    // four starts with src[2], src[1].
    for (unsigned i = 0; i < lead; ++i)
        dst[i] = src[mapIndex(static_cast<long long>(i) - a, n, reflect)];
    for (unsigned i = lead + static_cast<unsigned>(std::max(c, 0)); i < m; ++i)
        dst[i] = src[mapIndex(static_cast<long long>(i) - a, n, reflect)];
}

}  // namespace

PadLayer::PadLayer(Mode mode) : mode(mode) {}

PadLayer::~PadLayer() = default;

// Stores the pads in a blob of the layer's own, as floats, with the begins of all axes first and
// then the ends. The blob is created on the first call and reshaped on later ones; its name and
// instance come from the layer, so both must be set before.
void PadLayer::update_pads(const std::vector<int>& values) {
    if (!pads)
        pads = std::make_shared<Blob>(name + "_pad_internal_pads", instance);
    pads->setShape(Shape(static_cast<unsigned>(values.size())));
    // An empty list leaves a blob of length 0, which _prepareCpu accepts for an input of rank 0
    // alone.
    if (!values.empty()) {
        Tensor& t = pads->toTensor();
        for (size_t i = 0; i < values.size(); ++i)
            t[static_cast<unsigned>(i)] = static_cast<float>(values[i]);
    }
    pads->commit();
    pads->setConstantMode();
}

void PadLayer::update_c_val(float value) {
    if (!c_val)
        c_val = std::make_shared<Blob>(name + "_pad_internal_c_val", instance);
    c_val->setShape(Shape(1u));
    c_val->toTensor()[0] = value;
    c_val->commit();
    c_val->setConstantMode();
}

// Can return null when the pads come as an input; _prepareCpu tests for that before the other
// methods dereference the result.
std::shared_ptr<const Blob> PadLayer::get_pads() const {
    if (pads_as_input)
        return tryGetAt(inputs, 1);
    return pads;
}

std::shared_ptr<const Blob> PadLayer::get_c_val() const {
    if (pads_as_input) {
        // The constant is an optional input. Without it the layer's own blob is used, which the
        // builder sets to 0 for this case.
        std::shared_ptr<const Blob> given = tryGetAt(inputs, 2);
        if (given)
            return given;
    }
    return c_val;
}

// Yields 2R integers for an input of rank R: entry d is the begin pad of axis d and entry R + d
// its end pad.
std::vector<int> PadLayer::padValues() const {
    const std::shared_ptr<const Blob> p = get_pads();
    return ShapeLayers::readInts(*p, p->getShape().len());
}

// True for an empty list too, so an input of rank 0 takes the alias path and does not reach the
// walks, which index axis R - 1.
bool PadLayer::allPadsZero() const {
    const std::shared_ptr<const Blob> p = get_pads();
    const Tensor& t = p->toTensor();
    const unsigned n = p->getShape().len();
    for (unsigned i = 0; i < n; ++i)
        if (!(t[i] == 0.0f))
            return false;
    return true;
}

// Returns false while the pads or the constant are absent or have no data yet, and throws when
// they can't fit the input. Shape errors are raised before the data test, so they show up even
// without values.
bool PadLayer::_prepareCpu() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob> p = get_pads();
    const std::shared_ptr<const Blob> v = get_c_val();
    if (!p || !v)
        return false;
    const std::string type = getLayerType();
    const Shape& in = getFront(inputs)->getShape();
    const unsigned R = in.getDim();
    // Empty pads or constant blobs never hold data: refuse them at once.
    const Shape& ps = p->getShape();
    // An empty pads blob counts as zero entries and fits rank 0 only; otherwise a rank of 4 needs
    // exactly 8 entries.
    if (!ps.isUnsettled() && (ps.isEmpty() ? R != 0 : ps.len() != 2 * R))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Pads count ", ps.isEmpty() ? 0 : ps.len(),
                                                " is not twice the input rank ", R, "."));
    if (!v->getShape().isUnsettled() && v->getShape().isEmpty())
        throw TovraInvalidLayer(name, type, "Constant value input holds no element.");
    if (!p->hasData() || !v->hasData())
        return false;
    const std::vector<int> values = padValues();
    for (unsigned d = 0; d < R; ++d) {
        // Taken as long long, so that negating or adding int pads can't overflow.
        const long long n = in.toVecShape()[d], b = values[d], e = values[R + d];
        if (-b > n || -e > n)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Negative pad removes more than the ", n, " elements of axis ", d,
                                                    "."));
        // Each pad may pass the test above and both together still cut too much: n = 5 with pads
        // -3 and -3 leaves -1. A sum of exactly 0 is allowed and gives an empty axis.
        if (n + b + e < 0)
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Pads make axis ", d, " negative."));
    }
    return true;
}

// Reads the pad values, not just their shape, and therefore needs a _prepareCpu that returned
// true. An axis of 5 with pads 2 and -1 becomes 6.
std::vector<LayerBase::BlobSpec> PadLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    const unsigned R = in.getDim();
    if (R == 0)
        return {BlobSpec(in, input->getDatatype())};
    const std::vector<int> values = padValues();
    std::vector<int64_t> sizes(R);
    for (unsigned d = 0; d < R; ++d)
        sizes[d] = int64_t(in.toVecShape()[d]) + values[d] + values[R + d];
    return {BlobSpec(TensorUtil::checked_shape(sizes, name, getLayerType()), input->getDatatype())};
}

void PadLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    // With pads as input the constant must share the input's datatype, while the pads are int64;
    // an absent blob is not checked here.
    if (pads_as_input) {
        const std::shared_ptr<const Blob> p = tryGetAt(inputs, 1);
        if (p && p->getDatatype() != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                    " but actual is ", Util::to_string(p->getDatatype()), " ."));
        const std::shared_ptr<const Blob> v = tryGetAt(inputs, 2);
        if (v && v->getDatatype() != input->getDatatype())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ",
                                                    Util::to_string(input->getDatatype()), " but actual is ",
                                                    Util::to_string(v->getDatatype()), " ."));
    } else if (inputs.size() != 1 || outputs.size() != 1) {
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    }
    const Shape& in = input->getShape();
    const unsigned R = in.getDim();
    const Shape out = getOutputShapeSpec().front().shape;
    if (mode != CONSTANT) {
        const std::string modeName = mode == REFLECT ? "reflect" : "edge";
        const std::shared_ptr<const Blob> p = get_pads();
        const Tensor& t = p->toTensor();
        // An axis of size 0 offers no element to mirror or repeat, so any pad on it is refused in
        // these modes, even one that would be legal for a constant border.
        for (unsigned d = 0; d < R; ++d)
            if (in.toVecShape()[d] == 0 && (!(t[d] == 0.0f) || !(t[R + d] == 0.0f)))
                throw TovraInvalidLayer(name, type,
                                        "Cannot execute " + modeName + " mode pad for axis with size 0.");
        const std::vector<int> values = padValues();
        for (unsigned d = 0; d < R; ++d) {
            // kept counts the input elements left after negative pads alone. For n = 3 with pads
            // -3 and 2 it is 0 while the output has 2 elements, which is refused; an axis that
            // ends up empty passes.
            const long long kept =
                static_cast<long long>(in.toVecShape()[d]) + std::min(values[d], 0) + std::min(values[R + d], 0);
            if (kept <= 0 && out.toVecShape()[d] > 0)
                throw TovraInvalidLayer(name, type,
                                        "Cannot execute " + modeName + " mode pad for axis that keeps no element.");
        }
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != out)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Copies the kept part of the input and writes the constant around it in one pass over the output.
// The walk runs over kept blocks of the last two axes, and the gaps between them in the output are
// filled along the way.
void PadLayer::padConst(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends,
                        float value) {
    const unsigned R = out.shape.getDim();
    const std::vector<unsigned>& m = out.shape.toVecShape();
    const std::vector<unsigned>& n = in.shape.toVecShape();
    std::vector<long long> kept(R);
    for (unsigned d = 0; d < R; ++d)
        kept[d] = static_cast<long long>(m[d]) - std::max(begins[d], 0) - std::max(ends[d], 0);
    float* y = out.data.get();
    const float* x = in.data.get();
    const int a = begins[R - 1], t = ends[R - 1], c = static_cast<int>(kept[R - 1]);
    if (R == 1) {
        constRow(y, x, a, t, c, value);
        return;
    }
    long long outer = 1;
    for (unsigned d = 0; d + 2 < R; ++d)
        outer *= std::max(kept[d], 0LL);
    const size_t total = out.shape.len();
    // Some outer axis keeps nothing, so the whole output is border. Returning here also keeps
    // offsets from dividing by a kept size of 0.
    if (outer == 0) {
        std::fill(y, y + total, value);
        return;
    }
    const size_t rowOut = m[R - 1], rowIn = n[R - 1];
    const size_t block = size_t(m[R - 2]) * rowOut;
    const int b2 = begins[R - 2], e2 = ends[R - 2];
    const long long k2 = std::max(kept[R - 2], 0LL);
    // Splits o into one digit per outer axis, the last of them fastest, with kept as the radix.
    // Negative begins shift the input side and positive ones the output side, so ascending o gives
    // ascending output offsets.
    auto offsets = [&](long long o, size_t& inOff, size_t& outOff) {
        inOff = 0;
        outOff = 0;
        for (int d = static_cast<int>(R) - 3; d >= 0; --d) {
            const long long digit = o % kept[d];
            o /= kept[d];
            inOff += size_t(digit + std::max(-begins[d], 0)) * in.shape.getStride(d);
            outOff += size_t(digit + std::max(begins[d], 0)) * out.shape.getStride(d);
        }
    };
    ShapeLayers::parallelFor(instance, static_cast<int>(outer), unitOf(block), [&](int first, int last) {
        size_t pos = 0, inOff = 0, outOff = 0;
        // A task starts at the end of the block before its first one and fills the gap from there.
        // Neighbouring tasks thus cover the output without overlap and need no locking.
        if (first > 0) {
            offsets(first - 1, inOff, outOff);
            pos = outOff + block;
        }
        for (int o = first; o < last; ++o) {
            offsets(o, inOff, outOff);
            std::fill(y + pos, y + outOff, value);
            float* row = y + outOff;
            const size_t topRows = static_cast<size_t>(std::max(b2, 0));
            std::fill(row, row + topRows * rowOut, value);
            row += topRows * rowOut;
            const float* src = x + inOff + size_t(std::max(-b2, 0)) * rowIn;
            for (long long j = 0; j < k2; ++j, row += rowOut, src += rowIn)
                constRow(row, src, a, t, c, value);
            const size_t bottomRows = static_cast<size_t>(std::max(e2, 0));
            std::fill(row, row + bottomRows * rowOut, value);
            pos = outOff + block;
        }
        // Just the task holding the last block fills the border behind it.
        if (last == outer)
            std::fill(y + pos, y + total, value);
    });
}

// Fills border positions from mapped input positions. The outer loop covers output blocks, not
// kept ones, so each task writes whole blocks of its own and no separate gap filling is needed.
void PadLayer::padMapped(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends,
                         bool reflect) {
    const unsigned R = out.shape.getDim();
    const std::vector<unsigned>& m = out.shape.toVecShape();
    const std::vector<unsigned>& n = in.shape.toVecShape();
    float* y = out.data.get();
    const float* x = in.data.get();
    const int a = begins[R - 1];
    const int c = static_cast<int>(static_cast<long long>(n[R - 1]) + std::min(a, 0) + std::min(ends[R - 1], 0));
    if (R == 1) {
        mappedRow(y, x, a, m[0], c, n[0], reflect);
        return;
    }
    long long outer = 1;
    for (unsigned d = 0; d + 2 < R; ++d)
        outer *= m[d];
    const size_t rowOut = m[R - 1], rowIn = n[R - 1];
    const size_t block = size_t(m[R - 2]) * rowOut;
    const int b2 = begins[R - 2];
    const unsigned n2 = n[R - 2], m2 = m[R - 2];
    // skip input rows are cut off at the front, top border rows precede the data in the output,
    // and f rows are kept between the borders.
    const unsigned skip = static_cast<unsigned>(std::max(-b2, 0));
    const unsigned top = static_cast<unsigned>(std::max(b2, 0));
    const unsigned f = static_cast<unsigned>(static_cast<long long>(n2) + std::min(b2, 0) + std::min(ends[R - 2], 0));
    ShapeLayers::parallelFor(instance, static_cast<int>(outer), unitOf(block), [&](int first, int last) {
        for (int o = first; o < last; ++o) {
            size_t inOff = 0, outOff = 0;
            long long rest = o;
            for (int d = static_cast<int>(R) - 3; d >= 0; --d) {
                const long long digit = rest % m[d];
                rest /= m[d];
                // Inside the kept range the mapping returns the position itself, so kept and
                // border blocks share this line.
                inOff += size_t(mapIndex(digit - begins[d], n[d], reflect)) * in.shape.getStride(d);
                outOff += size_t(digit) * out.shape.getStride(d);
            }
            float* dst = y + outOff;
            const float* src = x + inOff;
            // The kept rows have to be finished first, because the border loop below copies from
            // them.
            for (unsigned j = 0; j < f; ++j)
                mappedRow(dst + (top + j) * rowOut, src + size_t(skip + j) * rowIn, a, m[R - 1], c, rowIn, reflect);
            for (unsigned i = 0; i < m2; ++i) {
                if (i >= top && i < top + f)
                    continue;
                const unsigned s = mapIndex(static_cast<long long>(i) - b2, n2, reflect);
                // A finished output row can be reused if its source row was kept. With n2 = 3, b2
                // = -2, an end pad of 2 and reflect, skip is 2 and i = 1 maps to s = 1, a row that
                // was cut off, so it is built from the input.
                if (s >= skip && s < skip + f)
                    std::memcpy(dst + i * rowOut, dst + (top + s - skip) * rowOut, rowOut * sizeof(float));
                else
                    mappedRow(dst + i * rowOut, src + size_t(s) * rowIn, a, m[R - 1], c, rowIn, reflect);
            }
        }
    });
}

void PadLayer::padReflect(Tensor& out, const Tensor& in, const std::vector<int>& begins,
                          const std::vector<int>& ends) {
    padMapped(out, in, begins, ends, true);
}

void PadLayer::padEdge(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends) {
    padMapped(out, in, begins, ends, false);
}

// The order of the shortcuts matters: an empty output has nothing to write, an empty input has
// nothing to read, and the walks after them may count on at least one element on both sides.
void PadLayer::_computeCpu() {
    const Shape out = getOutputShapeSpec().front().shape;
    const float v = get_c_val()->toTensor()[0];
    const std::shared_ptr<Blob>& output = getFront(outputs);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (out.isEmpty()) {
        output->setEmpty(out);
        return;
    }
    // Reached in constant mode, since _validate refuses to pad an axis of size 0 in the other
    // modes.
    if (input->getShape().isEmpty()) {
        output->toTensor().fill(v);
        return;
    }
    if (allPadsZero()) {
        output->referenceFrom(input);
        return;
    }
    const std::vector<int> values = padValues();
    // _prepareCpu has checked that the list holds two entries per input axis, so half its length
    // is the rank.
    const size_t R = values.size() / 2;
    const std::vector<int> begins(values.begin(), values.begin() + R), ends(values.begin() + R, values.end());
    Tensor& y = output->toTensor();
    const Tensor& x = input->toTensor();
    switch (mode) {
    case CONSTANT: padConst(y, x, begins, ends, v); break;
    case REFLECT: padReflect(y, x, begins, ends); break;
    case EDGE: padEdge(y, x, begins, ends); break;
    }
}

bool PadLayer::isDnnLayerAvailable() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *input))
        return false;
    const Shape& in = input->getShape();
    if (in.isEmpty() || in.getDim() > 4)
        return false;
    // Tensors of up to 15 elements stay on the CPU unless their primary view already is the DNN
    // one.
    if (in.len() <= 15 && !input->primaryViewIsDnn())
        return false;
    // Pads that cut an axis to nothing leave no device memory to write.
    const Shape out = getOutputShapeSpec().front().shape;
    if (out.isEmpty())
        return false;
    return getDnn()->canExecutePad(getFront(outputs)->getDnnMemorySpecFromShape(out), input->getDnnMemorySpec(),
                                   get_pads()->getDnnMemorySpec(), get_c_val()->getDnnMemorySpec(),
                                   static_cast<int>(mode));
}

// Keeps the current handle if it is available for these four memories and creates one otherwise.
// The list must name the same memories as the create call.
void PadLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input, const DnnMemory& padsMemory,
                        const DnnMemory& cValMemory) {
    const MemoryList list{output.memory, input.memory, padsMemory.memory, cValMemory.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createPadHandle(output.memory, input.memory, padsMemory.memory, cValMemory.memory,
                                           static_cast<int>(mode)),
                 list);
}

void PadLayer::_computeDnn() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    // The alias needs no device work, so this test comes before any memory or handle is requested.
    if (allPadsZero()) {
        getFront(outputs)->referenceFrom(input);
        return;
    }
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& in = input->toDnnMemory();
    const DnnMemory& p = get_pads()->toDnnMemory();
    const DnnMemory& v = get_c_val()->toDnnMemory();
    dnnAlloc(out, in, p, v);
    getDnn()->pad(getDnnHandle());
}

PadLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 2, 17);
    // From opset 11 on, create leaves the parsed pads and value unused and the layer reads its
    // inputs instead.
    pads_as_input = opset > 10;
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "pads") {
            const std::vector<int> given = attribute.getInts("ints");
            // Begins and ends come in pairs, and ten entries cover at most five axes.
            if (given.size() % 2 != 0 || given.size() > 10)
                throw TovraLayerInitializeFailed("Unexpected attribute(pad) count.");
            pads.insert(pads.end(), given.begin(), given.end());
        } else if (attributeName == "mode") {
            const std::string text = attribute.getString("s", "");
            if (text == "constant")
                mode = CONSTANT;
            else if (text == "reflect")
                mode = REFLECT;
            else if (text == "edge")
                mode = EDGE;
            else
                throw TovraLayerInitializeFailed(("Unexpected attribute(mode). value:" + text).c_str());
        } else if (attributeName == "value") {
            value = attribute.getFloat("f", 0.0f);
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> PadLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                         const std::weak_ptr<TovraInstance>& instance) const {
    const bool asInput = pads_as_input;
    const float constant = value;
    const std::vector<int> given = pads;
    // The callback captures copies and so does not depend on the builder. It runs the update
    // methods on the layer, which take the blob names and the instance from there.
    return fillLayerWithBlobLists<PadLayer>(std::make_shared<PadLayer>(mode), blobs, instance,
                                            [asInput, constant, given](PadLayer* layer) {
                                                layer->pads_as_input = asInput;
                                                if (asInput) {
                                                    layer->update_c_val(0.0f);
                                                } else {
                                                    layer->update_c_val(constant);
                                                    layer->update_pads(given);
                                                }
                                            });
}

}  // namespace core
}  // namespace tovra
