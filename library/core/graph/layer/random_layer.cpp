/*
 * Fills an output tensor with normal, uniform or Bernoulli values drawn from one small engine held
 * by the layer. The constructor sets the engine state from the seed; _compute picks a fill loop by
 * kind, and the loops pull numbers through unit(), normal() or the engine itself. Each draw
 * advances that shared state, so the values depend on the order of draws and the loops must stay
 * sequential. The plain kinds take their output shape from an attribute, the others from the
 * input.
 */
#include "core/graph/layer/random_layer.h"

#include <cmath>
#include <limits>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string RandomLayer::LAYER_TYPE = "Random";

RandomLayer::RandomLayer(int kind, int dtype, std::vector<unsigned> shape, float mean, float scale, float low,
                         float high, float seed)
    : dtype(dtype), shape(std::move(shape)), kind(kind), mean(mean), scale(scale), low(low), high(high) {
    engine.state = seedState(seed);
}

RandomLayer::~RandomLayer() = default;

bool RandomLayer::isSupportedType(const std::string& type) {
    return type == "RandomUniform" || type == "RandomNormal" || type == "RandomUniformLike" ||
           type == "RandomNormalLike" || type == "Bernoulli";
}

uint32_t RandomLayer::seedState(float seed) {
    double s = std::trunc(static_cast<double>(seed));
    // NaN and the infinities count as seed 0. A negative seed wraps round 2^32 as an unsigned
    // conversion would: -1 becomes 4294967295, which modulo 2147483647 gives state 1.
    s = std::isfinite(s) ? std::fmod(s, 4294967296.0) : 0.0;
    if (s < 0)
        s += 4294967296.0;
    const uint32_t state = static_cast<uint32_t>(static_cast<uint64_t>(s) % 2147483647u);
    // State 0 would stay 0 under the engine's multiplication, and every draw would then be the
    // same.
    return state == 0 ? 1u : state;
}

std::vector<LayerBase::BlobSpec> RandomLayer::getOutputShapeSpec() {
    if (kind == NORMAL || kind == UNIFORM)
        return {BlobSpec(Shape(shape), static_cast<Util::Protobufmodel::OnnxTensorDataType>(dtype))};
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                                outputs.size(), " output blobs specified."));
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    // A dtype of 0 means no type was requested, so the input's type is taken.
    return {BlobSpec(input->getShape(), dtype != 0 ? static_cast<Util::Protobufmodel::OnnxTensorDataType>(dtype)
                                                   : input->getDatatype())};
}

void RandomLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (kind != NORMAL && kind != UNIFORM && inputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                                outputs.size(), " output blobs specified."));
    // The input count is checked first because getOutputShapeSpec reads input 0 for the -Like
    // kinds and Bernoulli.
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, getLayerType(), "Invalid output shape.");
}

float RandomLayer::unit() {
    // The engine gives 1 to 2147483646, so the quotient starts at 0. The top draws round up to
    // 2147483648 as floats and would give 1.0, so they are pulled down to the float just below 1.
    const float u = static_cast<float>(engine.next() - 1) / 2147483648.0f;
    return u < 1.0f ? u : std::nextafter(1.0f, 0.0f);
}

// Marsaglia's polar method in float, keeping the second value.
float RandomLayer::normal() {
    // The spare value is stored without scale and mean, which are applied when it is handed out.
    // It survives the end of a fill loop, so the next inference may begin with it.
    if (hasSpare) {
        hasSpare = false;
        return spare * scale + mean;
    }
    float x, y, r2;
    do {
        x = 2.0f * unit() - 1.0f;
        y = 2.0f * unit() - 1.0f;
        // Points outside the unit circle are redrawn, and so is the origin, where the logarithm
        // and division below have no finite result. The number of engine draws per value therefore
        // varies.
        r2 = x * x + y * y;
    } while (r2 > 1.0f || r2 == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(r2) / r2);
    spare = x * m;
    hasSpare = true;
    return y * m * scale + mean;
}

void RandomLayer::_computeNormal(Tensor& out) {
    float* o = out.data.get();
    for (unsigned i = 0, n = out.shape.len(); i < n; ++i)
        o[i] = normal();
}

void RandomLayer::_computeUniform(Tensor& out) {
    float* o = out.data.get();
    for (unsigned i = 0, n = out.shape.len(); i < n; ++i)
        o[i] = low + unit() * (high - low);
}

void RandomLayer::_computeBernoulli(Tensor& out) {
    const Tensor& in = getAt(inputs, 0)->toTensor();
    float* o = out.data.get();
    // Two draws act as the digits of one number in base m, x2 the high and x1 the low, which gives
    // a finer step than one draw.
    const double m = 2147483646.0;
    for (unsigned i = 0, n = out.shape.len(); i < n; ++i) {
        const double x1 = engine.next() - 1.0;
        const double x2 = engine.next() - 1.0;
        double u = (x1 + x2 * m) / (m * m);
        if (u >= 1.0)
            u = std::nextafter(1.0, 0.0);
        // As u stays below 1, a probability of 1 gives 1 for certain; a probability of 0 gives 0,
        // and so does NaN.
        o[i] = u < static_cast<double>(in[i]) ? 1.0f : 0.0f;
    }
}

void RandomLayer::_compute() {
    Tensor& out = getFront(outputs)->toTensor();
    if (kind == NORMAL || kind == NORMAL_LIKE)
        _computeNormal(out);
    else if (kind == UNIFORM || kind == UNIFORM_LIKE)
        _computeUniform(out);
    else
        _computeBernoulli(out);
}

RandomLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, const std::string& type, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    // Expects a name that isSupportedType accepts; one not matched here becomes BERNOULLI.
    kind = type == "RandomNormal"        ? NORMAL
           : type == "RandomUniform"     ? UNIFORM
           : type == "RandomNormalLike"  ? NORMAL_LIKE
           : type == "RandomUniformLike" ? UNIFORM_LIKE
                                         : BERNOULLI;
    // The kinds without an input need a type of their own and default to 1, ONNX FLOAT; 0 leaves
    // the choice to the input.
    dtype = kind == NORMAL || kind == UNIFORM ? 1 : 0;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        const bool isNormal = kind == NORMAL || kind == NORMAL_LIKE;
        const bool isUniform = kind == UNIFORM || kind == UNIFORM_LIKE;
        if (attributeName == "dtype") {
            dtype = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "seed") {
            seed = attribute.getFloat("f", 0.0f);
        } else if (kind == BERNOULLI) {
            // Bernoulli ignores what it does not know.
        } else if (isNormal && attributeName == "mean") {
            mean = attribute.getFloat("f", 0.0f);
        } else if (isNormal && attributeName == "scale") {
            scale = attribute.getFloat("f", 0.0f);
        } else if (isUniform && attributeName == "high") {
            high = attribute.getFloat("f", 0.0f);
        } else if (isUniform && attributeName == "low") {
            low = attribute.getFloat("f", 0.0f);
        } else if (attributeName == "shape") {
            const std::vector<int> extents = attribute.getInts("ints");
            // The -Like kinds accept a shape attribute but take their shape from the input.
            if (kind != NORMAL && kind != UNIFORM)
                return;
            shape.clear();
            for (int e : extents) {
                // A negative extent would become a huge unsigned one.
                if (e < 0)
                    throw TovraLayerInitializeFailed(VALIDATE_FORMAT("shape extent ", e, " is negative").c_str());
                shape.push_back(static_cast<unsigned>(e));
            }
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> RandomLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<RandomLayer>(
        std::make_shared<RandomLayer>(kind, dtype, shape, mean, scale, low, high, seed), blobs, instance);
}

}  // namespace core
}  // namespace tovra
