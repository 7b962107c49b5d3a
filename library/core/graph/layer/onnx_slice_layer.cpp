/*
 * Cuts a strided box out of a tensor, for ONNX Slice and for Caffe Crop. _prepareCpu picks one of
 * three ways to resolve the request, and each leaves a start, end and step for every axis in
 * slice_starts, slice_ends and slice_steps. getOutputShapeSpec, the CPU copy and the accelerator
 * path all read those lists, so preparation has to succeed before any of them. On the CPU a slice
 * that takes everything becomes a reference to the input; otherwise setup_copy_param fills the
 * shared copy fields and proc_copy reads them from the pool's workers.
 */
#include "core/graph/layer/onnx_slice_layer.h"

#include <algorithm>
#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using TensorUtil::Shape;

const std::string OnnxSliceLayer::LAYER_TYPE = "Slice";

// The three lists have the same type and come in the order axes, ends, starts, so a swapped pair
// would compile without complaint.
OnnxSliceLayer::OnnxSliceLayer(const std::vector<int>& given_axes, const std::vector<int>& given_ends,
                               const std::vector<int>& given_starts, unsigned slice_version, LayerType type)
    : given_axes(given_axes), given_ends(given_ends), given_starts(given_starts), slice_version(slice_version),
      layer_type(type) {}

OnnxSliceLayer::~OnnxSliceLayer() = default;

// Starts from the whole input, 0 to n in steps of 1, so axes that the request does not name are
// kept complete.
void OnnxSliceLayer::resetAxes(const Shape& in) {
    rank = in.getDim();
    slice_starts.assign(rank, 0);
    slice_steps.assign(rank, 1);
    slice_ends.resize(rank);
    for (unsigned k = 0; k < rank; ++k)
        slice_ends[k] = static_cast<int>(in.toVecShape()[k]);
}

// The accelerator handle was built from the previous starts and steps, and dnnAlloc compares only
// memories, so it has to be released here or a stale slice would be reused.
void OnnxSliceLayer::finishResolution(const Shape& in) {
    releaseDnnHandle();
    prepared = true;
    prepared_shape = in;
}

bool OnnxSliceLayer::prepare_with_attribute() {
    const Shape& in = getFront(inputs)->getShape();
    // The request is fixed by attributes, so the input shape alone decides whether the earlier
    // result still holds.
    if (prepared && in == prepared_shape)
        return true;
    // Nothing can be resolved yet. prepared is left as it is, and getOutputShapeSpec answers with
    // an empty shape for the same condition.
    if (in.getDim() == 0 && in.isEmpty())
        return true;
    const std::string type = getLayerType();
    const int R = static_cast<int>(in.getDim());
    if (given_starts.size() != given_ends.size())
        throw TovraInvalidLayer(name, type, "Unacceptable attribute. [ elements count of starts/ends ]");
    if (static_cast<size_t>(R) < given_starts.size())
        throw TovraInvalidLayer(name, type, "Unacceptable attribute. [ elements count of starts is overinput rank ] ");
    resetAxes(in);
    if (!given_axes.empty() && given_axes.size() != given_ends.size())
        throw TovraInvalidLayer(name, type, "Unacceptable attribute. [ elements count of axes/ends ]");
    for (size_t i = 0; i < given_starts.size(); ++i) {
        // Without a list of axes, entry i applies to axis i. If an axis is named twice, the later
        // entry overwrites the earlier one.
        int a = given_axes.empty() ? static_cast<int>(i) : given_axes[i];
        if (a < -R || a >= R)
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", a, " is not in range(", -R, "..", R - 1, ")."));
        if (a < 0)
            a += R;
        const int64_t n = in.toVecShape()[a];
        // Held in 64 bits so that adding n cannot overflow, and clamped to 0..n before narrowing.
        // With n = 5, start -3 becomes 2 and end 100 becomes 5, leaving three elements; start -9
        // becomes -4 and then 0.
        int64_t s = given_starts[i], e = given_ends[i];
        if (s < 0)
            s += n;
        if (e < 0)
            e += n;
        slice_starts[a] = static_cast<int>(s < 0 ? 0 : s > n ? n : s);
        slice_ends[a] = static_cast<int>(e < 0 ? 0 : e > n ? n : e);
        slice_steps[a] = 1;
    }
    finishResolution(in);
    return true;
}

// The same resolution for requests that arrive as tensors, with steps. It returns false while a
// needed input has no data yet, so the caller has to try again later.
bool OnnxSliceLayer::prepare_with_input() {
    const Shape& in = getFront(inputs)->getShape();
    // The input shape is not enough here: the earlier result is kept only if starts, ends, axes
    // and steps are all constant.
    if (prepared && isAllConstant(inputs, {1, 2, 3, 4}) && in == prepared_shape)
        return true;
    if (in.getDim() == 0 && in.isEmpty())
        return true;
    const std::string type = getLayerType();
    const int R = static_cast<int>(in.getDim());
    resetAxes(in);
    const std::shared_ptr<const Blob>& startsBlob = getAt(inputs, 1);
    const std::shared_ptr<const Blob>& endsBlob = getAt(inputs, 2);
    if (!startsBlob->hasData() || !endsBlob->hasData())
        return false;
    const Tensor& starts = startsBlob->toTensor();
    const Tensor& ends = endsBlob->toTensor();
    const unsigned m = starts.shape.get(-1);
    // A start list may be a vector or a scalar, with no more entries than the input has axes.
    if (starts.shape.getDim() > 1 || m > static_cast<unsigned>(R))
        throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ inputs:1 ] ");
    if (ends.shape.get(-1) != m)
        throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ shape mismatch [1:2] ] ");
    const std::shared_ptr<const Blob> axesBlob = tryGetAt(inputs, 3);
    const std::shared_ptr<const Blob> stepsBlob = tryGetAt(inputs, 4);
    // Axes and steps may be absent, which means defaults; present but without data means waiting.
    if ((axesBlob && !axesBlob->hasData()) || (stepsBlob && !stepsBlob->hasData()))
        return false;
    std::vector<int> axes(m), steps(m, 1);
    if (axesBlob) {
        if (axesBlob->toTensor().shape.get(-1) != m)
            throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ shape mismatch [1:3] ] ");
        axes = ShapeLayers::readInts(*axesBlob, m);
    } else {
        for (unsigned i = 0; i < m; ++i)
            axes[i] = static_cast<int>(i);
    }
    if (stepsBlob) {
        if (stepsBlob->toTensor().shape.get(-1) != m)
            throw TovraInvalidLayer(name, type, "Unacceptable input shape. [ shape mismatch [1:4] ] ");
        steps = ShapeLayers::readInts(*stepsBlob, m);
    }
    for (unsigned i = 0; i < m; ++i) {
        int a = axes[i];
        if (a < -R || a >= R)
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", a, " is not in range(", -R, "..", R - 1, ")."));
        if (a < 0)
            a += R;
        const int t = steps[i];
        slice_steps[a] = t;
        if (t == 0)
            throw TovraInvalidLayer(name, type, "Value of steps cannot be zero.");
        const unsigned n = in.toVecShape()[a];
        // A zero-sized axis has no last index to clamp to: for a negative step the limit n - 1
        // would be -1. The range 0 to 0 gives a size of zero for either sign of the step.
        if (n == 0) {
            slice_starts[a] = 0;
            slice_ends[a] = 0;
            continue;
        }
        // Starts and ends are read as floats, so the clamping is done in float as well. Huge end
        // values, often used for "to the end", are cut to n before any conversion to int.
        const float nf = static_cast<float>(n);
        float s = starts[i];
        if (s < 0)
            s = s + nf;
        if (s < 0) {
            slice_starts[a] = 0;
        } else {
            // Walking backwards begins at the last valid index, so with n = 5 a start of 100
            // becomes 4 for a negative step and 5 for a positive one.
            const float top = t < 0 ? nf - 1 : nf;
            slice_starts[a] = s > top ? static_cast<int>(top) : ShapeLayers::truncToInt(s);
        }
        float e = ends[i];
        if (e < 0)
            e = e + nf;
        // A backward end may be -1, meaning one place before index 0, since the end itself is
        // excluded. With n = 5, step -1, start -1 and end -6, the range is 4 down to -1 and all
        // five elements are taken. Clamping to 0 would lose the first element.
        if (t < 0)
            slice_ends[a] = e > nf ? static_cast<int>(n) : e < 0 ? -1 : ShapeLayers::truncToInt(e);
        else
            slice_ends[a] = e < 0 ? 0 : e > nf ? static_cast<int>(n) : ShapeLayers::truncToInt(e);
    }
    finishResolution(in);
    return true;
}

// Axes from c on take the reference's sizes, shifted by the offsets; axes before c keep the
// data's. With data {1, 3, 8, 8}, reference {1, 3, 6, 6}, axis 2 and one offset of 1, the starts
// are {0, 0, 1, 1} and the ends {1, 3, 7, 7}.
bool OnnxSliceLayer::prepare_caffe_crop() {
    const std::string type = getLayerType();
    const Shape& data = getFront(inputs)->getShape();
    const Shape& reference = getAt(inputs, 1)->getShape();
    const unsigned R = reference.getDim();
    if (data.getDim() != R)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Crop input rank ", data.getDim(), " differs from reference rank ", R,
                                                "."));
    rank = R;
    slice_starts.assign(R, 0);
    slice_steps.assign(R, 1);
    slice_ends.assign(R, 0);
    int c = given_axes.empty() ? 2 : given_axes[0];
    if (c < 0)
        c += static_cast<int>(R);
    // The cast turns an axis that is still negative into a huge number, so one test covers both
    // ends of the range.
    if (static_cast<unsigned>(c) >= R)
        throw TovraInvalidLayer(name, type, "axis must be smaller than dim");
    if (given_starts.size() + static_cast<unsigned>(c) > R)
        throw TovraInvalidLayer(name, type, "offset.size() + axis must be less than or equal to dim");
    for (unsigned k = 0; k < R; ++k) {
        slice_ends[k] = static_cast<int>(reference.get(static_cast<int>(k)));
        if (data.get(static_cast<int>(k)) < reference.get(static_cast<int>(k)))
            throw TovraInvalidLayer(name, type, "Unacceptable range");
    }
    for (int k = 0; k < c; ++k)
        slice_ends[k] = static_cast<int>(data.get(k));
    // Moves start and end together, which keeps the length equal to the reference. The sums are
    // made in 64 bits so that a large offset is refused and does not wrap round.
    auto shift = [&](unsigned k, int offset) {
        const int64_t start = int64_t(slice_starts[k]) + offset, end = int64_t(slice_ends[k]) + offset;
        if (offset < 0 || end > data.get(static_cast<int>(k)))
            throw TovraInvalidLayer(name, type, "Unacceptable range");
        slice_starts[k] = static_cast<int>(start);
        slice_ends[k] = static_cast<int>(end);
    };
    // A single offset applies to every cropped axis. Otherwise the offsets are matched to the axes
    // from c on, and axes left without one keep a start of 0.
    if (given_starts.size() == 1) {
        for (unsigned k = static_cast<unsigned>(c); k < R; ++k)
            shift(k, given_starts[0]);
    } else {
        for (size_t j = 0; j < given_starts.size(); ++j)
            shift(static_cast<unsigned>(c) + static_cast<unsigned>(j), given_starts[j]);
    }
    return true;
}

// Crop is tested first because its builder passes slice_version 0, which would otherwise fall into
// the attribute branch.
bool OnnxSliceLayer::_prepareCpu() {
    ShapeLayers::requireFirstInput(*this);
    if (layer_type == CaffeCrop)
        return prepare_caffe_crop();
    if (slice_version <= 9)
        return prepare_with_attribute();
    return prepare_with_input();
}

// Attributes and Crop depend on nothing but shapes and fixed settings. For the tensor form, one
// present input after the first that is not constant is enough to need a new resolution.
bool OnnxSliceLayer::keepsPreparation() const {
    if (layer_type == CaffeCrop || slice_version <= 9)
        return true;
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && !inputs[i]->isConstant())
            return false;
    return true;
}

// Each list is preceded by its length. Without it, {1}, {2, 3} and {1, 2}, {3} would give the same
// sequence.
void OnnxSliceLayer::preparedParameters(std::vector<int64_t>& values) const {
    values.insert(values.end(), {int64_t(layer_type), int64_t(slice_version)});
    for (const auto* list : {&given_axes, &given_starts, &given_ends}) {
        values.push_back(int64_t(list->size()));
        values.insert(values.end(), list->begin(), list->end());
    }
}

std::vector<LayerBase::BlobSpec> OnnxSliceLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    if (in.getDim() == 0 && in.isEmpty())
        return {BlobSpec(Shape::empty(), input->getDatatype())};
    // The size is the distance divided by the step, rounded up. Start 1, end 6, step 2 gives (5 +
    // 1) / 2 = 3 for indexes 1, 3 and 5; start 4, end -1, step -2 gives (5 + 1) / 2 = 3 for 4, 2
    // and 0. A range that runs against its step gives 0.
    std::vector<unsigned> sizes(rank);
    for (unsigned k = 0; k < rank; ++k) {
        const int64_t s = slice_starts[k], e = slice_ends[k], t = slice_steps[k];
        if (t > 0)
            sizes[k] = e < s ? 0u : static_cast<unsigned>((e - s + t - 1) / t);
        else
            sizes[k] = s < e ? 0u : static_cast<unsigned>((s - e - t - 1) / (-t));
    }
    return {BlobSpec(Shape(sizes), input->getDatatype())};
}

void OnnxSliceLayer::_validate() {
    const std::string type = getLayerType();
    if (layer_type == CaffeCrop) {
        if (inputs.size() != 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
        // Crop takes nothing but the shape of its second input, so the integer checks further down
        // do not concern it.
        return;
    }
    ShapeLayers::refuseSequenceInputs(*this);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    if (slice_version <= 9) {
        if (inputs.size() != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
        return;
    }
    if (inputs.size() < 3 || inputs.size() > 5)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, "-", 5, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    for (unsigned i = 1; i < inputs.size(); ++i) {
        // An omitted optional input leaves a null entry, for instance when steps are given without
        // axes.
        if (!inputs[i])
            continue;
        const auto dt = inputs[i]->getDatatype();
        if (dt != Util::Protobufmodel::INT32 && dt != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i,
                                                    "] datatype. Expected is int32|int64, but actual is ",
                                                    Util::to_string(dt), " ."));
    }
}

bool OnnxSliceLayer::_computeEmpty() {
    // The output has the shape its preparation gave it.
    const std::shared_ptr<Blob>& output = getFront(outputs);
    // An empty output needs this exit as much as an empty input does, since _computeCpu divides by
    // the run length.
    if (!getFront(inputs)->getShape().isEmpty() && !output->getShape().isEmpty())
        return false;
    // A copy, so that setEmpty is not given a reference into the blob it is about to change.
    const Shape out = output->getShape();
    output->setEmpty(out);
    return true;
}

// Translates the slice into element offsets and strides for proc_copy, so it has to finish before
// any worker starts. A negative slice step becomes a negative source step, and the offset then
// points at the last element of that axis to be read in memory order.
void OnnxSliceLayer::setup_copy_param() {
    const Tensor& in = getFront(inputs)->toTensor();
    Tensor& out = getFront(outputs)->toTensor();
    dst_dims = out.shape.toVecShape();
    dst_strides.resize(rank);
    src_offsets.resize(rank);
    src_steps.resize(rank);
    for (unsigned k = 0; k < rank; ++k) {
        const int axis = static_cast<int>(k);
        dst_strides[k] = out.shape.getStride(axis);
        src_offsets[k] = int64_t(slice_starts[k]) * in.shape.getStride(axis);
        src_steps[k] = int64_t(in.shape.getStride(axis)) * slice_steps[k];
    }
    // Trailing axes taken whole join the axis before them where that one
    // steps by one, so that a run is one copy; runs stay below
    // MERGED_RUN_FLOATS so that large slices still split over the pool.
    constexpr uint64_t MERGED_RUN_FLOATS = 1u << 16;
    copy_rank = rank;
    while (copy_rank > 1) {
        const unsigned k = copy_rank - 1;
        // With input {8, 16} and rows 2 to 5 taken, the output sizes {3, 16} become a single run
        // of 48 values from offset 32, and copy_rank drops to 1. The axis that disappears starts
        // at 0, so its source offset is 0 and proc_copy can ignore it.
        if (slice_starts[k] != 0 || slice_steps[k] != 1 || dst_dims[k] != in.shape.get(static_cast<int>(k)) ||
            slice_steps[k - 1] != 1 || uint64_t(dst_dims[k - 1]) * dst_dims[k] > MERGED_RUN_FLOATS)
            break;
        dst_dims[k - 1] *= dst_dims[k];
        // The joined axis now counts single elements, so both its strides become 1.
        src_steps[k - 1] = 1;
        dst_strides[k - 1] = 1;
        --copy_rank;
    }
    inData = in.data.get();
    outData = out.data.get();
}

// The ends need no test of their own: with start 0 and step 1, equal shapes mean that every axis
// runs to its end.
bool OnnxSliceLayer::check_no_slice_mode() {
    for (unsigned k = 0; k < rank; ++k)
        if (slice_starts[k] != 0 || slice_steps[k] != 1)
            return false;
    return getFront(inputs)->getShape() == getFront(outputs)->getShape();
}

namespace {
// Runs from this long on fetch ahead, at most their first kFetchedHeadFloats.
constexpr unsigned kFetchedRunFloats = 256;
constexpr unsigned kFetchedHeadFloats = 1024;
}  // namespace

// Copies the output rows begin to end - 1, where a row is one run along the last copied axis.
// Workers share only read-only fields and write separate rows, so they need no lock.
void OnnxSliceLayer::proc_copy(int begin, int end) {
    const int R = static_cast<int>(copy_rank);
    const unsigned L = dst_dims[R - 1];
    const int lead = R - 1;
    std::vector<int> digit(lead > 0 ? lead : 0);
    // Starts with the offset of the run axis; the loop below adds those of the leading axes.
    int64_t src = src_offsets[R - 1], dst = 0;
    unsigned rest = static_cast<unsigned>(begin);
    // Splits the row number into one index per leading axis. With leading sizes {2, 3}, row 4
    // becomes indexes 1 and 1. After this one division pass the position is only moved by
    // additions.
    for (int k = lead - 1; k >= 0; --k) {
        digit[k] = static_cast<int>(rest % dst_dims[k]);
        rest /= dst_dims[k];
    }
    for (int k = 0; k < lead; ++k) {
        src += src_offsets[k] + digit[k] * src_steps[k];
        dst += digit[k] * dst_strides[k];
    }
    const int64_t step = src_steps[R - 1];
    // Long runs go one behind: the head of each run's source is fetched while
    // the run before it is copied, since a run far from the last one starts a
    // stream the hardware has not seen.
    const bool ahead = step == 1 && L >= kFetchedRunFloats;
    float* pendingDst = nullptr;
    const float* pendingSrc = nullptr;
    for (int r = begin; r < end; ++r) {
        float* d = outData + dst;
        const float* s = inData + src;
        if (ahead) {
            Util::prefetch_lines<Util::PrefetchHint::t0>(s, s + std::min(L, kFetchedHeadFloats));
            // Nothing is pending on the first row, so there is no copy then.
            if (pendingSrc)
                std::memcpy(pendingDst, pendingSrc, L * sizeof(float));
            pendingDst = d;
            pendingSrc = s;
        } else if (step == 1) {
            std::memcpy(d, s, L * sizeof(float));
        } else {
            for (unsigned j = 0; j < L; ++j)
                d[j] = s[j * step];
        }
        // Advances like an odometer. With leading sizes {2, 3}, indexes {0, 2} first become {0,
        // 3}; the second axis is wound back and the first moves on, giving {1, 0}.
        for (int k = lead - 1; k >= 0; --k) {
            ++digit[k];
            src += src_steps[k];
            dst += dst_strides[k];
            if (static_cast<unsigned>(digit[k]) < dst_dims[k])
                break;
            // digit[k] equals the full size here, so this takes back exactly the steps made along
            // the axis.
            src -= digit[k] * src_steps[k];
            dst -= digit[k] * dst_strides[k];
            digit[k] = 0;
        }
    }
    // The loop copies one row late, so the last row is still waiting when it ends.
    if (pendingSrc)
        std::memcpy(pendingDst, pendingSrc, L * sizeof(float));
}

void OnnxSliceLayer::_computeCpu() {
    // Decided on shapes alone, before the output buffer is touched: an alias
    // never allocates one.
    if (check_no_slice_mode()) {
        getFront(outputs)->referenceFrom(getFront(inputs));
        return;
    }
    setup_copy_param();
    const unsigned L = dst_dims[copy_rank - 1];
    // Stays 1 when the whole slice has merged into one run.
    int rows = 1;
    for (unsigned k = 0; k + 1 < copy_rank; ++k)
        rows *= static_cast<int>(dst_dims[k]);
    // Rounds 1024 / L up, so that a grain holds at least 1024 values: 64 rows for runs of 16, and
    // a single row for runs of 1024 or more. L is not zero because _computeEmpty deals with empty
    // outputs.
    const int grain = static_cast<int>((L + 1023) / L);
    ShapeLayers::parallelFor(instance, rows, grain, [this](int b, int e) { proc_copy(b, e); });
}

// The sizes come from getOutputShapeSpec and not from the output blob, so the slice must already
// be resolved. Starts and steps are passed from index innermostFirst() on, and dnnAlloc has to use
// the same offset.
bool OnnxSliceLayer::isDnnLayerAvailable() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *input))
        return false;
    if (!input->primaryViewIsDnn())
        return false;
    const Shape out = getOutputShapeSpec().front().shape;
    const unsigned first = innermostFirst();
    return getDnn()->canExecuteSlice(getFront(outputs)->getDnnMemorySpecFromShape(out), input->getDnnMemorySpec(),
                                     slice_starts.data() + first, slice_steps.data() + first);
}

// Only the memories are compared, as finishResolution drops the handle whenever starts or steps
// are resolved anew.
void OnnxSliceLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    const MemoryList list{out.memory, in.memory};
    if (isDnnHandleAvailable(list))
        return;
    const unsigned first = innermostFirst();
    setDnnHandle(getDnn()->createSliceHandle(out.memory, in.memory, slice_starts.data() + first,
                                             slice_steps.data() + first),
                 list);
}

void OnnxSliceLayer::_computeDnn() {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    // Above rank 4 only the last three axes may be cut. At rank 5, axes 0 and 1 must start at 0,
    // step by 1 and reach the input's full size; if not, the exception asks for the CPU.
    if (rank > 4) {
        const Shape& in = input->getShape();
        for (unsigned k = 0; k + 3 < rank; ++k)
            if (slice_steps[k] != 1 || slice_starts[k] != 0 ||
                slice_ends[k] < static_cast<int64_t>(in.get(static_cast<int>(k))))
                throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to unsupported tensor shape.");
    }
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& in = input->toDnnMemory();
    dnnAlloc(out, in);
    getDnn()->slice(getDnnHandle());
}

OnnxSliceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    // Reduces the opset to the two forms of the operator: 9 becomes 1, with the request in
    // attributes, and 13 becomes 10, with the request in input tensors. _prepareCpu and _validate
    // test this value against 9.
    slice_version = opset < 10 ? 1 : 10;
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axes")
            axes = attribute.getInts("ints");
        else if (attributeName == "ends")
            ends = attribute.getInts("ints");
        else if (attributeName == "starts")
            starts = attribute.getInts("ints");
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> OnnxSliceLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<OnnxSliceLayer>(axes, ends, starts, slice_version, OnnxSlice);
    return fillLayerWithBlobLists<OnnxSliceLayer>(layer, blobs, instance);
}

OnnxSliceLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer, const std::string& type) {
    if (!isSuppotedType(type))
        throw TovraLayerInitializeFailed(("Unexpected op_name=" + type).c_str());
    init(0, layer, "crop_param");
    layer.subtree("crop_param", [&](const Util::PTree::IPTree& params) {
        params.validate({"axis", "offset"});
        // Leaves exactly one axis in the list, 2 if none is given. prepare_caffe_crop uses the
        // same default for an empty list.
        axes.push_back(params.getInt("axis", 2));
        for (unsigned offset : params.getUInts("offset"))
            starts.push_back(static_cast<int>(offset));
    });
}

std::shared_ptr<LayerBase> OnnxSliceLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    // No ends are passed, because Crop takes its extent from the shape of the second input while
    // preparing.
    auto layer = std::make_shared<OnnxSliceLayer>(axes, std::vector<int>{}, starts, 0, CaffeCrop);
    return fillLayerWithBlobLists<OnnxSliceLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
