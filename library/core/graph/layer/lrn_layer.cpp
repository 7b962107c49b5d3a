/*
 * Divides each element by a power of the squared values summed over neighbouring channels at the
 * same position. Either builder parses its own model format into the same four parameters and
 * passes them through makeLayer to a new layer, so computing does not know which format the model
 * came from. Validation derives the expected output shape from getOutputShapeSpec, and _compute
 * then relies on there being one input and one output of equal shape. The parameters are only read
 * while computing, so one run leaves nothing behind for the next.
 */
#include "core/graph/layer/lrn_layer.h"

#include <algorithm>
#include <cmath>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string LrnLayer::LAYER_TYPE = "LRN";

namespace {

// Sets all four parameters, so the defaults declared in the layer never show through for a layer
// made by a builder.
std::shared_ptr<LrnLayer> makeLayer(int size, float alpha, float beta, float bias) {
    auto layer = std::make_shared<LrnLayer>();
    layer->size = size;
    layer->alpha = alpha;
    layer->beta = beta;
    layer->bias = bias;
    return layer;
}

}  // namespace

LrnLayer::~LrnLayer() = default;

std::vector<LayerBase::BlobSpec> LrnLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    std::vector<BlobSpec> specs;
    specs.emplace_back(x->getShape(), x->getDatatype());
    return specs;
}

void LrnLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    // The count is checked before anything is fetched, because the lines below take the first
    // input and the first output without testing that they exist.
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const auto& x = getAt(inputs, 0);
    if (!x->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                                                Util::to_string(x->getDatatype()), " ."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void LrnLayer::_compute() {
    const Tensor& x = getTensorAt(inputs, 0);
    Tensor& y = getFrontTensor(outputs);
    const Shape& xs = x.shape;
    const Shape& ys = y.shape;
    const int N = static_cast<int>(xs.get(0)), C = static_cast<int>(xs.get(1));
    // The axes after the channel are walked as one flat run of S elements, xj apart. This needs
    // those axes to lie without gaps between them. Input and output have separate strides because
    // their memory layouts may differ even though their shapes agree.
    const size_t S = xs.getInnerSize(2);
    const size_t xn = xs.getStride(0), xc = xs.getStride(1), xj = xs.getStride(-1);
    const size_t yn = ys.getStride(0), yc = ys.getStride(1), yj = ys.getStride(-1);
    // The window's reach in 64 bits: size may be any 32-bit value.
    const int64_t before = (int64_t(size) - 1) / 2;
    const int64_t after = int64_t(size) - 1 - before;
    // The divisor is the window size also where the window is cut.
    const float scale = alpha / static_cast<float>(size);
    const float* in = x.data.get();
    float* out = y.data.get();
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c) {
            // The window is cut at the first and last channel. With size 4, before is 1 and after
            // is 2, so an even size reaches one channel further up than down. For C = 8, channel 0
            // then sums channels 0 to 2 and channel 7 sums 6 and 7.
            const int lo = static_cast<int>(std::max<int64_t>(0, c - before));
            const int hi = size > 0 ? static_cast<int>(std::min<int64_t>(C - 1, c + after)) : lo - 1;
            for (size_t j = 0; j < S; ++j) {
                // The sum is built afresh from the input for every element. Output must not share
                // memory with the input, since channel c still reads lower channels whose results
                // have already been written.
                float sum = 0.0f;
                for (int k = lo; k <= hi; ++k) {
                    const float v = in[size_t(n) * xn + size_t(k) * xc + j * xj];
                    sum += v * v;
                }
                // With alpha 1, size 5, bias 1 and a sum of 10, t is 0.2 * 10 + 1 = 3, and beta
                // 0.75 scales the element by about 0.44.
                const float t = scale * sum + bias;
                out[size_t(n) * yn + size_t(c) * yc + j * yj] =
                    std::pow(t, -beta) * in[size_t(n) * xn + size_t(c) * xc + j * xj];
            }
        }
}

LrnLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 1 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    init(1, node);
    // An attribute that is left out keeps the default declared in the builder, while an unknown
    // name stops loading instead of being ignored.
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "alpha")
            alpha = attribute.getFloat("f", 0.0f);
        else if (attributeName == "beta")
            beta = attribute.getFloat("f", 0.0f);
        else if (attributeName == "bias")
            bias = attribute.getFloat("f", 0.0f);
        else if (attributeName == "size")
            size = readIntAttribute(attribute, attributeName);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

LrnLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> LrnLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                       const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(makeLayer(size, alpha, beta, bias), blobs, instance);
}

LrnLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "lrn_param");
    layer.subtree("lrn_param", [this](const Util::PTree::IPTree& params) {
        params.validate({"local_size", "alpha", "beta"});
        // Each current member value is passed as the fallback, which keeps the defaults in one
        // place, the header.
        size = params.getInt("local_size", size);
        alpha = params.getFloat("alpha", alpha);
        beta = params.getFloat("beta", beta);
    });
}

LrnLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> LrnLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    // Bias is fixed at 1 for this format, as no key for it is read. Alpha is still divided by the
    // window size in _compute, just as for ONNX.
    return fillLayerWithBlobLists(makeLayer(size, alpha, beta, 1.0f), blobs, instance);
}

}  // namespace core
}  // namespace tovra
