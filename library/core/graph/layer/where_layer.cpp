#include "core/graph/layer/where_layer.h"

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using TensorUtil::Shape;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string WhereLayer::LAYER_TYPE = "Where";

WhereLayer::~WhereLayer() = default;

std::vector<LayerBase::BlobSpec> WhereLayer::getOutputShapeSpec() {
    return {BlobSpec(createBroadcastedShape(inputs, false), getAt(inputs, 1)->getDatatype())};
}

void WhereLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 3 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const std::shared_ptr<const Blob> condition = tryGetAt(inputs, 0);
    if (condition && condition->getDatatype() != Util::Protobufmodel::BOOL)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0, "] datatype. Expected is bool, but actual is ",
                                                Util::to_string(condition->getDatatype()), " ."));
    const std::shared_ptr<const Blob> x = tryGetAt(inputs, 1);
    const std::shared_ptr<const Blob> y = tryGetAt(inputs, 2);
    if (x && y && x->getDatatype() != y->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ",
                                                Util::to_string(x->getDatatype()), " but actual is ",
                                                Util::to_string(y->getDatatype()), " ."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void WhereLayer::_computeCpu() {
    Tensor& outTensor = getFront(outputs)->toTensor();
    const Shape& os = outTensor.shape;
    const float* src[3];
    for (unsigned i = 0; i < 3; ++i)
        src[i] = getAt(inputs, i)->toTensor().data.get();
    float* out = outTensor.data.get();
    const unsigned r = os.getDim();
    if (r == 0) {
        out[0] = src[0][0] > 0.5f ? src[1][0] : src[2][0];
        return;
    }
    std::vector<unsigned> zs[3];
    for (unsigned i = 0; i < 3; ++i) {
        const Shape ext = getAt(inputs, i)->getShape().getExtendedShape(r);
        for (unsigned j = 0; j < r; ++j)
            zs[i].push_back(ext.getZeroStride(static_cast<int>(j)));
    }
    const std::vector<unsigned> osz = os.toVecShape();
    const std::vector<unsigned> ost = os.toVecStride();
    const unsigned inner = osz[r - 1];
    const unsigned outer = os.len() / inner;
    const unsigned sc = zs[0][r - 1], sx = zs[1][r - 1], sy = zs[2][r - 1];
    auto rows = [&](int b, int e) {
        for (unsigned i = static_cast<unsigned>(b); i < static_cast<unsigned>(e); ++i) {
            size_t oc = 0, ox = 0, oy = 0;
            for (unsigned j = 0; j + 1 < r; ++j) {
                const size_t idx = (size_t(i) * inner / ost[j]) % osz[j];
                oc += idx * zs[0][j];
                ox += idx * zs[1][j];
                oy += idx * zs[2][j];
            }
            const float* c = src[0] + oc;
            const float* x = src[1] + ox;
            const float* y = src[2] + oy;
            float* o = out + size_t(i) * inner;
            for (unsigned k = 0; k < inner; ++k)
                o[k] = c[size_t(k) * sc] > 0.5f ? x[size_t(k) * sx] : y[size_t(k) * sy];
        }
    };
    unsigned rowsPerBlock = (inner / 2 + 65536) / inner;
    if (rowsPerBlock < 2)
        rowsPerBlock = 1;
    const unsigned blocks = (outer + rowsPerBlock - 1) / rowsPerBlock;
    if (blocks == 1)
        rows(0, static_cast<int>(outer));
    else
        ShapeLayers::parallelFor(instance, static_cast<int>(outer), static_cast<int>(rowsPerBlock), rows);
}

bool WhereLayer::isDnnLayerAvailable() {
    const Shape out = getOutputShapeSpec().front().shape;
    if (!getDnn()->canExecuteWhere(getFront(outputs)->getDnnMemorySpecFromShape(out), getAt(inputs, 0)->getDnnMemorySpec(),
                                   getAt(inputs, 1)->getDnnMemorySpec(), getAt(inputs, 2)->getDnnMemorySpec()))
        return false;
    const unsigned t = out.getDim();
    if (t <= 4)
        return true;
    if (out.getOuterSize(static_cast<int>(t - 4)) == 1)
        return true;
    for (unsigned i = 0; i < 3; ++i) {
        const Shape ext = getAt(inputs, i)->getShape().getExtendedShape(t);
        for (unsigned j = 0; j + 3 < t; ++j)
            if (ext.get(static_cast<int>(j)) != out.get(static_cast<int>(j)))
                return false;
    }
    return true;
}

void WhereLayer::dnnAlloc() {
    for (const auto& input : inputs)
        if (input->isConstant())
            input->toDnnMemory();
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const DnnMemory& c = getAt(inputs, 0)->toDnnMemory();
    const DnnMemory& x = getAt(inputs, 1)->toDnnMemory();
    const DnnMemory& y = getAt(inputs, 2)->toDnnMemory();
    const MemoryList list{out.memory, c.memory, x.memory, y.memory};
    if (isDnnHandleAvailable(list))
        return;
    setDnnHandle(getDnn()->createWhereHandle(out.memory, c.memory, x.memory, y.memory), list);
}

void WhereLayer::_computeDnn() {
    bool anyOnDnn = false;
    for (unsigned i = 0; i < 3; ++i)
        anyOnDnn = anyOnDnn || getAt(inputs, i)->primaryViewIsDnn();
    if (!anyOnDnn)
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER_TYPE,
                                                       "Force execution on cpu due to all input blob is cpu memory.");
    dnnAlloc();
    getDnn()->where(getDnnHandle());
}

WhereLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 9, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree&, const std::string& attributeName) {
        throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> WhereLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                           const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<WhereLayer>(std::make_shared<WhereLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
