#include "core/graph/layer/gemm_layer.h"

#include <algorithm>

#include "core/blas/pooled_blas_module.h"
#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/layer_simd_util.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string GemmLayer::LAYER_TYPE = "Gemm";

namespace MatrixProduct {

namespace {

std::shared_ptr<TovraInstance> lockInstance(const std::weak_ptr<TovraInstance>& instance) {
    auto locked = instance.lock();
    if (!locked)
        throw TovraInvalidState("The layer has no instance.");
    return locked;
}

dnn::_DnnMemorySpec absentSpec() {
    dnn::_DnnMemorySpec spec{};
    spec.empty = true;
    return spec;
}

}  // namespace

std::shared_ptr<blas::BlasModule> selectBlas(const std::weak_ptr<TovraInstance>& instance) {
    return blas::selectProductModule(*lockInstance(instance));
}

bool isExternalBlas(const std::weak_ptr<TovraInstance>& instance) {
    const auto locked = lockInstance(instance);
    return locked->isBlasMode() && !locked->getBlas().expired();
}

namespace {

// The packed copy of a B whose converted copy has gone.
class PackedCopy : public blob::WeightCopy {
public:
    explicit PackedCopy(std::shared_ptr<const blas::PackedGemmOperand> operand) : operand(std::move(operand)) {}
    void restore(float* values, uint64_t) const override { blas::unpackGemmOperand(*operand, values); }

private:
    std::shared_ptr<const blas::PackedGemmOperand> operand;
};

}  // namespace

bool PackedConstantB::prepare(const std::weak_ptr<TovraInstance>& instance, const Blob& b, const std::string& reader,
                              bool transA, unsigned M, bool transB, unsigned K, unsigned N) {
    if (uint64_t(K) * N == 0 || isExternalBlas(instance))
        return false;
    if (packed && source == &b && version == b.getUpdateCount() && trans == transB && depth == K && cols == N &&
        blas::servesGemmRows(*packed, transA, M))
        return true;
    packed.reset();
    packed = blas::packGemmBForRows(transA, M, transB, K, N, b.toTensor().data.get());
    source = &b;
    version = b.getUpdateCount();
    trans = transB;
    depth = K;
    cols = N;
    if (blas::canUnpackGemmOperand(*packed) && b.getShape().len() == uint64_t(K) * N)
        b.releaseWeightTo(std::make_shared<PackedCopy>(packed), reader);
    return true;
}

bool PackedConstantB::multiply(const std::weak_ptr<TovraInstance>& instance, const Blob& b, const std::string& reader,
                               bool transA, bool transB, unsigned M, unsigned N, unsigned K, const float* A,
                               float* C) {
    if (M == 0 || !prepare(instance, b, reader, transA, M, transB, K, N))
        return false;
    lockInstance(instance)->getCpuBlas()->sgemmPackedB(transA, M, A, *packed, C);
    return true;
}

void PackedConstantB::release() {
    packed.reset();
    source = nullptr;
}

void scaleAndAdd(Tensor& y, float alpha, const std::shared_ptr<const Blob>& c, float beta) {
    if (!(alpha == 1.0f))
        y *= alpha;
    if (!c)
        return;
    // C times 1 is C bit for bit: no scaled copy of it.
    if (beta == 1.0f)
        y += c->toTensor();
    else
        y += c->toTensor() * beta;
}

void validateOperands(const LayerBase& layer, const std::string& type) {
    ShapeLayers::refuseSequenceInputs(layer, type);
    if (layer.outputs.size() != 1)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", layer.outputs.size(),
                                                " blobs specified."));
    if (layer.inputs.size() < 2 || layer.inputs.size() > 3)
        throw TovraInvalidLayer(layer.name, type,
                                VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", layer.inputs.size(),
                                                " blobs specified."));
    const auto type0 = LayerBase::getAt(layer.inputs, 0)->getDatatype();
    for (unsigned i = 1; i < layer.inputs.size(); ++i) {
        const auto& input = layer.inputs[i];
        if (input && input->getDatatype() != type0)
            throw TovraInvalidLayer(layer.name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(type0), " but actual is ",
                                                    Util::to_string(input->getDatatype()), " ."));
    }
}

bool canExecuteGemm(DNNLayerBase& layer, const TensorUtil::Shape& yShape, float alpha, float beta, bool transA,
                    bool transB) {
    const auto module = layer.getDnn();
    if (!module)
        return false;
    const auto y = LayerBase::getAt(layer.outputs, 0)->getDnnMemorySpecFromShape(yShape);
    const auto a = LayerBase::getAt(layer.inputs, 0)->getDnnMemorySpec();
    const auto b = LayerBase::getAt(layer.inputs, 1)->getDnnMemorySpec();
    const auto cBlob = LayerBase::tryGetAt(layer.inputs, 2);
    const auto c = cBlob ? cBlob->getDnnMemorySpec() : absentSpec();
    return module->canExecuteGemm(y, a, b, c, alpha, cBlob ? beta : 0.0f, transA, transB);
}

void allocGemmHandle(DNNLayerBase& layer, unsigned& handleInnerSize, unsigned K, DnnMemory& y, const DnnMemory& a,
                     const DnnMemory& b, const DnnMemory& c, float alpha, float beta, bool transA, bool transB) {
    const DNNLayerBase::BlobMemoryList list{std::cref<DnnMemory>(y), std::cref(a), std::cref(b), std::cref(c)};
    if (K == handleInnerSize && layer.isDnnHandleAvailable(list))
        return;
    const auto module = lockInstance(layer.instance)->getDnnAccelerator().lock();
    if (!module)
        throw Util::Exceptions::TovraDnnError("Dnn module is not available.");
    const bool hasC = !c.memory.expired();
    auto handle = module->createGemmHandle(y.memory, a.memory, b.memory, c.memory, alpha, hasC ? beta : 0.0f,
                                           transA, transB);
    layer.setDnnHandle(handle, list);
    handleInnerSize = K;
}

}  // namespace MatrixProduct

GemmLayer::~GemmLayer() = default;

void GemmLayer::checkRanks() const {
    const std::string type = _getLayerType();
    if (getAt(inputs, 0)->getShape().getDim() != 2)
        throw TovraInvalidLayer(name, type, "GEMM: Number of dimensions of Input A is invalid.");
    if (getAt(inputs, 1)->getShape().getDim() != 2)
        throw TovraInvalidLayer(name, type, "GEMM: Number of dimensions of Input B is invalid.");
}

std::vector<LayerBase::BlobSpec> GemmLayer::getOutputShapeSpec() {
    checkRanks();
    const auto& a = getAt(inputs, 0);
    const auto& b = getAt(inputs, 1);
    const unsigned M = a->getShape().get(transA ? -1 : -2);
    const unsigned N = b->getShape().get(transB ? -2 : -1);
    std::vector<BlobSpec> specs;
    specs.emplace_back(Shape(M, N), a->getDatatype());
    return specs;
}

void GemmLayer::_validate() {
    const std::string type = _getLayerType();
    MatrixProduct::validateOperands(*this, type);
    checkRanks();
    const Shape& a = getAt(inputs, 0)->getShape();
    const Shape& b = getAt(inputs, 1)->getShape();
    const unsigned M = a.get(transA ? 1 : 0), KA = a.get(transA ? 0 : 1);
    const unsigned KB = b.get(transB ? 1 : 0), N = b.get(transB ? 0 : 1);
    bool compatible = KA == KB;
    if (const auto c = tryGetAt(inputs, 2)) {
        const auto sizes = c->getShape().toVecShape();
        const unsigned y[2] = {M, N};
        compatible = compatible && sizes.size() <= 2;
        for (size_t i = 0; compatible && i < sizes.size(); ++i) {
            const unsigned want = y[2 - sizes.size() + i];
            compatible = sizes[i] == want || sizes[i] == 1;
        }
    }
    if (!compatible)
        throw TovraInvalidLayer(name, type, "Input shapes are not compatible.");
}

void GemmLayer::_computeCpu() {
    const Tensor& A = getTensorAt(inputs, 0);
    const auto& bBlob = getAt(inputs, 1);
    Tensor& Y = getFrontTensor(outputs);
    const unsigned M = Y.shape.get(-2), N = Y.shape.get(-1);
    const unsigned K = bBlob->getShape().get(transB ? -1 : -2);
    const bool external = MatrixProduct::isExternalBlas(instance);
    if (uint64_t(M) * N != 0) {
        // A packed constant B is not read again.
        if (K == 0) {
            Y.fill(0.0f);
        } else if (!(bBlob->isConstant() &&
                     constantB.multiply(instance, *bBlob, name, transA, transB, M, N, K, A.data.get(), Y.data.get()))) {
            const Tensor& B = bBlob->toTensor();
            MatrixProduct::selectBlas(instance)->sgemm(transA, transB, M, N, K, external ? alpha : 1.0f,
                                                       A.data.get(), transA ? M : K, B.data.get(), transB ? K : N,
                                                       0.0f, Y.data.get(), N);
        }
    }
    MatrixProduct::scaleAndAdd(Y, external ? 1.0f : alpha, tryGetAt(inputs, 2), beta);
}

void GemmLayer::prepareConstantWeights() {
    const auto& bBlob = getAt(inputs, 1);
    const Shape& b = bBlob->getShape();
    if (!bBlob->isConstant() || !bBlob->hasData() || bBlob->shapeIsUnsettled() || b.getDim() != 2)
        return;
    const auto& aBlob = getAt(inputs, 0);
    // Rows of op(A) when A's shape is known now.
    unsigned M = 0;
    if (aBlob && !aBlob->shapeIsUnsettled() && aBlob->getShape().getDim() == 2)
        M = aBlob->getShape().get(transA ? -1 : -2);
    // Packed here, B keeps its panels as long as the network.
    simd::LastingBlocks lasting;
    constantB.prepare(instance, *bBlob, name, transA, M, transB, b.get(transB ? -1 : -2), b.get(transB ? -2 : -1));
}

bool GemmLayer::isDnnLayerAvailable() {
    return MatrixProduct::canExecuteGemm(*this, getOutputShapeSpec()[0].shape, alpha, beta, transA, transB);
}

void GemmLayer::_computeDnn() { MatrixProduct::computeGemmDnn(*this); }

void GemmLayer::dnnAlloc(unsigned K, DnnMemory& y, const DnnMemory& a, const DnnMemory& b, const DnnMemory& c) {
    MatrixProduct::allocGemmHandle(*this, handleInnerSize, K, y, a, b, c, alpha, beta, transA, transB);
}

GemmLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    Activation::checkOpset(opset, 6, 19);
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "alpha")
            alpha = attribute.getFloat("f", alpha);
        else if (attributeName == "beta")
            beta = attribute.getFloat("f", beta);
        else if (attributeName == "transA")
            transA = readIntAttribute(attribute, attributeName) != 0;
        else if (attributeName == "transB")
            transB = readIntAttribute(attribute, attributeName) != 0;
        else if (attributeName != "broadcast")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

std::shared_ptr<LayerBase> GemmLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<GemmLayer>();
    layer->alpha = alpha;
    layer->beta = beta;
    layer->transA = transA;
    layer->transB = transB;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
