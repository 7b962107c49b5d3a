/*
 * Cuts a tensor along one axis into a sequence of blobs. _prepare holds the layer back until the
 * split lengths can be read, since the output shapes depend on their values. getOutputShapeSpec
 * turns the lengths into one shape per piece, and _compute reads those shapes back from the output
 * blob, creates an element for each and copies consecutive ranges into them. A running start
 * offset links the pieces, so their order matters.
 */
#include "core/graph/layer/split_to_sequence_layer.h"

#include <cmath>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SplitToSequenceLayer::LAYER_TYPE = "SplitToSequence";

SplitToSequenceLayer::~SplitToSequenceLayer() = default;

bool SplitToSequenceLayer::_prepare() {
    // The output spec reads the input before the validation counts inputs.
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ",
                                                getAvailableInputs().size(), " blobs specified."));
    const std::shared_ptr<const Blob> split = tryGetAt(inputs, 1);
    // Without a split input there is nothing to wait for. A constant split that was ready once is
    // accepted again without asking for its data; a split that is not constant must have data each
    // time.
    if (!split || (readyOnce && split->isConstant()) || split->hasData()) {
        readyOnce = true;
        return true;
    }
    return false;
}

std::vector<LayerBase::BlobSpec> SplitToSequenceLayer::getOutputShapeSpec() {
    const std::string type = getLayerType();
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::vector<unsigned>& dims = input->getShape().toVecShape();
    const int r = static_cast<int>(dims.size());
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    // A negative axis counts from the end: -1 on a 3-D input becomes 2.
    const int a = axis < 0 ? axis + r : axis;
    const unsigned n = dims[a];
    std::vector<Shape> shapes;
    auto piece = [&](unsigned length) {
        std::vector<unsigned> sizes = dims;
        sizes[a] = length;
        return Shape(sizes);
    };
    // Without split lengths the axis is cut into n pieces of length 1. keepdims matters in this
    // case alone: [2, 3] on axis 1 gives three pieces of [2, 1], or of [2] when it is false. A 1-D
    // input without keepdims gives scalars.
    if (inputs.size() == 1) {
        std::vector<unsigned> sizes = dims;
        if (keepdims)
            sizes[a] = 1;
        else
            sizes.erase(sizes.begin() + a);
        shapes.assign(n, sizes.empty() ? Shape::scalar() : Shape(sizes));
        return {BlobSpec(shapes, input->getDatatype())};
    }
    const Tensor& split = getAt(inputs, 1)->toTensor();
    const unsigned m = split.shape.len();
    // A chunk below 1 would divide by zero, pieces beyond the axis would be
    // copied from outside the input.
    if (m < 2) {
        // An axis of length 0 yields no pieces; going on would make w 0 and divide by it.
        if (n > 0) {
            const double v = std::trunc(split[0]);
            // Written as a negated comparison so that NaN is refused too.
            if (!(v >= 1))
                throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Split length ", v, " is less than 1."));
            // Limited to n before the cast, so a huge length cannot overflow unsigned and simply
            // gives one whole piece.
            const unsigned w = v < n ? static_cast<unsigned>(v) : n;
            // Rounds up, and the last piece takes what is left: n = 7 and w = 3 give c = 3 and
            // lengths 3, 3, 1.
            const unsigned c = (n + w - 1) / w;
            for (unsigned i = 0; i + 1 < c; ++i)
                shapes.push_back(piece(w));
            shapes.push_back(piece(n - w * (c - 1)));
        }
    } else {
        double sum = 0;
        for (unsigned i = 0; i < m; ++i) {
            const double v = std::trunc(split[i]);
            if (!(v >= 0))
                throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Split length ", v, " is negative."));
            sum += v;
            // Checked before the cast below, so each length is at most n and fits in unsigned.
            // Zero lengths pass: 2, 0, 4 on an axis of 6 makes an empty middle piece.
            if (sum > n)
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("Split lengths add up to more than the axis length ", n,
                                                        "."));
            shapes.push_back(piece(static_cast<unsigned>(v)));
        }
    }
    return {BlobSpec(shapes, input->getDatatype())};
}

void SplitToSequenceLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.empty() || inputs.size() > 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
}

void SplitToSequenceLayer::_compute() {
    const std::shared_ptr<Blob>& output = getFront(outputs);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::vector<Shape> shapes = output->getSequenceElementShapes();
    // Drops the elements of an earlier run before new ones are made.
    elementBlobs.clear();
    for (size_t k = 0; k < shapes.size(); ++k) {
        auto element = std::make_shared<Blob>(output->getName() + std::to_string(k), instance);
        element->setDatatype(input->getDatatype());
        element->setShape(shapes[k]);
        elementBlobs.push_back(element);
        output->pushBlobIntoSequence(element);
    }
    const Shape& shape = input->getShape();
    const int rank = static_cast<int>(shape.getDim());
    const int a = axis < 0 ? axis + rank : axis;
    // Any rank is reduced to three axes: those before the cut, the cut axis, and those after it.
    // For [2, 6, 4] on axis 1 that is outer = 2, n = 6, inner = 4.
    const unsigned outer = shape.getOuterSize(a), inner = shape.getInnerSize(a + 1), n = shape.get(a);
    const bool perPiece = inputs.size() > 1;
    unsigned start = 0;
    for (size_t k = 0; k < elementBlobs.size(); ++k) {
        Blob& element = *elementBlobs[k];
        // With a single input each piece covers one step. Its shape cannot be asked, since without
        // keepdims axis a is gone or is a different axis.
        const unsigned length = perPiece ? element.getShape().get(a) : 1;
        if (element.getShape().isEmpty()) {
            element.setEmpty(element.getShape());
        } else {
            const Tensor source = input->toTensor().toReshaped(Shape(outer, n, inner));
            const Shape block(outer, length, inner);
            Tensor& target = element.toTensor();
            // The element's own tensor takes the 3-D shape for the copy, so its real shape has to
            // be put back afterwards.
            target.reshape(block);
            // Copies length steps of the middle axis, from start in the source to 0 in the target.
            // For lengths 2 and 4 the second piece reads steps 2 to 5.
            TensorMath::copyAxisOffset(target, source, block, -2, 0, -2, start);
            target.reshape(shapes[k]);
        }
        element.commit();
        start += length;
    }
}

void SplitToSequenceLayer::resetTemporaryData() {
    elementBlobs.clear();
    // A constant split must show its data again before the next run.
    readyOnce = false;
}

SplitToSequenceLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    // Attributes other than these two are passed over without an error.
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "axis")
            axis = readIntAttribute(attribute, attributeName);
        else if (attributeName == "keepdims")
            keepdims = readIntAttribute(attribute, attributeName) != 0;
    });
}

std::shared_ptr<LayerBase> SplitToSequenceLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SplitToSequenceLayer>(std::make_shared<SplitToSequenceLayer>(axis, keepdims), blobs,
                                                        instance);
}

}  // namespace core
}  // namespace tovra
