// The instruction-set choice of the element-wise, exp/log, softmax and
// transpose factories on chosen processor flags.
#include <gtest/gtest.h>

#include <typeinfo>

#include "core/simd/eltwise.h"
#include "core/simd/function.h"
#include "core/simd/softmax.h"
#include "core/simd/transpose.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

using namespace tovra::CpuFeature;

// One processor to simulate and the kernel class that each of four factory families should pick
// for it. The mask becomes a CPUInfo, so a row gives the same result on whatever machine runs the
// test. In the test's selection chains a letter that a family doesn't handle falls through to the
// portable kernel: an 'x' under eltwise would expect portable, not AVX-512.
struct FlagCase {
    const char* what;
    int mask;
    // What each family gets: 'x' AVX-512, 'a' AVX2, 's' SSE2, 'p' portable.
    char eltwise, function, softmax, transpose;
};

const int kSse2 = kSSE | kSSE2 | kOSXMM;
const int kAvx2 = kSse2 | kAVX | kAVX2 | kOSYMM;
// Holds only the AVX-512 bits, unlike kAvx2, which already includes kSse2. Rows must therefore
// combine it with kAvx2 to describe a processor that has the lower sets too.
const int kAvx512 = kAVX512F | kOSZMM | kAVX512DQ | kAVX512BW | kAVX512VL;

// Rows differ in one feature group at a time so that each dependency shows. Dropping FMA moves
// function from 'a' to 's', and softmax from 'x' or 'a' straight to 's', while eltwise and
// transpose stay at 'a' because they don't need FMA. Only softmax ever expects 'x'; the other
// pickers are given no AVX-512 creator.
const FlagCase kCases[] = {
    {"all flags", kAvx2 | kAvx512 | kFMA | kF16C, 'a', 'a', 'x', 'a'},
    {"AVX2 and FMA", kAvx2 | kFMA | kF16C, 'a', 'a', 'a', 'a'},
    {"AVX-512 without FMA", kAvx2 | kAvx512, 'a', 's', 's', 'a'},
    {"AVX2 without FMA", kAvx2, 'a', 's', 's', 'a'},
    {"SSE2 only", kSse2, 's', 's', 's', 's'},
    {"none", 0, 'p', 'p', 'p', 'p'},
};

// Compares the dynamic classes behind two pointers. A null on either side gives false, so a
// creator that yields nothing fails the check instead of matching another null.
template <class P>
bool sameClass(const P& got, const P& want) {
    return got && want && typeid(*got) == typeid(*want);
}

TEST(KernelChoice, EachFamilyFollowsItsFlags) {
    const TensorUtil::Shape shape({2, 3});
    // An empty instance is enough, since the kernels are only constructed and compared by type,
    // never run.
    const std::weak_ptr<TovraInstance> none;
    for (const FlagCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // The second argument is the NEON flag, off for every row.
        const Util::CPUInfo cpu(c.mask, false);

        const EltwisePtr e =
            pick_eltwise(cpu, create_add_avx2, create_add_sse2, create_add_neon, create_add_nosimd);
        const EltwisePtr ew = c.eltwise == 'a' ? create_add_avx2() : c.eltwise == 's' ? create_add_sse2()
                                                                                       : create_add_nosimd();
        EXPECT_TRUE(sameClass(e, ew));
        const EltwisePtr m = pick_eltwise(cpu, create_max_avx2, create_max_sse2, create_max_neon, create_max_nosimd);
        EXPECT_TRUE(sameClass(m, c.eltwise == 'a' ? create_max_avx2() : c.eltwise == 's' ? create_max_sse2()
                                                                                          : create_max_nosimd()));

        // Exp and log share the one function column, so both must follow the same flags.
        for (bool isLog : {false, true}) {
            const FunctionPtr f =
                isLog ? pick_function(cpu, create_log_avx2, create_log_sse2, create_log_sve, create_log_neon,
                                      create_log_nosimd)
                      : pick_function(cpu, create_exp_avx2, create_exp_sse2, create_exp_sve, create_exp_neon,
                                      create_exp_nosimd);
            const FunctionPtr fw = c.function == 'a'   ? (isLog ? create_log_avx2() : create_exp_avx2())
                                   : c.function == 's' ? (isLog ? create_log_sse2() : create_exp_sse2())
                                                       : (isLog ? create_log_nosimd() : create_exp_nosimd());
            EXPECT_TRUE(sameClass(f, fw)) << (isLog ? "log" : "exp");
        }

        using namespace SoftmaxInternal;
        const SoftmaxPtr s = pick_softmax(cpu, create_softmax_avx512, create_softmax_avx2, create_softmax_sse2,
                                          create_softmax_neon, create_softmax_nosimd, none, shape, -1, false);
        const SoftmaxPtr sw = c.softmax == 'x'   ? create_softmax_avx512(none, shape, -1, false)
                              : c.softmax == 'a' ? create_softmax_avx2(none, shape, -1, false)
                              : c.softmax == 's' ? create_softmax_sse2(none, shape, -1, false)
                                                 : create_softmax_nosimd(none, shape, -1, false);
        EXPECT_TRUE(sameClass(s, sw));

        using namespace TransposeInternal;
        // Swapping the two axes turns the {2, 3} input into the {3, 2} output shape passed below.
        const std::vector<unsigned> order = {1, 0};
        const TransposePtr t = pick_transpose(cpu, create_transpose_avx2, create_transpose_sse2, create_transpose_neon,
                                              create_transpose_nosimd, none, TensorUtil::Shape({3, 2}), shape, order);
        const TransposePtr tw = c.transpose == 'a' ? create_transpose_avx2(none, TensorUtil::Shape({3, 2}), shape, order)
                                : c.transpose == 's'
                                    ? create_transpose_sse2(none, TensorUtil::Shape({3, 2}), shape, order)
                                    : create_transpose_nosimd(none, TensorUtil::Shape({3, 2}), shape, order);
        EXPECT_TRUE(sameClass(t, tw));
    }
}

// These creators return null in this build, so a picker has to move on to the next candidate even
// when the flag is set.
TEST(KernelChoice, NeonAndSveCreatorsOfferNothingHere) {
    EXPECT_FALSE(create_add_neon());
    EXPECT_FALSE(create_div_neon());
    EXPECT_FALSE(create_exp_sve());
    EXPECT_FALSE(create_log_neon());
    EXPECT_FALSE(SoftmaxInternal::create_softmax_neon({}, TensorUtil::Shape({2}), 0, false));
    EXPECT_FALSE(TransposeInternal::create_transpose_neon({}, TensorUtil::Shape({2}), TensorUtil::Shape({2}), {0}));
    // With the NEON flag set the factories still end at the portable kernel.
    const Util::CPUInfo neonOnly(0, true);
    EXPECT_TRUE(sameClass(pick_eltwise(neonOnly, create_sub_avx2, create_sub_sse2, create_sub_neon, create_sub_nosimd),
                          create_sub_nosimd()));
}

// Uses the real processor's flags through the public factories, so the branch taken varies by
// machine. With AVX2 but no FMA, mul should be the AVX2 class and exp the SSE2 one.
TEST(KernelChoice, FactoriesOnThisProcessor) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const EltwisePtr e = create_mul({});
    EXPECT_TRUE(sameClass(e, cpu.avx2 ? create_mul_avx2() : cpu.sse2 ? create_mul_sse2() : create_mul_nosimd()));
    const FunctionPtr f = create_exp({});
    EXPECT_TRUE(sameClass(f, cpu.avx2 && cpu.fma ? create_exp_avx2()
                             : cpu.sse2          ? create_exp_sse2()
                                                 : create_exp_nosimd()));
}

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
