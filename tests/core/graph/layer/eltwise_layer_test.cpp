// The element-wise layer through the graph runtime: broadcasting and the
// n-ary left fold, comparisons and logic, the remainders, integer division
// and shifts with their defined out-of-domain results, power, the Caffe
// layer, and the builder and validation texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/graph/layer/eltwise_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;

using namespace Util::Protobufmodel;
using TensorUtil::Shape;
using core::EltwiseLayer;

// INF and QNAN serve as inputs throughout. A NaN result never equals itself, so expectations on
// one go through bits() or std::isnan instead of a float comparison.
const float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::numeric_limits<float>::quiet_NaN();

// Element-wise pairs on one shape.
std::vector<float> binary(const std::shared_ptr<TovraInstance>& instance, const std::string& op,
                          const std::vector<float>& a, const std::vector<float>& b, DataType type = FLOAT,
                          int opset = 13, const std::vector<Attribute>& attributes = {}) {
    // The shape comes from the length of a alone, so b must hold as many values. Both operands get
    // the same type and neither is constant, so run() feeds both as graph inputs.
    const Shape s({unsigned(a.size())});
    OpGraph g(instance, op, {{"a", s, a, type}, {"b", s, b, type}}, opset, attributes);
    return g.run();
}

TEST(EltwiseLayer, BroadcastsEveryStepOfTheSum) {
    auto instance = pooledInstance();
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {10, 20, 30}, c = {100, 200};
    // b lines up with the last axis and c with the first, so the second step needs a different
    // broadcast from the first. The last element is (6 + 30) + 200 = 236.
    OpGraph g(instance, "Sum", {{"a", Shape({2, 3}), a}, {"b", Shape({3}), b}, {"c", Shape({2, 1}), c}}, 13);
    const std::vector<float> y = g.run();
    EXPECT_EQ(g.output().getShape(), Shape({2, 3}));
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_EQ(y[r * 3 + k], (a[r * 3 + k] + b[k]) + c[r]);
}

TEST(EltwiseLayer, FoldsLeftToRightAndTheMeanDividesTruly) {
    auto instance = pooledInstance();
    const Shape one({1});
    // The order of the fold is visible in the result: adding 1e8 and -1e8 first would leave 1
    // instead of 0.
    OpGraph sum(instance, "Sum", {{"a", one, {1e8f}}, {"b", one, {1.0f}}, {"c", one, {-1e8f}}}, 13);
    EXPECT_EQ(sum.run(), std::vector<float>{0.0f});  // (1e8 + 1) rounds back to 1e8

    // Each column is one mean of four. The middle one depends on the order: ((1e8 + 1) - 1e8) +
    // 0.5 is 0.5 in float, so the mean is 0.125, while cancelling the large terms first would give
    // 1.5 / 4 = 0.375.
    const std::vector<float> a = {0.1f, 1e8f, 3.0f}, b = {0.2f, 1.0f, 1.0f}, c = {0.3f, -1e8f, 1.0f},
                             d = {0.7f, 0.5f, 1.0f};
    const Shape s({3});
    OpGraph mean(instance, "Mean", {{"a", s, a}, {"b", s, b}, {"c", s, c}, {"d", s, d}}, 13);
    const std::vector<float> y = mean.run();
    for (unsigned i = 0; i < 3; ++i) {
        // The reference repeats the left fold in float and divides once at the end. The results
        // are compared by bits, so a different grouping or a division per term would show.
        const float sum4 = ((a[i] + b[i]) + c[i]) + d[i];
        EXPECT_EQ(bits(y[i]), bits(sum4 / 4.0f)) << i;
    }
    // 5 / 3 and 5 * (1 / 3) round to different floats: a true division.
    OpGraph three(instance, "Mean", {{"a", one, {5.0f}}, {"b", one, {0.0f}}, {"c", one, {0.0f}}}, 13);
    // The two zero operands keep the sum exactly 5, so only the division rounds. Multiplying by
    // the float nearest to 1/3 would land one float higher, near 1.66666675.
    EXPECT_EQ(three.run()[0], 1.66666662693023681640625f);

    // columns[i][k] is element k of operand i. For k = 0 the operands give 1, 3, -4, 9, 0, so the
    // maximum is 9 and the minimum -4; neither sits in the first operand, so the fold has to go
    // past it.
    std::vector<Operand> five;
    const std::vector<std::vector<float>> columns = {{1, -5, 7}, {3, -2, -9}, {-4, 0, 2}, {9, -8, 1}, {0, 6, 3}};
    for (unsigned i = 0; i < 5; ++i)
        five.push_back({"i" + std::to_string(i), s, columns[i]});
    OpGraph max(instance, "Max", five, 13), min(instance, "Min", five, 13);
    const std::vector<float> hi = max.run(), lo = min.run();
    for (unsigned k = 0; k < 3; ++k) {
        float h = columns[0][k], l = columns[0][k];
        for (unsigned i = 1; i < 5; ++i) {
            h = columns[i][k] > h ? columns[i][k] : h;
            l = columns[i][k] < l ? columns[i][k] : l;
        }
        EXPECT_EQ(bits(hi[k]), bits(h)) << k;
        EXPECT_EQ(bits(lo[k]), bits(l)) << k;
    }
}

TEST(EltwiseLayer, EmptyAndRankZeroShapes) {
    auto instance = pooledInstance();
    // An axis of 1 stretches to 0 just as it would to any other size, so [0,3] with [1,3] gives
    // [0,3] and no elements. run() then returns before it reads the output tensor.
    OpGraph empty(instance, "Add", {{"a", Shape({0, 3}), {}}, {"b", Shape({1, 3}), {1, 2, 3}}}, 13);
    empty.run();
    EXPECT_TRUE(empty.output().isEmpty());
    EXPECT_EQ(empty.output().getShape(), Shape({0, 3}));

    // A rank-zero shape still holds one value. The product must keep rank zero and not turn into a
    // shape of [1].
    OpGraph scalar(instance, "Mul", {{"a", Shape::scalar(), {3}}, {"b", Shape::scalar(), {-2}}}, 13);
    EXPECT_EQ(scalar.run(), std::vector<float>{-6});
    EXPECT_EQ(scalar.output().getShape().getDim(), 0u);
}

TEST(EltwiseLayer, LargeBroadcastsMatchADoubleLoopOnEveryThreadCount) {
    // [2,64,56,56] against [1,64,1,1]: over the 65,536-element unit, split on the pool.
    const unsigned c = 64, hw = 56 * 56;
    // The values are multiples of 0.25 from -122 to 122 and the biases multiples of 0.5 from -3 to
    // 28.5, so every float difference is exact and can be compared with the double one for
    // equality. The period of 977 does not divide the 3136 elements of a plane, so neighbouring
    // planes differ and a mixed-up offset shows.
    std::vector<float> x(2 * c * hw), bias(c);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i % 977) - 488) * 0.25f;
    for (unsigned k = 0; k < c; ++k)
        bias[k] = float(k) * 0.5f - 3.0f;
    for (int threads : {1, 8}) {
        auto instance = TovraInstance::create();
        // Each thread count gets an instance of its own, and the count is set before the graph is
        // built and run on it.
        instance->getThreadPool().lock()->setThreadNum(threads);
        OpGraph g(instance, "Sub", {{"x", Shape({2, c, 56, 56}), x}, {"b", Shape({1, c, 1, 1}), bias}}, 13);
        const std::vector<float> y = g.run();
        // i / hw numbers the planes over both batches and % c brings that back to a channel: plane
        // 65 is channel 1 of the second batch. ASSERT stops at the first mismatch instead of
        // reporting up to 401,408 of them.
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(double(y[i]), double(x[i]) - double(bias[(i / hw) % c])) << i;
    }
}

TEST(EltwiseLayer, ComparisonsAreOrderedAndWriteBoolOneOrPositiveZero) {
    auto instance = pooledInstance();
    // The pairs cover zeros of opposite sign, which count as equal, NaN on the left, on the right
    // and on both sides, where all five comparisons are false, and infinities. The last three are
    // a plain less, equal and greater.
    const std::vector<float> a = {0.0f, -0.0f, QNAN, 1.0f, QNAN, INF, -INF, 1, 2, 3};
    const std::vector<float> b = {-0.0f, 0.0f, 1.0f, QNAN, QNAN, INF, INF, 2, 2, 2};
    struct Mode {
        std::string op;
        bool (*test)(float, float);
    };
    const std::vector<Mode> modes = {
        {"Equal", [](float x, float y) { return x == y; }},
        {"Less", [](float x, float y) { return x < y; }},
        {"Greater", [](float x, float y) { return x > y; }},
        {"GreaterOrEqual", [](float x, float y) { return x >= y; }},
        {"LessOrEqual", [](float x, float y) { return x <= y; }},
    };
    for (const Mode& m : modes) {
        const Shape s({unsigned(a.size())});
        OpGraph g(instance, m.op, {{"a", s, a}, {"b", s, b}}, 13);
        const std::vector<float> y = g.run();
        // The output is BOOL although the inputs are float. The values are checked by bits because
        // a float comparison would let -0 pass for the required +0.
        EXPECT_EQ(g.output().getDatatype(), BOOL) << m.op;
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(bits(y[i]), m.test(a[i], b[i]) ? bits(1.0f) : 0u) << m.op << " " << a[i] << " " << b[i];
    }
    // Integers compare by their float values; the left operand stays the left one when broadcast.
    EXPECT_EQ(binary(instance, "Equal", {16777216.0f}, {16777217.0f}, INT32), std::vector<float>{1});
    // Here the left operand is the one that is repeated. Swapping the operands to broadcast the
    // smaller one would compute b < a and give 0, 1, 1, 0, 0, 1.
    OpGraph left(instance, "Less", {{"a", Shape({1, 3}), {1, 5, 3}}, {"b", Shape({2, 3}), {2, 2, 2, 9, 9, 0}}}, 13);
    EXPECT_EQ(left.run(), (std::vector<float>{1, 0, 0, 1, 1, 0}));
}

TEST(EltwiseLayer, LogicTakesTruthBeyondEpsilon) {
    auto instance = pooledInstance();
    // This is 2^-23, the float epsilon. A value is true only if its magnitude is strictly greater,
    // so eps and -eps themselves are false, 2e-7 and -0.5 are true, and NaN is false.
    const float eps = 1.1920928955078125e-7f;
    const std::vector<float> a = {1e-7f, 2e-7f, eps, -eps, QNAN, -0.5f, -INF, 1, 1, 0};
    // With b at 1, And returns the truth of a and Xor its opposite, so the first eight pairs
    // expose how a is read. The last two add the cases with b at 0.
    const std::vector<float> b = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0};
    const std::vector<float> truthA = {0, 1, 0, 0, 0, 1, 1, 1, 1, 0};
    struct Mode {
        std::string op;
        float (*f)(float, float);
    };
    // The functions receive truth values that are already 0 or 1, which is why a plain != works as
    // the exclusive or.
    const std::vector<Mode> modes = {{"And", [](float x, float y) { return float(x && y); }},
                                     {"Or", [](float x, float y) { return float(x || y); }},
                                     {"Xor", [](float x, float y) { return float(x != y); }}};
    for (const Mode& m : modes) {
        const std::vector<float> y = binary(instance, m.op, a, b, BOOL);
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(bits(y[i]), bits(m.f(truthA[i], b[i]))) << m.op << " " << a[i];
    }
}

TEST(EltwiseLayer, RemaindersAndIntegerQuotients) {
    auto instance = pooledInstance();
    // Both limits are powers of two and so exact in float. In the integer remainder, -7 by 3
    // leaves -1 and adding the divisor gives 2; 7 by -3 leaves 1 and becomes -2. In the INT64
    // quotients, NaN and 1e30 are expected to count as i64min, so NaN by 2 gives half of it.
    const float i32min = -2147483648.0f, i64min = -9223372036854775808.0f;
    // Integer remainder: the divisor's sign, operands truncated first; a zero divisor and -1 give 0.
    EXPECT_EQ(binary(instance, "Mod", {7, -7, 7, -7, -6, 7.9f, -0.5f, 5, i32min, QNAN, INF},
                     {3, 3, -3, -3, 3, 3.9f, 3, 0, -1, 3, 3}, INT32),
              (std::vector<float>{1, 2, -2, -1, 0, 1, 0, 0, 0, 1, 1}));
    // The list comparison above cannot tell -0 from 0, so the bits are checked: an integer
    // remainder of zero is +0 even for a negative dividend.
    EXPECT_EQ(bits(binary(instance, "Mod", {-6}, {3}, INT32)[0]), 0u);
    // Float remainder: the dividend's sign.
    const std::vector<float> f = binary(instance, "Mod", {-7, 7, 5.5f, -4, 3, 1, INF}, {3, -3, 2, 2, INF, 0, 2}, FLOAT);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], 1.5f);
    // A zero remainder keeps the dividend's sign, so -4 by 2 is -0, unlike the integer case above.
    EXPECT_EQ(bits(f[3]), 0x80000000u);
    // A finite dividend is returned unchanged for an infinite divisor, while a zero divisor or an
    // infinite dividend gives NaN.
    EXPECT_EQ(f[4], 3.0f);
    EXPECT_TRUE(std::isnan(f[5]) && std::isnan(f[6]));
    // "fmod" 1 on integers takes the float remainder too.
    EXPECT_EQ(binary(instance, "Mod", {-7}, {3}, INT32, 13, {{"fmod", 1}}), std::vector<float>{-1});

    // Integer quotients truncate in 64 bits; a zero divisor gives 0, the lowest value by -1 stays.
    EXPECT_EQ(binary(instance, "Div", {7, -7, 7, 5, i64min, QNAN, 1e30f}, {2, 2, -2, 0, -1, 2, 1}, INT64),
              (std::vector<float>{3, -3, -3, 0, i64min, i64min / 2, i64min}));
    // On FLOAT the same operator divides truly: 7 by 2 keeps its fraction, and a zero divisor
    // gives an infinity with the dividend's sign instead of 0.
    EXPECT_EQ(binary(instance, "Div", {7, 1, -1}, {2, 0, 0}, FLOAT), (std::vector<float>{3.5f, INF, -INF}));
}

TEST(EltwiseLayer, ShiftsKeepTheTypeWidthAndGiveZeroOutsideTheirDomain) {
    auto instance = pooledInstance();
    // 2^63 is beyond the signed 64-bit range but fits the unsigned one, so shifting it right by 63
    // to get 1 needs unsigned arithmetic.
    const float two63 = 9223372036854775808.0f;
    // The 0 only fills the integer member that comes before the string in Attribute.
    const std::vector<Attribute> left = {{"direction", 0, "LEFT"}}, right = {{"direction", 0, "RIGHT"}};
    // Bits shifted beyond the type's width are dropped: 200 << 1 is 400, and 400 - 256 = 144. A
    // fractional count is truncated, so 2.9 shifts by 2. Counts that are NaN, negative, or 64 and
    // more give 0.
    EXPECT_EQ(binary(instance, "BitShift", {200, 1, 1, 1, 1, 1, 1, 1}, {1, 7, 8, 2.9f, 64, 1e30f, QNAN, -1}, UINT8,
                     13, left),
              (std::vector<float>{144, 128, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(binary(instance, "BitShift", {1, 1}, {16, 15}, UINT16, 13, left), (std::vector<float>{0, 32768}));
    // 3 << 31 sets bits 31 and 32; only bit 31 fits in 32 bits, so 3 gives the same result as 1.
    EXPECT_EQ(binary(instance, "BitShift", {1, 3}, {31, 31}, UINT32, 13, left),
              (std::vector<float>{2147483648.0f, 2147483648.0f}));
    // For a type that is not unsigned the result is 0 whatever the count, even for 5 shifted by 0.
    for (DataType t : {INT32, FLOAT})
        EXPECT_EQ(binary(instance, "BitShift", {1, 5}, {1, 0}, t, 13, left), (std::vector<float>{0, 0}));
    // The value operand has a domain too: NaN, INF and -1 give 0 even with a count of 0. The count
    // 63.9 is truncated to 63.
    EXPECT_EQ(binary(instance, "BitShift", {255, 1, two63, 8, QNAN, INF, -1, 8}, {4, 1, 63.9f, 64, 0, 0, 0, QNAN},
                     UINT64, 13, right),
              (std::vector<float>{15, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(EltwiseLayer, PowSquaresOnlyForOneConstantExponentOfTwo) {
    auto instance = pooledInstance();
    const std::vector<float> x = {1.1f, -3.3f, 0.7f, 12345.678f};
    const Shape s({2, 2});
    struct Exponent {
        std::string name;
        std::vector<float> e;
        bool constant;
        bool square;
    };
    // The square is expected only if the exponent is a constant, has a single value and lies close
    // enough to 2. Each row with square false breaks one of these conditions: too far from 2, two
    // values, a graph input, or NaN, which must not pass the closeness check.
    const std::vector<Exponent> exponents = {
        {"two", {2.0f}, true, true},          {"two_within", {2.0000005f}, true, true},
        {"two_beyond", {2.00001f}, true, false}, {"two_twice", {2.0f, 2.0f}, true, false},
        {"computed_two", {2.0f}, false, false}, {"nan", {QNAN}, true, false},
    };
    for (const Exponent& e : exponents) {
        OpGraph g(instance, "Pow", {{"x", s, x}, {"e", Shape({unsigned(e.e.size())}), e.e, FLOAT, e.constant}}, 13);
        const std::vector<float> y = g.run();
        for (size_t i = 0; i < x.size(); ++i) {
            // The exponents repeat along the last axis of the [2,2] base, hence the index modulo
            // their number. The base -3.3 separates the two paths clearly: powf with 2.0000005
            // gives NaN, as the exponent is no integer, while the square is about 10.89.
            const float want = e.square ? x[i] * x[i] : ::powf(x[i], e.e[i % e.e.size()]);
            EXPECT_EQ(bits(y[i]), bits(want)) << e.name << " " << x[i];
        }
    }
    // The INT32 type does not truncate the result: 2 to the power -1 stays 0.5.
    EXPECT_EQ(binary(instance, "Pow", {2}, {-1}, INT32), std::vector<float>{0.5f});
}

// Builds the layer from prototxt text with two bottoms, a and b, and params appended to its
// fields. Parameters the builder refuses throw here, before there is any graph.
std::shared_ptr<core::LayerBuilder> caffeEltwise(const std::string& params) {
    auto tree = caffeLayer("name: \"e\" type: \"Eltwise\" bottom: \"a\" bottom: \"b\" top: \"y\" " + params);
    const core::CaffeBuilderFactory* factory = core::OperatorTable::get().findCaffe("Eltwise");
    return (*factory)(*tree, "Eltwise").layer;
}

TEST(EltwiseLayer, CaffeEltwiseOperationsAndCoefficients) {
    auto instance = pooledInstance();
    const Shape s({3});
    // The names must match the bottoms in caffeEltwise, because the graph looks its blobs up by
    // name.
    const std::vector<Operand> in = {{"a", s, {1, -2, 3}}, {"b", s, {4, 5, -6}, INT32}};
    struct Case {
        std::string params;
        std::vector<float> y;
    };
    // Without parameters the operation is a sum, and coefficients that are all 1 are accepted as
    // the same sum.
    const std::vector<Case> cases = {{"", {5, 3, -3}},
                                     {"eltwise_param { operation: PROD }", {4, -10, -18}},
                                     {"eltwise_param { operation: MAX }", {4, 5, 3}},
                                     {"eltwise_param { operation: SUM coeff: 1 coeff: 1 }", {5, 3, -3}}};
    for (const Case& c : cases) {
        OpGraph g(instance, *caffeEltwise(c.params), in);  // mixed types pass a Caffe layer
        EXPECT_EQ(g.run(), c.y) << c.params;
    }
    // These are compared whole, status and detail text, so a change in the wording fails the test.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> refused = {
        {"eltwise_param { operation: SUM coeff: 1 coeff: -1 }", {-10, "Eltwise coeff other than 1 is not supported."}},
        {"eltwise_param { operation: FOO }", {-10, "Unexpected operation."}},
        {"eltwise_param { stable_prod_grad: true }",
         {-4, "An unsupported keyword is present in the subtree: stable_prod_grad"}},
    };
    for (const auto& r : refused)
        EXPECT_EQ(failure([&] { caffeEltwise(r.first); }), r.second) << r.first;
    // Making the builder and building the graph both happen inside the lambda, so the refusal may
    // come from either. Only the end of the text is checked, which leaves room for a prefix.
    const auto one = failure([&] {
        auto tree = caffeLayer("name: \"e\" type: \"Eltwise\" bottom: \"a\" top: \"y\"");
        OpGraph g(instance, *(*core::OperatorTable::get().findCaffe("Eltwise"))(*tree, "Eltwise").layer,
                  {{"a", s, {1, 2, 3}}});
    });
    EXPECT_EQ(one.first, -10);
    EXPECT_TRUE(endsWith(one.second, "Expected 2 or more input blobs.")) << one.second;
}

TEST(EltwiseLayer, BuilderModesAndRewrites) {
    auto instance = pooledInstance();
    const Shape s({2});
    // Builds the graph without running it and returns a copy of the mode before g goes away. The
    // cast is unchecked, so op must be an operator whose layer is an EltwiseLayer.
    auto modeOf = [&](const std::string& op, DataType t, const std::vector<Attribute>& attributes) {
        OpGraph g(instance, op, {{"a", s, {1, 2}, t}, {"b", s, {1, 2}, t}}, 13, attributes);
        return std::static_pointer_cast<EltwiseLayer>(g.layer)->mode;
    };
    EXPECT_EQ(modeOf("Mod", FLOAT, {}), EltwiseLayer::MOD_F);
    // Without the attribute the element type decides. "fmod" 0 on integers is the same as leaving
    // it out, and 1 selects the float remainder.
    EXPECT_EQ(modeOf("Mod", INT32, {}), EltwiseLayer::MOD_I);
    EXPECT_EQ(modeOf("Mod", INT32, {{"fmod", 0}}), EltwiseLayer::MOD_I);
    EXPECT_EQ(modeOf("Mod", INT32, {{"fmod", 1}}), EltwiseLayer::MOD_F);
    EXPECT_EQ(modeOf("BitShift", UINT8, {{"direction", 0, "LEFT"}}), EltwiseLayer::L_SHIFT);
    EXPECT_EQ(modeOf("BitShift", UINT8, {{"direction", 0, "RIGHT"}}), EltwiseLayer::R_SHIFT);
    // POW is offered as a square on an accelerator only.
    EXPECT_EQ(modeOf("Pow", FLOAT, {}), EltwiseLayer::POW);
    EXPECT_EQ(EltwiseLayer::getModeString(EltwiseLayer::GREATER_OR_EQUAL), "GREATER_OR_EQUAL");
    // A value with no name of its own falls back to the general layer name instead of throwing.
    EXPECT_EQ(EltwiseLayer::getModeString(static_cast<EltwiseLayer::Mode>(21)), "Eltwise");
    EXPECT_EQ(failure([] { EltwiseLayer::eltwiseModeToDnnEltwiseOperation(EltwiseLayer::MEAN); }),
              std::make_pair(-128, std::string("Unexpected operation.")));
}

TEST(EltwiseLayer, BuilderAndValidationRefusals) {
    auto instance = pooledInstance();
    const Shape s({2});
    const Operand f{"a", s, {1, 2}}, f2{"b", s, {1, 2}}, f3{"c", s, {1, 2}};
    struct Row {
        std::string name, op;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        // The status must match exactly, but the text only has to occur somewhere in the detail,
        // so a row may give just a part of the message.
        int status;
        std::string text;
    };
    // Each row breaks one rule. Add takes its expected type from input[0], so the mismatch is
    // reported on input[1], while And wants bool from input[0] on. The direction is
    // case-sensitive, and a missing one is refused like an unknown one. Sizes 2 and 3 do not
    // broadcast because neither is 1.
    const std::vector<Row> rows = {
        {"add_opset_6", "Add", 6, {f, f2}, {}, -10, "Supported opset is 7-19"},
        {"greater_or_equal_20", "GreaterOrEqual", 20, {f, f2}, {}, -10, "Supported opset is 12-19"},
        {"add_float_int64", "Add", 13, {f, {"b", s, {1, 2}, INT64}}, {}, -10,
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        {"and_int32", "And", 13, {{"a", s, {1, 2}, INT32}, {"b", s, {1, 2}, INT32}}, {}, -10,
         "Unexpected input[0] datatype. Expected is bool but actual is int32 ."},
        {"and_bool_int32", "And", 13, {{"a", s, {1, 2}, BOOL}, {"b", s, {1, 2}, INT32}}, {}, -10,
         "Unexpected input[1] datatype. Expected is bool but actual is int32 ."},
        {"add_three", "Add", 13, {f, f2, f3}, {}, -10, "Expected 2 input blobs, but 3 blobs specified."},
        {"sum_one", "Sum", 13, {f}, {}, -10, "Expected 2 or more input blobs."},
        {"sum_none", "Sum", 13, {}, {}, -10, "Expected 2 or more input blobs."},
        {"div_none", "Div", 13, {}, {}, -10, "Expected 2 input blobs, but 0 blobs specified."},
        {"shift_lower_case", "BitShift", 13, {f, f2}, {{"direction", 0, "left"}}, -10, "Unknown direction"},
        {"shift_without_direction", "BitShift", 13, {f, f2}, {}, -10, "Unknown direction"},
        {"broadcast", "Add", 13, {f, {"b", Shape({3}), {1, 2, 3}}}, {}, -10, "Unacceptable broadcast size pair"},
    };
    // Constructing the graph is enough to bring out each refusal; nothing is run.
    for (const Row& row : rows) {
        const auto got = failure([&] { OpGraph g(instance, row.op, row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    // Sum is accepted at opset 6, where Add is refused. A status of 0 is what failure() returns
    // when nothing was thrown.
    EXPECT_EQ(failure([&] { OpGraph g(instance, "Sum", {f, f2}, 6); }).first, 0);
    OpGraph equal(instance, "Equal", {{"a", s, {1, 2}, INT64}, {"b", s, {1, 3}, INT64}}, 13);
    // The output type is already BOOL after construction, before the first run.
    EXPECT_EQ(equal.output().getDatatype(), BOOL);
    EXPECT_EQ(equal.run(), (std::vector<float>{1, 0}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
