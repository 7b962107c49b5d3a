/*
 * Checks the matrix and vector products offered by Tensor: dot, dot2DOffset and dot1D. Valid
 * shapes are compared with a double-precision reference on the default instance and on one with
 * four threads. Unfit ranks and sizes must raise TovraBroken, in some tests with an exact message.
 * The last test plugs in a BLAS object that counts calls and writes a marker value, which shows
 * which instance's module ran the product.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/blas/blas_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
using namespace tovra::Util::Exceptions;

namespace {

using Values = std::vector<float>;

// Flattens the elements in storage order and drops the shape, so shapes have to be compared
// separately.
Values valuesOf(const Tensor& t) { return Values(t.data.get(), t.data.get() + t.count); }

// Double-precision product of an M x K block of a with op(b).
std::vector<double> referenceProduct(const Tensor& a, const Tensor& b, unsigned M, unsigned N, unsigned K,
                                     bool transposedB) {
    // Works from the sizes passed in and ignores the tensors' own shapes. That lets vectors take
    // part: a shape (3) operand is read as a 1 x 3 row, or as a 3 x 1 column when N is 1. With K =
    // 0 the sums stay 0.
    std::vector<double> c(size_t(M) * N, 0.0);
    for (unsigned i = 0; i < M; ++i)
        for (unsigned j = 0; j < N; ++j) {
            double sum = 0;
            for (unsigned k = 0; k < K; ++k)
                sum += double(a[i * K + k]) * double(transposedB ? b[j * K + k] : b[k * N + j]);
            c[size_t(i) * N + j] = sum;
        }
    return c;
}

// got must hold at least want.size() elements, as no length is passed along with it.
void expectClose(const float* got, const std::vector<double>& want) {
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
}

// The generator is passed by reference and moves on with each call, so successive tensors get
// different values.
Tensor randomTensor(const Shape& s, const std::weak_ptr<TovraInstance>& instance, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Tensor t(s, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = dist(rng);
    return t;
}

// M, N and K are spelled out because a vector operand's shape alone doesn't say whether it is a
// row or a column. outAfter is the shape out must have once dot returns.
struct DotCase {
    const char* name;
    Shape a, b, out;
    bool transposedB;
    unsigned M, N, K;
    Shape outAfter;
};

// GoogleTest finds this by its name and parameter type, and prints the case name in failures
// instead of the struct's raw bytes.
void PrintTo(const DotCase& c, std::ostream* os) { *os << c.name; }

class Dot : public ::testing::TestWithParam<DotCase> {};

TEST_P(Dot, MatchesReferenceOnDefaultAndCreatedInstances) {
    const DotCase& c = GetParam();
    std::mt19937 rng(11);
    // Held here for the whole test, since the loop's list has only weak pointers to it.
    const auto created = TovraInstance::create();
    created->getThreadPool().lock()->setThreadNum(4);
    for (const std::weak_ptr<TovraInstance>& instance :
         {TovraInstance::getDefault(), std::weak_ptr<TovraInstance>(created)}) {
        const Tensor a = randomTensor(c.a, instance, rng), b = randomTensor(c.b, instance, rng);
        Tensor out(c.out, instance);
        Tensor& result = Tensor::dot(out, a, b, c.transposedB);
        // dot returns a reference to the output it was given, not a copy.
        EXPECT_EQ(&result, &out);
        EXPECT_EQ(out.shape, c.outAfter);
        expectClose(out.data.get(), referenceProduct(a, b, c.M, c.N, c.K, c.transposedB));
        Tensor member(c.out, instance);
        a.dot(member, b, c.transposedB);
        // Exact equality is intended: the member and the static form must give the very same
        // floats, not just close ones.
        EXPECT_EQ(valuesOf(member), valuesOf(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dot,
    ::testing::Values(DotCase{"plain", Shape(2, 3), Shape(3, 4), Shape(2, 4), false, 2, 4, 3, Shape(2, 4)},
                      DotCase{"transposedB", Shape(2, 3), Shape(4, 3), Shape(2, 4), true, 2, 4, 3, Shape(2, 4)},
                      DotCase{"rowVector", Shape(3u), Shape(3, 4), Shape(4u), false, 1, 4, 3, Shape(4u)},
                      DotCase{"matrixVector", Shape(2, 3), Shape(3u), Shape(2u), false, 2, 1, 3, Shape(2u)},
                      DotCase{"larger", Shape(37, 65), Shape(65, 29), Shape(37, 29), false, 37, 29, 65,
                              Shape(37, 29)},
                      DotCase{"largerTransposed", Shape(33, 70), Shape(41, 70), Shape(33, 41), true, 33, 41, 70,
                              Shape(33, 41)},
                      DotCase{"emptyInnerGivesZeros", Shape(2, 0), Shape(0, 3), Shape(2, 3), false, 2, 3, 0,
                              Shape(2, 3)}),
    [](const ::testing::TestParamInfo<DotCase>& info) { return std::string(info.param.name); });

// Ranks no case computes, inner sizes that disagree and outputs too small
// would leave out unwritten or read and write out of bounds.
TEST(DotRefusals, UnfitRanksAndSizes) {
    const auto inst = TovraInstance::getDefault();
    Tensor out3(Shape(2, 2, 2), inst);
    // The fill value is checked after the throw, which shows that a refused call leaves out
    // unchanged.
    out3.fill(5.0f);
    try {
        Tensor::dot(out3, Tensor(Shape(2, 3), inst), Tensor(Shape(3, 4), inst), false);
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Invalid dimensions.");
    }
    EXPECT_EQ(valuesOf(out3), Values(8, 5.0f));

    Tensor out(Shape(2, 4), inst);
    // Inner sizes 3 and 2 disagree. In the next line b is transposed, so its column count, 2, must
    // match 3 and doesn't.
    EXPECT_THROW(Tensor::dot(out, Tensor(Shape(2, 3), inst), Tensor(Shape(2, 4), inst), false), TovraBroken);
    EXPECT_THROW(Tensor::dot(out, Tensor(Shape(2, 3), inst), Tensor(Shape(4, 2), inst), true), TovraBroken);
    // Two vectors are refused by dot even with equal lengths; their product is covered by dot1D
    // below.
    EXPECT_THROW(Tensor::dot(out, Tensor(Shape(3u), inst), Tensor(Shape(3u), inst), false), TovraBroken);
    Tensor small(Shape(2, 3), inst);
    // The product needs 2 * 4 = 8 elements and small has 6.
    EXPECT_THROW(Tensor::dot(small, Tensor(Shape(2, 3), inst), Tensor(Shape(3, 4), inst), false), TovraBroken);
    Tensor vec(Shape(1u), inst);
    // A 2 x 3 matrix times a vector yields 2 elements, one more than vec holds. In the next line
    // the output fits, but the inner sizes 3 and 4 differ.
    EXPECT_THROW(Tensor::dot(vec, Tensor(Shape(2, 3), inst), Tensor(Shape(3u), inst), false), TovraBroken);
    EXPECT_THROW(Tensor::dot(vec, Tensor(Shape(1, 3), inst), Tensor(Shape(4u), inst), false), TovraBroken);
}

TEST(Dot2DOffset, WritesFromTheRowOffset) {
    std::mt19937 rng(3);
    const auto inst = TovraInstance::getDefault();
    const Tensor a = randomTensor(Shape(2, 3), inst, rng), b = randomTensor(Shape(3, 5), inst, rng);
    const auto want = referenceProduct(a, b, 2, 5, 3, false);

    Tensor out(Shape(4, 5), inst);
    out.fill(-7.0f);
    a.dot2DOffset(out, b, 2, false);
    // Row offset 2 in a 4 x 5 output starts at element 2 * 5 = 10, so the first ten keep the
    // filler and the 2 x 5 product fills the last ten.
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(out[i], -7.0f);
    expectClose(out.data.get() + 10, want);

    Tensor flat(Shape(1, 10), inst);  // row stride 0: written from element 0
    a.dot2DOffset(flat, b, 3, false);
    expectClose(flat.data.get(), want);

    const Tensor bt = randomTensor(Shape(5, 3), inst, rng);
    Tensor outT(Shape(2, 5), inst);
    // A transposed 5 x 3 operand contributes its 5 rows as the result's columns, and its 3 columns
    // have to match those of a.
    a.dot2DOffset(outT, bt, 0, true);
    expectClose(outT.data.get(), referenceProduct(a, bt, 2, 5, 3, true));

    try {
        // Refused for its rank, although its last two axes would fit the product.
        a.dot2DOffset(out, Tensor(Shape(1, 3, 5), inst), 0, false);
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Invalid dimensions.");
    }
    EXPECT_THROW(a.dot2DOffset(out, b, 3, false), TovraBroken);  // rows 3 and 4 do not exist
    // Here the offset fits but b has 4 rows where a has 3 columns.
    EXPECT_THROW(a.dot2DOffset(out, Tensor(Shape(4, 5), inst), 0, false), TovraBroken);
}

TEST(Dot1D, SumsInIndexOrderInSinglePrecision) {
    const auto inst = TovraInstance::getDefault();
    EXPECT_EQ(Tensor({1.f, 2.f, 3.f}, inst).dot1D(Tensor({4.f, 5.f, 6.f}, inst)), 32.0f);
    // 1e8 + 1 rounds back to 1e8 in single precision before -1e8 comes.
    EXPECT_EQ(Tensor({1e8f, 1.f, -1e8f}, inst).dot1D(Tensor({1.f, 1.f, 1.f}, inst)), 0.0f);
    // An empty sum is 0, not an error.
    EXPECT_EQ(Tensor(Shape(0u), inst).dot1D(Tensor(Shape(0u), inst)), 0.0f);
    try {
        Tensor(Shape(3u), inst).dot1D(Tensor(Shape(4u), inst));
        FAIL();
    } catch (const TovraBroken& e) {
        // The message quotes both operands' shapes and strides, so it also depends on how a shape
        // is printed.
        EXPECT_STREQ(e.what(), "Shape doesn't match. shape: (3) (stride:(1)) vs (4) (stride:(1))");
    }
    try {
        Tensor(Shape(1, 3), inst).dot1D(Tensor(Shape(3u), inst));
        FAIL();
    } catch (const TovraBroken& e) {
        // Both operands have three elements, yet the ranks 2 and 1 differ; this is reported with
        // its own message, apart from a length mismatch.
        EXPECT_STREQ(e.what(), "Dimensions doesn't match. shape: (1,3) (stride:(3,1)) vs (3) (stride:(1))");
    }
}

// Counts the products that reach it and writes a marker into C.
class CountingBlas : public tovra::blas::BlasModule {
public:
    int products = 0;
    bool isBlasEnabled() override { return true; }
    std::shared_ptr<std::string> getBlasProvider() override { return std::make_shared<std::string>("counting"); }
    void sgemm(bool, bool, unsigned M, unsigned N, unsigned, float alpha, const float*, unsigned, const float*,
               unsigned, float beta, float* C, unsigned) override {
        ++products;
        // A nonzero beta would mix old contents of C into the result, so dot must ask for a plain
        // overwrite.
        EXPECT_EQ(alpha, 1.0f);
        EXPECT_EQ(beta, 0.0f);
        // Treats C as M * N consecutive floats and ignores the leading dimension, which holds for
        // the 2 x 4 output used below.
        for (unsigned i = 0; i < M * N; ++i) C[i] = 42.0f;
    }
    // Does nothing and isn't counted, so a test with this module has to use two matrices, whose
    // product arrives through sgemm.
    void sgemv(bool, unsigned, unsigned, float, const float*, unsigned, const float*, unsigned, float, float*,
               unsigned) override {}
};

TEST(DotModule, ProductsRunOnTheExternalModuleOfTheFirstNonDefaultInstance) {
    auto blas = std::make_shared<CountingBlas>();
    const auto blasInstance = std::make_shared<TovraInstance>(false, std::make_shared<tovra::Util::ThreadPool>(false), blas);
    EXPECT_TRUE(blasInstance->isBlasMode());
    const auto inst = TovraInstance::getDefault();
    const Tensor a(Shape(2, 3), inst), b(Shape(3, 4), inst);
    Tensor out(Shape(2, 4), inst);
    // out and a are on the default instance, so the external module can be reached through b
    // alone. The value 42 in out shows that it did the work.
    Tensor::dot(out, a, Tensor(Shape(3, 4), blasInstance), false);  // b's instance is the last choice
    EXPECT_EQ(blas->products, 1);
    EXPECT_EQ(out[0], 42.0f);

    Tensor onDefault(Shape(2, 4), inst);
    const Tensor ones = Tensor::createFilled(Shape(2, 3), 1.0f, inst), twos = Tensor::createFilled(Shape(3, 4), 2.0f, inst);
    Tensor::dot(onDefault, ones, twos, false);
    // With all three tensors on the default instance the counter stays at 1, and the real product
    // appears instead of the marker: 3 * 1 * 2 = 6 in each of the 8 elements.
    EXPECT_EQ(blas->products, 1);
    EXPECT_EQ(valuesOf(onDefault), Values(8, 6.0f));
}

}  // namespace
