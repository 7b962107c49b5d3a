// The 2-D resize kernel of every instruction set: the coefficient tables of
// each coordinate mode, the passes against a float model of the blends, crop
// runs, plan reuse and failure, the job split and the clamped positions.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "core/simd/kernel_test_support.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/resize2d_logic.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ResizeInternal;
using TensorUtil::Shape;
using Sizes = std::vector<unsigned>;

// Flattens a coefficient table into pairs, which gtest can compare and print. The comparison is
// exact, so a coefficient off by one rounding step fails.
std::vector<std::pair<int, float>> entries(const std::vector<POS_COEF>& t) {
    std::vector<std::pair<int, float>> r;
    for (const auto& e : t) r.emplace_back(e.pos, e.coef);
    return r;
}

TEST(ResizeTables, WorkedExamples) {
    using E = std::vector<std::pair<int, float>>;
    // An entry is a left sample and its weight; the next sample takes the rest. Output 1 lies at
    // (1 + 0.5) / 2 - 0.5 = 0.25, giving {0, 0.75}. Output 0 lies at -0.25 and output 7 at 3.25,
    // so both clamp to an end sample with weight 1.
    EXPECT_EQ(entries(linear_table(Resize::HALF_PIXEL, 4, 8, 2.0f)),
              (E{{0, 1}, {0, 0.75f}, {0, 0.25f}, {1, 0.75f}, {1, 0.25f}, {2, 0.75f}, {2, 0.25f}, {3, 1}}));
    // Here the position is x / scale with no half-sample shift. Output 7 falls at 3.5, past the
    // last sample, so it becomes {3, 1} and sample 4 is never needed.
    EXPECT_EQ(entries(linear_table(Resize::ASYMMETRIC, 4, 8, 2.0f)),
              (E{{0, 1}, {0, 0.5f}, {1, 1}, {1, 0.5f}, {2, 1}, {2, 0.5f}, {3, 1}, {3, 1}}));
    // Position (x + 0.5) / scale: output 0 falls at 0.25, and outputs 6 and 7, at 3.25 and 3.75,
    // clamp to sample 3.
    EXPECT_EQ(entries(linear_table(Resize::TF_HALF_PIXEL_FOR_NN, 4, 8, 2.0f)),
              (E{{0, 0.75f}, {0, 0.25f}, {1, 0.75f}, {1, 0.25f}, {2, 0.75f}, {2, 0.25f}, {3, 1}, {3, 1}}));
    // Halving puts each position midway between two samples: 0.5, 2.5, 4.5, 6.5.
    EXPECT_EQ(entries(linear_table(Resize::HALF_PIXEL, 8, 4, 0.5f)), (E{{0, 0.5f}, {2, 0.5f}, {4, 0.5f}, {6, 0.5f}}));
    // An output of length 1 takes sample 0 in this mode, where the plain half-pixel formula would
    // give 0.5 * 8 - 0.5 = 3.5.
    EXPECT_EQ(entries(linear_table(Resize::PYTORCH_HALF_PIXEL, 8, 1, 0.125f)), (E{{0, 1}}));
    // Aligning corners divides by the output length minus one, which is 0 here; the table must
    // still hold a usable position, sample 0.
    EXPECT_EQ(entries(linear_table(Resize::ALIGN_CORNERS, 8, 1, 0.125f)), (E{{0, 1}}));
    for (int mode = 0; mode <= 4; ++mode)
        EXPECT_EQ(entries(linear_table(Resize::CoordinateTransformationMode(mode), 5, 5, 1.0f)),
                  (E{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}))
            << mode;
    // A scale that does not fit: the position is clamped to the last sample.
    EXPECT_EQ(entries(linear_table(Resize::HALF_PIXEL, 5, 1, 0.01f)), (E{{4, 1}}));

    // Both bounds start at -1, a value no run has, so a bound left unwritten shows. The region
    // starts at 0.25 * 4 = 1 and steps by 4 / 3: positions 1, 2.333, 3.667 and 5. The last lies
    // beyond sample 4, so the inside run is [0, 3).
    int32_t b = -1, e = -1;
    auto crop = crop_table(5, 4, 0.8f, 0.25f, 1.25f, &b, &e);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 3);
    EXPECT_TRUE(crop[3].outside);
    EXPECT_EQ(crop[1].pos, 2);
    EXPECT_FLOAT_EQ(crop[1].coef, 1.0f - (2.3333335f - 2.0f));
    // Positions are -2, 0 and 2: only output 0 is outside, this time at the front, so the run
    // starts at 1.
    crop = crop_table(5, 3, 0.6f, -0.5f, 0.5f, &b, &e);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(e, 3);
    EXPECT_TRUE(crop[0].outside);
    // A single output takes the middle of the region: 0.5 * (0.2 + 0.6) * 4 = 1.6, hence sample 1
    // with a weight just under 0.4.
    crop = crop_table(5, 1, 0.2f, 0.2f, 0.6f, &b, &e);
    EXPECT_EQ(crop[0].pos, 1);
    EXPECT_EQ(crop[0].coef, 0.39999998f);
    EXPECT_FALSE(crop[0].outside);
    // The positions run from 8 to 12, all past the last sample, so the run is empty and both
    // bounds are 0.
    crop = crop_table(5, 4, 0.8f, 2.0f, 3.0f, &b, &e);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 0);
    crop = crop_table(5, 5, 1.0f, 2.0f, 3.0f, &b, &e);  // scale 1: the region is not applied
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 5);
}

// Scales and region bounds list the width first and the height second, the reverse of the shapes.
// An Isa other than AVX2 or SSE2 gets the portable kernel. The default region is the whole input,
// and extra is the value written outside a crop.
std::shared_ptr<Resize> makeResize(Isa isa, const std::weak_ptr<TovraInstance>& inst, Resize::CoordinateTransformationMode mode,
                                   std::vector<float> scales, std::vector<float> roiS = {0, 0},
                                   std::vector<float> roiE = {1, 1}, float extra = 0.0f, Resize::Mode m = Resize::LINEAR) {
    switch (isa) {
    case Isa::AVX2: return create2d_avx2(inst, m, Resize::DEFAULT, mode, -0.75f, false, extra, scales, roiS, roiE);
    case Isa::SSE2: return create2d_sse2(inst, m, Resize::DEFAULT, mode, -0.75f, false, extra, scales, roiS, roiE);
    default: return create2d_nosimd(inst, m, Resize::DEFAULT, mode, -0.75f, false, extra, scales, roiS, roiE);
    }
}

// The float model: vertical blends into rows, then horizontal blends, each
// (a - b) w + b, in the kernel's tables; extrapolation outside the crop runs.
std::vector<float> model(const std::vector<float>& in, unsigned planes, unsigned hi, unsigned wi, unsigned ho,
                         unsigned wo, Resize::CoordinateTransformationMode mode, const std::vector<float>& scales,
                         const std::vector<float>& rs, const std::vector<float>& re, float extra) {
    std::vector<POS_COEF> cx, cy;
    // One flag per output column and row. They stay false outside crop mode, where positions are
    // clamped and nothing is extrapolated.
    std::vector<bool> ox(wo, false), oy(ho, false);
    if (mode == Resize::TF_CROP_AND_RESIZE) {
        // The run bounds are not used here: the model reads the per-entry outside flags, so it
        // also checks that the kernel's runs agree with them.
        int32_t b, e;
        auto tx = crop_table(wi, wo, scales[0], rs[0], re[0], &b, &e);
        auto ty = crop_table(hi, ho, scales[1], rs[1], re[1], &b, &e);
        for (unsigned i = 0; i < wo; ++i) cx.push_back({tx[i].pos, tx[i].coef}), ox[i] = tx[i].outside;
        for (unsigned i = 0; i < ho; ++i) cy.push_back({ty[i].pos, ty[i].coef}), oy[i] = ty[i].outside;
    } else {
        cx = linear_table(mode, wi, wo, scales[0]);
        cy = linear_table(mode, hi, ho, scales[1]);
    }
    // Weight 1 returns a itself, because (a - b) + b can round to something else. It also keeps b
    // out of the result, as the callers pass 0 when there may be no next sample.
    auto blend = [](float a, float b, float w) { return w == 1.0f ? a : (a - b) * w + b; };
    std::vector<float> out(size_t(planes) * ho * wo);
    for (unsigned p = 0; p < planes; ++p) {
        const float* ip = in.data() + size_t(p) * hi * wi;
        for (unsigned y = 0; y < ho; ++y) {
            // The vertical blend must come first: in float the two orders can round differently,
            // and the SSE2 and portable kernels are held to the model's exact bits.
            std::vector<float> row(wi + 1, 0.0f);
            const bool rowOut = oy[y];
            if (!rowOut)
                for (unsigned c = 0; c < wi; ++c)
                    row[c] = blend(ip[cy[y].pos * wi + c], cy[y].coef == 1.0f ? 0.0f : ip[(cy[y].pos + 1) * wi + c], cy[y].coef);
            for (unsigned x = 0; x < wo; ++x) {
                float& o = out[(size_t(p) * ho + y) * wo + x];
                if (rowOut || ox[x])
                    o = extra;
                else
                    o = blend(row[cx[x].pos], cx[x].coef == 1.0f ? 0.0f : row[cx[x].pos + 1], cx[x].coef);
            }
        }
    }
    return out;
}

class ResizeKernel : public ::testing::TestWithParam<Isa> {
protected:
    // The skip happens before the test body, so no kernel is run on a processor without its
    // instructions.
    void SetUp() override { TOVRA_SKIP_UNLESS_ISA(GetParam(), true); }
    // The kernels are handed a weak pointer, so the fixture owns the instance and keeps it alive
    // for the whole test.
    std::shared_ptr<TovraInstance> three = instanceWith(3);
};

// The shapes are trusted as given: x must hold as many values as inShape describes. The result is
// copied into a vector because the output tensor dies on return.
std::vector<float> runResize(Resize& k, const Sizes& inShape, const Sizes& outShape, const std::vector<float>& x) {
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape(inShape), x.data(), unsigned(x.size()), def);
    Tensor out(Shape(outShape), def);
    k.compute(out, in);
    return std::vector<float>(out.data.get(), out.data.get() + out.count);
}

// AVX2 is paired with FMA, which rounds product and sum once where the model rounds twice, so it
// gets a tolerance; the others must match bit for bit, the sign of zero included. A failed
// assertion leaves this helper but not the calling test.
void expectModel(Isa isa, const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (isa == Isa::AVX2)
            ASSERT_NEAR(got[i], want[i], 1e-6f * (1.0f + std::fabs(want[i]))) << what << " at " << i;
        else
            ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " at " << i;
    }
}

TEST_P(ResizeKernel, EveryModeAndSizeMatchesTheFloatModel) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    // Lengths either side of 4 and 8 lanes, plus 1, where there is no neighbour to blend with.
    const unsigned dims[] = {1, 3, 4, 5, 7, 8};
    for (int mode = 0; mode <= 5; ++mode) {
        for (unsigned hi : dims)
            for (unsigned ho : {1u, 3u, 5u, 8u})
                for (unsigned wi : dims)
                    for (unsigned wo : {1u, 2u, 7u, 8u}) {
                        const auto cm = Resize::CoordinateTransformationMode(mode);
                        const std::vector<float> scales = {float(wo) / float(wi), float(ho) / float(hi)};
                        // Used in crop mode. The height region overshoots both ends: for 5 rows to
                        // 3 the positions are -0.8, 2.2 and 5.2, so the first and last rows are
                        // extrapolated. The fill 9.5 lies outside the input range of -3 to 3 and
                        // cannot pass for a blend.
                        const std::vector<float> rs = {0.1f, -0.2f}, re = {0.8f, 1.3f};
                        const unsigned planes = 2;
                        std::vector<float> x(size_t(planes) * hi * wi);
                        for (auto& v : x) v = d(rng);
                        auto k = makeResize(GetParam(), three, cm, scales, rs, re, 9.5f);
                        const auto got = runResize(*k, {1, planes, hi, wi}, {1, planes, ho, wo}, x);
                        const std::string what = "mode " + std::to_string(mode) + " " + std::to_string(hi) + "x" +
                                                 std::to_string(wi) + " -> " + std::to_string(ho) + "x" +
                                                 std::to_string(wo);
                        expectModel(GetParam(), got, model(x, planes, hi, wi, ho, wo, cm, scales, rs, re, 9.5f), what);
                    }
    }
}

TEST_P(ResizeKernel, HalfPixelRowExample) {
    // A two-dimensional shape is one plane. With height 1 and vertical scale 1 the rows pass
    // through unchanged, which leaves the horizontal blend alone: the expected row is 1, 2, 4,
    // 3.25, -0.25, -0.75, 1.75, 3.
    auto k = makeResize(GetParam(), three, Resize::HALF_PIXEL, {2.0f, 1.0f});
    const std::vector<float> a = {1.0f, 5.0f, -2.0f, 3.0f};
    const auto got = runResize(*k, {1, 4}, {1, 8}, a);
    auto b = [](float x, float y, float w) { return (x - y) * w + y; };
    const std::vector<float> want = {a[0], b(a[0], a[1], 0.75f), b(a[0], a[1], 0.25f), b(a[1], a[2], 0.75f),
                                     b(a[1], a[2], 0.25f), b(a[2], a[3], 0.75f), b(a[2], a[3], 0.25f), a[3]};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
}

TEST_P(ResizeKernel, CropRunsAndEmptyRuns) {
    std::vector<float> x(25);
    for (int i = 0; i < 25; ++i) x[i] = float(i);
    // On both axes the fourth position is 5, past sample 4, so the last row and the last column
    // take the fill. No input is negative, so -1 can only be the fill.
    auto k = makeResize(GetParam(), three, Resize::TF_CROP_AND_RESIZE, {0.8f, 0.8f}, {0.25f, 0.25f}, {1.25f, 1.25f}, -1.0f);
    const auto got = runResize(*k, {5, 5}, {4, 4}, x);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[3 * 4 + i], -1.0f);
        EXPECT_EQ(got[i * 4 + 3], -1.0f);
    }
    // The top left output sits at row 1, column 1, inside the input, so it must not be the fill.
    EXPECT_NE(got[0], -1.0f);
    // Only the width region misses the input; the height region covers it fully. The rows are
    // therefore valid while their column run is empty, and the fill must still reach each output.
    auto empty = makeResize(GetParam(), three, Resize::TF_CROP_AND_RESIZE, {0.8f, 0.8f}, {2.0f, 0.0f}, {3.0f, 1.0f}, 7.0f);
    for (float v : runResize(*empty, {5, 5}, {4, 4}, x)) EXPECT_EQ(v, 7.0f);
}

TEST_P(ResizeKernel, ClampedPositionsReadOnlyInside) {
    std::vector<float> x(25);
    for (int i = 0; i < 25; ++i) x[i] = float(i);
    // Scale 0.01 does not fit 5 to 1: the position would be 0.5 / 0.01 - 0.5 = 49.5 on each axis.
    // Clamped to 4, it reads the last element, 4 * 5 + 4 = 24.
    auto k = makeResize(GetParam(), three, Resize::HALF_PIXEL, {0.01f, 0.01f});
    const auto got = runResize(*k, {1, 1, 5, 5}, {1, 1, 1, 1}, x);
    EXPECT_EQ(got[0], 24.0f);
    // An input axis of length 0 under a non-empty output is refused.
    auto z = makeResize(GetParam(), three, Resize::HALF_PIXEL, {2.0f, 2.0f});
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape({1, 0, 5}), def), out(Shape({1, 2, 10}), def);
    // Caught by hand rather than with EXPECT_THROW, because the error code is checked too.
    try {
        z->compute(out, in);
        FAIL() << "no exception";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -10);
    }
}

TEST_P(ResizeKernel, PlanReuseFailureAndThreads) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> xa(3 * 6 * 7), xb(2 * 4 * 9);
    for (auto& v : xa) v = d(rng);
    for (auto& v : xb) v = d(rng);
    // The two cases differ in planes, heights and widths, so tables or scratch kept from one would
    // be wrong for the other.
    const Sizes ia = {3, 6, 7}, oa = {3, 11, 13}, ib = {2, 4, 9}, ob = {2, 7, 5};
    // The reference is a new kernel for each call, which carries no plan from an earlier shape.
    auto fresh = [&](const Sizes& i, const Sizes& o, const std::vector<float>& x) {
        auto k = makeResize(GetParam(), three, Resize::ALIGN_CORNERS, {1.7f, 1.9f});
        return runResize(*k, i, o, x);
    };
    auto k = makeResize(GetParam(), three, Resize::ALIGN_CORNERS, {1.7f, 1.9f});
    EXPECT_EQ(runResize(*k, ia, oa, xa), fresh(ia, oa, xa));
    EXPECT_EQ(runResize(*k, ib, ob, xb), fresh(ib, ob, xb));
    // Going back to the first shape checks that the plan for the second does not linger.
    EXPECT_EQ(runResize(*k, ia, oa, xa), fresh(ia, oa, xa));
    // A plan that fails on its scratch is made again at the next compute.
    alloc_hook::reset();
    // NaN is unequal to itself, so a NaN that reached the output would fail the vector comparison
    // below.
    alloc_hook::fill_nan(true);
    alloc_hook::fail_nth(2);
    // The last successful run used the other shape, so this call has to plan anew and meets the
    // failing allocation.
    EXPECT_THROW(runResize(*k, ib, ob, xb), std::bad_alloc);
    // Same shape as the failed call: a kernel that had recorded the shape before its scratch was
    // ready would take the unfinished plan as current.
    EXPECT_EQ(runResize(*k, ib, ob, xb), fresh(ib, ob, xb));
    alloc_hook::reset();
    // Identical bits on every thread count, above one range.
    std::vector<float> many(40 * 6 * 7);
    for (auto& v : many) v = d(rng);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        auto inst = instanceWith(threads);
        auto kk = makeResize(GetParam(), inst, Resize::HALF_PIXEL, {1.5f, 0.5f});
        const auto got = runResize(*kk, {40, 6, 7}, {40, 3, 10}, many);
        // The single-threaded result comes first and is the reference for 3 and 8 threads.
        if (first.empty()) first = got;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(first[i])) << threads;
    }
}

TEST_P(ResizeKernel, JobSplitOverPlanes) {
    struct Case {
        int threads;
        unsigned planes;
        size_t ranges;
    };
    // One thread keeps all planes in one range. With 8 threads, 10 planes give one range each,
    // while 100 planes stop at 32, four per thread.
    for (const Case& c : {Case{1, 10, 1}, Case{8, 10, 10}, Case{8, 100, 32}}) {
        auto inst = instanceWith(c.threads);
        auto k = makeResize(GetParam(), inst, Resize::HALF_PIXEL, {2.0f, 2.0f});
        std::vector<float> x(size_t(c.planes) * 4);
        // The plan is made during compute, so the range count is read only after a run. The input
        // values do not matter and stay zero.
        runResize(*k, {c.planes, 2, 2}, {c.planes, 4, 4}, x);
        size_t ranges = 0;
        // The concrete class depends on the parameter, and at most one cast succeeds. If none
        // does, ranges stays 0 and fails, since each case expects at least 1.
        if (auto* a = dynamic_cast<Resize2DLogic<Resize2DAVX2>*>(k.get())) ranges = a->range_count();
        if (auto* s = dynamic_cast<Resize2DLogic<Resize2DSSE2>*>(k.get())) ranges = s->range_count();
        if (auto* p = dynamic_cast<Resize2DLogic<Resize2DNOSIMD>*>(k.get())) ranges = p->range_count();
        EXPECT_EQ(ranges, c.ranges) << c.threads << " threads, " << c.planes << " planes";
    }
}

TEST_P(ResizeKernel, OtherModesWriteNothing) {
    auto k = makeResize(GetParam(), three, Resize::HALF_PIXEL, {2.0f, 2.0f}, {0, 0}, {1, 1}, 0.0f, Resize::NEAREST);
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape({2, 2}), def), out(Shape({4, 4}), def);
    // The output is filled beforehand so that a single write by the kernel would show.
    std::fill(out.data.get(), out.data.get() + 16, 3.0f);
    k->compute(out, in);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.data.get()[i], 3.0f);
}

TEST_P(ResizeKernel, MatchesTorchBilinear) {
    std::ifstream f(std::string(TOVRA_RESIZE_FIXTURES) + "/resize_cases.txt");
    ASSERT_TRUE(f) << "fixture missing";
    std::string head, xs, ys;
    int cases = 0;
    // A case is three lines: sizes with the corner flag, input values, expected output. A case cut
    // short ends the loop without being counted.
    while (std::getline(f, head) && std::getline(f, xs) && std::getline(f, ys)) {
        std::istringstream h(head);
        unsigned planes, hi, wi, ho, wo, corners;
        h >> planes >> hi >> wi >> ho >> wo >> corners;
        std::vector<float> x;
        std::istringstream xi(xs);
        for (float v; xi >> v;) x.push_back(v);
        std::vector<double> y;
        std::istringstream yi(ys);
        for (double v; yi >> v;) y.push_back(v);
        auto k = makeResize(GetParam(), three, corners ? Resize::ALIGN_CORNERS : Resize::HALF_PIXEL,
                            {float(wo) / float(wi), float(ho) / float(hi)});
        const auto got = runResize(*k, {1, planes, hi, wi}, {1, planes, ho, wo}, x);
        ASSERT_EQ(got.size(), y.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], y[i], 1e-5) << head << " at " << i;
        ++cases;
    }
    // Without this count an empty or truncated fixture would pass, as the loop would simply
    // compare less.
    EXPECT_EQ(cases, 6);
}

INSTANTIATE_TEST_SUITE_P(Isa, ResizeKernel, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD), isaParamName);

TEST(ResizeChoice, AVX2NeedsFma) {
    using namespace CpuFeature;
    const int sse2 = kSSE | kSSE2 | kOSXMM;
    const int avx2 = sse2 | kAVX | kAVX2 | kOSYMM;
    const std::vector<float> s = {2, 2}, r = {0, 0}, e = {1, 1};
    struct Case {
        int mask;
        ResizeCreator want;
    };
    // The second case is the point of the test: AVX2 without FMA must fall back to SSE2, since the
    // AVX2 kernel uses fused operations.
    for (const Case& c : {Case{avx2 | kFMA, create2d_avx2}, Case{avx2, create2d_sse2}, Case{sse2, create2d_sse2},
                          Case{0, create2d_nosimd}}) {
        // The kernels are created with an empty instance pointer, which is enough here because
        // they are compared by type and never run.
        auto k = pick_resize2d(Util::CPUInfo(c.mask, false), create2d_neon, create2d_avx2, create2d_sse2,
                               create2d_nosimd, {}, Resize::LINEAR, Resize::DEFAULT, Resize::HALF_PIXEL, 0, false, 0, s,
                               r, e);
        auto w = c.want({}, Resize::LINEAR, Resize::DEFAULT, Resize::HALF_PIXEL, 0, false, 0, s, r, e);
        // typeid on the dereferenced pointers gives the dynamic class, which tells the kernels
        // apart behind their common Resize base.
        EXPECT_TRUE(typeid(*k) == typeid(*w)) << std::hex << c.mask;
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
