#include "util/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace hf = tovra::Util::half_float;
using tovra::Util::CPUInfo;

namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The value of a half computed in double precision from its fields.
double referenceHalf(uint16_t h) {
    const int sign = (h & 0x8000) ? -1 : 1;
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    if (e == 0) return sign * std::ldexp(double(m), -24);
    if (e == 31) return m ? NAN : sign * INFINITY;
    return sign * std::ldexp(1.0 + m / 1024.0, e - 15);
}

bool isHalfNan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF); }

using BufFn = void (*)(void*, const void*, size_t);

struct Path {
    const char* name;
    BufFn toHalf, toFloat;
    bool needsF16c;
};

const Path kPaths[] = {
    {"table", hf::nosimd::float2half_buf, hf::nosimd::half2float_buf, false},
    {"f16c", hf::f16c::float2half_buf, hf::f16c::half2float_buf, true},
    {"dispatch", hf::float2half_buf, hf::half2float_buf, false},
};

class HalfPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().needsF16c && !CPUInfo::getInstance().f16c) GTEST_SKIP() << "no F16C";
    }
};

TEST_P(HalfPath, EveryHalfConvertsExactlyAndBack) {
    std::vector<uint16_t> halves(65536);
    for (uint32_t i = 0; i < 65536; ++i) halves[i] = uint16_t(i);
    std::vector<float> floats(65536);
    GetParam().toFloat(floats.data(), halves.data(), halves.size());
    std::vector<uint16_t> back(65536);
    GetParam().toHalf(back.data(), floats.data(), floats.size());
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint16_t h = uint16_t(i);
        if (isHalfNan(h)) {
            ASSERT_TRUE(std::isnan(floats[i])) << std::hex << i;
            ASSERT_EQ(bitsOf(floats[i]) >> 31, uint32_t(h >> 15)) << std::hex << i;
            ASSERT_TRUE(isHalfNan(back[i])) << std::hex << i;
            continue;
        }
        ASSERT_EQ(double(floats[i]), referenceHalf(h)) << std::hex << i;
        ASSERT_EQ(std::signbit(floats[i]), bool(h & 0x8000)) << std::hex << i;
        ASSERT_EQ(back[i], h) << std::hex << i;
    }
}

TEST_P(HalfPath, WritesExactlyNElements) {
    const size_t counts[] = {0, 1, 7, 8, 9, 31, 32, 33};
    for (size_t n : counts) {
        const size_t guard = 16;
        std::vector<float> src(n + 2 * guard), fdst(n + 2 * guard, -7.0f);
        std::vector<uint16_t> hdst(n + 2 * guard, 0xABCD), hsrc(n + 2 * guard);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = float(i) * 0.25f - 3.0f;
            hsrc[i] = uint16_t(0x3C00 + i);
        }
        GetParam().toHalf(hdst.data() + guard, src.data() + guard, n);
        GetParam().toFloat(fdst.data() + guard, hsrc.data() + guard, n);
        for (size_t i = 0; i < hdst.size(); ++i) {
            const bool inside = i >= guard && i < guard + n;
            if (inside) {
                EXPECT_EQ(double(hf::half2float(hdst[i])), double(src[i])) << "n=" << n << " i=" << i;
                EXPECT_EQ(double(fdst[i]), referenceHalf(hsrc[i])) << "n=" << n << " i=" << i;
            } else {
                EXPECT_EQ(hdst[i], 0xABCD) << "n=" << n << " guard " << i;
                EXPECT_EQ(fdst[i], -7.0f) << "n=" << n << " guard " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HalfPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Float-to-half edge values. The table rounds ties away from zero and
// truncates the half subnormal range; F16C rounds to nearest even.
struct EdgeCase {
    uint32_t floatBits;
    uint16_t table;
    uint16_t f16c;
    const char* what;
};

constexpr uint16_t kAnyNan = 0xFFFF;  // F16C: any NaN of the same sign

const EdgeCase kEdges[] = {
    {0x3F800000, 0x3C00, 0x3C00, "1.0"},
    {0x3F801000, 0x3C01, 0x3C00, "1 + 2^-11, a tie"},
    {0x3F803000, 0x3C02, 0x3C02, "1 + 3*2^-11, a tie to even"},
    {0x477FE000, 0x7BFF, 0x7BFF, "65504"},
    {0x477FEFFF, 0x7BFF, 0x7BFF, "65519.996"},
    {0x477FF000, 0x7C00, 0x7C00, "65520"},
    {0x501502F9, 0x7C00, 0x7C00, "1e10"},
    {0xD01502F9, 0xFC00, 0xFC00, "-1e10"},
    {0x47800000, 0x7C00, 0x7C00, "65536"},
    {0x33800000, 0x0001, 0x0001, "2^-24"},
    {0x33C00000, 0x0001, 0x0002, "1.5 * 2^-24"},
    {0x33000000, 0x0000, 0x0000, "2^-25, a tie"},
    {0x33400000, 0x0000, 0x0001, "1.5 * 2^-25"},
    {0x337FFFFF, 0x0000, 0x0001, "just below 2^-24"},
    {0x387FFFFF, 0x03FF, 0x0400, "just below 2^-14"},
    {0x38800000, 0x0400, 0x0400, "2^-14"},
    {0x80000000, 0x8000, 0x8000, "-0.0"},
    {0x80000001, 0x8000, 0x8000, "smallest negative subnormal"},
    {0x7F800000, 0x7C00, 0x7C00, "+inf"},
    {0xFF800000, 0xFC00, 0xFC00, "-inf"},
    {0x7FC00000, 0x7E00, 0x7E00, "quiet NaN"},
    {0xFFC00000, 0xFE00, 0xFE00, "negative quiet NaN"},
    {0x7FFFFFFF, 0x7FFF, 0x7FFF, "NaN with every payload bit"},
    {0x7F802000, 0x7C01, kAnyNan, "signalling NaN with payload bit 13 only"},
    // Payload only in the low 13 bits: kept a NaN, not turned into infinity.
    {0x7F800001, 0x7E00, kAnyNan, "signalling NaN, payload bit 0"},
    {0x7F801FFF, 0x7E00, kAnyNan, "signalling NaN, payload bits 0-12"},
    {0xFF800001, 0xFE00, kAnyNan, "negative signalling NaN, payload bit 0"},
    {0x7FC00001, 0x7E00, 0x7E00, "quiet NaN with a low payload bit"},
};

TEST(FloatToHalf, TablePathEdgeValues) {
    for (const auto& c : kEdges) {
        const float f = fromBits(c.floatBits);
        EXPECT_EQ(hf::float2half(f), c.table) << c.what;
        uint16_t h = 0;
        hf::nosimd::float2half_buf(&h, &f, 1);
        EXPECT_EQ(h, c.table) << c.what;
        hf::nosimd::Float_to_Half::run(&h, &f, 1);
        EXPECT_EQ(h, c.table) << c.what;
    }
}

TEST(FloatToHalf, F16cPathEdgeValues) {
    if (!CPUInfo::getInstance().f16c) GTEST_SKIP() << "no F16C";
    for (const auto& c : kEdges) {
        const float f = fromBits(c.floatBits);
        uint16_t h = 0;
        hf::f16c::float2half_buf(&h, &f, 1);
        if (c.f16c == kAnyNan) {
            EXPECT_TRUE(isHalfNan(h)) << c.what << " gave " << std::hex << h;
            EXPECT_EQ(h >> 15, c.floatBits >> 31) << c.what;
        } else {
            EXPECT_EQ(h, c.f16c) << c.what;
        }
    }
}

TEST(HalfToFloat, EdgeValues) {
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x7C00, 0x7F800000},
        {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0xFE00, 0xFFC00000}, {0x7C01, 0x7F802000},
        {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x03FF, 0x387FC000},
    };
    for (auto [h, f] : cases) {
        EXPECT_EQ(bitsOf(hf::half2float(h)), f) << std::hex << h;
        float out = 0;
        hf::nosimd::Half_to_Float::run(&out, &h, 1);
        EXPECT_EQ(bitsOf(out), f) << std::hex << h;
    }
}

TEST(HalfFloat, NeonFormsRefuseInThisBuild) {
    uint16_t h = 0;
    float f = 0;
    try {
        hf::neon::float2half_buf(&h, &f, 1);
        FAIL();
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_STREQ(e.errorDetail(), "float2half_buf() using NEON instructions is called.");
    }
    try {
        hf::neon::half2float_buf(&f, &h, 1);
        FAIL();
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_STREQ(e.errorDetail(), "half2float_buf() using NEON instructions is called.");
    }
}

}  // namespace
