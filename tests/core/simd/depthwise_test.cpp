// The depthwise kernels, every member through its creator: a case table
// against a direct convolution in double precision, small integers giving the
// same bits everywhere, each member's order of additions on the 3x3 stride-2
// path emulated in scalars, the plane split, the activation calls, and tensors
// against guard pages.
#include "core/simd/depthwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "activation_test_support.h"
#include "util/exact_fma.h"
#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "tile_recorder.h"
#include "core/simd/depthwise_logic.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

ConvGeometry dw(std::string name, unsigned batch, unsigned C, unsigned H, unsigned W, unsigned kh, unsigned kw,
                unsigned sh, unsigned sw, unsigned pt, unsigned pl, unsigned pb, unsigned pr, unsigned dh = 1,
                unsigned dwl = 1, bool bias = true) {
    return geometry2D(std::move(name), batch, C, 1, 1, H, W, kh, kw, sh, sw, pt, pl, pb, pr, dh, dwl, bias);
}

struct Family {
    using Member = KernelMember<decltype(&create_depthwise_nosimd)>;
    static const std::vector<Member>& members() {
        static const std::vector<Member> m = isaMembers(create_depthwise_avx512, create_depthwise_avx2,
                                                        create_depthwise_sse2, create_depthwise_nosimd);
        return m;
    }
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0],
                        g.pad_begin[1], g.dilation[0], g.dilation[1], g.group, g.out_channels(), 1);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
const std::vector<Member>& kMembers = Family::members();
constexpr auto make = &Family::make;
constexpr auto run = &Harness::run;

// Input extent that gives the output extent o with kernel k, stride s,
// dilation d and pads p on both sides.
unsigned inputFor(unsigned o, unsigned k, unsigned s, unsigned p, unsigned d = 1) {
    return (o - 1) * s + (k - 1) * d + 1 - 2 * p;
}

std::vector<ConvGeometry> cases() {
    std::vector<ConvGeometry> c;
    for (unsigned wo : {3u, 13u, 56u})
        c.push_back(dw("k3s2_pads1_wout" + std::to_string(wo), 1, 3, inputFor(5, 3, 2, 1), inputFor(wo, 3, 2, 1), 3, 3,
                       2, 2, 1, 1, 1, 1));
    c.push_back(dw("k3s2_win8_pads1", 1, 4, 9, 8, 3, 3, 2, 2, 1, 1, 1, 1));
    // 57 outputs from 112 columns: the last of four vectors reads the right pad.
    c.push_back(dw("k3s2_w112_pads1_2", 1, 3, 9, 112, 3, 3, 2, 2, 1, 1, 1, 2));
    c.push_back(dw("k3s2_hout_odd", 1, 2, inputFor(7, 3, 2, 1), 30, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(dw("k3s2_hout1", 1, 2, 2, 40, 3, 3, 2, 2, 1, 1, 0, 1));
    c.push_back(dw("k3s2_no_pads_even", 1, 2, 12, 37, 3, 3, 2, 2, 0, 0, 1, 1));
    c.push_back(dw("k5s1_pads2_w20", 1, 3, 9, 20, 5, 5, 1, 1, 2, 2, 2, 2));
    c.push_back(dw("k5s2_pads2_wout21", 1, 3, inputFor(6, 5, 2, 2), inputFor(21, 5, 2, 2), 5, 5, 2, 2, 2, 2, 2, 2));
    c.push_back(dw("k5s2_pad_left1_wout40", 1, 2, 11, 82, 5, 5, 2, 2, 1, 1, 2, 2));
    // 5x5 stride 2 on rows of 56 and below runs in bands of 36 output rows.
    c.push_back(dw("k5s2_w56_two_bands", 1, 2, 90, 56, 5, 5, 2, 2, 2, 2, 2, 2));
    c.push_back(dw("k3s1_pad_left1", 1, 3, 7, 19, 3, 3, 1, 1, 0, 1, 2, 1));
    c.push_back(dw("k3s1_dilation2", 1, 3, 11, 23, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(dw("k3s2_dilation2", 1, 3, 13, 41, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(dw("k3s3", 1, 3, 14, 50, 3, 3, 3, 3, 1, 1, 1, 1));
    c.push_back(dw("k3_s2x1", 1, 2, 11, 21, 3, 3, 2, 1, 1, 1, 1, 1));
    c.push_back(dw("k2x2", 1, 3, 8, 19, 2, 2, 1, 1, 0, 0, 1, 1));
    c.push_back(dw("k1x1", 1, 5, 6, 21, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(dw("k7x7", 1, 2, 12, 27, 7, 7, 1, 1, 3, 3, 3, 3));
    c.push_back(dw("pads_beyond_kernel", 1, 2, 4, 6, 3, 3, 1, 1, 4, 5, 4, 5));
    c.push_back(dw("pads_beyond_kernel_k3s2", 1, 2, 4, 6, 3, 3, 2, 2, 4, 4, 4, 4));
    c.push_back(dw("batch2", 2, 5, 10, 18, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(dw("c1", 1, 1, 9, 33, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(dw("c32", 1, 32, 8, 17, 3, 3, 1, 1, 1, 1, 1, 1, 2, 1));
    c.push_back(dw("c96_k3s2", 1, 96, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(dw("no_bias", 1, 3, 7, 17, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false));
    // Stride 1 with output rows as wide as the input rows: planes read as
    // one run across row ends, small ones two at a time.
    c.push_back(dw("same_w_7x7_c9", 1, 9, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(dw("same_w_14x14_k5_batch2", 2, 5, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2));
    c.push_back(dw("same_w_pads_left2_top0", 1, 3, 6, 13, 3, 3, 1, 1, 0, 2, 0, 0));
    c.push_back(dw("same_w_dilation2", 1, 4, 9, 9, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(dw("same_w_1x1_plane", 1, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(dw("same_w_33x33_no_bias", 1, 2, 33, 33, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false));
    c.push_back(dw("same_w_48x48_k5", 1, 2, 48, 48, 5, 5, 1, 1, 2, 2, 2, 2));
    c.push_back(dw("same_w_56x56_pad_left0", 1, 2, 56, 56, 3, 3, 1, 1, 1, 0, 1, 2));
    return c;
}

using CaseParam = std::tuple<int, ConvGeometry>;

using DepthwiseMember = NanFilledMemberTest<CaseParam>;

TEST_P(DepthwiseMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(4);
    ConvData d(g, 13, false);
    const Reference ref = directConvolution(g, d);
    const std::vector<float> got = run(make(m, instance, g), instance, g, d);
    ASSERT_EQ(ref.value.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::fabs(double(got[i]) - ref.value[i]), errorBound(g, ref.magnitude[i]))
            << g.name << " output " << i << ": " << got[i] << " vs " << ref.value[i];
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthwiseMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         Harness::caseName);

TEST(DepthwiseMembers, SmallIntegersGiveTheSameBitsOnEveryPath) {
    auto instance = instanceWithThreads(3);
    for (const ConvGeometry& g : cases()) {
        ConvData d(g, 7, true);
        const Reference ref = directConvolution(g, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> got = run(make(m, instance, g), instance, g, d);
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != float(ref.value[i])) {
                    ADD_FAILURE() << m.name << " " << g.name << " output " << i << ": " << got[i] << " vs "
                                  << ref.value[i];
                    break;
                }
            }
        }
    }
}

TEST(DepthwiseMembers, SameBitsForPoolsOf1_3And8) {
    // On the pool, planes under 64 positions store past the caches.
    const ConvGeometry geometries[] = {dw("k3s2", 2, 24, 30, 30, 3, 3, 2, 2, 1, 1, 1, 1),
                                       dw("k5s1", 2, 24, 20, 26, 5, 5, 1, 1, 2, 2, 2, 2),
                                       dw("k5s1_7x7", 1, 960, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2),
                                       dw("k3s1_7x7", 1, 960, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1)};
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (const ConvGeometry& g : geometries) {
            ConvData d(g, 9, false);
            std::vector<std::vector<float>> outputs;
            for (int threads : {1, 3, 8}) {
                auto instance = instanceWithThreads(threads);
                outputs.push_back(run(make(m, instance, g), instance, g, d));
            }
            for (size_t p = 1; p < outputs.size(); ++p)
                EXPECT_EQ(0, std::memcmp(outputs[0].data(), outputs[p].data(), outputs[0].size() * sizeof(float)))
                    << m.name << " " << g.name;
        }
    }
}

// AVX2 and AVX-512 agree bit for bit on the stride-one and universal paths.
TEST(DepthwiseMembers, Avx2AndAvx512AgreeOffTheStride2Path) {
    if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "the processor lacks AVX-512";
    auto instance = instanceWithThreads(2);
    for (const ConvGeometry& g : cases()) {
        if (g.kernel[0] == 3 && g.kernel[1] == 3 && g.stride[0] == 2 && g.stride[1] == 2 && g.dilation[0] == 1 &&
            g.dilation[1] == 1)
            continue;
        ConvData d(g, 19, false);
        const std::vector<float> a = run(make(kMembers[0], instance, g), instance, g, d);
        const std::vector<float> b = run(make(kMembers[1], instance, g), instance, g, d);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << g.name;
    }
}

// ---- the 3x3 stride-2 orders, in scalars ----

// Which tile an output column falls in along a row: its first column and
// whether it is 8 wide.
struct TileSpot {
    int ox;
    bool wide;
};

TileSpot tileOf(int x, int Wout, int Win, int pl) {
    for (int ox = 0; ox < Wout;) {
        const int x0 = ox * 2 - pl;
        const bool wide = x0 >= 0 && x0 + 17 <= Win;
        const int width = wide ? 8 : 4;
        if (x < ox + width) return {ox, wide};
        ox += width;
    }
    return {0, false};
}

float emulatedK3S2(const std::string& member, bool wide, bool both_body, const float (&x)[3][3], const float* w) {
    auto p = [&](int ky, int kx) { return x[ky][kx] * w[3 * ky + kx]; };
    if (member == "nosimd" || (member == "sse2" && wide)) {
        const int rows[3] = {0, member == "nosimd" && both_body ? 1 : 2, member == "nosimd" && both_body ? 2 : 1};
        float s = 0.0f;
        for (int ky : rows)
            for (int kx = 0; kx < 3; ++kx) s = s + p(ky, kx);
        return s;
    }
    if (member == "sse2") {
        float s[3];
        for (int kx = 0; kx < 3; ++kx) s[kx] = ((0.0f + p(0, kx)) + p(2, kx)) + p(1, kx);
        return (s[0] + s[1]) + s[2];
    }
    float S[3];
    for (int kx = 0; kx < 3; ++kx) S[kx] = tovra_test::exactFma(x[1][kx], w[3 + kx], tovra_test::exactFma(x[2][kx], w[6 + kx], p(0, kx)));
    // The vector members work in whole rows: one order across the row.
    if (member == "avx2") return (S[0] + S[1]) + S[2];
    return (S[0] + S[2]) + S[1];
}

TEST(DepthwiseMembers, Stride2TilesFollowTheirMembersOrder) {
    auto instance = instanceWithThreads(2);
    // Rows of 21, 57 and 260 outputs: split into even and odd columns in
    // registers, and read in place past that.
    const ConvGeometry geometries[] = {dw("wide", 1, 3, 23, 41, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false),
                                       dw("wider", 1, 2, 7, 113, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false),
                                       dw("widest", 1, 2, 5, 519, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false),
                                       dw("narrow", 1, 2, 9, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false),
                                       dw("no_pads", 1, 2, 14, 37, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1, false)};
    for (const ConvGeometry& g : geometries) {
        ConvData d(g, 23, false);
        const int Hin = int(g.in_sizes[0]), Win = int(g.in_sizes[1]);
        const int Hout = int(g.out_sizes()[0]), Wout = int(g.out_sizes()[1]);
        const int pt = int(g.pad_begin[0]), pl = int(g.pad_begin[1]);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> got = run(make(m, instance, g), instance, g, d);
            for (unsigned c = 0; c < g.out_channels(); ++c) {
                for (int oy = 0; oy < Hout; ++oy) {
                    for (int ox = 0; ox < Wout; ++ox) {
                        const TileSpot spot = tileOf(ox, Wout, Win, pl);
                        const int pair_y0 = (oy / 2 * 2) * 2 - pt;
                        const bool both_body = !(pair_y0 < 0 || pair_y0 + 5 > Hin);
                        float x[3][3];
                        for (int ky = 0; ky < 3; ++ky) {
                            for (int kx = 0; kx < 3; ++kx) {
                                const int y = oy * 2 - pt + ky, xx = ox * 2 - pl + kx;
                                x[ky][kx] = y >= 0 && y < Hin && xx >= 0 && xx < Win
                                                ? d.input[(size_t(c) * Hin + y) * Win + xx]
                                                : 0.0f;
                            }
                        }
                        const float want =
                            emulatedK3S2(m.name, spot.wide, spot.wide && both_body, x, d.weight.data() + 9 * c);
                        const float have = got[(size_t(c) * Hout + oy) * Wout + ox];
                        ASSERT_TRUE(sameFloat(want, have) || (want == 0.0f && have == 0.0f))
                            << m.name << " " << g.name << " c" << c << " (" << oy << ", " << ox << "): " << have
                            << " vs " << want;
                    }
                }
            }
        }
    }
}

// The AVX2 and AVX-512 members the processor runs.
std::vector<const Member*> vectorMembers() {
    std::vector<const Member*> members;
    for (const Member& m : kMembers)
        if ((std::string(m.name) == "avx2" || std::string(m.name) == "avx512") && m.usable()) members.push_back(&m);
    return members;
}

// g's output from member has the bits of each output's taps multiplied and
// added in row-major kernel order from 0.0 in single precision, the bias
// added last.
void expectKernelOrder(const Member& member, const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g,
                       const std::string& where) {
    ConvData d(g, 29, false);
    const int Hin = int(g.in_sizes[0]), Win = int(g.in_sizes[1]);
    const int Hout = int(g.out_sizes()[0]), Wout = int(g.out_sizes()[1]);
    const int pt = int(g.pad_begin[0]), pl = int(g.pad_begin[1]);
    const int K = int(g.kernel[0]), S = int(g.stride[0]);
    const std::vector<float> got = run(make(member, instance, g), instance, g, d);
    for (unsigned c = 0; c < g.out_channels(); ++c)
        for (int oy = 0; oy < Hout; ++oy)
            for (int ox = 0; ox < Wout; ++ox) {
                float want = 0.0f;
                for (int ky = 0; ky < K; ++ky)
                    for (int kx = 0; kx < K; ++kx) {
                        const int y = oy * S - pt + ky, x = ox * S - pl + kx;
                        const float v =
                            y >= 0 && y < Hin && x >= 0 && x < Win ? d.input[(size_t(c) * Hin + y) * Win + x] : 0.0f;
                        want = tovra_test::exactFma(v, d.weight[size_t(K * K) * c + size_t(K * ky + kx)], want);
                    }
                if (g.bias) want += d.bias[c];
                const float have = got[(size_t(c) * Hout + oy) * Wout + ox];
                ASSERT_TRUE(sameFloat(want, have) || (want == 0.0f && have == 0.0f))
                    << member.name << " " << g.name << where << " c" << c << " (" << oy << ", " << ox
                    << "): " << have << " vs " << want;
            }
}

// expectKernelOrder for every member and geometry on 1 and on 8 threads.
void expectKernelOrderAt1And8Threads(const std::vector<const Member*>& members,
                                     const std::vector<ConvGeometry>& geometries) {
    for (int threads : {1, 8}) {
        auto instance = instanceWithThreads(threads);
        for (const Member* member : members)
            for (const ConvGeometry& g : geometries)
                expectKernelOrder(*member, instance, g, " at " + std::to_string(threads) + " threads");
    }
}

TEST(DepthwiseMembers, FiveByFiveStride2TakesItsTapsInKernelOrder) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    auto instance = instanceWithThreads(2);
    // Rows of one vector, two, and two strips with a short last one, read
    // through masks at one end, both or neither.
    std::vector<ConvGeometry> geometries = {dw("w7", 1, 3, 14, 14, 5, 5, 2, 2, 2, 2, 1, 1, 1, 1, false),
                                            dw("w14", 1, 2, 9, 28, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1, false),
                                            dw("w28_pads1", 1, 2, 11, 57, 5, 5, 2, 2, 1, 1, 2, 0, 1, 1, false),
                                            dw("w40_no_pads", 1, 2, 7, 83, 5, 5, 2, 2, 0, 0, 0, 0, 1, 1, false)};
    // Left pad 2, rows of 9 to 33 outputs (one and two vectors of 16 and one
    // past them), right pads 0 to 3: with pad 0 the last output's last tap
    // is the row's last column.
    for (unsigned wo : {9u, 14u, 16u, 17u, 28u, 32u, 33u})
        for (unsigned pr : {0u, 1u, 2u, 3u})
            geometries.push_back(dw("w" + std::to_string(wo) + "_pr" + std::to_string(pr), 1, 2, 5 + wo % 4,
                                    2 * wo + 1 - pr, 5, 5, 2, 2, 2, 2, 1 + wo % 2, pr, 1, 1, false));
    // Rows of 7, 14 and 28 outputs (the strips of one vector, of two with
    // the column after them, and of two twice) under top and bottom pads of 0
    // to 3: the first three and the last two input rows a strip reads lie
    // inside the plane, outside it, or some of each, and with a pad of 3 a
    // whole output row's first taps lie outside.
    for (unsigned w : {14u, 28u, 56u})
        for (const auto& tb : {std::pair<unsigned, unsigned>{0, 0}, {1, 3}, {3, 1}, {3, 3}, {2, 0}})
            geometries.push_back(dw("w" + std::to_string(w) + "_pt" + std::to_string(tb.first) + "_pb" +
                                        std::to_string(tb.second),
                                    1, 2, 10 + w % 3, w, 5, 5, 2, 2, tb.first, 2, tb.second, 1, 1, 1, false));
    for (const Member* member : members)
        for (const ConvGeometry& g : geometries) expectKernelOrder(*member, instance, g, "");
}

// Rows of 9 to 16 outputs (one vector of 16, left pad 2) go down three
// planes at a time: 1 to 8 planes, so that a last one or two go alone, top
// and bottom pads 0 to 3 and right pads 0 to 3, with and without bias, at 1
// and 8 threads (where a range may hold fewer than three planes).
TEST(DepthwiseMembers, FiveByFiveStride2RowsOfOneVectorThreePlanesAtOnceKeepKernelOrder) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    struct Case {
        unsigned channels, wo, pr, pt, pb;
        bool bias;
    };
    const Case cases[] = {{3, 14, 2, 2, 2, true},  {4, 14, 1, 2, 2, false}, {5, 14, 2, 0, 3, true},
                          {6, 9, 0, 3, 1, true},   {7, 16, 3, 1, 0, true},  {8, 13, 2, 2, 1, false},
                          {1, 14, 2, 2, 2, true},  {2, 11, 1, 3, 3, true},  {7, 14, 2, 3, 0, false}};
    std::vector<ConvGeometry> geometries;
    for (const Case& c : cases) {
        const unsigned H = 2 * (c.wo - 1) + 5 - c.pt - c.pb;
        geometries.push_back(dw("c" + std::to_string(c.channels) + "_w" + std::to_string(c.wo) + "_pr" +
                                    std::to_string(c.pr) + "_pt" + std::to_string(c.pt) + "_pb" + std::to_string(c.pb),
                                1, c.channels, H, 2 * c.wo + 1 - c.pr, 5, 5, 2, 2, c.pt, 2, c.pb, c.pr, 1, 1, c.bias));
        ASSERT_EQ(c.wo, geometries.back().out_sizes()[1]);
    }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// Planes of 6 to 9 output rows of one vector of 8 (5 to 9 outputs, 9 to 16
// input columns, left pad 2), where 7 and 8 rows go through the plane held
// whole in registers and 6 and 9 through the strips: top pads 0 to 3 (the
// plane form takes up to 2) and bottom pads 0 to 3, with and without bias;
// 1, 2 and 5 planes, so that on 8 threads some ranges hold a single plane
// and on 1 thread the planes alternate the split buffers.
TEST(DepthwiseMembers, FiveByFiveStride2PlanesOfOneVectorKeepKernelOrderAt1And8Threads) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    std::vector<ConvGeometry> geometries;
    // Input columns and right pads: 5, 6, 7, 8, 8 and 9 outputs.
    const std::pair<unsigned, unsigned> widths[] = {{9, 2}, {13, 0}, {14, 2}, {15, 2}, {16, 1}, {16, 3}};
    const std::pair<unsigned, unsigned> pads[] = {{0, 0}, {1, 2}, {2, 2}, {2, 3}, {3, 1}};
    const unsigned channels[] = {1, 2, 5};
    size_t i = 0;
    for (const auto& wr : widths)
        for (const auto& tb : pads)
            for (unsigned ho : {6u, 7u, 8u, 9u}) {
                // With the extra row the last input row is read by no output.
                const unsigned H = 2 * (ho - 1) + 5 - tb.first - tb.second + unsigned(i % 2);
                geometries.push_back(dw("w" + std::to_string(wr.first) + "_pr" + std::to_string(wr.second) + "_pt" +
                                            std::to_string(tb.first) + "_pb" + std::to_string(tb.second) + "_h" +
                                            std::to_string(ho),
                                        1, channels[i % 3], H, wr.first, 5, 5, 2, 2, tb.first, 2, tb.second, wr.second,
                                        1, 1, i % 4 != 3));
                ASSERT_EQ(ho, geometries.back().out_sizes()[0]);
                ++i;
            }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// Stride-1 planes of 4 to 8 output columns as wide as their input (a row of
// one vector of 8, two planes to a vector below 5) and 6 to 9 rows, where 7
// and 8 rows of 5 to 8 columns go through the plane held whole in registers:
// 3x3 and 5x5, left pads from 0 to the kernel's width less one, top and
// bottom pads that leave the first or last rows outside the plane, with and
// without bias, 1, 2 and 5 planes at 1 and 8 threads.
TEST(DepthwiseMembers, StrideOnePlanesOfOneVectorKeepKernelOrderAt1And8Threads) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    std::vector<ConvGeometry> geometries;
    const unsigned channels[] = {1, 2, 5};
    size_t i = 0;
    for (unsigned k : {3u, 5u})
        for (unsigned w : {4u, 5u, 7u, 8u})
            for (unsigned ho : {6u, 7u, 8u, 9u})
                for (const auto& tb : {std::pair<unsigned, unsigned>{0, 0}, {k / 2, k / 2}, {k - 1, 1}, {1, k - 1}}) {
                    const unsigned pl = (i % 3) * (k - 1) / 2, H = ho + k - 1 - tb.first - tb.second;
                    geometries.push_back(dw("k" + std::to_string(k) + "_w" + std::to_string(w) + "_h" +
                                                std::to_string(ho) + "_pt" + std::to_string(tb.first) + "_pb" +
                                                std::to_string(tb.second) + "_pl" + std::to_string(pl),
                                            1, channels[i % 3], H, w, k, k, 1, 1, tb.first, pl, tb.second, k - 1 - pl,
                                            1, 1, i % 4 != 3));
                    ASSERT_EQ(ho, geometries.back().out_sizes()[0]);
                    ASSERT_EQ(w, geometries.back().out_sizes()[1]);
                    ++i;
                }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// Stride-1 3x3 rows of 5 to 16 vectors of 16 with a left pad of 1 (the
// networks' 112x112), which go down in strips of 2 to 4 vectors that take
// the columns at their edges from the neighbouring strips: the last vector
// whole or of one lane, top and bottom pads that leave the first or last
// rows outside the plane, with and without bias, 1 to 3 planes at 1 and 8
// threads.
TEST(DepthwiseMembers, ThreeByThreeStripsOfWideRowsKeepKernelOrderAt1And8Threads) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    std::vector<ConvGeometry> geometries;
    const std::pair<unsigned, unsigned> pads[] = {{1, 1}, {0, 0}, {2, 0}, {0, 2}};
    size_t i = 0;
    for (unsigned w : {65u, 80u, 96u, 111u, 112u, 113u, 144u, 160u, 250u}) {
        const auto tb = pads[i % 4];
        const unsigned ho = 3 + i % 4, H = ho + 2 - tb.first - tb.second;
        geometries.push_back(dw("k3_w" + std::to_string(w) + "_h" + std::to_string(ho) + "_pt" +
                                    std::to_string(tb.first) + "_pb" + std::to_string(tb.second),
                                1, 1 + unsigned(i % 3), H, w, 3, 3, 1, 1, tb.first, 1, tb.second, 1, 1, 1, i % 3 != 2));
        ASSERT_EQ(ho, geometries.back().out_sizes()[0]);
        ASSERT_EQ(w, geometries.back().out_sizes()[1]);
        ++i;
    }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// Stride-1 5x5 planes of 9 to 16 output columns as wide as their input (a
// row of one vector of 16) and 13 to 15 rows, where 14 rows on one thread go
// through the plane held whole in registers with the input rows copied once
// for each kernel column: left pads 0 to 4, top and bottom pads that leave
// the first or last rows outside the plane (or both), with and without
// bias, 1, 2 and 5 planes at 1 and 8 threads.
TEST(DepthwiseMembers, FiveByFiveStrideOnePlanesOfOneWideVectorKeepKernelOrderAt1And8Threads) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    std::vector<ConvGeometry> geometries;
    const unsigned channels[] = {1, 2, 5};
    size_t i = 0;
    for (unsigned w : {9u, 13u, 14u, 16u})
        for (unsigned ho : {13u, 14u, 15u})
            for (const auto& tb : {std::pair<unsigned, unsigned>{0, 0}, {2, 2}, {4, 1}, {1, 4}, {4, 4}}) {
                const unsigned pl = i % 5, H = ho + 4 - tb.first - tb.second;
                geometries.push_back(dw("w" + std::to_string(w) + "_h" + std::to_string(ho) + "_pt" +
                                            std::to_string(tb.first) + "_pb" + std::to_string(tb.second) + "_pl" +
                                            std::to_string(pl),
                                        1, channels[i % 3], H, w, 5, 5, 1, 1, tb.first, pl, tb.second, 4 - pl, 1, 1,
                                        i % 4 != 3));
                ASSERT_EQ(ho, geometries.back().out_sizes()[0]);
                ASSERT_EQ(w, geometries.back().out_sizes()[1]);
                ++i;
            }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// 3x3 and 5x5 stride-1 planes of 7x7 with the same pads on all sides, which
// the AVX-512 member takes as whole planes of three vectors and a lane, each
// tap its kernel row's loads moved by its column: rows outside the plane at
// the top and bottom for every tap row, 1 to 17 planes, with and without
// bias, at 1 and 8 threads.
TEST(DepthwiseMembers, SevenBySevenPlanesOfTheSamePadsKeepKernelOrderAt1And8Threads) {
    const std::vector<const Member*> members = vectorMembers();
    if (members.empty()) GTEST_SKIP() << "the processor lacks AVX2";
    std::vector<ConvGeometry> geometries;
    for (unsigned k : {3u, 5u})
        for (unsigned c : {1u, 4u, 17u})
            for (bool bias : {true, false}) {
                const unsigned p = k / 2;
                geometries.push_back(dw("k" + std::to_string(k) + "_c" + std::to_string(c) + (bias ? "_bias" : ""),
                                        1, c, 7, 7, k, k, 1, 1, p, p, p, p, 1, 1, bias));
                ASSERT_EQ(7u, geometries.back().out_sizes()[0]);
                ASSERT_EQ(7u, geometries.back().out_sizes()[1]);
            }
    expectKernelOrderAt1And8Threads(members, geometries);
}

// ---- the edge table: every member against the double-precision sum ----

struct EdgeCase {
    ConvGeometry g;
    size_t activation;  // index into families(), or families().size() for none
};

// Output widths 1-19 at strides 1 and 2, 3x3 and 5x5, each pad 0-2 on every
// side, dilation 2 on every fourth width, channels 1, 15, 16, 17 and 33 and
// heights up to 40 (so that 8 threads share the planes), each fused
// activation in turn.
std::vector<EdgeCase> edgeCases() {
    const unsigned channels[] = {1, 15, 16, 17, 33};
    const unsigned heights[] = {1, 2, 3, 7, 40};
    std::vector<EdgeCase> c;
    size_t i = 0;
    for (unsigned wo = 1; wo <= 19; ++wo) {
        for (unsigned s : {1u, 2u}) {
            for (unsigned k : {3u, 5u}) {
                const unsigned pt = wo % 3, pl = (wo + s) % 3, pb = (wo + k) % 3, pr = (wo + s + k + 1) % 3;
                const unsigned d = wo % 4 == 3 ? 2 : 1;
                const unsigned C = channels[i % 5], ho = heights[(i / 5 + wo) % 5];
                const unsigned H = std::max(1u, (ho - 1) * s + (k - 1) * d + 1 - std::min((ho - 1) * s + (k - 1) * d, pt + pb));
                const unsigned W = std::max(1u, (wo - 1) * s + (k - 1) * d + 1 - std::min((wo - 1) * s + (k - 1) * d, pl + pr));
                const std::string name = "w" + std::to_string(wo) + "_s" + std::to_string(s) + "_k" + std::to_string(k) +
                                         "_d" + std::to_string(d) + "_c" + std::to_string(C) + "_h" + std::to_string(ho);
                c.push_back({dw(name, 1, C, H, W, k, k, s, s, pt, pl, pb, pr, d, d, i % 7 != 6),
                             i % (families().size() + 1)});
                ++i;
            }
        }
    }
    // Stride-1 planes whose output rows are as wide as the input rows (a row
    // of 9-16 goes down the plane in one vector), widths 1-19, heights 1-19,
    // top and bottom pads 0-2, left pads 0-2 (1-4 for 7x7) with the right
    // pad that keeps the width.
    for (unsigned wo = 1; wo <= 19; ++wo) {
        for (unsigned k : {3u, 5u, 7u}) {
            const unsigned C = channels[(wo + k) % 5], ho = (wo * 7 + k) % 19 + 1;
            // At least one input row.
            const unsigned pt = (wo + k) % 3, pb = std::min((wo / 3 + k) % 3, ho + k - 2 - pt);
            const unsigned pl = k == 3 ? wo % 3 : k == 5 ? 2 : wo % 4 + 1, pr = k - 1 - pl;
            const unsigned H = ho + k - 1 - pt - pb;
            const std::string name = "same_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_h" +
                                     std::to_string(ho) + "_c" + std::to_string(C) + "_pads" + std::to_string(pt) +
                                     std::to_string(pl) + std::to_string(pb) + std::to_string(pr);
            c.push_back({dw(name, 1, C, H, wo, k, k, 1, 1, pt, pl, pb, pr, 1, 1, wo % 5 != 4),
                         (wo + k) % (families().size() + 1)});
        }
    }
    // Stride-1 planes as wide as the input whose first or last output rows
    // read only padding: the whole kernel height above or below, odd channel
    // counts (two planes to a vector leave one alone).
    for (unsigned k : {3u, 5u, 7u})
        for (unsigned wo : {3u, 7u, 12u})
            for (bool above : {true, false}) {
                const unsigned ho = 1 + (wo + k) % 5, pt = above ? k - 1 : 0, pb = above ? 0 : k - 1;
                const std::string name = "pad_rows_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_h" +
                                         std::to_string(ho) + (above ? "_above" : "_below");
                c.push_back({dw(name, 1, 3 + 2 * (wo % 2), ho, wo, k, k, 1, 1, pt, k / 2, pb, k - 1 - k / 2, 1, 1,
                                wo != 7),
                             (wo + k + (above ? 1 : 0)) % (families().size() + 1)});
            }
    // 3x3 stride-1 rows of two vectors and of two strips of two, as wide as
    // the input, planes two at a time and one left over: odd and even
    // channel counts, left pads 0-2.
    for (unsigned wo : {9u, 14u, 16u, 17u, 23u, 28u, 32u}) {
        const unsigned C = 1 + wo % 4, ho = wo % 5 + 1, pl = wo % 3, pr = 2 - pl, pt = (wo + 1) % 3, pb = wo % 2;
        const std::string name = "pairs_w" + std::to_string(wo) + "_h" + std::to_string(ho) + "_c" +
                                 std::to_string(C) + "_pads" + std::to_string(pt) + std::to_string(pl) +
                                 std::to_string(pb) + std::to_string(pr);
        c.push_back({dw(name, 1, C, ho + 2 - pt - pb, wo, 3, 3, 1, 1, pt, pl, pb, pr, 1, 1, wo % 2 == 0),
                     wo % (families().size() + 1)});
    }
    // Stride-1 planes of 41x41 and more, read in windows of whole vectors:
    // taps on both sides of the output, on one side only, and dilated.
    c.push_back({dw("window_56_k3", 1, 3, 56, 56, 3, 3, 1, 1, 1, 1, 1, 1), 1});
    c.push_back({dw("window_41_k3_pl0", 1, 2, 43, 41, 3, 3, 1, 1, 1, 0, 1, 2), 2});
    c.push_back({dw("window_45_k5_d2_batch2", 2, 3, 45, 45, 5, 5, 1, 1, 4, 4, 4, 4, 2, 2), families().size()});
    c.push_back({dw("window_48_k5_pl3", 1, 17, 48, 48, 5, 5, 1, 1, 2, 3, 2, 1), 3 % (families().size() + 1)});
    // Stride-2 rows at the widest the even and odd split in registers takes
    // on 8 lanes and one past it (128, 129), wider than the copy keeps
    // ready-made masks for (150 outputs), and wider than the split takes on
    // 16 lanes (260), odd and even left pads.
    for (unsigned wo : {128u, 129u, 150u, 260u})
        for (unsigned k : {3u, 5u})
            for (unsigned pl : {1u, 2u}) {
                const unsigned W = 2 * wo + k - 1 - 2 * pl;
                const std::string name =
                    "wide_s2_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_pl" + std::to_string(pl);
                c.push_back({dw(name, 1, 2, 9, W, k, k, 2, 2, 1, pl, 1, pl),
                             (k + pl + wo) % (families().size() + 1)});
            }
    // Stride-2 strips of two vectors and one: rows of 1-5 vectors of 8
    // lanes and 1-4 of 16 (one past, at and one short of whole vectors),
    // and the widest row of 16 vectors and one past, the strips at the row
    // ends through masks or not by the pads 0-3, heights 1-9.
    for (unsigned wo : {9u, 11u, 14u, 15u, 16u, 17u, 23u, 24u, 25u, 33u, 39u, 40u, 47u, 48u, 49u, 255u, 256u, 257u}) {
        for (unsigned k : {3u, 5u}) {
            const unsigned pl = (wo + k) % 4, pr = (wo + 2 * k) % 4, pt = wo % 3, pb = (wo + k) % 3;
            const unsigned ho = (wo + k) % 9 + 1;
            const unsigned H = std::max(1u, 2 * (ho - 1) + k - std::min(2 * (ho - 1) + k - 1, pt + pb));
            const unsigned W = std::max(1u, 2 * (wo - 1) + k - std::min(2 * (wo - 1) + k - 1, pl + pr));
            const unsigned C = channels[(wo + k) % 5];
            const std::string name = "strips_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_h" +
                                     std::to_string(ho) + "_c" + std::to_string(C) + "_pads" + std::to_string(pt) +
                                     std::to_string(pl) + std::to_string(pb) + std::to_string(pr);
            c.push_back({dw(name, 1, C, H, W, k, k, 2, 2, pt, pl, pb, pr, 1, 1, wo % 4 != 1),
                         (wo + k) % (families().size() + 1)});
        }
    }
    // Stride-2 rows of the networks' shapes: 3x3 with pads of 1 and 5x5 with
    // pads of 2 on inputs 14 to 112 wide, whose loads leave the row at
    // different columns of each vector.
    for (unsigned k : {3u, 5u})
        for (unsigned w : {14u, 28u, 56u, 112u}) {
            const unsigned p = k / 2, H = 7 + w % 3;
            c.push_back({dw("net_s2_w" + std::to_string(w) + "_k" + std::to_string(k), 1, 3, H, w, k, k, 2, 2, p, p, p,
                            p, 1, 1, w != 56),
                         (w + k) % (families().size() + 1)});
        }
    // 3x3 stride-2 rows of 111 and 112 with a left pad of 1 (56 or 55
    // outputs, which 16 lanes take in one strip of four vectors): the last
    // input column inside the last vector's first load or past it, right
    // pads 0 and 1.
    for (unsigned w : {111u, 112u})
        for (unsigned pr : {0u, 1u})
            c.push_back({dw("s2_row56_w" + std::to_string(w) + "_pr" + std::to_string(pr), 1, 5, 9 + pr, w, 3, 3, 2,
                            2, 1, 1, pr, pr, 1, 1, pr == 0),
                         (w + pr) % (families().size() + 1)});
    // 3x3 stride-2 rows with a left pad of 1 of whole pairs of vectors of
    // 8 lanes, where every load lies inside the row, and one column short or
    // past: strips of one or two vectors, the first alone or after others,
    // right pads 0 and 1.
    for (unsigned w : {15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 224u})
        for (unsigned pr : {0u, 1u})
            c.push_back({dw("s2_inside_w" + std::to_string(w) + "_pr" + std::to_string(pr), 1, 3 + w % 4,
                            5 + pr + w % 3, w, 3, 3, 2, 2, 1, 1, pr, pr, 1, 1, pr == 1),
                         (w + pr) % (families().size() + 1)});
    // The same rows of 7 and 14 vectors down several bands, the last one
    // short: pads 0-2 above and below, so that the first and last output
    // rows read rows outside the plane or not.
    {
        const unsigned rows[][3] = {{0, 0, 24}, {0, 2, 23}, {1, 1, 23}, {2, 0, 24}, {2, 2, 21}, {1, 0, 20}};
        for (size_t i = 0; i < std::size(rows); ++i) {
            const unsigned pt = rows[i][0], pb = rows[i][1], H = rows[i][2], w = i % 2 ? 224 : 112;
            c.push_back({dw("s2_inside_bands_w" + std::to_string(w) + "_h" + std::to_string(H) + "_pt" +
                                std::to_string(pt) + "_pb" + std::to_string(pb),
                            1, 2 + unsigned(i % 2), H, w, 3, 3, 2, 2, pt, 1, pb, i % 3 == 0 ? 1 : 0, 1, 1, i != 4),
                         (i + 1) % (families().size() + 1)});
        }
    }
    // Planes of 7 and 8 output rows of at most 8 columns from rows of at
    // most 16, which 16 lanes take two planes at a time: 5x5, 7x7 and a
    // dilated 3x3 at stride 2, odd and even channel counts (one plane left
    // alone), with and without bias.
    c.push_back({dw("two_planes_w14_k5_c5", 1, 5, 14, 14, 5, 5, 2, 2, 2, 2, 2, 2), 1});
    c.push_back({dw("two_planes_h16_w13_k5_c4", 1, 4, 16, 13, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1, false),
                 families().size()});
    c.push_back({dw("two_planes_w16_k7_c3", 1, 3, 16, 16, 7, 7, 2, 2, 3, 3, 3, 2), 2});
    c.push_back({dw("two_planes_w14_k3_d2_c6", 1, 6, 14, 14, 3, 3, 2, 2, 2, 1, 2, 2, 2, 2), 0});
    // Stride-2 planes of many bands of output rows (4 and 5 rows a band on
    // 8 lanes), the last one short, odd and even heights, with and without
    // the fused activation.
    for (unsigned k : {3u, 5u})
        for (unsigned H : {113u, 100u})
            c.push_back({dw("s2_bands_w112_h" + std::to_string(H) + "_k" + std::to_string(k), 1, 3, H,
                            112 - 2 * (k - 3), k, k, 2, 2, k / 2, k / 2, k / 2, k / 2),
                         (H + k) % (families().size() + 1)});
    // 7x7 kernels on the widths above, and 3x3 to 7x7 on wider rows, at
    // strides 1 and 2, pads 0-3 unequal on each side.
    for (unsigned wo : {1u, 2u, 7u, 8u, 9u, 15u, 17u, 31u, 33u, 56u, 112u}) {
        for (unsigned s : {1u, 2u}) {
            for (unsigned k : {3u, 5u, 7u}) {
                if (k != 7 && wo < 20) continue;
                const unsigned pt = (wo + k) % 4, pl = (wo + s) % 4, pb = (wo + s + k) % 4, pr = (wo + 3) % 4;
                const unsigned C = channels[(wo + s + k) % 5], ho = heights[(wo + k) % 5];
                const unsigned H = std::max(1u, (ho - 1) * s + k - std::min((ho - 1) * s + k - 1, pt + pb));
                const unsigned W = std::max(1u, (wo - 1) * s + k - std::min((wo - 1) * s + k - 1, pl + pr));
                const std::string name = "wide_w" + std::to_string(wo) + "_s" + std::to_string(s) + "_k" +
                                         std::to_string(k) + "_c" + std::to_string(C) + "_h" + std::to_string(ho) +
                                         "_pads" + std::to_string(pt) + std::to_string(pl) + std::to_string(pb) +
                                         std::to_string(pr);
                c.push_back({dw(name, 1, C, H, W, k, k, s, s, pt, pl, pb, pr, 1, 1, (wo + k) % 5 != 3),
                             (wo + s + k) % (families().size() + 1)});
            }
        }
    }
    // Stride-1 rows as wide as the input and five vectors or more, read in
    // place in bands of output rows: every left pad a kernel allows (the
    // right one keeps the width), rows one past, at and one short of whole
    // vectors, heights below, at and past a band, pads 0-3 above and below,
    // and dilation 2.
    for (unsigned wo : {40u, 41u, 47u, 56u, 57u, 63u, 112u, 113u}) {
        for (unsigned k : {3u, 5u, 7u}) {
            const unsigned d = wo % 8 == 1 && k == 3 ? 2 : 1;
            const unsigned reach = (k - 1) * d;
            const unsigned pl = (wo + k) % (reach + 1), pr = reach - pl;
            const unsigned ho = heights[(wo + k) % 5] % 9 + (wo % 3 == 0 ? 4 : 1);
            const unsigned pt = (wo + k) % 4, pb = std::min((wo / 3 + k) % 4, ho + reach - 1 - pt);
            const unsigned H = ho + reach - pt - pb;
            const unsigned C = 1 + (wo + k) % 9;
            const std::string name = "bands_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_d" +
                                     std::to_string(d) + "_h" + std::to_string(ho) + "_c" + std::to_string(C) +
                                     "_pads" + std::to_string(pt) + std::to_string(pl) + std::to_string(pb) +
                                     std::to_string(pr);
            c.push_back({dw(name, 1, C, H, wo, k, k, 1, 1, pt, pl, pb, pr, d, d, wo % 7 != 0),
                         (wo + k) % (families().size() + 1)});
        }
    }
    // Stride-1 3x3, 5x5 and 7x7 rows of 2-17 vectors, down strips of up to
    // four (5x5 and 7x7: two) vectors: one short of, at and one past whole
    // vectors and the widest row the strips take (128 with 8 lanes, 256 with
    // 16; 7x7 only with 16), every left pad, heights 1-8, odd and even
    // channel counts.
    for (unsigned wo : {9u, 14u, 16u, 17u, 23u, 24u, 25u, 28u, 39u, 40u, 47u, 48u, 49u, 64u, 65u, 127u, 128u, 129u,
                        255u, 256u, 257u}) {
        for (unsigned k : {3u, 5u, 7u}) {
            const unsigned pl = (wo + k) % k, pr = k - 1 - pl, ho = (wo + k) % (k == 7 ? 8 : 6) + 1;
            const unsigned pt = wo % 3, pb = std::min((wo + 1) % 3, ho + k - 2 - pt);
            const unsigned C = 2 + (wo + k) % 4;
            const std::string name = "strips_s1_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_h" +
                                     std::to_string(ho) + "_c" + std::to_string(C) + "_pads" + std::to_string(pt) +
                                     std::to_string(pl) + std::to_string(pb) + std::to_string(pr);
            c.push_back({dw(name, 1, C, ho + k - 1 - pt - pb, wo, k, k, 1, 1, pt, pl, pb, pr, 1, 1, wo % 3 != 0),
                         (wo + 2 * k) % (families().size() + 1)});
        }
    }
    // Stride-1 rows as wide as the input of at most 8 and 5x5 rows of 9-16,
    // which 16 lanes take in 8: the sliding rows two planes to a vector up
    // to 4 columns and one plane past it, the strips of 5x5; kernels wider
    // than the row, every left pad, heights 1-6, channel counts that leave
    // a plane alone.
    for (unsigned wo : {3u, 4u, 5u, 7u, 8u, 9u, 13u, 16u}) {
        for (unsigned k : {3u, 5u, 7u}) {
            if (wo > 8 && k != 5) continue;
            const unsigned pl = (wo + k) % k, pr = k - 1 - pl, ho = (wo + k) % 6 + 1;
            const unsigned pt = (wo + k) % 3, pb = std::min(wo % 3, ho + k - 2 - pt);
            const unsigned C = 1 + (wo + k) % 5;
            const std::string name = "narrow_s1_w" + std::to_string(wo) + "_k" + std::to_string(k) + "_h" +
                                     std::to_string(ho) + "_c" + std::to_string(C) + "_pads" + std::to_string(pt) +
                                     std::to_string(pl) + std::to_string(pb) + std::to_string(pr);
            c.push_back({dw(name, 1, C, ho + k - 1 - pt - pb, wo, k, k, 1, 1, pt, pl, pb, pr, 1, 1, wo % 4 != 0),
                         (wo + k) % (families().size() + 1)});
        }
    }
    // Band planes large enough to take the fused activation band by band,
    // the last band short.
    c.push_back({dw("bands_activation_w100_h97_k3", 1, 2, 97, 100, 3, 3, 1, 1, 1, 1, 1, 1), 1});
    c.push_back({dw("bands_activation_w96_h90_k5", 1, 3, 90, 96, 5, 5, 1, 1, 2, 1, 2, 3), 2});
    // Stride-2 inputs larger than a second-level cache of 512 KiB: the
    // strips fetch their rows ahead, on one thread with their loads kept.
    c.push_back({dw("s2_fetched_w112_c12_k3", 1, 12, 112, 112, 3, 3, 2, 2, 1, 1, 1, 1), 1});
    c.push_back({dw("s2_fetched_w112_c11_k5", 1, 11, 113, 112, 5, 5, 2, 2, 2, 2, 2, 2), families().size()});
    // No input rows or columns: the pads alone make output, every tap is
    // padding and each output is its plane's bias.
    c.push_back({dw("no_rows_w14_k3", 1, 17, 0, 14, 3, 3, 1, 1, 2, 1, 2, 1), 0});
    c.push_back({dw("no_rows_w7_k5_s2", 1, 16, 0, 7, 5, 5, 2, 2, 2, 2, 2, 2), families().size()});
    c.push_back({dw("no_cols_h9_k3", 1, 3, 9, 0, 3, 3, 1, 1, 1, 2, 1, 2), 1});
    return c;
}

TEST(DepthwiseMembers, EdgeTableMatchesTheDoubleSumWithTheSameBitsAt1_3And8Threads) {
    using Activation = ::tovra::core::simd::testing::Family;
    std::string skipped;
    const std::vector<Activation>& acts = families();
    const Isa act_isa = runsHere(Isa::AVX2) ? Isa::AVX2 : Isa::NOSIMD;
    for (const Member& m : kMembers) {
        if (!m.usable()) {
            skipped += std::string(m.name) + " (the processor lacks " + m.missing + ") ";
            continue;
        }
        for (const EdgeCase& e : edgeCases()) {
            const ConvGeometry& g = e.g;
            const bool has_act = e.activation < acts.size();
            const Activation* act = has_act ? &acts[e.activation] : nullptr;
            ConvData d(g, unsigned(e.activation * 31 + g.in_sizes[1]), false);
            const Reference ref = directConvolution(g, d);
            std::vector<float> first;
            for (int threads : {1, 3, 8}) {
                auto instance = instanceWithThreads(threads);
                auto kernel = make(m, instance, g);
                if (act) kernel->set_activation(act->make(act_isa));
                const std::vector<float> got = run(kernel, instance, g, d);
                ASSERT_EQ(ref.value.size(), got.size());
                if (first.empty()) {
                    first = got;
                    for (size_t i = 0; i < got.size(); ++i) {
                        const double conv = errorBound(g, ref.magnitude[i]);
                        double want = ref.value[i], bound = conv;
                        if (act) {
                            // The activation sees the float sum; it moves an
                            // error in it by at most twice as much.
                            const double x = ref.value[i];
                            want = act->reference(x);
                            const Tolerance& t = act_isa == Isa::AVX2 ? act->vector : act->plain;
                            bound = 2 * conv + t.abs + t.rel * std::fabs(want) + t.perX * std::fabs(x) + 1e-7;
                        }
                        ASSERT_LE(std::fabs(double(got[i]) - want), bound)
                            << m.name << " " << g.name << (act ? " " + act->name : "") << " output " << i << ": "
                            << got[i] << " vs " << want;
                    }
                } else {
                    ASSERT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)))
                        << m.name << " " << g.name << " at " << threads << " threads";
                }
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "members not run: " << skipped;
}

// ---- plane split ----

int rangesAfterCompute(const ConvGeometry& g, int threads, std::shared_ptr<TovraInstance> instance = nullptr) {
    if (!instance) instance = instanceWithThreads(threads);
    ConvData d(g, 1, true);
    auto kernel = Depthwise::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0],
                                    g.pad_begin[1], g.dilation[0], g.dilation[1], g.group, g.out_channels(), 1);
    run(kernel, instance, g, d);
    return dynamic_cast<DepthwiseCommon&>(*kernel).range_count();
}

TEST(DepthwiseSplit, FollowsTheWorkEstimate) {
    // 32 planes of 56 x 56, 3x3 stride 2: 32 x 72 x (14 x 28) = 903168, so
    // 903168 / 61440 = 14 tasks, capped at 8 threads: 8 ranges of 4 planes.
    EXPECT_EQ(8, rangesAfterCompute(dw("worked", 1, 32, 111, 111, 3, 3, 2, 2, 1, 1, 1, 1), 8));
    EXPECT_EQ(5, rangesAfterCompute(dw("five_planes", 1, 5, 224, 224, 3, 3, 1, 1, 1, 1, 1, 1), 8));
    EXPECT_EQ(1, rangesAfterCompute(dw("one_thread", 1, 32, 111, 111, 3, 3, 2, 2, 1, 1, 1, 1), 1));
    // 5 x 72 x (4 x 4) = 5760 < 61440.
    EXPECT_EQ(1, rangesAfterCompute(dw("small", 1, 5, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1), 8));
    // 61439 and 61440 exactly: 3 x 1x1 x 8 = 24 per tile, 2560 tiles is 61440.
    EXPECT_EQ(1, rangesAfterCompute(dw("just_below", 1, 1, 2, 10238, 1, 1, 1, 1, 0, 0, 0, 0), 8));
    EXPECT_EQ(1, rangesAfterCompute(dw("at", 1, 3, 2, 3412, 1, 1, 1, 1, 0, 0, 0, 0), 8));
}

TEST(DepthwiseSplit, OneRangeRunsWithoutThePool) {
    auto instance = instanceWithThreads(8);
    const ConvGeometry g = dw("small", 1, 5, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1);
    ConvData d(g, 2, true);
    auto kernel = Depthwise::create(instance, 3, 3, 1, 1, 1, 1, 1, 1, 5, 5, 1);
    run(kernel, instance, g, d);
    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
    Tensor out(g.out_shape(), instance);
    instance.reset();
    kernel->compute(out, in);  // the cached single range runs inline
    const Reference ref = directConvolution(g, d);
    for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]);
}

TEST(DepthwiseSplit, NewBatchSplitsAgainSameShapesKeepTheSplit) {
    auto instance = instanceWithThreads(8);
    auto kernel = Depthwise::create(instance, 3, 3, 2, 2, 1, 1, 1, 1, 32, 32, 1);
    for (unsigned batch : {1u, 1u, 2u}) {
        const ConvGeometry g = dw("b", batch, 32, 111, 111, 3, 3, 2, 2, 1, 1, 1, 1);
        ConvData d(g, 3, true);
        const std::vector<float> got = run(kernel, instance, g, d);
        const Reference ref = directConvolution(g, d);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(float(ref.value[i]), got[i]);
        EXPECT_EQ(8, dynamic_cast<DepthwiseCommon&>(*kernel).range_count());
    }
}

TEST(DepthwiseWeights, FailedPackingKeepsTheOldWeightsAndBias) {
    auto instance = instanceWithThreads(2);
    const ConvGeometry g = dw("w", 1, 3, 7, 12, 3, 3, 1, 1, 1, 1, 1, 1);
    ConvData d(g, 5, true);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
        kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
        std::vector<float> other(d.weight.size(), 5.0f);
        alloc_hook::fail_nth(1);
        EXPECT_THROW(kernel->set_weight(Tensor(g.weight_shape(), other.data(), unsigned(other.size()), instance)),
                     std::bad_alloc);
        alloc_hook::fail_nth(1);
        EXPECT_THROW(kernel->set_bias(Tensor(g.bias_shape(), other.data(), 3, instance)), std::bad_alloc);
        alloc_hook::reset();
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        kernel->compute(out, in);
        const Reference ref = directConvolution(g, d);
        for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]) << m.name;
    }
}

// ---- activations ----

// PRelu with a slope per channel and position: slope(c, y, x).
float slopeAt(int c, int y, int x) { return 0.125f * float(1 + c) + 0.0625f * float((y * 3 + x) % 5); }

class RecordingPos : public ActivationWithPos {
public:
    RecordingPos(int out_h, int out_w) : h_(out_h), w_(out_w) {}
    void start() override { ++starts; }
    void run_h2w8(float* p, int count, int n, int c, int y, int x) const override {
        record("h2w8", count, n, c, y, x);
        apply(p, 8, n, c, y, x);
    }
    void run_h2w4(float* p, int count, int n, int c, int y, int x) const override {
        record("h2w4", count, n, c, y, x);
        apply(p, 4, n, c, y, x);
    }
    void run_h1w8(float*, int, int, int, int, int) const override { record("h1w8", 0, 0, 0, 0, 0); }
    void run_h2w2_pack2(float*, int, int, int, int, int, int, int) const override { record("h2w2", 0, 0, 0, 0, 0); }
    void run_h4w8(float*, int, int, int, int, int) const override { record("h4w8", 0, 0, 0, 0, 0); }
    void run_elem16(float*, int, int, int, int, int, int) const override { record("e16", 0, 0, 0, 0, 0); }
    void run_elem8(float*, int, int, int, int, int, int) const override { record("e8", 0, 0, 0, 0, 0); }
    void run_elem4(float*, int, int, int, int, int, int) const override { record("e4", 0, 0, 0, 0, 0); }

    mutable std::mutex lock;
    mutable std::vector<std::string> calls;
    int starts = 0;

private:
    void record(const char* kind, int count, int n, int c, int y, int x) const {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::string(kind) + " " + std::to_string(count) + " " + std::to_string(n) + " " +
                        std::to_string(c) + " " + std::to_string(y) + " " + std::to_string(x));
    }
    void apply(float* p, int width, int, int c, int y, int x) const {
        for (int r = 0; r < 2; ++r)
            for (int j = 0; j < width; ++j) {
                float& v = p[r * width + j];
                if (y + r < h_ && x + j < w_ && v < 0) v *= slopeAt(c, y + r, x + j);
            }
    }
    int h_, w_;
};

TEST(DepthwiseActivation, PositionActivationGetsEachTileWithItsPlace) {
    auto instance = instanceWithThreads(3);
    const ConvGeometry g = dw("prelu", 1, 5, 11, 23, 3, 3, 1, 1, 1, 1, 1, 1);
    const int Hout = int(g.out_sizes()[0]), Wout = int(g.out_sizes()[1]);
    ConvData d(g, 29, true);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        auto act = std::make_shared<RecordingPos>(Hout, Wout);
        kernel->set_activation(act);
        const std::vector<float> got = run(kernel, instance, g, d);
        EXPECT_EQ(1, act->starts);
        bool seen = false;
        for (const std::string& call : act->calls) seen = seen || call == "h2w4 1 0 3 4 0";
        EXPECT_TRUE(seen) << m.name << ": no h2w4 tile at row 4, column 0 of channel 3";
        const Reference ref = directConvolution(g, d);
        for (size_t i = 0; i < got.size(); ++i) {
            const int c = int(i / (Hout * Wout)), y = int(i / Wout % Hout), x = int(i % Wout);
            const double want = ref.value[i] < 0 ? ref.value[i] * slopeAt(c, y, x) : ref.value[i];
            ASSERT_EQ(float(want), got[i]) << m.name << " " << i;
        }
    }
}

TEST(DepthwiseActivation, ReluAfterTheBias) {
    auto instance = instanceWithThreads(2);
    for (const ConvGeometry& g :
         {dw("relu_k3s2", 1, 4, 13, 29, 3, 3, 2, 2, 1, 1, 1, 1), dw("relu_pads", 1, 3, 3, 4, 3, 3, 1, 1, 4, 4, 4, 4)}) {
        ConvData d(g, 31, true);
        const Reference ref = directConvolution(g, d, true);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            auto kernel = make(m, instance, g);
            kernel->set_activation(create_relu(instance));
            const std::vector<float> got = run(kernel, instance, g, d);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(float(ref.value[i]), got[i]) << m.name << " " << g.name;
        }
    }
}

// The geometries of the forms that apply activations in registers before
// their stores: the stride-1 strips on rows of 112 (one plane above the size
// whose activation ran band by band), 28 and 14, the sliding rows on rows of
// 7, 4 (two planes to a vector, the last alone) and 20 (7x7 kernel, strips of
// two vectors), and the 3x3 and 5x5 stride-2 strips on rows of 112, 56 and 14
// or 15.
std::vector<ConvGeometry> registerActivationGeometries() {
    return {
        dw("s1_k3_w112_h80", 1, 2, 80, 112, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("s1_k3_w28_c5", 1, 5, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("s1_k5_w14_c3", 1, 3, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2),
        dw("s1_k3_w7_c5", 1, 5, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("s1_k5_w7_c3", 1, 3, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2),
        dw("s1_k3_w4_c5", 1, 5, 6, 4, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("s1_k5_w16_c3", 1, 3, 9, 16, 5, 5, 1, 1, 2, 2, 2, 2),
        dw("s1_k7_w8_c3", 1, 3, 8, 8, 7, 7, 1, 1, 3, 3, 3, 3),
        dw("s1_k3_w200_c2", 1, 2, 20, 200, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("s1_k7_w20_c2", 1, 2, 9, 20, 7, 7, 1, 1, 3, 3, 3, 3),
        dw("s2_k5_w112_h112", 1, 2, 112, 112, 5, 5, 2, 2, 2, 2, 2, 2),
        dw("s2_k5_w56_c3", 1, 3, 56, 56, 5, 5, 2, 2, 2, 2, 2, 2),
        dw("s2_k5_w14_c4", 1, 4, 14, 14, 5, 5, 2, 2, 2, 2, 2, 2),
        dw("s2_k3_w112_c2", 1, 2, 40, 112, 3, 3, 2, 2, 1, 1, 1, 1),
        dw("s2_k3_w56_c3", 1, 3, 56, 56, 3, 3, 2, 2, 1, 1, 1, 1),
        dw("s2_k3_w15_c4", 1, 4, 15, 15, 3, 3, 2, 2, 1, 1, 1, 1),
        dw("s2_k3_w33_c3", 1, 3, 21, 33, 3, 3, 2, 2, 1, 1, 1, 1),
        dw("s2_k5_w28_c3", 1, 3, 28, 28, 5, 5, 2, 2, 2, 2, 2, 2),
        dw("s2_k5_w28_c7", 1, 7, 28, 28, 5, 5, 2, 2, 2, 2, 2, 2),
    };
}

// Every member on 1 and 3 threads, over g's input with a NaN and both
// infinities in it: the output with the activation that make() gives fused
// carries the bits of the output without it, that activation run over it
// after.
template <class Make>
void expectFusedActivationBits(const ConvGeometry& g, const std::string& name, Make make_activation) {
    ConvData d(g, 7, false);
    d.input[3] = std::numeric_limits<float>::quiet_NaN();
    d.input[d.input.size() / 2] = std::numeric_limits<float>::infinity();
    d.input[d.input.size() - 5] = -std::numeric_limits<float>::infinity();
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int threads : {1, 3}) {
            auto instance = instanceWithThreads(threads);
            auto plain = make(m, instance, g);
            std::vector<float> want = run(plain, instance, g, d);
            auto act = make_activation();
            auto& normal = dynamic_cast<ActivationNormal&>(*act);
            normal.start();
            std::vector<float> buffer(want.size() + 8);
            float* aligned = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 31) &
                                                      ~uintptr_t(31));
            std::memcpy(aligned, want.data(), want.size() * sizeof(float));
            normal.run(aligned, int(want.size()));
            normal.end();
            std::memcpy(want.data(), aligned, want.size() * sizeof(float));
            auto fused = make(m, instance, g);
            fused->set_activation(make_activation());
            const std::vector<float> got = run(fused, instance, g, d);
            ASSERT_EQ(want.size(), got.size());
            ASSERT_EQ(0, std::memcmp(want.data(), got.data(), got.size() * sizeof(float)))
                << m.name << " " << g.name << " " << name << " at " << threads << " threads";
        }
    }
}

// Clamping activations (ReLU, Clip) and the lane-wise forms (Swish,
// HardSwish) that some forms apply in registers before their stores give the
// bits of the activation run over the output, NaN and infinite sums
// included.
TEST(DepthwiseActivation, RegisterActivationsGiveTheBitsOfTheActivationRunAfter) {
    using Activation = ::tovra::core::simd::testing::Family;
    const Isa act_isa = runsHere(Isa::AVX2) ? Isa::AVX2 : Isa::NOSIMD;
    for (const char* name : {"relu", "clip", "swish", "hard_swish"}) {
        const Activation& family = ::tovra::core::simd::testing::family(name);
        for (const ConvGeometry& g : registerActivationGeometries())
            expectFusedActivationBits(g, name, [&] { return family.make(act_isa); });
    }
}

// Clips with no upper bound, which the stores take as their lower bound's
// MAX alone where that bound is a number, give the bits of the Clip run
// after: lower bounds of 0, -1.5 and -inf, and of NaN, whose clamp turns
// every output into the upper bound (the MAX alone would leave NaN), beside
// a bounded Clip.
TEST(DepthwiseActivation, ClipsWithoutUpperBoundGiveTheBitsOfTheClipRunAfter) {
    const bool avx2 = runsHere(Isa::AVX2);
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> bounds[] = {{0.0f, inf},
                                              {-1.5f, inf},
                                              {-inf, inf},
                                              {std::numeric_limits<float>::quiet_NaN(), inf},
                                              {0.0f, 0.25f}};
    for (const auto& b : bounds)
        for (const ConvGeometry& g : registerActivationGeometries())
            expectFusedActivationBits(g, "clip " + std::to_string(b.first) + " " + std::to_string(b.second), [&] {
                return avx2 ? create_clip_avx2(b.first, b.second) : create_clip_nosimd(b.first, b.second);
            });
}

// ---- finished planes handed to a chain ----

// Every form that reads whole rows (flat small planes, stride-1 strips,
// the 3x3 and 5x5 stride-2 strips, the zero-bordered copy of a dilated
// plane, several images; more than one group of planes at 1 thread) reports
// each output element once, after its last write (bias and activation
// included), from any thread; the tile walk of a per-position activation
// reports nothing and leaves the walk to the chain.
TEST(DepthwiseTiles, EachFinishedElementReportedOnce) {
    const ConvGeometry geometries[] = {
        dw("flat_k3s1_14", 1, 100, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("strips_k3s1_56", 1, 9, 56, 56, 3, 3, 1, 1, 1, 1, 1, 1),
        dw("strips_k3s2_112", 1, 7, 112, 112, 3, 3, 2, 2, 1, 1, 1, 1),
        dw("strips_k5s2_56", 2, 7, 56, 56, 5, 5, 2, 2, 2, 2, 2, 2),
        dw("copy_k3s2d2_30", 1, 6, 30, 30, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2),
        dw("flat_k5s1_7", 3, 33, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2),
    };
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (const ConvGeometry& g : geometries) {
            ConvData d(g, 13, false);
            for (const char* act : {"none", "relu", "hard_swish"}) {
                for (int threads : {1, 3}) {
                    auto instance = instanceWithThreads(threads);
                    auto plain = make(m, instance, g);
                    auto kernel = make(m, instance, g);
                    if (std::string(act) == "relu") {
                        plain->set_activation(create_relu(instance));
                        kernel->set_activation(create_relu(instance));
                    } else if (std::string(act) == "hard_swish") {
                        plain->set_activation(create_hard_swish(instance));
                        kernel->set_activation(create_hard_swish(instance));
                    }
                    const std::vector<float> want = run(plain, instance, g, d);
                    Harness::load(*kernel, instance, g, d);
                    Tensor in(g.in_shape(), const_cast<float*>(d.input.data()), unsigned(d.input.size()), instance);
                    Tensor out(g.out_shape(), instance);
                    out.fill(std::numeric_limits<float>::quiet_NaN());
                    TileRecorder tiles(out.data.get(), out.shape.len());
                    kernel->set_output_tiles(&tiles);
                    kernel->compute(out, in);
                    const std::string where = std::string(m.name) + " " + g.name + " " + act + " at " +
                                              std::to_string(threads) + " threads";
                    ASSERT_EQ(0, std::memcmp(want.data(), out.data.get(), want.size() * sizeof(float))) << where;
                    // Members without row forms walk tiles and report nothing.
                    if (!kernel->reported_output_tiles())
                        EXPECT_EQ(std::string(m.name).find("avx"), std::string::npos) << where;
                    EXPECT_EQ(0u, tiles.misreported(want, kernel->reported_output_tiles())) << where;
                    // The chain is handed the AVX2 member's planes on a pool.
                    if (std::string(m.name) == "avx2") EXPECT_EQ(threads > 1, kernel->output_tiles_pay()) << where;
                }
            }
        }
    }
    // A per-position activation keeps the tile walk: no tiles.
    auto instance = instanceWithThreads(3);
    const ConvGeometry g = dw("prelu", 1, 5, 11, 23, 3, 3, 1, 1, 1, 1, 1, 1);
    ConvData d(g, 29, true);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        kernel->set_activation(std::make_shared<RecordingPos>(int(g.out_sizes()[0]), int(g.out_sizes()[1])));
        Harness::load(*kernel, instance, g, d);
        Tensor in(g.in_shape(), const_cast<float*>(d.input.data()), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        TileRecorder tiles(out.data.get(), out.shape.len());
        kernel->set_output_tiles(&tiles);
        kernel->compute(out, in);
        EXPECT_FALSE(kernel->reported_output_tiles()) << m.name;
        EXPECT_FALSE(kernel->output_tiles_pay()) << m.name;
        EXPECT_EQ(0u, tiles.misreported(std::vector<float>(out.data.get(), out.data.get() + out.shape.len()), false))
            << m.name;
    }
}

// ---- boundary ----

TEST(DepthwiseBoundary, EveryOutputWrittenAndNothingOutsideTouched) {
    auto instance = instanceWithThreads(2);
    auto one = instanceWithThreads(1);
    std::string skipped;
    struct Path {
        const char* name;
        unsigned k, s, d, p;
    } paths[] = {{"k3s2d1", 3, 2, 1, 1}, {"stride_one", 3, 1, 1, 1}, {"universal", 3, 2, 2, 2}, {"k5s2", 5, 2, 1, 2},
                   {"k5s1", 5, 1, 1, 2}};
    for (const Member& m : kMembers) {
        if (!m.usable()) {
            skipped += std::string(m.name) + " (the processor lacks " + m.missing + ") ";
            continue;
        }
        for (const Path& path : paths) {
            // 33 and 49: planes wide enough for the stride-2 paths to read the
            // input in place.
            for (unsigned wo : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 33u, 49u}) {
                // 49 rows of 49: a stride-1 plane large enough to be read
                // in windows of whole vectors.
                std::vector<unsigned> heights = {1, 2, 3, 4, 5};
                if (wo == 49) heights.push_back(49);
                // 7 and 8 rows of one vector: the 5x5 stride-2 and the
                // stride-1 planes held whole in registers.
                if (wo <= 8 && path.d == 1 && (path.s == 1 || path.k == 5)) heights.insert(heights.end(), {7u, 8u});
                // 14 rows of 9 to 16: the 5x5 stride-1 plane held whole with
                // 16 lanes, on one thread.
                const bool wide = path.k == 5 && path.s == 1 && path.d == 1 && wo > 8 && wo <= 16;
                if (wide) heights.push_back(14);
                for (unsigned ho : heights) {
                    const unsigned H = (ho - 1) * path.s + (path.k - 1) * path.d + 1 - 2 * path.p;
                    const unsigned W = (wo - 1) * path.s + (path.k - 1) * path.d + 1 - 2 * path.p;
                    const ConvGeometry g = dw("guard", 1, 2, H, W, path.k, path.k, path.s, path.s, path.p, path.p,
                                              path.p, path.p, path.d, path.d);
                    ASSERT_EQ(ho, g.out_sizes()[0]);
                    ASSERT_EQ(wo, g.out_sizes()[1]);
                    ConvData d(g, wo * 5 + ho, true);
                    const Reference ref = directConvolution(g, d);
                    std::vector<std::shared_ptr<TovraInstance>> instances = {instance};
                    if (wide && ho == 14) instances.push_back(one);
                    for (const auto& at : instances)
                        for (int placement = 0; placement < 2; ++placement) {
                            auto kernel = make(m, at, g);
                            Harness::load(*kernel, at, g, d);
                            const GuardedOutput got = computeAgainstGuardPages(*kernel, at, g, d.input, placement);
                            for (size_t i = 0; i < ref.value.size(); ++i)
                                ASSERT_EQ(float(ref.value[i]), got.value[i])
                                    << m.name << " " << path.name << " " << ho << "x" << wo << " output " << i;
                            ASSERT_TRUE(got.output_untouched) << m.name << " " << path.name << " " << ho << "x" << wo;
                            ASSERT_TRUE(got.input_untouched);
                        }
                }
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "members not run: " << skipped;
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
