#include "core/graph/layer/gather_nd_layer.h"

#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string GatherNDLayer::LAYER_TYPE = "GatherND";

GatherNDLayer::~GatherNDLayer() = default;

std::vector<LayerBase::BlobSpec> GatherNDLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    const Shape& ds = data->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    if (ds.getDim() == 0 && !ds.isScalar())
        return {BlobSpec(Shape::empty(), data->getDatatype())};
    const std::vector<unsigned>& dsz = ds.toVecShape();
    const std::vector<unsigned>& isz = is.toVecShape();
    std::vector<unsigned> sizes;
    if (!isz.empty()) {
        sizes.assign(isz.begin(), isz.end() - 1);
        // Shapes that validation refuses (b + k beyond the rank) add nothing.
        const size_t from = size_t(batchDims) + isz.back();
        if (from <= dsz.size())
            sizes.insert(sizes.end(), dsz.begin() + from, dsz.end());
    }
    return {BlobSpec(Shape(sizes), data->getDatatype())};
}

bool GatherNDLayer::_prepareCpu() {
    const std::shared_ptr<const Blob>& indices = getAt(inputs, 1);
    if (!indices->isUpdated())
        return false;
    if (indicesChecked && indices->isConstant())
        return true;
    const Shape& is = indices->getShape();
    if (is.isEmpty())
        return true;
    const Shape& ds = getAt(inputs, 0)->getShape();
    const unsigned r = ds.getDim();
    const unsigned k = is.get(-1);
    const unsigned count = is.len();
    // The check reads data sizes b .. b + k - 1: refuse shapes that reach past
    // the rank before reading them.
    if (batchDims >= r)
        throw TovraInvalidLayer(name, getLayerType(), "batch_dims is not less than rank of data or indices");
    if (size_t(batchDims) + k > r)
        throw TovraInvalidLayer(name, getLayerType(), "indices_shape[-1] is invalid");
    if (k != 0 && k <= count) {
        const float* v = indices->toTensor().data.get();
        const unsigned n = count / k;
        for (unsigned i = 0; i < n; ++i)
            for (unsigned j = 0; j < k; ++j) {
                const int64_t t = truncIndex(v[i * k + j]);
                const int64_t s = ds.get(static_cast<int>(batchDims + j));
                if (t < -s || t >= s)
                    throw TovraInvalidLayer(name, getLayerType(), VALIDATE_FORMAT("indices[", i * k + j, "] is invalid"));
            }
    }
    indicesChecked = true;
    return true;
}

void GatherNDLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(), " blobs specified."));
    const std::shared_ptr<const Blob> indices = tryGetAt(inputs, 1);
    if (indices && indices->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(indices->getDatatype()), " ."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    const Shape& ds = getAt(inputs, 0)->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    const unsigned r = ds.getDim(), q = is.getDim();
    if (r == 0 || q == 0)
        throw TovraInvalidLayer(name, type, "rank of data or indices is 0");
    if (batchDims >= std::min(r, q))
        throw TovraInvalidLayer(name, type, "batch_dims is not less than rank of data or indices");
    const unsigned k = is.get(-1);
    if (k - 1 >= r - batchDims)
        throw TovraInvalidLayer(name, type, "indices_shape[-1] is invalid");
    for (unsigned i = 0; i < batchDims; ++i)
        if (ds.get(static_cast<int>(i)) != is.get(static_cast<int>(i)))
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("dimension ", i, " of shape of data and indicies is not equal (batch_dims = ",
                                                    batchDims, ")"));
}

bool GatherNDLayer::_computeEmpty() { return getOutputShapeSpec().front().shape.isEmpty(); }

void GatherNDLayer::_computeCpu() {
    const Tensor& dataTensor = getAt(inputs, 0)->toTensor();
    const Tensor& indexTensor = getAt(inputs, 1)->toTensor();
    const Shape& ds = dataTensor.shape;
    const Shape& is = indexTensor.shape;
    const unsigned b = batchDims, r = ds.getDim(), q = is.getDim();
    const unsigned k = is.get(-1);
    const std::vector<unsigned> stride = ds.toVecStride();
    const unsigned batches = ds.getOuterSize(static_cast<int>(b));
    const unsigned block = ds.getInnerSize(static_cast<int>(b));
    const unsigned slice = b + k >= r ? 1 : ds.getInnerSize(static_cast<int>(b + k));
    unsigned tuples = 1;
    for (unsigned i = b; i + 1 < q; ++i)
        tuples *= is.get(static_cast<int>(i));
    const float* data = dataTensor.data.get();
    const float* v = indexTensor.data.get();
    float* out = getFront(outputs)->toTensor().data.get();
    for (unsigned g = 0; g < batches; ++g)
        for (unsigned t = 0; t < tuples; ++t, v += k, out += slice) {
            size_t offset = size_t(g) * block;
            for (unsigned j = 0; j < k; ++j) {
                int64_t c = truncIndex(v[j]);
                if (c < 0)
                    c += ds.get(static_cast<int>(b + j));
                offset += size_t(c) * stride[b + j];
            }
            std::memcpy(out, data + offset, slice * sizeof(float));
        }
}

dnn::DnnAxis GatherNDLayer::moduleAxis() const {
    const int r = static_cast<int>(getAt(inputs, 0)->getShape().getDim());
    return ShapeLayers::toDnnAxis(static_cast<int>(batchDims) - r, r);
}

bool GatherNDLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    return getDnn()->canExecuteGatherND(getFront(outputs)->getDnnMemorySpecFromShape(out), data->getDnnMemorySpec(),
                                        getAt(inputs, 1)->getDnnMemorySpec(), moduleAxis()) &&
           out.getDim() <= 4 && data->getShape().getDim() <= 4;
}

void GatherNDLayer::dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& indices) {
    const MemoryList list{output.memory, data.memory, indices.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createGatherNDHandle(output.memory, data.memory, indices.memory, moduleAxis()), list);
}

void GatherNDLayer::_computeDnn() {
    DnnMemory& output = getFront(outputs)->toDnnMemory();
    const DnnMemory& data = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& indices = getAt(inputs, 1)->toDnnMemory();
    dnnAlloc(output, data, indices);
    getDnn()->gatherND(getDnnHandle());
}

GatherNDLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (opset < 12 || attributeName != "batch_dims")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        batchDims = readIntAttribute(attribute, attributeName);
        if (batchDims < 0)
            throw TovraLayerInitializeFailed(VALIDATE_FORMAT("batch_dims is negative (", batchDims, ")").c_str());
    });
}

std::shared_ptr<LayerBase> GatherNDLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<GatherNDLayer>(std::make_shared<GatherNDLayer>(static_cast<unsigned>(batchDims)),
                                                 blobs, instance);
}

}  // namespace core
}  // namespace tovra
