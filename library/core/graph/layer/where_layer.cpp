/*
 * Picks each output element from one of two inputs according to a condition, with all three
 * broadcast together. On the CPU, _computeCpu turns the shapes into strides, merges axes that can
 * be walked as one and selects row by row, splitting large outputs among threads. On the DNN side,
 * isDnnLayerAvailable decides whether the shapes are supported, and _computeDnn obtains a handle
 * through dnnAlloc before executing. Both paths rely on the output shape that _validate checks
 * against the broadcast shape.
 */
#include "core/graph/layer/where_layer.h"

#include <algorithm>
#include <cstdint>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string WhereLayer::LAYER_TYPE = "Where";

namespace {

// One output row: input 1 where the condition exceeds 0.5 (NaN does not),
// input 2 elsewhere. Last-axis strides are 0 (broadcast) or 1, fixed per
// instance; both values are read, so that the choice is a select of bits
// that the compiler can vectorise.
template <unsigned SC, unsigned SX, unsigned SY>
void selectRow(float* __restrict o, const float* __restrict c, const float* __restrict x,
               const float* __restrict y, unsigned n) {
    for (unsigned k = 0; k < n; ++k) {
        // The strides are compile-time constants: with 0 the whole row reads the same element,
        // with 1 it steps along.
        const float a = x[size_t(k) * SX], b = y[size_t(k) * SY];
        o[k] = c[size_t(k) * SC] > 0.5f ? a : b;
    }
}

using SelectRow = void (*)(float*, const float*, const float*, const float*, unsigned);

// The three strides form a 3-bit index, the condition's being the highest bit, and the table must
// keep that order. Strides 1, 0, 1 give entry 5, which is selectRow<1, 0, 1>. A stride other than
// 0 or 1 would index wrongly.
SelectRow selectRowFor(unsigned sc, unsigned sx, unsigned sy) {
    static const SelectRow rows[8] = {selectRow<0, 0, 0>, selectRow<0, 0, 1>, selectRow<0, 1, 0>,
                                      selectRow<0, 1, 1>, selectRow<1, 0, 0>, selectRow<1, 0, 1>,
                                      selectRow<1, 1, 0>, selectRow<1, 1, 1>};
    return rows[(sc << 2) | (sx << 1) | sy];
}

}  // namespace

WhereLayer::~WhereLayer() = default;

std::vector<LayerBase::BlobSpec> WhereLayer::getOutputShapeSpec() {
    // The datatype comes from input 1, as input 0 is the boolean condition.
    return {BlobSpec(createBroadcastedShape(inputs, false), getAt(inputs, 1)->getDatatype())};
}

void WhereLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 3 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const std::shared_ptr<const Blob> condition = tryGetAt(inputs, 0);
    if (condition && condition->getDatatype() != Util::Protobufmodel::BOOL)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is bool, but actual is ",
                                                Util::to_string(condition->getDatatype()), " ."));
    const std::shared_ptr<const Blob> x = tryGetAt(inputs, 1);
    const std::shared_ptr<const Blob> y = tryGetAt(inputs, 2);
    if (x && y && x->getDatatype() != y->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ",
                                                Util::to_string(x->getDatatype()), " but actual is ",
                                                Util::to_string(y->getDatatype()), " ."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void WhereLayer::_computeCpu() {
    Tensor& outTensor = getFront(outputs)->toTensor();
    const Shape& os = outTensor.shape;
    const float* src[3];
    for (unsigned i = 0; i < 3; ++i)
        src[i] = getAt(inputs, i)->toTensor().data.get();
    float* out = outTensor.data.get();
    const unsigned r = os.getDim();
    // A scalar output has no axis to take strides from.
    if (r == 0) {
        out[0] = src[0][0] > 0.5f ? src[1][0] : src[2][0];
        return;
    }
    std::vector<unsigned> zs[3];
    for (unsigned i = 0; i < 3; ++i) {
        // Extending each input to the output's rank makes index j mean the same axis for all
        // three.
        const Shape ext = getAt(inputs, i)->getShape().getExtendedShape(r);
        for (unsigned j = 0; j < r; ++j)
            zs[i].push_back(ext.getZeroStride(static_cast<int>(j)));
    }
    const std::vector<unsigned> osz = os.toVecShape();
    // The output's axes merged wherever every input steps over the pair as
    // over one axis (contiguous, or broadcast over both), axes of size 1
    // dropped: without broadcasting the whole output is one row.
    std::vector<unsigned> sizes, strides[3];
    // Take output (2,3,4) with a full condition of strides 12, 4, 1 and an x of shape (1,1,4) with
    // strides 0, 0, 1. Axes 0 and 1 merge, since 12 = 4 * 3 and 0 = 0 * 3. Axis 2 does not, since
    // x has 0 against 1 * 4. What remains is 6 rows of 4.
    for (unsigned j = 0; j < r; ++j) {
        if (osz[j] == 1)
            continue;
        bool merges = !sizes.empty();
        for (unsigned i = 0; i < 3 && merges; ++i) {
            // Held in 64 bits so that the product with the axis size is not cut to 32.
            const uint64_t outer = strides[i].back(), inner = zs[i][j];
            merges = outer == inner * osz[j];
        }
        if (merges) {
            // The merged axis steps as the inner one did, so it takes over the inner strides.
            sizes.back() *= osz[j];
            for (unsigned i = 0; i < 3; ++i)
                strides[i].back() = zs[i][j];
        } else {
            sizes.push_back(osz[j]);
            for (unsigned i = 0; i < 3; ++i)
                strides[i].push_back(zs[i][j]);
        }
    }
    const size_t total = os.len();
    // Must return before span, which divides by the axis sizes.
    if (total == 0)
        return;
    // Every axis had size 1, so there is one element and no last axis for the code below to index.
    if (sizes.empty()) {
        out[0] = src[0][0] > 0.5f ? src[1][0] : src[2][0];
        return;
    }
    const size_t depth = sizes.size() - 1;
    const unsigned inner = sizes[depth];
    // Axes behind the last kept one all have size 1, so each input either repeats there or lies
    // contiguous, which gives the 0 or 1 that the table needs.
    const SelectRow select = selectRowFor(strides[0][depth], strides[1][depth], strides[2][depth]);
    // Output elements [b, e): the coordinates of b's row once, then rows
    // counted up, the first and last possibly in part.
    auto span = [&](size_t b, size_t e) {
        std::vector<unsigned> idx(depth, 0);
        size_t oc = 0, ox = 0, oy = 0;
        size_t row = b / inner;
        // Splits the row number into coordinates, last outer axis first. With sizes (2,3,4) and b
        // = 17, row 4 and column 1 result, and row 4 becomes coordinates (1,1).
        for (size_t j = depth; j-- > 0;) {
            idx[j] = static_cast<unsigned>(row % sizes[j]);
            row /= sizes[j];
            oc += size_t(idx[j]) * strides[0][j];
            ox += size_t(idx[j]) * strides[1][j];
            oy += size_t(idx[j]) * strides[2][j];
        }
        size_t col = b % inner;
        for (size_t pos = b; pos < e;) {
            // A piece ends at the end of its row or of the range, whichever comes first.
            const unsigned n = static_cast<unsigned>(std::min<size_t>(inner - col, e - pos));
            select(out + pos, src[0] + oc + col * strides[0][depth], src[1] + ox + col * strides[1][depth],
                   src[2] + oy + col * strides[2][depth], n);
            pos += n;
            // Only the first row can begin part way in.
            col = 0;
            // Counts up like an odometer: step the last outer axis, and if it overflows, take back
            // all its steps, set it to 0 and carry to the axis before. The offsets thus follow the
            // coordinates without being recomputed for each row.
            for (size_t j = depth; j-- > 0;) {
                oc += strides[0][j];
                ox += strides[1][j];
                oy += strides[2][j];
                if (++idx[j] < sizes[j])
                    break;
                oc -= size_t(sizes[j]) * strides[0][j];
                ox -= size_t(sizes[j]) * strides[1][j];
                oy -= size_t(sizes[j]) * strides[2][j];
                idx[j] = 0;
            }
        }
    };
    // Units of 16384 output elements (64 KiB, whole cache lines), so threads
    // never write the same line and small outputs stay on this thread.
    constexpr size_t kUnit = 16384;
    // Rounded up, so a partial unit counts: 40000 elements make 3 units.
    const size_t units = (total + kUnit - 1) / kUnit;
    if (units <= 1)
        span(0, total);
    else
        ShapeLayers::parallelFor(instance, static_cast<int>(units), 1, [&](int first, int last) {
            // The last unit is cut at the end of the output: for 40000 elements it covers 32768 up
            // to 40000.
            span(size_t(first) * kUnit, std::min(size_t(last) * kUnit, total));
        });
}

// The DNN library is asked first, then outputs of more than four axes are restricted further. The
// checks use the computed output shape, not the one stored in the output blob.
bool WhereLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    if (!getDnn()->canExecuteWhere(getFront(outputs)->getDnnMemorySpecFromShape(out), getAt(inputs, 0)->getDnnMemorySpec(),
                                   getAt(inputs, 1)->getDnnMemorySpec(), getAt(inputs, 2)->getDnnMemorySpec()))
        return false;
    const unsigned t = out.getDim();
    if (t <= 4)
        return true;
    if (out.getOuterSize(static_cast<int>(t - 4)) == 1)
        return true;
    for (unsigned i = 0; i < 3; ++i) {
        const Shape ext = getAt(inputs, i)->getShape().getExtendedShape(t);
        // Covers all but the last three axes, where each input must match the output exactly. With
        // five axes, 0 and 1 must match, and broadcasting is allowed in 2, 3 and 4 only.
        for (unsigned j = 0; j + 3 < t; ++j)
            if (ext.get(static_cast<int>(j)) != out.get(static_cast<int>(j)))
                return false;
    }
    return true;
}

void WhereLayer::dnnAlloc() {
    for (const auto& input : inputs)
        if (input->isConstant())
            input->toDnnMemory();
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& c = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& x = getAt(inputs, 1)->toDnnMemory();
    const DnnMemory& y = getAt(inputs, 2)->toDnnMemory();
    // The handle is bound to these four memories. It is kept while isDnnHandleAvailable accepts
    // the list, and otherwise replaced by one stored with the new list.
    const MemoryList list{out.memory, c.memory, x.memory, y.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createWhereHandle(out.memory, c.memory, x.memory, y.memory), list);
}

// Refuses to run when no input has its primary view in DNN memory. The test must come before
// dnnAlloc, which calls toDnnMemory on every input.
void WhereLayer::_computeDnn() {
    bool anyOnDnn = false;
    for (unsigned i = 0; i < 3; ++i)
        anyOnDnn = anyOnDnn || getAt(inputs, i)->primaryViewIsDnn();
    if (!anyOnDnn)
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER_TYPE,
                                                       "Force execution on cpu due to all input blob is cpu memory.");
    dnnAlloc();
    getDnn()->where(getDnnHandle());
}

WhereLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        // The operator takes no attributes, so whichever one is found is an error.
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> WhereLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<WhereLayer>(std::make_shared<WhereLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
