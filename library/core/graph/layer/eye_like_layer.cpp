/*
 * Writes a matrix of zeros with ones on one diagonal, taking only the shape and datatype from the
 * input and never its values. The builder reads the diagonal's shift k and hands it to the layer,
 * and validation settles the rank of 2 that the compute step relies on when it reads rows and
 * columns.
 */
#include "core/graph/layer/eye_like_layer.h"

#include <algorithm>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string EyeLikeLayer::LAYER_TYPE = "EyeLike";

EyeLikeLayer::~EyeLikeLayer() = default;

std::vector<LayerBase::BlobSpec> EyeLikeLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& input = getAt(inputs, 0);
    return {BlobSpec(input->getShape(), input->getDatatype())};
}

void EyeLikeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    // The counts are checked first because the lines below fetch the first input and output.
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(), " input and ",
                                                outputs.size(), " output blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, getLayerType(), "Invalid output shape.");
    if (getAt(inputs, 0)->getShape().getDim() != 2)
        throw TovraInvalidLayer(name, getLayerType(), "Rank of input tensor is not 2.");
}

void EyeLikeLayer::_compute() {
    Tensor& out = getFront(outputs)->toTensor();
    // 64-bit sizes keep rows * cols, i + k and the offset from wrapping in 32 bits.
    const int64_t rows = out.shape.get(0), cols = out.shape.get(1);
    float* o = out.data.get();
    // The loop below writes at most one element per row, so the rest must be cleared here.
    std::fill(o, o + rows * cols, 0.0f);
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t j = i + k;
        // Rows whose one falls outside the matrix stay zero. For 2 rows, 3 columns and k = 1 the
        // ones go to offsets 1 and 5; with k = -1 row 0 gives j = -1 and is skipped, and row 1
        // gets its one in column 0.
        if (j >= 0 && j < cols)
            o[i * cols + j] = 1.0f;
    }
}

EyeLikeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        // k is the one attribute accepted; any other stops the build.
        if (attributeName != "k")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        k = readIntAttribute(attribute, attributeName);
    });
}

std::shared_ptr<LayerBase> EyeLikeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<EyeLikeLayer>(std::make_shared<EyeLikeLayer>(k), blobs, instance);
}

}  // namespace core
}  // namespace tovra
