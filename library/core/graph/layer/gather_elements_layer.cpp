/*
 * Picks one data element for each element of the indices, using the element's own coordinates
 * except along axis, where the index value takes over. Validation establishes what the offset
 * arithmetic assumes, empty operands are settled separately, and the CPU loop or an accelerator
 * handle does the rest. The axis may be negative and is stored as given, so each user resolves it
 * against the rank.
 */
#include "core/graph/layer/gather_elements_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;

const std::string GatherElementsLayer::LAYER_TYPE = "GatherElements";

GatherElementsLayer::~GatherElementsLayer() = default;

std::vector<LayerBase::BlobSpec> GatherElementsLayer::getOutputShapeSpec() {
    // The shape comes from the indices and the datatype from the data.
    return {BlobSpec(getAt(inputs, 1)->getShape(), getAt(inputs, 0)->getDatatype())};
}

void GatherElementsLayer::_validate() {
    ShapeLayers::validateGatherOperands(*this);
    const std::string type = getLayerType();
    const Shape& ds = getAt(inputs, 0)->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    // Rank 0 is refused before the axis is looked at, since the modulus by r below needs a nonzero
    // rank.
    if (ds.getDim() == 0 || is.getDim() == 0)
        throw TovraInvalidLayer(name, type, "rank of data or indices is 0");
    // The offsets assume equal ranks, an axis in range and indices no wider
    // than the data off the axis; anything else would read outside the data.
    const int r = static_cast<int>(ds.getDim());
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    if (is.getDim() != ds.getDim())
        throw TovraInvalidLayer(name, type, "rank of data and indices is not equal");
    // Counts a negative axis from the end: -1 with rank 3 gives 2. This works only after the range
    // check above.
    const int a = (axis + r) % r;
    for (int k = 0; k < r; ++k)
        if (k != a && is.get(k) > ds.get(k))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("dimension ", k, " of indices is larger than that of data"));
}

// Handles the case where either operand is empty and returns true once the output is set.
// _computeCpu takes a modulus by the data's size along the axis, so it must not run on data where
// that size is 0.
bool GatherElementsLayer::_computeEmpty() {
    if (!getAt(inputs, 0)->getShape().isEmpty() && !getAt(inputs, 1)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void GatherElementsLayer::_computeCpu() {
    const Tensor& dataTensor = getAt(inputs, 0)->toTensor();
    const Tensor& indexTensor = getAt(inputs, 1)->toTensor();
    const Shape& ds = dataTensor.shape;
    const std::vector<unsigned>& isz = indexTensor.shape.toVecShape();
    const unsigned r = ds.getDim();
    const unsigned a = static_cast<unsigned>((axis + static_cast<int>(r)) % static_cast<int>(r));
    const unsigned d = ds.get(a);
    const std::vector<unsigned> stride = ds.toVecStride();
    const float* data = dataTensor.data.get();
    const float* index = indexTensor.data.get();
    float* out = getFront(outputs)->toTensor().data.get();
    const unsigned count = indexTensor.shape.len();
    // Coordinates of the current output element, kept in step with j.
    std::vector<unsigned> c(r, 0);
    for (unsigned j = 0; j < count; ++j) {
        // Taken modulo d in unsigned arithmetic, so every value lands inside.
        const unsigned p = (static_cast<uint32_t>(truncIndex(index[j])) + d) % d;
        size_t offset = 0;
        for (unsigned k = 0; k < r; ++k)
            offset += size_t(k == a ? p : c[k]) * stride[k];
        out[j] = data[offset];
        // Steps the coordinates like an odometer, last axis fastest, to match the order of j. For
        // indices of (2,3) they run (0,0), (0,1), (0,2), (1,0) and so on; an axis that reaches its
        // size returns to 0 and carries to the one before.
        for (int k = static_cast<int>(r) - 1; k >= 0; --k) {
            if (++c[k] < isz[k])
                break;
            c[k] = 0;
        }
    }
}

bool GatherElementsLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    const dnn::DnnAxis code = ShapeLayers::toDnnAxis(axis, static_cast<int>(getFront(outputs)->getShape().getDim()));
    // Besides the accelerator's own answer, the output may have at most 4 dimensions.
    return getDnn()->canExecuteGatherElements(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                              data->getDnnMemorySpec(), getAt(inputs, 1)->getDnnMemorySpec(), code) &&
           out.getDim() <= 4;
}

// Creates a handle bound to these three memories and the axis, unless the present one already fits
// the memories. It must run before gatherElements, which takes the handle it leaves behind.
void GatherElementsLayer::dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& indices) {
    const MemoryList list{output.memory, data.memory, indices.memory};
    if (isDnnHandleAvailable(list))
        return;
    const dnn::DnnAxis code = ShapeLayers::toDnnAxis(axis, static_cast<int>(getAt(inputs, 0)->getShape().getDim()));
    setDnnHandle(getDnn()->createGatherElementsHandle(output.memory, data.memory, indices.memory, code), list);
}

void GatherElementsLayer::_computeDnn() {
    DnnMemory& output = getFront(outputs)->toDnnMemory();
    const DnnMemory& data = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& indices = getAt(inputs, 1)->toDnnMemory();
    dnnAlloc(output, data, indices);
    getDnn()->gatherElements(getDnnHandle());
}

GatherElementsLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    // The axis is stored unchecked here, as the rank it must fit is known only once _validate sees
    // the data.
    readAxisAttribute(node, axis);
}

std::shared_ptr<LayerBase> GatherElementsLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                    const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<GatherElementsLayer>(std::make_shared<GatherElementsLayer>(axis), blobs, instance);
}

}  // namespace core
}  // namespace tovra
