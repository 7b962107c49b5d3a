// The instance's SIMD tensor operations: broadcast plans, every operation on
// a table of shape pairs against a scalar float loop, across thread counts,
// and what the tensor library and tensor math run on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/simd/eltwise.h"
#include "core/simd/function.h"
#include "core/simd/kernel_test_support.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/simd_tensor_plan.h"
#include "util/exceptions.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using TensorUtil::Shape;
using TensorUtil::SimdTensorOps;
using Sizes = std::vector<unsigned>;

TEST(BroadcastPlan, MergesAxesThatKeepTheirLayout) {
    struct Case {
        Sizes out, a, b;
        BroadcastPlan::Axes sizes, aStrides, bStrides;
    };
    const Case cases[] = {
        {{2, 3, 4}, {2, 3, 4}, {1, 1, 4}, {6, 4}, {4, 1}, {0, 1}},
        {{2, 3}, {2, 3}, {3}, {2, 3}, {3, 1}, {0, 1}},
        {{2, 3}, {2, 1}, {1, 3}, {2, 3}, {1, 0}, {0, 1}},
        {{2, 3}, {2, 3}, {2, 1}, {2, 3}, {3, 1}, {1, 0}},
        {{2, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}, {120}, {1}, {1}},
        {{4, 1, 3, 5}, {4, 1, 3, 5}, {1, 1, 3, 5}, {4, 15}, {15, 1}, {0, 1}},
        {{1, 64, 56, 56}, {1, 64, 56, 56}, {1, 64, 1, 1}, {64, 3136}, {3136, 1}, {1, 0}},
        // nine axes that cannot merge: more than the plan keeps in place
        {{2, 2, 2, 2, 2, 2, 2, 2, 2},
         {2, 1, 2, 1, 2, 1, 2, 1, 2},
         {1, 2, 1, 2, 1, 2, 1, 2, 1},
         {2, 2, 2, 2, 2, 2, 2, 2, 2},
         {16, 0, 8, 0, 4, 0, 2, 0, 1},
         {0, 8, 0, 4, 0, 2, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const BroadcastPlan plan = make_broadcast_plan(Shape(c.out), Shape(c.a), Shape(c.b));
        EXPECT_EQ(plan.sizes, c.sizes) << ::testing::PrintToString(c.out);
        EXPECT_EQ(plan.a_strides, c.aStrides) << ::testing::PrintToString(c.out);
        EXPECT_EQ(plan.b_strides, c.bStrides) << ::testing::PrintToString(c.out);
    }
}

// Counts the kernel calls of a plan's run and the elements of each.
class CountingEltwise : public Eltwise {
public:
    void run_block(float*, const float*, const float*, int n) const override { calls.push_back({'b', n}); }
    void run_block_ea(float*, float, const float*, int n) const override { calls.push_back({'a', n}); }
    void run_block_eb(float*, const float*, float, int n) const override { calls.push_back({'s', n}); }
    mutable std::vector<std::pair<char, int>> calls;
};

TEST(BroadcastPlan, OneKernelCallPerRow) {
    struct Case {
        Sizes out, a, b;
        int begin, end;
        std::vector<std::pair<char, int>> calls;
    };
    const Case cases[] = {
        {{2, 3, 4}, {2, 3, 4}, {1, 1, 4}, 0, 24, std::vector<std::pair<char, int>>(6, {'b', 4})},
        {{2, 3}, {2, 1}, {1, 3}, 0, 6, {{'a', 3}, {'a', 3}}},
        {{2, 3}, {2, 3}, {2, 1}, 0, 6, {{'s', 3}, {'s', 3}}},
        // a range that starts and ends inside rows
        {{3, 4}, {3, 4}, {4}, 2, 9, {{'b', 2}, {'b', 4}, {'b', 1}}},
        {{}, {}, {}, 0, 1, {{'b', 1}}},
    };
    for (const Case& c : cases) {
        CountingEltwise k;
        const Shape out = c.out.empty() ? Shape::scalar() : Shape(c.out);
        const Shape a = c.a.empty() ? Shape::scalar() : Shape(c.a);
        const Shape b = c.b.empty() ? Shape::scalar() : Shape(c.b);
        const BroadcastPlan plan = make_broadcast_plan(out, a, b);
        std::vector<float> buf(64, 1.0f);
        run_broadcast_range(k, plan, buf.data(), buf.data(), buf.data(), c.begin, c.end);
        EXPECT_EQ(k.calls, c.calls) << ::testing::PrintToString(c.out);
    }
}

enum class Op { Add, Sub, Mul, Div, Max, Min };
const Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Max, Op::Min};

// The rule of the variant this processor gets.
float rule(Op op, float x, float y) {
    const bool vector = Util::CPUInfo::getInstance().avx2 || Util::CPUInfo::getInstance().sse2;
    switch (op) {
    case Op::Add: return x + y;
    case Op::Sub: return x - y;
    case Op::Mul: return x * y;
    case Op::Div: return x / y;
    case Op::Min: return vector ? (x < y ? x : y) : (y < x ? y : x);
    case Op::Max: return vector ? (x > y ? x : y) : (x < y ? y : x);
    }
    return 0;
}

void callTensor(SimdTensorOps& ops, Op op, Tensor& out, const Tensor& a, const Tensor& b) {
    switch (op) {
    case Op::Add: ops.add(out, a, b); break;
    case Op::Sub: ops.sub(out, a, b); break;
    case Op::Mul: ops.mul(out, a, b); break;
    case Op::Div: ops.div(out, a, b); break;
    case Op::Max: ops.max(out, a, b); break;
    case Op::Min: ops.min(out, a, b); break;
    }
}

void callScalar(SimdTensorOps& ops, Op op, Tensor& out, const Tensor& a, float s) {
    switch (op) {
    case Op::Add: ops.add(out, a, s); break;
    case Op::Sub: ops.sub(out, a, s); break;
    case Op::Mul: ops.mul(out, a, s); break;
    case Op::Div: ops.div(out, a, s); break;
    case Op::Max: ops.max(out, a, s); break;
    case Op::Min: ops.min(out, a, s); break;
    }
}

// The flat index in `in` of output element i, the shapes aligned at the last axis.
size_t sourceIndex(const Sizes& out, const Sizes& in, size_t i) {
    size_t index = 0, stride = 1;
    for (size_t k = 0; k < in.size(); ++k) {
        const size_t axis = in.size() - 1 - k;
        const size_t outAxis = out.size() - 1 - k;
        const size_t digit = (i / [&] {
                                 size_t s = 1;
                                 for (size_t j = outAxis + 1; j < out.size(); ++j) s *= out[j];
                                 return s;
                             }()) %
                             out[outAxis];
        if (in[axis] != 1) index += digit * stride;
        stride *= in[axis];
    }
    return index;
}

std::vector<float> reference(Op op, const Sizes& out, const Tensor& a, const Tensor& b) {
    size_t n = 1;
    for (unsigned s : out) n *= s;
    std::vector<float> r(n);
    const Sizes& as = a.shape.toVecShape();
    const Sizes& bs = b.shape.toVecShape();
    for (size_t i = 0; i < n; ++i)
        r[i] = rule(op, a.data.get()[sourceIndex(out, as, i)], b.data.get()[sourceIndex(out, bs, i)]);
    return r;
}

struct PairCase {
    Sizes out, a, b;
};

std::vector<PairCase> pairTable() {
    std::vector<PairCase> t = {
        {{2, 3}, {2, 3}, {3}},
        {{2, 3}, {2, 1}, {1, 3}},
        {{2, 3}, {2, 3}, {2, 1}},
        {{2, 3, 4}, {2, 3, 4}, {1, 1, 4}},
        {{2, 3, 4}, {1, 1, 4}, {2, 3, 4}},
        {{3, 1, 4, 2, 5}, {3, 1, 4, 2, 5}, {1, 1, 4, 1, 5}},
        {{2, 3, 1, 4, 5}, {2, 1, 1, 4, 1}, {3, 1, 1, 5}},
        {{1, 2, 3, 4, 5}, {5}, {1, 2, 3, 4, 5}},
        {{2, 3}, {3}, {2, 3}},
        {{4, 3}, {1}, {1}},
        {{0, 3}, {0, 3}, {3}},
        {{2, 0}, {2, 1}, {1, 0}},
        {{7}, {7}, {7}},
        {{1}, {1}, {1}},
    };
    // Around the size from which the work is shared (twice the least share),
    // around twice the copy-like kernels' share, and sizes that leave a
    // remainder on 3 and on 8 threads.
    const unsigned shared = 2 * unsigned(kShareArithmeticElements);
    const unsigned copyShared = 2 * unsigned(kShareCopyElements);
    for (unsigned n : {shared - 1, shared, shared + 1, shared + 8 * 16 + 5, copyShared - 1, copyShared,
                       copyShared + 1, copyShared + 8 * 16 + 5, 65535u, 65536u, 65537u, 200000u}) {
        t.push_back({{n}, {n}, {n}});
        t.push_back({{n}, {1}, {n}});
    }
    // Short rows with one scale each, just above the share size.
    t.push_back({{1, 577, 7, 7}, {1, 577, 7, 7}, {1, 577, 1, 1}});
    t.push_back({{3, 5462}, {3, 5462}, {3, 1}});
    t.push_back({{3, 5462}, {1, 5462}, {3, 5462}});
    t.push_back({{shared + 1, 1}, {shared + 1, 1}, {1, 1}});
    t.push_back({{3, 21845}, {3, 21845}, {3, 1}});
    t.push_back({{3, 21845}, {1, 21845}, {3, 21845}});
    t.push_back({{4, 16384}, {4, 16384}, {1, 16384}});
    t.push_back({{4, 4, 4096}, {4, 4, 4096}, {4, 1, 4096}});
    t.push_back({{65537, 1}, {65537, 1}, {1, 1}});
    t.push_back({{5, 40000}, {5, 40000}, {5, 1}});
    t.push_back({{2, 5, 20000}, {2, 5, 20000}, {1, 5, 1}});
    // A broadcast along each axis of a shared output.
    t.push_back({{4, 130, 257}, {4, 130, 257}, {1, 130, 257}});
    t.push_back({{4, 130, 257}, {4, 130, 257}, {4, 1, 257}});
    t.push_back({{4, 130, 257}, {4, 130, 257}, {4, 130, 1}});
    t.push_back({{4, 130, 257}, {4, 1, 1}, {1, 130, 257}});
    return t;
}

void fill(Tensor& t, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (unsigned i = 0; i < t.count; ++i) t.data.get()[i] = d(rng);
}

std::vector<float> values(const Tensor& t) { return std::vector<float>(t.data.get(), t.data.get() + t.count); }

bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (bitsOf(x[i]) != bitsOf(y[i])) return false;
    return true;
}

TEST(SimdTensorOps, EveryOperationMatchesTheScalarLoopOnEveryThreadCount) {
    const auto def = TovraInstance::getDefault();
    std::mt19937 rng(5);
    for (int threads : {1, 3, 8}) {
        auto instance = instanceWith(threads);
        auto ops = SimdTensorOps::create(instance);
        for (const PairCase& c : pairTable()) {
            const std::string where = ::testing::PrintToString(c.out) + " <- " + ::testing::PrintToString(c.a) +
                                      " , " + ::testing::PrintToString(c.b) + " on " + std::to_string(threads);
            Tensor a(Shape(c.a), def), b(Shape(c.b), def);
            fill(a, rng);
            fill(b, rng);
            for (Op op : kOps) {
                Tensor out(Shape(c.out), def);
                callTensor(*ops, op, out, a, b);
                ASSERT_TRUE(sameBits(values(out), reference(op, c.out, a, b))) << int(op) << " " << where;
                if (Shape(c.a) == Shape(c.out)) {
                    Tensor x(Shape(c.out), a);
                    callTensor(*ops, op, x, x, b);
                    ASSERT_TRUE(sameBits(values(x), reference(op, c.out, a, b))) << int(op) << " in place " << where;
                }
                if (Shape(c.b) == Shape(c.out)) {
                    Tensor y(Shape(c.out), b);
                    callTensor(*ops, op, y, a, y);
                    ASSERT_TRUE(sameBits(values(y), reference(op, c.out, a, b))) << int(op) << " in place on b " << where;
                }
                if (Shape(c.a) == Shape(c.out)) {
                    const float s = 1.5f;
                    Tensor o(Shape(c.out), def);
                    callScalar(*ops, op, o, a, s);
                    Tensor sb(Shape({1}), def);
                    sb.data.get()[0] = s;
                    ASSERT_TRUE(sameBits(values(o), reference(op, c.out, a, sb))) << int(op) << " scalar " << where;
                    callScalar(*ops, op, a, a, s);  // in place; a keeps its new values for the next operation
                    ASSERT_TRUE(sameBits(values(a), values(o))) << int(op) << " scalar in place " << where;
                }
            }
        }
    }
}

TEST(SimdTensorOps, ExpAndLogAreTheKernelsOverRangesOnEveryThreadCount) {
    const auto def = TovraInstance::getDefault();
    std::mt19937 rng(8);
    const FunctionPtr e = create_exp(def), l = create_log(def);
    for (unsigned n : {0u, 1u, 5u, 1023u, 1024u, 1025u, 5000u, 16383u, 16384u, 16385u, 65537u}) {
        Tensor in(Shape({n}), def);
        fill(in, rng);
        for (unsigned i = 0; i < n; ++i) in.data.get()[i] = std::fabs(in.data.get()[i]) + 1e-3f;
        // The whole run in one kernel call, which the blocks must reproduce.
        std::vector<float> wantE(n), wantL(n);
        e->run(wantE.data(), in.data.get(), static_cast<int>(n));
        l->run(wantL.data(), in.data.get(), static_cast<int>(n));
        for (int threads : {1, 3, 8}) {
            auto instance = instanceWith(threads);
            auto ops = SimdTensorOps::create(instance);
            Tensor out(Shape({n}), def);
            ops->exp(out, in);
            ASSERT_TRUE(sameBits(values(out), wantE)) << n << " on " << threads;
            ops->log(out, in);
            ASSERT_TRUE(sameBits(values(out), wantL)) << n << " on " << threads;
            Tensor x(Shape({n}), in);
            ops->exp(x, x);
            ASSERT_TRUE(sameBits(values(x), wantE)) << n << " in place on " << threads;
        }
    }
}

TEST(SimdTensorOps, AGonePoolIsAnInvalidStateBeforeAnythingIsWritten) {
    const auto def = TovraInstance::getDefault();
    std::shared_ptr<SimdTensorOps> ops;
    {
        auto instance = TovraInstance::create();
        ops = SimdTensorOps::create(instance);
    }
    Tensor a(Sizes{70000}, 2.0f, def), out(Sizes{70000}, 7.0f, def);
    try {
        ops->add(out, a, a);
        FAIL() << "no exception";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -7);
    }
    EXPECT_THROW(ops->exp(out, a), Util::Exceptions::TovraException);
    EXPECT_THROW(ops->mul(out, a, 3.0f), Util::Exceptions::TovraException);
    for (unsigned i = 0; i < out.count; ++i) ASSERT_EQ(out.data.get()[i], 7.0f);
}

TEST(SimdTensorOps, CreatedInstancesHaveThemAndTheDefaultHasNone) {
    auto instance = TovraInstance::create();
    EXPECT_TRUE(instance->getTensorOps().lock());
    EXPECT_FALSE(TovraInstance::getDefault().lock()->getTensorOps().lock());
}

// The tensor library on a created instance (SIMD) and on the default one
// (element loop): equal bits for ordered values, min and max included.
TEST(SimdTensorOps, TensorLibraryAgreesAcrossInstances) {
    auto created = instanceWith(3);
    const auto def = TovraInstance::getDefault();
    std::mt19937 rng(3);
    const std::vector<PairCase> cases = {{{2, 3}, {2, 3}, {3}},          {{2, 3}, {2, 1}, {1, 3}},
                                         {{4, 5, 6}, {4, 5, 6}, {1}},    {{100000}, {100000}, {100000}},
                                         {{3, 4, 5}, {1, 4, 1}, {3, 1, 5}}};
    for (const PairCase& c : cases) {
        Tensor a0(Shape(c.a), def), b0(Shape(c.b), def);
        fill(a0, rng);
        fill(b0, rng);
        Tensor a1(Shape(c.a), a0.data.get(), a0.count, created), b1(Shape(c.b), b0.data.get(), b0.count, created);
        for (int op = 0; op < 6; ++op) {
            Tensor o0(Shape(c.out), def), o1(Shape(c.out), created);
            auto apply = [op](Tensor& o, const Tensor& a, const Tensor& b) {
                switch (op) {
                case 0: o.add(a, b); break;
                case 1: o.sub(a, b); break;
                case 2: o.mul(a, b); break;
                case 3: o.div(a, b); break;
                case 4: o.max(a, b); break;
                default: o.min(a, b); break;
                }
            };
            apply(o0, a0, b0);
            apply(o1, a1, b1);
            ASSERT_TRUE(sameBits(values(o0), values(o1))) << op << " " << ::testing::PrintToString(c.out);
        }
    }
}

// Exp and Log on a created instance give the IEEE special values, as the
// default instance's C library does. (Subnormals differ by design: the vector
// logarithm takes them as zero.)
TEST(SimdTensorOps, TensorMathExpLogSpecialValuesMatchTheDefaultInstance) {
    auto created = instanceWith(2);
    const auto def = TovraInstance::getDefault();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -0.0f, -1.0f,
                                   -0.5f, 100.0f, -120.0f, 89.0f, -104.0f, 1.0f, 2.0f};
    Tensor t0(Shape({unsigned(in.size())}), in.data(), unsigned(in.size()), def);
    Tensor t1(Shape({unsigned(in.size())}), in.data(), unsigned(in.size()), created);
    for (bool isLog : {false, true}) {
        Tensor o0(t0.shape, def), o1(t1.shape, created);
        if (isLog) {
            TensorMath::log(o0, t0);
            TensorMath::log(o1, t1);
        } else {
            TensorMath::exp(o0, t0);
            TensorMath::exp(o1, t1);
        }
        for (size_t i = 0; i < in.size(); ++i) {
            const float want = o0.data.get()[i], got = o1.data.get()[i];
            if (std::isnan(want) || std::isinf(want))
                EXPECT_TRUE(sameFloat(got, want)) << (isLog ? "log(" : "exp(") << in[i] << ") = " << got;
            else
                EXPECT_NEAR(got, want, 1e-5 * std::max(1.0f, std::fabs(want))) << in[i];
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
