#include "core/graph/layer/gather_layer.h"

#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;

const std::string GatherLayer::LAYER_TYPE = "Gather";

GatherLayer::~GatherLayer() = default;

std::vector<LayerBase::BlobSpec> GatherLayer::getOutputShapeSpec() {
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(), " blobs specified."));
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    const Shape& ds = data->getShape();
    const int r = static_cast<int>(ds.getDim());
    if (r == 0 && !ds.isScalar())
        return {BlobSpec(Shape::empty(), data->getDatatype())};
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    const int a = axis < 0 ? axis + r : axis;
    const Shape& is = getAt(inputs, 1)->getShape();
    std::vector<unsigned> sizes(ds.toVecShape().begin(), ds.toVecShape().begin() + a);
    if (is.getDim() == 0 && !is.isScalar())
        sizes.push_back(0);
    for (unsigned s : is.toVecShape())
        sizes.push_back(s);
    sizes.insert(sizes.end(), ds.toVecShape().begin() + a + 1, ds.toVecShape().end());
    return {BlobSpec(Shape(sizes), data->getDatatype())};
}

void GatherLayer::_validate() { ShapeLayers::validateGatherOperands(*this); }

bool GatherLayer::_computeEmpty() {
    if (!getAt(inputs, 0)->getShape().isEmpty() && !getAt(inputs, 1)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

void GatherLayer::_computeCpu() {
    const Shape& ds = getAt(inputs, 0)->getShape();
    const int r = static_cast<int>(ds.getDim());
    const int a = r == 0 ? 0 : (r + axis) % r;
    const unsigned d = r == 0 ? 1 : ds.get(a);
    const unsigned outer = r == 0 ? 1 : ds.getOuterSize(a);
    const unsigned inner = r == 0 ? 1 : ds.getInnerSize(a + 1);
    const Tensor& indexTensor = getAt(inputs, 1)->toTensor();
    const unsigned n = indexTensor.shape.len();
    const float* data = getAt(inputs, 0)->toTensor().data.get();
    const float* index = indexTensor.data.get();
    float* out = getFront(outputs)->toTensor().data.get();
    const int total = static_cast<int>(outer * n * inner);
    const int signedD = static_cast<int>(d);
    const std::string& layerName = name;
    const std::string type = getLayerType();
    auto work = [&](int begin, int end) {
        unsigned e = static_cast<unsigned>(begin);
        const unsigned last = static_cast<unsigned>(end);
        while (e < last) {
            const unsigned o = e / (n * inner);
            const unsigned j = (e % (n * inner)) / inner;
            const unsigned k = e % inner;
            const int32_t t = truncIndex(index[j]);
            // Indices from -d upward select (t + d) mod d; anything below
            // would read before the data.
            if (t < -signedD)
                throw TovraInvalidLayer(layerName, type, VALIDATE_FORMAT("indices[", j, "] is invalid"));
            const unsigned p = static_cast<unsigned>((int64_t(t) + signedD) % signedD);
            const unsigned run = std::min(inner - k, last - e);
            std::memcpy(out + e, data + (static_cast<size_t>(o) * d + p) * inner + k, run * sizeof(float));
            e += run;
        }
    };
    if (total <= 1024)
        work(0, total);
    else
        ShapeLayers::parallelFor(instance, total, 1024, work);
}

dnn::DnnAxis GatherLayer::moduleAxis() const {
    return ShapeLayers::toDnnAxis(axis, static_cast<int>(getAt(inputs, 0)->getShape().getDim()));
}

bool GatherLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    const std::shared_ptr<const Blob>& indices = getAt(inputs, 1);
    const bool can = getDnn()->canExecuteGather(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                                data->getDnnMemorySpec(), indices->getDnnMemorySpec(), moduleAxis());
    return can && data->getShape().getDim() <= 4 && out.getDim() <= 4 &&
           (data->primaryViewIsDnn() || data->isConstant()) && (indices->primaryViewIsDnn() || indices->isConstant());
}

void GatherLayer::dnnAlloc() {
    for (const auto& input : inputs)
        if (input->isConstant())
            input->toDnnMemory();
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& data = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& indices = getAt(inputs, 1)->toDnnMemory();
    const MemoryList list{out.memory, data.memory, indices.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createGatherHandle(out.memory, data.memory, indices.memory, moduleAxis()), list);
}

void GatherLayer::_computeDnn() {
    dnnAlloc();
    getDnn()->gather(getDnnHandle());
}

GatherLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    readAxisAttribute(node, axis);
}

std::shared_ptr<LayerBase> GatherLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<GatherLayer>(std::make_shared<GatherLayer>(axis), blobs, instance);
}

}  // namespace core
}  // namespace tovra
