/*
 * Computes broadcast arithmetic, comparisons, logic, remainders and shifts of two inputs, and
 * folds sums, products, extrema and means over more. A builder turns the operator into a mode; the
 * prepare step may then change the integer remainder to the float one, and the accelerator check
 * may swap a power for a square. On the CPU the mode runs over whole tensors, range by range
 * through a tile step, or, for a per-channel scaling, is left to the convolution that reads the
 * output. On the accelerator a handle is built for the current memories and kept until they
 * change. All paths read the same mode, so its rewrites must come before the computation.
 */
#include "core/graph/layer/eltwise_layer.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/elementwise_functions.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/eltwise.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_loop.h"

namespace tovra {
namespace core {

using namespace Util::Protobufmodel;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using namespace elementwise;

const std::string EltwiseLayer::LAYER_TYPE = "Eltwise";

namespace {

using E = EltwiseLayer;

// One ONNX operator: the mode it starts with, which attributes may still replace, and the lowest
// opset its builder accepts.
struct Operator {
    const char* name;
    E::Mode mode;
    int minOpset;
};

// "BitShift" gets its mode from "direction".
const Operator OPERATORS[] = {
    {"Mul", E::PROD, 7},     {"Add", E::SUM, 7},       {"Sum", E::SUM, 6},
    {"Sub", E::SUB, 7},      {"Div", E::DIV, 7},       {"Max", E::MAX, 6},
    {"Min", E::MIN, 6},      {"Equal", E::EQUAL, 7},   {"Less", E::LESS, 7},
    {"Greater", E::GREATER, 7}, {"And", E::AND, 7},    {"Or", E::OR, 7},
    {"Xor", E::XOR, 7},      {"Pow", E::POW, 7},       {"Mod", E::MOD_I, 10},
    {"BitShift", E::SUM, 11}, {"GreaterOrEqual", E::GREATER_OR_EQUAL, 12},
    {"LessOrEqual", E::LESS_OR_EQUAL, 12}, {"Mean", E::MEAN, 8},
};
constexpr int MAX_OPSET = 19;

// Indexed by the numeric value of Mode in getModeString, so the order must follow the enum and a
// new mode needs its name at the same position.
const char* const MODE_NAMES[] = {"PROD",  "SUM",     "MAX",     "DIV",  "SUB",     "MIN",
                                  "EQUAL", "LESS",    "GREATER", "AND",  "OR",      "XOR",
                                  "POW",   "MOD_I",   "MOD_F",   "PROD_POW2", "L_SHIFT", "R_SHIFT",
                                  "GREATER_OR_EQUAL", "LESS_OR_EQUAL", "MEAN"};

// Exact, case-sensitive match. The result points into the static table, so it stays valid; null
// means the operator is unknown, which isSupportedType reports and OnnxBuilder turns into an
// exception.
const Operator* findOperator(const std::string& opType) {
    for (const Operator& op : OPERATORS)
        if (opType == op.name)
            return &op;
    return nullptr;
}

// Modes whose output is BOOL whatever the inputs hold. AND, OR and XOR are absent because
// _validate already demands BOOL inputs, and the output takes the first input's type.
bool isComparison(E::Mode mode) {
    return mode == E::EQUAL || mode == E::LESS || mode == E::GREATER || mode == E::GREATER_OR_EQUAL ||
           mode == E::LESS_OR_EQUAL;
}

// The modes that fold over any number of inputs.
bool isVariadic(E::Mode mode) {
    return mode == E::PROD || mode == E::SUM || mode == E::MAX || mode == E::MIN || mode == E::MEAN;
}

// POW is missing while PROD_POW2 is present, so replaceMode has to run before this test. The modes
// listed must be ones that eltwiseModeToDnnEltwiseOperation can map, or that function throws.
bool hasAcceleratorOperation(E::Mode mode) {
    return mode == E::PROD || mode == E::SUM || mode == E::MAX || mode == E::DIV || mode == E::SUB ||
           mode == E::MIN || mode == E::PROD_POW2;
}

// Truth of a logical operand: beyond the single-precision epsilon either way.
inline bool isTrue(float x) {
    constexpr float epsilon = 1.1920928955078125e-7f;
    // NaN fails both comparisons and counts as false, as does a tiny value such as 1e-8. The
    // bitwise or evaluates both sides and so needs no branch.
    return (x > epsilon) | (x < -epsilon);
}

// Keeps the bits that fit the element type after a left shift. Types other than the four unsigned
// ones get 0, which makes each shifted result 0.
uint64_t shiftMask(OnnxTensorDataType type) {
    switch (type) {
    case UINT8: return 0xFFull;
    case UINT16: return 0xFFFFull;
    case UINT32: return 0xFFFFFFFFull;
    case UINT64: return ~0ull;
    default: return 0;
    }
}

// Fallbacks for operands that are NaN, infinite or out of range: integerQuotient and
// integerRemainder calculate with the lowest value in their place.
constexpr int64_t INT64_LOWEST = std::numeric_limits<int64_t>::min();
constexpr int32_t INT32_LOWEST = std::numeric_limits<int32_t>::min();

// Quotient truncated toward zero in 64 bits; a zero divisor gives 0 and the
// one overflowing quotient stays the lowest value.
inline float integerQuotient(float a, float b) {
    const int64_t x = truncateOr<int64_t>(a, INT64_LOWEST);
    const int64_t y = truncateOr<int64_t>(b, INT64_LOWEST);
    if (y == 0)
        return 0.0f;
    // INT64_LOWEST / -1 does not fit 64 bits and is undefined in C++, as is negating that value,
    // so -1 is handled before the division below.
    if (y == -1)
        return static_cast<float>(x == INT64_LOWEST ? x : -x);
    return static_cast<float>(x / y);
}

// 32-bit remainder with the divisor's sign; a zero divisor gives 0, and so
// does -1, whose remainder is 0 for every dividend.
inline float integerRemainder(float a, float b) {
    const int32_t x = truncateOr<int32_t>(a, INT32_LOWEST);
    const int32_t y = truncateOr<int32_t>(b, INT32_LOWEST);
    // INT32_LOWEST % -1 is undefined in C++ because the matching quotient overflows, hence the
    // early return for -1 along with 0.
    if (y == 0 || y == -1)
        return 0.0f;
    int32_t r = x % y;
    // C++ gives the remainder the dividend's sign, so it is moved over when the signs differ: -7
    // and 3 give r = -1, then 2; 7 and -3 give r = 1, then -2.
    if (r != 0 && ((r < 0) != (y < 0)))
        r += y;
    return static_cast<float>(r);
}

// Shifts of unsigned 64-bit values; a value or count without an unsigned
// integer (NaN, -1 or less, 2^64 or more) gives 0.
inline float leftShift(float a, float b, uint64_t mask) {
    uint64_t value, count;
    // Written as !(b < 64) so that NaN is caught as well; shifting a 64-bit value by 64 or more is
    // undefined. Both integers are set only when their conversion succeeds, and the short circuit
    // keeps them from being read otherwise.
    if (!(b < 64.0f) || !truncateToInteger(a, value) || !truncateToInteger(b, count))
        return 0.0f;
    // The mask drops the bits beyond the element type: for UINT8, 200 << 1 is 400, and 400 & 0xFF
    // gives 144.
    return static_cast<float>((value << count) & mask);
}

// Takes no mask, unlike leftShift, because a right shift cannot make the value larger than it was.
inline float rightShift(float a, float b) {
    uint64_t value, count;
    if (!(b < 64.0f) || !truncateToInteger(a, value) || !truncateToInteger(b, count))
        return 0.0f;
    return static_cast<float>(value >> count);
}

// The exponent of a square, tested as the layer's CPU and accelerator paths do.
inline bool isSquareExponent(float e) { return std::fabs(static_cast<double>(e + -2.0f)) < 0.000001; }

std::string countText(bool folds, size_t count) {
    if (folds)
        return "Expected 2 or more input blobs.";
    return VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", count, " blobs specified.");
}

}  // namespace

EltwiseLayer::~EltwiseLayer() = default;

bool EltwiseLayer::isSupportedType(const std::string& opType) { return findOperator(opType) != nullptr; }

std::string EltwiseLayer::getModeString(const Mode& mode) {
    // The bound keeps the index inside MODE_NAMES, whose last entry belongs to MEAN.
    if (mode <= MEAN)
        return MODE_NAMES[mode];
    return "Eltwise";
}

dnn::DnnEltwiseOperation EltwiseLayer::eltwiseModeToDnnEltwiseOperation(Mode mode) {
    switch (mode) {
    case PROD: return dnn::DNN_ELTWISE_PROD;
    case SUM: return dnn::DNN_ELTWISE_SUM;
    case MAX: return dnn::DNN_ELTWISE_MAX;
    case DIV: return dnn::DNN_ELTWISE_DIV;
    case SUB: return dnn::DNN_ELTWISE_SUB;
    case MIN: return dnn::DNN_ELTWISE_MIN;
    // A square is sent as an ordinary product; _computeDnn supplies the base as both factors.
    case PROD_POW2: return dnn::DNN_ELTWISE_PROD;
    default: throw TovraInternalLogicError("Unexpected operation.");
    }
}

// Add shares SUM with the variadic Sum, so the mode alone cannot tell how many inputs are allowed.
// The builder sets twoInputs for Add and Mul to hold them to two. With modelFormat 0 the inputs
// fold whatever the mode.
bool EltwiseLayer::foldsInputs() const { return modelFormat == 0 || (isVariadic(mode) && !twoInputs); }

// Callers run this before touching the first input, so an empty list ends in a layer error instead
// of an access past the end.
void EltwiseLayer::checkHasInput() const {
    if (inputs.empty())
        throw TovraInvalidLayer(name, getLayerType(), countText(foldsInputs(), 0));
}

std::vector<LayerBase::BlobSpec> EltwiseLayer::getOutputShapeSpec() {
    checkHasInput();
    for (unsigned i = 0; i < inputs.size(); ++i)
        if (getAt(inputs, i)->isSequence())
            throw TovraInvalidLayer(name, getLayerType(), "input blob type should not be Sequence");
    const OnnxTensorDataType type = isComparison(mode) ? BOOL : inputs[0]->getDatatype();
    // The broadcast is worked out again when the output type or an input's shape differs from the
    // last call. Validation and the accelerator check both ask for the spec, and the latter does
    // so twice.
    bool cached = !outputSpecCache.empty() && type == outputDatatypeCache && inputShapeCache.size() >= inputs.size();
    for (size_t i = 0; cached && i < inputs.size(); ++i)
        cached = inputShapeCache[i] == inputs[i]->getShape();
    if (cached)
        return outputSpecCache;
    const Shape shape = createBroadcastedShape(inputs, false);
    outputSpecCache.clear();
    outputSpecCache.emplace_back(shape, type);
    outputDatatypeCache = type;
    // The shapes are stored only after createBroadcastedShape has succeeded, so shapes that cannot
    // be broadcast do not enter the cache.
    inputShapeCache.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        inputShapeCache[i] = inputs[i]->getShape();
    return outputSpecCache;
}

void EltwiseLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    // getOutputShapeSpec also throws when there are no inputs, which is why inputs[0] can be read
    // further down without another check.
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    if (foldsInputs()) {
        if (inputs.size() < 2)
            throw TovraInvalidLayer(name, type, countText(true, inputs.size()));
        // Inputs of this format are checked for number and shape only; the datatype rules below do
        // not apply to them.
        if (modelFormat == 0)
            return;
    } else if (inputs.size() != 2) {
        throw TovraInvalidLayer(name, type, countText(false, inputs.size()));
    }
    const auto& first = inputs[0];
    // Testing the first input is enough: the loop below requires the others to have the same type
    // as the first.
    if ((mode == AND || mode == OR || mode == XOR) && first && first->getDatatype() != BOOL)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is ",
                                                Util::to_string(BOOL), " but actual is ",
                                                Util::to_string(first->getDatatype()), " ."));
    const OnnxTensorDataType t0 = first ? first->getDatatype() : UNDEFINED;
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != t0)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(t0), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
}

// Switches the remainder to its float form when the first input is float, even if the node had no
// fmod attribute. The two differ in sign: -7 and 3 give 2 in MOD_I but -1 in MOD_F. Nothing here
// switches back, so repeated calls change nothing more.
void EltwiseLayer::modRewrite() {
    if (mode != MOD_I)
        return;
    checkHasInput();
    if (getAt(inputs, 0)->isFloat())
        mode = MOD_F;
}

bool EltwiseLayer::_prepareCpu() {
    modRewrite();
    return true;
}

bool EltwiseLayer::_prepareDnn() {
    modRewrite();
    return true;
}

// Chooses between POW and PROD_POW2 anew at each call, in both directions, so an exponent that is
// no longer constant or no longer 2 brings POW back. Only a constant qualifies, since the choice
// is made before the computation.
void EltwiseLayer::replaceMode() {
    if (mode != POW && mode != PROD_POW2)
        return;
    const auto& exponent = getAt(inputs, 1);
    bool square = exponent->isConstant() && !exponent->isEmpty();
    if (square) {
        const Tensor& e = exponent->toTensor();
        // The count is tested first, so e[0] is read only from a tensor with exactly one element.
        square = e.count == 1 && isSquareExponent(e[0]);
    }
    mode = square ? PROD_POW2 : POW;
}

// Returns true when an input has no elements; the output has then been set empty in its broadcast
// shape and there is nothing left to compute. Null inputs are passed over.
bool EltwiseLayer::_computeEmpty() {
    bool empty = false;
    for (const auto& input : inputs)
        if (input && input->getShape().isEmpty())
            empty = true;
    if (!empty)
        return false;
    getAt(outputs, 0)->setEmpty(createBroadcastedShape(inputs, true));
    return true;
}

namespace {
// Counts the products handed over in the whole process, for test_handedCount. It is atomic so that
// layers running on different threads can raise it.
std::atomic<unsigned long long> handedProducts{0};

// A scale of one value per channel of the input's shape (rank 3 or more),
// per image or for all.
bool scalesChannels(const TensorUtil::Shape& scale, const TensorUtil::Shape& input) {
    // For an input of (8, 64, 32, 32), scales of (1, 64, 1, 1) and (8, 64, 1, 1) qualify. (64, 1,
    // 1) does not, because the ranks must be equal, though it would broadcast to the same result.
    const unsigned rank = input.getDim();
    if (rank < 3 || scale.getDim() != rank || scale.get(1) != input.get(1) ||
        (scale.get(0) != 1 && scale.get(0) != input.get(0)))
        return false;
    for (unsigned k = 2; k < rank; ++k)
        if (scale.get(k) != 1)
            return false;
    return true;
}
}  // namespace

unsigned long long EltwiseLayer::test_handedCount() { return handedProducts; }

// Decides whether the multiplication can be left to the convolution that reads the output, and if
// so records the operands in handed. It demands a live reader outside accelerator mode whose first
// input is this very output blob, and two non-constant float inputs. On false, _computeCpu
// multiplies as usual.
bool EltwiseLayer::handsProduct() {
    const std::shared_ptr<ConvolutionLayer> reader = scaledReader.lock();
    if (!reader || mode != PROD || inputs.size() != 2 || outputs.size() != 1 || reader->isDnnMode())
        return false;
    const std::shared_ptr<Blob>& out = getFront(outputs);
    const auto& readerInputs = reader->getInputs();
    if (!out || readerInputs.empty() || readerInputs[0].get() != out.get() || !out->isFloat())
        return false;
    for (const auto& input : inputs)
        if (!input || input->isSequence() || !input->isFloat() || input->isConstant())
            return false;
    const Shape& shape = out->getShape();
    // Either operand may be the scale, so both orders are tried: i = 0 takes inputs[0] as the
    // data, i = 1 takes inputs[1] and records that the scale came first. The data must already
    // have the output's shape.
    for (int i = 0; i < 2; ++i) {
        const Blob& x = *inputs[size_t(i)];
        const Blob& s = *inputs[size_t(1 - i)];
        if (!(x.getShape() == shape) || !scalesChannels(s.getShape(), shape) || !reader->takesScaledInput(shape))
            continue;
        // handed keeps raw pointers and owns nothing, so the two input blobs and the output buffer
        // have to outlive the reader's use of them.
        handed.input = &x;
        handed.scale = &s;
        handed.scaleFirst = i == 1;
        handed.output = getFrontTensor(outputs).data.get();
        return true;
    }
    return false;
}

// A handed product can be taken once per run: taking it clears the flag, and further calls return
// false until _computeCpu hands over another. On false, product is left untouched.
bool EltwiseLayer::takeHandedProduct(HandedProduct& product) {
    if (!handedPending)
        return false;
    handedPending = false;
    product = handed;
    return true;
}

// Performs the multiplication that _computeCpu skipped when it handed the product over, filling
// the output tensor. It does not look at handedPending or change it.
void EltwiseLayer::computeHandedProduct() {
    const Tensor& A = getAt(inputs, 0)->toTensor();
    const Tensor& B = getAt(inputs, 1)->toTensor();
    getFrontTensor(outputs).mul(A, B);
}

void EltwiseLayer::_computeCpu() {
    // Clears a product left over from an earlier run, so that the reader cannot take it after this
    // run has computed the output itself.
    handedPending = false;
    if (handsProduct()) {
        // From here the output tensor is not written by this call; its values must not be read as
        // the product unless computeHandedProduct has run.
        handedPending = true;
        ++handedProducts;
        return;
    }
    const Tensor& A = getAt(inputs, 0)->toTensor();
    const Tensor& B = getAt(inputs, 1)->toTensor();
    Tensor& out = getFrontTensor(outputs);
    switch (mode) {
    case PROD: out.mul(A, B); break;
    case SUM:
    // A mean starts as a plain sum and is divided once, after the last input has been added.
    case MEAN: out.add(A, B); break;
    case MAX: out.max(A, B); break;
    case MIN: out.min(A, B); break;
    case SUB: out.sub(A, B); break;
    case DIV:
        // Tensors hold integers as floats, so an integer quotient must be truncated explicitly: 7
        // / 2 has to give 3, where out.div would give 3.5.
        if (getFront(outputs)->isInteger())
            Tensor::calc(out, A, B, integerQuotient);
        else
            out.div(A, B);
        break;
    case POW:
    case PROD_POW2:
        // Tested on the value again instead of trusting the mode, so an exponent that is not
        // constant but happens to be a single 2 also takes the cheaper multiplication.
        if (B.shape.len() == 1 && isSquareExponent(B[0]))
            out.mul(A, A);
        else
            Tensor::calc(out, A, B, [](float a, float b) { return ::powf(a, b); });
        break;
    case EQUAL: Tensor::calc(out, A, B, [](float a, float b) { return truth(a == b); }); break;
    case LESS: Tensor::calc(out, A, B, [](float a, float b) { return truth(a < b); }); break;
    case GREATER: Tensor::calc(out, A, B, [](float a, float b) { return truth(a > b); }); break;
    case GREATER_OR_EQUAL: Tensor::calc(out, A, B, [](float a, float b) { return truth(a >= b); }); break;
    case LESS_OR_EQUAL: Tensor::calc(out, A, B, [](float a, float b) { return truth(a <= b); }); break;
    // Bitwise operators on the two truth values evaluate both sides and avoid a branch per
    // element.
    case AND: Tensor::calc(out, A, B, [](float a, float b) { return truth(isTrue(a) & isTrue(b)); }); break;
    case OR: Tensor::calc(out, A, B, [](float a, float b) { return truth(isTrue(a) | isTrue(b)); }); break;
    case XOR: Tensor::calc(out, A, B, [](float a, float b) { return truth(isTrue(a) != isTrue(b)); }); break;
    case MOD_I: Tensor::calc(out, A, B, integerRemainder); break;
    // fmodf keeps the dividend's sign, in contrast to integerRemainder.
    case MOD_F: Tensor::calc(out, A, B, [](float a, float b) { return ::fmodf(a, b); }); break;
    case L_SHIFT: {
        // The mask follows the first input's type and is captured by value, so it is looked up
        // once and not per element.
        const uint64_t mask = shiftMask(getFront(inputs)->getDatatype());
        Tensor::calc(out, A, B, [mask](float a, float b) { return leftShift(a, b, mask); });
        break;
    }
    case R_SHIFT: Tensor::calc(out, A, B, rightShift); break;
    default: throw TovraInternalLogicError("Unexpected operation.");
    }
    // Looks at the mode, not at the number of inputs: with two inputs the loop below makes no
    // turn, but MEAN must still reach its division.
    if (!isVariadic(mode))
        return;
    // A left fold, rounded to float after every input.
    for (unsigned i = 2; i < inputs.size(); ++i) {
        const Tensor& other = getAt(inputs, i)->toTensor();
        switch (mode) {
        case PROD: out.mul(other); break;
        case MAX: out.max(other); break;
        case MIN: out.min(other); break;
        default: out.add(other); break;
        }
    }
    // For three inputs the result is ((a + b) + c) / 3.
    if (mode == MEAN)
        out.div(static_cast<float>(inputs.size()));
}

namespace {

// One operand of a stage of the per-tile form: the output itself (the left
// side of a fold step), an input from the chain, or an input's blob.
struct TileOperand {
    // The defaults, -1 and null, mean the output itself. A blob operand has its input index set as
    // well as data, so data must be tested before input.
    int input = -1;
    const float* data = nullptr;
};

// out = a op b, then out = out op input for each further input: the stages
// of _computeCpu, each with its broadcast plan over the whole output.
struct TileStage {
    TileOperand a, b;
    TensorUtil::WorkShape plan;
    unsigned levels = 0;
    // Set when both operands have exactly the output's shape; the range can then go to the kernel
    // in one call without walking the plan.
    bool flat = false;
};

// These functors compute the elements whose steps the vector kernels do not cover. TileMul and
// TileAdd are also the types by which multipliesChained and addend recognise the operation.
struct TileAdd {
    float operator()(float a, float b) const { return a + b; }
};
struct TileSub {
    float operator()(float a, float b) const { return a - b; }
};
struct TileMul {
    float operator()(float a, float b) const { return a * b; }
};
struct TileDiv {
    float operator()(float a, float b) const { return a / b; }
};

// Unit and zero steps go to the vector kernels of the whole-tensor run; the
// scalar form takes the other steps.
template <class Op>
class EltwiseTileStep final : public TileStep {
public:
    // The kernel must perform the same operation as Op, because one run may use both; makeTileStep
    // pairs them. Inside the initialisers the names refer to the parameters, which are moved from.
    EltwiseTileStep(std::vector<TileStage> stages, simd::EltwisePtr kernel)
        : stages(std::move(stages)), kernel(std::move(kernel)) {}

    // Computes output elements begin to begin + count. The stages run in order over the same
    // range, each overwriting out with a result that the next one reads as its left operand.
    void run(size_t begin, size_t count, const float* const* chained, float* out) const override {
        for (const TileStage& stage : stages) {
            // Element index i of an operand, for a range whose output starts at begin.
            auto at = [&](const TileOperand& operand, size_t i) -> const float* {
                // A blob's data covers the whole tensor, while out and the chained buffers start
                // at element begin. With begin = 1000, element 1010 is at data + 1010 in a blob
                // but at offset 10 in a buffer. For a chained input this holds only if it has the
                // output's shape.
                if (operand.data)
                    return operand.data + i;
                return (operand.input < 0 ? out : chained[operand.input]) + (i - begin);
            };
            if (stage.flat) {
                kernel->run_block(out, at(stage.a, begin), at(stage.b, begin), int(count));
                continue;
            }
            // The plan splits the range into runs with a constant step per operand; a step of 0
            // repeats one value over the run. Adding (2, 1) to (2, 3), for example, can go as rows
            // of 3 with s1 = 1 and s2 = 0.
            TensorUtil::TensorLoop::forEachRun(
                stage.levels, stage.plan, unsigned(begin), unsigned(begin + count),
                [&](unsigned o, unsigned i1, unsigned i2, unsigned length, unsigned s1, unsigned s2) {
                    float* target = out + (o - begin);
                    const float* a = at(stage.a, i1);
                    const float* b = at(stage.b, i2);
                    if (s1 == 1 && s2 == 1)
                        kernel->run_block(target, a, b, int(length));
                    else if (s1 == 1 && s2 == 0)
                        kernel->run_block_eb(target, a, *b, int(length));
                    else if (s1 == 0 && s2 == 1)
                        kernel->run_block_ea(target, *a, b, int(length));
                    else
                        for (unsigned t = 0; t < length; ++t) target[t] = Op()(a[size_t(s1) * t], b[size_t(s2) * t]);
                });
        }
    }
    void runRows(size_t begin, size_t rows, size_t cols, size_t stride, const float* const* chained, size_t inputs,
                 float* out) const override {
        // Several stages or a broadcast operand need the plan, so those cases go to the base
        // class's version.
        if (stages.size() != 1 || !stages[0].flat)
            return TileStep::runRows(begin, rows, cols, stride, chained, inputs, out);
        const TileStage& stage = stages[0];
        auto at = [&](const TileOperand& operand, size_t r) -> const float* {
            // Rows start stride elements apart. With begin = 100 and stride = 16, row 2 is at data
            // + 132 in a blob, but at offset 32 in out and the chained buffers, which start at the
            // block's first element.
            if (operand.data)
                return operand.data + begin + r * stride;
            return (operand.input < 0 ? out : chained[operand.input]) + r * stride;
        };
        for (size_t r = 0; r < rows; ++r) kernel->run_block(out + r * stride, at(stage.a, r), at(stage.b, r), int(cols));
    }
    // A later stage reads the earlier one's output.
    bool runsInPlace() const override { return stages.size() == 1; }
    // True only for a single product of two chained inputs that both have the output's shape.
    bool multipliesChained() const override {
        return std::is_same<Op, TileMul>::value && stages.size() == 1 && stages[0].flat && !stages[0].a.data &&
               !stages[0].b.data && stages[0].a.input >= 0 && stages[0].b.input >= 0;
    }
    const float* addend(size_t& chainedInput, bool& blobFirst) const override {
        // Comparing the negated pointers rejects two blobs as well as two chained inputs: exactly
        // one side must be a blob. On null, chainedInput and blobFirst are not set.
        if (!std::is_same<Op, TileAdd>::value || stages.size() != 1 || !stages[0].flat ||
            !stages[0].a.data == !stages[0].b.data)
            return nullptr;
        blobFirst = stages[0].a.data != nullptr;
        chainedInput = size_t(blobFirst ? stages[0].b.input : stages[0].a.input);
        // Points to the first element of the whole blob; begin is not applied here, so the caller
        // has to add its own offset.
        return blobFirst ? stages[0].a.data : stages[0].b.data;
    }
    bool clampsRows() const override {
        // The call with null pointers and zero rows and columns is a probe: its return value tells
        // whether the kernel offers the clamped form.
        return stages.size() == 1 && stages[0].flat && stages[0].a.input >= 0 &&
               kernel->run_rows_clamped(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0.0f, 0.0f, false);
    }
    void runRowsClamped(size_t begin, size_t rows, size_t cols, size_t stride, const float* const* chained,
                        float* out, float* sums, float lower, float upper, bool streamSums) const override {
        // Relies on clampsRows having returned true: the only stage is taken without a check, and
        // the lookup below has no case for the output as an operand.
        const TileStage& stage = stages[0];
        auto at = [&](const TileOperand& operand) -> const float* {
            return operand.data ? operand.data + begin : chained[operand.input];
        };
        kernel->run_rows_clamped(out, sums, at(stage.a), at(stage.b), rows, int(cols), stride, lower, upper,
                                 streamSums);
    }

private:
    std::vector<TileStage> stages;
    simd::EltwisePtr kernel;
};

}  // namespace

// Builds the range-by-range form of _computeCpu for float sums, products, differences and
// quotients, or returns null where there is none. chained needs one entry per input, telling
// whether its values come from the chain or from its blob.
std::unique_ptr<TileStep> EltwiseLayer::makeTileStep(const std::vector<bool>& chained) {
    const bool folds = mode == SUM || mode == PROD;
    // Sums and products take two or more inputs, SUB and DIV exactly two. MEAN is left out because
    // its final division is not a stage.
    if (!(folds || mode == SUB || mode == DIV) || inputs.size() < 2 || (!folds && inputs.size() != 2))
        return nullptr;
    const Shape& outShape = getFront(outputs)->getShape();
    if (outShape.getDim() == 0)
        return nullptr;
    auto operand = [&](unsigned i) {
        TileOperand op;
        op.input = int(i);
        if (!chained[i]) {
            const std::shared_ptr<const Blob>& blob = getAt(inputs, i);
            if (blob->getDatatype() != Util::Protobufmodel::FLOAT)
                return std::optional<TileOperand>();
            // A raw pointer into the blob's tensor: the blob and its buffer must stay in place for
            // as long as the step is used.
            op.data = blob->toTensor().data.get();
        }
        return std::optional<TileOperand>(op);
    };
    std::vector<TileStage> stages;
    for (unsigned i = 1; i < inputs.size(); ++i) {
        TileStage stage;
        // Only the first stage reads input 0; later ones use the default operand, the output so
        // far. Three inputs thus give two stages: out = a + b, then out = out + c.
        std::optional<TileOperand> a = i == 1 ? operand(0) : std::optional<TileOperand>(TileOperand());
        std::optional<TileOperand> b = operand(i);
        if (!a || !b)
            return nullptr;
        stage.a = *a;
        stage.b = *b;
        const Shape& shapeA = i == 1 ? getAt(inputs, 0)->getShape() : outShape;
        const Shape& shapeB = getAt(inputs, i)->getShape();
        stage.flat = shapeA == outShape && shapeB == outShape;
        // Even the first stage is planned over the final output shape, so a and b are already
        // spread to the extent that a later, larger input requires.
        stage.plan = TensorUtil::TensorLoop::_core_workshape(true, outShape, shapeA, shapeB);
        stage.levels = unsigned(stage.plan.outSizes.size());
        stages.push_back(std::move(stage));
    }
    switch (mode) {
    case SUM: return std::make_unique<EltwiseTileStep<TileAdd>>(std::move(stages), simd::create_add(instance));
    case PROD: return std::make_unique<EltwiseTileStep<TileMul>>(std::move(stages), simd::create_mul(instance));
    case SUB: return std::make_unique<EltwiseTileStep<TileSub>>(std::move(stages), simd::create_sub(instance));
    // Only DIV is left here, since the test at the top let just four modes through.
    default: return std::make_unique<EltwiseTileStep<TileDiv>>(std::move(stages), simd::create_div(instance));
    }
}

bool EltwiseLayer::isDnnLayerAvailable() {
    // Must come first: it may turn POW into PROD_POW2, the only form of a power that the next test
    // accepts.
    replaceMode();
    if (!hasAcceleratorOperation(mode))
        return false;
    const OnnxTensorDataType first = getAt(inputs, 0)->getDatatype();
    std::shared_ptr<TovraInstance> inst = instance.lock();
    // Half-precision floats represent all integers only up to 2048, too few for 32-bit and 64-bit
    // inputs.
    if (inst && inst->isDnnDataRangeFP16() && (first == INT32 || first == INT64))
        return false;
    const unsigned outer = getOutputShapeSpec()[0].shape.getOuterSize(-3);
    std::vector<dnn::_DnnMemorySpec> specs;
    specs.reserve(inputs.size());
    for (unsigned i = 0; i < inputs.size(); ++i) {
        const auto& input = getAt(inputs, i);
        const unsigned inner = input->getShape().getOuterSize(-3);
        // An input may be broadcast over the outer size as a whole or not at all: 4 against the
        // output's 12 keeps the layer off the accelerator.
        if (inner != 1 && inner != outer)
            return false;
        specs.push_back(input->getDnnMemorySpec());
    }
    // Integer quotients have to be truncated as integerQuotient does, so integer division stays on
    // the CPU.
    if (mode == DIV && getAt(inputs, 0)->isInteger())
        return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const dnn::_DnnMemorySpec out = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    return module->canExecuteEltwise(out, static_cast<unsigned>(specs.size()), specs.data(),
                                     eltwiseModeToDnnEltwiseOperation(mode));
}

// Makes sure that the layer's handle fits the given memories, creating a new one only if the
// number of inputs, an input memory or the handle's own state has changed.
void EltwiseLayer::dnnAlloc(DnnMemory& output,
                            const std::vector<std::reference_wrapper<const DnnMemory>>& inputMemories) {
    BlobMemoryList memories(inputMemories.begin(), inputMemories.end());
    memories.push_back(output);
    bool changed = dnnInputMemories.size() != inputMemories.size();
    for (size_t i = 0; !changed && i < inputMemories.size(); ++i) {
        // The kept pointers are weak, so the cache does not hold memory alive. An expired one
        // counts as a change, even if a new memory object sits at the same address.
        const std::shared_ptr<dnn::DnnMemoryInterface> kept = dnnInputMemories[i].lock();
        changed = !kept || kept != inputMemories[i].get().memory.lock();
    }
    // The output is not part of dnnInputMemories; it is covered here, as the last entry of
    // memories.
    if (!isDnnHandleAvailable(memories))
        changed = true;
    if (!changed)
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    const dnn::DnnEltwiseOperation operation = eltwiseModeToDnnEltwiseOperation(mode);
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> sources;
    sources.reserve(inputMemories.size());
    for (const DnnMemory& memory : inputMemories)
        sources.push_back(memory.memory);
    std::weak_ptr<dnn::DnnHandleInterface> handle =
        module->createEltwiseHandle(output.memory, static_cast<unsigned>(sources.size()), sources.data(), operation);
    setDnnHandle(handle, memories);
    // Stored after the handle has been created, so a failure above leaves the old list in place.
    dnnInputMemories = std::move(sources);
}

void EltwiseLayer::_computeDnn() {
    bool onModule = false;
    for (const auto& input : inputs)
        if (input && (input->primaryViewIsDnn() || input->secondalyViewIsDnn()))
            onModule = true;
    // With no input on the accelerator this layer declines to run there and reports it by
    // exception.
    if (!onModule)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to all input blob is cpu memory.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    // A square does not read its constant exponent, so nothing is transferred for it.
    if (mode != PROD_POW2)
        for (const auto& input : inputs)
            if (input && input->isConstant())
                input->toDnnMemory();
    DnnMemory& out = getAt(outputs, 0)->toDnnMemory();
    std::vector<std::reference_wrapper<const DnnMemory>> memories;
    if (mode == PROD_POW2) {
        const DnnMemory& base = getAt(inputs, 0)->toDnnMemory();
        // x to the power 2 goes out as x * x, matching the product that the mode maps to.
        memories = {base, base};
    } else {
        for (unsigned i = 0; i < inputs.size(); ++i)
            memories.push_back(getAt(inputs, i)->toDnnMemory());
    }
    dnnAlloc(out, memories);
    module->eltwise(getDnnHandle());
}

void EltwiseLayer::_releaseDnn() {
    DNNLayerBase::_releaseDnn();
    // An empty list differs in size from the next inputs, so the following dnnAlloc builds a new
    // handle.
    dnnInputMemories.clear();
}

EltwiseLayer::EltwiseBuilderBase::~EltwiseBuilderBase() = default;

std::shared_ptr<LayerBase> EltwiseLayer::EltwiseBuilderBase::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    // Copied to a local so that the lambda captures the value and not the builder.
    const bool two = twoInputs;
    return fillLayerWithBlobLists<EltwiseLayer>(std::make_shared<EltwiseLayer>(mode), blobs, instance,
                                                [two](EltwiseLayer* layer) { layer->twoInputs = two; });
}

EltwiseLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset) {
    init(1, node);
    const Operator* op = findOperator(opType);
    if (!op)
        throw TovraLayerInitializeFailed("Unexpected operation.");
    Activation::checkOpset(opset, op->minOpset, MAX_OPSET);
    // The table's mode is only a start; the attributes read below may replace it.
    mode = op->mode;
    twoInputs = opType == "Add" || opType == "Mul";
    bool direction = false;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "fmod") {
            // A value of 0 leaves the mode alone, yet modRewrite may still choose MOD_F later if
            // the first input is float.
            if (readIntAttribute(attribute, attributeName) != 0)
                mode = MOD_F;
        } else if (attributeName == "direction") {
            const std::string value = attribute.getString("s", "");
            if (value == "RIGHT")
                mode = R_SHIFT;
            else if (value == "LEFT")
                mode = L_SHIFT;
            else
                throw TovraLayerInitializeFailed("Unknown direction");
            direction = true;
        }
    });
    // A shift needs its direction; without one it would silently sum.
    if (opType == "BitShift" && !direction)
        throw TovraLayerInitializeFailed("Unknown direction");
}

EltwiseLayer::OnnxBuilder::~OnnxBuilder() = default;

EltwiseLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "eltwise_param");
    node.subtree("eltwise_param", [this](const Util::PTree::IPTree& params) {
        params.validate({"operation", "coeff"});
        // An absent operation means SUM, as Caffe itself defines it.
        const std::string operation = params.getString("operation", "SUM");
        if (operation == "PROD")
            mode = PROD;
        else if (operation == "SUM")
            mode = SUM;
        else if (operation == "MAX")
            mode = MAX;
        else
            throw TovraLayerInitializeFailed("Unexpected operation.");
        // The layer adds its inputs unweighted: a weighted sum would come out wrong.
        for (float c : params.getFloats("coeff"))
            if (c != 1.0f)
                throw TovraLayerInitializeFailed("Eltwise coeff other than 1 is not supported.");
    });
}

EltwiseLayer::CaffeBuilder::~CaffeBuilder() = default;

}  // namespace core
}  // namespace tovra
