// Gemm, MatMul and UniversalGemm layers: results against double-precision
// loops on the built-in product and on an external BLAS module, the
// validation messages, and the accelerator protocol on the fake module.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/blas/blas_module.h"
#include "core/blas/sgemm_packed.h"
#include "core/graph/blob/buffer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/universal_gemm_layer.h"
#include "core/simd/layer_simd_util.h"
#include "op_graph.h"
#include "util/thread_pool.h"

#ifdef TOVRA_TEST_OPENBLAS
#include <cblas.h>
#endif

namespace tovra {
namespace test {
namespace {

using Sizes = std::vector<unsigned>;
// Put into C by two Gemm tests, where beta 0 must still let it through to the result.
const float NaN = std::numeric_limits<float>::quiet_NaN();

#ifdef TOVRA_TEST_OPENBLAS
// An external BLAS module over OpenBLAS, which honours alpha, beta and the
// leading dimensions.
class OpenBlasModule : public blas::BlasModule {
public:
    bool isBlasEnabled() override { return true; }
    std::shared_ptr<std::string> getBlasProvider() override { return std::make_shared<std::string>("OpenBLAS"); }
    void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha, const float* A,
               unsigned lda, const float* B, unsigned ldb, float beta, float* C, unsigned ldc) override {
        // Counts the call, so a test can tell a product computed here from one the built-in code
        // would have got right as well.
        ++calls;
        lastAlpha = alpha;
        cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K,
                    alpha, A, lda, B, ldb, beta, C, ldc);
    }
    // One-row and one-column products come here (the pooled module's split).
    void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda, const float* x,
               unsigned incx, float beta, float* y, unsigned incy) override {
        ++calls;
        lastAlpha = alpha;
        // For cblas_sgemv, M and N are the stored size of A before trans applies, whereas
        // cblas_sgemm takes the sizes of the transposed operands. Both argument sets are passed on
        // as they arrive.
        cblas_sgemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, M, N, alpha, A, lda, x, incx, beta, y, incy);
    }
    // Calls of sgemm and sgemv together, since one product may arrive through either entry.
    int calls = 0;
    // The alpha of the latest call, 0 until there is one.
    float lastAlpha = 0.0f;
};

// An instance whose products go to the given module. The caller keeps its own pointer to the
// module, so it can read the counters after the run.
std::shared_ptr<TovraInstance> blasInstance(std::shared_ptr<OpenBlasModule> module) {
    return std::make_shared<TovraInstance>(false, std::make_shared<Util::ThreadPool>(false), module);
}
#endif

// |got - want| within K float roundings of the sum of |terms|.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& bound,
                 unsigned K, const std::string& what) {
    // A failed ASSERT leaves this helper but not the calling test. It is needed before the loop,
    // which reads all vectors with the index of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // An expected NaN has to be matched by a NaN. It is handled apart because a comparison
        // with NaN is false, so EXPECT_NEAR could not pass, and the bound at that place is NaN as
        // well.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
            continue;
        }
        // 1.2e-7 is about the spacing of floats at 1. The two roundings beyond K leave room for
        // alpha and the C term. With K = 4 and terms whose absolute values sum to 2, the tolerance
        // is 6 * 1.2e-7 * 2 = 1.44e-6. The 1e-30 keeps it above zero where every term is zero.
        const double tol = (K + 2) * 1.2e-7 * bound[i] + 1e-30;
        EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
    }
}

// ---- Gemm ----

struct GemmCase {
    std::string name;
    Sizes a, b;
    // Held apart from c because an empty c is a real shape: with hasC set it means a rank-0 C,
    // without it there is no third input at all.
    bool hasC;
    Sizes c;
    // A value of 1 is left off the node, so such a case also tests the attribute's default.
    float alpha, beta;
    bool transA, transB;
};

// Supplies the last part of the test's name, so the names in the table must be unique and made of
// letters, digits and underscores.
std::string gemmName(const testing::TestParamInfo<GemmCase>& info) { return info.param.name; }

// Shared by the suites below, which differ just in the instance they hand to check, so one table
// row is tried on each kind of instance.
class GemmTable : public testing::TestWithParam<GemmCase> {
protected:
    // Runs the node on the instance and compares with the double loop.
    void check(const std::shared_ptr<TovraInstance>& instance) {
        const GemmCase& p = GetParam();
        OpNode n("Gemm", p.hasC ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "b"},
                 {"y"});
        // Each attribute is written when it differs from the operator's default. Rows with the
        // default thus show that a node without the attribute works.
        if (p.alpha != 1.0f)
            n.node.f("alpha", p.alpha);
        if (p.beta != 1.0f)
            n.node.f("beta", p.beta);
        if (p.transA)
            n.node.i("transA", 1);
        if (p.transB)
            n.node.i("transB", 1);
        const Tensor A = randomTensor(p.a, 1), B = randomTensor(p.b, 2);
        // Made even when the case has no C; it is then neither passed to the graph nor read by the
        // loop below.
        Tensor C = randomTensor(p.c, 3);
        // The row is picked by its name, so renaming it in the table would drop the NaN without
        // failing. Element 1 is row 0, column 1 of the 3x5 C. The reference computes 0 * NaN = NaN
        // there, which sends expectClose down its NaN branch.
        if (p.name == "beta0_nan_in_c")
            C[1] = NaN;
        // The third field marks an operand as a constant of the graph. A is a graph input, while B
        // and C are constants, as the weights of a model are.
        std::vector<Operand> ops{{"a", A}, {"b", B, true}};
        if (p.hasC)
            ops.push_back({"c", C, true});
        OpGraph g(instance, *n.builder(13), ops);
        const Tensor Y = g.run()[0];
        // M, K and N are the sizes after transposition. For the transA row, a = {4, 3} gives M = 3
        // and K = 4, and b = {4, 5} gives N = 5.
        const unsigned M = p.transA ? p.a[1] : p.a[0], K = p.transA ? p.a[0] : p.a[1];
        const unsigned N = p.transB ? p.b[0] : p.b[1];
        // Stops here on a wrong shape, since comparing values laid out for other sizes would only
        // add noise.
        ASSERT_EQ(Y.shape, TensorUtil::Shape(M, N));
        std::vector<double> want(M * N), bound(M * N);
        for (unsigned m = 0; m < M; ++m)
            for (unsigned j = 0; j < N; ++j) {
                // Next to the sum runs the sum of absolute terms. Rounding errors scale with the
                // terms, not with the result, so a sum that cancels to nearly zero still gets a
                // fair tolerance.
                double s = 0.0, abs = 0.0;
                for (unsigned k = 0; k < K; ++k) {
                    // The index follows the stored layout: a transposed A is stored as K rows of
                    // M, so element (m, k) of the operand lies at k * M + m.
                    const double x = A[p.transA ? k * M + m : m * K + k];
                    const double w = B[p.transB ? j * K + k : k * N + j];
                    s += x * w;
                    abs += std::fabs(x * w);
                }
                // Alpha scales the product before C is added, so C is multiplied by beta alone.
                s *= p.alpha;
                abs *= std::fabs(p.alpha);
                if (p.hasC) {
                    // C's axes aligned from the right, size-1 axes repeated.
                    const Sizes& c = p.c;
                    // For c = {3, 1} the row index is m, the column index 0 and cols 1, which
                    // reads C[m]. For {1, 5} or {5} the row index is 0 and it reads C[j]. For {1}
                    // or an empty shape it reads C[0].
                    const unsigned cm = c.size() == 2 && c[0] != 1 ? m : 0;
                    const unsigned cn = !c.empty() && c.back() != 1 ? j : 0;
                    const unsigned cols = c.empty() ? 1 : c.back();
                    const double cv = C[cm * cols + cn];
                    s += p.beta * cv;
                    abs += std::fabs(p.beta * cv);
                }
                want[m * N + j] = s;
                bound[m * N + j] = abs;
            }
        // K serves as the count of roundings, and bound already holds the alpha and beta factors.
        expectClose(values(Y), want, bound, K, p.name);
    }
};

// The plain run, on the instance the other tests of this file share through pooledInstance.
TEST_P(GemmTable, MatchesDoubleLoopOnBuiltInModule) { check(pooledInstance()); }

TEST_P(GemmTable, MatchesDoubleLoopOnOneAndEightThreads) {
    // One thread takes the undivided path and eight split the work. Both must meet the same
    // tolerance, also for rows with fewer result rows than threads.
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        // A separate instance per count, so changing the thread number does not reach the shared
        // one.
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        check(instance);
    }
}

#ifdef TOVRA_TEST_OPENBLAS
// Correct values alone would not prove that the module was used, hence the checks around the run:
// the mode before it, the call counter and alpha after it.
TEST_P(GemmTable, MatchesDoubleLoopInBlasMode) {
    auto module = std::make_shared<OpenBlasModule>();
    auto instance = blasInstance(module);
    ASSERT_TRUE(instance->isBlasMode());
    check(instance);
    // At least one rather than exactly one, because a product may be divided into several calls.
    EXPECT_GE(module->calls, 1);
    EXPECT_EQ(module->lastAlpha, GetParam().alpha);  // folded into the product
}
#endif

// The order of the fields is name, a, b, hasC, c, alpha, beta, transA, transB. Together the rows
// give C in each broadcast form (full, one row, one column, single element, rank 0) and products
// from a single column up to 130 columns by 49 rows, besides the single-row ones.
INSTANTIATE_TEST_SUITE_P(Gemm, GemmTable,
                         testing::Values(GemmCase{"defaults", {3, 4}, {4, 5}, false, {}, 1.0f, 1.0f, false, false},
                                         GemmCase{"transA", {4, 3}, {4, 5}, true, {3, 5}, 1.0f, 1.0f, true, false},
                                         GemmCase{"transB", {3, 4}, {5, 4}, true, {5}, 1.0f, 1.0f, false, true},
                                         GemmCase{"transA_transB", {4, 3}, {5, 4}, true, {1, 5}, 0.5f, 2.0f, true,
                                                  true},
                                         GemmCase{"alpha2", {3, 4}, {4, 5}, true, {3, 1}, 2.0f, 1.0f, false, false},
                                         GemmCase{"c_1", {3, 4}, {4, 5}, true, {1}, 1.0f, 0.25f, false, false},
                                         GemmCase{"c_rank0", {3, 4}, {4, 5}, true, {}, 1.0f, 3.0f, false, false},
                                         GemmCase{"beta0_nan_in_c", {3, 4}, {4, 5}, true, {3, 5}, 1.0f, 0.0f, false,
                                                  false},
                                         GemmCase{"large", {17, 70}, {70, 33}, true, {33}, 1.5f, 0.5f, false,
                                                  false},
                                         GemmCase{"panels_transB", {49, 70}, {130, 70}, true, {130}, 1.0f, 1.0f,
                                                  false, true},
                                         GemmCase{"panels_transA", {70, 49}, {70, 130}, true, {49, 1}, 1.0f, 1.0f,
                                                  true, false},
                                         // One row (a classifier at batch 1), K and N off the vector
                                         // width and the row groups.
                                         GemmCase{"row_transB", {1, 37}, {29, 37}, true, {29}, 1.0f, 1.0f, false,
                                                  true},
                                         GemmCase{"row_classifier", {1, 300}, {1000, 300}, true, {1, 1000}, 0.5f,
                                                  2.0f, false, true},
                                         GemmCase{"row_transA_transB", {64, 1}, {13, 64}, false, {}, 2.0f, 1.0f,
                                                  true, true},
                                         // A group of rows and a vector of K past a whole number of them
                                         // (8 rows and 16 floats on AVX-512, 3 and 8 on FMA), and one under.
                                         GemmCase{"row_groups_past", {1, 131}, {257, 131}, true, {257}, 1.0f, 1.0f,
                                                  false, true},
                                         GemmCase{"row_groups_under", {1, 47}, {23, 47}, false, {}, 1.0f, 1.0f,
                                                  false, true},
                                         GemmCase{"row_N1", {1, 50}, {1, 50}, true, {1}, 1.0f, 1.0f, false, true},
                                         GemmCase{"row_K1", {1, 1}, {20, 1}, true, {20}, 1.0f, 0.5f, false, true},
                                         GemmCase{"row_K2_N5", {1, 2}, {5, 2}, true, {1}, 1.0f, 1.0f, false, true},
                                         GemmCase{"row_reference_size", {1, 3}, {3, 3}, true, {3}, 1.0f, 1.0f, false,
                                                  true},
                                         GemmCase{"row_B_as_stored", {1, 33}, {33, 21}, true, {21}, 1.0f, 1.0f,
                                                  false, false}),
                         gemmName);

// A zero beta must not be taken as leave to skip C: 0 * NaN is NaN by IEEE rules. C has the full
// 2x2 shape, so its element 1 goes to Y[1] and must not spread to its neighbour Y[0].
TEST(GemmLayer, BetaZeroWithNaNInCGivesNaNOnlyThere) {
    OpNode n("Gemm", {"a", "b", "c"}, {"y"});
    n.node.f("beta", 0.0f);
    Tensor C = randomTensor({2, 2}, 3);
    C[1] = NaN;
    auto instance = pooledInstance();
    OpGraph g(instance, *n.builder(11),
              {{"a", randomTensor({2, 3}, 1)}, {"b", randomTensor({3, 2}, 2), true}, {"c", C, true}});
    const Tensor Y = g.run()[0];
    EXPECT_FALSE(std::isnan(Y[0]));
    EXPECT_TRUE(std::isnan(Y[1]));
}

// ---- messages ----

struct MessageCase {
    std::string name;
    std::string op;
    int opset;
    // May be null, in which case the node keeps no attributes.
    std::function<void(AttrNode&)> attributes;
    std::vector<std::string> in;
    // Left empty where the error is expected before any operand is looked at, as for an
    // unsupported opset or an unknown attribute.
    std::vector<Operand> operands;
    // Compared with the whole error text, so wording, spacing and spelling have to agree with the
    // layer's message to the letter.
    std::string message;
};

std::string messageName(const testing::TestParamInfo<MessageCase>& info) { return info.param.name; }

class Messages : public testing::TestWithParam<MessageCase> {};

// Each row breaks one rule and keeps to the ones tested before it, otherwise an earlier check
// would answer with its own message.
TEST_P(Messages, GivesTheDetailOfTheFirstFailedCheck) {
    const MessageCase& p = GetParam();
    OpNode n(p.op, p.in, {"y"});
    if (p.attributes)
        p.attributes(n.node);
    auto instance = pooledInstance();
    // Building the node and building the graph both happen inside the lambda, because some
    // messages come from the builder and others from the layer's checks of its operands. No
    // inference is run.
    EXPECT_EQ(errorText([&] { OpGraph g(instance, *n.builder(p.opset), p.operands); }), p.message);
}

// A constant operand whose declared type can differ from float. The type tests need this to reach
// the layer's check with shapes that are otherwise valid.
Operand op(const std::string& name, const Sizes& shape,
           Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT) {
    return {name, randomTensor(shape, 5), true, type};
}

// Messages raised by a layer begin with its name and type. Those about opsets and unknown
// attributes come without this prefix, so their rows do not add it.
const std::string GEMM = "Layer:y(Gemm) Error:";
const std::string MATMUL = "Layer:y(MatMul) Error:";

// Some rows turn on alignment from the right. In gemm_c_3, C of size 3 meets the 5 columns of the
// 3x5 result, not its 3 rows, and is refused. In matmul_batch_dim1 the batch axes are {7, 2}
// against {5}, which is read as {1, 5}: 7 against 1 passes, and 2 against 5 fails at dim 1.
INSTANTIATE_TEST_SUITE_P(
    MatrixProduct, Messages,
    testing::Values(
        MessageCase{"gemm_opset5", "Gemm", 5, nullptr, {"a", "b"}, {}, "Supported opset is 6-19"},
        MessageCase{"gemm_opset20", "Gemm", 20, nullptr, {"a", "b"}, {}, "Supported opset is 6-19"},
        MessageCase{"gemm_Alpha", "Gemm", 13, [](AttrNode& n) { n.f("Alpha", 2.0f); }, {"a", "b"}, {},
                    "Unknown attribute 'Alpha' is found."},
        MessageCase{"gemm_int64_b", "Gemm", 13, nullptr, {"a", "b"},
                    {op("a", {3, 4}), op("b", {4, 5}, Util::Protobufmodel::INT64)},
                    GEMM + "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        MessageCase{"gemm_four_inputs", "Gemm", 13, nullptr, {"a", "b", "c", "d"},
                    {op("a", {3, 4}), op("b", {4, 5}), op("c", {5}), op("d", {5})},
                    GEMM + "Expected 2-3 input blobs, but 4 blobs specified."},
        MessageCase{"gemm_rank3_a", "Gemm", 13, nullptr, {"a", "b"}, {op("a", {2, 3, 4}), op("b", {4, 5})},
                    GEMM + "GEMM: Number of dimensions of Input A is invalid."},
        MessageCase{"gemm_inner_mismatch", "Gemm", 13, nullptr, {"a", "b"}, {op("a", {3, 4}), op("b", {5, 4})},
                    GEMM + "Input shapes are not compatible."},
        MessageCase{"gemm_c_3", "Gemm", 13, nullptr, {"a", "b", "c"},
                    {op("a", {3, 4}), op("b", {4, 5}), op("c", {3})}, GEMM + "Input shapes are not compatible."},
        MessageCase{"gemm_c_2x5", "Gemm", 13, nullptr, {"a", "b", "c"},
                    {op("a", {3, 4}), op("b", {4, 5}), op("c", {2, 5})}, GEMM + "Input shapes are not compatible."},
        MessageCase{"matmul_opset20", "MatMul", 20, nullptr, {"a", "b"}, {}, "Supported opset is 1-19"},
        MessageCase{"matmul_batch_dim0", "MatMul", 13, nullptr, {"a", "b"},
                    {op("a", {2, 3, 4}), op("b", {3, 4, 5})},
                    MATMUL + "Input size (2 vs 3 at dim=0) cannot be broadcats."},
        MessageCase{"matmul_batch_dim1", "MatMul", 13, nullptr, {"a", "b"},
                    {op("a", {7, 2, 3, 4}), op("b", {5, 4, 6})},
                    MATMUL + "Input size (2 vs 5 at dim=1) cannot be broadcats."},
        MessageCase{"matmul_inner", "MatMul", 13, nullptr, {"a", "b"}, {op("a", {3, 4}), op("b", {5, 6})},
                    MATMUL + "Number of columns of first matrix and number of rows of second matrix are not same."},
        MessageCase{"matmul_three_inputs", "MatMul", 13, nullptr, {"a", "b", "c"},
                    {op("a", {3, 4}), op("b", {4, 5}), op("c", {5})},
                    MATMUL + "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."},
        MessageCase{"matmul_type", "MatMul", 13, nullptr, {"a", "b"},
                    {op("a", {3, 4}), op("b", {4, 5}, Util::Protobufmodel::FLOAT16)},
                    MATMUL + "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        MessageCase{"matmul_scalar", "MatMul", 13, nullptr, {"a", "b"}, {op("a", {}), op("b", {4})},
                    MATMUL + "Scalar inputs are not supported."}),
    messageName);

TEST(GemmLayer, BuilderAcceptsBroadcastAndTheOpsetBounds) {
    // The two ends of the supported range 6-19; the message table holds the neighbours 5 and 20,
    // which are refused.
    for (int opset : {6, 19}) {
        OpNode n("Gemm", {"a", "b"}, {"y"});
        // The attribute has to be accepted at both opsets instead of being reported as unknown.
        // Only the shape is checked, as GemmTable compares the values.
        n.node.i("broadcast", 1);
        auto instance = pooledInstance();
        OpGraph g(instance, *n.builder(opset), {{"a", randomTensor({3, 4}, 1)}, op("b", {4, 5})});
        EXPECT_EQ(g.run()[0].shape, TensorUtil::Shape(3, 5)) << opset;
    }
}

// ---- MatMul ----

struct MatmulCase {
    std::string name;
    // y is the expected shape of the result; left empty it stands for a scalar.
    Sizes a, b, y;
};

// The thread count is part of the name because each case occurs once per count and test names must
// differ, as in dot_threads1 and dot_threads8.
std::string matmulName(const testing::TestParamInfo<std::tuple<MatmulCase, int>>& info) {
    return std::get<0>(info.param).name + "_threads" + std::to_string(std::get<1>(info.param));
}

// numpy.matmul in double: 1-D operands promoted, batch axes broadcast.
std::vector<double> matmulRef(const Tensor& A, const Sizes& a0, const Tensor& B, const Sizes& b0,
                              std::vector<double>& bound, unsigned& Kout) {
    // Copies, since the shapes are promoted and padded below while the caller still needs the
    // original ones.
    Sizes a = a0, b = b0;
    // A 1-D A becomes a single row and a 1-D B a single column. The size-1 axis this adds to the
    // result is not removed again: it leaves the order of the values as it is, and the caller
    // checks the shape on its own.
    if (a.size() == 1)
        a.insert(a.begin(), 1);
    if (b.size() == 1)
        b.push_back(1);
    const size_t r = std::max(a.size(), b.size());
    // Pads the shorter shape with ones in front, so both have r axes. {2, 1, 3, 4} with {5, 4, 6}
    // leaves the first as it is and makes the second {1, 5, 4, 6}.
    a.insert(a.begin(), r - a.size(), 1);
    b.insert(b.begin(), r - b.size(), 1);
    // K is read from A alone, so the caller must pass operands whose inner sizes agree.
    const unsigned M = a[r - 2], K = a[r - 1], N = b[r - 1];
    Kout = K;
    // Empty for two matrices; batches then stays 1 and the loop over p runs once with both offsets
    // 0.
    Sizes batch(r - 2);
    size_t batches = 1;
    for (size_t i = 0; i + 2 < r; ++i) {
        // The larger size is the broadcast one, because two axes that fit are either equal or one
        // of them is 1.
        batch[i] = std::max(a[i], b[i]);
        batches *= batch[i];
    }
    std::vector<double> y(batches * M * N);
    bound.assign(y.size(), 0.0);
    for (size_t p = 0; p < batches; ++p) {
        // Splits the batch number into one index per axis, the last axis first, and turns these
        // into the matrix numbers pa and pb. With batch {2, 5}, p = 7 gives index 2 on the last
        // axis and 1 on the first. A with axes {2, 1} uses matrix 1, and B with axes {1, 5} uses
        // matrix 2.
        size_t rest = p, pa = 0, pb = 0, sa = 1, sb = 1;
        // The decrement sits in the condition because i is unsigned: a test for i >= 0 would hold
        // forever. For r = 2 the body is not entered.
        for (size_t i = r - 2; i-- > 0;) {
            const size_t idx = rest % batch[i];
            rest /= batch[i];
            // A size-1 axis adds nothing to the offset, so the same matrix is used again along
            // that axis.
            pa += (a[i] == 1 ? 0 : idx) * sa;
            pb += (b[i] == 1 ? 0 : idx) * sb;
            sa *= a[i];
            sb *= b[i];
        }
        for (unsigned m = 0; m < M; ++m)
            for (unsigned n = 0; n < N; ++n) {
                double s = 0.0, abs = 0.0;
                for (unsigned k = 0; k < K; ++k) {
                    // The cast comes before the multiplication, so the product is formed in double
                    // and adds no float rounding to the reference.
                    const double t = double(A[pa * M * K + m * K + k]) * B[pb * K * N + k * N + n];
                    s += t;
                    abs += std::fabs(t);
                }
                y[p * M * N + m * N + n] = s;
                bound[p * M * N + m * N + n] = abs;
            }
    }
    return y;
}

// The parameter is a case and a thread count.
class MatmulTable : public testing::TestWithParam<std::tuple<MatmulCase, int>> {};

// A constant B is packed at the first inference and serves the later ones:
// new A values give their own products, on every thread count.
TEST(MatmulLayer, ConstantBServesEveryInference) {
    // One product, and batches of A against one B (one product of all
    // A's rows).
    const std::pair<Sizes, Sizes> cases[] = {{{1, 37, 70}, {70, 130}},  {{49, 64}, {64, 197}},
                                             {{1, 1, 3, 17}, {17, 5}},  {{37, 1, 70}, {70, 130}},
                                             {{2, 3, 5, 17}, {17, 33}}, {{1, 5, 17}, {17, 33}}};
    // A fresh graph for each pair of shapes and thread count, so each one packs its own B.
    for (const auto& c : cases)
        for (int threads : {1, 3, 8}) {
            auto instance = TovraInstance::create();
            instance->getThreadPool().lock()->setThreadNum(threads);
            const Tensor B = randomTensor(c.second, 12);
            OpNode n("MatMul", {"a", "b"}, {"y"});
            // The graph is built with one A and later run with others. A result that still
            // depended on the A from building would show in the comparison.
            OpGraph g(instance, *n.builder(13), {{"a", randomTensor(c.first, 11)}, {"b", B, true}});
            // The first round does the packing, and the two after it must get right products from
            // what was kept.
            for (unsigned round = 0; round < 3; ++round) {
                const Tensor A = randomTensor(c.first, 20 + round);
                const Tensor Y = g.run({A})[0];
                std::vector<double> bound;
                unsigned K = 0;
                // The reference multiplies batch by batch, while the layer may treat the rows of
                // all batches as one product. The flat order is the same: {37, 1, 70} gives 37
                // rows of 130 either way.
                const auto want = matmulRef(A, c.first, B, c.second, bound, K);
                expectClose(values(Y), want, bound, K, "round " + std::to_string(round) + " on " +
                                                           std::to_string(threads));
            }
        }
}

#if defined(__linux__)
// A constant B packed when the graph is built is kept as long as the network:
// its blocks (a classifier row's groups, panels alone, the stored copy of a
// few rows), and nothing else, on the huge-page arena, the products those of
// B packed on the heap, nothing more taken there by the inferences,
// all given back with the graph.
TEST(MatrixProductLayer, ConstantBPackedAtBuildLivesInTheArena) {
    // Each case describes a product with K = 512 and N = 1024, as the constants below require;
    // with transB set, B is stored as N rows of K.
    struct Case {
        const char* op;
        Sizes a, b;
        bool transB;
    };
    const Case cases[] = {{"Gemm", {1, 512}, {1024, 512}, true},
                          {"Gemm", {8, 512}, {512, 1024}, false},
                          {"MatMul", {1, 4, 512}, {512, 1024}, false},
                          {"MatMul", {2, 512}, {512, 1024}, false}};
    const unsigned K = 512, N = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " A " << c.a[0] << "x" << c.a.back());
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(3);
        // The float values of B take 512 * 1024 * 4 bytes, which is 2 MiB.
        const Tensor A = randomTensor(c.a, 5), B = randomTensor(c.b, 6);
        // All leading axes of A count as rows: {1, 4, 512} has 2048 elements, and 2048 / 512 = 4.
        const unsigned M = unsigned(A.shape.len() / K);
        std::vector<float> want(size_t(M) * N);
        // The reference is packed outside any LastingBlocks scope, so its blocks come from the
        // heap. The packed operand is a temporary that lives until the call has returned.
        blas::gemmPackedB(false, M, A.data.get(), *blas::packGemmBForRows(false, M, c.transB, K, N, B.data.get()),
                          want.data(), nullptr, nullptr, 0);
        // A base value rather than an assumed zero, because the counter belongs to the whole
        // process and other owners may hold arena bytes. All later checks look at the difference
        // from it.
        const uint64_t start = core::blob::hugePageArena::mappedBytes();
        // The arena's bytes of that packing alone.
        uint64_t operand = 0;
        {
            // While this object is in scope, the packing below takes its blocks from the arena. It
            // therefore has to be declared before the packing is made.
            core::simd::LastingBlocks lasting;
            const auto packed = blas::packGemmBForRows(false, M, c.transB, K, N, B.data.get());
            // Read inside the block, while packed still holds its memory; at the closing brace the
            // bytes go back.
            operand = core::blob::hugePageArena::mappedBytes() - start;
        }
        // The packed copy is at least as large as the 2 MiB of B itself. On builds where the arena
        // does not serve buffers, the count must not move, and the equalities below then hold with
        // operand 0.
        if (core::blob::hugePageArena::kServesBuffers)
            EXPECT_GE(operand, uint64_t(2) << 20);
        else
            EXPECT_EQ(operand, 0u);
        // If the trial packing left bytes behind, every difference below would be wrong, so the
        // test stops here.
        ASSERT_EQ(core::blob::hugePageArena::mappedBytes(), start);
        {
            OpNode n(c.op, {"a", "b"}, {"y"});
            if (c.transB)
                n.node.i("transB", 1);
            OpGraph g(instance, *n.builder(13), {{"a", A}, {"b", B, true}});
            // As a model is opened.
            g.graph->updateShape(true);
            // Packs B before the first inference. Without this call the next check would find the
            // packing not yet made.
            g.graph->prepareConstantWeights();
            // Equality, not a lower bound: the graph may put nothing in the arena besides this one
            // packed operand.
            EXPECT_EQ(core::blob::hugePageArena::mappedBytes() - start, operand);
            // Two rounds, so that memory taken by the first inference or added by a repeated one
            // would both show in the counter.
            for (int round = 0; round < 2; ++round) {
                const std::vector<float> got = values(g.run()[0]);
                ASSERT_EQ(got.size(), want.size());
                // The portable member's layer path sums in another order.
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << round << " at " << i;
                EXPECT_EQ(core::blob::hugePageArena::mappedBytes() - start, operand) << round;
            }
        }
        // The graph and its layer ended with the block above, so the arena must be back at the
        // base value.
        EXPECT_EQ(core::blob::hugePageArena::mappedBytes(), start);
    }
}
#endif

TEST_P(MatmulTable, MatchesNumpyRules) {
    const MatmulCase& p = std::get<0>(GetParam());
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(std::get<1>(GetParam()));
    const Tensor A = randomTensor(p.a, 11), B = randomTensor(p.b, 12);
    // As a constant, B can be packed once and kept; as a graph input, it may change between runs
    // and cannot be. The result has to be the same for both, so each case goes through both.
    for (bool constantB : {true, false}) {
        OpNode n("MatMul", {"a", "b"}, {"y"});
        OpGraph g(instance, *n.builder(13), {{"a", A}, {"b", B, constantB}});
        const Tensor Y = g.run()[0];
        // A product of two vectors has no axes left, which is a scalar shape.
        EXPECT_EQ(Y.shape, p.y.empty() ? TensorUtil::Shape::scalar() : TensorUtil::Shape(p.y));
        std::vector<double> bound;
        unsigned K = 0;
        const auto want = matmulRef(A, p.a, B, p.b, bound, K);
        expectClose(values(Y), want, bound, K, p.name);
    }
}

// Every case is run on one and on eight threads. The axis added to promote a 1-D operand is
// missing from y: {2, 3, 4} by {4} gives {2, 3}, and {4} by {2, 4, 5} gives {2, 5}.
INSTANTIATE_TEST_SUITE_P(
    MatMul, MatmulTable,
    testing::Combine(testing::Values(MatmulCase{"dot", {4}, {4}, {}}, MatmulCase{"batch_by_vector", {2, 3, 4}, {4}, {2, 3}},
                                     MatmulCase{"vector_by_batch", {4}, {2, 4, 5}, {2, 5}},
                                     MatmulCase{"broadcast_batches", {2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}},
                                     MatmulCase{"single_product", {1, 1, 3, 4}, {4, 5}, {1, 1, 3, 5}},
                                     MatmulCase{"single_product_column", {1, 1, 3, 4}, {4}, {1, 1, 3}},
                                     MatmulCase{"plain_2d", {3, 4}, {4, 5}, {3, 5}},
                                     MatmulCase{"row_by_matrix", {4}, {4, 5}, {5}},
                                     MatmulCase{"large_batches", {8, 33, 65}, {8, 65, 17}, {8, 33, 17}}),
                     testing::Values(1, 8)),
    matmulName);

// ---- UniversalGemm ----

struct UniversalRun {
    // Owns the blobs the layer's inputs and outputs point to, so it has to live as long as the
    // graph is run.
    GraphMaker maker;
    std::shared_ptr<core::UniversalGemmLayer> layer;
    std::unique_ptr<core::Graph> graph;

    // Wires the layer by hand, without a node or a builder. B goes in as a weight and is fixed
    // from here on; A is the graph's one input. Errors about the shapes come out of this
    // constructor.
    UniversalRun(std::shared_ptr<TovraInstance> instance, const Tensor& A, const Tensor& B, float alpha, bool transA,
                 bool transB) {
        maker.instance = instance;
        maker.input("a", A.shape);
        maker.weight("b", B.shape, values(B));
        maker.blob("y");
        maker.output("y");
        layer = std::make_shared<core::UniversalGemmLayer>("UniversalGemm_fused_mm", instance, alpha, 1.0f, transA,
                                                           transB);
        // The blobs are attached before prepare, and prepare runs before the graph is built.
        layer->inputs[0] = maker.blob("a");
        layer->inputs[1] = maker.blob("b");
        layer->outputs[0] = maker.blob("y");
        maker.layers.push_back({layer->name, {"a", "b"}, {"y"}, layer});
        layer->prepare();
        graph = maker.build();
    }
    // Can be called repeatedly with new values of A; input 0 is A, and B stays the one given to
    // the constructor.
    Tensor run(const Tensor& A) {
        graph->setInput(0, A);
        graph->infer();
        return Tensor(maker.outputs[0]->toTensor());
    }
};

// y = alpha op(A) op(B) for 2-D operands with the batch of A in front.
std::vector<double> universalRef(const Tensor& A, const Tensor& B, float alpha, bool tA, bool tB, unsigned& Kout,
                                 std::vector<double>& bound) {
    const unsigned ra = A.shape.getDim();
    const unsigned rows = A.shape.get(-2), cols = A.shape.get(-1);
    // The sizes of A after transposition. The inner size is kept per operand, as the two may
    // differ here.
    const unsigned M = tA ? cols : rows, KA = tA ? rows : cols;
    const bool b1 = B.shape.getDim() == 1;
    // A 1-D B counts as one stored row. With tB set it acts as a column: for {4}, KB is 4 and N is
    // 1.
    const unsigned brow = b1 ? 1 : B.shape.get(-2), bcol = B.shape.get(-1);
    const unsigned N = b1 ? 1 : (tB ? brow : bcol), KB = tB ? bcol : brow;
    // An inner size of 1 is widened to that of the other operand. For A {3, 1} and B {4, 5}, KA is
    // 1, KB is 4 and the sum runs over K = 4 terms.
    const unsigned K = std::max(KA, KB);
    Kout = K;
    // The product of the axes before the last two, so 1 for a plain matrix.
    const unsigned batches = A.shape.getOuterSize(-2);
    (void)ra;
    std::vector<double> y(size_t(batches) * M * N);
    bound.assign(y.size(), 0.0);
    for (unsigned p = 0; p < batches; ++p)
        for (unsigned m = 0; m < M; ++m)
            for (unsigned n = 0; n < N; ++n) {
                double s = 0.0, abs = 0.0;
                for (unsigned k = 0; k < K; ++k) {
                    // A widened operand gives its single element to every term, hence index 0
                    // whatever k is.
                    const unsigned ka = KA == 1 ? 0 : k, kb = KB == 1 ? 0 : k;
                    // The batch offset uses the stored size rows * cols, which is the same with or
                    // without transposition.
                    const double x = A[p * rows * cols + (tA ? ka * cols + m : m * cols + ka)];
                    const double w = B[tB ? n * bcol + kb : kb * bcol + n];
                    s += x * w;
                    abs += std::fabs(x * w);
                }
                y[(size_t(p) * M + m) * N + n] = alpha * s;
                // The absolute value of alpha keeps the bound from turning negative.
                bound[(size_t(p) * M + m) * N + n] = std::fabs(alpha) * abs;
            }
    return y;
}

struct UniversalCase {
    std::string name;
    Sizes a, b, y;
    // Handed to the layer's constructor, not set as an attribute of a node.
    float alpha;
    bool transA, transB;
};

std::string universalName(const testing::TestParamInfo<UniversalCase>& info) { return info.param.name; }

class UniversalTable : public testing::TestWithParam<UniversalCase> {};

// Builds the layer directly and compares shape and values with universalRef, including pairs whose
// inner sizes differ because one of them is 1.
TEST_P(UniversalTable, MatchesDoubleLoop) {
    const UniversalCase& p = GetParam();
    auto instance = pooledInstance();
    const Tensor A = randomTensor(p.a, 21), B = randomTensor(p.b, 22);
    UniversalRun run(instance, A, B, p.alpha, p.transA, p.transB);
    const Tensor Y = run.run(A);
    EXPECT_EQ(Y.shape, TensorUtil::Shape(p.y));
    unsigned K = 0;
    std::vector<double> bound;
    const auto want = universalRef(A, B, p.alpha, p.transA, p.transB, K, bound);
    expectClose(values(Y), want, bound, K, p.name);
}

// The widened rows have inner sizes 1 against 4 and 4 against 1. In vector_b_transB the column
// axis is dropped from the result, giving {2, 3}, while the reference holds the same 6 values in
// the same order.
INSTANTIATE_TEST_SUITE_P(
    UniversalGemm, UniversalTable,
    testing::Values(UniversalCase{"batched_half", {2, 3, 4}, {4, 5}, {2, 3, 5}, 0.5f, false, false},
                    UniversalCase{"transB", {2, 3, 4}, {5, 4}, {2, 3, 5}, 1.0f, false, true},
                    UniversalCase{"transA", {3, 4}, {3, 2}, {4, 2}, 2.0f, true, false},
                    UniversalCase{"widened_a", {3, 1}, {4, 5}, {3, 5}, 0.5f, false, false},
                    UniversalCase{"widened_b", {3, 4}, {1, 5}, {3, 5}, 1.0f, false, false},
                    UniversalCase{"vector_b_transB", {2, 3, 4}, {4}, {2, 3}, 3.0f, false, true}),
    universalName);

// The inner sizes are 3 and 5. Neither is 1, so there is nothing to repeat and construction must
// fail.
TEST(UniversalGemmLayer, RefusesInnerSizesThatCannotBeWidened) {
    auto instance = pooledInstance();
    EXPECT_EQ(errorText([&] {
                  UniversalRun run(instance, randomTensor({2, 3}, 1), randomTensor({5, 4}, 2), 1.0f, false, false);
              }),
              "Layer:UniversalGemm_fused_mm(UniversalGemm) Error:Input shapes are not compatible.");
}

// ---- accelerator ----

TEST(GemmAccelerator, RunsOnTheModuleAndKeepsItsHandleWhileMemoriesAndInnerSizeStay) {
    DnnSetup setup;
    OpNode n("Gemm", {"a", "b", "c"}, {"y"});
    n.node.f("alpha", 0.5f).f("beta", 2.0f);
    const Tensor A = randomTensor({3, 4}, 1), B = randomTensor({4, 5}, 2), C = randomTensor({5}, 3);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B}, {"c", C, true}});
    // One inference, after which the module must have run one product; a silent fall back to the
    // CPU would give right values but fail the two checks below.
    const Tensor first = g.run()[0];
    EXPECT_TRUE(g.layer->isDnnMode());
    EXPECT_EQ(setup.module->gemmOps.run, 1);
    auto cpu = pooledInstance();
    // The same node on a CPU instance gives the reference, with alpha and beta applied by the
    // layer's own code.
    OpGraph h(cpu, *n.builder(13), {{"a", A}, {"b", B}, {"c", C, true}});
    const Tensor want = h.run()[0];
    for (unsigned i = 0; i < want.count; ++i)
        EXPECT_NEAR(first[i], want[i], 1e-5) << i;

    // The handle protocol on one set of memories.
    auto* layer = dynamic_cast<core::GemmLayer*>(g.layer.get());
    ASSERT_NE(layer, nullptr);
    // The output is reached through the non-const toDnnMemory and the inputs through a const
    // reference, which selects the const one.
    core::DnnMemory& y = g.maker.blob("y")->toDnnMemory();
    const core::DnnMemory& a = static_cast<const core::Blob&>(*g.maker.blob("a")).toDnnMemory();
    const core::DnnMemory& b = static_cast<const core::Blob&>(*g.maker.blob("b")).toDnnMemory();
    const core::DnnMemory& c = static_cast<const core::Blob&>(*g.maker.blob("c")).toDnnMemory();
    // The inference above has created handles already, so the checks count from here.
    const int before = setup.module->gemmOps.create;
    // Two calls with equal arguments may add one handle between them, which shows that the second
    // call keeps what is there.
    layer->dnnAlloc(4, y, a, b, c);
    layer->dnnAlloc(4, y, a, b, c);
    EXPECT_EQ(setup.module->gemmOps.create, before + 1);
    // The memories are the same and just the inner size changes, which has to be enough to replace
    // the handle. No product is run with the 6, so it need not fit the shapes.
    layer->dnnAlloc(6, y, a, b, c);
    EXPECT_EQ(setup.module->gemmOps.create, before + 2);
    EXPECT_EQ(layer->handleInnerSize, 6u);
}

TEST(GemmAccelerator, RefusingModuleGivesTheCpuResult) {
    DnnSetup setup;
    // The module declines the product, so no handle may be created and the layer must leave
    // accelerator mode while still giving a result.
    setup.module->gemmOps.executable = false;
    OpNode n("Gemm", {"a", "b"}, {"y"});
    const Tensor A = randomTensor({3, 4}, 1), B = randomTensor({4, 5}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B, true}});
    const Tensor Y = g.run()[0];
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_EQ(setup.module->gemmOps.create, 0);
    // Element (0, 0) worked out by hand: row 0 of A with column 0 of B, whose elements lie 5
    // apart.
    double y0 = 0.0;
    for (unsigned k = 0; k < 4; ++k)
        y0 += double(A[k]) * B[k * 5];
    EXPECT_NEAR(Y[0], y0, 1e-6);
}

// Covers a constant B that the layer transposes for the module. The stored copy has to survive the
// first inference, and the product has to stay the one with the untransposed B.
TEST(MatmulAccelerator, UploadsTheTransposedConstantBOnce) {
    DnnSetup setup;
    OpNode n("MatMul", {"a", "b"}, {"y"});
    const Tensor A = randomTensor({1, 4}, 1), B = randomTensor({4, 5}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B, true}});
    const Tensor Y = g.run()[0];
    auto* layer = dynamic_cast<core::MatmulLayer*>(g.layer.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->isDnnMode());
    // The layer's member is a weak reference. Locking it here also keeps this memory alive through
    // the second run, so a new upload could not end up at the same address and pass for the old
    // one.
    const auto transposed = std::static_pointer_cast<FakeMemory>(layer->transposedB.memory.lock());
    ASSERT_TRUE(transposed);
    EXPECT_EQ(transposed->shape.x, 4u);  // B^T: 5 rows of 4
    EXPECT_EQ(transposed->shape.y, 5u);
    // The second inference must find the transposed copy and not make another.
    g.run();
    EXPECT_EQ(std::static_pointer_cast<FakeMemory>(layer->transposedB.memory.lock()), transposed);
    for (unsigned j = 0; j < 5; ++j) {
        double s = 0.0;
        for (unsigned k = 0; k < 4; ++k)
            s += double(A[k]) * B[k * 5 + j];
        EXPECT_NEAR(Y[j], s, 1e-6) << j;
    }
}

TEST(MatmulAccelerator, ReshapesOneDimensionalOperandsAndPutsTheShapesBack) {
    DnnSetup setup;
    // Switched off so that the product goes through the temporary reshaping of the operands, which
    // the recorded shape updates then show.
    setup.module->gemmOps.transposeHack = false;
    OpNode n("MatMul", {"a", "b"}, {"y"});
    const Tensor A = randomTensor({2, 3, 4}, 1), B = randomTensor({4}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B}});
    const Tensor Y = g.run()[0];
    EXPECT_TRUE(g.layer->isDnnMode());
    const auto& updates = setup.module->gemmOps.shapeUpdates;
    // Three shapes set before the product and three put back after it. The test stops on another
    // count because the checks index up to 5.
    ASSERT_EQ(updates.size(), 6u);
    // a, b, y set; then a, b, y back.
    const _DnnShape b = updates[1].second, y = updates[2].second;
    // x is the innermost axis. B of shape {4} is presented as 4 rows of 1 column, and Y of shape
    // {2, 3} as {2, 3, 1}.
    EXPECT_EQ(b.x, 1u);
    EXPECT_EQ(b.y, 4u);
    EXPECT_EQ(b.dim, 2u);
    EXPECT_EQ(y.x, 1u);
    EXPECT_EQ(y.y, 3u);
    EXPECT_EQ(y.z, 2u);
    // Afterwards Y must be {2, 3} again, since the shape belongs to a memory that is used beyond
    // this product.
    EXPECT_EQ(updates[5].second.dim, 2u);
    EXPECT_EQ(updates[5].second.x, 3u);
    // Update i + 3 must restore the same memory that update i changed.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(updates[i].first.lock(), updates[i + 3].first.lock());
    // The 2 x 3 rows of A are taken as 6 rows in a line, which is also the order of Y.
    for (unsigned r = 0; r < 6; ++r) {
        double s = 0.0;
        for (unsigned k = 0; k < 4; ++k)
            s += double(A[r * 4 + k]) * B[k];
        EXPECT_NEAR(Y[r], s, 1e-6) << r;
    }
}

// Six batches of one row against a single B amount to one product of a 6x4 matrix, which spares
// the module a batched run.
TEST(MatmulAccelerator, FoldsSingleRowsAgainstOneB) {
    DnnSetup setup;
    setup.module->gemmOps.transposeHack = false;
    OpNode n("MatMul", {"a", "b"}, {"y"});
    const Tensor A = randomTensor({6, 1, 4}, 1), B = randomTensor({4, 5}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B}});
    const Tensor Y = g.run()[0];
    const auto& updates = setup.module->gemmOps.shapeUpdates;
    // Again three shapes set and three put back, in the order a, b, y.
    ASSERT_EQ(updates.size(), 6u);
    EXPECT_EQ(updates[0].second.y, 6u);  // a as 6 rows of 4
    EXPECT_EQ(updates[0].second.dim, 2u);
    EXPECT_EQ(updates[2].second.y, 6u);  // y as 6 rows of 5
    // Column 1 of each of the 6 rows is enough to show that no row was lost or mixed up with
    // another by the folding.
    for (unsigned r = 0; r < 6; ++r) {
        double s = 0.0;
        for (unsigned k = 0; k < 4; ++k)
            s += double(A[r * 4 + k]) * B[k * 5 + 1];
        EXPECT_NEAR(Y[r * 5 + 1], s, 1e-6) << r;
    }
}

TEST(MatmulAccelerator, PutsTheShapesBackWhenTheProductThrowsAndFallsBackToTheCpu) {
    DnnSetup setup;
    setup.module->gemmOps.transposeHack = false;
    // Makes one product run fail after the shapes have been changed, the moment at which an early
    // exit could leave them changed.
    setup.module->gemmOps.failingRuns = 1;
    OpNode n("MatMul", {"a", "b"}, {"y"});
    const Tensor A = randomTensor({2, 3, 4}, 1), B = randomTensor({4}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"a", A}, {"b", B}});
    const Tensor Y = g.run()[0];
    // The failure must not reach the caller: the run returns a result and the layer is out of
    // accelerator mode.
    EXPECT_FALSE(g.layer->isDnnMode());
    const auto& updates = setup.module->gemmOps.shapeUpdates;
    // The restoring updates have to be there although the product failed.
    ASSERT_EQ(updates.size(), 6u);
    // Back to A [2, 3, 4], B [4] and Y [2, 3], in that order.
    const unsigned want[3][4] = {{4, 3, 2, 3}, {4, 1, 1, 1}, {3, 2, 1, 2}};
    // Each row of want is x, y, z, dim with unused axes as 1, so {2, 3, 4} reads 4, 3, 2, 3. The
    // CPU path works on the same blobs and relies on these shapes.
    for (int i = 0; i < 3; ++i) {
        const _DnnShape back = updates[i + 3].second;
        EXPECT_EQ(back.x, want[i][0]) << i;
        EXPECT_EQ(back.y, want[i][1]) << i;
        EXPECT_EQ(back.z, want[i][2]) << i;
        EXPECT_EQ(back.dim, want[i][3]) << i;
    }
    // The first element from the CPU path: row 0 of batch 0 with the whole of B.
    double s = 0.0;
    for (unsigned k = 0; k < 4; ++k)
        s += double(A[k]) * B[k];
    EXPECT_NEAR(Y[0], s, 1e-6);
}

}  // namespace
}  // namespace test
}  // namespace tovra

namespace tovra {
namespace test {
namespace {

TEST(UniversalGemmAccelerator, RunsTheGemmProtocolAndDeclinesAWidenedPair) {
    struct Case {
        Sizes a, b;
        // Whether the layer is expected to hand the product to the module. The second pair has
        // inner sizes 1 and 4 and stays on the CPU.
        bool offered;
    } cases[] = {{{2, 3, 4}, {4, 5}, true}, {{3, 1}, {4, 5}, false}};
    for (const auto& c : cases) {
        // A new setup per case, so the counters start afresh and the expected number of created
        // handles is absolute.
        DnnSetup setup;
        const Tensor A = randomTensor(c.a, 21), B = randomTensor(c.b, 22);
        UniversalRun run(setup.instance, A, B, 0.5f, false, false);
        const Tensor Y = run.run(A);
        EXPECT_EQ(run.layer->isDnnMode(), c.offered);
        // A declined product must not even create a handle.
        EXPECT_EQ(setup.module->gemmOps.create, c.offered ? 1 : 0);
        unsigned K = 0;
        std::vector<double> bound;
        const auto want = universalRef(A, B, 0.5f, false, false, K, bound);
        // Both ways are held to the same tolerance; the label tells which of them failed.
        expectClose(values(Y), want, bound, K, c.offered ? "module" : "cpu");
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
