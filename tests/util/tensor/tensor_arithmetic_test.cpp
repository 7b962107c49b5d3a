/*
 * Checks element-wise tensor arithmetic against references worked out one element at a time in
 * double precision, then pins down its edge rules and the path each call takes. A seeded table
 * supplies shapes that broadcast to a known output, and the same table runs on the default
 * instance and on instances with 1, 4 and 8 threads. Comparisons are exact rather than within a
 * tolerance, so a change of rounding or operand order shows up as a failure. The last tests swap
 * in a recording set of SIMD operations, whose log and marker values tell whether a call was
 * handed over or computed by the element loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "broadcast_reference.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
using tovra::testing::broadcastOffset;
using namespace tovra::Util::Exceptions;

namespace {

using Sizes = std::vector<unsigned>;
using Values = std::vector<float>;

Values valuesOf(const Tensor& t) { return Values(t.data.get(), t.data.get() + t.count); }

// The enumerator values index the name table in opName, and kOps lists them in the same order. The
// first four must stay Add, Sub, Mul, Div, because the tests pair kOps[0] to kOps[3] with the
// operators +, -, * and /.
enum class Op { Add, Sub, Mul, Div, Max, Min };
const Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Max, Op::Min};
const char* opName(Op op) {
    const char* names[] = {"add", "sub", "mul", "div", "max", "min"};
    return names[int(op)];
}

// In double precision, rounded once: for these four operations that is the
// single-precision result exactly.
float reference(Op op, float a, float b) {
    const double x = a, y = b;
    switch (op) {
    case Op::Add: return float(x + y);
    case Op::Sub: return float(x - y);
    case Op::Mul: return float(x * y);
    case Op::Div: return float(x / y);
    // Written as a strict comparison that falls back to x, so a NaN on either side or a pair of
    // equal values gives the first operand. Min below mirrors this.
    case Op::Max: return float(x < y ? y : x);
    case Op::Min: return float(y < x ? y : x);
    }
    return 0;
}

// Walks the flat output index and maps it back to one offset in each operand. A rank-zero output
// leaves the product at 1 and gives one value, while an axis of 0 gives an empty list.
Values referenceBinary(Op op, const Sizes& out, const Tensor& a, const Tensor& b) {
    size_t n = 1;
    for (unsigned s : out) n *= s;
    Values r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = reference(op, a[unsigned(broadcastOffset(out, a.shape.toVecShape(), i))],
                         b[unsigned(broadcastOffset(out, b.shape.toVecShape(), i))]);
    return r;
}

// Magnitudes run from 0.25 to 8 with a random sign, so no divisor is zero and no quotient exceeds
// 32 in size. That keeps NaN out of the results, which matters because NaN never equals itself and
// would fail the exact list comparison.
void randomFill(Tensor& t, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(0.25f, 8.0f);
    for (unsigned i = 0; i < t.count; ++i) t[i] = (rng() & 1 ? 1.0f : -1.0f) * dist(rng);
}

// An operand that broadcasts to out: each axis kept or 1, some leading axes dropped.
Sizes operandOf(const Sizes& out, std::mt19937& rng) {
    Sizes s = out;
    for (auto& v : s)
        if (rng() % 3 == 0) v = 1;
    // Drops between none and all of the leading axes; the + 1 allows dropping all of them and also
    // avoids a modulo by zero at rank zero. For example {3,2,4} may first become {3,1,4} and then
    // {1,4}.
    s.erase(s.begin(), s.begin() + rng() % (s.size() + 1));
    return s;
}

// Aligns the shapes at their last axis and counts a missing axis as 1. {4,1,3} with {2,3} gives 3,
// then 2, then 4, so {4,2,3}. Sizes that conflict are not detected: the callers pass operands
// derived from one output shape, where two sizes other than 1 on an axis are equal.
Sizes broadcastShape(const Sizes& a, const Sizes& b) {
    Sizes r(std::max(a.size(), b.size()));
    for (size_t k = 0; k < r.size(); ++k) {
        const unsigned x = k < a.size() ? a[a.size() - 1 - k] : 1;
        const unsigned y = k < b.size() ? b[b.size() - 1 - k] : 1;
        r[r.size() - 1 - k] = x == 1 ? y : x;
    }
    return r;
}

// Both a and b broadcast to out, yet their common shape can be smaller than out when an axis is 1
// or dropped in both.
struct Operands {
    Sizes out, a, b;
};

// The generator is reseeded on each call, so every instance is tested with the same 126 shape
// triples, 120 random and 6 fixed.
std::vector<Operands> operandTable() {
    std::mt19937 rng(2024);
    std::vector<Operands> table;
    for (int i = 0; i < 120; ++i) {
        // Rank runs from 0 to 5, and about one axis in nine gets size 0, so rank-zero and empty
        // outputs both turn up beside ordinary ones.
        Sizes out(rng() % 6);
        for (auto& v : out) v = rng() % 9 == 0 ? 0 : 1 + rng() % 4;
        // A braced list is evaluated from left to right, so the first operand draws from the
        // generator before the second. Passing both as plain function arguments would leave that
        // order, and with it the table, up to the compiler.
        table.push_back({out, operandOf(out, rng), operandOf(out, rng)});
    }
    // Straddling the 65536-element unit of work.
    table.push_back({{65535}, {65535}, {1}});
    table.push_back({{65536}, {65536}, {65536}});
    table.push_back({{65537}, {1}, {65537}});
    // 210000 elements in three rows, with b repeated along the outer axis. The next entry repeats
    // a along the inner axis instead, so broadcasting is covered both across and within rows on
    // large outputs.
    table.push_back({{3, 70000}, {3, 70000}, {1, 70000}});
    table.push_back({{3, 70000}, {3, 1}, {70000}});
    table.push_back({{2, 300, 300}, {300, 1}, {2, 1, 300}});
    return table;
}

std::vector<std::shared_ptr<TovraInstance>> createdInstances() {
    std::vector<std::shared_ptr<TovraInstance>> result;
    for (int threads : {1, 4, 8}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        result.push_back(instance);
    }
    return result;
}

// Holds the created instances for the whole suite, so their thread pools are set up once and not
// per test.
class Arithmetic : public ::testing::Test {
protected:
    static void SetUpTestSuite() { created = new std::vector<std::shared_ptr<TovraInstance>>(createdInstances()); }
    static void TearDownTestSuite() { delete created; }

    // Hands out weak pointers only. The three created instances stay alive because the static list
    // owns them until the suite is torn down, so the result must not be used after that.
    static std::vector<std::weak_ptr<TovraInstance>> instances() {
        std::vector<std::weak_ptr<TovraInstance>> r{TovraInstance::getDefault()};
        for (const auto& i : *created) r.push_back(i);
        return r;
    }
    static std::vector<std::shared_ptr<TovraInstance>>* created;
};
std::vector<std::shared_ptr<TovraInstance>>* Arithmetic::created = nullptr;

// The output must already have its shape, since it is what the operands are broadcast to.
// Overloads are chosen by a switch because each operation is a separate member function.
void callInto(Tensor& out, Op op, const Tensor& a, const Tensor& b) {
    switch (op) {
    case Op::Add: out.add(a, b); break;
    case Op::Sub: out.sub(a, b); break;
    case Op::Mul: out.mul(a, b); break;
    case Op::Div: out.div(a, b); break;
    case Op::Max: out.max(a, b); break;
    case Op::Min: out.min(a, b); break;
    }
}

void callInPlace(Tensor& x, Op op, const Tensor& other) {
    switch (op) {
    case Op::Add: x.add(other); break;
    case Op::Sub: x.sub(other); break;
    case Op::Mul: x.mul(other); break;
    case Op::Div: x.div(other); break;
    case Op::Max: x.max(other); break;
    case Op::Min: x.min(other); break;
    }
}

TEST_F(Arithmetic, TensorFormsMatchDoubleReferenceOnEveryInstance) {
    // Declared outside the loops, so the values keep changing from case to case and instance to
    // instance while the shapes repeat.
    std::mt19937 rng(99);
    for (const auto& instance : instances()) {
        for (const Operands& c : operandTable()) {
            Tensor a(Shape(c.a), instance), b(Shape(c.b), instance);
            randomFill(a, rng);
            randomFill(b, rng);
            const std::string where = ::testing::PrintToString(c.out) + ::testing::PrintToString(c.a) +
                                      ::testing::PrintToString(c.b);
            for (Op op : kOps) {
                Tensor out(Shape(c.out), instance);
                callInto(out, op, a, b);
                ASSERT_EQ(valuesOf(out), referenceBinary(op, c.out, a, b)) << opName(op) << " into " << where;

                // In place on x of out's shape with b broadcast onto it.
                Tensor x(Shape(c.out), instance);
                randomFill(x, rng);
                // Must be computed before the call below, which overwrites x, the first operand.
                const Values expected = referenceBinary(op, c.out, x, b);
                callInPlace(x, op, b);
                ASSERT_EQ(valuesOf(x), expected) << opName(op) << " in place " << where;
            }

            // The operators work out their own result shape from the operands, which need not be
            // c.out. With out {3,4} and both operands {1,4} the result is {1,4}.
            const Sizes result = broadcastShape(c.a, c.b);
            const Tensor sum = a + b, difference = a - b, product = a * b, quotient = a / b;
            const Tensor* operators[] = {&sum, &difference, &product, &quotient};
            for (int k = 0; k < 4; ++k) {
                ASSERT_EQ(operators[k]->shape, Shape(result)) << where;
                ASSERT_EQ(valuesOf(*operators[k]), referenceBinary(kOps[k], result, a, b)) << where;
            }

            Tensor x(Shape(c.out), instance);
            randomFill(x, rng);
            Tensor y(x);
            const Values expected = referenceBinary(Op::Div, c.out, x, b);
            x /= b;
            ASSERT_EQ(valuesOf(x), expected) << where;
            // The expected value is y * a + b with a rounding to float after the product and
            // another after the sum. A fused instruction that rounds once could differ in the last
            // bit and fail the exact comparison. The list is filled before FMA overwrites y.
            Values fma(y.count);
            for (unsigned i = 0; i < y.count; ++i) {
                const float m = reference(Op::Mul, y[i], a[unsigned(broadcastOffset(c.out, c.a, i))]);
                fma[i] = reference(Op::Add, m, b[unsigned(broadcastOffset(c.out, c.b, i))]);
            }
            y.FMA(a, b);
            ASSERT_EQ(valuesOf(y), fma) << where;
        }
    }
}

TEST_F(Arithmetic, ScalarFormsMatchDoubleReferenceOnEveryInstance) {
    std::mt19937 rng(5);
    // Negative and not a whole number, so a lost sign or swapped operands changes the result. With
    // an element of 3, a - s is 4.75 but s - a is -4.75.
    const float s = -1.75f;
    for (const auto& instance : instances()) {
        for (const Operands& c : operandTable()) {
            Tensor a(Shape(c.a), instance);
            randomFill(a, rng);
            const std::string where = ::testing::PrintToString(c.out) + ::testing::PrintToString(c.a);
            for (int k = 0; k < 4; ++k) {
                const Op op = kOps[k];
                // Into an output that a broadcasts to.
                Tensor out(Shape(c.out), instance);
                if (op == Op::Add) out.add(a, s);
                if (op == Op::Sub) out.sub(a, s);
                if (op == Op::Mul) out.mul(a, s);
                if (op == Op::Div) out.div(a, s);
                // Has the size of the output, with a repeated over it. The two lists further down
                // have the size of a, because the operators and in-place forms keep its shape.
                Values expected(out.count);
                for (unsigned i = 0; i < out.count; ++i)
                    expected[i] = reference(op, a[unsigned(broadcastOffset(c.out, c.a, i))], s);
                ASSERT_EQ(valuesOf(out), expected) << opName(op) << where;

                Values tensorFirst(a.count), scalarFirst(a.count);
                for (unsigned i = 0; i < a.count; ++i) {
                    tensorFirst[i] = reference(op, a[i], s);
                    scalarFirst[i] = reference(op, s, a[i]);
                }
                const Tensor right = op == Op::Add ? a + s : op == Op::Sub ? a - s : op == Op::Mul ? a * s : a / s;
                const Tensor left = op == Op::Add ? s + a : op == Op::Sub ? s - a : op == Op::Mul ? s * a : s / a;
                ASSERT_EQ(valuesOf(right), tensorFirst) << opName(op) << where;
                ASSERT_EQ(valuesOf(left), scalarFirst) << opName(op) << where;
                ASSERT_EQ(right.shape, a.shape);
                ASSERT_EQ(left.shape, a.shape);

                // Two copies of a run side by side, x through the named methods and y through the
                // compound operators, and both must match the tensor-first results.
                Tensor x(a), y(a);
                if (op == Op::Add) { x.add(s); y += s; }
                if (op == Op::Sub) { x.sub(s); y -= s; }
                if (op == Op::Mul) { x.mul(s); y *= s; }
                if (op == Op::Div) { x.div(s); y /= s; }
                ASSERT_EQ(valuesOf(x), tensorFirst) << opName(op) << where;
                ASSERT_EQ(valuesOf(y), tensorFirst) << opName(op) << where;
            }
        }
    }
}

TEST(ArithmeticRules, OperandOrderAndScalars) {
    const auto inst = TovraInstance::getDefault();
    const Tensor t(Values{1, 3}, inst), q(Values{1, 4}, inst);
    EXPECT_EQ(valuesOf(2.0f - t), (Values{1, -1}));
    EXPECT_EQ(valuesOf(t - 2.0f), (Values{-1, 1}));
    EXPECT_EQ(valuesOf(2.0f / q), (Values{2, 0.5f}));
    EXPECT_EQ(valuesOf(q / 2.0f), (Values{0.5f, 2}));

    Tensor x(Shape::scalar(), inst), six(Shape::scalar(), inst), four(Shape::scalar(), inst);
    x.fill(4.0f);
    six.fill(6.0f);
    four.fill(4.0f);
    x += 2.5f;
    EXPECT_EQ(x[0], 6.5f);
    const Tensor tenOver = 10.0f / four;
    EXPECT_TRUE(tenOver.shape.isScalar());
    EXPECT_EQ(tenOver[0], 2.5f);
    EXPECT_EQ((six - four)[0], 2.0f);
    EXPECT_EQ((six / four)[0], 1.5f);

    // The scalar is read before anything is written.
    Tensor v(Values{2, 4, 8}, inst);
    // The argument is an element of the tensor being changed. If it were read again after the
    // first write, the divisor would turn from 2 into 1 and the result would be 1, 4, 8.
    v /= v[0];
    EXPECT_EQ(valuesOf(v), (Values{1, 2, 4}));
}

TEST(ArithmeticRules, MaxMinKeepTheFirstOperandWhenTheComparisonIsFalse) {
    const auto inst = TovraInstance::getDefault();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each special pair appears in both orders: NaN against 1 and positive against negative zero.
    // Since neither strict comparison holds for them, max and min must give the same answer, which
    // is why one loop checks both results.
    const Tensor a(Values{nan, 1, +0.0f, -0.0f, 2}, inst), b(Values{1, nan, -0.0f, +0.0f, 2}, inst);
    Tensor mx(Shape(5u), inst), mn(Shape(5u), inst);
    mx.max(a, b);
    mn.min(a, b);
    for (const Tensor* r : {&mx, &mn}) {
        EXPECT_TRUE(std::isnan((*r)[0]));
        EXPECT_EQ((*r)[1], 1.0f);
        // The two zeros compare equal, so only the sign bit shows which operand was kept.
        EXPECT_FALSE(std::signbit((*r)[2]));
        EXPECT_TRUE(std::signbit((*r)[3]));
    }
    Tensor x(a);
    x.max(b);
    EXPECT_TRUE(std::isnan(x[0]));
    EXPECT_EQ(x[1], 1.0f);
    EXPECT_FALSE(std::signbit(x[2]));
    EXPECT_TRUE(std::signbit(x[3]));
}

TEST(ArithmeticRules, DivisionByZeroFollowsIeee) {
    const auto inst = TovraInstance::getDefault();
    const Tensor t(Values{2, -3, 0}, inst);
    const Tensor byZero = t / 0.0f;
    EXPECT_EQ(byZero[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(byZero[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(byZero[2]));
    const Tensor z(Values{0.0f, -0.0f}, inst);
    // Dividing by negative zero gives negative infinity, so the sign of a zero divisor has to
    // survive.
    const Tensor reciprocal = 1.0f / z;
    EXPECT_EQ(reciprocal[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(reciprocal[1], -std::numeric_limits<float>::infinity());
}

TEST(ArithmeticRules, OperatorsRefuseShapesWithoutCommonResult) {
    const auto inst = TovraInstance::getDefault();
    const Tensor a(Shape(2, 3), inst), b(Shape(4, 3), inst);
    try {
        (void)(a + b);
        FAIL();
    } catch (const TovraBroken& e) {
        EXPECT_STREQ(e.what(), "Cannot broadcast. shape:(2,3) (stride:(3,1)) vs (4,3) (stride:(3,1))");
        EXPECT_EQ(e.errorCode(), -4);
    }
    // Size 0 is treated like any other size: it conflicts with 2, as neither is 1, but a size of 1
    // broadcasts to it and the result is empty, as the next check shows.
    EXPECT_THROW((void)(Tensor(Shape(0u), inst) * Tensor(Shape(2u), inst)), TovraBroken);
    const Tensor empty = Tensor(Shape(0, 3), inst) + Tensor(Shape(1, 3), inst);
    EXPECT_EQ(empty.shape, Shape(0, 3));
    EXPECT_EQ((Tensor(Shape(4, 1, 3), inst) - Tensor(Shape(2, 3), inst)).shape, Shape(4, 2, 3));
}

TEST(ArithmeticRules, OutputsWithoutElementsAreLeftAlone) {
    const auto inst = TovraInstance::getDefault();
    Tensor empty(inst), zero(Shape(0, 3), inst);
    const Tensor one(Values{1}, inst);
    // The one-element operands would normally broadcast, so these calls reach every form with an
    // output that has nowhere to write. They must return without throwing and must not give the
    // tensor any elements.
    empty.add(one, one);
    empty.add(one);
    empty.add(1.0f);
    empty.add(one, 1.0f);
    empty.FMA(one, one);
    zero.mul(Tensor(Shape(1, 3), inst));
    EXPECT_EQ((2.0f * zero).shape, zero.shape);
    EXPECT_FALSE(empty);
}

// Records which SIMD operation the tensor forms hand their work to.
class RecordingOps : public tovra::TensorUtil::SimdTensorOps {
public:
    std::vector<std::string> calls;
    // Ignores the operands and fills the output with 100, while the scalar form below uses 200.
    // These markers let a test see that a result really came from here and not from the element
    // loop.
    void tensorForm(const char* name, Tensor& out) {
        calls.push_back(std::string(name) + "(t)");
        out.fill(100.0f);
    }
    void scalarForm(const char* name, Tensor& out, float s) {
        // The scalar is cut to a whole number for the log, so 10.0f is recorded as "add(s=10)".
        // Tests that compare the log should use whole scalars, or 2.5 and 2 would look alike.
        calls.push_back(std::string(name) + "(s=" + std::to_string(int(s)) + ")");
        out.fill(200.0f);
    }
    void add(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("add", o); }
    void sub(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("sub", o); }
    void mul(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("mul", o); }
    void div(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("div", o); }
    void max(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("max", o); }
    void min(Tensor& o, const Tensor&, const Tensor&) override { tensorForm("min", o); }
    void add(Tensor& o, const Tensor&, float s) override { scalarForm("add", o, s); }
    void sub(Tensor& o, const Tensor&, float s) override { scalarForm("sub", o, s); }
    void mul(Tensor& o, const Tensor&, float s) override { scalarForm("mul", o, s); }
    void div(Tensor& o, const Tensor&, float s) override { scalarForm("div", o, s); }
    void max(Tensor& o, const Tensor&, float s) override { scalarForm("max", o, s); }
    void min(Tensor& o, const Tensor&, float s) override { scalarForm("min", o, s); }
    void exp(Tensor&, const Tensor&) override {}
    void log(Tensor&, const Tensor&) override {}
};

class InstanceWithOps : public TovraInstance {
public:
    // Installs the recorder after the base class is built. The test keeps its own shared pointer
    // to the same object and reads the log through it.
    explicit InstanceWithOps(std::shared_ptr<RecordingOps> ops)
        : TovraInstance(false, std::make_shared<tovra::Util::ThreadPool>(false), nullptr) {
        tensorOps = std::move(ops);
    }
};

TEST(ArithmeticEngines, TensorFormsGoToTheInstanceOperationsFirst) {
    auto ops = std::make_shared<RecordingOps>();
    const auto instance = std::make_shared<InstanceWithOps>(ops);
    const Tensor a23({{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}}, instance), row(Values{1, 2, 3}, instance),
        one(Values{7}, instance);
    Tensor ten(Shape(1, 1), instance);
    ten.fill(10.0f);

    Tensor out(Shape(2, 3), instance);
    out.add(a23, ten);  // one element in b, a as large as out: scalar form
    out.mul(a23, row);
    out.max(one, one);  // a smaller than out: tensor form
    Tensor x(a23);
    // In place, x is its own first operand and so as large as the output; with one element on the
    // other side, the call becomes the scalar form with 7.
    x.sub(one);
    x.min(row);
    x += row;
    const Tensor sum = a23 + row;
    EXPECT_EQ(ops->calls, (std::vector<std::string>{"add(s=10)", "mul(t)", "max(t)", "sub(s=7)", "min(t)",
                                                   "add(t)", "add(t)"}));
    EXPECT_EQ(sum.instance.lock(), instance);
    EXPECT_EQ(sum[0], 100.0f);

    ops->calls.clear();
    Tensor y(a23);
    y.FMA(a23, a23);  // never on the SIMD operations
    // Element 1 is 2 in all three places, so the result is 6; a marker value here would mean the
    // recorder had been used.
    EXPECT_EQ(y[1], 2.0f * 2.0f + 2.0f);
    EXPECT_TRUE(ops->calls.empty());
}

TEST(ArithmeticEngines, ScalarFormsUseTheInstanceOperationsOnlyOnFlatOperands) {
    auto ops = std::make_shared<RecordingOps>();
    const auto instance = std::make_shared<InstanceWithOps>(ops);
    const Tensor a(Values{1, 2, 3}, instance);

    Tensor out(Shape(2, 3), instance);
    out.add(a, 1.0f);  // a broadcast operand stays on the element loop
    // The three elements of a give 2, 3, 4, repeated for the second row. The recorder would have
    // left 200 throughout.
    EXPECT_EQ(valuesOf(out), (Values{2, 3, 4, 2, 3, 4}));
    Tensor flat(Shape(3u), instance);
    flat.sub(a, 2.0f);
    Tensor x(a);
    x.mul(3.0f);
    x /= 4.0f;
    const Tensor right = a + 5.0f;
    const Tensor left = 6.0f - a;  // scalar first: never on the SIMD operations
    EXPECT_EQ(valuesOf(left), (Values{5, 4, 3}));
    // Only four entries: the broadcast add and the scalar-first subtraction above must leave no
    // trace in the log.
    EXPECT_EQ(ops->calls, (std::vector<std::string>{"sub(s=2)", "mul(s=3)", "div(s=4)", "add(s=5)"}));
    EXPECT_EQ(right.instance.lock(), instance);
}

}  // namespace
