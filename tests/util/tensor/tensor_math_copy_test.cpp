/*
 * Checks the block copies, im2col and col2im of TensorMath against plain index-by-index
 * computations kept in vectors. Tables of cases are crossed with 1 and 8 threads, so serial and
 * pooled runs must meet the same expectation. Inputs mostly hold counting values, so a wrong
 * element shows up as a number that points at the index it came from. The table tests work out the
 * expectation from the case, call the library and compare the whole result, while the remaining
 * tests pin small answers or special call forms.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;
namespace TensorMath = tovra::TensorMath;

namespace {

// Test names from table entries: letters, digits and underscores only.
std::string identifier(const std::string& text) {
    std::string out;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char ch : text) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return out;
}

std::string joined(const std::vector<unsigned>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "x" : "") + std::to_string(v[i]);
    return out;
}

// "<case>_t<threads>" for the (case, thread count) tables.
template <class Case, class Describe>
auto caseAndThreads(Describe describe) {
    // The returned generator outlives this call, so describe is captured by value. gtest needs
    // distinct names within a suite, so two table entries must not become equal once identifier
    // has replaced their other characters.
    return [describe](const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
        return identifier(describe(std::get<0>(info.param))) + "_t" + std::to_string(std::get<1>(info.param));
    };
}

// The caller has to keep the returned pointer, since counting and the tensors are handed only a
// weak one.
std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto inst = TovraInstance::create();
    inst->getThreadPool().lock()->setThreadNum(threads);
    return inst;
}

// Element i in flat order holds from + i. The largest table shape has 120000 elements, far below
// 2^24, so with the starts used here each value is exact and distinct in a float.
Tensor counting(const std::vector<unsigned>& sizes, const std::weak_ptr<TovraInstance>& inst, float from = 1.0f) {
    Tensor t(Shape(sizes), inst);
    for (unsigned i = 0; i < t.count; ++i) t[i] = from + float(i);
    return t;
}

// Row-major index by Horner's scheme: sizes {3, 5, 7} with idx {1, 2, 3} give (1 * 5 + 2) * 7 + 3
// = 52. Nothing checks the range, so idx must lie within sizes.
size_t flatIndex(const std::vector<unsigned>& sizes, const std::vector<size_t>& idx) {
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) at = at * sizes[i] + idx[i];
    return at;
}

// ---- block copies ----

struct CopyCase {
    const char* name;
    std::vector<unsigned> dst, src, block;
    std::vector<int> dstOff, srcOff;
};

const CopyCase kCopyCases[] = {
    {"rows into the middle", {4, 6}, {2, 6}, {2, 6}, {2, 0}, {0, 0}},
    {"columns at an offset", {2, 3, 8}, {2, 3, 5}, {2, 3, 5}, {0, 0, 3}, {0, 0, 0}},
    {"offsets on every axis", {3, 5, 7}, {4, 6, 9}, {2, 3, 4}, {1, 2, 3}, {2, 1, 5}},
    {"one-dimensional block", {10}, {6}, {4}, {5}, {1}},
    {"short rows across tasks", {3, 400, 100}, {3, 400, 100}, {3, 300, 90}, {0, 50, 10}, {0, 100, 0}},
    {"long rows, one per unit", {6, 9100}, {5, 9000}, {5, 9000}, {1, 100}, {0, 0}},
};

class BlockCopy : public ::testing::TestWithParam<std::tuple<CopyCase, int>> {};

TEST_P(BlockCopy, WritesTheBlockAndNothingElse) {
    const CopyCase& c = std::get<0>(GetParam());
    const auto inst = instanceWith(std::get<1>(GetParam()));
    Tensor dst = counting(c.dst, inst, -1.0e6f);
    const Tensor src = counting(c.src, inst);
    // A snapshot from before the copy: positions outside the block keep their old value in want,
    // so the comparison over the whole destination also catches stray writes.
    std::vector<float> want(dst.data.get(), dst.data.get() + dst.count);
    // Walk every block index directly.
    const size_t R = c.block.size();
    std::vector<size_t> idx(R, 0), d(R), s(R);
    size_t blockCount = 1;
    for (unsigned b : c.block) blockCount *= b;
    for (size_t e = 0; e < blockCount; ++e) {
        size_t rest = e;
        // Splits e into block indices, last axis fastest. For block {2, 3, 4}, e = 17 gives 17 % 4
        // = 1, then 4 % 3 = 1, then 1, so idx is {1, 1, 1}.
        for (size_t i = R; i-- > 0;) {
            idx[i] = rest % c.block[i];
            rest /= c.block[i];
            d[i] = idx[i] + size_t(c.dstOff[i]);
            s[i] = idx[i] + size_t(c.srcOff[i]);
        }
        want[flatIndex(c.dst, d)] = src[unsigned(flatIndex(c.src, s))];
    }
    TensorMath::copyWithOffset(dst, src, Shape(c.block), c.dstOff, c.srcOff);
    for (unsigned i = 0; i < dst.count; ++i) ASSERT_EQ(dst[i], want[i]) << c.name << " at " << i;
}

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, BlockCopy,
                         ::testing::Combine(::testing::ValuesIn(kCopyCases), ::testing::Values(1, 8)),
                         caseAndThreads<CopyCase>([](const CopyCase& c) { return std::string(c.name); }));

TEST(BlockCopyAxis, OffsetsOneAxisOfEachTensorNegativeAxesCountFromTheEnd) {
    const auto inst = instanceWith(1);
    Tensor dst(Shape({4, 6}), inst);
    dst.fill(0.0f);
    const Tensor src = counting({2, 6}, inst);
    // The last four arguments are the destination axis and offset, then the source axis and
    // offset. Rows 2 and 3 receive the data, so elements 0 to 11 stay zero and 12 to 23 equal the
    // source.
    TensorMath::copyAxisOffset(dst, src, Shape({2, 6}), 0, 2, 0, 0);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(dst[i], 0.0f);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(dst[12 + i], src[i]);

    // Axis -2 of rank-3 tensors is axis 1: a slice [2, 1, 3] moved from row 2
    // of the source to row 0 of the destination.
    Tensor d3(Shape({2, 2, 3}), inst);
    d3.fill(0.0f);
    const Tensor s3 = counting({2, 4, 3}, inst);
    TensorMath::copyAxisOffset(d3, s3, Shape({2, 1, 3}), -2, 0, -2, 2);
    // Row 2 of source batch 0 starts at 2 * 3 + 1 = 7 and that of batch 1 at 12 + 6 + 1 = 19; row
    // 1 of each destination batch stays zero.
    const float want[] = {7, 8, 9, 0, 0, 0, 19, 20, 21, 0, 0, 0};
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(d3[i], want[i]) << i;
}

TEST(BlockCopyAxis, RepeatsWrittenBlocksWithinOneTensor) {
    const auto inst = instanceWith(4);
    Tensor t(Shape({3, 4, 50}), inst);
    t.fill(0.0f);
    for (unsigned i = 0; i < 200; ++i) t[i] = float(i);
    // The tile pattern: block 0 copied into blocks 1 and 2 of the same tensor.
    TensorMath::copyAxisOffset(t, t, Shape({1, 4, 50}), 0, 1, 0, 0);
    // This copy reads blocks 0 and 1 and writes 1 and 2, so block 1 is source and destination at
    // once. It already equals block 0 after the first copy, so rewriting it changes no value and
    // the order of the element copies does not matter.
    TensorMath::copyAxisOffset(t, t, Shape({2, 4, 50}), 0, 1, 0, 0);
    for (unsigned i = 0; i < 600; ++i) ASSERT_EQ(t[i], float(i % 200)) << i;
}

// ---- im2col ----

struct Geometry {
    std::vector<unsigned> input;
    std::vector<unsigned> kernel, stride, dilation, padBegin, padEnd;
    // With cc above 0 the windows cover channels c0 to c0 + cc - 1. Otherwise they cover all
    // channels and c0 is ignored.
    int c0, cc;
};

// Window positions along one axis, a last partial stride being dropped: x = 11, k = 3, s = 2, d =
// 2, p = 2, q = 1 gives 9 / 2 + 1 = 5. The dilated window must fit into the padded input, or the
// unsigned subtraction wraps.
unsigned outSize(unsigned x, unsigned k, unsigned s, unsigned d, unsigned p, unsigned q) {
    return (x + p + q - (k - 1) * d - 1) / s + 1;
}

// The column matrix from its definition: row (batch, output position),
// column (channel in group, kernel offset), zero outside the input.
std::vector<float> referenceIm2col(const Tensor& in, const Geometry& g, unsigned& rows, unsigned& cols) {
    const size_t nd = g.kernel.size();
    const unsigned C = g.input[1];
    const unsigned c0 = g.cc > 0 ? unsigned(g.c0) : 0, cc = g.cc > 0 ? unsigned(g.cc) : C;
    std::vector<unsigned> o(nd);
    unsigned positions = 1, taps = 1;
    for (size_t j = 0; j < nd; ++j) {
        o[j] = outSize(g.input[2 + j], g.kernel[j], g.stride[j], g.dilation[j], g.padBegin[j], g.padEnd[j]);
        positions *= o[j];
        taps *= g.kernel[j];
    }
    rows = g.input[0] * positions;
    cols = cc * taps;
    std::vector<float> m(size_t(rows) * cols);
    std::vector<size_t> at(2 + nd);
    for (unsigned a = 0; a < g.input[0]; ++a)
        for (unsigned pos = 0; pos < positions; ++pos)
            for (unsigned c = 0; c < cc; ++c)
                for (unsigned l = 0; l < taps; ++l) {
                    unsigned pr = pos, lr = l;
                    bool inside = true;
                    for (size_t j = nd; j-- > 0;) {
                        const long oj = pr % o[j], kj = lr % g.kernel[j];
                        pr /= o[j];
                        lr /= g.kernel[j];
                        // Signed arithmetic is needed since a window can start in the padding: oj
                        // = 0, kj = 0 and padBegin 1 give p = -1, which counts as outside.
                        const long p = oj * long(g.stride[j]) - long(g.padBegin[j]) + kj * long(g.dilation[j]);
                        inside = inside && p >= 0 && p < long(g.input[2 + j]);
                        at[2 + j] = size_t(p);
                    }
                    at[0] = a;
                    at[1] = c0 + c;
                    m[(size_t(a) * positions + pos) * cols + c * taps + l] =
                        inside ? in[unsigned(flatIndex(g.input, at))] : 0.0f;
                }
    return m;
}

// In the last entry 5 positions for 2 batches make 10 rows, and channels 1 and 2 with 3 taps each
// make 6 columns.
const Geometry kIm2colCases[] = {
    {{1, 1, 3, 3}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, 0, 0},
    {{1, 1, 3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, 0, 0},
    {{1, 1, 5, 5}, {2, 2}, {1, 1}, {2, 2}, {0, 0}, {0, 0}, 0, 0},
    {{2, 4, 5, 6}, {3, 2}, {1, 2}, {1, 1}, {1, 0}, {0, 1}, 2, 2},
    {{3, 3, 9, 7}, {3, 3}, {2, 2}, {1, 2}, {1, 2}, {2, 1}, 0, -1},
    {{2, 2, 4, 5, 3}, {2, 3, 2}, {1, 2, 1}, {1, 1, 2}, {1, 0, 1}, {0, 1, 1}, 0, 0},
    {{2, 3, 11}, {3}, {2}, {2}, {2}, {1}, 1, 2},
};

class Im2col : public ::testing::TestWithParam<std::tuple<Geometry, int>> {};

TEST_P(Im2col, MatchesDirectWindows) {
    const Geometry& g = std::get<0>(GetParam());
    const auto inst = instanceWith(std::get<1>(GetParam()));
    const Tensor in = counting(g.input, inst);
    unsigned rows, cols;
    const std::vector<float> want = referenceIm2col(in, g, rows, cols);
    const Tensor m = TensorMath::im2col(in, unsigned(g.kernel.size()), g.kernel.data(), g.stride.data(),
                                        g.dilation.data(), g.padBegin.data(), g.padEnd.data(), g.c0, g.cc);
    // The shape has to be checked before the loop: want holds rows * cols elements, and a larger m
    // would index past its end.
    ASSERT_EQ(m.shape.toVecShape(), (std::vector<unsigned>{rows, cols}));
    for (unsigned i = 0; i < m.count; ++i) ASSERT_EQ(m[i], want[i]) << i;
}

std::string describe(const Geometry& g) {
    return "in" + joined(g.input) + "_k" + joined(g.kernel) + "_s" + joined(g.stride) + "_d" + joined(g.dilation) +
           "_p" + joined(g.padBegin) + "_" + joined(g.padEnd) + (g.cc > 0 ? "_c" + std::to_string(g.c0) + "_" +
                                                                                 std::to_string(g.cc)
                                                                           : "");
}
void PrintTo(const Geometry& g, std::ostream* os) { *os << describe(g); }

INSTANTIATE_TEST_SUITE_P(Cases, Im2col, ::testing::Combine(::testing::ValuesIn(kIm2colCases), ::testing::Values(1, 8)),
                         caseAndThreads<Geometry>([](const Geometry& g) { return describe(g); }));

TEST(Im2colKnownAnswer, FirstRowsOfSmallWindows) {
    const auto inst = instanceWith(1);
    const Tensor in = counting({1, 1, 3, 3}, inst);  // 1..9
    const unsigned k[] = {2, 2}, s[] = {1, 1}, d[] = {1, 1}, none[] = {0, 0}, one[] = {1, 1};
    const Tensor plain = TensorMath::im2col(in, 2, k, s, d, none, none, 0, 0);
    ASSERT_EQ(plain.shape.toVecShape(), (std::vector<unsigned>{4, 4}));
    EXPECT_EQ((std::vector<float>(plain.data.get(), plain.data.get() + 4)), (std::vector<float>{1, 2, 4, 5}));
    // With one cell of padding each axis has (3 + 2 - 1 - 1) / 1 + 1 = 4 positions, hence 16 rows,
    // and only the last tap of the first window touches the image, at value 1.
    const Tensor padded = TensorMath::im2col(in, 2, k, s, d, one, one, 0, 0);
    ASSERT_EQ(padded.shape.toVecShape(), (std::vector<unsigned>{16, 4}));
    EXPECT_EQ((std::vector<float>(padded.data.get(), padded.data.get() + 4)), (std::vector<float>{0, 0, 0, 1}));
}

TEST(Im2colSubRange, OwnAllocationHoldsEveryWrittenRow) {
    // Rows 1..2 of a 5-row output for batches 1..2 of three: the batch blocks
    // stay oh * ow rows apart, so the matrix must reach the second block.
    const Geometry g{{3, 2, 6, 5}, {3, 2}, {1, 1}, {1, 1}, {1, 0}, {0, 0}, 0, 0};
    for (int threads : {1, 8}) {
        const auto inst = instanceWith(threads);
        const Tensor in = counting(g.input, inst);
        unsigned rows, cols;
        const std::vector<float> full = referenceIm2col(in, g, rows, cols);
        const unsigned oh = 5, ow = 4;
        Tensor m(inst);
        TensorMath::im2col2D(m, in, g.kernel.data(), g.stride.data(), g.dilation.data(), g.padBegin.data(),
                             g.padEnd.data(), 0, 0, 1, 2, 1, 2);
        ASSERT_EQ(m.shape.get(1), cols);
        // The last written row is 20 + 4 + 3 = 27, so the matrix needs at least 28 rows.
        ASSERT_GE(m.shape.get(0), oh * ow + 2 * ow + 0u);
        for (unsigned a = 0; a < 2; ++a)
            for (unsigned r = 0; r < 2; ++r)
                for (unsigned x = 0; x < ow; ++x) {
                    const size_t got = (size_t(a) * oh * ow + r * ow + x) * cols;
                    // The result counts batches and output rows from the start of the requested
                    // ranges, the full matrix from zero: row 0 of m matches row 1 * 20 + 1 * 4 =
                    // 24 of full.
                    const size_t want = ((size_t(a) + 1) * oh * ow + (r + 1) * ow + x) * cols;
                    for (unsigned c = 0; c < cols; ++c) ASSERT_EQ(m[unsigned(got + c)], full[want + c]);
                }
    }
}

// ---- col2im ----

struct FoldCase {
    std::vector<unsigned> image;
    // Kernel, stride and padding per axis, height first, with the same padding at both ends. eH
    // and eW are subtracted from the padded size before windows are counted.
    unsigned kh, kw, sH, sW, pH, pW, eH, eW;
    int c0, cc;
};

// Every matrix entry added to the image pixel its window position names.
std::vector<double> referenceCol2im(const Tensor& m, const FoldCase& f, const std::vector<float>& start) {
    const unsigned N = f.image[0], C = f.image[1], H = f.image[2], W = f.image[3];
    const unsigned c0 = f.cc > 0 ? unsigned(f.c0) : 0, cc = f.cc > 0 ? unsigned(f.cc) : C;
    // For the third table entry the width gives (9 + 0 - 2 - 2) / 3 + 1 = 2 windows; with eW = 0
    // it would be 3.
    const unsigned outH = (H + 2 * f.pH - f.kh - f.eH) / f.sH + 1, outW = (W + 2 * f.pW - f.kw - f.eW) / f.sW + 1;
    std::vector<double> img(start.begin(), start.end());
    const unsigned cols = m.shape.get(1);
    for (unsigned a = 0; a < N; ++a)
        for (unsigned j = 0; j < outH; ++j)
            for (unsigned i = 0; i < outW; ++i)
                for (unsigned l = 0; l < cc; ++l)
                    for (unsigned ky = 0; ky < f.kh; ++ky)
                        for (unsigned kx = 0; kx < f.kw; ++kx) {
                            const long v = long(j * f.sH + ky) - long(f.pH), u = long(i * f.sW + kx) - long(f.pW);
                            if (v < 0 || v >= long(H) || u < 0 || u >= long(W)) continue;
                            const size_t row = (size_t(a) * outH + j) * outW + i;
                            img[((size_t(a) * C + c0 + l) * H + size_t(v)) * W + size_t(u)] +=
                                m[unsigned(row * cols + (l * f.kh + ky) * f.kw + kx)];
                        }
    return img;
}

const FoldCase kFoldCases[] = {
    {{1, 1, 3, 3}, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0},
    {{2, 3, 7, 6}, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0},
    {{2, 4, 8, 9}, 3, 2, 2, 3, 1, 0, 1, 2, 1, 2},
    {{1, 2, 12, 5}, 4, 3, 3, 1, 2, 1, 0, 0, 0, -1},
};

class Col2im : public ::testing::TestWithParam<std::tuple<FoldCase, int>> {};

TEST_P(Col2im, AddsEveryWindowIntoTheImage) {
    const FoldCase& f = std::get<0>(GetParam());
    const auto inst = instanceWith(std::get<1>(GetParam()));
    const unsigned C = f.image[1];
    const unsigned cc = f.cc > 0 ? unsigned(f.cc) : C;
    const unsigned outH = (f.image[2] + 2 * f.pH - f.kh - f.eH) / f.sH + 1;
    const unsigned outW = (f.image[3] + 2 * f.pW - f.kw - f.eW) / f.sW + 1;
    const Tensor m = counting({f.image[0] * outH * outW, cc * f.kh * f.kw}, inst, 0.5f);
    // In place onto existing content.
    Tensor image = counting(f.image, inst, 100.0f);
    // The start values from 100 up show whether col2im adds to the image or overwrites it. They
    // are saved first, since the call changes image in place.
    const std::vector<float> start(image.data.get(), image.data.get() + image.count);
    const std::vector<double> want = referenceCol2im(m, f, start);
    TensorMath::col2im(image, m, f.kh, f.kw, f.sH, f.sW, f.pH, f.pW, f.eH, f.eW, f.c0, f.cc);
    for (unsigned i = 0; i < image.count; ++i) ASSERT_NEAR(image[i], want[i], 1e-3) << i;
}

std::string describe(const FoldCase& f) {
    return "img" + joined(f.image) + "_k" + joined({f.kh, f.kw}) + "_s" + joined({f.sH, f.sW}) + "_p" +
           joined({f.pH, f.pW}) + "_e" + joined({f.eH, f.eW}) +
           (f.cc > 0 ? "_c" + std::to_string(f.c0) + "_" + std::to_string(f.cc) : "");
}
void PrintTo(const FoldCase& f, std::ostream* os) { *os << describe(f); }

INSTANTIATE_TEST_SUITE_P(Cases, Col2im, ::testing::Combine(::testing::ValuesIn(kFoldCases), ::testing::Values(1, 8)),
                         caseAndThreads<FoldCase>([](const FoldCase& f) { return describe(f); }));

TEST(Col2imNewImage, OverlapsCountEveryWindow) {
    const auto inst = instanceWith(1);
    Tensor ones(Shape({4, 4}), inst);
    ones.fill(1.0f);
    const Tensor image = TensorMath::col2im(Shape({1, 1, 3, 3}), ones, 2, 2, 1, 0);
    // Four 2x2 windows of ones on a 3x3 image: a corner lies in one window, an edge cell in two
    // and the centre in all four.
    const float want[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(image[i], want[i]) << i;
}

}  // namespace
