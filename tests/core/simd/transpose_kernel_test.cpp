// The transpose kernel of every instruction set against a direct index loop:
// shape reduction, random permutations, both paths and their thresholds,
// bits moved unchanged and nothing written past the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/simd/kernel_test_support.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using TensorUtil::Shape;
using Sizes = std::vector<unsigned>;

TEST(TransposeShape, ReducesSizeOneAxesAndMergesRuns) {
    struct Case {
        Sizes sizes, perm;
        Sizes outSizes, inSizes, order;
    };
    const Case cases[] = {
        {{1, 3, 4, 5}, {0, 2, 3, 1}, {20, 3}, {3, 20}, {1, 0}},
        {{2, 1, 3}, {2, 1, 0}, {3, 2}, {2, 3}, {1, 0}},
        {{2, 3, 4}, {0, 1, 2}, {24}, {24}, {0}},
        {{1, 1, 1}, {2, 0, 1}, {}, {}, {}},
        {{}, {}, {}, {}, {}},
        {{2, 0, 3}, {2, 1, 0}, {3, 0, 2}, {2, 0, 3}, {2, 1, 0}},
        {{2, 3, 4, 5}, {0, 3, 1, 2}, {2, 5, 12}, {2, 12, 5}, {0, 2, 1}},
    };
    for (const Case& c : cases) {
        Sizes outSizes, inSizes, order;
        Transpose::calc_opt_shape(outSizes, inSizes, order, c.sizes, c.perm, unsigned(c.sizes.size()));
        EXPECT_EQ(outSizes, c.outSizes) << ::testing::PrintToString(c.sizes);
        EXPECT_EQ(inSizes, c.inSizes) << ::testing::PrintToString(c.sizes);
        EXPECT_EQ(order, c.order) << ::testing::PrintToString(c.sizes);
    }
}

TransposePtr makeKernel(Isa isa, const std::weak_ptr<TovraInstance>& instance, const Sizes& outSizes,
                        const Sizes& inSizes, const Sizes& perm) {
    using namespace TransposeInternal;
    const Shape out = outSizes.empty() ? Shape::scalar() : Shape(outSizes);
    const Shape in = inSizes.empty() ? Shape::scalar() : Shape(inSizes);
    switch (isa) {
    case Isa::AVX2: return create_transpose_avx2(instance, out, in, perm);
    case Isa::SSE2: return create_transpose_sse2(instance, out, in, perm);
    default: return create_transpose_nosimd(instance, out, in, perm);
    }
}

// Output element of index i reads input element of the permuted index.
std::vector<uint32_t> referenceBits(const Sizes& inSizes, const Sizes& perm, const std::vector<float>& in) {
    const size_t rank = inSizes.size();
    size_t n = 1;
    for (unsigned s : inSizes) n *= s;
    std::vector<size_t> inStride(rank, 1);
    for (size_t k = rank; k-- > 1;) inStride[k - 1] = inStride[k] * inSizes[k];
    std::vector<uint32_t> out(n);
    std::vector<size_t> index(rank, 0);
    for (size_t i = 0; i < n; ++i) {
        size_t src = 0;
        for (size_t j = 0; j < rank; ++j) src += index[j] * inStride[perm[j]];
        out[i] = bitsOf(in[src]);
        for (size_t j = rank; j-- > 0;) {
            if (++index[j] < inSizes[perm[j]]) break;
            index[j] = 0;
        }
    }
    return out;
}

// Tensors whose data sit between guard floats; the kernel reads only the
// data pointers.
struct GuardedTensor {
    explicit GuardedTensor(size_t n) : floats(n), tensor(Shape({unsigned(n + 1)}), TovraInstance::getDefault()) {
        tensor.data = std::shared_ptr<float>(std::shared_ptr<float>(), floats.data());
        tensor.count = unsigned(n);
    }
    GuardedFloats floats;
    Tensor tensor;
};

class TransposeKernel : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { TOVRA_SKIP_UNLESS_ISA(GetParam(), false); }

    // Runs the kernel on unreduced and on reduced shapes, on one, three and eight
    // threads, and checks every bit and the guards.
    void check(const Sizes& inSizes, const Sizes& perm, std::mt19937& rng) {
        const size_t rank = inSizes.size();
        size_t n = 1;
        for (unsigned s : inSizes) n *= s;
        GuardedTensor in(n);
        std::uniform_int_distribution<uint32_t> bits;
        for (size_t i = 0; i < n; ++i) in.floats[i] = fromBits(bits(rng));  // NaN payloads included
        const std::vector<float> inValues(in.floats.data(), in.floats.data() + n);
        const std::vector<uint32_t> want = referenceBits(inSizes, perm, inValues);

        Sizes outSizes(rank);
        for (size_t j = 0; j < rank; ++j) outSizes[j] = inSizes[perm[j]];
        Sizes rOut, rIn, rOrder;
        Transpose::calc_opt_shape(rOut, rIn, rOrder, inSizes, perm, unsigned(rank));
        for (auto& instance : {one, three, eight}) {
            for (bool reduced : {false, true}) {
                if (reduced && rOut.empty()) continue;
                const TransposePtr k = reduced ? makeKernel(GetParam(), instance, rOut, rIn, rOrder)
                                               : makeKernel(GetParam(), instance, outSizes, inSizes, perm);
                GuardedTensor out(n);
                k->compute(out.tensor, in.tensor);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bitsOf(out.floats[i]), want[i])
                        << ::testing::PrintToString(inSizes) << " perm " << ::testing::PrintToString(perm) << " at " << i
                        << (reduced ? " reduced" : "");
                ASSERT_TRUE(out.floats.guardsIntact()) << ::testing::PrintToString(inSizes);
                ASSERT_TRUE(in.floats.guardsIntact());
            }
        }
    }

    std::shared_ptr<TovraInstance> one = instanceWith(1);
    std::shared_ptr<TovraInstance> three = instanceWith(3);
    std::shared_ptr<TovraInstance> eight = instanceWith(8);
};

TEST_P(TransposeKernel, NamedCases) {
    std::mt19937 rng(1);
    check({5, 7}, {1, 0}, rng);
    check({7, 5}, {1, 0}, rng);
    check({2, 3, 4}, {1, 0, 2}, rng);
    check({1, 4, 2, 6, 3}, {0, 2, 4, 1, 3}, rng);  // space-to-depth view
    check({3, 5, 6}, {0, 2, 1}, rng);
    check({64, 3136}, {1, 0}, rng);      // block path on the pool
    check({64, 56, 56}, {1, 0, 2}, rng);  // row path on the pool
    check({8, 4, 16, 16}, {0, 2, 3, 1}, rng);
    check({197, 12, 64}, {1, 2, 0}, rng);  // attention keys on the pool
    // Output rows on both sides of one and two bands (16 and 64), beside a batch axis.
    for (unsigned r : {15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 127u, 129u}) check({3, 11, r}, {0, 2, 1}, rng);
    // Output columns on both sides of one and two column chunks of 256, under
    // one band and more; 512 columns (rows 2 KiB apart) take the short bands.
    for (unsigned c : {255u, 256u, 257u, 511u, 512u, 513u})
        for (unsigned r : {9u, 65u}) check({2, c, r}, {0, 2, 1}, rng);
    // Output columns on both sides of one and two tile widths (4 and 8),
    // rows on both sides of one and two tile heights.
    for (unsigned c = 1; c <= 17; ++c)
        for (unsigned r : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u}) check({c, r}, {1, 0}, rng);
    check({7}, {0}, rng);
}

TEST_P(TransposeKernel, RandomPermutations) {
    std::mt19937 rng(11);
    const unsigned sizes[] = {0, 1, 2, 3, 5, 7};
    std::uniform_int_distribution<int> pickSize(0, 5);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t rank = 1 + trial % 6;
        Sizes in(rank), perm(rank);
        for (auto& s : in) s = sizes[pickSize(rng)];
        std::iota(perm.begin(), perm.end(), 0u);
        std::shuffle(perm.begin(), perm.end(), rng);
        check(in, perm, rng);
    }
    // Above the threshold of either path.
    check({7, 5, 3, 7, 5, 3, 2}, {6, 0, 5, 1, 4, 2, 3}, rng);
    check({9, 8, 7, 6, 11}, {4, 3, 2, 1, 0}, rng);
    check({128, 2, 129}, {1, 0, 2}, rng);
}

TEST_P(TransposeKernel, ThresholdsGiveTheSameResults) {
    std::mt19937 rng(2);
    check({1, 32767}, {1, 0}, rng);  // row path: 32767 rows of 1
    check({2, 16384}, {0, 1}, rng);
    check({8192, 1}, {1, 0}, rng);
    check({4, 2048, 4}, {2, 1, 0}, rng);  // block path: rows 2048 x 4 x 4 tasks = 32768
    check({4, 2047, 4}, {2, 1, 0}, rng);
    // Either side of twice the least share (65536 elements), and sizes
    // whose ranges leave a remainder on 3 and on 8 threads.
    check({65535, 1}, {1, 0}, rng);
    check({256, 256}, {1, 0}, rng);
    check({257, 256}, {1, 0}, rng);
    check({64, 1025, 3}, {1, 0, 2}, rng);
    check({3, 1025, 67}, {2, 1, 0}, rng);
    // Either side of the size shared over the pool (8192 elements, 4096 a
    // task): rows, and blocks whose ranges leave a remainder on 3 threads.
    check({63, 4, 32}, {1, 0, 2}, rng);
    check({64, 4, 32}, {1, 0, 2}, rng);
    check({64, 4, 64}, {1, 2, 0}, rng);
    check({4, 1023, 3}, {2, 1, 0}, rng);
}

TEST_P(TransposeKernel, BypassRankZeroAndAGoneInstance) {
    const TransposePtr copy = makeKernel(GetParam(), one, {24}, {24}, {0});
    EXPECT_TRUE(copy->check_bypass());
    EXPECT_FALSE(makeKernel(GetParam(), one, {3, 2}, {2, 3}, {1, 0})->check_bypass());

    GuardedTensor in(1), out(1);
    in.floats[0] = 4.5f;
    makeKernel(GetParam(), one, {}, {}, {})->compute(out.tensor, in.tensor);
    EXPECT_EQ(out.floats[0], 4.5f);

    std::weak_ptr<TovraInstance> gone;
    {
        auto instance = TovraInstance::create();
        gone = instance;
    }
    const TransposePtr k = makeKernel(GetParam(), gone, {3, 2}, {2, 3}, {1, 0});
    GuardedTensor src(6), dst(6);
    for (int i = 0; i < 6; ++i) dst.floats[i] = 9.0f;
    try {
        k->compute(dst.tensor, src.tensor);
        FAIL() << "no exception";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -7);
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.floats[i], 9.0f);
}

INSTANTIATE_TEST_SUITE_P(Isa, TransposeKernel, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD), isaParamName);

TEST(TensorTranspose, RunsOnTheKernel) {
    auto instance = instanceWith(4);
    Tensor t(Shape({2, 3, 4}), instance);
    for (unsigned i = 0; i < 24; ++i) t.data.get()[i] = float(i);
    t.transpose({2, 0, 1});
    ASSERT_EQ(t.shape, Shape({4, 2, 3}));
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned a = 0; a < 2; ++a)
            for (unsigned b = 0; b < 3; ++b) EXPECT_EQ(t.data.get()[(c * 2 + a) * 3 + b], float(a * 12 + b * 4 + c));
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
