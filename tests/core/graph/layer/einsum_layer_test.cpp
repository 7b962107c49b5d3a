// The einsum layer against a double-precision sum-of-products reference:
// the eight matrix-product keys with batch broadcasting, the general
// equations, ellipses, the parse and listing messages, and the GEMM path on
// the fake accelerator with row folding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "core/graph/layer/einsum_layer.h"
#include "elementwise_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Letters-only equations with an explicit output; sizes of 1 broadcast.
std::vector<double> referenceEinsum(const std::vector<std::string>& terms, const std::string& out,
                                    const std::vector<Shape>& shapes, const std::vector<std::vector<float>>& values) {
    // A letter's size starts at 0 and takes the largest extent seen under that letter, so a batch
    // of 1 beside a batch of 5 gives 5.
    std::map<char, unsigned> size;
    for (size_t i = 0; i < terms.size(); ++i)
        for (size_t j = 0; j < terms[i].size(); ++j)
            size[terms[i][j]] = std::max(size[terms[i][j]], shapes[i].get(int(j)));
    // The map hands out each distinct letter once in alphabetical order; every letter becomes one
    // level of the loop nest in visit.
    std::vector<char> letters;
    for (const auto& kv : size)
        letters.push_back(kv.first);
    // Stays 1 for an empty output term, which leaves room for a scalar result.
    size_t outCount = 1;
    for (char c : out)
        outCount *= size[c];
    std::vector<double> y(outCount, 0.0);
    std::map<char, unsigned> at;
    // Recurses one level per letter, as the number of loops depends on the equation. It is a
    // std::function because the lambda has to call itself by name.
    std::function<void(size_t)> visit = [&](size_t d) {
        if (d == letters.size()) {
            // Every letter has a value here, so this is one term of the sum: the product of one
            // element from each input.
            double p = 1.0;
            for (size_t i = 0; i < terms.size(); ++i) {
                size_t off = 0;
                for (size_t j = 0; j < terms[i].size(); ++j) {
                    const unsigned n = shapes[i].get(int(j));
                    // Row-major offset in which a dimension of size 1 stays at index 0, and this
                    // is what broadcasts it. A repeated letter uses the same index twice: for "ii"
                    // with size 4 the offset is i * 4 + i, the diagonal.
                    off = off * n + (n == 1 ? 0 : at[terms[i][j]]);
                }
                p *= values[i][off];
            }
            size_t o = 0;
            for (char c : out)
                o = o * size[c] + at[c];
            // Letters missing from the output don't change o, so their terms add up in the same
            // element. This is where the contraction happens.
            y[o] += p;
            return;
        }
        for (unsigned v = 0; v < size[letters[d]]; ++v) {
            at[letters[d]] = v;
            visit(d + 1);
        }
    };
    visit(0);
    return y;
}

std::vector<float> randomValues(unsigned n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = u(rng);
    return v;
}

// K stands for the number of summed terms. The limit is a few float roundings per term, relative
// for large values and absolute near zero: with K = 3 and an expected 0 it is 4 * 1.2e-7 * 4 =
// 1.92e-6. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, double K, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], (K + 1) * 1.2e-7 * (1.0 + std::fabs(want[i])) * 4) << what << " at " << i;
}

// The graph helper holds the layer by a more general type; the cast yields null if it is not an
// EinsumLayer.
std::shared_ptr<core::EinsumLayer> einsumOf(const OpGraph& g) {
    return std::dynamic_pointer_cast<core::EinsumLayer>(g.layer);
}

TEST(EinsumLayer, TheEightMatrixProductKeysWithBatchBroadcasting) {
    auto instance = TovraInstance::create();
    // Three different sizes, so that a mistaken transposition shows up in the shape or the values.
    const unsigned M = 2, N = 4, K = 3;
    struct Case {
        std::string equation, key;
        unsigned A;
        bool transA, transB;
    };
    // A is the index of the input that carries m, so it turns to 1 when the operands are written
    // the other way round. transA is set when k stands before m in that input, transB when n
    // stands before k in the other one. For "bkn,bkm->bmn" this gives A = 1, transA true and
    // transB false.
    const std::vector<Case> cases = {
        {"bmk,bkn->bmn", "mkknmn", 0, false, false}, {"bkm,bkn->bmn", "kmknmn", 0, true, false},
        {"bmk,bnk->bmn", "mknkmn", 0, false, true},  {"bkm,bnk->bmn", "kmnkmn", 0, true, true},
        {"bkn,bmk->bmn", "knmkmn", 1, false, false}, {"bkn,bkm->bmn", "knkmmn", 1, true, false},
        {"bnk,bmk->bmn", "nkmkmn", 1, false, true},  {"bnk,bkm->bmn", "nkkmmn", 1, true, true},
    };
    const std::map<char, unsigned> extent = {{'m', M}, {'n', N}, {'k', K}};
    for (const Case& c : cases) {
        // The fixed positions rely on both terms having three letters with the comma at index 3.
        const std::string t0 = c.equation.substr(0, 3), t1 = c.equation.substr(4, 3);
        // The first input has batch 1 and the second batch 5, so every key is also tested with
        // broadcasting, and the output batch must be 5.
        const Shape s0({1, extent.at(t0[1]), extent.at(t0[2])}), s1({5, extent.at(t1[1]), extent.at(t1[2])});
        const std::vector<float> x0 = randomValues(s0.len(), 1), x1 = randomValues(s1.len(), 2);
        OpGraph g(instance, "Einsum", {{"a", s0, x0}, {"b", s1, x1}}, 12, {{"equation", 0, c.equation}});
        const std::vector<float> y = g.run();
        auto layer = einsumOf(g);
        EXPECT_TRUE(layer->isMatmul) << c.equation;
        EXPECT_EQ(layer->matmulParam.A, c.A) << c.equation;
        EXPECT_EQ(layer->matmulParam.transA, c.transA) << c.equation;
        EXPECT_EQ(layer->matmulParam.transB, c.transB) << c.equation;
        EXPECT_EQ(g.output().getShape(), Shape({5, M, N})) << c.equation;
        expectClose(y, referenceEinsum({t0, t1}, "bmn", {s0, s1}, {x0, x1}), K, c.equation);
    }
}

TEST(EinsumLayer, GeneralEquationsOnTheKernel) {
    auto instance = TovraInstance::create();
    struct Case {
        std::string equation;
        std::vector<Shape> shapes;
        std::vector<std::string> terms;
        std::string out;
        Shape outShape;
        DataType type;
    };
    // The reference knows neither ellipses nor implied outputs, so terms and out spell them in
    // full, with b for the ellipsis axis. Without an arrow the output is the letters that occur
    // once, in alphabetical order: "ji" on {3, 5} is a transpose to {5, 3}, and "ii" sums the
    // diagonal to a scalar. With an ellipsis and no arrow the ellipsis axes come first, hence {3,
    // 2, 5} in the last case.
    const std::vector<Case> cases = {
        {"ii->i", {Shape({4, 4})}, {"ii"}, "i", Shape({4}), FLOAT},
        {"ii", {Shape({4, 4})}, {"ii"}, "", Shape::scalar(), FLOAT},
        {"ij->", {Shape({3, 5})}, {"ij"}, "", Shape::scalar(), FLOAT},
        {"ji", {Shape({3, 5})}, {"ji"}, "ij", Shape({5, 3}), FLOAT},
        {"ij", {Shape({3, 5})}, {"ij"}, "ij", Shape({3, 5}), FLOAT},
        {"mi,jn->mn", {Shape({2, 3}), Shape({4, 5})}, {"mi", "jn"}, "mn", Shape({2, 5}), FLOAT},
        {"ij,ij->ij", {Shape({2, 3}), Shape({1, 3})}, {"ij", "ij"}, "ij", Shape({2, 3}), FLOAT},
        {"ij,jk->ik", {Shape({2, 3}), Shape({3, 4})}, {"ij", "jk"}, "ik", Shape({2, 4}), INT64},
        {"...ij,...jk->...ik", {Shape({2, 3, 4}), Shape({2, 4, 5})}, {"bij", "bjk"}, "bik", Shape({2, 3, 5}), FLOAT},
        {"i...j, j...k", {Shape({2, 3, 4}), Shape({4, 3, 5})}, {"ibj", "jbk"}, "bik", Shape({3, 2, 5}), FLOAT},
    };
    for (const Case& c : cases) {
        std::vector<Operand> in;
        std::vector<std::vector<float>> values;
        for (size_t i = 0; i < c.shapes.size(); ++i) {
            // A different seed per input keeps the operands of one equation from holding the same
            // numbers.
            std::vector<float> v = randomValues(c.shapes[i].len(), uint32_t(10 + i));
            // Integer inputs need whole numbers, because the reference multiplies these floats
            // directly. Scaling by 10 before rounding spreads them over -10 to 10 instead of -1 to
            // 1.
            if (c.type == INT64)
                for (float& x : v)
                    x = std::round(x * 10.0f);
            values.push_back(v);
            in.push_back({std::string(1, char('a' + i)), c.shapes[i], v, c.type});
        }
        OpGraph g(instance, "Einsum", in, 12, {{"equation", 0, c.equation}});
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getShape(), c.outShape) << c.equation;
        EXPECT_EQ(g.output().getDatatype(), c.type) << c.equation;
        std::vector<Shape> refShapes = c.shapes;
        // The fixed 20 is above the longest sum in the table, the fifteen elements of "ij->".
        expectClose(y, referenceEinsum(c.terms, c.out, refShapes, values), 20, c.equation);
    }
}

TEST(EinsumLayer, ParseAndListingMessages) {
    auto instance = TovraInstance::create();
    const Operand m{"a", Shape({2, 3}), randomValues(6, 1)};
    const Operand sq{"a", Shape({3, 3}), randomValues(9, 1)};
    struct Row {
        std::string equation;
        std::vector<Operand> inputs;
        std::string text;
    };
    // A size mismatch under one letter is refused unless one of the sizes is 1: here j is 3 in one
    // input and 4 in the other. In the ellipsis row the dots cover no axis of the first input and
    // one axis of the second.
    const std::vector<Row> rows = {
        {"a....b", {m}, "Notation of ellipsis is wrong."},
        {"a.. .b", {m}, "Notation of ellipsis is wrong."},
        {"IJ->I", {m}, "Equation is invalid."},
        {"ij->ii", {m}, "Equation is invalid."},
        {"ij->i->j", {m}, "Equation is invalid."},
        {"ij,,jk->ik", {m, m, m}, "Empty string equation on the left hand side of equation attribute."},
        {"ij,ij->ij", {m, {"b", Shape({2, 4}), randomValues(8, 2)}}, "Different element size for the same subscript."},
        {"ij->k", {m}, "Subscript is not found."},
        {"ijk->i", {m}, "The rank of input 0 is different from the rank expected from equation attribute."},
        {"...ij,...jk->...ik", {{"a", Shape({3, 4}), randomValues(12, 1)}, {"b", Shape({2, 4, 5}), randomValues(40, 2)}},
         "The number of axes corresponding to ellipsis are not the same for all inputs."},
        {"ij,jk->ik", {sq}, "The number of equations on the left hand side and the numer of inputs are different."},
        {"ij,jk->ik", {sq, {"b", Shape({3, 3}), randomValues(9, 2), INT64}},
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
    };
    for (const Row& row : rows) {
        // The run belongs inside the lambda, so that a message raised only at that point is caught
        // as well.
        const auto got = failure([&] {
            OpGraph g(instance, "Einsum", row.inputs, 12, {{"equation", 0, row.equation}});
            g.run();
        });
        EXPECT_EQ(got.first, -10) << row.equation;
        EXPECT_TRUE(endsWith(got.second, row.text)) << row.equation << ": " << got.second;
    }
    // The attribute is left out altogether here, which is a different refusal from an equation
    // that can't be parsed.
    const auto none = failure([&] { OpGraph g(instance, "Einsum", {m}, 12); });
    EXPECT_TRUE(endsWith(none.second, "attribute \"equation\" doesn't exist")) << none.second;
    const auto opset = failure([&] { OpGraph g(instance, "Einsum", {m}, 11, {{"equation", 0, "ij"}}); });
    EXPECT_NE(opset.second.find("Supported opset is 12-19"), std::string::npos) << opset.second;
}

TEST(EinsumLayer, OneGemmOnTheAcceleratorWithRowFolding) {
    const unsigned K = 3, N = 4;
    // A is a batch of five 1x3 rows and B a single 3x4 matrix. As all five rows meet the same B,
    // the batch can be computed as one 5x3 by 3x4 product.
    const Shape sa({5, 1, K}), sb({1, K, N});
    const std::vector<float> a = randomValues(sa.len(), 4), b = randomValues(sb.len(), 5);
    const std::vector<double> want = referenceEinsum({"bmk", "bkn"}, "bmn", {sa, sb}, {a, b});
    DnnSetup setup;
    OpGraph g(setup.instance, "Einsum", {{"a", sa, a}, {"b", sb, b}}, 12, {{"equation", 0, "bmk,bkn->bmn"}});
    const std::vector<float> y = g.run();
    EXPECT_TRUE(g.layer->isDnnMode()) << g.layer->getLog();
    // One run for five batch entries shows that the rows were folded and not multiplied one by
    // one.
    EXPECT_EQ(setup.module->gemmOps.run, 1);
    expectClose(y, want, K, "accelerator");
    // A and the output are folded to one matrix of five rows, then given back.
    const auto& updates = setup.module->gemmOps.shapeUpdates;
    // Must hold before the entries are indexed. Entry 0 shows A as five rows in two dimensions,
    // entry 2 gives it back its single row in three dimensions, and entry 3 gives the output its
    // batch of five again.
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0].second.y, 5u);
    EXPECT_EQ(updates[0].second.dim, 2u);
    EXPECT_EQ(updates[2].second.y, 1u);
    EXPECT_EQ(updates[2].second.dim, 3u);
    EXPECT_EQ(updates[3].second.z, 5u);
    // Not a matrix product: the module is not asked.
    DnnSetup other;
    // Uses its own setup, so the zero counts below are not mixed with the GEMM run above.
    OpGraph general(other.instance, "Einsum", {{"a", Shape({3, 3}), randomValues(9, 1)}}, 12,
                    {{"equation", 0, "ii->i"}});
    general.run();
    EXPECT_EQ(other.module->gemmOps.canExecute, 0);
    EXPECT_EQ(other.module->gemmOps.run, 0);
}

}  // namespace
}  // namespace test
}  // namespace tovra
