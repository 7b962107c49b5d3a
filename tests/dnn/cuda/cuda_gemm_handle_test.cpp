// The matrix-product handle: call plans, pointer tables, the addend and the
// refused shapes on the host; products and addends against a double loop on
// a device.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda_module_fixture.h"
#include "layer_fixture.h"
#include "dnn/cuda/CudaModuleGemm.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

using tovra_test::hostMemory;

// Extents run from the innermost outwards: columns, rows, then the two batch axes, which default
// to 1. hostMemory takes them the other way round.
uint4 ext(unsigned x, unsigned y, unsigned z = 1, unsigned w = 1) { return make_uint4(x, y, z, w); }

// One product and the complete plan expected for it. B's fields come before A's because B is the
// first operand handed to cuBLAS.
struct PlanCase {
    const char* name;
    uint4 dst, a, b;
    bool transA, transB, half;
    GemmCall call;
    // calls is the number of library calls: 0 for an empty batch, one per matrix for the loop,
    // otherwise 1. For the matrix-vector kinds m and n describe B rather than the result.
    int calls, m, n, k, ldb, lda, ldc;
    // Elements from one matrix to the next: 5 x 4 = 20 for B, 4 x 3 = 12 for A, 5 x 3 = 15 for the
    // result. An operand with a single matrix has stride 0, which makes a strided call reuse it.
    long long strideB, strideA, strideC;
    int batchCount;
    bool table;
};

TEST(CudaGemmPlan, CallKindsDimensionsAndStrides) {
    // Row-major matrices are read by cuBLAS as their column-major transposes, so A · B is computed
    // as Bᵀ · Aᵀ with the operands swapped. A batch is irregular when an operand repeats along
    // only one batch axis: A of 6 x 1 against 6 x 2 runs through matrices 0 to 5 twice, which no
    // constant stride can express. 12 such products become a loop and 14 a pointer-table call,
    // while one-row products use the table already at 4.
    const PlanCase cases[] = {
        // 3x4 · 4x5: cuBLAS sees B first, m = N, n = M.
        {"plain", ext(5, 3), ext(4, 3), ext(5, 4), false, false, false, GemmCall::Gemm, 1, 5, 3, 4, 5, 4, 5, 0, 0,
         15, 1, false},
        {"transposed A and B", ext(5, 3), ext(3, 4), ext(4, 5), true, true, false, GemmCall::Gemm, 1, 5, 3, 4, 4, 3,
         5, 0, 0, 15, 1, false},
        {"half plain", ext(5, 3), ext(4, 3), ext(5, 4), false, false, true, GemmCall::Gemm, 1, 5, 3, 4, 5, 4, 5, 0, 0,
         15, 1, false},
        // One row: a matrix-vector product on B's B.x x B.y column-major view.
        {"row", ext(5, 1), ext(4, 1), ext(5, 4), false, false, false, GemmCall::Gemv, 1, 5, 4, 4, 5, 1, 1, 0, 0, 5, 1,
         false},
        {"row, A transposed", ext(5, 1), ext(1, 4), ext(5, 4), true, false, false, GemmCall::Gemv, 1, 5, 4, 4, 5, 1,
         1, 0, 0, 5, 1, false},
        {"half row", ext(5, 1), ext(4, 1), ext(5, 4), false, false, true, GemmCall::GemvStridedBatched, 1, 5, 4, 4, 5,
         1, 1, 0, 0, 0, 1, false},
        {"rows, regular", ext(5, 1, 3), ext(4, 1, 3), ext(5, 4, 3), false, false, false, GemmCall::GemvStridedBatched,
         1, 5, 4, 4, 5, 1, 1, 20, 4, 5, 3, false},
        {"rows, irregular", ext(5, 1, 2, 2), ext(4, 1, 2, 1), ext(5, 4, 2, 2), false, false, false,
         GemmCall::GemvBatched, 1, 5, 4, 4, 5, 1, 1, 20, 4, 5, 4, true},
        {"half rows, irregular", ext(5, 1, 2, 2), ext(4, 1, 2, 1), ext(5, 4, 2, 2), false, false, true,
         GemmCall::GemvBatched, 1, 5, 4, 4, 5, 1, 1, 20, 4, 5, 4, true},
        {"shared A", ext(5, 3, 3, 2), ext(4, 3), ext(5, 4, 3, 2), false, false, false, GemmCall::GemmStridedBatched, 1,
         5, 3, 4, 5, 4, 5, 20, 0, 15, 6, false},
        {"shared B", ext(5, 3, 3, 2), ext(4, 3, 3, 2), ext(5, 4), false, false, false, GemmCall::GemmStridedBatched,
         1, 5, 3, 4, 5, 4, 5, 0, 12, 15, 6, false},
        {"irregular 12", ext(5, 3, 6, 2), ext(4, 3, 6, 1), ext(5, 4, 6, 2), false, false, false, GemmCall::GemmLoop,
         12, 5, 3, 4, 5, 4, 5, 20, 12, 15, 12, false},
        {"irregular 14", ext(5, 3, 7, 2), ext(4, 3, 7, 1), ext(5, 4, 7, 2), false, false, false,
         GemmCall::GemmBatched, 1, 5, 3, 4, 5, 4, 5, 20, 12, 15, 14, true},
        {"no matrix", ext(5, 3, 0, 2), ext(4, 3), ext(5, 4), false, false, false, GemmCall::None, 0, 5, 3, 4, 5, 4, 5,
         0, 0, 15, 0, false},
        {"no row vector", ext(5, 1, 0, 2), ext(4, 1), ext(5, 4), false, false, false, GemmCall::None, 0, 5, 4, 4, 5, 1,
         1, 0, 0, 5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GemmPlan p = planGemm(c.dst, c.a, c.b, c.transA, c.transB, c.half);
        EXPECT_EQ(p.call, c.call);
        EXPECT_EQ(p.calls, c.calls);
        // The swap crosses the flags too: transa describes B, the first operand passed, and transb
        // describes A.
        EXPECT_EQ(p.transa, c.transB ? 1 : 0);
        EXPECT_EQ(p.transb, c.transA ? 1 : 0);
        EXPECT_EQ(p.m, c.m);
        EXPECT_EQ(p.n, c.n);
        EXPECT_EQ(p.k, c.k);
        EXPECT_EQ(p.ldb, c.ldb);
        EXPECT_EQ(p.lda, c.lda);
        EXPECT_EQ(p.ldc, c.ldc);
        EXPECT_EQ(p.strideB, c.strideB);
        EXPECT_EQ(p.strideA, c.strideA);
        EXPECT_EQ(p.strideC, c.strideC);
        EXPECT_EQ(p.batchCount, c.batchCount);
        // The table test takes only shapes, so it must agree with the plan: true for the two
        // batched kinds that read pointers, false for the strided, looped, single and empty ones.
        EXPECT_EQ(gemmNeedsPointerTable(c.dst, c.a, c.b), c.table);
    }
}

TEST(CudaGemmPlan, PointerTableFollowsTheBroadcastRule) {
    // dst of 7 x 2 matrices; A shared along w, B one per destination matrix.
    const uint4 dst = ext(5, 3, 7, 2), a = ext(4, 3, 7, 1), b = ext(5, 4, 7, 2);
    const int bc = 14;
    // Three sections of bc entries in the order B, A, destination.
    std::vector<float*> table(3 * bc, nullptr);
    // Distinct made-up bases, used only for address arithmetic, so that an entry in the wrong
    // section cannot match.
    float* const bBase = reinterpret_cast<float*>(uintptr_t(0x10000));
    float* const aBase = reinterpret_cast<float*>(uintptr_t(0x20000));
    float* const dBase = reinterpret_cast<float*>(uintptr_t(0x30000));
    fillGemmPointers(table.data(), bc, bBase, b, aBase, a, dBase, dst);
    for (int i = 0; i < bc; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i], bBase + i * 20);
        // A has 7 matrices for 14 products and starts over at entry 7: entry 9 takes matrix 2, 24
        // elements from the base.
        EXPECT_EQ(table[bc + i], aBase + (i % 7) * 12);
        EXPECT_EQ(table[2 * bc + i], dBase + i * 15);
    }
    // Shared along z: entry i takes the matrix of its w index.
    EXPECT_EQ(gemmOperandMatrix(9, ext(4, 3, 1, 2), dst), 1u);
    // With both batch axes shared there is one matrix. In the line above, entry 9 is z 2, w 1 in a
    // batch of 7 x 2, so it takes matrix 1.
    EXPECT_EQ(gemmOperandMatrix(9, ext(4, 3, 1, 1), dst), 0u);
}

TEST(CudaGemmAddend, CopyBroadcastOrNothing) {
    struct Case {
        const char* name;
        uint4 dst, c;
        bool present;
        float beta;
        GemmAddend::Kind kind;
        // Order x, y, z, w; true means that C has extent 1 there and is read at position 0.
        bool flags[4];
    };
    // Beta 0 drops an addend even when it is present. Equal extents mean a plain copy, so a row
    // against a one-row product is copied, while the same row against 3 rows is broadcast. An
    // extent that is neither 1 nor the destination's is refused, such as width 4 against 5 or 2
    // channels against 3.
    const Case cases[] = {
        {"absent", ext(5, 3), ext(5, 3), false, 1.0f, GemmAddend::None, {}},
        {"beta 0", ext(5, 3), ext(5, 3), true, 0.0f, GemmAddend::None, {}},
        {"one matrix", ext(5, 3), ext(5, 3), true, 1.0f, GemmAddend::Copy, {}},
        {"row", ext(5, 3), ext(5, 1), true, 1.0f, GemmAddend::Broadcast, {false, true, true, true}},
        {"column", ext(5, 3), ext(1, 3), true, 1.0f, GemmAddend::Broadcast, {true, false, true, true}},
        {"value", ext(5, 3), ext(1, 1), true, 1.0f, GemmAddend::Broadcast, {true, true, true, true}},
        {"row of a one-row product", ext(5, 1), ext(5, 1), true, 1.0f, GemmAddend::Copy, {}},
        // One matrix reaches every matrix of the batch.
        {"one matrix, batch", ext(5, 3, 3, 2), ext(5, 3), true, 1.0f, GemmAddend::Broadcast,
         {false, false, true, true}},
        {"column, batch", ext(5, 3, 3, 2), ext(1, 3), true, 1.0f, GemmAddend::Broadcast, {true, false, true, true}},
        {"full batch", ext(5, 3, 3, 2), ext(5, 3, 3, 2), true, 1.0f, GemmAddend::Copy, {}},
        {"per channel", ext(5, 3, 3, 2), ext(5, 3, 3, 1), true, 1.0f, GemmAddend::Broadcast,
         {false, false, false, true}},
        {"wrong width", ext(5, 3), ext(4, 3), true, 1.0f, GemmAddend::Refused, {}},
        {"wrong batch", ext(5, 3, 3, 2), ext(5, 3, 2), true, 1.0f, GemmAddend::Refused, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GemmAddend addend = planGemmAddend(c.dst, c.c, c.present, c.beta);
        EXPECT_EQ(addend.kind, c.kind);
        // The flags have a meaning only for a broadcast; the empty lists of the other cases are
        // not compared.
        if (c.kind == GemmAddend::Broadcast) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(addend.flags[i], c.flags[i]) << "axis " << i;
        }
    }
}

// A column of M values against 3 x 2 matrices: every destination element
// reads C[y], and no read leaves C.
TEST(CudaGemmAddend, ColumnIsReadWithinItself) {
    const uint4 d = ext(5, 3, 3, 2), c = ext(1, 3);
    const GemmAddend addend = planGemmAddend(d, c, true, 1.0f);
    ASSERT_EQ(addend.kind, GemmAddend::Broadcast);
    const unsigned de[4] = {d.x, d.y, d.z, d.w};
    unsigned ce[4];
    // The extents with which C is walked: 1 on a flagged axis, the destination's elsewhere. For
    // the column this gives 1, 3, 1, 1.
    for (int i = 0; i < 4; ++i) ce[i] = addend.flags[i] ? 1 : de[i];
    for (unsigned w = 0; w < d.w; ++w)
        for (unsigned z = 0; z < d.z; ++z)
            for (unsigned y = 0; y < d.y; ++y)
                for (unsigned x = 0; x < d.x; ++x) {
                    const unsigned at[4] = {x, y, z, w};
                    unsigned index = 0;
                    // Builds the offset from the outermost axis inwards. With those extents the
                    // terms for w, z and x vanish and y remains, so the offset stays below C's 3
                    // elements across all 6 matrices.
                    for (int i = 3; i >= 0; --i) index = index * ce[i] + (addend.flags[i] ? 0 : at[i]);
                    ASSERT_LT(index, c.x * c.y * c.z * c.w);
                    EXPECT_EQ(index, y);
                }
}

TEST(CudaGemmCapability, OperandAndAddendExtents) {
    // The product is 3 x 5 in a batch of 3 x 2. Each batch extent of an operand must be 1 or equal
    // the destination's, which rules out A with z 2 and B with w 4. The addend follows the same
    // rule on its rows and channels.
    const _DnnShape dst{5, 3, 3, 2, 90, 4};
    const _DnnShape none{};
    struct Case {
        const char* name;
        _DnnShape a, b;
        bool hasC;
        // Irrelevant when hasC is false: those cases are accepted or refused on A and B alone.
        _DnnShape c;
        bool accepted;
    };
    const Case cases[] = {
        {"plain batch", {4, 3, 3, 2, 72, 4}, {5, 4, 3, 2, 120, 4}, false, none, true},
        {"shared operands", {4, 3, 1, 1, 12, 2}, {5, 4, 3, 1, 60, 3}, false, none, true},
        {"A z of 2", {4, 3, 2, 2, 48, 4}, {5, 4, 3, 2, 120, 4}, false, none, false},
        {"B w of 4", {4, 3, 3, 2, 72, 4}, {5, 4, 3, 4, 240, 4}, false, none, false},
        {"row addend", {4, 3, 3, 2, 72, 4}, {5, 4, 3, 2, 120, 4}, true, {5, 1, 1, 1, 5, 1}, true},
        {"addend of 2 rows", {4, 3, 3, 2, 72, 4}, {5, 4, 3, 2, 120, 4}, true, {5, 2, 1, 1, 10, 2}, false},
        {"addend of 2 channels", {4, 3, 3, 2, 72, 4}, {5, 4, 3, 2, 120, 4}, true, {5, 3, 2, 1, 30, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canExecuteGemmShapes(dst, c.a, c.b, c.hasC, c.c), c.accepted);
    }
}

TEST(CudaGemmPreparation, FieldsAndTableSize) {
    struct Case {
        const char* name;
        uint4 dst, a, b;
        bool transA, transB;
        // These are the dimensions of the whole product, unlike the plan's matrix-vector view: the
        // irregular rows keep n 1 here, while the plan reports n 4 for the same shapes.
        int m, n, k, batchCount;
        // Three pointers per matrix where a table is needed: 3 x 4 = 12 and 3 x 14 = 42. The loop
        // of 12 needs none.
        size_t table;
    };
    const Case cases[] = {
        {"plain", ext(5, 3), ext(4, 3), ext(5, 4), false, false, 5, 3, 4, 1, 0},
        {"transposed", ext(5, 3), ext(3, 4), ext(4, 5), true, true, 5, 3, 4, 1, 0},
        {"rows, irregular", ext(5, 1, 2, 2), ext(4, 1, 2, 1), ext(5, 4, 2, 2), false, false, 5, 1, 4, 4, 12},
        {"irregular 12", ext(5, 3, 6, 2), ext(4, 3, 6, 1), ext(5, 4, 6, 2), false, false, 5, 3, 4, 12, 0},
        {"irregular 14", ext(5, 3, 7, 2), ext(4, 3, 7, 1), ext(5, 4, 7, 2), false, false, 5, 3, 4, 14, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created as NHWC so that the check below sees the preparation switch it to NCHW.
        auto dst = hostMemory<float>(c.dst.w, c.dst.z, c.dst.y, c.dst.x, CUDNN_TENSOR_NHWC);
        auto a = hostMemory<float>(c.a.w, c.a.z, c.a.y, c.a.x);
        auto b = hostMemory<float>(c.b.w, c.b.z, c.b.y, c.b.x);
        const auto h = prepareGemm<float>(*dst, *a, *b, 0.5f, 2.0f, c.transA, c.transB);
        EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NCHW);
        EXPECT_EQ(h->transa, c.transB ? 1 : 0);
        EXPECT_EQ(h->transb, c.transA ? 1 : 0);
        EXPECT_EQ(h->m, c.m);
        EXPECT_EQ(h->n, c.n);
        EXPECT_EQ(h->k, c.k);
        EXPECT_EQ(h->alpha, 0.5f);
        EXPECT_EQ(h->beta, 2.0f);
        EXPECT_EQ(h->batchCount, c.batchCount);
        EXPECT_EQ(h->hostPointers.size(), c.table);
        // The preparation only sizes the host table; no device table exists yet.
        EXPECT_EQ(h->devicePointers, nullptr);
    }
}

}  // namespace

namespace tovra_test {

// dst_i = alpha · A_i · B_i + beta · C, in double, with broadcast batch
// extents and a C broadcast from extent 1.
std::vector<float> gemmReference(const uint4& d, const std::vector<float>& a, const uint4& as,
                                 const std::vector<float>& b, const uint4& bs, const std::vector<float>& c,
                                 const uint4& cs, float alpha, float beta) {
    std::vector<float> out(size_t(d.x) * d.y * d.z * d.w);
    // The inner length is read from A's columns, so this reference holds for operands that are not
    // transposed.
    const unsigned K = as.x;
    for (unsigned w = 0; w < d.w; ++w)
        for (unsigned z = 0; z < d.z; ++z) {
            // The matrix of A for this batch position, with a shared axis pinned to 0. For A of 3
            // x 1 matrices, z 2 and w 1 select matrix 2.
            const size_t am = size_t(as.w == 1 ? 0 : w) * as.z + (as.z == 1 ? 0 : z);
            const size_t bm = size_t(bs.w == 1 ? 0 : w) * bs.z + (bs.z == 1 ? 0 : z);
            for (unsigned y = 0; y < d.y; ++y)
                for (unsigned x = 0; x < d.x; ++x) {
                    // Summing in double and rounding once at the end keeps the reference's own
                    // error well below the tolerances used on the device results.
                    double sum = 0.0;
                    for (unsigned k = 0; k < K; ++k)
                        sum += double(a[am * as.x * as.y + y * as.x + k]) * b[bm * bs.x * bs.y + k * bs.x + x];
                    // The same pinning applied to all four axes of C. A column of 3 values yields
                    // y at each position.
                    const size_t ci = ((size_t(cs.w == 1 ? 0 : w) * cs.z + (cs.z == 1 ? 0 : z)) * cs.y +
                                       (cs.y == 1 ? 0 : y)) * cs.x + (cs.x == 1 ? 0 : x);
                    out[((size_t(w) * d.z + z) * d.y + y) * d.x + x] = float(alpha * sum + beta * double(c[ci]));
                }
        }
    return out;
}

// Takes the module and dump from its base. Because the base depends on T, the tests have to reach
// them through this.
template <typename T>
class CudaGemmOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaGemmOnDevice, StorageTypes, StorageNames);

// Batched products whose addend is one matrix or one column: every matrix
// takes it.
TYPED_TEST(CudaGemmOnDevice, BatchedAddendReachesEveryMatrix) {
    const bool half = std::is_same<TypeParam, __half>::value;
    // A has three matrices shared along w and B a single one, so the 6 products differ in A only
    // along z and any further difference between them comes from C.
    const uint4 d = make_uint4(5, 3, 3, 2), as = make_uint4(4, 3, 3, 1), bs = make_uint4(5, 4, 1, 1);
    // One matrix and one column have to be repeated over the batch. The last addend already has
    // the destination's shape and covers the plain copy.
    for (const uint4 cs : {make_uint4(5, 3, 1, 1), make_uint4(1, 3, 1, 1), make_uint4(5, 3, 3, 2)}) {
        auto& m = *this->module;
        const auto dst = m.createMemory(nchw(d.w, d.z, d.y, d.x));
        const auto a = m.createMemory(nchw(as.w, as.z, as.y, as.x));
        const auto b = m.createMemory(nchw(bs.w, bs.z, bs.y, bs.x));
        const auto c = m.createMemory(nchw(cs.w, cs.z, cs.y, cs.x));
        const auto av = ramp(as.x * as.y * as.z * as.w, 0.125f), bv = ramp(bs.x * bs.y * bs.z * bs.w, 0.0625f);
        const auto cv = ramp(cs.x * cs.y * cs.z * cs.w, 0.5f);
        m.loadMemory(a, av.data(), unsigned(av.size()));
        m.loadMemory(b, bv.data(), unsigned(bv.size()));
        m.loadMemory(c, cv.data(), unsigned(cv.size()));
        // A beta other than 1 also shows that the addend is scaled, not just added.
        const auto handle = m.createGemmHandle(dst, a, b, c, 0.5f, 2.0f, false, false);
        m.gemm(handle);
        const auto expected = gemmReference(d, av, as, bv, bs, cv, cs, 0.5f, 2.0f);
        const auto got = this->dump(dst, unsigned(expected.size()));
        // The tolerance is relative for large values and absolute near zero: an expected 99 allows
        // a difference of 1 in half and 0.001 in float.
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], (half ? 1e-2 : 1e-5) * (1.0 + std::abs(expected[i]))) << i;
    }
}

}  // namespace tovra_test
