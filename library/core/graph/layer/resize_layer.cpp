/*
 * Resizes a tensor for ONNX Resize and Upsample, on the CPU or through the accelerator module. The
 * builder turns node attributes into a layer; preparation then settles one scale per axis, from an
 * attribute, an input or the requested sizes, and reads the roi when cropping. CPU compute tries a
 * cached SIMD kernel for linear resizes of the last two axes, and otherwise builds per-axis tables
 * that give each output position its source index and weights. Preparation and compute share
 * internal_scale_, the roi bounds and the kernel, so new scales or roi bounds must drop the
 * kernel.
 */
#include "core/graph/layer/resize_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/resize.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraBroken;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using Util::Exceptions::TovraUnsupportLayer;
using Util::Exceptions::TovraUnsupportOperation;
using Util::Protobufmodel::OnnxTensorDataType;

const std::string ResizeLayer::LAYER_TYPE = "Resize";

namespace {

using R = ResizeLayer;

// Coordinates beyond this are clamped before any integer conversion.
constexpr float COORD_LIMIT = 1073741824.0f;

size_t presentCount(const LayerBase::ConstBlobList& list) {
    size_t n = 0;
    for (const auto& blob : list)
        if (blob)
            ++n;
    return n;
}

std::vector<float> tensorValues(const Blob& blob) {
    const Tensor& t = blob.toTensor();
    return std::vector<float>(t.data.get(), t.data.get() + t.count);
}

bool isDataBlob(const std::shared_ptr<const Blob>& blob) {
    return blob && blob->hasData() && !blob->getShape().isEmpty();
}

// The source coordinate of output position o on one axis.
float sourceCoordinate(R::CoordinateTransformationMode mode, uint32_t o, uint32_t nIn, uint32_t nOut, float scale,
                       float start, float end) {
    // The result may be fractional and may fall outside [0, nIn - 1]; the tables do the clamping.
    // With nIn = 2 and scale 2, half_pixel sends outputs 0 to 3 to -0.25, 0.25, 0.75 and 1.25.
    const double inv = 1.0 / static_cast<double>(scale);
    switch (mode) {
    case R::half_pixel: return static_cast<float>((o + 0.5) * inv - 0.5);
    case R::pytorch_half_pixel: return nOut == 1 ? 0.0f : static_cast<float>((o + 0.5) * inv - 0.5);
    case R::align_corners: {
        // The ends of both axes meet: nIn = 4 and nOut = 7 give a step of 3/6, so o = 2 maps to
        // 1.0. A single output would divide by zero; factor 1 leaves it at 0.
        const float f = nOut < 2 ? 1.0f : 1.0f / static_cast<float>(nOut - 1);
        return static_cast<float>(o * (nIn - 1)) * f;
    }
    case R::asymmetric: return static_cast<float>(o * inv);
    case R::tf_half_pixel_for_nn: return static_cast<float>((o + 0.5) * inv);
    case R::tf_crop_and_resize:
        // start and end are fractions of the last input index. With nIn = 5, start 0.25, end 0.75
        // and nOut = 3 the coordinates are 1, 2 and 3. A single output takes the middle of the
        // range, here 2.
        if (nOut >= 2)
            return static_cast<float>(static_cast<double>(start) * (nIn - 1) +
                                      o * static_cast<double>(end - start) * (nIn - 1) / (nOut - 1));
        return static_cast<float>((nIn - 1) * (static_cast<double>(start + end) * 0.5));
    }
    return 0.0f;
}

// The modes differ at ties and by direction. For 2.5 round_prefer_floor gives ceil(2.0) = 2 and
// round_prefer_ceil gives 3; for 2.6 both give 3. trunc_or_ceil truncates when enlarging and
// rounds up when shrinking. The result can still lie outside the input, so callers clamp it.
float roundNearest(R::NearestMode mode, float x, float scale) {
    switch (mode) {
    case R::trunc_or_ceil: return scale >= 1.0f ? std::trunc(x) : std::ceil(x);
    case R::round_prefer_floor: return std::ceil(x - 0.5f);
    case R::round_prefer_ceil: return std::round(x);
    case R::floor: return std::floor(x);
    case R::ceil: return std::ceil(x);
    }
    return x;
}

// x clamped to [0, last] and converted; NaN gives 0.
uint32_t clampedIndex(float x, uint32_t last) {
    // The negated comparison also catches NaN. Both range tests come before the cast, since
    // converting a negative or too large float to uint32_t is undefined.
    if (!(x > 0.0f))
        return 0;
    if (x >= static_cast<float>(last))
        return last;
    return static_cast<uint32_t>(x);
}

struct NearestEntry {
    uint32_t index = 0;
    bool outside = false;
};

// index carries weight and index + 1 carries 1 - weight. A weight of 1 means the neighbour is not
// read, which is what lets index be the last input position.
struct LinearEntry {
    uint32_t index = 0;
    float weight = 1.0f;
    bool outside = false;
};

// The four taps are first to first + 3. They may lie before or past the input, and computeCubic
// clamps them. The default coefficients copy the tap at first alone.
struct CubicEntry {
    int32_t first = 0;
    float coef[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    bool outside = false;
};

// A coordinate outside the input (NaN counts as outside).
bool isOutside(float x, float lim) { return !(x >= 0.0f && x <= lim); }

// start and end are roi fractions whose defaults span the whole input. The table builders compute
// nIn - 1 unsigned, so nIn must be at least 1.
struct Axis {
    uint32_t nIn = 0, nOut = 0;
    float scale = 1.0f, start = 0.0f, end = 1.0f;
};

std::vector<NearestEntry> nearestTable(const ResizeLayer& layer, const Axis& a) {
    std::vector<NearestEntry> table(a.nOut);
    // With a scale of exactly 1 each position maps to itself, whatever the coordinate mode, the
    // rounding mode or the roi.
    if (a.scale == 1.0f) {
        for (uint32_t o = 0; o < a.nOut; ++o)
            table[o].index = o;
        return table;
    }
    const bool crop = layer.coordinate_transformation_mode_ == R::tf_crop_and_resize;
    const float lim = static_cast<float>(a.nIn - 1);
    for (uint32_t o = 0; o < a.nOut; ++o) {
        const float x =
            sourceCoordinate(layer.coordinate_transformation_mode_, o, a.nIn, a.nOut, a.scale, a.start, a.end);
        const float r = roundNearest(layer.nearest_mode_, x, a.scale);
        if (crop) {
            // An outside entry is never read; inside ones round within [0, lim].
            table[o].outside = isOutside(x, lim);
            table[o].index = table[o].outside ? 0 : clampedIndex(r, a.nIn - 1);
        } else {
            table[o].index = clampedIndex(r, a.nIn - 1);
        }
    }
    return table;
}

std::vector<LinearEntry> linearTable(const ResizeLayer& layer, const Axis& a) {
    std::vector<LinearEntry> table(a.nOut);
    if (a.scale == 1.0f) {
        for (uint32_t o = 0; o < a.nOut; ++o)
            table[o].index = o;
        return table;
    }
    const bool crop = layer.coordinate_transformation_mode_ == R::tf_crop_and_resize;
    const float lim = static_cast<float>(a.nIn - 1);
    for (uint32_t o = 0; o < a.nOut; ++o) {
        const float x =
            sourceCoordinate(layer.coordinate_transformation_mode_, o, a.nIn, a.nOut, a.scale, a.start, a.end);
        LinearEntry& e = table[o];
        // At or past the last position the entry is the last position alone.
        e.index = clampedIndex(std::floor(x), a.nIn - 1);
        // For x = 1.25 on an axis of 4 the index is 1 and the weight 1 - 1.25 + 1 = 0.75, leaving
        // 0.25 for index 2. Outside [0, lim), and for NaN, the clamped element is used alone.
        e.weight = (x >= 0.0f && x < lim) ? static_cast<float>(e.index) - x + 1.0f : 1.0f;
        if (crop)
            e.outside = isOutside(x, lim);
    }
    return table;
}

// Weights four neighbours with the cubic convolution kernel that cubic_coeff_a_ shapes. The inner
// two taps lie within distance 1 of x and use a2 and a3; the outer two use the polynomial scaled
// by A.
std::vector<CubicEntry> cubicTable(const ResizeLayer& layer, const Axis& a) {
    std::vector<CubicEntry> table(a.nOut);
    if (a.scale == 1.0f) {
        for (uint32_t o = 0; o < a.nOut; ++o)
            table[o].first = static_cast<int32_t>(o);
        return table;
    }
    const float L = static_cast<float>(a.nIn - 1);
    const float A = layer.cubic_coeff_a_;
    for (uint32_t o = 0; o < a.nOut; ++o) {
        const float x =
            sourceCoordinate(layer.coordinate_transformation_mode_, o, a.nIn, a.nOut, a.scale, a.start, a.end);
        CubicEntry& e = table[o];
        e.outside = isOutside(x, L);
        // The bound keeps floor(x) - 1, and the taps added to it later, inside int32_t. NaN
        // becomes 0 first, because comparisons with it cannot bound it.
        const float bounded = std::isnan(x) ? 0.0f : std::max(-COORD_LIMIT, std::min(x, COORD_LIMIT));
        const float fl = std::floor(bounded);
        e.first = static_cast<int32_t>(fl) - 1;
        // t is the distance from the tap at first + 1. With A = -0.75 and t = 0.5 the coefficients
        // are -0.09375, 0.59375, 0.59375 and -0.09375, which add up to 1.
        const float t = std::fabs(bounded - fl);
        const float t1 = t + 1.0f, u = 1.0f - t, t2 = 2.0f - t, a2 = A + 2.0f, a3 = A + 3.0f;
        const float e1 = 8.0f * t1, e2 = 8.0f * t2;
        e.coef[0] = static_cast<float>(A * (std::pow(double(t1), 3) - 5.0 * t1 * t1 + e1 - 4.0));
        e.coef[1] = static_cast<float>(a2 * std::pow(double(t), 3) - a3 * double(t) * t + 1.0);
        e.coef[2] = static_cast<float>(a2 * std::pow(double(u), 3) - a3 * double(u) * u + 1.0);
        e.coef[3] = static_cast<float>(A * (std::pow(double(t2), 3) - 5.0 * t2 * t2 + e2 - 4.0));
        // Taps beyond the input lose their weight and the rest are scaled to add up to 1 again. If
        // the first of -0.09375, 0.59375, 0.59375, -0.09375 is dropped, the sum is 1.09375 and
        // 0.59375 becomes about 0.543.
        if (layer.exclude_outside_) {
            for (int k = 0; k < 4; ++k) {
                const int64_t tap = int64_t(e.first) + k;
                if (tap < 0 || tap > int64_t(a.nIn) - 1)
                    e.coef[k] = 0.0f;
            }
            const float sum = e.coef[0] + e.coef[1] + e.coef[2] + e.coef[3];
            for (float& c : e.coef)
                c = c / sum;
        }
    }
    return table;
}

// Runs body(begin, end) over rows [0, rows) on the instance's pool.
void forEachRow(const std::weak_ptr<TovraInstance>& instance, uint32_t rows,
                const std::function<void(uint32_t, uint32_t)>& body) {
    // The instance is held weakly and may be gone; then, or for a single row, the body runs on the
    // calling thread. Ranges may run concurrently, so a body must write only its own rows.
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool || rows <= 1) {
        body(0, rows);
        return;
    }
    pool->exec(0, static_cast<int>(rows), 1,
               [&](int b, int e) { body(static_cast<uint32_t>(b), static_cast<uint32_t>(e)); });
}

// The position of a name is its Mode value. For Upsample the builder looks at the first two only,
// so cubic has to stay last.
const char* const MODE_NAMES[] = {"nearest", "linear", "cubic"};
// A name's NearestMode value is its position plus one. trunc_or_ceil has no spelling here; the
// builder sets it as the default for Upsample and opset 10.
const char* const NEAREST_NAMES[] = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
const char* const TRANSFORM_NAMES[] = {"half_pixel",           "pytorch_half_pixel", "align_corners",
                                       "asymmetric",           "tf_half_pixel_for_nn", "tf_crop_and_resize"};

}  // namespace

ResizeLayer::ResizeLayer(int opset, OpType opType, Mode mode, NearestMode nearestMode,
                         CoordinateTransformationMode coordinateTransformationMode, float cubicCoeffA,
                         bool excludeOutside, float extrapolationValue, const std::vector<float>& scales)
    : opset_(opset),
      scales_(scales),
      op_type_(opType),
      mode_(mode),
      nearest_mode_(nearestMode),
      coordinate_transformation_mode_(coordinateTransformationMode),
      cubic_coeff_a_(cubicCoeffA),
      exclude_outside_(excludeOutside),
      extrapolation_value_(extrapolationValue) {}

ResizeLayer::~ResizeLayer() {
    resize_kernel_.reset();
    internal_scale_.reset();
}

bool ResizeLayer::isSupportedType(const std::string& opType) { return opType == "Resize" || opType == "Upsample"; }

// Tells whether the scales must be derived from input 3, a slot that a Resize with three inputs
// does not have. If scales and sizes are both present, which _validate accepts for opsets 11 and
// 12, sizes win.
bool ResizeLayer::scalesFromSizes() const {
    if (op_type_ == Upsample)
        return false;
    return inputs.size() == 4 && inputs[3] != nullptr;
}

// Knows where the scales live: input 1 for Upsample 9 and Resize 10, input 2 for later Resize, or
// internal_scale_ when they come from an attribute or sizes. internal_scale_ is null until
// initScale has built it.
std::shared_ptr<const Blob> ResizeLayer::getScale() {
    if (op_type_ == Upsample && opset_ == 9)
        return getAt(inputs, 1);
    if (op_type_ == Upsample)
        return internal_scale_;
    if (scalesFromSizes())
        return internal_scale_;
    const std::shared_ptr<const Blob>& blob = getAt(inputs, opset_ == 10 ? 1 : 2);
    if (blob->getShape().getDim() != 1)
        throw TovraBroken("Unexpected size of weight data.");
    return blob;
}

// Builds internal_scale_ for the two cases without a scales input and does nothing for the others.
// Both preparation paths must run it before getScale.
void ResizeLayer::initScale() {
    if (op_type_ == Upsample && opset_ <= 8) {
        if (internal_scale_)
            return;
        auto blob = std::make_shared<Blob>(name + "_internal_scale", instance);
        blob->setShape(TensorUtil::Shape({static_cast<unsigned>(scales_.size())}));
        blob->setDatatype(Util::Protobufmodel::FLOAT);
        Tensor& t = blob->toTensor();
        for (size_t i = 0; i < scales_.size(); ++i)
            t[static_cast<unsigned>(i)] = scales_[i];
        blob->commit();
        internal_scale_ = blob;
        return;
    }
    if (!scalesFromSizes())
        return;
    const std::shared_ptr<const Blob>& sizes = inputs[3];
    const std::shared_ptr<const Blob>& x = getAt(inputs, 0);
    if (!sizes->hasData() || x->shapeIsUnsettled())
        return;
    const TensorUtil::Shape in = x->getShape();
    const TensorUtil::Shape sizesShape = sizes->getShape();
    if (sizesShape.getDim() != 1 || sizesShape.get(-1) != in.getDim())
        throw TovraBroken("Invalid input dimension and weight(size).");
    // Constant sizes are divided only once. Variable sizes may change between runs and are divided
    // again at each call.
    if (internal_scale_ && sizes->isConstant())
        return;
    // Must come before the new blob is stored, since it also clears internal_scale_. It drops the
    // kernel made for the old scales, and a refused size leaves no old scale behind.
    resetTemporaryData();
    const std::vector<float> values = tensorValues(*sizes);
    for (size_t i = 0; i < values.size(); ++i)
        // 4294967295 is not a float: the bound is 2^32, exclusive.
        if (!(values[i] >= 0.0f && values[i] < 4294967296.0f))
            throw TovraBroken(VALIDATE_FORMAT("sizes[", i, "] is out of range.").c_str());
    auto blob = std::make_shared<Blob>(name + "_internal_scale", instance);
    blob->setShape(sizesShape);
    blob->setDatatype(sizes->getDatatype());
    Tensor& t = blob->toTensor();
    // An input of {1, 3, 4, 4} with sizes {1, 3, 8, 6} gives scales {1, 1, 2, 1.5}. A zero input
    // extent gives infinity or NaN, which checkedScales lets pass in this case.
    for (unsigned i = 0; i < values.size(); ++i)
        t[i] = values[i] / static_cast<float>(in.get(static_cast<int>(i)));
    blob->commit();
    internal_scale_ = blob;
}

// Ensures at least one value per input axis, because later loops index the scales by axis.
// _prepareCpu calls it just for its exceptions.
std::vector<float> ResizeLayer::checkedScales() {
    std::shared_ptr<const Blob> blob = getScale();
    const unsigned rank = getAt(inputs, 0)->getShape().getDim();
    if (!blob || !blob->hasData())
        throw TovraBroken("Scales are not available.");
    std::vector<float> scales = tensorValues(*blob);
    if (scales.size() < rank)
        throw TovraBroken(
            VALIDATE_FORMAT("scales has ", scales.size(), " elements for an input of rank ", rank, ".").c_str());
    // Only scales given directly must be positive and finite. Those derived from sizes can be 0,
    // infinite or NaN when a size or an input extent is 0.
    if (!scalesFromSizes())
        for (size_t i = 0; i < scales.size(); ++i)
            if (!(scales[i] > 0.0f && std::isfinite(scales[i])))
                throw TovraBroken(VALIDATE_FORMAT("scale[", i, "] is not a positive finite number.").c_str());
    return scales;
}

// Goes through checkedScales, so it throws while the scales are unavailable, and _validate and
// isDnnLayerAvailable throw with it.
std::vector<LayerBase::BlobSpec> ResizeLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& x = getAt(inputs, 0);
    const std::vector<unsigned> dims = x->getShape().toVecShape();
    const std::vector<float> scales = checkedScales();
    std::vector<float> sizes;
    if (scalesFromSizes())
        sizes = tensorValues(*inputs[3]);
    std::vector<unsigned> out(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] == 0)
            continue;
        if (!sizes.empty()) {
            // The requested size is used as it is; going back through the float scale could round
            // down and lose one.
            out[i] = static_cast<unsigned>(sizes[i]);
            continue;
        }
        // An extent of 5 at scale 0.5 gives floor(2.5) = 2; an extent of 1 gives 0, which is
        // raised to 1 below. The bound is tested first because 2^32 does not fit the cast to
        // unsigned.
        const float extent = std::floor(static_cast<float>(dims[i]) * scales[i]);
        if (!(extent < 4294967296.0f))
            throw TovraBroken(VALIDATE_FORMAT("scale[", i, "] gives an output extent beyond 32 bits.").c_str());
        out[i] = std::max(1u, static_cast<unsigned>(extent));
    }
    return {BlobSpec(TensorUtil::Shape(out), x->getDatatype())};
}

// The output shape is checked last because it is computed from the inputs. Errors in the scale
// values surface as TovraBroken, the others here as TovraInvalidLayer.
void ResizeLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (getAt(inputs, 0)->getShape().getDim() >= 32)
        throw TovraInvalidLayer(name, type, "Input of more than 32 dimensions is not supported.");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    // The input layout depends on operator and opset: the data alone for Upsample up to 8, data
    // and scales for Upsample 9 and Resize 10, then data, roi, scales and an optional sizes from
    // Resize 11 on.
    const size_t n = inputs.size();
    if (op_type_ == Upsample && opset_ <= 8) {
        if (n != 1)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", n, " blobs specified."));
    } else if (op_type_ == Upsample || opset_ == 10) {
        if (n != 2)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", n, " blobs specified."));
    } else {
        if (n != 3 && n != 4)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 3, "-", 4, " input blobs, but ", n,
                                                    " blobs specified."));
        // An omitted optional input keeps its slot as a null pointer, so each datatype test looks
        // for null first.
        if (inputs[1] && !inputs[1]->isFloat())
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 1,
                                                    "] datatype. Expected is float32|float64|float16|bfloat16, "
                                                    "but actual is ",
                                                    Util::to_string(inputs[1]->getDatatype()), " ."));
        if (inputs[2] && inputs[2]->getDatatype() != Util::Protobufmodel::FLOAT)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ", "float32",
                                                    " but actual is ", Util::to_string(inputs[2]->getDatatype()),
                                                    " ."));
        if (n == 4 && inputs[3] && inputs[3]->getDatatype() != Util::Protobufmodel::INT64)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 3, "] datatype. Expected is ", "int64",
                                                    " but actual is ", Util::to_string(inputs[3]->getDatatype()),
                                                    " ."));
        // The two null tests are equal when both inputs are given or both are missing, so with
        // four inputs exactly one of the two must be present.
        if (opset_ > 12 && n == 4 && (inputs[2] != nullptr) == (inputs[3] != nullptr))
            throw TovraInvalidLayer(name, type, "Only one of scales and sizes can be specified.");
        if (opset_ <= 12 && !inputs[1])
            throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Opset is ", opset_, " but roi is unspecified."));
    }
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// kernel_scales_ is cleared together with the kernel because it describes that kernel alone. The
// roi bounds stay, as _prepareCpu compares new values with them.
void ResizeLayer::resetTemporaryData() {
    internal_scale_.reset();
    resize_kernel_.reset();
    kernel_scales_.clear();
}

// Returns false while scales or a needed roi have no data, and throws when the data is there but
// unusable. initScale runs first because getScale may hand out the blob it builds.
bool ResizeLayer::_prepareCpu() {
    initScale();
    std::shared_ptr<const Blob> scaleBlob = getScale();
    if (!isDataBlob(scaleBlob))
        return false;
    const unsigned n = scaleBlob->getShape().get(-1);
    checkedScales();
    if (mode_ == cubic) {
        if (n < 2 || getAt(inputs, 0)->getShape().getDim() < 2)
            throw TovraUnsupportLayer("Cubic supports 2 or greater dimensions resize.");
        const std::vector<float> scales = tensorValues(*scaleBlob);
        // computeCubic resizes the last two axes only. For four scales the indices 0 and 1 are
        // tested, and the negated comparison also refuses NaN.
        for (unsigned i = 0; i + 2 < n; ++i)
            if (!(scales[i] == 1.0f)) {
                char value[64];
                std::snprintf(value, sizeof(value), "%f", static_cast<double>(scales[i]));
                throw TovraUnsupportLayer(
                    VALIDATE_FORMAT("scale[", i, "] must be 1.0, but scale[", i, "] is ", value).c_str());
            }
    }
    if (opset_ <= 10 || coordinate_transformation_mode_ != tf_crop_and_resize)
        return true;
    const std::shared_ptr<const Blob>& x = getAt(inputs, 0);
    std::shared_ptr<const Blob> roi = tryGetAt(inputs, 1);
    if (!roi) {
        roi_start_.resize(n, 0.0f);
        roi_end_.resize(n, 1.0f);
        return true;
    }
    if (!roi->hasData())
        return false;
    // A constant roi is read once; filled bounds show that this has been done.
    if (!roi_start_.empty() && roi->isConstant())
        return true;
    // The roi lists the starts of the axes and then the ends: for rank 4 it has 8 values, and axis
    // 2 has its start at 2 and its end at 6.
    if (roi->getShape().getDim() == 0 || roi->getShape().get(-1) != 2 * x->getShape().getDim())
        throw TovraBroken("Invalid input dim and weight(roi).");
    roi_start_.resize(n, 0.0f);
    roi_end_.resize(n, 1.0f);
    const std::vector<float> values = tensorValues(*roi);
    for (float v : values)
        if (std::isnan(v))
            throw TovraInvalidLayer(name, getLayerType(), "roi holds NaN.");
    const size_t h = values.size() / 2;
    bool changed = false;
    for (size_t i = 0; i < h && i < n; ++i) {
        // For linear and cubic only the last two axes take bounds from the roi; the others keep 0
        // and 1. Nearest takes them for each axis.
        if (mode_ != nearest && i + 2 < h)
            continue;
        const float start = values[i], end = values[h + i];
        if (!(roi_start_[i] == start) || !(roi_end_[i] == end))
            changed = true;
        roi_start_[i] = start;
        roi_end_[i] = end;
    }
    // The kernel was created with the old bounds, and _computeCpu compares scales alone, so a
    // change in the roi has to drop it here.
    if (changed) {
        resize_kernel_.reset();
        kernel_scales_.clear();
    }
    return true;
}

void ResizeLayer::_computeCpu() {
    const Tensor& in = getAt(inputs, 0)->toTensor();
    Tensor& out = getAt(outputs, 0)->toTensor();
    const std::vector<float> scales = checkedScales();
    // A kernel made for other scale values would resize by the old ones.
    if (resize_kernel_ && kernel_scales_ != scales) {
        resize_kernel_.reset();
        kernel_scales_.clear();
    }
    if (resize_kernel_) {
        resize_kernel_->compute(out, in);
        return;
    }
    const TensorUtil::Shape& inShape = in.shape;
    const TensorUtil::Shape& outShape = out.shape;
    const unsigned rank = outShape.getDim();
    // The kernel resizes the last two axes, so those before them must keep their extents. Rank 1,
    // ranks above 4 and resized leading axes go to computeOwnPath.
    if (mode_ == linear && rank >= 2 && rank <= 4 && (rank < 4 || inShape.get(-4) == outShape.get(-4)) &&
        (rank < 3 || inShape.get(-3) == outShape.get(-3))) {
        // create2d gets the axes innermost first: scales {1, 1, 2, 3} are passed as {3, 2, 1, 1}.
        // Copies are reversed, so the layer's own vectors keep their order.
        std::vector<float> s(scales.begin(), scales.end()), start(roi_start_), end(roi_end_);
        std::reverse(s.begin(), s.end());
        std::reverse(start.begin(), start.end());
        std::reverse(end.begin(), end.end());
        resize_kernel_ = simd::Resize::create2d(
            instance, static_cast<simd::Resize::Mode>(mode_), static_cast<simd::Resize::NearestMode>(nearest_mode_),
            static_cast<simd::Resize::CoordinateTransformationMode>(coordinate_transformation_mode_), cubic_coeff_a_,
            exclude_outside_, extrapolation_value_, s, start, end);
        // With a null result the loops below do the work. The scales are stored next to the kernel
        // for the comparison at the next run.
        if (resize_kernel_) {
            kernel_scales_ = scales;
            resize_kernel_->compute(out, in);
            return;
        }
    }
    // The loops below need non-zero extents: computeOwnPath divides by the last output extent, and
    // the tables would wrap at nIn - 1.
    if (outShape.isEmpty() || inShape.isEmpty())
        return;
    // A scalar has no axis to resize.
    if (rank == 0) {
        out.data.get()[0] = in.data.get()[0];
        return;
    }
    if (mode_ == cubic)
        computeCubic(in, out, scales);
    else
        computeOwnPath(in, out, scales);
}

// Handles nearest and linear for ranks from 1 up, one row along the last axis at a time. The
// leading axes give a row its base offset, and the last axis is looked up per element.
void ResizeLayer::computeOwnPath(const Tensor& in, Tensor& out, const std::vector<float>& scales) {
    const unsigned rank = out.shape.getDim();
    const std::vector<unsigned> inSize = in.shape.toVecShape(), outSize = out.shape.toVecShape();
    const std::vector<unsigned> inStride = in.shape.toVecStride(), outStride = out.shape.toVecStride();
    std::vector<Axis> axes(rank);
    for (unsigned i = 0; i < rank; ++i) {
        axes[i].nIn = inSize[i];
        axes[i].nOut = outSize[i];
        axes[i].scale = scales[i];
        if (i < roi_start_.size())
            axes[i].start = roi_start_[i];
        if (i < roi_end_.size())
            axes[i].end = roi_end_[i];
    }
    const bool crop = coordinate_transformation_mode_ == tf_crop_and_resize;
    const uint32_t W = outSize[rank - 1];
    const uint32_t rows = out.shape.len() / W;
    const float* x = in.data.get();
    float* y = out.data.get();
    const float fill = extrapolation_value_;
    // The row's position on the leading axes.
    auto position = [&](uint32_t r, std::vector<uint32_t>& m) {
        // Splits the flat index of the row's first element by the output strides. For an output of
        // {2, 3, 4} the strides are {12, 4, 1}; row 4 starts at 16, giving 16 / 12 = 1 and (16 %
        // 12) / 4 = 1.
        const uint32_t at = r * W;
        for (unsigned j = 0; j + 1 < rank; ++j)
            m[j] = (j == 0 ? at : at % outStride[j - 1]) / outStride[j];
    };
    if (mode_ == nearest) {
        std::vector<std::vector<NearestEntry>> tables(rank);
        for (unsigned i = 0; i < rank; ++i)
            tables[i] = nearestTable(*this, axes[i]);
        const std::vector<NearestEntry>& last = tables[rank - 1];
        forEachRow(instance, rows, [&](uint32_t begin, uint32_t end) {
            std::vector<uint32_t> m(rank);
            for (uint32_t r = begin; r < end; ++r) {
                position(r, m);
                float* row = y + size_t(r) * W;
                uint32_t base = 0;
                bool outside = false;
                for (unsigned j = 0; j + 1 < rank; ++j) {
                    const NearestEntry& e = tables[j][m[j]];
                    outside = outside || e.outside;
                    base += inStride[j] * e.index;
                }
                // One outside position on a leading axis puts the whole row outside, so the last
                // axis need not be looked at.
                if (crop && outside) {
                    std::fill(row, row + W, fill);
                    continue;
                }
                for (uint32_t c = 0; c < W; ++c)
                    row[c] = crop && last[c].outside ? fill : x[base + last[c].index];
            }
        });
        return;
    }
    if (mode_ != linear)
        return;
    std::vector<std::vector<LinearEntry>> tables(rank);
    for (unsigned i = 0; i < rank; ++i)
        tables[i] = linearTable(*this, axes[i]);
    const std::vector<LinearEntry>& last = tables[rank - 1];
    forEachRow(instance, rows, [&](uint32_t begin, uint32_t end) {
        // Declared per range, so threads do not share these vectors and their capacity is reused
        // from row to row.
        std::vector<uint32_t> m(rank);
        // Corners of non-zero weight over the leading axes, in corner order.
        std::vector<float> weights;
        std::vector<int32_t> offsets;
        std::vector<float> nextWeights;
        std::vector<int32_t> nextOffsets;
        for (uint32_t r = begin; r < end; ++r) {
            position(r, m);
            float* row = y + size_t(r) * W;
            uint32_t base = 0;
            bool outside = false;
            weights.assign(1, 1.0f);
            offsets.assign(1, 0);
            // Each leading axis splits a corner into a lower part of weight w and an upper part,
            // one stride further, of weight 1 - w. Weights 0.75 and 0.5 give {0.75, 0.25} and then
            // {0.375, 0.125, 0.375, 0.125}. Zero parts are dropped, so an axis that is not
            // interpolated does not double the list.
            for (unsigned j = 0; j + 1 < rank; ++j) {
                const LinearEntry& e = tables[j][m[j]];
                outside = outside || e.outside;
                base += inStride[j] * e.index;
                const float w = e.weight;
                nextWeights.clear();
                nextOffsets.clear();
                for (size_t l = 0; l < weights.size(); ++l) {
                    const float lower = weights[l] * w;
                    if (lower != 0.0f) {
                        nextWeights.push_back(lower);
                        nextOffsets.push_back(offsets[l]);
                    }
                }
                for (size_t l = 0; l < weights.size(); ++l) {
                    const float upper = (1.0f - w) * weights[l];
                    if (upper != 0.0f) {
                        nextWeights.push_back(upper);
                        nextOffsets.push_back(offsets[l] + static_cast<int32_t>(inStride[j]));
                    }
                }
                weights.swap(nextWeights);
                offsets.swap(nextOffsets);
            }
            if (crop && outside) {
                std::fill(row, row + W, fill);
                continue;
            }
            for (uint32_t c = 0; c < W; ++c) {
                if (crop && last[c].outside) {
                    row[c] = fill;
                    continue;
                }
                const float u = last[c].weight, v = 1.0f - u;
                const uint32_t p = base + last[c].index;
                float sum = 0.0f;
                // Each corner contributes up to two neighbours on the last axis. The tests for a
                // positive product keep the second from being read at the last position, where v
                // is 0, and keep a NaN of weight 0 out of the sum.
                for (size_t l = 0; l < weights.size(); ++l) {
                    const float wl = weights[l];
                    if (u * wl > 0.0f)
                        sum += (u * wl) * x[p + offsets[l]];
                    if (wl * v > 0.0f)
                        sum += (wl * v) * x[p + offsets[l] + 1];
                }
                row[c] = sum;
            }
        }
    });
}

// Runs on the calling thread. _prepareCpu has made sure that the axes before the last two have
// scale 1, so block q of the input matches block q of the output.
void ResizeLayer::computeCubic(const Tensor& in, Tensor& out, const std::vector<float>& scales) {
    const unsigned rank = out.shape.getDim();
    Axis h, w;
    h.nIn = in.shape.get(-2);
    h.nOut = out.shape.get(-2);
    h.scale = scales[rank - 2];
    w.nIn = in.shape.get(-1);
    w.nOut = out.shape.get(-1);
    w.scale = scales[rank - 1];
    if (roi_start_.size() >= rank && roi_end_.size() >= rank) {
        h.start = roi_start_[rank - 2];
        h.end = roi_end_[rank - 2];
        w.start = roi_start_[rank - 1];
        w.end = roi_end_[rank - 1];
    }
    const std::vector<CubicEntry> rowsTable = cubicTable(*this, h), colsTable = cubicTable(*this, w);
    const bool crop = coordinate_transformation_mode_ == tf_crop_and_resize;
    const uint32_t Q = out.shape.getOuterSize(-2);
    const float* x = in.data.get();
    float* y = out.data.get();
    const int32_t lastRow = static_cast<int32_t>(h.nIn) - 1, lastCol = static_cast<int32_t>(w.nIn) - 1;
    for (uint32_t q = 0; q < Q; ++q) {
        const float* block = x + size_t(q) * h.nIn * w.nIn;
        for (uint32_t r = 0; r < h.nOut; ++r) {
            const CubicEntry& R = rowsTable[r];
            for (uint32_t c = 0; c < w.nOut; ++c, ++y) {
                const CubicEntry& C = colsTable[c];
                // The continue still runs the ++y of the loop header, so the output pointer stays
                // in step.
                if (crop && (R.outside || C.outside)) {
                    *y = extrapolation_value_;
                    continue;
                }
                float value = 0.0f;
                // Four columns are summed in each of four rows, and the row sums are weighted in
                // turn. Clamped taps repeat the edge element: first = -1 reads index 0 twice.
                // Under exclude_outside_ their coefficients are already 0.
                for (int k = 0; k < 4; ++k) {
                    const int32_t i = std::min(std::max(R.first + k, 0), lastRow);
                    const float* line = block + size_t(i) * w.nIn;
                    float a = 0.0f;
                    for (int l = 0; l < 4; ++l)
                        a = a + line[std::min(std::max(C.first + l, 0), lastCol)] * C.coef[l];
                    value = value + a * R.coef[k];
                }
                *y = value;
            }
        }
    }
}

// Rules out by itself what dnnAlloc would refuse, and ranks above 4, before the module decides
// from the memory specs and modes.
bool ResizeLayer::isDnnLayerAvailable() {
    if (mode_ != nearest && mode_ != linear)
        return false;
    if (coordinate_transformation_mode_ == tf_crop_and_resize)
        return false;
    if (getAt(inputs, 0)->getShape().getDim() > 4)
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    const dnn::_DnnMemorySpec in = getAt(inputs, 0)->getDnnMemorySpec();
    dnn::_DnnMemorySpec scales{};
    std::shared_ptr<const Blob> blob = getScale();
    if (blob) {
        scales = blob->getDnnMemorySpec();
    } else if (op_type_ == Upsample) {
        scales = getAt(inputs, 0)->getDnnMemorySpecFromShape(
            TensorUtil::Shape({static_cast<unsigned>(scales_.size())}));
    } else {
        scales.empty = 1;
        if (scalesFromSizes())
            scales = inputs[3]->getDnnMemorySpec();
    }
    return module->canExecuteResize(out, in, scales, static_cast<dnn::DnnResizeMode>(mode_),
                                    static_cast<dnn::DnnResizeNearesetMode>(nearest_mode_),
                                    static_cast<dnn::DnnResizeTransformMode>(coordinate_transformation_mode_));
}

bool ResizeLayer::_prepareDnn() {
    // Finds the input the scales really come from; a missing or empty scales input means that
    // sizes is taken instead. Upsample up to opset 8 has none, as its scales are an attribute.
    if (!(op_type_ == Upsample && opset_ <= 8)) {
        std::shared_ptr<const Blob> source;
        if (opset_ == 10 || op_type_ == Upsample) {
            source = tryGetAt(inputs, 1);
        } else if (opset_ <= 12) {
            source = tryGetAt(inputs, 2);
            if (!source || source->getShape().isEmpty())
                source = tryGetAt(inputs, 3);
        } else {
            source = tryGetAt(inputs, 2);
            if (!source || source->getShape().isEmpty())
                source = tryGetAt(inputs, 3);
        }
        // An input that is not constant may hold new values, so the CPU preparation reads and
        // checks them again. The handle was created with the scale memory and is released for
        // dnnAlloc to make anew.
        if (source && !source->isConstant()) {
            if (!_prepareCpu())
                return false;
            releaseDnnHandle();
        }
    }
    initScale();
    std::shared_ptr<const Blob> blob = getScale();
    return blob && blob->hasData();
}

// The scale memory belongs to the list because the handle is created with it as well. getScale is
// used without a null test, so _prepareDnn must have succeeded before.
void ResizeLayer::dnnAlloc(DnnMemory& output, const DnnMemory& input) {
    if (mode_ == cubic)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Unsupport cubic mode.");
    if (coordinate_transformation_mode_ == tf_crop_and_resize)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Unsupport TF_CROP_AND_RESIZE mode.");
    const DnnMemory& scales = getScale()->toDnnMemory();
    const BlobMemoryList memories{output, input, scales};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle = module->createResizeHandle(
        output.memory, input.memory, scales.memory, static_cast<dnn::DnnResizeMode>(mode_),
        static_cast<dnn::DnnResizeNearesetMode>(nearest_mode_),
        static_cast<dnn::DnnResizeTransformMode>(coordinate_transformation_mode_));
    setDnnHandle(handle, memories);
}

// dnnAlloc must come before resize, which runs through the handle it sets up.
void ResizeLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const DnnMemory& in = getAt(inputs, 0)->toDnnMemory();
    dnnAlloc(out, in);
    module->resize(getDnnHandle());
}

// The order matters: operator, opset range, defaults for that opset, then the attributes, which
// override the defaults.
ResizeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& type, int opset_)
    : opset(opset_) {
    if (type == "Resize")
        opType = Resize;
    else if (type == "Upsample")
        opType = Upsample;
    else
        throw TovraLayerInitializeFailed("Unexpected Operation.");
    if (opType == Upsample)
        Activation::checkOpset(opset, 7, 9);
    else
        Activation::checkOpset(opset, 10, 17);
    // For Upsample and Resize 10 at scale 2, these defaults map outputs 0 to 3 to 0, 0.5, 1 and
    // 1.5 and truncate them to 0, 0, 1 and 1.
    if (opType == Upsample || opset == 10) {
        nearestMode = trunc_or_ceil;
        coordinateTransformationMode = asymmetric;
    }
    init(1, node);
    auto refuse = [&](const std::string& attribute, const std::string& value) {
        return TovraLayerInitializeFailed(
            VALIDATE_FORMAT("Unexpected attribute(", attribute, ") value [ ", value, " ], opset=", opset).c_str());
    };
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "mode") {
            const std::string value = attribute.getString("s", "");
            const int count = opType == Resize ? 3 : 2;
            int found = -1;
            for (int i = 0; i < count; ++i)
                if (value == MODE_NAMES[i])
                    found = i;
            if (found < 0)
                throw refuse(attributeName, value);
            mode = static_cast<Mode>(found);
        } else if (attributeName == "nearest_mode") {
            const std::string value = attribute.getString("s", "");
            int found = -1;
            for (int i = 0; i < 4; ++i)
                if (value == NEAREST_NAMES[i])
                    found = i + 1;
            if (found < 0)
                throw refuse(attributeName, value);
            nearestMode = static_cast<NearestMode>(found);
        } else if (attributeName == "coordinate_transformation_mode") {
            const std::string value = attribute.getString("s", "");
            int found = -1;
            // The loop index is compared with the enum because the two agree, so the names must
            // keep the enum's order. tf_half_pixel_for_nn is refused from opset 13 on.
            for (int i = 0; i < 6; ++i)
                if (value == TRANSFORM_NAMES[i] && !(i == tf_half_pixel_for_nn && opset >= 13))
                    found = i;
            if (found < 0)
                throw refuse(attributeName, value);
            coordinateTransformationMode = static_cast<CoordinateTransformationMode>(found);
        } else if (attributeName == "cubic_coeff_a") {
            cubicCoeffA = attribute.getFloat("f", 0.0f);
        } else if (attributeName == "exclude_outside") {
            // Only the value 1 turns this on; other integers leave it off.
            excludeOutside = readIntAttribute(attribute, attributeName) == 1;
        } else if (attributeName == "extrapolation_value") {
            extrapolationValue = attribute.getFloat("f", 0.0f);
        } else if (attributeName == "scales" && opset <= 8) {
            // Accepted up to opset 8. From 9 on the scales are an input, and an attribute of this
            // name falls through to the error below.
            scales = attribute.getFloats("floats");
        } else {
            throw TovraLayerInitializeFailed(
                VALIDATE_FORMAT("Unknown attribute '", attributeName, "' is found.").c_str());
        }
    });
}

ResizeLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> ResizeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<ResizeLayer>(opset, opType, mode, nearestMode, coordinateTransformationMode,
                                               cubicCoeffA, excludeOutside, extrapolationValue, scales);
    const int set = opset;
    return fillLayerWithBlobLists<ResizeLayer>(layer, blobs, instance, [set](ResizeLayer* l) {
        const size_t n = l->inputs.size();
        // An early count test for opsets 10 and 11; for the others the count is left to _validate.
        if ((set == 11 && n != 3 && n != 4) || (set == 10 && n != 2))
            throw TovraUnsupportOperation("Invalid number of input blobs.");
    });
}

}  // namespace core
}  // namespace tovra
