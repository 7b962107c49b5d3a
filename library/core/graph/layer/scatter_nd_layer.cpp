#include "core/graph/layer/scatter_nd_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/index_value.h"
#include "core/graph/layer/scatter_reduction.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string ScatterNDLayer::LAYER_TYPE = "ScatterND";

ScatterNDLayer::~ScatterNDLayer() = default;

std::vector<LayerBase::BlobSpec> ScatterNDLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    return {BlobSpec(data->getShape(), data->getDatatype())};
}

LayerBase::ReuseComputeMap ScatterNDLayer::getReuseComputeMap() {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        return {};
    return {{inputs[0], outputs[0]}};
}

void ScatterNDLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(), " blobs specified."));
    const std::shared_ptr<const Blob> data = tryGetAt(inputs, 0);
    const std::shared_ptr<const Blob> indices = tryGetAt(inputs, 1);
    const std::shared_ptr<const Blob> updates = tryGetAt(inputs, 2);
    if (indices && indices->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(indices->getDatatype()), " ."));
    if (data && updates && updates->getDatatype() != data->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ",
                                                Util::to_string(data->getDatatype()), " but actual is ",
                                                Util::to_string(updates->getDatatype()), " ."));
    const Shape& ds = getAt(inputs, 0)->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    const Shape& us = getAt(inputs, 2)->getShape();
    if (ds.getDim() == 0)
        throw TovraInvalidLayer(name, type, "Dimension of input[0] must be > 0.");
    if (is.getDim() == 0)
        throw TovraInvalidLayer(name, type, "Dimension of input[1] must be > 0.");
    const unsigned k = is.get(-1);
    const std::vector<unsigned>& isz = is.toVecShape();
    const std::vector<unsigned>& dsz = ds.toVecShape();
    bool fits = k <= dsz.size();
    if (fits) {
        std::vector<unsigned> expected(isz.begin(), isz.end() - 1);
        expected.insert(expected.end(), dsz.begin() + k, dsz.end());
        fits = us.toVecShape() == expected;
    }
    if (!fits)
        throw TovraInvalidLayer(name, type, "Mismatch shape of input[1] and input[2].");
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

bool ScatterNDLayer::_computeEmpty() {
    if (!getAt(inputs, 0)->getShape().isEmpty())
        return false;
    getFront(outputs)->setEmpty(getOutputShapeSpec().front().shape);
    return true;
}

bool ScatterNDLayer::updatesEmpty() const {
    return getAt(inputs, 1)->getShape().isEmpty() || getAt(inputs, 2)->getShape().isEmpty();
}

void ScatterNDLayer::doUpdateCpu(Tensor& output) {
    if (updatesEmpty())
        return;
    const Tensor& indexTensor = getAt(inputs, 1)->toTensor();
    const float* index = indexTensor.data.get();
    const float* update = getAt(inputs, 2)->toTensor().data.get();
    float* out = output.data.get();
    const std::vector<unsigned> osz = output.shape.toVecShape();
    const std::vector<unsigned> ost = output.shape.toVecStride();
    unsigned k, n, s;
    geometry(k, n, s);
    // Entries outside [-d, d) would write outside the output; all are checked
    // first, so that a refused run leaves data shared in place untouched.
    for (unsigned e = 0; e < n * k; ++e) {
        const int64_t t = truncIndex(index[e]);
        const int64_t d = osz[e % k];
        if (t < -d || t >= d)
            throw TovraInvalidLayer(name, getLayerType(), VALIDATE_FORMAT("indices[", e, "] is invalid"));
    }
    const int mode = reduction;
    for (unsigned i = 0; i < n; ++i) {
        size_t start = 0;
        for (unsigned j = 0; j < k; ++j) {
            int64_t t = truncIndex(index[i * k + j]);
            if (t < 0)
                t += osz[j];
            start += size_t(t) * ost[j];
        }
        float* o = out + start;
        const float* u = update + size_t(i) * s;
        for (unsigned g = 0; g < s; ++g)
            o[g] = mode == 1 ? u[g] + o[g] : mode == 2 ? u[g] * o[g] : u[g];
    }
}

void ScatterNDLayer::_computeCpu() {
    const std::shared_ptr<Blob>& output = getFront(outputs);
    output->setTensor(getAt(inputs, 0)->toTensor());
    doUpdateCpu(output->toTensor());
}

void ScatterNDLayer::_reuseInputComputeCpu() { doUpdateCpu(getFront(outputs)->toTensor()); }

void ScatterNDLayer::geometry(unsigned& k, unsigned& n, unsigned& s) const {
    const Shape& is = getAt(inputs, 1)->getShape();
    const Shape& os = getAt(inputs, 0)->getShape();
    k = is.get(-1);
    n = 1;
    for (unsigned i = 0; i + 1 < is.getDim(); ++i)
        n *= is.get(static_cast<int>(i));
    s = 1;
    for (unsigned i = k; i < os.getDim(); ++i)
        s *= os.get(static_cast<int>(i));
}

dnn::DnnScatterReductionMode ScatterNDLayer::moduleMode() const {
    return static_cast<dnn::DnnScatterReductionMode>(reduction == 1 || reduction == 2 ? reduction : 0);
}

bool ScatterNDLayer::isDnnLayerAvailable() {
    std::shared_ptr<TovraInstance> inst = instance.lock();
    if (inst && inst->isDnnDataRangeFP16())
        return false;
    const std::shared_ptr<const Blob>& data = getAt(inputs, 0);
    // Rank-0 indices have no tuple length: left to the CPU, which refuses them.
    if (getAt(inputs, 1)->getShape().getDim() == 0)
        return false;
    unsigned k, n, s;
    geometry(k, n, s);
    const Shape out = getOutputShapeSpec().front().shape;
    return getDnn()->canExecuteScatterND(getFront(outputs)->getDnnMemorySpecFromShape(out), data->getDnnMemorySpec(),
                                         getAt(inputs, 1)->getDnnMemorySpec(), getAt(inputs, 2)->getDnnMemorySpec(),
                                         moduleMode(), k, n, s) &&
           data->getShape().getDim() <= 4;
}

void ScatterNDLayer::dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& updates,
                              const DnnMemory& indices) {
    MemoryList list{output.memory, updates.memory, indices.memory};
    const bool withData = !data.memory.expired();
    if (withData)
        list.push_back(data.memory);
    if (isDnnHandleAvailable(list))
        return;
    unsigned k, n, s;
    geometry(k, n, s);
    setDnnHandle(getDnn()->createScatterNDHandle(output.memory,
                                                 withData ? data.memory : std::weak_ptr<dnn::DnnMemoryInterface>(),
                                                 indices.memory, updates.memory, moduleMode(), k, n, s),
                 list);
}

void ScatterNDLayer::_computeDnn() {
    DnnMemory& output = getFront(outputs)->toDnnMemory();
    const DnnMemory& data = getAt(inputs, 0)->toDnnMemory();
    if (updatesEmpty()) {
        getDnn()->copyMemory(output.memory, data.memory);
        return;
    }
    dnnAlloc(output, data, getAt(inputs, 2)->toDnnMemory(), getAt(inputs, 1)->toDnnMemory());
    getDnn()->scatterND(getDnnHandle());
}

void ScatterNDLayer::_reuseInputComputeDnn() {
    if (updatesEmpty())
        return;
    DnnMemory& output = getFront(outputs)->toDnnMemory();
    const DnnMemory none;
    dnnAlloc(output, none, getAt(inputs, 2)->toDnnMemory(), getAt(inputs, 1)->toDnnMemory());
    getDnn()->scatterND(getDnnHandle());
}

ScatterNDLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    ShapeLayers::checkOpset(opset, 11, 17);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "reduction")
            reduction = parseScatterReduction(attributeName, attribute.getString("s", ""), opset);
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> ScatterNDLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<ScatterNDLayer>(std::make_shared<ScatterNDLayer>(reduction), blobs, instance);
}

}  // namespace core
}  // namespace tovra
