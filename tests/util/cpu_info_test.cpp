#include "util/cpu_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "util/api_logger.h"

using tovra::CpuFeature::capability_from_registers;
using tovra::CpuFeature::CpuidRegisters;
using tovra::CpuFeature::IsaLevel;
using tovra::Util::CPUInfo;

namespace {

constexpr uint32_t kEdxSse = (1u << 23) | (1u << 25) | (1u << 26);
constexpr uint32_t kEcxOsxsave = 1u << 27;
constexpr uint32_t kEcxAvx = 1u << 28;
constexpr uint32_t kEcxFma = 1u << 12;
constexpr uint32_t kEcxF16c = 1u << 29;
constexpr uint32_t kEcxAes = 1u << 25;
constexpr uint32_t kEbxAvx2 = 1u << 5;
constexpr uint32_t kEbxF = 1u << 16, kEbxDq = 1u << 17, kEbxBw = 1u << 30, kEbxVl = 1u << 31;
constexpr uint32_t kEbxAvx512 = kEbxF | kEbxDq | kEbxBw | kEbxVl;
constexpr uint64_t kXcrSse = 0x3, kXcrAvx = 0x7, kXcrAvx512 = 0xE7;
constexpr uint32_t kEcxAll = kEcxOsxsave | kEcxAvx | kEcxFma | kEcxF16c | kEcxAes;

struct FlagCase {
    const char* name;
    CpuidRegisters regs;
    bool sse2, avx, avx2, fma, f16c, avx512, aes;
};

class CpuFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(CpuFlags, UsableOnlyWithProcessorAndOsSupport) {
    const FlagCase& c = GetParam();
    const CPUInfo info(capability_from_registers(c.regs), false);
    EXPECT_EQ(info.sse2, c.sse2);
    EXPECT_EQ(info.avx, c.avx);
    EXPECT_EQ(info.avx2, c.avx2);
    EXPECT_EQ(info.fma, c.fma);
    EXPECT_EQ(info.f16c, c.f16c);
    EXPECT_EQ(info.avx512, c.avx512);
    EXPECT_EQ(info.aes, c.aes);
    EXPECT_FALSE(info.neon);
    EXPECT_FALSE(info.sve);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, CpuFlags,
    ::testing::Values(
        FlagCase{"Avx2Machine", {7, kEcxAll, kEdxSse, kEbxAvx2, kXcrAvx}, true, true, true, true, true, false, true},
        FlagCase{"OsSavesNoYmm", {7, kEcxAll, kEdxSse, kEbxAvx2, kXcrSse}, true, false, false, false, false, false, true},
        FlagCase{"FmaWithoutAvx2", {7, kEcxAll, kEdxSse, 0, kXcrAvx}, true, true, false, false, true, false, true},
        FlagCase{"Avx512Full", {7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxAvx512, kXcrAvx512},
                 true, true, true, true, true, true, true},
        FlagCase{"Avx512FoundationOnly", {7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxF, kXcrAvx512},
                 true, true, true, true, true, false, true},
        FlagCase{"Avx512WithoutBw", {7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxF | kEbxDq | kEbxVl, kXcrAvx512},
                 true, true, true, true, true, false, true},
        FlagCase{"Avx512WithoutVl", {7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxF | kEbxDq | kEbxBw, kXcrAvx512},
                 true, true, true, true, true, false, true},
        FlagCase{"Avx512XcrLacksBit6", {7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxAvx512, 0xA7},
                 true, true, true, true, true, false, true},
        // Leaf 7 values are ignored when the processor's highest leaf is below 7.
        FlagCase{"NoLeaf7", {6, kEcxAll, kEdxSse, kEbxAvx2 | kEbxAvx512, kXcrAvx512},
                 true, true, false, false, true, false, true},
        // Without OSXSAVE the legacy state counts as saved even if CPUID said no SSE2.
        FlagCase{"NoOsxsave", {7, kEcxAvx | kEcxAes, 0, kEbxAvx2 | kEbxAvx512, 0},
                 true, false, false, false, false, false, true},
        FlagCase{"AesWithoutXmmState", {7, kEcxOsxsave | kEcxAes, kEdxSse, 0, 0},
                 false, false, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpuCapability, NoOsxsaveSetsLegacyBitsOnly) {
    const int mask = capability_from_registers({7, kEcxAvx, 0, kEbxAvx2 | kEbxAvx512, ~0ull});
    EXPECT_EQ(mask & 0x1007, 0x1007);
    EXPECT_EQ(mask & tovra::CpuFeature::kOSYMM, 0);
    EXPECT_EQ(mask & tovra::CpuFeature::kOSZMM, 0);
}

TEST(CpuCapability, MaskBitsFollowTheirRegisterBits) {
    CpuidRegisters r{7, kEcxAll | 1u | (1u << 9) | (1u << 19) | (1u << 20), kEdxSse, kEbxAvx2 | kEbxF, kXcrAvx512};
    const int mask = capability_from_registers(r);
    // MMX..AES (bits 0-11), both OS states, F and the ZMM state.
    EXPECT_EQ(mask, 0xFFF | (1 << 12) | (1 << 13) | (1 << 16) | (1 << 17));
}

// The processor's record before the environment's cap.
CPUInfo uncapped() { return CPUInfo(tovra::CpuFeature::check_cpu_capability(), false); }

TEST(CpuInfoInstance, AgreesWithCompilerDetection) {
    const CPUInfo info = uncapped();
    __builtin_cpu_init();
    EXPECT_EQ(info.sse2, bool(__builtin_cpu_supports("sse2")));
    EXPECT_EQ(info.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(info.fma, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    EXPECT_EQ(info.avx512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"));
    EXPECT_FALSE(info.neon);
    EXPECT_FALSE(info.sve);
}

TEST(CpuInfoInstance, IsTheProcessorsRecordUnderTheEnvironmentsCap) {
    const CPUInfo& info = CPUInfo::getInstance();
    EXPECT_EQ(&info, &CPUInfo::getInstance());
    CPUInfo expected = uncapped();
    expected.capTo(std::getenv("TOVRA_CPU_ISA_CAP"));
    EXPECT_EQ(info.sse2, expected.sse2);
    EXPECT_EQ(info.avx, expected.avx);
    EXPECT_EQ(info.avx2, expected.avx2);
    EXPECT_EQ(info.fma, expected.fma);
    EXPECT_EQ(info.f16c, expected.f16c);
    EXPECT_EQ(info.avx512, expected.avx512);
    EXPECT_EQ(info.aes, expected.aes);
    // The cap only lowers: the level is the lower of the processor's and the cap.
    const IsaLevel cap = tovra::CpuFeature::isa_cap_from_environment();
    EXPECT_EQ(info.bestLevel(), std::min(uncapped().bestLevel(), cap));
}

struct CapCase {
    const char* name;  // also the variable's value
    bool sse2, avx, avx2, fma, f16c, avx512, aes;
    IsaLevel best;
};

class IsaCap : public ::testing::TestWithParam<CapCase> {};

// A record with every set, capped by each value of the variable.
TEST_P(IsaCap, ClearsEverySetAboveTheCap) {
    const CapCase& c = GetParam();
    CPUInfo info(capability_from_registers({7, kEcxAll, kEdxSse, kEbxAvx2 | kEbxAvx512, kXcrAvx512}), false);
    ASSERT_EQ(info.bestLevel(), IsaLevel::Avx512);
    info.capTo(c.name);
    EXPECT_EQ(info.sse2, c.sse2);
    EXPECT_EQ(info.avx, c.avx);
    EXPECT_EQ(info.avx2, c.avx2);
    EXPECT_EQ(info.fma, c.fma);
    EXPECT_EQ(info.f16c, c.f16c);
    EXPECT_EQ(info.avx512, c.avx512);
    EXPECT_EQ(info.aes, c.aes);
    EXPECT_EQ(info.bestLevel(), c.best);
}

INSTANTIATE_TEST_SUITE_P(Values, IsaCap,
                         ::testing::Values(CapCase{"avx512", true, true, true, true, true, true, true, IsaLevel::Avx512},
                                           CapCase{"avx2", true, true, true, true, true, false, true, IsaLevel::Avx2},
                                           CapCase{"sse2", true, false, false, false, false, false, true, IsaLevel::Sse2},
                                           CapCase{"portable", false, false, false, false, false, false, false,
                                                   IsaLevel::Portable}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsaCapText, NamesRoundTripAndOthersAreUnknown) {
    for (IsaLevel l : {IsaLevel::Portable, IsaLevel::Sse2, IsaLevel::Avx2, IsaLevel::Avx512}) {
        IsaLevel parsed = IsaLevel::Portable;
        ASSERT_TRUE(tovra::CpuFeature::isa_level_from_name(tovra::CpuFeature::isa_level_name(l), parsed));
        EXPECT_EQ(parsed, l);
    }
    for (const char* text : {"", "AVX2", "avx", "avx2 ", "sse4", "nosimd", "neon"}) {
        IsaLevel parsed = IsaLevel::Sse2;
        EXPECT_FALSE(tovra::CpuFeature::isa_level_from_name(text, parsed)) << text;
        EXPECT_EQ(parsed, IsaLevel::Sse2) << text;
    }
}

// A cap the record does not know leaves every flag and says so in the
// summary log; a record below the cap stays as it is.
TEST(IsaCapText, UnknownValueIsIgnoredWithALogLine) {
    const int mask = capability_from_registers({7, kEcxAll, kEdxSse, kEbxAvx2, kXcrAvx});
    CPUInfo info(mask, false);
    const auto log = tovra::SummaryLogger::instance();
    log->buildSummary("", "");
    info.capTo("sse3");
    EXPECT_TRUE(info.avx2 && info.fma && info.f16c && info.sse2);
    EXPECT_EQ(log->buildSummary("", ""),
              "TOVRA_CPU_ISA_CAP: unknown value \"sse3\" ignored (avx512, avx2, sse2 or portable)\n");
    info.capTo(nullptr);
    info.capTo("avx512");
    EXPECT_EQ(info.bestLevel(), IsaLevel::Avx2);
    EXPECT_EQ(log->countLog(), 0u);
}

}  // namespace
