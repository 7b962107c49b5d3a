// The einsum kernel of every instruction set on index tables built as the
// einsum layer builds them: against a float loop in the kernel's summation
// order (bit for bit) and a double loop, across variants and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/graph/blob.h"
#include "core/simd/einsum.h"
#include "core/simd/kernel_test_support.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using TensorUtil::Shape;
using Sizes = std::vector<unsigned>;
using Axis = EinsumLayer::EinsumInputAxis;

// An equation as tables: subscript sizes, per input the subscript of each
// axis (and its extent, 1 where broadcast), the output's subscripts.
struct Equation {
    const char* name;
    // A subscript's position in this list is its number. inputSubscripts and output hold such
    // numbers, and a subscript missing from output is summed.
    std::vector<uint32_t> sizes;
    std::vector<std::vector<uint32_t>> inputSubscripts;
    // Runs parallel to inputSubscripts, axis by axis; an extent may differ from its subscript's
    // size only by being 1.
    std::vector<Sizes> inputShapes;
    std::vector<uint32_t> output;
};

// The order of sizes does more than number the subscripts, because reference() sums in it. In
// ij,jk,kl->il each of the 4 * 17 = 68 outputs adds 6 * 5 = 30 products, with k running fastest.
std::vector<Equation> equations() {
    return {
        {"ii->", {37}, {{0, 0}}, {{37, 37}}, {}},
        {"ii->i", {37}, {{0, 0}}, {{37, 37}}, {0}},
        {"ij->ji", {5, 19}, {{0, 1}}, {{5, 19}}, {1, 0}},
        {"i,i->", {1000}, {{0}, {0}}, {{1000}, {1000}}, {}},
        {"ij->i", {53, 29}, {{0, 1}}, {{53, 29}}, {0}},
        // bij,bjk->bik with the first input's batch axis broadcast
        {"bij,bjk->bik", {3, 7, 5, 9}, {{0, 1, 2}, {0, 2, 3}}, {{1, 7, 5}, {3, 5, 9}}, {0, 1, 3}},
        // ...ii->...i with an ellipsis of one axis (first in the table)
        {"...ii->...i", {6, 11}, {{0, 1, 1}}, {{6, 11, 11}}, {0, 1}},
        {"ij,jk,kl->il", {4, 6, 5, 17}, {{0, 1}, {1, 2}, {2, 3}}, {{4, 6}, {6, 5}, {5, 17}}, {0, 3}},
        {"ij,j->ij", {13, 3}, {{0, 1}, {1}}, {{13, 3}, {3}}, {0, 1}},
    };
}

struct Problem {
    Einsum::Subscripts subscripts;
    Einsum::InputAxes axes;
    std::vector<std::shared_ptr<const Blob>> inputs;
    // The same numbers as in the input blobs, kept apart so that reference() can index plain
    // vectors.
    std::vector<std::vector<float>> values;
    Sizes outShape;
};

// The generator is taken by reference, so consecutive equations draw from one sequence and a
// case's values depend on the cases before it.
Problem makeProblem(const Equation& eq, std::mt19937& rng) {
    Problem p;
    // All subscripts get the same letter, so only their position in the table tells them apart.
    for (uint32_t s : eq.sizes) p.subscripts.push_back({s, 1, 'a'});
    const auto def = TovraInstance::getDefault();
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (size_t i = 0; i < eq.inputShapes.size(); ++i) {
        std::vector<Axis> axes;
        for (size_t j = 0; j < eq.inputSubscripts[i].size(); ++j) {
            const uint32_t s = eq.inputSubscripts[i][j];
            // An extent of 1 counts as broadcast only if the subscript itself is larger: the batch
            // axis of 1 against size 3 sets the flag, while a subscript of size 1 would not.
            axes.push_back({s, eq.inputShapes[i][j] == 1 && eq.sizes[s] != 1});
        }
        p.axes.push_back(axes);
        auto blob = std::make_shared<Blob>("in" + std::to_string(i), def);
        Tensor t(Shape(eq.inputShapes[i]), def);
        std::vector<float> v(t.count);
        for (auto& x : v) x = d(rng);
        std::copy(v.begin(), v.end(), t.data.get());
        blob->setShape(t.shape);
        blob->setTensor(t);
        p.inputs.push_back(blob);
        p.values.push_back(v);
    }
    // Stays empty when every subscript is summed; runEinsum() then uses a scalar shape.
    for (uint32_t s : eq.output) p.outShape.push_back(eq.sizes[s]);
    return p;
}

// A direct loop over all coordinates: output last-axis fastest, summed
// subscripts in table order, last fastest; product from the first input.
template <class T>
std::vector<T> reference(const Equation& eq, const Problem& p) {
    const size_t nsub = eq.sizes.size();
    std::vector<uint32_t> summed;
    // Gives ascending subscript numbers, whatever order the inputs use them in. This fixes the
    // order of the float additions, on which the bit-for-bit comparison rests.
    for (uint32_t s = 0; s < nsub; ++s)
        if (std::find(eq.output.begin(), eq.output.end(), s) == eq.output.end()) summed.push_back(s);
    // Both counts start at 1, so an empty output list still gives one element, and an equation
    // that sums nothing, such as ij->ji, still makes one pass over the product.
    size_t outCount = 1;
    for (uint32_t s : eq.output) outCount *= eq.sizes[s];
    size_t sumCount = 1;
    for (uint32_t s : summed) sumCount *= eq.sizes[s];
    std::vector<T> out(outCount);
    std::vector<size_t> coord(nsub);
    for (size_t o = 0; o < outCount; ++o) {
        size_t rest = o;
        // Splits the flat output index into coordinates from the last axis back. For ij->ji with
        // sizes 5 and 19, o = 7 gives i = 7 % 5 = 2 and then j = 1, so out[7] is the input at 2 *
        // 19 + 1 = 39.
        for (size_t k = eq.output.size(); k-- > 0;) {
            coord[eq.output[k]] = rest % eq.sizes[eq.output[k]];
            rest /= eq.sizes[eq.output[k]];
        }
        T acc = 0;
        for (size_t t = 0; t < sumCount; ++t) {
            size_t r = t;
            for (size_t k = summed.size(); k-- > 0;) {
                coord[summed[k]] = r % eq.sizes[summed[k]];
                r /= eq.sizes[summed[k]];
            }
            T product = 1;
            for (size_t i = 0; i < p.inputs.size(); ++i) {
                const Sizes& shape = eq.inputShapes[i];
                size_t index = 0;
                // Row-major index, one axis at a time. A repeated subscript walks the diagonal: i
                // = 4 in a 37 by 37 input gives 4 * 37 + 4 = 152. An axis of extent 1 adds
                // nothing, so all batches read the same values.
                for (size_t j = 0; j < shape.size(); ++j)
                    index = index * shape[j] + (shape[j] == 1 ? 0 : coord[eq.inputSubscripts[i][j]]);
                product = product * T(p.values[i][index]);
            }
            acc = acc + product;
        }
        out[o] = acc;
    }
    return out;
}

EinsumPtr makeEinsum(int lanes) {
    using namespace EinsumInternal;
    return lanes == 16 ? create_einsum_avx512() : lanes == 8 ? create_einsum_avx2() : create_einsum_nosimd();
}

bool laneRuns(int lanes) {
    const auto& cpu = Util::CPUInfo::getInstance();
    return lanes == 16 ? cpu.avx512 : lanes == 8 ? cpu.avx2 : true;
}

std::vector<float> runEinsum(const EinsumPtr& k, const std::shared_ptr<TovraInstance>& instance, const Problem& p,
                             const std::vector<uint32_t>& output) {
    auto out = std::make_shared<Blob>("out", instance);
    out->setShape(p.outShape.empty() ? Shape::scalar() : Shape(p.outShape));
    Tensor& t = out->toTensor();
    // A filler value in every element makes one that the kernel skips, or adds to without
    // clearing, show up as a mismatch.
    std::fill(t.data.get(), t.data.get() + t.count, -7.0f);
    k->compute(instance, {out}, p.inputs, p.subscripts, p.axes, output);
    const Tensor& r = out->toTensor();
    return std::vector<float>(r.data.get(), r.data.get() + r.count);
}

class EinsumKernel : public ::testing::TestWithParam<int> {
protected:
    // A skip raised here keeps the test body from running, so no kernel executes instructions the
    // processor lacks. One lane always passes, which is why the message has only two names.
    void SetUp() override {
        if (!laneRuns(GetParam()))
            GTEST_SKIP() << (GetParam() == 16 ? "AVX-512" : "AVX2") << " is not available on this processor";
    }
};

TEST_P(EinsumKernel, MatchesTheFloatLoopBitForBitOnEveryThreadCount) {
    std::mt19937 rng(12);
    for (const Equation& eq : equations()) {
        const Problem p = makeProblem(eq, rng);
        const std::vector<float> want = reference<float>(eq, p);
        const std::vector<double> exact = reference<double>(eq, p);
        // The expected values are computed once, outside this loop, so splitting the work among
        // threads must not change the order in which any element is summed. The scalar equations
        // have fewer outputs than threads.
        for (int threads : {1, 3, 8}) {
            auto instance = instanceWith(threads);
            const std::vector<float> got = runEinsum(makeEinsum(GetParam()), instance, p, eq.output);
            ASSERT_EQ(got.size(), want.size()) << eq.name;
            // Comparing bits also tells -0 from +0. The check against double allows 0.001 plus a
            // millionth of the exact value.
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << eq.name << " on " << threads << " at " << i;
                // float against double: K terms of rounding
                ASSERT_NEAR(got[i], exact[i], 1e-6 * 1000 + 1e-6 * std::fabs(exact[i])) << eq.name;
            }
        }
    }
}

TEST_P(EinsumKernel, RefusesARepeatedOutputSubscript) {
    std::mt19937 rng(1);
    const Equation eq{"ij->ii", {4, 4}, {{0, 1}}, {{4, 4}}, {0, 0}};
    const Problem p = makeProblem(eq, rng);
    auto instance = instanceWith(2);
    auto out = std::make_shared<Blob>("out", instance);
    // The shape agrees with the sizes of the repeated subscript, so a shape mismatch can't be what
    // raises the error.
    out->setShape(Shape({4, 4}));
    try {
        makeEinsum(GetParam())->compute(instance, {out}, p.inputs, p.subscripts, p.axes, {0, 0});
        FAIL() << "no exception";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -10);
    }
}

TEST_P(EinsumKernel, AnEmptyInputFailsAndLeavesTheOutput) {
    auto instance = instanceWith(2);
    Problem p;
    p.subscripts = {{0, 1, 'i'}, {3, 1, 'j'}};
    p.axes = {{{0, false}, {1, false}}};
    auto in = std::make_shared<Blob>("in", instance);
    in->setShape(Shape({0, 3}));
    p.inputs.push_back(in);
    auto out = std::make_shared<Blob>("out", instance);
    out->setShape(Shape({3}));
    Tensor& t = out->toTensor();
    std::fill(t.data.get(), t.data.get() + 3, 5.0f);
    // Subscript i has size 0, so each output would be a sum of no terms. The kernel must throw
    // instead of storing zeros, and must do so before its first write, since the fives are checked
    // afterwards.
    EXPECT_THROW(makeEinsum(GetParam())->compute(instance, {out}, p.inputs, p.subscripts, p.axes, {1}),
                 Util::Exceptions::TovraException);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out->toTensor().data.get()[i], 5.0f);
}

std::string lanesName(const ::testing::TestParamInfo<int>& info) {
    return info.param == 16 ? "avx512" : info.param == 8 ? "avx2" : "nosimd";
}
INSTANTIATE_TEST_SUITE_P(Isa, EinsumKernel, ::testing::Values(16, 8, 1), lanesName);

TEST(EinsumChoice, FollowsTheFlags) {
    using namespace CpuFeature;
    using namespace EinsumInternal;
    const int sse2 = kSSE | kSSE2 | kOSXMM;
    const int avx2 = sse2 | kAVX | kAVX2 | kOSYMM;
    // Each mask contains the one before it. FMA appears only here, so the AVX2 row expects the
    // AVX2 kernel without it.
    const int avx512 = avx2 | kFMA | kAVX512F | kAVX512DQ | kAVX512BW | kAVX512VL | kOSZMM;
    struct Case {
        int mask;
        EinsumCreator want;
    };
    const Case cases[] = {{avx512, create_einsum_avx512}, {avx2, create_einsum_avx2},
                          {sse2, create_einsum_nosimd},   {0, create_einsum_nosimd}};
    for (const Case& c : cases) {
        // The choice is made from a CPUInfo built from the mask, and the kernels are created but
        // not run, so all rows can be checked on any processor.
        const EinsumPtr k = pick_einsum(Util::CPUInfo(c.mask, false), create_einsum_avx512, create_einsum_avx2,
                                        create_einsum_sse2, create_einsum_neon, create_einsum_nosimd);
        const EinsumPtr w = c.want();
        // The two kernels are separate objects, so their dynamic types are compared and not their
        // pointers.
        EXPECT_TRUE(typeid(*k) == typeid(*w)) << std::hex << c.mask;
    }
    // The SSE2 creator yields no kernel, which is why the mask with only SSE2 flags expects the
    // portable one.
    EXPECT_FALSE(create_einsum_sse2());
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
