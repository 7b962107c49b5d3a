/*
 * Moves each stride x stride spatial block of a 4-D tensor into the channel axis, on the CPU. The
 * Caffe builder reads the stride, getOutputShapeSpec() derives the output shape from it, and
 * _validate() holds the actual output blob to that shape. _compute() repeats none of these checks,
 * so its index arithmetic relies on validation having passed.
 */
#include "core/graph/layer/reorg_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string ReorgLayer::LAYER_TYPE = "Reorg";

ReorgLayer::~ReorgLayer() = default;

std::vector<LayerBase::BlobSpec> ReorgLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const Shape& in = input->getShape();
    const std::string type = getLayerType();
    // Must come before the cast and the remainders below: a stride of 0 would divide by zero, and
    // a negative one would turn into a huge unsigned number.
    if (stride < 1)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("Invalid stride ", stride, "."));
    const unsigned s = static_cast<unsigned>(stride);
    const unsigned n = in.get(-4), c = in.get(-3), h = in.get(-2), w = in.get(-1);
    if (h % s != 0 || w % s != 0)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Input height and width must be multiples of stride ", s, "."));
    // s^2 times the channels in 64 bits: a stride of 65536 squares to 2^32.
    const int64_t s64 = s;
    // For example, [1, 4, 6, 6] with stride 2 gives [1, 16, 3, 3].
    return {BlobSpec(TensorUtil::checked_shape({n, s64 * s64 * c, h / s, w / s}, name, type), input->getDatatype())};
}

void ReorgLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    // The shape above is taken from the last four axes while _compute() indexes the first four;
    // refusing higher ranks keeps the two in agreement.
    if (getFront(inputs)->getShape().getDim() >= 5)
        throw TovraInvalidLayer(name, type,
                                "Input blob with 5 or more dimensions is not supported currently. blob name:" +
                                    getFront(inputs)->getName());
}

void ReorgLayer::_compute() {
    const Tensor& in = getFront(inputs)->toTensor();
    Tensor& out = getFront(outputs)->toTensor();
    const unsigned s = static_cast<unsigned>(stride);
    const unsigned N = in.shape.get(0), C = in.shape.get(1), H = in.shape.get(2), W = in.shape.get(3);
    const unsigned Ho = H / s, Wo = W / s, Co = C * s * s;
    const float* x = in.data.get();
    float* y = out.data.get();
    for (unsigned n = 0; n < N; ++n)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned h = 0; h < H; ++h)
                for (unsigned w = 0; w < W; ++w) {
                    // The position inside the block, row by row: with s = 2, h = 3 and w = 4 give
                    // k = 2 * 1 + 0 = 2.
                    const unsigned k = s * (h % s) + (w % s);
                    // With C = 3, H = W = 4, s = 2 and n = 0, the element c = 1, h = 3, w = 2 has
                    // k = 2, so it goes to channel 1 + 3 * 2 = 7, row 1, column 1: o = (7 * 2 + 1)
                    // * 2 + 1 = 31. The size_t casts keep the products from wrapping at 32 bits.
                    const size_t o = ((size_t(n) * Co + c + size_t(C) * k) * Ho + h / s) * Wo + w / s;
                    // The input is read strictly in sequence, so the loops must stay in n, c, h, w
                    // order.
                    y[o] = *x++;
                }
}

ReorgLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "reorg_param");
    layer.subtree("reorg_param", [&](const Util::PTree::IPTree& params) {
        params.validate({"stride"});
        stride = static_cast<int>(params.getUInt("stride", static_cast<unsigned>(stride)));
    });
    // The field starts at 0, so a layer that gives no stride is refused here too.
    if (stride < 1)
        throw TovraLayerInitializeFailed("Reorg needs a stride of 1 or more.");
}

std::shared_ptr<LayerBase> ReorgLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ReorgLayer>(std::make_shared<ReorgLayer>(stride), blobs, instance);
}

}  // namespace core
}  // namespace tovra
