#include "core/graph/layer/det_layer.h"

#include <utility>

#include "core/graph/layer/data_type_name.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string DetLayer::LAYER_TYPE = "Det";

DetLayer::~DetLayer() = default;

std::vector<LayerBase::BlobSpec> DetLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    const std::vector<unsigned>& sizes = x->getShape().toVecShape();
    if (sizes.size() > 2)
        return {BlobSpec(Shape(std::vector<unsigned>(sizes.begin(), sizes.end() - 2)), x->getDatatype())};
    return {BlobSpec(Shape::scalar(), x->getDatatype())};
}

void DetLayer::_validate() {
    const std::string type = getLayerType();
    if (inputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    using namespace Util::Protobufmodel;
    if (const auto x = tryGetAt(inputs, 0)) {
        const auto t = x->getDatatype();
        if (t != FLOAT && t != DOUBLE && t != FLOAT16 && t != BFLOAT16)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", 0,
                                                    "] datatype. Expected is float32|float64|float16|bfloat16, "
                                                    "but actual is ",
                                                    Util::to_string(t), " ."));
    }
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    const Shape& xs = getAt(inputs, 0)->getShape();
    // Below rank 2 there is no matrix to take.
    if (xs.getDim() < 2)
        throw TovraInvalidLayer(name, type, "Unexpected dim.");
    if (xs.get(-1) != xs.get(-2))
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("The inner-most 2 dimensions must be suquare matrices. But, actual "
                                                "shape is (",
                                                xs.get(-1), ", ", xs.get(-2), ")."));
}

void DetLayer::_compute() {
    const Tensor& x = getTensorAt(inputs, 0);
    Tensor& y = getAt(outputs, 0)->toTensor();
    const unsigned n = x.shape.get(-1);
    const size_t nn = size_t(n) * n;
    const size_t B = nn ? x.shape.len() / nn : 0;
    const float* src = x.data.get();
    float* out = y.data.get();
    if (n == 2) {
        for (size_t b = 0; b < B; ++b) {
            const float* m = src + b * 4;
            const float p = m[0] * m[3];
            const float q = m[1] * m[2];
            out[b] = p - q;
        }
        return;
    }
    std::vector<float> A(nn);
    for (size_t b = 0; b < B; ++b) {
        std::copy(src + b * nn, src + (b + 1) * nn, A.begin());
        float sign = 1.0f;
        const auto at = [&](unsigned r, unsigned c) -> float& { return A[size_t(r) * n + c]; };
        for (unsigned i = 0; i + 1 < n; ++i) {
            if (at(i, i) == 0.0f) {
                unsigned r = i + 1;
                while (r < n && at(r, i) == 0.0f)
                    ++r;
                if (r < n) {
                    for (unsigned l = 0; l < n; ++l)
                        std::swap(at(i, l), at(r, l));
                    sign = -sign;
                } else {
                    unsigned j = i + 1;
                    while (j < n && at(i, j) == 0.0f)
                        ++j;
                    if (j == n)
                        continue;
                    for (unsigned l = 0; l < n; ++l)
                        std::swap(at(l, i), at(l, j));
                    sign = -sign;
                }
            }
            for (unsigned r = i + 1; r < n; ++r) {
                const float f = at(r, i) / at(i, i);
                for (unsigned l = 0; l < n; ++l)
                    at(r, l) = at(r, l) - at(i, l) * f;
            }
        }
        float d = 1.0f;
        for (unsigned i = 0; i < n; ++i)
            d = d * at(i, i);
        out[b] = d * sign;
    }
}

DetLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    if (opset < 11 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 11, "-", 19).c_str());
    init(1, node);
}

DetLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> DetLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                         const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<DetLayer>(opset), blobs, instance);
}

}  // namespace core
}  // namespace tovra
