// The pooling kernels of every family and instruction set: the family choice,
// a grid of windows, strides, pads and widths against a double-precision loop
// (max bit for bit, average within rounding, the portable average bit for bit
// against a float loop in its order, the vector averages bit for bit against
// models of their summation orders), guards after every output row, the
// worked examples, plan reuse and failure, and thread determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/simd/kernel_test_support.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/pooling_internal.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using TensorUtil::Shape;
constexpr float kLowest = -3.4028235e38f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One pooling case: a 1-D case keeps the height trivial (kh 1, sh 1, no pads)
// and runs on N x C x W tensors.
struct Case {
    bool two_d;
    Pooling::Mode mode;
    bool cip;
    unsigned kh, kw, sh, sw, pt, pb, pl, pr;
    unsigned n, c, ih, iw, oh, ow;
};

std::string caseName(const Case& k) {
    return std::string(k.two_d ? "2d" : "1d") + (k.mode == Pooling::MAX ? " max" : " avg") + (k.cip ? " cip" : "") +
           " k" + std::to_string(k.kh) + "x" + std::to_string(k.kw) + " s" + std::to_string(k.sh) + "x" +
           std::to_string(k.sw) + " p" + std::to_string(k.pt) + "," + std::to_string(k.pb) + "," +
           std::to_string(k.pl) + "," + std::to_string(k.pr) + " in" + std::to_string(k.ih) + "x" +
           std::to_string(k.iw) + " out" + std::to_string(k.oh) + "x" + std::to_string(k.ow);
}

Shape inShape(const Case& k) { return k.two_d ? Shape(k.n, k.c, k.ih, k.iw) : Shape(k.n, k.c, k.iw); }
Shape outShape(const Case& k) { return k.two_d ? Shape(k.n, k.c, k.oh, k.ow) : Shape(k.n, k.c, k.ow); }

// Window positions [start, start + kernel) of one axis: those inside the
// input, and those the divisor counts.
struct AxisWindow {
    int64_t lo, hi, divisor;
};
AxisWindow axisWindow(int64_t o, int64_t kernel, int64_t stride, int64_t pb, int64_t pe, int64_t in, bool cip) {
    const int64_t start = o * stride - pb;
    AxisWindow w{std::max<int64_t>(start, 0), std::min(start + kernel, in), 0};
    for (int64_t p = start; p < start + kernel; ++p)
        if (cip ? p < in + pe : (p >= 0 && p < in)) ++w.divisor;
    return w;
}

// The double-precision reference; float_order also gives the float loop of
// the portable kernels (a running sum in row-major window order times the
// single-precision inverse).
// scale, when given, receives the sum of magnitudes over the divisor.
std::vector<float> reference(const Case& k, const std::vector<float>& in, bool float_order,
                             std::vector<double>* scale = nullptr) {
    const unsigned ih = k.two_d ? k.ih : 1, oh = k.two_d ? k.oh : 1;
    std::vector<float> out(size_t(k.n) * k.c * oh * k.ow);
    if (scale) scale->assign(out.size(), 0.0);
    for (unsigned p = 0; p < k.n * k.c; ++p)
        for (unsigned y = 0; y < oh; ++y) {
            const AxisWindow wy = axisWindow(y, k.kh, k.sh, k.pt, k.pb, ih, k.cip);
            for (unsigned x = 0; x < k.ow; ++x) {
                const AxisWindow wx = axisWindow(x, k.kw, k.sw, k.pl, k.pr, k.iw, k.cip);
                double best = kLowest, sum = 0, magnitude = 0;
                float fsum = 0;
                for (int64_t r = wy.lo; r < wy.hi; ++r)
                    for (int64_t c = wx.lo; c < wx.hi; ++c) {
                        const float v = in[(size_t(p) * ih + r) * k.iw + c];
                        best = std::max<double>(best, v);
                        sum += v;
                        magnitude += std::fabs(v);
                        fsum += v;
                    }
                const int64_t d = wy.divisor * wx.divisor;
                const size_t at = (size_t(p) * oh + y) * k.ow + x;
                if (scale && d > 0) (*scale)[at] = magnitude / double(d);
                float& o = out[at];
                if (k.mode == Pooling::MAX)
                    o = float(best);
                else if (float_order)
                    o = d == 0 ? 0.0f : fsum * (1.0f / float(d));
                else
                    o = d == 0 ? 0.0f : float(sum / double(d));
            }
        }
    return out;
}

enum Family { LARGE_1D, PACK8_1D, LARGE_2D, PACK8_2D };

// The average of the vector kernels in their summation orders. Large windows:
// V lane sums over the valid rows, lane j taking the valid columns j, j + V,
// ... (a window four wide: its four columns); then AVX2 folds
// ((p0 + p4) + (p1 + p5)) + ((p2 + p6) + (p3 + p7)), SSE2 (p0 + p2) + (p1 + p3).
// Pack-8 at stride 1: one running sum from 0, rows from the top, columns from
// the left (AVX2: each row's sum of its columns from the left added); strided windows: each column summed down the valid rows (columns
// outside the input as 0), then c(2l) + c(2l + 1) (+ c(2l + 2)).
std::vector<float> vectorAverage(const Case& k, const std::vector<float>& in, Family f, Isa isa) {
    const unsigned ih = k.two_d ? k.ih : 1, oh = k.two_d ? k.oh : 1;
    const int V = isa == Isa::AVX2 ? 8 : 4;
    std::vector<float> out(size_t(k.n) * k.c * oh * k.ow);
    for (unsigned p = 0; p < k.n * k.c; ++p)
        for (unsigned y = 0; y < oh; ++y) {
            const AxisWindow wy = axisWindow(y, k.kh, k.sh, k.pt, k.pb, ih, k.cip);
            const int64_t row0 = int64_t(y) * k.sh - k.pt;
            for (unsigned x = 0; x < k.ow; ++x) {
                const AxisWindow wx = axisWindow(x, k.kw, k.sw, k.pl, k.pr, k.iw, k.cip);
                const int64_t col0 = int64_t(x) * k.sw - k.pl;
                auto at = [&](int64_t r, int64_t c) { return in[(size_t(p) * ih + r) * k.iw + c]; };
                auto valid = [&](int64_t c) { return c >= 0 && c < int64_t(k.iw); };
                float sum = 0;
                if (f == LARGE_1D || f == LARGE_2D) {
                    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    for (int64_t r = wy.lo; r < wy.hi; ++r) {
                        if (k.kw == 4) {
                            for (int j = 0; j < 4; ++j)
                                if (valid(col0 + j)) lane[j] += at(r, col0 + j);
                        } else {
                            for (int64_t c = wx.lo; c < wx.hi; ++c) lane[(c - wx.lo) % V] += at(r, c);
                        }
                    }
                    if (isa == Isa::SSE2)
                        sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
                    else if (k.kw == 4)
                        sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
                    else
                        sum = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
                } else if (k.sw == 1 && isa == Isa::AVX2) {
                    for (int64_t r = wy.lo; r < wy.hi && wx.lo < wx.hi; ++r) {
                        float row = at(r, wx.lo);
                        for (int64_t c = wx.lo + 1; c < wx.hi; ++c) row += at(r, c);
                        sum += row;
                    }
                } else if (k.sw == 1) {
                    for (int64_t r = wy.lo; r < wy.hi; ++r)
                        for (int64_t c = wx.lo; c < wx.hi; ++c) sum += at(r, c);
                } else {
                    float column[3] = {0, 0, 0};
                    for (unsigned t = 0; t < k.kw; ++t) {
                        bool first = true;
                        for (int64_t r = wy.lo; r < wy.hi; ++r) {
                            const float e = valid(col0 + t) ? at(r, col0 + t) : 0.0f;
                            column[t] = first ? e : column[t] + e;
                            first = false;
                        }
                    }
                    sum = k.kw == 2 ? column[0] + column[1] : (column[0] + column[1]) + column[2];
                }
                const int64_t d = wy.divisor * wx.divisor;
                out[(size_t(p) * oh + y) * k.ow + x] = d == 0 ? 0.0f : sum * (1.0f / float(d));
            }
        }
    return out;
}
const char* familyName(Family f) {
    return f == LARGE_1D ? "Large1D" : f == PACK8_1D ? "Pack8_1D" : f == LARGE_2D ? "Large2D" : "Pack8_2D";
}

// A kernel of one family and instruction set, and a run of its plan on an
// output whose rows are followed by guard floats.
struct Variant {
    Family family;
    Isa isa;
    std::function<std::shared_ptr<Pooling>(std::weak_ptr<TovraInstance>, const Case&)> make;
    std::function<void(const Pooling&, float* out, int64_t row_pitch, const float* in)> run_padded;
    // Units [begin, end) of the last plan, on a dense output; and their count.
    std::function<void(const Pooling&, float* out, const float* in, int begin, int end)> run_range;
    std::function<int(const Pooling&)> units;
    // The AVX-512 member: its averages follow the AVX2 member's order.
    bool avx512 = false;
};

template <class Family_, class Core>
void runPadded(const Pooling& kernel, float* out, int64_t pitch, const float* in) {
    const auto& logic = dynamic_cast<const PoolingLogic<Family_, Core>&>(kernel);
    PoolingWork w = logic.planned_work();
    w.in = in;
    w.out = out;
    w.out_row = pitch;
    w.out_plane = pitch * w.out_h;
    w.out_batch = w.out_plane * w.channels;
    logic.run_units(w, 0, logic.unit_count());
}

template <class Family_, class Core>
void runRange(const Pooling& kernel, float* out, const float* in, int begin, int end) {
    const auto& logic = dynamic_cast<const PoolingLogic<Family_, Core>&>(kernel);
    PoolingWork w = logic.planned_work();
    w.in = in;
    w.out = out;
    logic.run_units(w, begin, end);
}

template <class Family_, class Core>
int unitCount(const Pooling& kernel) {
    return dynamic_cast<const PoolingLogic<Family_, Core>&>(kernel).unit_count();
}

template <class Family_, class Core>
Variant variant(Family f, Isa isa,
                std::shared_ptr<Pooling> (*make1)(std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                                                  const unsigned*),
                std::shared_ptr<Pooling> (*make2)(std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                                                  unsigned, unsigned, const unsigned*, const unsigned*)) {
    Variant v{f, isa, nullptr, runPadded<Family_, Core>, runRange<Family_, Core>, unitCount<Family_, Core>};
    v.make = [make1, make2](std::weak_ptr<TovraInstance> inst, const Case& k) {
        const unsigned ph[2] = {k.pt, k.pb}, pw[2] = {k.pl, k.pr};
        return make1 ? make1(inst, k.mode, k.cip, k.kw, k.sw, pw)
                     : make2(inst, k.mode, k.cip, k.kh, k.kw, k.sh, k.sw, ph, pw);
    };
    return v;
}

Variant avx512Variant(Variant v) {
    v.avx512 = true;
    return v;
}

std::vector<Variant> allVariants() {
    namespace P1 = PoolingInternal1D;
    namespace P2 = PoolingInternal2D;
    return {
        variant<P1::Large, P1::LargeAVX2>(LARGE_1D, Isa::AVX2, P1::create_large_avx2, nullptr),
        variant<P1::Large, P1::LargeSSE2>(LARGE_1D, Isa::SSE2, P1::create_large_sse2, nullptr),
        variant<P1::Large, P1::LargeNOSIMD>(LARGE_1D, Isa::NOSIMD, P1::create_large_nosimd, nullptr),
        variant<P1::Pack8, P1::Pack8AVX2>(PACK8_1D, Isa::AVX2, P1::create_pack8_avx2, nullptr),
        variant<P1::Pack8, P1::Pack8SSE2>(PACK8_1D, Isa::SSE2, P1::create_pack8_sse2, nullptr),
        variant<P1::Pack8, P1::Pack8NOSIMD>(PACK8_1D, Isa::NOSIMD, P1::create_pack8_nosimd, nullptr),
        variant<P2::Large, P2::LargeAVX2>(LARGE_2D, Isa::AVX2, nullptr, P2::create_large_avx2),
        variant<P2::Large, P2::LargeSSE2>(LARGE_2D, Isa::SSE2, nullptr, P2::create_large_sse2),
        variant<P2::Large, P2::LargeNOSIMD>(LARGE_2D, Isa::NOSIMD, nullptr, P2::create_large_nosimd),
        variant<P2::Pack8, P2::Pack8AVX2>(PACK8_2D, Isa::AVX2, nullptr, P2::create_pack8_avx2),
        variant<P2::Pack8, P2::Pack8SSE2>(PACK8_2D, Isa::SSE2, nullptr, P2::create_pack8_sse2),
        variant<P2::Pack8, P2::Pack8NOSIMD>(PACK8_2D, Isa::NOSIMD, nullptr, P2::create_pack8_nosimd),
        avx512Variant(variant<P2::Pack8, P2::Pack8AVX512>(PACK8_2D, Isa::AVX2, nullptr, P2::create_pack8_avx512)),
    };
}

std::vector<float> randomInput(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-8.0f, 8.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Output extent of one axis: floor or ceil of (in + pads - kernel) / stride + 1,
// a ceil window starting past the input and the begin padding dropped.
unsigned outExtent(unsigned in, unsigned k, unsigned s, unsigned pb, unsigned pe, bool ceil_mode) {
    const unsigned v = in + pb + pe - k;
    unsigned out = (ceil_mode ? (v + s - 1) / s : v / s) + 1;
    if (ceil_mode && (out - 1) * s >= in + pb) --out;
    return out;
}

struct Outcome {
    std::vector<float> dense;
    bool guards_ok = true;
    bool padded_equal = true;
};

// Runs the kernel on a dense output inside guards, then its plan again on an
// output with guards after every row.
Outcome runCase(const Variant& v, const std::shared_ptr<TovraInstance>& inst, const Case& k,
                const std::vector<float>& in) {
    auto kernel = v.make(inst, k);
    Tensor x(inShape(k), inst);
    std::copy(in.begin(), in.end(), x.data.get());
    const Shape os = outShape(k);
    GuardedFloats dense(os.len());
    Tensor y(os, inst);
    y.data = std::shared_ptr<float>(dense.data(), [](float*) {});
    kernel->compute(y, x);
    Outcome r;
    r.dense.assign(dense.data(), dense.data() + os.len());
    r.guards_ok = dense.guardsIntact();
    const unsigned rows = k.n * k.c * (k.two_d ? k.oh : 1);
    const int64_t pitch = k.ow + 8;
    std::vector<float> padded(size_t(rows) * pitch + 8, fromBits(GuardedFloats::kGuardBits));
    v.run_padded(*kernel, padded.data(), pitch, x.data.get());
    for (unsigned row = 0; row < rows; ++row)
        for (int64_t j = 0; j < pitch; ++j) {
            const float got = padded[row * pitch + j];
            if (j >= k.ow)
                r.guards_ok = r.guards_ok && bitsOf(got) == GuardedFloats::kGuardBits;
            else
                r.padded_equal = r.padded_equal && sameFloat(got, r.dense[size_t(row) * k.ow + j]);
        }
    return r;
}

// The grid of cases of a family: windows and strides it serves, pads 0 to
// k - 1 at each end set apart, floor and ceil extents and chosen widths.
std::vector<Case> familyCases(Family f) {
    std::vector<Case> cases;
    std::mt19937 rng(1234 + f);
    auto pick = [&rng](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    const bool two_d = f == LARGE_2D || f == PACK8_2D;
    struct Window {
        unsigned kh, kw, sh, sw;
    };
    std::vector<Window> windows;
    if (f == LARGE_1D)
        for (unsigned kw = 4; kw <= 9; ++kw)
            for (unsigned s = 1; s <= 3; ++s) windows.push_back({1, kw, 1, s});
    // Windows four wide at stride 4: runs of eight side by side.
    if (f == LARGE_1D) windows.push_back({1, 4, 1, 4});
    if (f == LARGE_2D)
        for (unsigned kh : {1u, 3u, 4u}) windows.push_back({kh, 4, kh == 3 ? 2u : kh, 4});
    if (f == PACK8_1D) windows = {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 3, 1, 1}, {1, 2, 1, 2}, {1, 3, 1, 2}};
    if (f == LARGE_2D)
        for (unsigned kw = 4; kw <= 9; ++kw)
            for (unsigned kh : {1u, 3u, kw}) windows.push_back({kh, kw, pick(1, 3), pick(1, 3)});
    if (f == PACK8_2D) {
        for (unsigned kh = 1; kh <= 9; kh += 2)
            for (unsigned kw = 1; kw <= 3; ++kw) windows.push_back({kh, kw, 1, 1});
        windows.push_back({2, 2, 2, 2});
        windows.push_back({3, 3, 2, 2});
        windows.push_back({2, 2, 1, 1});
    }
    const unsigned widths[] = {7, 8, 9, 13, 20};
    for (const Window& w : windows)
        for (int variant = 0; variant < 6; ++variant) {
            Case k{two_d, Pooling::MAX, false, w.kh, w.kw, w.sh, w.sw, 0, 0, 0, 0, 2, 3, 1, 1, 1, 1};
            k.pl = pick(0, w.kw - 1);
            k.pr = pick(0, w.kw - 1);
            if (variant == 0) k.pl = k.pr = 0;
            if (variant == 1) k.pl = w.kw - 1, k.pr = 0;
            if (variant == 2) k.pl = 0, k.pr = w.kw - 1;
            if (two_d) {
                k.pt = pick(0, w.kh - 1);
                k.pb = pick(0, w.kh - 1);
                k.ih = pick(1, 9);
                k.ih = std::max(k.ih, w.kh > k.pt + k.pb ? w.kh - k.pt - k.pb : 1u);
            }
            const bool ceil_mode = variant % 2 == 1;
            // An input width that gives one of the chosen output widths, or a free one.
            if (variant < 5) {
                const unsigned target = widths[variant];
                k.iw = std::max<int>(1, int((target - 1) * w.sw + w.kw) - int(k.pl + k.pr));
            } else {
                k.iw = pick(1, 40);
            }
            k.iw = std::max(k.iw, w.kw > k.pl + k.pr ? w.kw - k.pl - k.pr : 1u);
            k.ow = outExtent(k.iw, w.kw, w.sw, k.pl, k.pr, ceil_mode);
            // Fewer outputs than the input holds: the last block of a row ends
            // inside the input, and nothing may be stored past it.
            if (variant >= 3 && variant <= 4 && k.ow > 8) k.ow -= 7;
            k.oh = two_d ? outExtent(k.ih, w.kh, w.sh, k.pt, k.pb, ceil_mode) : 1;
            for (Pooling::Mode mode : {Pooling::MAX, Pooling::AVE})
                for (bool cip : {false, true}) {
                    k.mode = mode;
                    k.cip = cip;
                    cases.push_back(k);
                }
        }
    // Windows over whole planes (global pooling) of 4 to 17 channels: runs
    // of 8 and 4 channels side by side, then single ones, across images.
    if (f == LARGE_2D)
        for (unsigned kw : {4u, 7u, 8u, 9u, 14u, 17u})
            for (unsigned ch : {4u, 9u, 13u, 17u})
                for (Pooling::Mode mode : {Pooling::MAX, Pooling::AVE}) {
                    const unsigned kh = kw == 4 ? 3 : kw;
                    cases.push_back(Case{true, mode, false, kh, kw, 1, 1, 0, 0, 0, 0, 2, ch, kh, kw, 1, 1});
                }
    return cases;
}

class PoolingVariant : public ::testing::TestWithParam<int> {
protected:
    const Variant& v() const {
        static const std::vector<Variant> all = allVariants();
        return all[size_t(GetParam())];
    }
    void SetUp() override {
        TOVRA_SKIP_UNLESS_ISA(v().isa, false);
        if (v().avx512 && !Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "the processor lacks AVX-512";
    }
};

std::string variantName(const ::testing::TestParamInfo<int>& info) {
    const Variant v = allVariants()[size_t(info.param)];
    return std::string(familyName(v.family)) + "_" + (v.avx512 ? "avx512" : isaName(v.isa));
}

// The plan run in two ranges split every 1 + units / parts units, in either
// order, gives the bits of the whole run (a range that writes past its units
// fails the later order).
void expectSplitRangesGiveTheWholeRun(const Variant& v, const std::shared_ptr<TovraInstance>& inst, const Case& k,
                                      const std::vector<float>& in, const std::vector<float>& whole, int parts) {
    auto kernel = v.make(inst, k);
    Tensor x(inShape(k), inst), y(outShape(k), inst);
    std::copy(in.begin(), in.end(), x.data.get());
    kernel->compute(y, x);
    const int units = v.units(*kernel);
    std::vector<float> split(outShape(k).len());
    for (int at = 1; at < units; at += 1 + units / parts)
        for (bool later_first : {false, true}) {
            std::fill(split.begin(), split.end(), 0.0f);
            if (!later_first) v.run_range(*kernel, split.data(), x.data.get(), 0, at);
            v.run_range(*kernel, split.data(), x.data.get(), at, units);
            if (later_first) v.run_range(*kernel, split.data(), x.data.get(), 0, at);
            for (size_t i = 0; i < split.size(); ++i)
                ASSERT_EQ(bitsOf(split[i]), bitsOf(whole[i]))
                    << caseName(k) << " split at " << at << (later_first ? ", later range first" : "");
        }
}

TEST_P(PoolingVariant, GridAgreesWithDoubleLoop) {
    auto inst = instanceWith(1);
    for (const Case& k : familyCases(v().family)) {
        const Shape is = inShape(k);
        const std::vector<float> in = randomInput(is.len(), is.len() * 7 + k.kw);
        const Outcome got = runCase(v(), inst, k, in);
        std::vector<double> scale;
        const std::vector<float> exact = reference(k, in, false, &scale);
        const std::vector<float> ordered = reference(k, in, true);
        const std::vector<float> modelled =
            k.mode == Pooling::AVE && v().isa != Isa::NOSIMD ? vectorAverage(k, in, v().family, v().isa) : ordered;
        ASSERT_TRUE(got.guards_ok) << caseName(k);
        ASSERT_TRUE(got.padded_equal) << caseName(k);
        for (size_t i = 0; i < exact.size(); ++i) {
            if (k.mode == Pooling::MAX) {
                ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(exact[i])) << caseName(k) << " at " << i;
            } else if (v().isa == Isa::NOSIMD) {
                ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(ordered[i])) << caseName(k) << " at " << i;
            } else {
                ASSERT_NEAR(got.dense[i], exact[i], 1e-6 * scale[i] + 1e-30) << caseName(k) << " at " << i;
                ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(modelled[i])) << caseName(k) << " at " << i;
            }
        }
    }
}

// Plans of shapes A, B, then A again give the values of fresh kernels; a plan
// whose allocation fails throws and is made again at the next compute.
TEST_P(PoolingVariant, PlanReuseAndFailure) {
    auto inst = instanceWith(1);
    const bool two_d = v().family == LARGE_2D || v().family == PACK8_2D;
    const bool large = v().family == LARGE_1D || v().family == LARGE_2D;
    Case a{two_d,
           Pooling::AVE,
           false,
           two_d ? 3u : 1u,
           large ? 5u : 3u,
           1,
           1,
           two_d ? 1u : 0u,
           two_d ? 1u : 0u,
           1,
           1,
           1,
           2,
           5,
           11,
           0,
           0};
    a.ow = outExtent(a.iw, a.kw, a.sw, a.pl, a.pr, false);
    a.oh = two_d ? outExtent(a.ih, a.kh, a.sh, a.pt, a.pb, false) : 1;
    Case b = a;
    b.n = 2;
    b.iw = 19;
    b.ow = outExtent(b.iw, b.kw, b.sw, b.pl, b.pr, false);
    auto kernel = v().make(inst, a);
    auto run = [&](Pooling& kern, const Case& k) {
        const std::vector<float> in = randomInput(inShape(k).len(), k.iw);
        Tensor x(inShape(k), inst), y(outShape(k), inst);
        std::copy(in.begin(), in.end(), x.data.get());
        kern.compute(y, x);
        return std::vector<float>(y.data.get(), y.data.get() + outShape(k).len());
    };
    for (const Case* k : {&a, &b, &a}) {
        auto fresh = v().make(inst, *k);
        EXPECT_EQ(run(*kernel, *k), run(*fresh, *k)) << caseName(*k);
    }
    alloc_hook::reset();
    alloc_hook::fail_nth(1);
    EXPECT_THROW(run(*kernel, b), std::bad_alloc);
    alloc_hook::reset();
    auto fresh = v().make(inst, b);
    EXPECT_EQ(run(*kernel, b), run(*fresh, b));
}

// Pools of 1, 3 and 8 threads give the same bits, below and above the size
// from which the work is shared, with ranges that leave a remainder.
TEST_P(PoolingVariant, ThreadCountDoesNotChangeResults) {
    const bool two_d = v().family == LARGE_2D || v().family == PACK8_2D;
    const bool large = v().family == LARGE_1D || v().family == LARGE_2D;
    for (int size = 0; size < 3; ++size) {
        for (Pooling::Mode mode : {Pooling::MAX, Pooling::AVE}) {
            Case k{two_d, mode, true, two_d ? 3u : 1u, large ? 6u : 3u, 1, 1, two_d ? 1u : 0u, 0, 2, 1, 3, 5, 9, 37, 0, 0};
            if (size > 0) {
                // Size 2 is just above the share size (2 x 8192 elements read and written).
                k.n = size == 1 ? 2 : 1;
                k.c = size == 1 ? 37 : 14;
                k.ih = two_d ? 31u : k.ih;
                k.iw = two_d ? 37u : 1201u;
            }
            k.ow = outExtent(k.iw, k.kw, k.sw, k.pl, k.pr, false);
            k.oh = two_d ? outExtent(k.ih, k.kh, k.sh, k.pt, k.pb, false) : 1;
            const std::vector<float> in = randomInput(inShape(k).len(), 99);
            std::vector<float> first;
            for (int threads : {1, 3, 8}) {
                auto inst = instanceWith(threads);
                const Outcome got = runCase(v(), inst, k, in);
                if (first.empty()) first = got.dense;
                for (size_t i = 0; i < first.size(); ++i)
                    ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(first[i])) << threads << " threads at " << i;
            }
        }
    }
}

// Planes of 1 to 17 output rows and 1 to 45 columns (rows of several blocks
// and a short last one; 35 columns are five blocks, 45 six; rows of 1 to 7
// columns, where several output rows share a vector), several planes and
// images, with pads at the top and bottom: the values against the double
// loop (the averages bit for bit against their order models), and the plan
// run in two ranges split at every unit, in either order, gives the bits of
// the whole run (a range that writes past its units fails the later order).
TEST_P(PoolingVariant, TallPlanesAndSplitRanges) {
    if (v().family != PACK8_2D && v().family != LARGE_2D) GTEST_SKIP() << "two-dimensional families only";
    struct Window {
        unsigned kh, kw, s, p;
    };
    const std::vector<Window> windows = v().family == PACK8_2D
                                            ? std::vector<Window>{{3, 3, 1, 1}, {5, 1, 1, 2}, {3, 3, 2, 1}, {3, 3, 2, 0},
                                                                  {2, 2, 2, 0}, {2, 2, 2, 1}}
                                            : std::vector<Window>{{3, 5, 1, 2}, {5, 4, 2, 1}, {4, 4, 4, 1}};
    auto inst = instanceWith(1);
    for (const Window& wd : windows)
        for (unsigned oh = 1; oh <= 17; ++oh)
            for (unsigned ow : {1u, 3u, 7u, 8u, 13u, 17u, 27u, 35u, 45u})
                for (Pooling::Mode mode : {Pooling::MAX, Pooling::AVE}) {
                    Case k{true, mode, oh % 2 == 1, wd.kh, wd.kw, wd.s, wd.s, wd.p, wd.p, wd.p, wd.p, 2, 3, 0, 0, oh, ow};
                    // Input extents whose floor extent is oh x ow (at least one row and column).
                    k.ih = std::max(1, int((oh - 1) * wd.s + wd.kh) - int(2 * wd.p));
                    k.iw = std::max(1, int((ow - 1) * wd.s + wd.kw) - int(2 * wd.p));
                    if (outExtent(k.ih, k.kh, k.sh, k.pt, k.pb, false) != oh ||
                        outExtent(k.iw, k.kw, k.sw, k.pl, k.pr, false) != ow)
                        continue;
                    const Shape is = inShape(k);
                    const std::vector<float> in = randomInput(is.len(), oh * 31 + ow);
                    const Outcome got = runCase(v(), inst, k, in);
                    ASSERT_TRUE(got.guards_ok && got.padded_equal) << caseName(k);
                    const std::vector<float> exact = reference(k, in, false);
                    const std::vector<float> model = mode == Pooling::MAX ? exact
                                                     : v().isa == Isa::NOSIMD ? reference(k, in, true)
                                                                              : vectorAverage(k, in, v().family, v().isa);
                    for (size_t i = 0; i < model.size(); ++i)
                        ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(model[i])) << caseName(k) << " at " << i;
                    expectSplitRangesGiveTheWholeRun(v(), inst, k, in, got.dense, 23);
                    if (HasFatalFailure()) return;
                }
}

// Stride-2 windows on rows of 8 to 48 outputs (one block of eight, rows of
// two that overlap, one below, at and above blocks of sixteen and two of
// them), inputs one column short of the last
// window, exact and one over, pads on every side: the values against the
// double loop (the averages bit for bit against their order model) on 1 and
// 8 threads, and on 1 two ranges split inside rows give the bits of the whole
// run.
TEST_P(PoolingVariant, StridedRowsAroundSixteenOutputs) {
    if (v().family != PACK8_2D) GTEST_SKIP() << "two-dimensional pack-8 family only";
    struct Window {
        unsigned k, p;
    };
    struct Mode {
        Pooling::Mode mode;
        bool cip;
    };
    for (int threads : {1, 8}) {
        auto inst = instanceWith(threads);
        for (const Window& wd : {Window{3, 0}, Window{3, 1}, Window{2, 0}, Window{2, 1}})
            for (unsigned ow : {8u, 9u, 13u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 48u})
                for (int extra : {-1, 0, 1})
                    for (const Mode& m : {Mode{Pooling::MAX, false}, Mode{Pooling::AVE, false}, Mode{Pooling::AVE, true}}) {
                        // 8 threads: enough planes to share the work.
                        const unsigned oh = threads == 1 ? 1 + ow % 6 : 6, c = threads == 1 ? 2 : 37;
                        Case k{true, m.mode, m.cip, wd.k, wd.k, 2, 2, wd.p, wd.p, wd.p, wd.p, 1, c, 0, 0, oh, ow};
                        k.ih = std::max(1, int((oh - 1) * 2 + wd.k) - int(2 * wd.p) + extra);
                        k.iw = std::max(1, int((ow - 1) * 2 + wd.k) - int(2 * wd.p) + extra);
                        const Shape is = inShape(k);
                        const std::vector<float> in = randomInput(is.len(), ow * 7 + oh + wd.k);
                        const Outcome got = runCase(v(), inst, k, in);
                        ASSERT_TRUE(got.guards_ok && got.padded_equal) << caseName(k);
                        const std::vector<float> model = m.mode == Pooling::MAX    ? reference(k, in, false)
                                                         : v().isa == Isa::NOSIMD ? reference(k, in, true)
                                                                                  : vectorAverage(k, in, PACK8_2D, v().isa);
                        for (size_t i = 0; i < model.size(); ++i)
                            ASSERT_EQ(bitsOf(got.dense[i]), bitsOf(model[i]))
                                << caseName(k) << " at " << i << ", " << threads << " threads";
                        if (threads > 1) continue;
                        expectSplitRangesGiveTheWholeRun(v(), inst, k, in, got.dense, 4);
                        if (HasFatalFailure()) return;
                    }
    }
}

// Runs one case on the variant and returns the output.
std::vector<float> pool(const Variant& v, const Case& k, const std::vector<float>& in) {
    auto inst = instanceWith(1);
    return runCase(v, inst, k, in).dense;
}

Case case1d(Pooling::Mode mode, bool cip, unsigned k, unsigned s, unsigned pl, unsigned pr, unsigned iw, unsigned ow) {
    return {false, mode, cip, 1, k, 1, s, 0, 0, pl, pr, 1, 1, 1, iw, 1, ow};
}
Case case2d(Pooling::Mode mode, bool cip, unsigned kh, unsigned kw, unsigned s, unsigned p, unsigned ih, unsigned iw,
            unsigned oh, unsigned ow) {
    return {true, mode, cip, kh, kw, s, s, p, p, p, p, 1, 1, ih, iw, oh, ow};
}

TEST_P(PoolingVariant, WorkedExamples) {
    const Family f = v().family;
    const bool vector = v().isa != Isa::NOSIMD;
    if (f == LARGE_1D) {
        const std::vector<float> in{1, 5, 2, 8, 3};
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 4, 1, 1, 1, 5, 4), in), (std::vector<float>{5, 8, 8, 8}));
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, true, 4, 1, 1, 1, 5, 4), in), (std::vector<float>{2, 4, 4.5f, 3.25f}));
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, false, 4, 1, 1, 1, 5, 4), in),
                  (std::vector<float>{2.6666667f, 4, 4.5f, 4.3333335f}));
        // The second window lies wholly in the end padding.
        const std::vector<float> four{1, 2, 3, 4};
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 4, 4, 0, 3, 4, 2), four), (std::vector<float>{4, kLowest}));
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, true, 4, 4, 0, 3, 4, 2), four), (std::vector<float>{2.5f, 0}));
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 4, 1, 0, 0, 4, 1), std::vector<float>(4, -kInf)),
                  (std::vector<float>{kLowest}));
    }
    if (f == PACK8_1D) {
        std::vector<float> in(17);
        for (int i = 0; i < 17; ++i) in[size_t(i)] = float(i);
        std::vector<float> max2, avg2, max3, avg3;
        for (int l = 0; l < 8; ++l) {
            max2.push_back(float(2 * l + 1));
            avg2.push_back(2 * l + 0.5f);
            max3.push_back(float(2 * l + 2));
            avg3.push_back(float(2 * l + 1));
        }
        const std::vector<float> in16(in.begin(), in.begin() + 16);
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 2, 2, 0, 0, 16, 8), in16), max2);
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, false, 2, 2, 0, 0, 16, 8), in16), avg2);
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 3, 2, 0, 0, 17, 8), in), max3);
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, false, 3, 2, 0, 0, 17, 8), in), avg3);
        // Length 16 at 3/2: seven lanes, position 16 never read.
        max3.pop_back();
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 3, 2, 0, 0, 16, 7), in16), max3);
        // Width 5, kernel 3, stride 2, pads 1: divisors 3, 3, 3 and 2, 3, 2.
        const std::vector<float> ones(5, 6.0f);
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, true, 3, 2, 1, 1, 5, 3), ones), (std::vector<float>{4, 6, 4}));
        EXPECT_EQ(pool(v(), case1d(Pooling::AVE, false, 3, 2, 1, 1, 5, 3), ones), (std::vector<float>{6, 6, 6}));
        // Kernel 1 copies; -inf comes out as the lowest float, a padded output too.
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 1, 1, 1, 0, 2, 3), (std::vector<float>{-kInf, 2})),
                  (std::vector<float>{kLowest, kLowest, 2}));
        // All -inf at 2/2: no start value in the vector kernels.
        EXPECT_EQ(pool(v(), case1d(Pooling::MAX, false, 2, 2, 0, 0, 16, 8), std::vector<float>(16, -kInf)),
                  std::vector<float>(8, vector ? -kInf : kLowest));
    }
    if (f == LARGE_2D) {
        // 4x4 at stride 2, pads 1, on 6x6: divisors 16, or 9, 12 and 16.
        const std::vector<float> ones(36, 144.0f);
        EXPECT_EQ(pool(v(), case2d(Pooling::AVE, true, 4, 4, 2, 1, 6, 6, 3, 3), ones),
                  (std::vector<float>{81, 108, 81, 108, 144, 108, 81, 108, 81}));
        EXPECT_EQ(pool(v(), case2d(Pooling::AVE, false, 4, 4, 2, 1, 6, 6, 3, 3), ones), std::vector<float>(9, 144));
        // Kernel 5x5, pads 2: output (0, 0) is the maximum of the top-left 3x3.
        std::vector<float> in(25, 0.0f);
        in[2 * 5 + 2] = 7;
        in[3 * 5 + 3] = 9;
        EXPECT_EQ(pool(v(), case2d(Pooling::MAX, false, 5, 5, 1, 2, 5, 5, 5, 5), in)[0], 7);
        // Global 7x7 average: one value per plane.
        std::vector<float> g(49);
        for (int i = 0; i < 49; ++i) g[size_t(i)] = float(i);
        EXPECT_EQ(pool(v(), case2d(Pooling::AVE, false, 7, 7, 1, 0, 7, 7, 1, 1), g), (std::vector<float>{24}));
        EXPECT_EQ(pool(v(), case2d(Pooling::MAX, false, 7, 7, 1, 0, 7, 7, 1, 1), std::vector<float>(49, -kInf)),
                  (std::vector<float>{kLowest}));
    }
    if (f == PACK8_2D) {
        // 3x3 at stride 2, pads 1, on 5x5: the top-left output is four inputs
        // times 0.25, or times 0.11111111 with the padding counted.
        std::vector<float> in(25);
        for (int i = 0; i < 25; ++i) in[size_t(i)] = float(i % 7) + 0.5f;
        const float four = in[0] + in[1] + in[5] + in[6];
        EXPECT_EQ(pool(v(), case2d(Pooling::AVE, false, 3, 3, 2, 1, 5, 5, 3, 3), in)[0], four * 0.25f);
        EXPECT_EQ(pool(v(), case2d(Pooling::AVE, true, 3, 3, 2, 1, 5, 5, 3, 3), in)[0], four * 0.11111111f);
        // Width 5 at 2x2/2 without pads, ceil: the third window holds column 4.
        const std::vector<float> two = pool(v(), case2d(Pooling::AVE, false, 2, 2, 2, 0, 2, 5, 1, 3),
                                            std::vector<float>(in.begin(), in.begin() + 10));
        EXPECT_EQ(two[2], (in[4] + in[9]) * 0.5f);
        // Window 5x1 at stride 1, pads 2 above and below, height 3: divisors 3 and 5.
        Case tall{true, Pooling::AVE, false, 5, 1, 1, 1, 2, 2, 0, 0, 1, 1, 3, 1, 3, 1};
        const std::vector<float> col{3, 6, 9};
        EXPECT_EQ(pool(v(), tall, col), (std::vector<float>{6, 6, 6}));
        tall.cip = true;
        EXPECT_EQ(pool(v(), tall, col), std::vector<float>(3, 18 * (1.0f / 5)));
        // Windows of -inf inside the input: 2x2/2 takes no start value in the
        // vector kernels; 2x2 at stride 1 does.
        const std::vector<float> minf(4 * 17, -kInf);
        EXPECT_EQ(pool(v(), case2d(Pooling::MAX, false, 2, 2, 2, 0, 4, 16, 2, 8), std::vector<float>(64, -kInf)),
                  std::vector<float>(16, vector ? -kInf : kLowest));
        Case s1 = case2d(Pooling::MAX, false, 2, 2, 1, 0, 4, 17, 3, 16);
        EXPECT_EQ(pool(v(), s1, minf), std::vector<float>(48, kLowest));
        // A window wholly in the padding (pads past the kernel).
        Case empty{true, Pooling::MAX, false, 1, 3, 1, 1, 0, 0, 4, 0, 1, 1, 2, 3, 2, 5};
        const std::vector<float> six(6, 1.0f);
        EXPECT_EQ(pool(v(), empty, six)[0], kLowest);
        empty.mode = Pooling::AVE;
        EXPECT_EQ(pool(v(), empty, six)[0], 0.0f);
        empty.cip = true;
        EXPECT_EQ(pool(v(), empty, six)[0], 0.0f);
    }
}

// torch's max_pool and avg_pool in float64 on the cases this family serves.
TEST_P(PoolingVariant, AgreesWithTorch) {
    std::ifstream file(std::string(TOVRA_POOLING_FIXTURES) + "/pooling_cases.txt");
    ASSERT_TRUE(file.good());
    auto inst = instanceWith(2);
    const Family f = v().family;
    int checked = 0;
    std::string header, inputs, outputs;
    while (std::getline(file, header) && std::getline(file, inputs) && std::getline(file, outputs)) {
        std::istringstream h(header);
        int two_d, avg, cip;
        Case k{};
        h >> two_d >> avg >> cip >> k.kh >> k.kw >> k.sh >> k.sw >> k.pt >> k.pl >> k.n >> k.c >> k.ih >> k.iw >>
            k.oh >> k.ow;
        k.two_d = two_d != 0;
        k.mode = avg ? Pooling::AVE : Pooling::MAX;
        k.cip = cip != 0;
        k.pb = k.pt;
        k.pr = k.pl;
        const bool large =
            k.two_d ? PoolingInternal2D::Large::available(k.kh, k.kw) : PoolingInternal1D::Large::available(k.kw);
        const bool pack8 = !large && (k.two_d ? PoolingInternal2D::Pack8::available(k.kh, k.kw, k.sh, k.sw)
                                              : PoolingInternal1D::Pack8::available(k.kw, k.sw));
        const Family wanted = k.two_d ? (large ? LARGE_2D : PACK8_2D) : (large ? LARGE_1D : PACK8_1D);
        if (wanted != f || !(large || pack8)) continue;
        std::vector<float> in;
        std::vector<double> expected;
        std::istringstream is(inputs), os(outputs);
        for (float x; is >> x;) in.push_back(x);
        for (double y; os >> y;) expected.push_back(y);
        ASSERT_EQ(in.size(), inShape(k).len()) << header;
        ASSERT_EQ(expected.size(), outShape(k).len()) << header;
        const Outcome got = runCase(v(), inst, k, in);
        EXPECT_TRUE(got.guards_ok) << header;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (k.mode == Pooling::MAX)
                ASSERT_EQ(got.dense[i], float(expected[i])) << header << " at " << i;
            else
                ASSERT_NEAR(got.dense[i], expected[i], 1e-5) << header << " at " << i;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Pooling, PoolingVariant, ::testing::Range(0, 13), variantName);

// The portable kernels skip NaN elements in a maximum.
TEST(PoolingPortable, MaximumSkipsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Variant& v : allVariants()) {
        if (v.isa != Isa::NOSIMD) continue;
        const bool two_d = v.family == LARGE_2D || v.family == PACK8_2D;
        const bool large = v.family == LARGE_1D || v.family == LARGE_2D;
        const unsigned kw = large ? 5 : 3;
        std::vector<float> in(two_d ? 24 : 12, 1.0f);
        in[3] = nan;
        in[4] = 4;
        Case k = two_d ? case2d(Pooling::MAX, false, 2, kw, 1, 0, 2, 12, 1, 12 - kw + 1)
                       : case1d(Pooling::MAX, false, kw, 1, 0, 0, 12, 12 - kw + 1);
        const std::vector<float> got = pool(v, k, in);
        EXPECT_EQ(got[2], 4.0f) << familyName(v.family);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_FALSE(std::isnan(got[i])) << familyName(v.family) << " " << i;
        EXPECT_EQ(pool(v, k, std::vector<float>(in.size(), nan))[0], kLowest) << familyName(v.family);
    }
}

// Which family Pooling::create_1d and create_2d make, by window and stride.
TEST(PoolingChoice, FamilyFollowsWindowAndStride) {
    auto inst = instanceWith(1);
    const unsigned none[2] = {0, 0};
    auto two = [&](unsigned kh, unsigned kw, unsigned sh, unsigned sw) {
        auto k = Pooling::create_2d(inst, Pooling::MAX, false, kh, kw, sh, sw, none, none);
        if (!k) return std::string("none");
        if (dynamic_cast<PoolingInternal2D::Large*>(k.get())) return std::string("large");
        if (dynamic_cast<PoolingInternal2D::Pack8*>(k.get())) return std::string("pack8");
        return std::string("other");
    };
    auto one = [&](unsigned kernel, unsigned stride) {
        auto k = Pooling::create_1d(inst, Pooling::AVE, true, kernel, stride, none);
        if (!k) return std::string("none");
        if (dynamic_cast<PoolingInternal1D::Large*>(k.get())) return std::string("large");
        if (dynamic_cast<PoolingInternal1D::Pack8*>(k.get())) return std::string("pack8");
        return std::string("other");
    };
    EXPECT_EQ(two(5, 3, 1, 1), "pack8");
    EXPECT_EQ(two(3, 5, 1, 1), "large");
    EXPECT_EQ(two(3, 5, 3, 2), "large");
    EXPECT_EQ(two(2, 2, 1, 2), "none");
    EXPECT_EQ(two(3, 3, 3, 3), "none");
    EXPECT_EQ(two(7, 7, 1, 1), "large");
    EXPECT_EQ(two(2, 2, 2, 2), "pack8");
    EXPECT_EQ(two(3, 3, 2, 2), "pack8");
    EXPECT_EQ(one(4, 7), "large");
    EXPECT_EQ(one(3, 2), "pack8");
    EXPECT_EQ(one(2, 3), "none");
    EXPECT_EQ(one(1, 1), "pack8");
}

// A 2-D kernel refuses an input of rank 3 through the shape accessors.
TEST(PoolingChoice, RankThreeInputFailsTwoDimensionalKernel) {
    auto inst = instanceWith(1);
    const unsigned p[2] = {0, 0};
    for (auto kernel : {Pooling::create_2d(inst, Pooling::MAX, false, 2, 2, 2, 2, p, p),
                        Pooling::create_2d(inst, Pooling::MAX, false, 2, 5, 1, 1, p, p)}) {
        Tensor x(Shape(1, 4, 8), inst), y(Shape(1, 2, 4), inst);
        EXPECT_THROW(kernel->compute(y, x), Util::Exceptions::TovraInternalLogicError);
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
