/*
 * Runs the one-tensor ONNX operators, from rounding and trigonometry to casts, as a single layer
 * whose mode selects the work. A static table ties each operator name to its mode, opset range and
 * input rule; the builder looks the name up and passes the mode to the layer. On the CPU, Identity
 * and casts to floating types make the output refer to the input, and other modes map each element
 * through a function. Tensor elements are floats whatever the declared datatype, so integer casts
 * imitate the target type's wrapping and store the result as a float. The accelerator handles five
 * element-wise functions and the non-float casts through a cached handle.
 */
#include "core/graph/layer/convert_value_layer.h"

#include <cmath>
#include <cstdint>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/elementwise_functions.h"
#include "core/graph/layer/shape_layer_util.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using namespace Util::Protobufmodel;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using namespace elementwise;

const std::string ConvertValueLayer::LAYER_TYPE = "ConvertValue";

namespace {

// One supported operator: its ONNX name, the mode it selects and the opset bounds handed to the
// opset check.
struct Operator {
    const char* name;
    ConvertValueLayer::Mode mode;
    int minOpset;
    int maxOpset;
    // The first input must be of a floating type.
    bool floatOnly;
};

using M = ConvertValueLayer;
// Names and modes each occur once, so a search by name and one by mode reach the same row. A new
// mode also needs a case in _computeCpu, whose default leaves the output untouched.
const Operator OPERATORS[] = {
    {"Identity", M::Identity, 1, 19, false},  {"Round", M::Round, 11, 19, true},
    {"Floor", M::Floor, 6, 19, true},         {"Ceil", M::Ceil, 6, 19, true},
    {"Cast", M::Cast, 6, 18, false},          {"CastLike", M::CastLike, 15, 18, false},
    {"Exp", M::Exp, 6, 19, true},             {"Log", M::Log, 6, 19, true},
    {"Sqrt", M::Sqrt, 6, 19, true},           {"Reciprocal", M::Reciprocal, 6, 19, true},
    {"Abs", M::Abs, 6, 19, false},            {"Neg", M::Neg, 6, 19, false},
    {"Sign", M::Sign, 9, 19, false},          {"Cos", M::Cos, 7, 19, true},
    {"Sin", M::Sin, 7, 19, true},             {"Tan", M::Tan, 7, 19, true},
    {"Cosh", M::Cosh, 9, 19, false},          {"Sinh", M::Sinh, 9, 19, false},
    {"Acos", M::Acos, 7, 19, true},           {"Asin", M::Asin, 7, 19, true},
    {"Atan", M::Atan, 7, 19, true},           {"Acosh", M::Acosh, 9, 19, true},
    {"Asinh", M::Asinh, 9, 19, true},         {"Atanh", M::Atanh, 9, 19, true},
    {"Not", M::Not, 1, 19, false},            {"IsNaN", M::IsNaN, 10, 19, true},
    {"IsInf", M::IsInf, 10, 19, true},
};

// The result points into the static table, so it stays valid and must not be freed; null means the
// operator is unknown.
const Operator* findOperator(const std::string& opType) {
    for (const Operator& op : OPERATORS)
        if (opType == op.name)
            return &op;
    return nullptr;
}

bool isFloatOnly(ConvertValueLayer::Mode mode) {
    for (const Operator& op : OPERATORS)
        if (op.mode == mode)
            return op.floatOnly;
    return false;
}

// Casting to one of these types needs no arithmetic here, which is what isAlias relies on.
bool isFloatType(OnnxTensorDataType type) {
    return type == FLOAT || type == FLOAT16 || type == DOUBLE || type == BFLOAT16;
}

// The same nine types that cast() handles on the CPU. Floating types are left out because they go
// through the alias path.
bool hasAcceleratorCast(OnnxTensorDataType type) {
    switch (type) {
    case UINT8: case INT8: case UINT16: case INT16: case INT32: case INT64: case BOOL: case UINT32: case UINT64:
        return true;
    default:
        return false;
    }
}

// The accelerator's element-wise operation of a mode; false for none.
bool acceleratorOperation(ConvertValueLayer::Mode mode, dnn::DnnEltwiseOperation& op) {
    // When the result is false, op has not been written, so a caller must test the result before
    // reading it.
    switch (mode) {
    case M::Exp: op = dnn::DNN_ELTWISE_EXP; return true;
    case M::Log: op = dnn::DNN_ELTWISE_LOG; return true;
    case M::Sqrt: op = dnn::DNN_ELTWISE_SQRT; return true;
    case M::Cos: op = dnn::DNN_ELTWISE_COS; return true;
    case M::Sin: op = dnn::DNN_ELTWISE_SIN; return true;
    default: return false;
    }
}

// Round half to even: below 2^23 adding and taking away 2^23 rounds in the
// current (nearest-even) mode; larger magnitudes, infinities and NaN are
// already what they are. The sign goes back on, so -0.5 gives -0.
inline float roundHalfEven(float x) {
    // 2.5 becomes 8388610.5, a tie that rounds to the even 8388610, and so gives 2; 3.5 gives 4 in
    // the same way. Compiler options that let float sums be reordered would cancel the two steps
    // and lose the rounding.
    const float a = std::fabs(x);
    const float r = (a + 8388608.0f) - 8388608.0f;
    return a < 8388608.0f ? std::copysign(r, x) : x;
}

// The low bits of an integer, read as unsigned or signed of that width.
template <unsigned Bits, bool Signed>
inline float wrapped(int64_t t) {
    // With 8 bits, 300 keeps 44 and -1 reads as 255 unsigned. Signed, 200 has its top bit set and
    // becomes 200 - 256 = -56. Bits must stay below 64, or the shift is undefined.
    const uint64_t mask = (uint64_t(1) << Bits) - 1;
    const uint64_t low = uint64_t(t) & mask;
    if (Signed && low >> (Bits - 1))
        return static_cast<float>(static_cast<int64_t>(low) - static_cast<int64_t>(mask + 1));
    return static_cast<float>(low);
}

// If the fallback INT32_MIN comes back, its low 16 bits are clear, so the 8- and 16-bit casts turn
// it into 0.
inline int64_t toInt32OrMin(float x) { return truncateOr<int32_t>(x, std::numeric_limits<int32_t>::min()); }
// Likewise INT64_MIN has its low 32 bits clear, so the UINT32 cast makes it 0.
inline int64_t toInt64OrMin(float x) { return truncateOr<int64_t>(x, std::numeric_limits<int64_t>::min()); }

inline float toUint64(float x) {
    // C++ leaves converting a float of -1 or below to an unsigned type undefined, so negatives
    // pass through int64 and wrap: -1 becomes 2^64 - 1, which as a float is 2^64. A value int64
    // cannot hold gives 2^63, the unsigned reading of INT64_MIN.
    if (x < 0.0f) {
        int64_t s;
        return truncateToInteger(x, s) ? static_cast<float>(static_cast<uint64_t>(s)) : 9223372036854775808.0f;
    }
    uint64_t u;
    // NaN, 2^64 and above and +inf land here.
    return truncateToInteger(x, u) ? static_cast<float>(u) : 0.0f;
}

}  // namespace

ConvertValueLayer::~ConvertValueLayer() = default;

bool ConvertValueLayer::isSupportedType(const std::string& opType) { return findOperator(opType) != nullptr; }

// True when the output can simply refer to the input. For CastLike the answer is settled once
// _prepareCpu has set castTo.
bool ConvertValueLayer::isAlias() const {
    if (mode == Identity)
        return true;
    return (mode == Cast || mode == CastLike) && isFloatType(castTo);
}

// Catches just the empty input list, so that getOutputShapeSpec does not look for input 0 in it;
// _validate checks the exact counts.
void ConvertValueLayer::checkHasInput() const {
    if (!inputs.empty())
        return;
    if (mode == CastLike)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    throw TovraInvalidLayer(name, getLayerType(),
                            VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                            outputs.size(), " output blobs specified."));
}

std::vector<LayerBase::BlobSpec> ConvertValueLayer::getOutputShapeSpec() {
    checkHasInput();
    const auto& input = getAt(inputs, 0);
    std::vector<BlobSpec> specs;
    specs.reserve(1);
    // A sequence keeps its element shapes and datatype, with no regard to the mode; _validate lets
    // sequences through for Identity alone.
    if (input->isSequence()) {
        specs.emplace_back(input->getSequenceElementShapes(), input->getDatatype());
        return specs;
    }
    OnnxTensorDataType type = input->getDatatype();
    // Other modes keep the input's datatype. Not needs no entry, as its input has to be BOOL
    // already.
    if (mode == IsInf || mode == IsNaN)
        type = BOOL;
    else if (mode == Cast || mode == CastLike)
        type = castTo;
    specs.emplace_back(input->getShape(), type);
    return specs;
}

// CastLike takes its target type from the second input, whose elements are not read in this layer.
// It has to happen before the output spec is asked for, because that spec reports castTo.
bool ConvertValueLayer::_prepareCpu() {
    if (mode == CastLike)
        castTo = getAt(inputs, 1)->getDatatype();
    return true;
}

void ConvertValueLayer::_validate() {
    const std::string type = getLayerType();
    // The counts are settled first, which makes the direct inputs[0] below valid.
    const size_t wantInputs = mode == CastLike ? 2 : 1;
    if (inputs.size() != wantInputs || outputs.size() != 1) {
        if (mode == CastLike)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ",
                                                    inputs.size(), " input and ", outputs.size(),
                                                    " output blobs specified."));
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    }
    if (mode != Identity)
        ShapeLayers::refuseSequenceInputs(*this, type);
    const auto& first = inputs[0];
    // A sequence has no single shape to compare, and the datatype rules that follow do not concern
    // Identity.
    if (first && first->isSequence())
        return;
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    if (!first)
        return;
    // The rule comes from the operator table: Floor refuses an int32 input, while Abs and Neg take
    // one.
    if (isFloatOnly(mode) && !first->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                                                Util::to_string(first->getDatatype()), " ."));
    if (mode == Not && first->getDatatype() != BOOL)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is ", Util::to_string(BOOL),
                                                " but actual is ", Util::to_string(first->getDatatype()), " ."));
}

// Returns true when it has set the output itself and false when there is still work to do. An
// unsettled shape cannot be judged empty, and a sequence counts as empty when it has no elements.
bool ConvertValueLayer::_computeEmpty() {
    const auto& input = getAt(inputs, 0);
    if (input->shapeIsUnsettled())
        return false;
    if (input->isSequence()) {
        if (!input->getSequence().empty())
            return false;
        getAt(outputs, 0)->setEmptySequence();
        return true;
    }
    if (!input->getShape().isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(input->getShape());
    return true;
}

void ConvertValueLayer::_computeCpu() {
    const auto& input = getAt(inputs, 0);
    const auto& output = getAt(outputs, 0);
    // Comes before the tensors are fetched, so Identity also works on a sequence, and an empty
    // input takes this path as well.
    if (isAlias()) {
        output->referenceFrom(input);
        return;
    }
    const Shape shape = getOutputShapeSpec()[0].shape;
    if (input->getShape().isEmpty()) {
        output->setEmpty(shape);
        return;
    }
    const Tensor& in = input->toTensor();
    Tensor& out = output->toTensor();
    switch (mode) {
    case Round: Tensor::calc(out, in, [](float x) { return roundHalfEven(x); }); break;
    case Floor: Tensor::calc(out, in, [](float x) { return std::floor(x); }); break;
    case Ceil: Tensor::calc(out, in, [](float x) { return std::ceil(x); }); break;
    case Exp: TensorMath::exp(out, in); break;
    case Log: TensorMath::log(out, in); break;
    case Sqrt: TensorMath::sqrt(out, in); break;
    case Reciprocal: Tensor::calc(out, in, [](float x) { return 1.0f / x; }); break;
    // Clearing the sign bit turns -0 into +0 and leaves a NaN a NaN.
    case Abs: Tensor::calc(out, in, [](float x) { return fromBits(bitsOf(x) & 0x7fffffffu); }); break;
    // Flipping the sign bit turns 0 into -0, where 0 - x would give +0.
    case Neg: Tensor::calc(out, in, [](float x) { return fromBits(bitsOf(x) ^ 0x80000000u); }); break;
    // NaN and both zeros compare false both ways and give +0.
    case Sign: Tensor::calc(out, in, [](float x) { return truth(x > 0.0f) - truth(x < 0.0f); }); break;
    case Cos: Tensor::calc(out, in, [](float x) { return ::cosf(x); }); break;
    case Sin: Tensor::calc(out, in, [](float x) { return ::sinf(x); }); break;
    case Tan: Tensor::calc(out, in, [](float x) { return ::tanf(x); }); break;
    case Cosh: Tensor::calc(out, in, [](float x) { return ::coshf(x); }); break;
    case Sinh: Tensor::calc(out, in, [](float x) { return ::sinhf(x); }); break;
    case Acos: Tensor::calc(out, in, [](float x) { return ::acosf(x); }); break;
    case Asin: Tensor::calc(out, in, [](float x) { return ::asinf(x); }); break;
    case Atan: Tensor::calc(out, in, [](float x) { return ::atanf(x); }); break;
    case Acosh: Tensor::calc(out, in, [](float x) { return ::acoshf(x); }); break;
    case Asinh: Tensor::calc(out, in, [](float x) { return ::asinhf(x); }); break;
    case Atanh: Tensor::calc(out, in, [](float x) { return ::atanhf(x); }); break;
    case Not: Tensor::calc(out, in, [](float x) { return truth(x == 0.0f); }); break;
    case IsInf: {
        // Copied to locals so that the lambda holds two bools and not the layer. With
        // detect_negative off, -inf gives 0; with both off every element does.
        const bool negative = detect_negative, positive = detect_positive;
        Tensor::calc(out, in, [negative, positive](float x) {
            return truth((negative && x == -INFINITY) || (positive && x == INFINITY));
        });
        break;
    }
    // NaN is the one value that differs from itself; compiler options that assume finite maths
    // would fold this to false.
    case IsNaN: Tensor::calc(out, in, [](float x) { return truth(x != x); }); break;
    case Cast:
    // Floating targets have already left through isAlias, so cast() sees just the remaining types.
    case CastLike: cast(out, in); break;
    default: break;
    }
}

// Each case truncates toward zero, wraps to the target width and stores a float, so large results
// are rounded: INT32 2147483647 is held as 2147483648. For UINT8, 300.7 becomes 300 and then 44.
void ConvertValueLayer::cast(Tensor& out, const Tensor& in) {
    switch (castTo) {
    case UINT8: Tensor::calc(out, in, [](float x) { return wrapped<8, false>(toInt32OrMin(x)); }); break;
    case INT8: Tensor::calc(out, in, [](float x) { return wrapped<8, true>(toInt32OrMin(x)); }); break;
    case UINT16: Tensor::calc(out, in, [](float x) { return wrapped<16, false>(toInt32OrMin(x)); }); break;
    case INT16: Tensor::calc(out, in, [](float x) { return wrapped<16, true>(toInt32OrMin(x)); }); break;
    case INT32: Tensor::calc(out, in, [](float x) { return static_cast<float>(toInt32OrMin(x)); }); break;
    case INT64: Tensor::calc(out, in, [](float x) { return static_cast<float>(toInt64OrMin(x)); }); break;
    // Goes through int64 because values from 2^31 up do not fit int32: 3000000000 passes
    // unchanged, and -1 wraps to 4294967295, held as 4294967296.
    case UINT32: Tensor::calc(out, in, [](float x) { return wrapped<32, false>(toInt64OrMin(x)); }); break;
    case UINT64: Tensor::calc(out, in, [](float x) { return toUint64(x); }); break;
    // NaN and the infinities are true; both zeros false.
    case BOOL: Tensor::calc(out, in, [](float x) { return truth(x != 0.0f); }); break;
    default:
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Unsupported cast datatype(", static_cast<uint32_t>(castTo), ")"));
    }
}

// Says whether _computeDnn can run. The input's primary view must already be on the accelerator, a
// module must exist, and that module must accept the memory layouts. Modes with neither an
// element-wise operation nor a listed cast stay on the CPU, among them Identity and casts to
// floating types.
bool ConvertValueLayer::isDnnLayerAvailable() {
    const auto& input = getAt(inputs, 0);
    if (!input->primaryViewIsDnn())
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    dnn::_DnnMemorySpec in = input->getDnnMemorySpec();
    dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    dnn::DnnEltwiseOperation op;
    if (acceleratorOperation(mode, op))
        return module->canExecuteEltwise(out, 1, &in, op);
    // castTo's number is passed on unchanged as the DnnCastMode, so both enumerations have to
    // agree for the listed types.
    if ((mode == Cast || mode == CastLike) && hasAcceleratorCast(castTo))
        return module->canExecuteCast(out, in, static_cast<dnn::DnnCastMode>(castTo));
    return false;
}

// Makes sure a handle exists for exactly this pair of memories. A handle is tied to the memories
// it was created with, so it is reused while they match and created anew otherwise.
void ConvertValueLayer::dnnAlloc(DnnMemory& out, const DnnMemory& in) {
    const BlobMemoryList memories{out, in};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle;
    dnn::DnnEltwiseOperation op;
    if (mode == Cast || mode == CastLike) {
        handle = module->createCastHandle(out.memory, in.memory, static_cast<dnn::DnnCastMode>(castTo));
    } else if (acceleratorOperation(mode, op)) {
        // The element-wise call takes an array of sources; a single local stands in as an array of
        // length 1.
        const std::weak_ptr<dnn::DnnMemoryInterface> source = in.memory;
        handle = module->createEltwiseHandle(out.memory, 1, &source, op);
    } else {
        // Reached if the layer is run here for a mode that isDnnLayerAvailable turns down.
        throw TovraInternalLogicError("Unexpected operation.");
    }
    // Stored under the same list that the check at the top looks up, output first and then input.
    setDnnHandle(handle, memories);
}

void ConvertValueLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    const DnnMemory& in = getAt(inputs, 0)->toDnnMemory();
    // Must precede getDnnHandle, which hands out what this call found or stored.
    dnnAlloc(out, in);
    // The same test as in dnnAlloc, so a cast handle goes to cast and an element-wise one to
    // eltwise; change both together.
    if (mode == Cast || mode == CastLike)
        module->cast(getDnnHandle());
    else
        module->eltwise(getDnnHandle());
}

// Looks the operator up, checks the opset against its row and sets the fields that create() later
// hands to each layer.
ConvertValueLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset) {
    init(1, node);
    const Operator* op = findOperator(opType);
    if (!op)
        throw TovraLayerInitializeFailed("Unexpected operation.");
    Activation::checkOpset(opset, op->minOpset, op->maxOpset);
    // Just these two flags are read; a flag missing from the node keeps its default, and other
    // attributes are ignored.
    if (op->mode == IsInf) {
        node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
            if (attributeName == "detect_negative")
                detect_negative = readIntAttribute(attribute, attributeName) != 0;
            else if (attributeName == "detect_positive")
                detect_positive = readIntAttribute(attribute, attributeName) != 0;
        });
    }
    // Every other mode is final at this point. CastLike leaves castTo for _prepareCpu to fill in.
    if (op->mode != Cast) {
        mode = op->mode;
        return;
    }
    // Without "to" the node stays an Identity.
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "to")
            return;
        mode = Cast;
        // The model's number is taken as it stands; a type without a case is refused later, in
        // cast().
        castTo = static_cast<OnnxTensorDataType>(readIntAttribute(attribute, attributeName));
    });
}

ConvertValueLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> ConvertValueLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<ConvertValueLayer>(mode, castTo);
    // Passed on for every mode, though IsInf alone reads the flags.
    layer->setDetectedInfinities(detect_negative, detect_positive);
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
