/*
 * Checks calc_batch_matmul against a plain double-precision reference, over a table of shapes
 * crossed with two BLAS back ends and three thread counts. Inputs drawn from fixed seeds go both
 * through the product under test and through reference(), and the two results are compared element
 * by element. For the external back end a recording BLAS object is handed to the instance; it
 * computes real products and logs where each one writes, so tests can also check how many products
 * were issued and in which order. Further tests cover empty sizes, the built-in module's state
 * after a call, and a product that throws halfway.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/blas/blas_module.h"
#include "core/blas/simd_blas_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
namespace TensorMath = tovra::TensorMath;

namespace {

// Stands in for a vendor BLAS: honours the leading dimensions, records the
// order of the products and can fail on one of them.
class RecordingBlas : public tovra::blas::BlasModule {
public:
    bool isBlasEnabled() override { return true; }
    std::shared_ptr<std::string> getBlasProvider() override { return std::make_shared<std::string>("recording"); }
    void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha, const float* A,
               unsigned lda, const float* B, unsigned ldb, float beta, float* C, unsigned ldc) override {
        // Logged before the first write to C, so a product that fails here leaves its output block
        // as it was.
        record(C);
        for (unsigned i = 0; i < M; ++i)
            for (unsigned j = 0; j < N; ++j) {
                float s = 0.0f;
                for (unsigned k = 0; k < K; ++k) {
                    // With transA the stored matrix is K x M, so element (i, k) of op(A) sits in
                    // stored row k, column i; lda is the stored row length in both cases.
                    const float a = transA ? A[k * lda + i] : A[i * lda + k];
                    const float b = transB ? B[j * ldb + k] : B[k * ldb + j];
                    s += a * b;
                }
                // As BLAS does, beta 0 overwrites whatever C held.
                C[i * ldc + j] = beta == 0.0f ? alpha * s : alpha * s + beta * C[i * ldc + j];
            }
    }
    // y = alpha * op(A) * x + beta * y, A being M x N.
    void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda, const float* x,
               unsigned incx, float beta, float* y, unsigned incy) override {
        record(y);
        // Transposing swaps the roles of the sizes: y then has N entries and each sums over the M
        // stored rows.
        for (unsigned i = 0; i < (trans ? N : M); ++i) {
            float s = 0.0f;
            for (unsigned k = 0; k < (trans ? M : N); ++k) s += (trans ? A[k * lda + i] : A[i * lda + k]) * x[k * incx];
            y[i * incy] = beta == 0.0f ? alpha * s : alpha * s + beta * y[i * incy];
        }
    }

    // Products may come from the pool's threads.
    void record(float* out) {
        std::lock_guard<std::mutex> hold(lock);
        // The index counts products already logged. With failAt 2, two products pass and the third
        // throws; as a throw logs nothing, the size stays 2 and later products fail as well. The
        // default -1 matches no size.
        if (int(calls.size()) == failAt) throw tovra::Util::Exceptions::TovraDnnError("product failed");
        calls.push_back(out);
    }

    std::mutex lock;
    std::vector<float*> calls;
    int failAt = -1;
};

Tensor randomTensor(const std::vector<unsigned>& sizes, const std::weak_ptr<TovraInstance>& inst, unsigned seed) {
    Tensor t(Shape(sizes), inst);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Filled in storage order from a seeded generator, so a failing case sees the same inputs when
    // it is run again.
    for (unsigned i = 0; i < t.count; ++i) t[i] = dist(rng);
    return t;
}

// Double-precision batched product with right-aligned broadcasting, written
// from the operator's definition.
std::vector<double> reference(const Tensor& A, const Tensor& B, const std::vector<unsigned>& out, bool tA, bool tB) {
    const auto& as = A.shape.toVecShape();
    const auto& bs = B.shape.toVecShape();
    const size_t ra = as.size(), rb = bs.size(), ro = out.size();
    // M, N and K are the sizes after transposition, taken from the last two axes. K is read from A
    // alone, so the caller must pass a B whose inner size agrees.
    const unsigned M = tA ? as[ra - 1] : as[ra - 2], K = tA ? as[ra - 2] : as[ra - 1];
    const unsigned N = tB ? bs[rb - 2] : bs[rb - 1];
    size_t batches = 1;
    for (size_t i = 0; i + 2 < ro; ++i) batches *= out[i];
    std::vector<double> c(batches * M * N, 0.0);
    // The sizes are unsigned: without the check a rank below 2 would wrap to a huge length. The
    // loop bound above adds 2 to i for the same reason.
    std::vector<unsigned> idx(ro >= 2 ? ro - 2 : 0);
    for (size_t p = 0; p < batches; ++p) {
        size_t rest = p;
        // Splits the flat batch number into one index per batch axis, last axis fastest. For out
        // {2, 5, 3, 2} and p = 7, idx[1] = 7 % 5 = 2 and idx[0] = 1.
        for (size_t i = idx.size(); i-- > 0;) {
            idx[i] = unsigned(rest % out[i]);
            rest /= out[i];
        }
        // Offset of the operand's matrix for the current idx. With idx {1, 2}, shape {2, 1, 3, 4}
        // starts at stride 12, skips its axis of size 1 and gives 1 * 12 = 12; shape {1, 5, 4, 2}
        // gives 2 * 8 = 16.
        auto base = [&](const std::vector<unsigned>& s) {
            size_t off = 0, stride = size_t(s[s.size() - 1]) * s[s.size() - 2];
            for (size_t j = s.size() - 2; j-- > 0;) {
                // Right alignment: the operand's last batch axis pairs with the output's last one,
                // so {4, 5, 6} under a rank 4 output uses idx[1]. An operand may have fewer axes
                // than the output but not more. A rank 2 operand skips the loop and reuses offset
                // 0 for each batch.
                const size_t i = j + idx.size() - (s.size() - 2);
                // An axis of size 1 adds nothing, which repeats its single block along the
                // output's axis.
                if (s[j] > 1) off += idx[i] * stride;
                stride *= s[j];
            }
            return off;
        };
        const float* a = A.data.get() + base(as);
        const float* b = B.data.get() + base(bs);
        for (unsigned i = 0; i < M; ++i)
            for (unsigned j = 0; j < N; ++j) {
                double s = 0;
                for (unsigned k = 0; k < K; ++k)
                    s += double(tA ? a[k * M + i] : a[i * K + k]) * double(tB ? b[j * K + k] : b[k * N + j]);
                c[(p * M + i) * N + j] = s;
            }
    }
    return c;
}

// Sizes a and b are as stored, before any transposition; out is the full expected output shape,
// from which reference() takes the batch axes.
struct MatmulCase {
    const char* name;
    std::vector<unsigned> a, b, out;
    bool transA, transB;
};

const MatmulCase kCases[] = {
    {"plain", {5, 7}, {7, 3}, {5, 3}, false, false},
    {"folded single rows", {2, 3, 1, 6}, {6, 4}, {2, 3, 1, 4}, false, false},
    {"transposed single rows stay apart", {2, 3, 1, 1}, {1, 4}, {2, 3, 1, 4}, true, false},
    {"shared A block", {1, 5, 6}, {4, 6, 3}, {4, 5, 3}, false, false},
    {"A without batch axes", {5, 6}, {2, 3, 6, 4}, {2, 3, 5, 4}, false, false},
    {"transposed B", {3, 5, 6}, {3, 4, 6}, {3, 5, 4}, false, true},
    {"both transposed, broadcast B", {2, 6, 5}, {1, 4, 6}, {2, 5, 4}, true, true},
    {"crossed broadcasts", {2, 1, 3, 4}, {1, 5, 4, 2}, {2, 5, 3, 2}, false, false},
    {"many small products", {40, 3, 4}, {40, 4, 2}, {40, 3, 2}, false, false},
    {"many products, rank 4", {6, 9, 2, 3}, {1, 9, 3, 5}, {6, 9, 2, 5}, false, false},
    {"large single product", {70, 90}, {90, 65}, {70, 65}, false, false},
    // Few products queued into one set, several pieces each on 3 and 8 threads.
    {"attention heads", {12, 37, 16}, {12, 16, 37}, {12, 37, 37}, false, false},
    {"three products", {3, 70, 40}, {3, 40, 65}, {3, 70, 65}, false, false},
};

enum class Mode { BuiltIn, External };

struct MatmulParam {
    MatmulCase c;
    Mode mode;
    int threads;
};

// Writes *external in External mode only. In BuiltIn mode the caller's pointer stays null, and the
// parameterised test uses that to decide whether there are recorded calls to check.
std::shared_ptr<TovraInstance> makeInstance(Mode mode, int threads, std::shared_ptr<RecordingBlas>* external) {
    std::shared_ptr<TovraInstance> inst;
    if (mode == Mode::External) {
        *external = std::make_shared<RecordingBlas>();
        inst = std::make_shared<TovraInstance>(false, std::make_shared<tovra::Util::ThreadPool>(false), *external);
    } else {
        inst = TovraInstance::create();
    }
    inst->getThreadPool().lock()->setThreadNum(threads);
    return inst;
}

class BatchMatmul : public ::testing::TestWithParam<MatmulParam> {};

TEST_P(BatchMatmul, MatchesDoubleReference) {
    const MatmulParam& p = GetParam();
    std::shared_ptr<RecordingBlas> external;
    const auto inst = makeInstance(p.mode, p.threads, &external);
    const Tensor A = randomTensor(p.c.a, inst, 1);
    const Tensor B = randomTensor(p.c.b, inst, 2);
    Tensor out(Shape(p.c.out), inst);
    // An element the product never writes stays NaN, and a NaN fails any nearness check, so gaps
    // in the output can't go unnoticed.
    out.fill(NAN);
    TensorMath::calc_batch_matmul(out, A, B, p.c.transA, p.c.transB, inst);
    const std::vector<double> want = reference(A, B, p.c.out, p.c.transA, p.c.transB);
    // Stops the test on a size mismatch, since the loop below indexes both sides by want's length.
    ASSERT_EQ(want.size(), out.count);
    // The bound is about 1e-4 absolute for small values and grows with the magnitude of larger
    // ones, as single-precision rounding errors do.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[unsigned(i)], want[i], 1e-4 * (1 + std::fabs(want[i]))) << i;
    if (external && p.threads == 1) {
        // On one thread products are issued in batch order.
        for (size_t i = 1; i < external->calls.size(); ++i) EXPECT_LT(external->calls[i - 1], external->calls[i]);
    } else if (external) {
        // On more, each product still once (none of these is large enough to
        // be cut into blocks).
        const std::set<float*> distinct(external->calls.begin(), external->calls.end());
        // A set drops duplicates, so the sizes differ if two products wrote to the same block.
        // Order is not checked here because threads may finish in any order.
        EXPECT_EQ(distinct.size(), external->calls.size());
    }
}

// 13 shapes, 2 modes and 3 thread counts make 78 tests. A new table row adds 6.
std::vector<MatmulParam> allParams() {
    std::vector<MatmulParam> v;
    for (const MatmulCase& c : kCases)
        for (Mode m : {Mode::BuiltIn, Mode::External})
            for (int t : {1, 3, 8}) v.push_back({c, m, t});
    return v;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two case names must differ in more than punctuation. "shared A block" on 3 threads becomes
// shared_A_block_external_t3.
std::string paramName(const ::testing::TestParamInfo<MatmulParam>& info) {
    std::string n = info.param.c.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // The cast above matters: isalnum is undefined for negative values, which a plain char can
    // hold.
    return n + (info.param.mode == Mode::External ? "_external" : "_builtin") + "_t" +
           std::to_string(info.param.threads);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchMatmul, ::testing::ValuesIn(allParams()), paramName);

TEST(BatchMatmulShape, FoldIssuesOneProductPerOuterBatch) {
    std::shared_ptr<RecordingBlas> external;
    const auto inst = makeInstance(Mode::External, 1, &external);
    const Tensor A = randomTensor({2, 3, 1, 6}, inst, 3);
    const Tensor B = randomTensor({6, 4}, inst, 4);
    Tensor out(Shape({2, 3, 1, 4}), inst);
    TensorMath::calc_batch_matmul(out, A, B, false, false, inst);
    ASSERT_EQ(external->calls.size(), 2u);
    // The three 1 x 6 rows of an outer batch are multiplied as one 3 x 6 matrix, giving 3 * 4 = 12
    // floats, so the second product starts 12 floats after the first.
    EXPECT_EQ(external->calls[1] - external->calls[0], 12);

    external->calls.clear();
    const Tensor At = randomTensor({2, 3, 1, 1}, inst, 5);
    const Tensor Bt = randomTensor({1, 4}, inst, 6);
    TensorMath::calc_batch_matmul(out, At, Bt, true, false, inst);
    // With A transposed the blocks are not joined: 2 * 3 batches give 6 products. The list was
    // cleared above because calls accumulate.
    EXPECT_EQ(external->calls.size(), 6u);
}

TEST(BatchMatmulShape, EmptyProductsReturnWithoutWork) {
    for (int threads : {1, 8}) {
        const auto inst = TovraInstance::create();
        inst->getThreadPool().lock()->setThreadNum(threads);
        // No batch entries, and products without rows: nothing to write.
        for (const auto& s : std::vector<std::vector<std::vector<unsigned>>>{
                 {{0, 3, 4}, {0, 4, 2}, {0, 3, 2}}, {{40, 0, 4}, {40, 4, 2}, {40, 0, 2}}}) {
            Tensor A(Shape(s[0]), inst), B(Shape(s[1]), inst), out(Shape(s[2]), inst);
            EXPECT_NO_THROW(TensorMath::calc_batch_matmul(out, A, B, false, false, inst));
        }
        // An inner size of 0 sums over nothing: zeros, in every mode.
        for (unsigned batch : {1u, 40u}) {
            Tensor A(Shape({batch, 3, 0}), inst), B(Shape({batch, 0, 2}), inst), out(Shape({batch, 3, 2}), inst);
            // A nonzero start value shows that the zeros are really written, not just left over.
            out.fill(7.0f);
            TensorMath::calc_batch_matmul(out, A, B, false, false, inst);
            for (unsigned i = 0; i < out.count; ++i) ASSERT_EQ(out[i], 0.0f);
        }
    }
}

TEST(BatchMatmulModes, BuiltInModuleIsBackInNormalModeAfterwards) {
    const auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(8);
    const Tensor A = randomTensor({3, 40, 50}, inst, 7);
    const Tensor B = randomTensor({3, 50, 30}, inst, 8);
    Tensor out(Shape({3, 40, 30}), inst);
    TensorMath::calc_batch_matmul(out, A, B, false, false, inst);
    // A product after the call must be complete on return: a task set left
    // in the module would only queue it.
    std::vector<float> c(40 * 30, NAN);
    // Multiplies the first batch entry only. Beta 0 must overwrite the NaNs in c, so an entry
    // still NaN on return means the product was not finished.
    inst->getCpuBlas()->sgemm(false, false, 40, 30, 50, 1.0f, A.data.get(), 50, B.data.get(), 30, 0.0f, c.data(), 30);
    const std::vector<double> want = reference(A, B, {3, 40, 30}, false, false);
    // want covers all three batches, but the loop ends at c.size() = 1200, the length of the
    // first.
    for (size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(c[i], want[i], 1e-4 * (1 + std::fabs(want[i])));
}

TEST(BatchMatmulModes, FailingProductSurfacesAndLeavesInstanceUsable) {
    std::shared_ptr<RecordingBlas> external;
    const auto inst = makeInstance(Mode::External, 4, &external);
    // Two of the five products succeed and the third throws, possibly on a pool thread; the error
    // must still reach the calling thread.
    external->failAt = 2;
    const Tensor A = randomTensor({5, 3, 4}, inst, 9);
    const Tensor B = randomTensor({5, 4, 2}, inst, 10);
    Tensor out(Shape({5, 3, 2}), inst);
    try {
        TensorMath::calc_batch_matmul(out, A, B, false, false, inst);
        FAIL() << "no error";
    } catch (const tovra::Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -14);
    }
    // Failed attempts are not logged, so the count stays 2 however many products are tried after
    // the first failure.
    EXPECT_EQ(external->calls.size(), 2u);
    // The built-in module still computes whole products.
    std::vector<float> c(3 * 2, NAN);
    // failAt is still set, so this product would throw if it went to the recording module.
    inst->getCpuBlas()->sgemm(false, false, 3, 2, 4, 1.0f, A.data.get(), 4, B.data.get(), 2, 0.0f, c.data(), 2);
    const std::vector<double> want = reference(A, B, {5, 3, 2}, false, false);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], want[i], 1e-4);
}

}  // namespace
