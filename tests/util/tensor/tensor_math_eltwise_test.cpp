/*
 * Checks the element-wise functions and the reductions of TensorMath down to signed zeros, NaN and
 * infinities. The calls under test are reached through names that apply resolves, through tables
 * of lambdas run in a loop, or directly, and sameFloat does the comparison where the sign of zero
 * or NaN matters. Most cases are small and run on the default instance; the large one uses its own
 * instance with four threads. Further tests fix how broadcasts, empty tensors, ties and wrong
 * ranks are treated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Same value, the sign of zero and NaN included.
::testing::AssertionResult sameFloat(float got, float want) {
    // -0.0 == 0.0 holds, so the sign bits are compared as well. NaN equals nothing, itself
    // included, so any NaN is accepted where one is wanted, whatever its sign.
    if (std::isnan(want) ? std::isnan(got) : (got == want && std::signbit(got) == std::signbit(want)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

struct ValueCase {
    // Key that apply turns into a call; it stands for the parameter too, so "pow3" is the third
    // power.
    const char* function;
    float x;
    // The single-precision result, not the exact one. Sigmoid at -100 is wanted as 0, though it is
    // about 4e-44, because exp(100) overflows a float to infinity and 1 / infinity is 0.
    float want;
};

// Values written as the single-precision formulas give them.
const ValueCase kValues[] = {
    {"relu", -0.0f, -0.0f},          {"relu", -2.0f, 0.0f},         {"relu", kNaN, kNaN},
    {"relu", 3.5f, 3.5f},            {"prelu", -2.0f, -0.5f},       {"prelu", -0.0f, -0.0f},
    {"prelu", kNaN, kNaN},           {"elu", -kInf, -1.5f},         {"elu", 3.0f, 3.0f},
    {"elu", -0.0f, -0.0f},           {"sigmoid", 0.0f, 0.5f},       {"sigmoid", -100.0f, 0.0f},
    {"sigmoid", 100.0f, 1.0f},       {"sigmoid", kNaN, kNaN},       {"sqrt", -1.0f, kNaN},
    {"sqrt", -0.0f, -0.0f},          {"sqrt", kInf, kInf},          {"sqrt", 2.25f, 1.5f},
    {"pow0", kNaN, 1.0f},            {"pow0", 0.0f, 1.0f},          {"pow3", -2.0f, -8.0f},
    {"pow3", 1e20f, kInf},           {"log", 0.0f, -kInf},          {"log", -1.0f, kNaN},
    {"exp", 0.0f, 1.0f},             {"exp", -kInf, 0.0f},          {"tanh", -0.0f, -0.0f},
    {"tanh", 20.0f, 1.0f},
};

void apply(const std::string& fn, Tensor& out, const Tensor& in) {
    if (fn == "relu") TensorMath::relu(out, in);
    else if (fn == "prelu") TensorMath::parametricRelu(out, in, 0.25f);
    else if (fn == "elu") TensorMath::elu(out, in, 1.5f);
    else if (fn == "sigmoid") TensorMath::sigmoid(out, in);
    else if (fn == "sqrt") TensorMath::sqrt(out, in);
    else if (fn == "pow0") TensorMath::pow(out, in, 0);
    else if (fn == "pow3") TensorMath::pow(out, in, 3);
    else if (fn == "log") TensorMath::log(out, in);
    else if (fn == "exp") TensorMath::exp(out, in);
    else if (fn == "tanh") TensorMath::tanh(out, in);
    else FAIL() << fn;
}

TEST(ElementWise, SpecialValuesFollowTheFloatFormulas) {
    // Both tensors on the default instance: exp and log take the plain path.
    const auto def = TovraInstance::getDefault();
    for (const ValueCase& c : kValues) {
        const Tensor in({c.x}, def);
        Tensor out(Shape({1}), def);
        apply(c.function, out, in);
        EXPECT_TRUE(sameFloat(out[0], c.want)) << c.function << "(" << c.x << ")";
    }
}

TEST(ElementWise, InPlaceAndAllocatingFormsMatchOutOfPlace) {
    const auto def = TovraInstance::getDefault();
    const std::vector<float> xs = {-3.0f, -0.5f, -0.0f, 0.0f, 0.25f, 2.0f, kNaN};
    const Tensor in(xs, def);
    struct Pair {
        const char* name;
        std::function<void(Tensor&, const Tensor&)> outOfPlace;
        std::function<void(Tensor&)> inPlace;
    };
    const Pair pairs[] = {
        {"sigmoid", [](Tensor& o, const Tensor& i) { TensorMath::sigmoid(o, i); }, [](Tensor& t) { TensorMath::sigmoid(t); }},
        {"relu", [](Tensor& o, const Tensor& i) { TensorMath::relu(o, i); }, [](Tensor& t) { TensorMath::relu(t); }},
        {"prelu", [](Tensor& o, const Tensor& i) { TensorMath::parametricRelu(o, i, -2.0f); },
         [](Tensor& t) { TensorMath::parametricRelu(t, -2.0f); }},
        {"elu", [](Tensor& o, const Tensor& i) { TensorMath::elu(o, i, 0.5f); }, [](Tensor& t) { TensorMath::elu(t, 0.5f); }},
        {"tanh", [](Tensor& o, const Tensor& i) { TensorMath::tanh(o, i); }, [](Tensor& t) { TensorMath::tanh(t); }},
    };
    for (const Pair& p : pairs) {
        Tensor out(Shape({unsigned(xs.size())}), def);
        p.outOfPlace(out, in);
        // A fresh tensor for each pair, as the in-place call overwrites it; the out-of-place
        // result serves as the reference.
        Tensor t(xs, def);
        p.inPlace(t);
        for (unsigned i = 0; i < xs.size(); ++i) EXPECT_TRUE(sameFloat(t[i], out[i])) << p.name << " " << i;
    }
    const Tensor r = TensorMath::sqrt(in);
    const Tensor q = TensorMath::pow(in, 2);
    EXPECT_EQ(r.shape, in.shape);
    for (unsigned i = 0; i < xs.size(); ++i) {
        // sqrt keeps -0.0 while the square of -0.0 is +0.0, and negative inputs give NaN under
        // sqrt, so plain equality would not do.
        EXPECT_TRUE(sameFloat(r[i], sqrtf(xs[i]))) << i;
        EXPECT_TRUE(sameFloat(q[i], powf(xs[i], 2.0f))) << i;
    }
}

TEST(ElementWise, InputBroadcastsToTheOutputShape) {
    const auto def = TovraInstance::getDefault();
    const Tensor row({{-1.0f, 4.0f, 9.0f}}, def);  // (1, 3)
    const Tensor flat({-1.0f, 4.0f, 9.0f}, def);   // (3)
    for (const Tensor* in : {&row, &flat}) {
        Tensor out(Shape({4, 3}), def);
        TensorMath::relu(out, *in);
        // Element i takes column i % 3 of the input: out[7] comes from column 1 and is 4, while
        // column 0 gives 0 in each row.
        for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(out[i], (*in)[i % 3] < 0 ? 0.0f : (*in)[i % 3]) << i;
    }
}

// An output without elements is left as it is whatever the input: an input
// that could not broadcast onto it, on the default instance and on one with
// tensor operations, for every function and the in-place forms.
TEST(ElementWise, OutputWithoutElementsIsLeftAloneWhateverTheInput) {
    using Out = std::function<void(Tensor&, const Tensor&)>;
    using InPlace = std::function<void(Tensor&)>;
    const std::vector<std::pair<const char*, Out>> outOfPlace = {
        {"sigmoid", [](Tensor& o, const Tensor& i) { TensorMath::sigmoid(o, i); }},
        {"relu", [](Tensor& o, const Tensor& i) { TensorMath::relu(o, i); }},
        {"parametricRelu", [](Tensor& o, const Tensor& i) { TensorMath::parametricRelu(o, i, 0.5f); }},
        {"elu", [](Tensor& o, const Tensor& i) { TensorMath::elu(o, i, 1.0f); }},
        {"exp", [](Tensor& o, const Tensor& i) { TensorMath::exp(o, i); }},
        {"log", [](Tensor& o, const Tensor& i) { TensorMath::log(o, i); }},
        {"sqrt", [](Tensor& o, const Tensor& i) { TensorMath::sqrt(o, i); }},
        {"pow", [](Tensor& o, const Tensor& i) { TensorMath::pow(o, i, 3); }},
        {"tanh", [](Tensor& o, const Tensor& i) { TensorMath::tanh(o, i); }},
    };
    const std::vector<std::pair<const char*, InPlace>> inPlace = {
        {"sigmoid", [](Tensor& t) { TensorMath::sigmoid(t); }},
        {"relu", [](Tensor& t) { TensorMath::relu(t); }},
        {"parametricRelu", [](Tensor& t) { TensorMath::parametricRelu(t, 0.5f); }},
        {"elu", [](Tensor& t) { TensorMath::elu(t, 1.0f); }},
        {"tanh", [](Tensor& t) { TensorMath::tanh(t); }},
    };
    // Held here because the list below keeps only weak pointers; without this owner the created
    // instance would be gone before the loop.
    const std::shared_ptr<TovraInstance> created = TovraInstance::create();
    const std::vector<std::weak_ptr<TovraInstance>> instances = {TovraInstance::getDefault(), created};
    for (const std::weak_ptr<TovraInstance>& inst : instances) {
        const Tensor in(Shape({5}), std::vector<float>{1, 2, 3, 4, 5}.data(), 5, inst);
        // One axis of size 0 is enough to make the count 0, and five elements fit none of these
        // shapes.
        for (const Shape& shape : {Shape({0, 3}), Shape({2, 0}), Shape({0})}) {
            for (const auto& f : outOfPlace) {
                SCOPED_TRACE(std::string(f.first) + " into " + shape.toString());
                Tensor out(shape, inst);
                EXPECT_NO_THROW(f.second(out, in));
                EXPECT_EQ(out.shape, shape);
                EXPECT_EQ(out.count, 0u);
            }
            for (const auto& f : inPlace) {
                SCOPED_TRACE(std::string(f.first) + " in place on " + shape.toString());
                Tensor t(shape, inst);
                EXPECT_NO_THROW(f.second(t));
                EXPECT_EQ(t.shape, shape);
            }
        }
    }
}

TEST(ElementWise, ScalarOutputTakesTheFirstElement) {
    const auto def = TovraInstance::getDefault();
    const Tensor in({4.0f, 9.0f}, def);
    Tensor scalar(Shape::scalar(), def);
    // The output keeps its single element: sqrt(4) = 2 is stored and the 9 is ignored.
    TensorMath::sqrt(scalar, in);
    EXPECT_EQ(scalar[0], 2.0f);
}

TEST(ElementWise, LargeTensorsOnAPoolMatchTheFormulaEverywhere) {
    const auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(4);
    // 65537 and 300001 are not multiples of the four threads, so equal shares cannot cover them.
    for (unsigned n : {65536u, 65537u, 300001u}) {
        Tensor in(Shape({n}), inst);
        for (unsigned i = 0; i < n; ++i) in[i] = float(int(i % 1000) - 500) * 0.01f;
        Tensor out(Shape({n}), inst);
        // An element that no task writes stays NaN and fails below, as no wanted value is NaN.
        out.fill(kNaN);
        TensorMath::elu(out, in, 2.0f);
        for (unsigned i = 0; i < n; ++i) {
            const float x = in[i];
            ASSERT_TRUE(sameFloat(out[i], x < 0 ? (expf(x) - 1.0f) * 2.0f : x)) << n << " " << i;
        }
        // A created instance computes exp with the vector kernel, within 8e-6 relative.
        TensorMath::exp(out, in);
        // The bound scales with the result: about 5.4e-8 at x = -5, where exp is 0.0067, and about
        // 1.2e-3 at 4.99, where it is 147.
        for (unsigned i = 0; i < n; ++i) ASSERT_NEAR(out[i], std::exp(double(in[i])), 8e-6 * std::exp(double(in[i])));
    }
}

TEST(Reductions, SumAddsInIndexOrderInSinglePrecision) {
    const auto def = TovraInstance::getDefault();
    EXPECT_TRUE(sameFloat(TensorMath::sum(Tensor(def)), 0.0f));
    // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and the sum is 0. On the next
    // line the large values cancel first and the 1 survives, so summing in double precision or
    // from the end would fail one of the two.
    EXPECT_EQ(TensorMath::sum(Tensor({1e8f, 1.0f, -1e8f}, def)), 0.0f);
    EXPECT_EQ(TensorMath::sum(Tensor({1e8f, -1e8f, 1.0f}, def)), 1.0f);
    EXPECT_EQ(TensorMath::sum(Tensor({{1.0f, 2.0f}, {3.0f, 4.5f}}, def)), 10.5f);
}

TEST(Reductions, MaxAndArgMaxKeepTheFirstAndSkipLaterNaN) {
    const auto def = TovraInstance::getDefault();
    struct Case {
        std::vector<float> v;
        float max, argMax;
    };
    const Case cases[] = {
        {{kNaN, 1.0f}, kNaN, 0.0f}, {{1.0f, kNaN, 3.0f}, 3.0f, 2.0f}, {{2.0f, 2.0f}, 2.0f, 0.0f},
        {{3.0f, 7.0f, 7.0f}, 7.0f, 1.0f}, {{5.0f}, 5.0f, 0.0f}, {{-4.0f, -1.0f, -9.0f}, -1.0f, 1.0f},
    };
    // The wanted results are those of a scan that moves on only to a strictly greater element. A
    // leading NaN stays, since nothing compares greater than it, and of equal maxima the first
    // wins: {3, 7, 7} gives index 1.
    for (const Case& c : cases) {
        const Tensor t(c.v, def);
        EXPECT_TRUE(sameFloat(TensorMath::max(t), c.max));
        EXPECT_EQ(TensorMath::argMax1D(t), c.argMax);
    }
    // An empty tensor yields 0, the same value as a maximum in first place, so callers must check
    // the count to tell them apart.
    Tensor none(Shape({0}), def);
    EXPECT_EQ(TensorMath::argMax1D(none), 0.0f);
}

TEST(Reductions, ArgMaxRefusesOtherRanks) {
    const auto def = TovraInstance::getDefault();
    const Tensor m({{1.0f, 2.0f}}, def);
    try {
        TensorMath::argMax1D(m);
        FAIL() << "no error";
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.what(), "Tensor has unexpected rank. (expected: 1)");
    }
}

}  // namespace
