/*
 * Keeps one triangle of each matrix held in the last two axes of the input and writes zero
 * elsewhere. _prepare reads the diagonal offset from the optional second input into k, and
 * _compute relies on that value, so it must run after _prepare has returned true. The output takes
 * the shape and datatype of input 0. The builder turns the node's attribute into the side to keep.
 */
#include "core/graph/layer/trilu_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string TriluLayer::LAYER_TYPE = "Trilu";

TriluLayer::~TriluLayer() = default;

// Resets k first, so an offset read by an earlier call does not linger when input 1 is absent or
// empty.
bool TriluLayer::_prepare() {
    k = 0;
    const std::shared_ptr<const Blob> kBlob = tryGetAt(inputs, 1);
    if (!kBlob)
        return true;
    // A wired offset without data cannot be read yet, so preparation reports failure instead of
    // going on with 0.
    if (!kBlob->hasData())
        return false;
    if (!kBlob->getShape().isEmpty())
        k = truncIndex(kBlob->toTensor()[0]);
    return true;
}

std::vector<LayerBase::BlobSpec> TriluLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    return {BlobSpec(input->getShape(), input->getDatatype())};
}

void TriluLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.empty() || inputs.size() > 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const std::shared_ptr<const Blob> kBlob = tryGetAt(inputs, 1);
    if (kBlob && kBlob->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(kBlob->getDatatype()), " ."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const unsigned rank = getAt(inputs, 0)->getShape().getDim();
    // _compute reads axes -2 and -1, which a lower rank does not have.
    if (rank < 2)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("invalid rank of input (rank is ", rank, ")"));
}

void TriluLayer::_compute() {
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    // Returns before the data is read and before h * w is used as a divisor.
    if (input->getShape().isEmpty()) {
        getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
        return;
    }
    const Tensor& in = input->toTensor();
    float* out = getFront(outputs)->toTensor().data.get();
    const float* src = in.data.get();
    const unsigned h = in.shape.get(-2), w = in.shape.get(-1);
    const unsigned b = in.shape.len() / (h * w);
    const int64_t offset = k;
    for (unsigned m = 0; m < b; ++m)
        for (unsigned i = 0; i < h; ++i)
            for (unsigned j = 0; j < w; ++j) {
                // The sum is formed in size_t, so a large batch does not go through a 32-bit
                // product.
                const size_t e = (size_t(m) * h + i) * w + j;
                // Signed, because elements below the diagonal give negative values. For a 3x3
                // matrix with k = 1, upper keeps (0,1), (0,2) and (1,2), while lower keeps every
                // element but (0,2).
                const int64_t diff = int64_t(j) - int64_t(i);
                out[e] = (upper ? diff >= offset : diff <= offset) ? src[e] : 0.0f;
            }
}

TriluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 14, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "upper")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        // Any non-zero value selects the upper triangle.
        upper = readIntAttribute(attribute, attributeName) != 0;
    });
}

std::shared_ptr<LayerBase> TriluLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<TriluLayer>(std::make_shared<TriluLayer>(upper), blobs, instance);
}

}  // namespace core
}  // namespace tovra
