// The factories' choice of class: the dispatch rule on chosen processor
// flags, and the factories on this processor.
#include <gtest/gtest.h>

#include <typeinfo>

#include "core/simd/activation_dispatch.h"
#include "core/simd/activation_test_support.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace tovra::CpuFeature;

// Checks which class a factory ends up with, in two ways. The dispatch test hands pick_activation
// made-up processor flags and fake creators that note their name in shared globals, so its outcome
// does not hang on the host's flags. The factory tests call the real factories and compare the
// dynamic type of each kernel, and for the plain activations its results too, with a directly
// created one. The globals carry over between cases, so they must be set again before each pick.
std::string lastCreator;
// Makes the AVX2 fake return null, to show that dispatch then moves on to the next creator.
bool avx2Declines = false;
bool neonMakes = false;

// The name is noted before the fake decides whether to decline, so lastCreator holds the last
// creator called, not necessarily one that made a kernel. The unused float matches the parameter
// that pick_activation passes on.
ActivationPtr fakeAvx2(float) {
    lastCreator = "avx2";
    return avx2Declines ? nullptr : create_relu_avx2();
}
ActivationPtr fakeSse2(float) {
    lastCreator = "sse2";
    return create_relu_sse2();
}
// Returns a plain kernel when told to succeed, since the real NEON creators give null on this
// platform.
ActivationPtr fakeNeon(float) {
    lastCreator = "neon";
    return neonMakes ? create_relu_nosimd() : nullptr;
}
ActivationPtr fakePlain(float) {
    lastCreator = "nosimd";
    return create_relu_nosimd();
}

struct DispatchCase {
    const char* what;
    int mask;
    bool neon;
    bool avx2Declines;
    bool neonMakes;
    // Name that lastCreator must hold after the pick.
    const char* chosen;
};

TEST(ActivationDispatch, TakesTheFirstUsableInstructionSet) {
    const int sse2 = kSSE | kSSE2 | kOSXMM;
    // Built on top of the SSE2 mask, so a row that loses FMA or the OS register state still
    // qualifies for SSE2 and must land there, not on the plain class.
    const int avx2 = sse2 | kAVX | kAVX2 | kOSYMM;
    const DispatchCase cases[] = {
        {"AVX2 and FMA", avx2 | kFMA, false, false, false, "avx2"},
        {"AVX2 without FMA", avx2, false, false, false, "sse2"},
        {"AVX2 and FMA without OS register state", (avx2 | kFMA) & ~kOSYMM, false, false, false, "sse2"},
        {"SSE2 only", sse2, false, false, false, "sse2"},
        {"AVX2 creator makes nothing", avx2 | kFMA, false, true, false, "sse2"},
        {"nothing", 0, false, false, false, "nosimd"},
        {"NEON creator makes nothing", 0, true, false, false, "nosimd"},
        {"NEON creator makes a kernel", 0, true, false, true, "neon"},
    };
    for (const DispatchCase& c : cases) {
        const Util::CPUInfo cpu(c.mask, c.neon);
        avx2Declines = c.avx2Declines;
        neonMakes = c.neonMakes;
        // Without this, a pick that called no creator could pass on the name left by the previous
        // case.
        lastCreator.clear();
        const ActivationPtr kernel = pick_activation(cpu, fakeAvx2, fakeSse2, fakeNeon, fakePlain, 0.5f);
        // Checked apart from the name, because a fake that declines records its name as well.
        EXPECT_TRUE(kernel != nullptr) << c.what;
        EXPECT_EQ(lastCreator, c.chosen) << c.what;
    }
}

// What this processor runs, asked of the compiler's own processor check
// rather than of the library's flags.
Isa isaOfThisProcessor() {
    __builtin_cpu_init();
    // Both are required, as in runsHere: AVX2 without FMA counts as SSE2.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::AVX2;
    return __builtin_cpu_supports("sse2") ? Isa::SSE2 : Isa::NOSIMD;
}

// On this processor every factory gives the class its instruction sets allow.
TEST(ActivationFactories, MakeTheClassOfThisProcessor) {
    const Isa expected = isaOfThisProcessor();
    // An empty handle: the factories have to work without a live instance.
    const std::weak_ptr<TovraInstance> none;
    struct FactoryCase {
        const char* family;
        ActivationPtr kernel;
    };
    // The parameters are the same constants the family table binds; otherwise the comparison of
    // results below would fail even for the right class.
    const FactoryCase cases[] = {
        {"relu", create_relu(none)},
        {"leaky_relu", create_leaky_relu(none, kLeakySlope)},
        {"thresholded_relu", create_thresholded_relu(none, kThresholdAlpha)},
        {"hard_sigmoid", create_hard_sigmoid(none, kHardSigmoidAlpha, kHardSigmoidBeta)},
        {"hard_swish", create_hard_swish(none)},
        {"softsign", create_softsign(none)},
        {"celu", create_celu(none, kCeluAlpha)},
        {"elu", create_elu(none, kEluAlpha)},
        {"selu", create_selu(none, kSeluAlpha, kSeluGamma)},
        {"sigmoid", create_sigmoid(none)},
        {"tanh", create_tanh(none)},
        {"erf", create_erf(none)},
        {"gelu", create_gelu(none)},
        {"softplus", create_softplus(none)},
        {"swish", create_swish(none)},
        {"mish", create_mish(none)},
    };
    for (const FactoryCase& c : cases) {
        // Has to stop the test, as the typeid of a dereferenced null pointer throws.
        ASSERT_TRUE(c.kernel != nullptr) << c.family;
        // GELU alone has an AVX-512 class, taken first where the processor has it.
        const bool wideGelu = std::string(c.family) == "gelu" && Util::CPUInfo::getInstance().avx512;
        const ActivationPtr direct = wideGelu ? create_gelu_avx512() : family(c.family).make(expected);
        // Dereferencing makes typeid report the dynamic class; on the pointers themselves it would
        // compare equal for any two kernels.
        EXPECT_EQ(typeid(*c.kernel), typeid(*direct)) << c.family;
        // The parameters reach the kernel: same results as the direct creator.
        const std::vector<float> in = {-3.0f, -0.5f, 0.0f, 0.7f, 2.0f, 25.0f};
        const std::vector<float> a = applied(c.kernel, in);
        const std::vector<float> b = applied(direct, in);
        for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(sameFloat(a[i], b[i])) << c.family << " at " << in[i];
    }
}

TEST(ActivationFactories, BlobBoundFactoriesMakeTheClassOfThisProcessor) {
    // There is no plain branch here: without AVX2 and FMA the SSE2 class is expected.
    const bool avx2 = isaOfThisProcessor() == Isa::AVX2;
    const std::weak_ptr<const Blob> none;
    // The blob handles are empty, so only the types are compared and the kernels are not run.
    EXPECT_EQ(typeid(*create_prelu({}, none)), typeid(*(avx2 ? create_prelu_avx2(none) : create_prelu_sse2(none))));
    EXPECT_EQ(typeid(*create_clip({}, none, none)),
              typeid(*(avx2 ? create_clip_avx2(none, none) : create_clip_sse2(none, none))));
}

// The NEON creators exist in this build but must return null, which lets dispatch fall through to
// another class.
TEST(ActivationFactories, NeonCreatorsMakeNothingHere) {
    EXPECT_EQ(create_relu_neon(), nullptr);
    EXPECT_EQ(create_gelu_neon(), nullptr);
    EXPECT_EQ(create_selu_neon(1.0f, 1.0f), nullptr);
    EXPECT_EQ(create_prelu_neon({}), nullptr);
    EXPECT_EQ(create_clip_neon({}, {}), nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
