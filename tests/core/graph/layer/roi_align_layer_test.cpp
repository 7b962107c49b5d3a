// The RoiAlign layer: the known single-sample answers, average mode against
// a double-precision loop of the bilinear samples (aligned and not,
// adaptive and fixed grids), max mode, empty inputs, thread counts and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/graph/layer/roi_align_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Bilinear value of one plane at (y, x), zero outside [-1, H] x [-1, W].
double bilinear(const float* p, int H, int W, double y, double x) {
    // The limits are inclusive: a sample at exactly -1 or at H still reads the plane, and only one
    // beyond them counts as zero.
    if (y < -1.0 || y > H || x < -1.0 || x > W)
        return 0.0;
    // A coordinate between -1 and 0 moves to 0, so it reads the first row or column at full weight
    // instead of fading out.
    y = std::max(0.0, y);
    x = std::max(0.0, x);
    int y0 = int(y), x0 = int(x), y1, x1;
    // On or past the last row both neighbours become that row and the fraction drops to 0, which
    // keeps y1 inside the plane. With H = 4 and y = 3.6, y0 = y1 = 3 and ly = 0, so row 3 is read
    // unmixed.
    if (y0 >= H - 1) {
        y0 = y1 = H - 1;
        y = y0;
    } else {
        y1 = y0 + 1;
    }
    if (x0 >= W - 1) {
        x0 = x1 = W - 1;
        x = x0;
    } else {
        x1 = x0 + 1;
    }
    const double ly = y - y0, lx = x - x0, hy = 1 - ly, hx = 1 - lx;
    return hy * hx * p[y0 * W + x0] + hy * lx * p[y0 * W + x1] + ly * hx * p[y1 * W + x0] + ly * lx * p[y1 * W + x1];
}

// Average or maximum of the grid samples per cell; the maximum over the
// weighted corner terms, as the layer defines it.
std::vector<double> referenceRoiAlign(const std::vector<float>& x, unsigned C, int H, int W,
                                      const std::vector<float>& rois, const std::vector<float>& idx, int oh, int ow,
                                      int ratio, double scale, bool aligned, bool avg) {
    std::vector<double> y;
    // The half-pixel shift is taken off all four corners. It therefore moves the ROI but cancels
    // out of its width and height.
    const double off = aligned ? 0.5 : 0.0;
    for (size_t r = 0; r < idx.size(); ++r) {
        const double x1 = rois[r * 4] * scale - off, y1 = rois[r * 4 + 1] * scale - off;
        double rw = rois[r * 4 + 2] * scale - off - x1, rh = rois[r * 4 + 3] * scale - off - y1;
        // Without alignment a side is at least 1 after scaling: a ROI 1 wide at scale 0.5 measures
        // 0.5 and is widened to 1. An aligned ROI keeps its size, even zero or negative.
        if (!aligned) {
            rw = std::max(1.0, rw);
            rh = std::max(1.0, rh);
        }
        const double bw = rw / ow, bh = rh / oh;
        // A ratio of 0 means an adaptive grid with one sample per started unit of the cell: a cell
        // 2.3 wide gets 3 columns. A cell of zero or negative size gets a count of zero or less,
        // so the sampling loops below do not run.
        const int gw = ratio ? ratio : int(std::ceil(bw)), gh = ratio ? ratio : int(std::ceil(bh));
        for (unsigned c = 0; c < C; ++c) {
            // x is laid out as batch, channel, row, column; idx picks the batch item, and p is the
            // start of one H x W plane in it.
            const float* p = &x[(size_t(idx[r]) * C + c) * H * W];
            for (int ph = 0; ph < oh; ++ph)
                for (int pw = 0; pw < ow; ++pw) {
                    // An aligned maximum starts from 0, so an all-negative plane gives 0. The
                    // other mode starts from the lowest double and can return a negative maximum;
                    // its sides are at least 1, so its grid has a sample to replace that start
                    // value.
                    double s = 0, m = aligned ? 0.0 : -std::numeric_limits<double>::max();
                    for (int iy = 0; iy < gh; ++iy)
                        for (int ix = 0; ix < gw; ++ix) {
                            // The cell is cut into gh equal strips and sampled in the middle of
                            // each. With bh = 3 and gh = 1 the offset is 1.5; with gh = 2 the
                            // offsets are 0.75 and 2.25.
                            const double yy = y1 + ph * bh + (iy + 0.5) * bh / gh;
                            const double xx = x1 + pw * bw + (ix + 0.5) * bw / gw;
                            s += bilinear(p, H, W, yy, xx);
                            if (!avg) {
                                // The largest weighted corner term.
                                if (yy < -1.0 || yy > H || xx < -1.0 || xx > W) {
                                    // A sample outside the plane still takes part in the maximum,
                                    // as a 0, which lifts a maximum that was negative so far.
                                    m = std::max(m, 0.0);
                                    continue;
                                }
                                const double yc = std::max(0.0, yy), xc = std::max(0.0, xx);
                                int y0 = int(yc), x0 = int(xc), ya, xa;
                                double ly = yc - y0, lx = xc - x0;
                                // The clamping of bilinear() is repeated here because the maximum
                                // needs the four weighted terms one by one, not their sum.
                                if (y0 >= H - 1) { y0 = ya = H - 1; ly = 0; } else ya = y0 + 1;
                                if (x0 >= W - 1) { x0 = xa = W - 1; lx = 0; } else xa = x0 + 1;
                                const double t[4] = {(1 - ly) * (1 - lx) * p[y0 * W + x0], (1 - ly) * lx * p[y0 * W + xa],
                                                     ly * (1 - lx) * p[ya * W + x0], ly * lx * p[ya * W + xa]};
                                m = std::max(m, std::max(std::max(t[0], t[1]), std::max(t[2], t[3])));
                            }
                        }
                    // The average divides by the full grid, so samples outside the plane pull it
                    // towards 0. A grid with no samples gives 0 and avoids a division by zero.
                    y.push_back(avg ? (gw * gh ? s / (gw * gh) : 0.0) : m);
                }
        }
    }
    return y;
}

std::vector<Operand> operands(const Shape& xs, const std::vector<float>& x, const std::vector<float>& rois,
                              const std::vector<float>& idx) {
    // The number of ROIs is taken from idx, so rois must hold four values for each index. The
    // indices are written as floats but declared as INT64.
    return {{"x", xs, x},
            {"rois", Shape(unsigned(idx.size()), 4), rois},
            {"idx", Shape(unsigned(idx.size())), idx, INT64}};
}

TEST(RoiAlignLayer, KnownSingleSampleAnswers) {
    auto instance = TovraInstance::create();
    std::vector<float> ramp(16);
    for (int i = 0; i < 16; ++i)
        ramp[i] = float(i);
    const std::vector<float> minus(16, -1.0f);
    struct Case {
        std::string name;
        int opset;
        std::string mode, ctm;
        std::vector<float> x;
        float want;
    };
    // The ROI spans 3 x 3 and has one sample in its middle. half_pixel puts it at -0.5 + 1.5 = 1,
    // where the ramp holds 5; output_half_pixel puts it at 1.5, giving 4 * 1.5 + 1.5 = 7.5. With
    // the plane of -1 the first has corner terms of -1 and zeros, so the maximum is 0; the second
    // has four terms of -0.25.
    const std::vector<Case> cases = {
        {"avg_half_pixel", 16, "avg", "half_pixel", ramp, 5.0f},
        {"avg_output_half_pixel_opset_10", 10, "avg", "", ramp, 7.5f},
        {"max_half_pixel", 16, "max", "half_pixel", minus, 0.0f},
        {"max_output_half_pixel", 16, "max", "output_half_pixel", minus, -0.25f},
    };
    for (const Case& c : cases) {
        std::vector<Attribute> attributes = {{"sampling_ratio", 1}, {"mode", 0, c.mode}};
        // The opset 10 case must leave this attribute out, since the layer refuses it on older
        // opsets, as the ctm_opset_15 row of Refusals shows.
        if (!c.ctm.empty())
            attributes.push_back({"coordinate_transformation_mode", 0, c.ctm});
        OpGraph g(instance, "RoiAlign", operands(Shape({1, 1, 4, 4}), c.x, {0, 0, 3, 3}, {0}), c.opset, attributes);
        const std::vector<float> y = g.run();
        ASSERT_EQ(y.size(), 1u) << c.name;
        EXPECT_EQ(y[0], c.want) << c.name;
    }
}

TEST(RoiAlignLayer, RandomRoisAgainstTheReference) {
    std::mt19937 rng(21);
    // At the spatial scale of 0.5 the corners land between -1 and 15, while the plane is 12 x 14,
    // so ROIs can reach past its edges and exercise the zero samples.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), pos(-2.0f, 30.0f);
    const unsigned N = 2, C = 3;
    const int H = 12, W = 14;
    std::vector<float> x(N * C * H * W);
    for (float& v : x)
        v = u(rng);
    std::vector<float> rois, idx;
    for (unsigned r = 0; r < 40; ++r) {
        const float a = pos(rng), b = pos(rng), c = pos(rng), d = pos(rng);
        // Sorting each pair puts the smaller corner first, so no ROI here has a negative side; the
        // alternating index uses both batch items.
        rois.insert(rois.end(), {std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)});
        idx.push_back(float(r % N));
    }
    struct Case {
        std::string ctm, mode;
        int ratio;
    };
    for (const Case& c : std::vector<Case>{{"half_pixel", "avg", 0},
                                           {"half_pixel", "avg", 2},
                                           {"output_half_pixel", "avg", 0},
                                           {"output_half_pixel", "avg", 3},
                                           {"half_pixel", "max", 2},
                                           {"output_half_pixel", "max", 0}}) {
        std::vector<std::vector<float>> got;
        for (unsigned threads : {1u, 8u}) {
            auto instance = TovraInstance::create();
            instance->getThreadPool().lock()->setThreadNum(threads);
            OpGraph g(instance, "RoiAlign", operands(Shape({N, C, unsigned(H), unsigned(W)}), x, rois, idx), 16,
                      {{"sampling_ratio", c.ratio}, {"mode", 0, c.mode}, {"coordinate_transformation_mode", 0, c.ctm},
                       {"output_height", 3}, {"output_width", 2}, {"spatial_scale", 0, "", 0.5f}});
            got.push_back(g.run());
        }
        const std::string what = c.ctm + " " + c.mode + " ratio " + std::to_string(c.ratio);
        // The threads may only divide the work: the results must be equal exactly, without the
        // tolerance allowed against the reference.
        EXPECT_EQ(got[0], got[1]) << what << ": 1 and 8 threads differ";
        const std::vector<double> want = referenceRoiAlign(x, C, H, W, rois, idx, 3, 2, c.ratio, 0.5,
                                                           c.ctm == "half_pixel", c.mode == "avg");
        ASSERT_EQ(got[0].size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[0][i], want[i], 1e-5) << what << " at " << i;
    }
}

TEST(RoiAlignLayer, LargeGridsMatchTheReference) {
    // 255 x 255 samples per cell fit the per-sample table, 257 x 257 do not.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(2 * 6 * 7);
    for (float& v : x)
        v = u(rng);
    // After the half-pixel shift the ROI covers x from 0 to 5 and y from 0.5 to 3.5, all inside
    // the 6 x 7 plane, so no sample is dropped.
    const std::vector<float> rois = {0.5f, 1.0f, 5.5f, 4.0f}, idx = {0};
    auto instance = TovraInstance::create();
    for (int ratio : {255, 257})
        for (const std::string mode : {"avg", "max"}) {
            OpGraph g(instance, "RoiAlign", operands(Shape({1, 2, 6, 7}), x, rois, idx), 16,
                      {{"sampling_ratio", ratio}, {"mode", 0, mode}});
            const std::vector<float> got = g.run();
            // The node sets neither an output size nor a transformation mode, so the reference is
            // given what the layer must assume at opset 16: one cell and aligned corners.
            const std::vector<double> want =
                referenceRoiAlign(x, 2, 6, 7, rois, idx, 1, 1, ratio, 1.0, true, mode == "avg");
            ASSERT_EQ(got.size(), want.size());
            // The tolerance is ten times that of the random test, as one cell here combines 65025
            // or 66049 samples.
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got[i], want[i], 1e-4) << mode << " ratio " << ratio << " at " << i;
        }
}

TEST(RoiAlignLayer, EmptyInputsAndNegativeRoisGiveTheEmptyCellValue) {
    auto instance = TovraInstance::create();
    // With a plane of ones, a sample wrongly taken inside it would show up as a non-zero result in
    // the last check.
    const std::vector<float> x(2 * 4 * 4, 1.0f);
    {
        OpGraph g(instance, "RoiAlign",
                  {{"x", Shape({1, 2, 4, 4}), x}, {"rois", Shape(0, 4), {}}, {"idx", Shape(0u), {}, INT64}}, 16);
        g.run();
        EXPECT_TRUE(g.output().isEmpty());
        // No ROIs still gives a settled shape: zero cells, the two channels of x and the default 1
        // x 1 output size.
        EXPECT_EQ(g.output().getShape(), Shape(0, 2, 1, 1));
    }
    {
        OpGraph g(instance, "RoiAlign", operands(Shape({1, 2, 4, 4}), x, {0, 0, 1, 1}, {0}), 16,
                  {{"output_height", 0}});
        g.run();
        EXPECT_TRUE(g.output().isEmpty());
        EXPECT_EQ(g.output().getShape(), Shape(1, 2, 0, 1));
    }
    // A half_pixel ROI of negative size and one with a NaN corner: no grid.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    OpGraph g(instance, "RoiAlign", operands(Shape({1, 2, 4, 4}), x, {3, 3, 0, 0, 0, 0, nan, 2}, {0, 0}), 16,
              {{"output_height", 1}, {"output_width", 1}});
    // Two ROIs times two channels make four cells. The first ROI has sides of -3, the second a
    // width of NaN, and both must come out as 0 rather than NaN.
    EXPECT_EQ(g.run(), std::vector<float>(4, 0.0f));
}

TEST(RoiAlignLayer, Refusals) {
    auto instance = TovraInstance::create();
    const std::vector<float> x(16, 1.0f);
    const std::vector<Operand> good = operands(Shape({1, 1, 4, 4}), x, {0, 0, 3, 3}, {0});
    std::vector<Operand> badIndex = operands(Shape({1, 1, 4, 4}), x, {0, 0, 3, 3}, {5});
    std::vector<Operand> mismatch = good;
    // Two indices against one row of rois.
    mismatch[2] = {"idx", Shape(2u), {0, 0}, INT64};
    std::vector<Operand> halfRois = good;
    halfRois[1].type = FLOAT16;
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"batch_index_5", 16, badIndex, {}, "batch_indices[0] is not in range(0..1)."},
        {"negative_sampling", 16, good, {{"sampling_ratio", -1}}, "attribute 'sampling_ratio' must not be negative."},
        {"negative_height", 16, good, {{"output_height", -2}}, "attribute 'output_height' must not be negative."},
        {"negative_width", 16, good, {{"output_width", -2}}, "attribute 'output_width' must not be negative."},
        {"mismatch", 16, mismatch, {}, "num_rois are mismatch."},
        {"rois_half", 16, halfRois, {}, "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        {"ctm_opset_15", 15, good, {{"coordinate_transformation_mode", 0, "half_pixel"}},
         "coordinate_transformation_mode is not supported on opset 15"},
        {"mode", 16, good, {{"mode", 0, "Avg"}}, "Unknown mode:Avg"},
        {"ctm_text", 16, good, {{"coordinate_transformation_mode", 0, "pixel"}},
         "Unknown coordinate_transformation_mode:pixel"},
        {"opset_9", 9, good, {}, "Supported opset is 10-19"},
    };
    for (const Row& row : rows) {
        // Building and running both happen inside the lambda, so a refusal is caught at whichever
        // stage the layer makes it.
        const auto got = failure([&] {
            OpGraph g(instance, "RoiAlign", row.inputs, row.opset, row.attributes);
            g.run();
        });
        EXPECT_EQ(got.first, -10) << row.name;
        // Only the end of the message is compared, which leaves the text in front of it free to
        // change.
        EXPECT_TRUE(endsWith(got.second, row.text)) << row.name << ": " << got.second;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
