/*
 * Checks an ONNX LSTM node and its tensors, then hands the sequence computation to
 * TensorMath::lstm. The builder collects the attributes, create checks that there are enough
 * activations, and the constructor pairs each activation with its own alpha and beta. When W, R
 * and any B are constant, constantWeights turns them into a prepared form that later runs reuse.
 * That cache is shared by prepareConstantWeights, which can fill it early, _compute, which fills
 * it on demand, and resetTemporaryData, which drops it.
 */
#include "core/graph/layer/lstm_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
namespace Onnx = Util::Protobufmodel;

const std::string LSTMLayer::LAYER_TYPE = "LSTM";

// Names are matched exactly, including case, unlike the activation names below.
const std::map<std::string, LSTMLayer::DIRECTION> LSTMLayer::parser_onnx_direction{
    {"forward", FORWARD}, {"reverse", REVERSE}, {"bidirectional", BIDIRECTIONAL}};

// Keys must be lower case, because the builder lowers the model's text before looking it up.
const std::map<std::string, LSTMLayer::ACTIVATION> LSTMLayer::parser_onnx_activation{
    {"relu", RELU},           {"tanh", TANH},
    {"sigmoid", SIGMOID},     {"affine", AFFINE},
    {"leakyrelu", LEAKYRELU}, {"thresholdedrelu", THRESHOLDEDRELU},
    {"scaledtanh", SCALEDTANH}, {"hardsigmoid", HARDSIGMOID},
    {"elu", ELU},             {"softsign", SOFTSIGN},
    {"softplus", SOFTPLUS}};

namespace {

// Depends on the order of the enumerators: a code added or moved between AFFINE and ELU changes
// which activations use up an entry of activation_alpha.
bool takesAlpha(LSTMLayer::ACTIVATION a) { return a >= LSTMLayer::AFFINE && a <= LSTMLayer::ELU; }

// Used once the model's alpha list has run out, or when it gave none.
float defaultAlpha(LSTMLayer::ACTIVATION a) {
    switch (a) {
        case LSTMLayer::LEAKYRELU: return 0.01f;
        case LSTMLayer::HARDSIGMOID: return 0.2f;
        case LSTMLayer::ELU: return 1.0f;
        default: return 0.0f;  // affine, thresholdedrelu and scaledtanh
    }
}

// The parameters are captured by value, so a returned function does not depend on the layer's
// alpha and beta lists.
std::function<float(float)> activationFunction(LSTMLayer::ACTIVATION code, float a, float b) {
    switch (code) {
        case LSTMLayer::RELU: return [](float x) { return x > 0.0f ? x : 0.0f; };  // NaN gives 0
        case LSTMLayer::TANH: return TensorMath::LSTMTanh();
        case LSTMLayer::SIGMOID: return TensorMath::LSTMSigmoid();
        case LSTMLayer::AFFINE: return [a, b](float x) { return a * x + b; };
        case LSTMLayer::LEAKYRELU: return [a](float x) { return x < 0.0f ? a * x : x; };
        case LSTMLayer::THRESHOLDEDRELU: return [a](float x) { return x >= a ? x : 0.0f; };
        case LSTMLayer::SCALEDTANH: return [a, b](float x) { return a * tanhf(b * x); };
        case LSTMLayer::HARDSIGMOID:
            // With a = 0.2 and b = 0.5, x = 1 gives 0.7, while x = 3 gives 1.1 and is cut to 1.
            return [a, b](float x) { return std::min(1.0f, std::max(0.0f, a * x + b)); };
        case LSTMLayer::ELU: return [a](float x) { return x >= 0.0f ? x : a * (expf(x) - 1.0f); };
        case LSTMLayer::SOFTSIGN: return [](float x) { return x / (std::fabs(x) + 1.0f); };
        case LSTMLayer::SOFTPLUS: return [](float x) { return logf(expf(x) + 1.0f); };
        default: return [](float x) { return x; };
    }
}

// Applied to X alone; the other float inputs are then required to have exactly the type of X.
bool isFloatType(Onnx::OnnxTensorDataType t) {
    return t == Onnx::FLOAT || t == Onnx::DOUBLE || t == Onnx::FLOAT16 || t == Onnx::BFLOAT16;
}

}  // namespace

// One alpha and one beta per activation, here and in the other constructor, since _compute reads
// the three lists with the same index.
LSTMLayer::LSTMLayer() : alpha(3, 0.0f), beta(3, 0.0f), activations{SIGMOID, TANH, TANH} {}

LSTMLayer::LSTMLayer(const std::vector<float>& activation_alpha, const std::vector<float>& activation_beta,
                     const std::unique_ptr<std::vector<ACTIVATION>>& given, float clip, DIRECTION direction,
                     int hidden_size, int input_forget)
    : clip(clip), direction(direction), hidden_size(hidden_size), input_forget(input_forget) {
    // A null pointer means the model named no activations, so the defaults apply: three functions
    // per direction, hence six for a bidirectional layer.
    if (given)
        activations = *given;
    else if (direction == BIDIRECTIONAL)
        activations = {SIGMOID, TANH, TANH, SIGMOID, TANH, TANH};
    else
        activations = {SIGMOID, TANH, TANH};
    // The model lists parameters only for activations that take them, so each list has its own
    // cursor. For hardsigmoid, tanh, leakyrelu with activation_alpha {0.3} and no beta,
    // hardsigmoid gets 0.3 and the default 0.5, tanh gets zeros without using an entry, and
    // leakyrelu falls back to 0.01.
    size_t nextAlpha = 0, nextBeta = 0;
    for (const ACTIVATION code : activations) {
        float a = 0.0f, b = 0.0f;
        if (takesAlpha(code))
            a = nextAlpha < activation_alpha.size() ? activation_alpha[nextAlpha++] : defaultAlpha(code);
        if (code == AFFINE || code == SCALEDTANH || code == HARDSIGMOID)
            b = nextBeta < activation_beta.size() ? activation_beta[nextBeta++] : (code == HARDSIGMOID ? 0.5f : 0.0f);
        alpha.push_back(a);
        beta.push_back(b);
    }
}

LSTMLayer::~LSTMLayer() = default;

std::vector<LayerBase::BlobSpec> LSTMLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    const Shape& X = x->getShape();
    const auto type = x->getDatatype();
    std::vector<BlobSpec> specs;
    if (outputs.empty())
        return specs;
    // Axes are sequence, batch, input. For X of (10, 4, 16), two directions and hidden size 32, Y
    // is (10, 2, 4, 32) and the final states are (2, 4, 32).
    const unsigned seq = X.get(-3), batch = X.get(-2), D = numDirections();
    // A size that is not positive is refused by validation.
    const unsigned H = hidden_size > 0 ? static_cast<unsigned>(hidden_size) : 0u;
    specs.emplace_back(Shape(seq, D, batch, H), type);
    for (size_t k = 1; k < std::min<size_t>(outputs.size(), 3); ++k)
        specs.emplace_back(Shape(D, batch, H), type);
    return specs;
}

void LSTMLayer::_validate() {
    const std::string& type = LAYER_TYPE;
    // Always throws, so each later check may rely on the earlier ones, for example on W being
    // present or on a tensor having three axes.
    auto fail = [&](const std::string& message) { throw TovraInvalidLayer(name, type, message); };
    ShapeLayers::refuseSequenceInputs(*this, type);
    const auto X = tryGetAt(inputs, 0), W = tryGetAt(inputs, 1), R = tryGetAt(inputs, 2);
    if (!X || !W || !R)
        fail("Number of inputs must be 3 or more.");
    const auto xType = X->getDatatype();
    if (!isFloatType(xType))
        fail(VALIDATE_FORMAT("Unexpected input[", 0,
                             "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                             Util::to_string(xType), " ."));
    // Input 4 is left out because it holds sequence lengths, which are integers and are checked
    // separately below.
    for (unsigned i : {1u, 2u, 3u, 5u, 6u, 7u}) {
        const auto blob = tryGetAt(inputs, i);
        if (blob && blob->getDatatype() != xType)
            fail(VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ", Util::to_string(xType),
                                 " but actual is ", Util::to_string(blob->getDatatype()), " ."));
    }
    const Shape &x = X->getShape(), &w = W->getShape(), &r = R->getShape();
    if (x.getDim() != 3)
        fail("Invalid X dim (only 3d).");
    if (w.getDim() != 3)
        fail("Invalid W dim (only 3d).");
    if (r.getDim() != 3)
        fail("Invalid R dim (only 3d).");
    if (w.get(-1) != x.get(-1))
        fail("Dim X of tensor W must equal dim X of tensor X.");

    // The direction axis of a tensor: 1 for forward and reverse, 2 for both.
    const char* when = direction == FORWARD ? "compute" : direction == REVERSE ? "reverse" : "bidirectional";
    const unsigned D = numDirections();
    auto directionAxis = [&](const std::string& tensor, const std::string& axis, unsigned size) {
        if (size != D)
            fail("Dim " + axis + " of tensor " + tensor + " must equal " + std::to_string(D) + " when direction " +
                 when + ".");
    };
    // Tested before the direction axes, so that a bad direction attribute is reported as such and
    // not as a size mismatch in W.
    if (direction == INVALID_DIRECTION)
        fail("invalid direction is set");
    directionAxis("W", "Z", w.get(-3));
    directionAxis("R", "Z", r.get(-3));
    // Must come before the conversion to unsigned below, where a negative size would become a huge
    // one.
    if (hidden_size < 1)
        fail("hidden_size must have positive value.");
    // Multiples of hidden_size in 64 bits: 4 * 2^30 would wrap to 0.
    const uint64_t H = static_cast<uint64_t>(hidden_size);
    // W and R stack the weights of three gates and the cell, B holds a bias for W and one for R
    // for each of these, and P has one peephole vector per gate. For hidden size 128 that means
    // 512, 1024 and 384.
    if (w.get(-2) != 4 * H)
        fail("Dim Y of tensor W must equal 4 * hidden_size.");
    if (r.get(-2) != 4 * H)
        fail("Dim Y of tensor R must equal 4 * hidden_size.");
    if (r.get(-1) != H)
        fail("Dim X of tensor R must equal hidden_size.");
    if (const auto B = tryGetAt(inputs, 3)) {
        const Shape& b = B->getShape();
        if (b.getDim() != 2)
            fail("Invalid B dim (only 2d).");
        directionAxis("B", "Y", b.get(-2));
        if (b.get(-1) != 8 * H)
            fail("Dim X of tensor B must equal 8 * hidden_size.");
    }
    if (const auto L = tryGetAt(inputs, 4)) {
        if (L->getDatatype() != Onnx::INT32 && L->getDatatype() != Onnx::INT64)
            fail(VALIDATE_FORMAT("Unexpected input[", 4, "] datatype. Expected is int32|int64, but actual is ",
                                 Util::to_string(L->getDatatype()), " ."));
        if (L->getShape().getDim() != 1)
            fail("Invalid SEQUENCE_LENS dim (only 1d).");
        if (L->getShape().get(-1) != x.get(-2))
            fail("Dim X of tensor SEQUENCE_LENS must equal dim Y of tensor X.");
    }
    // Both initial states follow the same rules, so one loop checks them, and either may be
    // absent.
    for (const auto& state : {std::make_pair(5u, std::string("INITIAL_H")), std::make_pair(6u, std::string("INITIAL_C"))}) {
        const auto S = tryGetAt(inputs, state.first);
        if (!S)
            continue;
        const Shape& s = S->getShape();
        if (s.getDim() != 3)
            fail("Invalid " + state.second + " dim (only 3d).");
        if (s.get(-2) != x.get(-2))
            fail("Dim Y of tensor " + state.second + " must equal dim Y of tensor X.");
        directionAxis(state.second, "Z", s.get(-3));
        if (s.get(-1) != H)
            fail("Dim X of tensor " + state.second + " must equal hidden_size.");
    }
    if (const auto P = tryGetAt(inputs, 7)) {
        const Shape& p = P->getShape();
        if (p.getDim() != 2)
            fail("Invalid P dim (only 2d).");
        directionAxis("P", "Y", p.get(-2));
        if (p.get(-1) != 3 * H)
            fail("Dim X of tensor P must equal 3 * hidden_size.");
    }
    // Y is optional: a model may ask only for the final states.
    if (const auto Y = tryGetAt(outputs, 0)) {
        const Shape& y = Y->getShape();
        if (y.getDim() != 4)
            fail("Invalid Y dim (only 4d).");
        if (y.get(-4) != x.get(-3))
            fail("Dim W of tensor Y must equal dim Z of tensor X.");
        if (y.get(-2) != x.get(-2))
            fail("Dim Y of tensor Y must equal dim Y of tensor X.");
        directionAxis("Y", "Z", y.get(-3));
        if (y.get(-1) != H)
            fail("Dim X of tensor Y must equal hidden_size.");
    }
}

namespace {

// W or R given back from the prepared weights that took their place.
class PreparedCopy : public blob::WeightCopy {
public:
    // Shares ownership of the prepared weights, so they can still be given back after the layer
    // has dropped or replaced its own reference. The flag selects R when true and W when false.
    PreparedCopy(std::shared_ptr<const TensorMath::LSTMWeights> weights, bool recurrence)
        : weights(std::move(weights)), recurrence(recurrence) {}
    void restore(float* values, uint64_t) const override {
        TensorMath::restoreLSTMWeights(*weights, recurrence, values);
    }

private:
    std::shared_ptr<const TensorMath::LSTMWeights> weights;
    bool recurrence;
};

}  // namespace

// Returns the prepared weights for this batch size and sequence length, or null when they cannot
// be used, in which case _compute passes the plain tensors on. The layer owns the result; the
// pointer holds until the weights are prepared again or resetTemporaryData is called.
const TensorMath::LSTMWeights* LSTMLayer::constantWeights(unsigned rows, unsigned steps) {
    const std::shared_ptr<const Blob> blobs[3] = {tryGetAt(inputs, 1), tryGetAt(inputs, 2), tryGetAt(inputs, 3)};
    for (unsigned i = 0; i < 3; ++i) {
        const auto& b = blobs[i];
        if (i < 2 && !b)
            return nullptr;
        // B may be missing, but when present it must be constant as well, since it goes into the
        // same prepared weights.
        if (b && (!b->isConstant() || !b->hasData() || b->shapeIsUnsettled() || b->isSequence()))
            return nullptr;
    }
    // The sizes validation holds the layer to, checked here as well: this
    // may run before the first validation.
    const uint64_t H = hidden_size > 0 ? uint64_t(hidden_size) : 0, D = numDirections();
    const Shape &w = blobs[0]->getShape(), &r = blobs[1]->getShape();
    // The number of axes is tested ahead of the sizes, so that axis -3 is read only from tensors
    // that have it. A zero batch or hidden size leaves nothing to prepare for.
    if (rows == 0 || H == 0 || w.getDim() != 3 || r.getDim() != 3 || w.get(-3) != D || w.get(-2) != 4 * H ||
        r.get(-3) != D || r.get(-2) != 4 * H || r.get(-1) != H)
        return nullptr;
    if (blobs[2]) {
        const Shape& b = blobs[2]->getShape();
        if (b.getDim() != 2 || b.get(-2) != D || b.get(-1) != 8 * H)
            return nullptr;
    }
    // The cache is kept only if it serves these rows and steps and all three blobs are the same
    // objects at the same update count. Comparing addresses alone would miss a weight changed in
    // place.
    bool same = prepared != nullptr && TensorMath::servesLSTMRows(*prepared, rows, steps);
    for (unsigned i = 0; i < 3 && same; ++i)
        same = preparedFrom[i] == blobs[i].get() && (!blobs[i] || preparedVersion[i] == blobs[i]->getUpdateCount());
    if (same)
        return prepared.get();
    // Gives up this layer's reference before the new weights are built. A PreparedCopy made
    // earlier keeps its own.
    prepared.reset();
    Tensor none(instance);
    prepared = TensorMath::prepareLSTMWeights(blobs[0]->toTensor(), blobs[1]->toTensor(),
                                              blobs[2] ? blobs[2]->toTensor() : none, unsigned(H), input_forget, rows,
                                              steps);
    // A missing B is noted as null with version 0, so a B that appears later differs from the note
    // and causes a new preparation.
    for (unsigned i = 0; i < 3; ++i) {
        preparedFrom[i] = blobs[i].get();
        preparedVersion[i] = blobs[i] ? blobs[i]->getUpdateCount() : 0;
    }
    // The prepared copy replaces the converted W and R where it can give them back.
    for (unsigned i = 0; i < 2; ++i)
        if (TensorMath::canRestoreLSTMWeights(*prepared, i == 1))
            blobs[i]->releaseWeightTo(std::make_shared<PreparedCopy>(prepared, i == 1), name);
    return prepared.get();
}

// Does the preparation ahead of the first run, and only the cache it fills matters. Without a
// settled three-axis X the batch and sequence sizes are unknown, so the work is left to _compute.
// If a later run brings other sizes, constantWeights decides again whether the cache still serves.
void LSTMLayer::prepareConstantWeights() {
    const auto X = tryGetAt(inputs, 0);
    if (X && !X->shapeIsUnsettled() && X->getShape().getDim() == 3)
        constantWeights(X->getShape().get(-2), X->getShape().get(-3));
}

// The blob addresses are cleared as well: they do not own their blobs and could otherwise outlive
// them. The next run prepares the weights again if they are still constant.
void LSTMLayer::resetTemporaryData() {
    prepared.reset();
    for (const Blob*& from : preparedFrom)
        from = nullptr;
}

void LSTMLayer::_compute() {
    const Tensor& X = getTensorAt(inputs, 0);
    // Batch comes first, then sequence length, the reverse of their order in X.
    const TensorMath::LSTMWeights* packed = constantWeights(X.shape.get(-2), X.shape.get(-3));
    // Prepared weights stand for W and R, which are then not read.
    const Tensor absent(instance);
    const Tensor& W = packed ? absent : getTensorAt(inputs, 1);
    const Tensor& R = packed ? absent : getTensorAt(inputs, 2);
    const Tensor B = tryGetTensorAt(inputs, 3), lens = tryGetTensorAt(inputs, 4), h0 = tryGetTensorAt(inputs, 5),
                 c0 = tryGetTensorAt(inputs, 6), P = tryGetTensorAt(inputs, 7);
    // Lengths are known only at run time, so their sign is tested here, while _validate looks at
    // type and shape. With no lengths given the count is 0 and the loop is skipped.
    for (unsigned i = 0; i < lens.count; ++i)
        if (lens[i] < 0.0f)
            throw TovraInvalidLayer(name, LAYER_TYPE, "sequence_lens must not be negative.");
    // Built in the order of the activations list. The computation receives only a bare pointer to
    // them, without a length, which is why create refuses a list that is too short.
    std::vector<std::function<float(float)>> functions;
    functions.reserve(activations.size());
    for (size_t k = 0; k < activations.size(); ++k)
        functions.push_back(activationFunction(activations[k], alpha[k], beta[k]));
    // Every missing output shares this one empty tensor, so the call below has the same form
    // whichever outputs the model asks for.
    Tensor none(instance);
    const auto Yb = tryGetAt(outputs, 0), Yh = tryGetAt(outputs, 1), Yc = tryGetAt(outputs, 2);
    Tensor& Y = Yb ? Yb->toTensor() : none;
    Tensor& Y_h = Yh ? Yh->toTensor() : none;
    Tensor& Y_c = Yc ? Yc->toTensor() : none;
    TensorMath::lstm(Y, Y_h, Y_c, X, W, R, B, lens, h0, c0, P, functions.data(), clip, direction,
                     static_cast<unsigned>(hidden_size), input_forget, packed);
}

LSTMLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    Activation::checkOpset(opset, 7, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "activation_alpha") {
            activation_alpha = attribute.getFloats("floats");
        } else if (attributeName == "activation_beta") {
            activation_beta = attribute.getFloats("floats");
        } else if (attributeName == "clip") {
            clip = attribute.getFloat("f", 0.0f);
        } else if (attributeName == "hidden_size") {
            hidden_size = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "input_forget") {
            input_forget = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "direction") {
            const auto found = parser_onnx_direction.find(attribute.getString("s", ""));
            // An unknown direction does not stop parsing; it is stored as invalid and refused
            // later by _validate.
            direction = found == parser_onnx_direction.end() ? INVALID_DIRECTION : found->second;
        } else if (attributeName == "activations") {
            // The list is filled aside and moved in at the end. Its mere presence tells the
            // constructor not to use the defaults.
            auto list = std::make_unique<std::vector<ACTIVATION>>();
            for (const std::string& text : attribute.getStrings("strings")) {
                std::string lower = text;
                // The cast matters because tolower is undefined for negative values, which a plain
                // char can hold. The original text is kept for the error message.
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto found = parser_onnx_activation.find(lower);
                // An unknown name would compute as the identity.
                if (found == parser_onnx_activation.end())
                    throw TovraLayerInitializeFailed(("Unsupported activation '" + text + "'.").c_str());
                list->push_back(found->second);
            }
            activations = std::move(list);
        } else if (attributeName == "layout" && opset >= 14) {
            // Before opset 14 this name falls through to the unknown attributes. Value 1 puts the
            // batch axis first, whereas the shape code here reads the sequence axis first.
            const int layout = readIntAttribute(attribute, attributeName);
            if (layout == 1)
                throw TovraLayerInitializeFailed(
                    "LSTM layer with the layout attribute with a value of 1 is not supported.");
            if (layout != 0)
                throw TovraLayerInitializeFailed(
                    VALIDATE_FORMAT("Unexpected value of layout attribute: ", layout, ".").c_str());
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

LSTMLayer::OnnxBuilder::~OnnxBuilder() = default;

// Activations are counted here and not while parsing, because the direction may come after them
// among the attributes. Three names with a bidirectional layer are refused, as 3 is less than 6,
// and so is an empty list; surplus names are accepted.
std::shared_ptr<LayerBase> LSTMLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    // The sequence computation reads three functions per direction.
    if (activations && activations->size() < 3u * (direction == BIDIRECTIONAL ? 2u : 1u))
        throw TovraLayerInitializeFailed("activations must hold 3 entries per direction.");
    auto layer = std::make_shared<LSTMLayer>(activation_alpha, activation_beta, activations, clip, direction,
                                             hidden_size, input_forget);
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
