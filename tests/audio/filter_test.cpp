/*
 * Compares the linear filter, its steady-state coefficients and the forward-backward filter with
 * stored references, and then with small cases that can be worked out by hand. Coefficients and
 * signals pass from Fixture through load to the exported calls, and the results go to near_all.
 * The filter state is shared between calls through a buffer of the caller: a call starts from it
 * and leaves the final state in it. Its length is one less than the longer coefficient list, which
 * the tests for block processing and short states rely on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/fixture.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

// The coefficients b of the input side and a of the output side, with the signal x they are
// applied to.
struct FilterSet {
    std::vector<float> b, a, x;
};

FilterSet load(const Fixture& fx, int i) {
    const std::string key = "f" + std::to_string(i);
    return {fx.floats(key + ".b"), fx.floats(key + ".a"), fx.floats(key + ".x")};
}

TEST(AudioFilter, LinearFilterMatchesScipy) {
    const Fixture fx("filter");
    for (int i = 0; i < fx.integer("count"); ++i) {
        SCOPED_TRACE("filter " + std::to_string(i));
        const FilterSet f = load(fx, i);
        const std::string key = "f" + std::to_string(i);
        const int n = int(f.x.size()), nb = int(f.b.size()), na = int(f.a.size());
        std::vector<float> y(n);
        // A null state with length 0 makes the filter start from rest. The two equal lengths are
        // those of the destination and the source.
        ASSERT_EQ(tovraAudioLinerFilter(y.data(), f.x.data(), f.b.data(), f.a.data(), nullptr, n, n, nb, na, 0), 0);
        EXPECT_TRUE(near_all(y.data(), fx.at(key + ".lfilter"), 0.0, 1e-5));

        // The state needs a writable copy, because the call replaces the initial values with the
        // final ones, which are checked after the output.
        std::vector<float> zi = fx.floats(key + ".zi_in");
        ASSERT_EQ(tovraAudioLinerFilter(y.data(), f.x.data(), f.b.data(), f.a.data(), zi.data(), n, n, nb, na,
                                        int(zi.size())),
                  0);
        EXPECT_TRUE(near_all(y.data(), fx.at(key + ".lfilter_zi_y"), 0.0, 1e-5));
        EXPECT_TRUE(near_all(zi.data(), fx.at(key + ".lfilter_zi_zf"), 0.0, 1e-5));

        // Two slots more than the state needs: with three coefficients on each side that is 2 + 2
        // = 4. The call must clear the surplus, so the filler -3 has to turn into 0 there.
        std::vector<float> steady(std::max(nb, na) - 1 + 2, -3.0f);
        ASSERT_EQ(tovraAudioGetLinerFilterZiCoef(steady.data(), f.b.data(), f.a.data(), int(steady.size()), nb, na),
                  0);
        EXPECT_TRUE(near_all(steady.data(), fx.at(key + ".zi"), 0.0, 1e-5));
        EXPECT_EQ(steady[steady.size() - 1], 0.0f);
        EXPECT_EQ(steady[steady.size() - 2], 0.0f);
    }
}

TEST(AudioFilter, FiltFiltMatchesScipy) {
    const Fixture fx("filter");
    for (int i = 0; i < fx.integer("count"); ++i) {
        const FilterSet f = load(fx, i);
        const int n = int(f.x.size());
        for (int pad_type = 1; pad_type <= 3; ++pad_type) {
            for (int pad_len : {0, 9, 27}) {
                SCOPED_TRACE("filter " + std::to_string(i) + " pad " + std::to_string(pad_type) + "/" +
                             std::to_string(pad_len));
                std::vector<float> y(n);
                ASSERT_EQ(tovraAudioFilterFilter(y.data(), f.x.data(), f.b.data(), f.a.data(), n, n, int(f.b.size()),
                                                 int(f.a.size()), pad_type, pad_len),
                          0);
                // The references are stored per combination, for example f0.filtfilt.1.9 for
                // filter 0 with pad type 1 and length 9.
                const std::string key = "f" + std::to_string(i) + ".filtfilt." + std::to_string(pad_type) + "." +
                                        std::to_string(pad_len);
                EXPECT_TRUE(near_all(y.data(), fx.at(key), 0.0, 1e-5));
            }
        }
    }
}

TEST(AudioFilter, AdjacentBlocksWithTheStateEqualOneCall) {
    const Fixture fx("filter");
    const FilterSet f = load(fx, 1);
    const int n = int(f.x.size()), nb = int(f.b.size()), na = int(f.a.size());
    std::vector<float> whole(n), parts(n);
    std::vector<float> zi(std::max(nb, na) - 1, 0.0f);
    ASSERT_EQ(tovraAudioLinerFilter(whole.data(), f.x.data(), f.b.data(), f.a.data(), zi.data(), n, n, nb, na,
                                    int(zi.size())),
              0);
    // The first call left its final state in zi. Without this reset the split run would start from
    // a different state than the whole run.
    std::fill(zi.begin(), zi.end(), 0.0f);
    const int cut = 117;
    ASSERT_EQ(tovraAudioLinerFilter(parts.data(), f.x.data(), f.b.data(), f.a.data(), zi.data(), cut, cut, nb, na,
                                    int(zi.size())),
              0);
    // The state is passed on untouched from the first 117 samples, so the recursion continues
    // across the cut. The result must match the single call exactly, not just within a tolerance.
    ASSERT_EQ(tovraAudioLinerFilter(parts.data() + cut, f.x.data() + cut, f.b.data(), f.a.data(), zi.data(), n - cut,
                                    n - cut, nb, na, int(zi.size())),
              0);
    EXPECT_EQ(parts, whole);
}

TEST(AudioFilter, ClosedFormCases) {
    const float b[1] = {1.0f};
    const float a[2] = {1.0f, -0.5f};
    float zi[1] = {0.0f};
    // The filter is y[n] = x[n] + 0.5 y[n-1]. A constant input of 1 settles at y = 2, and the
    // state carried to the next sample is then 0.5 * 2 = 1.
    ASSERT_EQ(tovraAudioGetLinerFilterZiCoef(zi, b, a, 1, 1, 2), 0);
    EXPECT_FLOAT_EQ(zi[0], 1.0f);
    // From the steady state a constant 1 gives the DC gain 2 at once.
    const float ones[5] = {1, 1, 1, 1, 1};
    float y[5];
    ASSERT_EQ(tovraAudioLinerFilter(y, ones, b, a, zi, 5, 5, 1, 2, 1), 0);
    for (float v : y) EXPECT_FLOAT_EQ(v, 2.0f);
    // A state shorter than ntaps - 1 is ignored and left alone.
    float short_zi[1] = {42.0f};
    const float b3[3] = {1, 0, 0};
    const float a3[3] = {1, -0.5f, 0};
    // Three taps need two state values but only one is given, so the run starts from zero: the
    // outputs are 1 and 1 + 0.5 = 1.5. Had the 42 been used, the first output would be 43.
    ASSERT_EQ(tovraAudioLinerFilter(y, ones, b3, a3, short_zi, 5, 5, 3, 3, 1), 0);
    EXPECT_EQ(short_zi[0], 42.0f);
    EXPECT_FLOAT_EQ(y[0], 1.0f);
    EXPECT_FLOAT_EQ(y[1], 1.5f);
    // One tap scales by b/a, squared by the forward-backward pass.
    const float g[1] = {3.0f}, h[1] = {2.0f};
    float z[5];
    ASSERT_EQ(tovraAudioLinerFilter(z, ones, g, h, nullptr, 5, 5, 1, 1, 0), 0);
    EXPECT_FLOAT_EQ(z[4], 1.5f);
    // One pass scales by 3 / 2 = 1.5 and the second pass again, which gives 2.25.
    ASSERT_EQ(tovraAudioFilterFilter(z, ones, g, h, 5, 5, 1, 1, 1, 3), 0);
    EXPECT_FLOAT_EQ(z[0], 2.25f);
    // Only min(dst_n, src_n + pad) samples are written.
    std::vector<float> wide(12, -9.0f);
    // With a destination of 12, a source of 5 and a pad of 3, min(12, 5 + 3) = 8 samples are
    // written, and the filler -9 must survive from index 8 on.
    ASSERT_EQ(tovraAudioFilterFilter(wide.data(), ones, g, h, 12, 5, 1, 1, 3, 3), 0);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(wide[i], 2.25f) << i;
    for (int i = 8; i < 12; ++i) EXPECT_EQ(wide[i], -9.0f) << i;
}

}  // namespace
