/*
 * Multiplies two matrices or batches of them on the CPU or the DNN module; a 1-D A counts as one
 * row, a 1-D B as one column, and the axis added for it is left out of the output. On the CPU a
 * constant 2-D B is packed into constantB and reused, with the rows cut into blocks where a chain
 * takes the output; other products go to the general tensor routines. On the DNN module
 * isDnnLayerAvailable first screens the shapes, then _computeDnn lends the memories matrix shapes
 * for one gemm and puts them back. constantB and transposedB are both derived from B, so
 * resetTemporaryData drops both.
 */
#include "core/graph/layer/matmul_layer.h"

#include <algorithm>
#include <limits>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/layer_simd_util.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInvalidLayer;

const std::string MatmulLayer::LAYER_TYPE = "MatMul";

namespace {

// The size at position i of sizes aligned to a rank-r frame from the end;
// 1 where sizes has no axis.
unsigned alignedSize(const std::vector<unsigned>& sizes, size_t r, size_t i) {
    // Needs r >= sizes.size(), or the unsigned difference wraps. With sizes {3, 4} and r = 4,
    // positions 0 and 1 give 1, and position 2 gives 3.
    const size_t missing = r - sizes.size();
    return i < missing ? 1u : sizes[i - missing];
}

unsigned product(const std::vector<unsigned>& sizes, size_t end) {
    // An empty range gives 1, so a shape without batch axes counts as a single matrix.
    unsigned p = 1;
    for (size_t i = 0; i < end && i < sizes.size(); ++i)
        p *= sizes[i];
    return p;
}

// A 1-D or scalar shape counts as one row.
unsigned rowsOf(const TensorUtil::Shape& s) { return s.getDim() >= 2 ? s.get(-2) : 1u; }

// Sets the shapes of up to three memories and puts them back, in the same
// order, when restore() is called or on an exit by an exception.
class MemoryShapes {
public:
    explicit MemoryShapes(dnn::DnnAcceleratorModule& module) : module(module) {}
    ~MemoryShapes() {
        // The try is inside the loop so that one memory that fails doesn't keep the others from
        // getting their shapes back. The failure is recorded, not thrown, because a destructor may
        // be running during another exception.
        for (const auto& entry : saved)
            try {
                module.updateMemoryShape(entry.first, entry.second, true);
            } catch (const Util::Exceptions::TovraException& e) {
                recordReleaseFailure(e.errorDetail());
            }
    }
    void restore() {
        // The list is emptied before the first update, so if an update throws here the destructor
        // doesn't run the same entries again. The clear() is needed because a moved-from vector
        // has no specified content.
        auto entries = std::move(saved);
        saved.clear();
        for (const auto& entry : entries)
            module.updateMemoryShape(entry.first, entry.second, true);
    }
    void set(const std::weak_ptr<dnn::DnnMemoryInterface>& memory, const dnn::_DnnShape& original,
             const dnn::_DnnShape& shape) {
        module.updateMemoryShape(memory, shape, true);
        // Saved only after the update succeeded: a memory whose update threw is not in the list.
        saved.emplace_back(memory, original);
    }

private:
    dnn::DnnAcceleratorModule& module;
    std::vector<std::pair<std::weak_ptr<dnn::DnnMemoryInterface>, dnn::_DnnShape>> saved;
};

// Rows of a block of the one-thread product whose output goes to a chain:
// about kBlockFloats of output, a multiple of the register tiles' rows (6 on
// AVX-512, 8 and 4 on AVX2), so that every block's tiles fall where the whole
// product's would. Every block reads all of B: only a B of up to
// kBlockedBFloats, which stays in L2 from block to block, is read so.
constexpr unsigned kBlockFloats = 131072;
// 24 is the least common multiple of 6, 8 and 4, so one step suits each of the tile heights above.
constexpr unsigned kBlockRowStep = 24;
constexpr uint64_t kBlockedBFloats = 65536;

// Products that widen their rows (K < N) with a small B: the output, larger
// than A, is gone from L2 by the end of the product. Narrower products lost
// (ConvNeXt's 384 -> 96 fc2 +50-75 us a layer).
bool blocksRows(unsigned K, unsigned N) { return N != 0 && K < N && uint64_t(K) * N <= kBlockedBFloats; }

// N must not be 0. For N = 384: 131072 / 384 = 341, 341 / 24 = 14, so 336 rows. From N = 5462 on
// the quotient falls to 0 and max() keeps a block at 24 rows.
unsigned blockRows(unsigned N) {
    return std::max(1u, kBlockFloats / N / kBlockRowStep) * kBlockRowStep;
}

}  // namespace

MatmulLayer::~MatmulLayer() { transposedB.release(); }

std::vector<LayerBase::BlobSpec> MatmulLayer::getOutputShapeSpec() {
    const auto& aBlob = getAt(inputs, 0);
    const Shape& A = aBlob->getShape();
    const Shape& B = getAt(inputs, 1)->getShape();
    if (A.getDim() == 0 || B.getDim() == 0)
        throw TovraInvalidLayer(name, _getLayerType(), "Scalar inputs are not supported.");
    std::vector<BlobSpec> specs;
    if (A.getDim() == 1 && B.getDim() == 1) {
        specs.emplace_back(Shape::scalar(), aBlob->getDatatype());
        return specs;
    }
    // Works on 2-D or larger copies and takes the added axis out at the end. A {3} with B {2, 3,
    // 4} becomes {1, 3}, gives y = {2, 1, 4} and returns {2, 4}; A {2, 4, 3} with B {3} gives {2,
    // 4, 1} and returns {2, 4}.
    std::vector<unsigned> a = A.toVecShape(), b = B.toVecShape();
    if (a.size() == 1)
        a.insert(a.begin(), 1u);
    if (b.size() == 1)
        b.push_back(1u);
    const size_t r = std::max(a.size(), b.size());
    std::vector<unsigned> y(r);
    for (size_t i = 0; i + 2 < r; ++i)
        y[i] = std::max(alignedSize(a, r, i), alignedSize(b, r, i));
    y[r - 2] = a[a.size() - 2];
    y[r - 1] = b.back();
    if (B.getDim() == 1)
        y.pop_back();
    if (A.getDim() == 1)
        y.erase(y.end() - (B.getDim() == 1 ? 1 : 2));
    specs.emplace_back(Shape(y), aBlob->getDatatype());
    return specs;
}

void MatmulLayer::_validate() {
    const std::string type = _getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 2 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    const auto& aBlob = getAt(inputs, 0);
    const auto& bBlob = getAt(inputs, 1);
    if (aBlob->getDatatype() != bBlob->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ",
                                                Util::to_string(aBlob->getDatatype()), " but actual is ",
                                                Util::to_string(bBlob->getDatatype()), " ."));
    const auto a = aBlob->getShape().toVecShape(), b = bBlob->getShape().toVecShape();
    const size_t r = std::max(a.size(), b.size());
    // Only the batch axes are compared, aligned from the end; the last two belong to the matrix
    // product. A 1-D input has no axis here and so reads as 1.
    for (size_t i = 0; i + 2 < r; ++i) {
        const unsigned sa = alignedSize(a, r, i), sb = alignedSize(b, r, i);
        if (sa != 1 && sb != 1 && sa != sb)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Input size (", sa, " vs ", sb, " at dim=", i,
                                                    ") cannot be broadcats."));
    }
    const unsigned rowsB = b.size() == 1 ? b[0] : b[b.size() - 2];
    if (a.back() != rowsB)
        throw TovraInvalidLayer(name, type,
                                "Number of columns of first matrix and number of rows of second matrix are not same.");
}

// Tells whether the product can use the packed B, and sets rows, N and K for it. On false they may
// be unset or only partly set, so callers must not rely on them.
bool MatmulLayer::packedProduct(const Shape& a, const Shape& y, unsigned& rows, unsigned& N, unsigned& K) const {
    // A constant matrix B, packed once. An A with every batch axis of Y is
    // one product of all its rows: Y's rows follow A's.
    const auto& bBlob = getAt(inputs, 1);
    const Shape& b = bBlob->getShape();
    if (y.isScalar() || a.getDim() == 1 || b.getDim() != 2 || !bBlob->isConstant())
        return false;
    K = a.get(-1);
    N = b.get(-1);
    // Checked before K divides the length of A.
    if (K == 0)
        return false;
    // A {2, 4, 3} with B {3, 5} has 24 / 3 = 8 rows, and 8 * 5 = 40 is the length of Y {2, 4, 5}.
    // The count is 64-bit so that the product with N and the range check are not done on a wrapped
    // value.
    const uint64_t count = a.len() / K;
    if (count * N != y.len() || count > std::numeric_limits<unsigned>::max())
        return false;
    rows = unsigned(count);
    return true;
}

// A layer without an instance or a pool counts as one-threaded, as does a pool of fewer than two
// threads.
bool MatmulLayer::oneThread() const {
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    return !pool || pool->getThreadNum() < 2;
}

// Tells whether _computeCpu would cut the product into at least two blocks. Its conditions have to
// agree with the ones there. The order of the tests matters: shapes are read only once settled,
// and N is known to be nonzero before blockRows divides by it.
bool MatmulLayer::outputTilesPay() const {
    if (isDnnMode() || !oneThread())
        return false;
    const auto& aBlob = getAt(inputs, 0);
    const auto& yBlob = getAt(outputs, 0);
    unsigned rows = 0, N = 0, K = 0;
    return !aBlob->shapeIsUnsettled() && !yBlob->shapeIsUnsettled() &&
           packedProduct(aBlob->getShape(), yBlob->getShape(), rows, N, K) && N != 0 &&
           blocksRows(K, N) && rows >= 2 * blockRows(N);
}

void MatmulLayer::prepareConstantWeights() {
    const auto& aBlob = getAt(inputs, 0);
    const auto& bBlob = getAt(inputs, 1);
    const auto& yBlob = getAt(outputs, 0);
    // The row count goes into the preparation, so nothing is packed until the shapes of A and Y
    // are settled and B has its data.
    if (aBlob->shapeIsUnsettled() || yBlob->shapeIsUnsettled() || bBlob->shapeIsUnsettled() || !bBlob->hasData())
        return;
    unsigned rows = 0, N = 0, K = 0;
    // Packed here, B keeps its panels as long as the network.
    simd::LastingBlocks lasting;
    if (packedProduct(aBlob->getShape(), yBlob->getShape(), rows, N, K) && rows != 0)
        constantB.prepare(instance, *bBlob, name, false, rows, false, K, N);
}

void MatmulLayer::_computeCpu() {
    const Tensor& A = getTensorAt(inputs, 0);
    Tensor& Y = getFrontTensor(outputs);
    const Shape ys = Y.shape;
    unsigned rows = 0, N = 0, K = 0;
    // A packed constant B is not read again.
    if (packedProduct(A.shape, ys, rows, N, K)) {
        const simd::OutputTiles* tiles = output_tiles;
        // blocksRows is false for N = 0, which keeps blockRows below from dividing by 0. Without a
        // chain the block is all the rows and the loop runs once.
        const bool blocked = tiles && blocksRows(K, N) && oneThread();
        const unsigned block = blocked ? blockRows(N) : rows;
        // Each block's rows take the same sums as in one product (the
        // kernel's row tiles fall alike and the K blocks do not depend on
        // the rows): the same bits. The last block takes the rows left over.
        const unsigned blocks = std::max(1u, rows / std::max(block, 1u));
        // Once multiply returns false the loop stops, and the code after it computes the whole of
        // Y from the plain B.
        bool ran = true;
        for (unsigned i = 0; i < blocks && ran; ++i) {
            // With N = 384 and 800 rows, block is 336 and blocks is 2: the first takes rows 0 to
            // 335, the second starts at 336 and takes the remaining 464. The offsets are widened
            // to size_t before they are multiplied by K or N.
            const unsigned first = i * block, count = i + 1 == blocks ? rows - first : block;
            ran = constantB.multiply(instance, *getAt(inputs, 1), name, false, false, count, N, K,
                                     A.data.get() + size_t(first) * K, Y.data.get() + size_t(first) * N);
            // The block's rows follow each other: one run, as the chain's
            // walk takes them.
            if (ran && blocks > 1)
                tiles->tile(size_t(first) * N, 1, size_t(count) * N, size_t(count) * N);
        }
        if (ran) {
            // True only if tile() was called above; a product done in one piece reports nothing.
            tiles_reported = blocks > 1;
            return;
        }
    }
    const Tensor& B = getTensorAt(inputs, 1);
    const bool a1 = A.shape.getDim() == 1, b1 = B.shape.getDim() == 1;
    if (ys.isScalar()) {
        Y[0] = A.dot1D(B);
        return;
    }
    const auto sizes = ys.toVecShape();
    // Read again because packedProduct can return before it sets K.
    K = A.shape.get(-1);
    if (sizes.size() >= 3 && product(sizes, sizes.size() - 2) == 1) {
        const unsigned M = a1 ? 1u : A.shape.get(-2);
        const unsigned N = b1 ? 1u : B.shape.get(-1);
        const Tensor a = A.toReshaped(Shape(M, K));
        const Tensor b = B.toReshaped(Shape(K, N));
        Tensor y = Y.toReshaped(Shape(M, N));
        Tensor::dot(y, a, b, false);
        return;
    }
    std::vector<unsigned> y = sizes, as = A.shape.toVecShape(), bs = B.shape.toVecShape();
    // Puts back the axis that getOutputShapeSpec left out, so that all three shapes are matrices
    // again: with A {3} and B {2, 3, 4}, Y {2, 4} becomes {2, 1, 4}.
    if (a1) {
        y.insert(y.end() - (b1 ? 0 : 1), 1u);
        as.insert(as.begin(), 1u);
    }
    if (b1) {
        y.push_back(1u);
        bs.push_back(1u);
    }
    // The result is not copied back afterwards: out has to refer to Y's own data.
    Tensor out = Y.toReshaped(Shape(y));
    TensorMath::calc_batch_matmul(out, A.toReshaped(Shape(as)), B.toReshaped(Shape(bs)), false, false, instance);
}

bool MatmulLayer::isDnnLayerAvailable() {
    const auto module = getDnn();
    if (!module)
        return false;
    const Shape ys = getOutputShapeSpec()[0].shape;
    const auto& aBlob = getAt(inputs, 0);
    const auto& bBlob = getAt(inputs, 1);
    const auto y = ys.toVecShape();
    const size_t r = y.size();
    const bool oneD = aBlob->getShape().getDim() == 1 || bBlob->getShape().getDim() == 1;
    if (r >= 3 && product(y, r - 2) != 1) {
        // With a 1-D input _computeDnn shifts Y's sizes up by one place and loses the outermost,
        // w. Such a Y is accepted only where that size is 1.
        if (r >= 4 && oneD && product(y, r - 3) != 1)
            return false;
        // Axes outside the innermost batch axis are compared as one product, so an input must have
        // all of them or none. A {2, 3, 4, 5, 6} with B {2, 1, 4, 6, 7} has oy = 6, oa = 6 and ob
        // = 2, and is refused.
        if (r >= 5) {
            const auto a = aBlob->getShape().toVecShape(), b = bBlob->getShape().toVecShape();
            const unsigned oy = product(y, r - 3);
            const unsigned oa = a.size() >= 3 ? product(a, a.size() - 3) : 1u;
            const unsigned ob = b.size() >= 3 ? product(b, b.size() - 3) : 1u;
            if ((oa != 1 && oa != oy) || (ob != 1 && ob != oy))
                return false;
        }
    }
    const auto specA = aBlob->getDnnMemorySpec();
    const auto specY = getAt(outputs, 0)->getDnnMemorySpecFromShape(ys);
    dnn::_DnnMemorySpec none{};
    none.empty = true;
    auto specB = bBlob->getDnnMemorySpec();
    // The same condition as in _computeDnn, so that the question is asked for the B that will
    // really be used. A 1-D B needs no swap: its length is already in x, as in the transposed
    // column.
    if (module->doesGemmNeedTransposeHack() && bBlob->isConstant() && rowsOf(ys) == 1) {
        if (bBlob->getShape().getDim() >= 2)
            std::swap(specB.shape.x, specB.shape.y);
        return module->canExecuteGemm(specY, specA, specB, none, 1.0f, 0.0f, false, true);
    }
    return module->canExecuteGemm(specY, specA, specB, none, 1.0f, 0.0f, false, false);
}

void MatmulLayer::_computeDnn() {
    const auto module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    const auto& aBlob = getAt(inputs, 0);
    const auto& bBlob = getAt(inputs, 1);
    const auto& yBlob = getAt(outputs, 0);
    if (aBlob->isConstant())
        aBlob->toDnnMemory();
    const Shape& A = aBlob->getShape();
    const Shape& B = bBlob->getShape();
    const Shape& Ys = yBlob->getShape();
    const DnnMemory* bMemory = nullptr;
    // The transposed copy is made once and serves later runs until it is released. While it lives,
    // bMemory stays null and must not be read.
    if (transposedB.memory.expired()) {
        if (module->doesGemmNeedTransposeHack() && rowsOf(Ys) == 1 && bBlob->isConstant()) {
            Tensor copy(bBlob->toTensor());
            // A 1-D B is made a column first, so that trans() turns it into one row of B's length.
            if (B.getDim() == 1)
                copy.reshape(static_cast<int>(B.get(0)), 1);
            copy.trans();
            transposedB = DnnMemory(copy);
        } else {
            if (!bBlob->isConstant())
                yBlob->toDnnMemory();
            bMemory = &bBlob->toDnnMemory();
        }
    }
    const bool useTransposed = !transposedB.memory.expired();
    DnnMemory& y = yBlob->toDnnMemory();
    const DnnMemory& a = aBlob->toDnnMemory();
    const DnnMemory& b = useTransposed ? transposedB : *bMemory;

    const dnn::_DnnShape dA0 = A.toDnnShape(), dB0 = B.toDnnShape(), dY0 = Ys.toDnnShape();
    dnn::_DnnShape dA = dA0, dB = dB0, dY = dY0;
    const bool a1 = A.getDim() == 1, b1 = B.getDim() == 1;
    if (a1)
        dA.dim = 2;
    // x holds the columns and y the rows: a vector is already a row, and only a column needs its
    // sizes moved. The transposed copy has its final shape.
    if (b1 && !useTransposed) {
        dB.y = dB.x;
        dB.x = 1;
        dB.dim = 2;
    }
    if (a1 && b1) {
        dY.x = dY.y = dY.z = dY.w = 1;
        dY.dim = 2;
    } else if (a1) {
        // Y {2, 4} from a 1-D A has x = 4, y = 2 and becomes x = 4, y = 1, z = 2; from a 1-D B it
        // becomes x = 1, y = 4, z = 2.
        dY = dnn::_DnnShape{dY.x, 1, dY.y, dY.z, dY.len, dY.dim + 1};
    } else if (b1) {
        dY = dnn::_DnnShape{1, dY.x, dY.y, dY.z, dY.len, dY.dim + 1};
    }
    bool folded = false;
    // A batch of one-row matrices times a single B is one product whose rows are the batch. A {8,
    // 1, 3} with B {3, 5} runs as {8, 3} times {3, 5}, and Y {8, 1, 5} as {8, 5}.
    if (dA.dim >= 3 && dA.y == 1 && dB.z * dB.w == 1) {
        dA = dnn::_DnnShape{dA.x, dA.z, dA.w, 1, dA.len, dA.dim - 1};
        dY = dnn::_DnnShape{dY.x, dY.z, dY.w, 1, dY.len, dY.dim - 1};
        folded = true;
    }
    // From here to restore() the memories carry shapes that differ from their blobs'. An exception
    // from dnnAlloc or gemm is covered by the destructor.
    MemoryShapes shapes(*module);
    if (folded || a1 || b1) {
        shapes.set(a.memory, dA0, dA);
        if (!useTransposed)
            shapes.set(b.memory, dB0, dB);
        shapes.set(y.memory, dY0, dY);
    }
    // Must follow the shape changes: the gemm handle is created from the memories as they are now.
    dnnAlloc(y, a, b, useTransposed);
    module->gemm(getDnnHandle());
    shapes.restore();
}

void MatmulLayer::dnnAlloc(DnnMemory& y, const DnnMemory& a, const DnnMemory& b, bool transB) {
    // The handle is tied to these three memories in this order and is reused while
    // isDnnHandleAvailable accepts the list.
    const BlobMemoryList list{std::cref<DnnMemory>(y), std::cref(a), std::cref(b)};
    if (isDnnHandleAvailable(list))
        return;
    const auto module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    // Plain product: no C term, alpha 1 and beta 0. transB is true only for transposedB, whose
    // stored transpose gemm turns back.
    setDnnHandle(module->createGemmHandle(y.memory, a.memory, b.memory, {}, 1.0f, 0.0f, false, transB), list);
}

// Both copies hold B's values; the next computation or preparation builds them anew.
void MatmulLayer::resetTemporaryData() {
    transposedB.release();
    constantB.release();
}

// constantB is kept, as it serves the CPU path only.
void MatmulLayer::_releaseDnn() {
    DNNLayerBase::_releaseDnn();
    transposedB.release();
}

MatmulLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    Activation::checkOpset(opset, 1, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> MatmulLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    // The node gives MatMul no settings, so the layer is default-made and only receives its blobs.
    return fillLayerWithBlobLists(std::make_shared<MatmulLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
