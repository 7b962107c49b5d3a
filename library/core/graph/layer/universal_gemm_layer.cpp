/*
 * Computes a scaled product of two optionally transposed matrices or stacks of matrices, plus an
 * optional scaled third input. _validate accepts inner sizes that are equal or of which one is 1,
 * and _computeCpu widens the operand with size 1 before multiplying. The DNN path takes equal
 * inner sizes only. Operand checks, the final scaling and the DNN handle are left to the
 * MatrixProduct helpers.
 */
#include "core/graph/layer/universal_gemm_layer.h"

#include <algorithm>

#include "core/graph/layer/gemm_layer.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string UniversalGemmLayer::LAYER_TYPE = "UniversalGemm";

namespace {

// A copy of t whose axis `axis` has size `size`, t repeated along it (t's
// size there is 1).
Tensor widened(const Tensor& t, unsigned axis, unsigned size, const std::weak_ptr<TovraInstance>& instance) {
    auto sizes = t.shape.toVecShape();
    sizes[axis] = size;
    Tensor wide(TensorUtil::Shape(sizes), instance);
    // The addition below broadcasts t into the existing contents, so these must be zero first.
    wide.fill(0.0f);
    wide += t;
    return wide;
}

}  // namespace

UniversalGemmLayer::UniversalGemmLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst, float alpha,
                                       float beta, bool transA, bool transB)
    : alpha(alpha), beta(beta), transA(transA), transB(transB) {
    construct(layerName, 1, inst);
    init_io(2, 1);
}

UniversalGemmLayer::~UniversalGemmLayer() = default;

// The inner size is the column count of A after its transposition and the row count of B after its
// own. A of shape (2,3) gives 3, or 2 with transA.
unsigned UniversalGemmLayer::innerA() const { return getAt(inputs, 0)->getShape().get(transA ? -2 : -1); }
unsigned UniversalGemmLayer::innerB() const { return getAt(inputs, 1)->getShape().get(transB ? -1 : -2); }

std::vector<LayerBase::BlobSpec> UniversalGemmLayer::getOutputShapeSpec() {
    const auto& aBlob = getAt(inputs, 0);
    const Shape& A = aBlob->getShape();
    const Shape& B = getAt(inputs, 1)->getShape();
    std::vector<BlobSpec> specs;
    if (A.getDim() == 1 && B.getDim() == 1) {
        specs.emplace_back(Shape::scalar(), aBlob->getDatatype());
        return specs;
    }
    std::vector<unsigned> a = A.toVecShape(), b = B.toVecShape();
    // A 1-D A is treated as a row and a 1-D B as a column. The axes added here are taken out of
    // the result again below.
    if (a.size() == 1)
        a.insert(a.begin(), 1u);
    if (b.size() == 1)
        b.push_back(1u);
    const size_t r = std::max(a.size(), b.size());
    std::vector<unsigned> y(r);
    // Batch axes are aligned from the right, a missing one counting as 1. Untransposed shapes
    // (5,1,2,3) and (4,3,6) give batch axes 5 and 4, and so the output (5,4,2,6).
    for (size_t i = 0; i + 2 < r; ++i) {
        const unsigned sa = i + a.size() < r ? 1u : a[i + a.size() - r];
        const unsigned sb = i + b.size() < r ? 1u : b[i + b.size() - r];
        y[i] = std::max(sa, sb);
    }
    y[r - 1] = transB ? b[b.size() - 2] : b.back();
    y[r - 2] = transA ? a.back() : a[a.size() - 2];
    if (B.getDim() == 1)
        y.pop_back();
    // Removes the row axis that stood in for a 1-D A. It is next to last as long as the column
    // axis is still there.
    if (A.getDim() == 1)
        y.erase(y.end() - (B.getDim() == 1 ? 1 : 2));
    specs.emplace_back(Shape(y), aBlob->getDatatype());
    return specs;
}

void UniversalGemmLayer::_validate() {
    const std::string type = _getLayerType();
    MatrixProduct::validateOperands(*this, type);
    const Shape& A = getAt(inputs, 0)->getShape();
    (void)A.get(-2);  // a 1-D A is refused by the axis error
    // Inner sizes 1 and 4 pass, 2 and 4 do not.
    const unsigned KA = innerA(), KB = innerB();
    // The widening repeats a size-1 axis only.
    if (KA != KB && std::min(KA, KB) != 1)
        throw TovraInvalidLayer(name, type, "Input shapes are not compatible.");
}

void UniversalGemmLayer::_computeCpu() {
    const Tensor& A = getTensorAt(inputs, 0);
    const Tensor& B = getTensorAt(inputs, 1);
    Tensor& Y = getFrontTensor(outputs);
    const unsigned KA = innerA(), KB = innerB();
    Tensor work(TovraInstance::getDefault());
    // At most one operand is widened, as only one inner size can be the smaller. An untransposed A
    // of shape (2,1) against an inner size of 4 becomes (2,4).
    if (KA < KB)
        work = widened(A, A.shape.getDim() - (transA ? 2 : 1), KB, instance);
    else if (KB < KA)
        work = widened(B, B.shape.getDim() - (transB ? 1 : 2), KA, instance);
    // These references may point at work, so work has to live until the product is done.
    const Tensor& a = KA < KB ? work : A;
    const Tensor& b = KB < KA ? work : B;
    if (b.shape.getDim() == 1) {
        // A 1-D B (taken transposed) is one row of K; Y gets a unit last axis.
        auto ys = Y.shape.toVecShape();
        ys.push_back(1u);
        Tensor y = Y.toReshaped(Shape(ys));
        TensorMath::calc_batch_matmul(y, a, b.toReshaped(Shape(1u, b.shape.get(0))), transA, transB, instance);
    } else {
        TensorMath::calc_batch_matmul(Y, a, b, transA, transB, instance);
    }
    // Applied after the product, since it works on the values already in Y. Input 2 is fetched
    // with tryGetAt because it may be absent.
    MatrixProduct::scaleAndAdd(Y, alpha, tryGetAt(inputs, 2), beta);
}

bool UniversalGemmLayer::isDnnLayerAvailable() {
    // The DNN path has no widening step, so a size-1 inner axis facing a larger one stays on the
    // CPU.
    if (innerA() != innerB())
        return false;
    return MatrixProduct::canExecuteGemm(*this, getOutputShapeSpec()[0].shape, alpha, beta, transA, transB);
}

void UniversalGemmLayer::_computeDnn() { MatrixProduct::computeGemmDnn(*this); }

void UniversalGemmLayer::dnnAlloc(unsigned K, DnnMemory& y, const DnnMemory& a, const DnnMemory& b,
                                  const DnnMemory& c) {
    MatrixProduct::allocGemmHandle(*this, handleInnerSize, K, y, a, b, c, alpha, beta, transA, transB);
}

}  // namespace core
}  // namespace tovra
