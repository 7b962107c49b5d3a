// The greedy non-maximum-suppression routine, the ONNX NonMaxSuppression
// layer against a double-precision greedy reference, and TopK against a
// stable sort: ties, limits, empty inputs, refusals and thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "core/graph/layer/non_max_suppression_layer.h"
#include "core/graph/layer/top_k_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;
using Core = core::NonMaxSuppressionCore;

TEST(NonMaxSuppressionCore, RectangleFactoriesGiveTheirExactValues) {
    // The x corners are given in falling order, and the factory must sort them: x runs from 1 to 3
    // and y from 1 to 4, so the area is 2 x 3 = 6.
    const Core::Rect a = Core::create_rect_start_end(3, 1, 1, 4);
    EXPECT_EQ(a.x_min, 1.0f);
    EXPECT_EQ(a.x_max, 3.0f);
    EXPECT_EQ(a.y_min, 1.0f);
    EXPECT_EQ(a.y_max, 4.0f);
    EXPECT_EQ(a.area, 6.0f);
    // Centre (2, 2) with width 2 and height 4 spans x 1 to 3 and y 0 to 4.
    const Core::Rect b = Core::create_rect_centor_size(2, 2, 2, 4);
    EXPECT_EQ(b.x_min, 1.0f);
    EXPECT_EQ(b.x_max, 3.0f);
    EXPECT_EQ(b.y_min, 0.0f);
    EXPECT_EQ(b.y_max, 4.0f);
    EXPECT_EQ(b.area, 8.0f);
    // A negative width is not normalised in this form: x_min becomes 1, x_max becomes -1, and the
    // area keeps its sign at -2 x 2 = -4. The row negative_width_never_suppresses below relies on
    // such a rectangle.
    const Core::Rect negative = Core::create_rect_centor_size(0, 0, -2, 2);
    EXPECT_EQ(negative.area, -4.0f);
    EXPECT_GT(negative.x_min, negative.x_max);
}

TEST(NonMaxSuppressionCore, EdgeCaseTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto box = [](float x0, float y0, float x1, float y1) { return Core::create_rect_start_end(x0, y0, x1, y1); };
    // [0,2]x[0,2] against [1,3]x[0,2]: intersection 2, union 6, overlap 1/3.
    const float third = 2.0f / 6.0f;
    // want lists the kept box indices in the order they are picked. A topK of 0 means no cut
    // before picking, whereas a maxOutput of 0 still lets the best box through, as "single" and
    // "max_output_0_returns_best" show.
    struct Case {
        std::string name;
        std::vector<Core::Rect> rects;
        std::vector<float> scores;
        float scoreThreshold, iou;
        unsigned maxOutput, topK;
        std::vector<unsigned> want;
    };
    // Both limits are strict. A score of 0.5 at threshold 0.5 is dropped, and an overlap equal to
    // the limit is kept, so the same pair of boxes passes at third and loses its second box at the
    // next smaller float. With a negative limit even disjoint boxes, whose overlap is 0, suppress
    // each other. A NaN overlap suppresses as well, although a NaN score only drops its own box.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0.0f, 0.5f, 10, 0, {}},
        {"below_threshold", {box(0, 0, 1, 1)}, {0.5f}, 0.5f, 0.5f, 10, 0, {}},
        {"single", {box(0, 0, 1, 1)}, {0.6f}, 0.5f, -1.0f, 0, 0, {0}},
        {"touching_kept_at_iou_0", {box(0, 0, 1, 1), box(1, 0, 2, 1)}, {0.9f, 0.8f}, 0.0f, 0.0f, 10, 0, {0, 1}},
        {"overlap_equal_kept", {box(0, 0, 2, 2), box(1, 0, 3, 2)}, {0.9f, 0.8f}, 0.0f, third, 10, 0, {0, 1}},
        {"overlap_above_suppressed",
         {box(0, 0, 2, 2), box(1, 0, 3, 2)},
         {0.9f, 0.8f},
         0.0f,
         std::nextafter(third, 0.0f),
         10,
         0,
         {0}},
        {"equal_scores_lower_index_wins", {box(1, 0, 3, 2), box(0, 0, 2, 2)}, {0.7f, 0.7f}, 0.0f, 0.1f, 10, 0, {0}},
        {"order_by_score", {box(0, 0, 1, 1), box(5, 5, 6, 6), box(9, 9, 10, 10)}, {0.2f, 0.9f, 0.5f}, 0.0f, 0.5f,
         10, 0, {1, 2, 0}},
        {"max_output_0_returns_best", {box(0, 0, 1, 1), box(5, 5, 6, 6)}, {0.2f, 0.9f}, 0.0f, 0.5f, 0, 0, {1}},
        {"max_output_2", {box(0, 0, 1, 1), box(5, 5, 6, 6), box(9, 9, 10, 10)}, {0.2f, 0.9f, 0.5f}, 0.0f, 0.5f, 2,
         0, {1, 2}},
        {"top_k_cut", {box(0, 0, 1, 1), box(5, 5, 6, 6), box(9, 9, 10, 10)}, {0.2f, 0.9f, 0.5f}, 0.0f, 0.5f, 10, 2,
         {1, 2}},
        {"negative_width_never_suppresses",
         {Core::create_rect_centor_size(1, 1, -2, 2), Core::create_rect_centor_size(1, 1, 2, 2)},
         {0.9f, 0.8f},
         0.0f,
         0.0f,
         10,
         0,
         {0, 1}},
        {"negative_iou_keeps_one", {box(0, 0, 1, 1), box(5, 5, 6, 6)}, {0.9f, 0.8f}, 0.0f, -0.5f, 10, 0, {0}},
        {"nan_overlap_suppresses", {box(0, 0, 2, 2), Core::Rect{1, 3, 0, 2, nan}}, {0.9f, 0.8f}, 0.0f, 0.5f, 10, 0, {0}},
        // Only a score above the threshold counts: a NaN on either side keeps nothing.
        {"nan_score_dropped", {box(0, 0, 1, 1)}, {nan}, 0.5f, 0.5f, 10, 0, {}},
        {"nan_threshold_keeps_none", {box(0, 0, 1, 1), box(5, 5, 6, 6)}, {0.9f, 0.1f}, nan, 0.5f, 10, 0, {}},
    };
    for (const Case& c : cases) {
        // The vector and pointer overloads must agree, so each row runs through both.
        EXPECT_EQ(Core::pick_indices(c.rects, c.scores, unsigned(c.scores.size()), c.scoreThreshold, c.iou,
                                     c.maxOutput, c.topK),
                  c.want)
            << c.name;
        EXPECT_EQ(Core::pick_indices(c.rects, c.scores.data(), unsigned(c.scores.size()), c.scoreThreshold, c.iou,
                                     c.maxOutput, c.topK),
                  c.want)
            << c.name << " (pointer form)";
    }
}

// Plain greedy suppression in double precision on corner boxes.
std::vector<std::vector<double>> greedy(const std::vector<float>& boxes, const std::vector<float>& scores, unsigned B,
                                        unsigned C, unsigned N, unsigned limit, double iou, double threshold) {
    // Each row is batch, class and box index. Rows are grouped by batch, then class, and within a
    // class follow falling score; callers compare them in this order, without sorting.
    std::vector<std::vector<double>> rows;
    for (unsigned b = 0; b < B; ++b)
        for (unsigned c = 0; c < C; ++c) {
            // Scores are laid out batch x class x box. With C = 3 and N = 1000, batch 1 and class
            // 2 start at (1 x 3 + 2) x 1000 = 5000.
            const float* s = &scores[(size_t(b) * C + c) * N];
            std::vector<unsigned> order;
            for (unsigned i = 0; i < N; ++i)
                if (s[i] > threshold)
                    order.push_back(i);
            // Stability puts the lower box index first when scores are equal, matching the rule in
            // the edge case table.
            std::stable_sort(order.begin(), order.end(), [&](unsigned x, unsigned y) { return s[x] > s[y]; });
            std::vector<unsigned> kept;
            for (unsigned i : order) {
                // Tested before a box is added, so a limit of 0 yields no rows. This differs from
                // pick_indices, which returns the best box at a maxOutput of 0.
                if (kept.size() >= limit)
                    break;
                // Boxes have no class dimension: all classes of a batch share the same N boxes,
                // four floats each.
                const float* p = &boxes[(size_t(b) * N + i) * 4];
                bool keep = true;
                for (unsigned k : kept) {
                    const float* q = &boxes[(size_t(b) * N + k) * 4];
                    // Elements 1 and 3 are x, 0 and 2 are y. Taking min and max of each pair makes
                    // the result independent of which corner comes first.
                    const double w = std::min<double>(std::max(p[1], p[3]), std::max(q[1], q[3])) -
                                     std::max<double>(std::min(p[1], p[3]), std::min(q[1], q[3]));
                    const double h = std::min<double>(std::max(p[0], p[2]), std::max(q[0], q[2])) -
                                     std::max<double>(std::min(p[0], p[2]), std::min(q[0], q[2]));
                    // Skips boxes that are apart or merely touch. It also keeps zero-area boxes
                    // away from the division below, where the union could be 0.
                    if (w <= 0 || h <= 0)
                        continue;
                    const double a1 = std::fabs(double(p[3]) - p[1]) * std::fabs(double(p[2]) - p[0]);
                    const double a2 = std::fabs(double(q[3]) - q[1]) * std::fabs(double(q[2]) - q[0]);
                    // Intersection over union, with the intersection subtracted once because both
                    // areas contain it: areas 4 and 4 with intersection 2 give 2 / 6. The
                    // comparison is strict, so a box exactly at the limit stays.
                    if (w * h / (a1 + a2 - w * h) > iou)
                        keep = false;
                }
                if (keep)
                    kept.push_back(i);
            }
            for (unsigned k : kept)
                rows.push_back({double(b), double(c), double(k)});
        }
    return rows;
}

struct NmsInputs {
    std::vector<float> boxes, scores;
};

// Random corner boxes (y1, x1, y2, x2 in either order) and tie-free scores.
NmsInputs randomNms(unsigned B, unsigned C, unsigned N, uint32_t seed) {
    // A fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 100.0f), size(2.0f, 30.0f);
    NmsInputs in;
    for (unsigned i = 0; i < B * N; ++i) {
        const float y = pos(rng), x = pos(rng), h = size(rng), w = size(rng);
        // Odd boxes list the smaller corner first and even boxes the larger one, so a layer that
        // assumed sorted corners would disagree with the reference.
        if (i % 2)
            in.boxes.insert(in.boxes.end(), {y, x, y + h, x + w});
        else
            in.boxes.insert(in.boxes.end(), {y + h, x + w, y, x});
    }
    // The scores are the fractions 1/(n+1) to n/(n+1) in shuffled order. They are distinct and lie
    // strictly between 0 and 1, so the expected order never hangs on a tie rule.
    std::vector<float> pool(B * C * N);
    for (size_t i = 0; i < pool.size(); ++i)
        pool[i] = float(i + 1) / float(pool.size() + 1);
    std::shuffle(pool.begin(), pool.end(), rng);
    in.scores = pool;
    return in;
}

// Regroups the flat output of the layer into triples so that it compares directly with the rows of
// greedy. Six floats give two rows, and an incomplete triple at the end would be left out.
std::vector<std::vector<double>> rowsOf(const std::vector<float>& flat) {
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i + 2 < flat.size(); i += 3)
        rows.push_back({flat[i], flat[i + 1], flat[i + 2]});
    return rows;
}

TEST(NonMaxSuppressionLayer, RandomBoxesMatchTheGreedyReference) {
    auto instance = TovraInstance::create();
    const unsigned B = 2, C = 3, N = 1000;
    const NmsInputs in = randomNms(B, C, N, 11);
    // limit is what the layer is fed and want the limit the reference uses for it. A value above N
    // acts as N, while a negative or absent limit must select nothing.
    struct Case {
        std::string name;
        float limit;
        bool limitPresent;
        unsigned want;
    };
    const std::vector<Case> cases = {
        {"limit_50", 50, true, 50},
        {"limit_above_n", 5000, true, N},
        {"negative_limit", -3, true, 0},
        {"no_limit", 0, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<Operand> ops = {{"boxes", Shape({B, N, 4}), in.boxes},
                                    {"scores", Shape({B, C, N}), in.scores},
                                    {"max", Shape({1}), {c.limit}, INT64, true},
                                    {"iou", Shape({1}), {0.3f}, FLOAT, true},
                                    {"score", Shape::scalar(), {0.2f}, FLOAT, true}};
        // In ONNX an empty input name marks an omitted optional input. Blanking the name rather
        // than erasing the operand keeps the IoU and score thresholds in their positions.
        if (!c.limitPresent)
            ops[2].name = "";
        OpGraph g(instance, "NonMaxSuppression", ops, 11);
        const std::vector<float> got = g.run();
        // The score threshold is passed as 0.2f so that the reference compares against the very
        // float the layer receives. The IoU limit is the double 0.3, about 1e-8 below 0.3f, which
        // matters only for an overlap falling in between.
        const auto want = greedy(in.boxes, in.scores, B, C, N, c.want, 0.3, 0.2f);
        EXPECT_EQ(rowsOf(got), want) << c.name;
        // An empty result must still have three columns: its shape is 0x3, not the empty shape.
        if (want.empty()) {
            EXPECT_TRUE(g.output().isEmpty()) << c.name;
            EXPECT_EQ(g.output().getShape(), Shape(0, 3)) << c.name;
        } else {
            EXPECT_EQ(g.output().getShape(), Shape(unsigned(want.size()), 3)) << c.name;
        }
    }
}

TEST(NonMaxSuppressionLayer, CentreBoxesGiveTheRowsOfCornerBoxes) {
    auto instance = TovraInstance::create();
    const unsigned N = 200;
    const NmsInputs in = randomNms(1, 2, N, 5);
    std::vector<float> centre;
    for (unsigned i = 0; i < N; ++i) {
        const float* p = &in.boxes[i * 4];
        const float y0 = std::min(p[0], p[2]), y1 = std::max(p[0], p[2]);
        const float x0 = std::min(p[1], p[3]), x1 = std::max(p[1], p[3]);
        // The centre form starts with x, unlike the corner form: x centre, y centre, width,
        // height. Corners (10, 20, 14, 30), which are y, x, y, x, become (25, 12, 10, 4).
        centre.insert(centre.end(), {(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0});
    }
    // Runs either box form with the same scores and limits, so the only differences are the boxes
    // and the center_point_box flag.
    const auto run = [&](const std::vector<float>& boxes, int flag) {
        OpGraph g(instance, "NonMaxSuppression",
                  {{"boxes", Shape({1, N, 4}), boxes},
                   {"scores", Shape({1, 2, N}), in.scores},
                   {"max", Shape({1}), {30}, INT64, true},
                   {"iou", Shape({1}), {0.4f}, FLOAT, true}},
                  11, {{"center_point_box", flag}});
        return g.run();
    };
    const std::vector<float> corner = run(in.boxes, 0);
    // Both classes must reach the limit of 30 boxes, which gives 2 x 30 x 3 = 180 floats. This
    // keeps the comparison below from passing on two empty results.
    EXPECT_EQ(corner.size(), 2u * 30 * 3);
    EXPECT_EQ(run(centre, 1), corner);
}

TEST(NonMaxSuppressionLayer, EmptyInputsAndRefusals) {
    auto instance = TovraInstance::create();
    {
        // Having no boxes at all is valid input: the run must succeed and give an output of shape
        // 0x3.
        OpGraph g(instance, "NonMaxSuppression",
                  {{"boxes", Shape({1, 0, 4}), {}}, {"scores", Shape({1, 1, 0}), {}},
                   {"max", Shape({1}), {3}, INT64, true}},
                  11);
        g.run();
        EXPECT_TRUE(g.output().isEmpty());
        EXPECT_EQ(g.output().getShape(), Shape(0, 3));
    }
    // Valid operands shared by the table below. Most rows reuse at least one of them and spoil a
    // single thing, so that the refusal can be traced to it.
    const Operand boxes{"boxes", Shape({1, 2, 4}), {0, 0, 1, 1, 0, 0, 1, 1}};
    const Operand scores{"scores", Shape({1, 1, 2}), {0.5f, 0.6f}};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"opset_9", 9, {boxes, scores}, {}, -10, "Supported opset is 10-19"},
        {"unknown", 11, {boxes, scores}, {{"x", 1}}, -10, "Unknown attribute 'x' is found."},
        {"six_inputs", 11,
         {boxes, scores, {"max", Shape({1}), {1}, INT64, true}, {"iou", Shape({1}), {1}, FLOAT, true},
          {"score", Shape({1}), {1}, FLOAT, true}, {"extra", Shape({1}), {1}, FLOAT, true}},
         {}, -10, "Expected 2-5 input blobs, but 6 blobs specified."},
        {"limit_shape", 11, {boxes, scores, {"max", Shape({2}), {1, 1}, INT64, true}}, {}, -10,
         "Unexpected 3rd input(max_output_boxes_per_class) shape."},
        {"iou_shape", 11, {boxes, scores, {"max", Shape({1}), {1}, INT64, true}, {"iou", Shape({1, 1}), {1}, FLOAT, true}},
         {}, -10, "Unexpected 4th input(iou_threshold) shape."},
        {"boxes_last_3", 11, {{"boxes", Shape({1, 2, 3}), std::vector<float>(6)}, scores}, {}, -10,
         "Unexpected 1st input(boxes) shape."},
        {"scores_n", 11, {boxes, {"scores", Shape({1, 1, 3}), {1, 2, 3}}}, {}, -10,
         "Unexpected 2nd input(scores) shape."},
        {"limit_int32", 11, {boxes, scores, {"max", Shape({1}), {1}, INT32, true}}, {}, -10,
         "Unexpected input[2] datatype. Expected is int64 but actual is int32 ."},
    };
    for (const Row& row : rows) {
        // The graph is both built and run inside the lambda, so a refusal at either stage is
        // caught.
        const auto got = failure([&] {
            OpGraph g(instance, "NonMaxSuppression", row.inputs, row.opset, row.attributes);
            g.run();
        });
        EXPECT_EQ(got.first, row.status) << row.name;
        // A substring search, because the text may come with a prefix naming the layer. The
        // expected wording itself must match character for character.
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
}

// Indices are held as floats because the tests read both output tensors back as float vectors.
struct TopKResult {
    std::vector<float> values, indices;
};

// Per slice: a stable sort of the positions by value, the first k kept.
TopKResult stableTopK(const std::vector<float>& x, unsigned outer, unsigned n, unsigned inner, unsigned k,
                      bool largest, bool sorted) {
    // k must not exceed n, since the first k entries of idx are read for every slice.
    TopKResult r;
    r.values.resize(size_t(outer) * k * inner);
    r.indices.resize(r.values.size());
    for (unsigned o = 0; o < outer; ++o)
        for (unsigned i = 0; i < inner; ++i) {
            std::vector<unsigned> idx(n);
            std::iota(idx.begin(), idx.end(), 0u);
            // Address of position j along the sorted axis, with outer blocks before it and inner
            // elements after it. For n = 3 and inner = 2, o = 1, j = 2 and i = 1 give (1 x 3 + 2)
            // x 2 + 1 = 11.
            const auto at = [&](unsigned j) { return x[(size_t(o) * n + j) * inner + i]; };
            // Both comparisons are strict, so equal values keep their rising positions whether the
            // largest or the smallest are wanted. Sorting one way and reversing the result would
            // turn ties around.
            std::stable_sort(idx.begin(), idx.end(),
                             [&](unsigned a, unsigned b) { return largest ? at(a) > at(b) : at(a) < at(b); });
            for (unsigned p = 0; p < k; ++p) {
                // Without sorting, the same k elements are expected in reverse order: positions
                // {1, 2} become {2, 1}. ONNX leaves this order open, so the tests here pin the
                // layer's own choice.
                const unsigned j = idx[sorted ? p : k - 1 - p];
                r.values[(size_t(o) * k + p) * inner + i] = at(j);
                r.indices[(size_t(o) * k + p) * inner + i] = float(j);
            }
        }
    return r;
}

TEST(TopKLayer, TieTablesOnTheExampleTensor) {
    auto instance = TovraInstance::create();
    // The 18 values fill a 1x3x3x2 tensor, which gives nine slices of two along the last axis.
    // With k = 2 every element is kept, so this table tests only the order.
    const std::vector<float> x = {1, 3, 3, 2, 0, 0, 4, 4, 4, 1, 2, 2, 5, 5, 0, 0, 1, 1};
    struct Case {
        int largest, sorted;
        std::vector<float> values0, indices0;
    };
    // Slice 0 along the last axis of [1, 3, 3, 2] is {1, 3}, so the table
    // checks the whole output against the stable reference and one known row.
    const std::vector<Case> cases = {{1, 1, {3, 1}, {1, 0}}, {1, 0, {1, 3}, {0, 1}},
                                     {0, 1, {1, 3}, {0, 1}}, {0, 0, {3, 1}, {1, 0}}};
    for (const Case& c : cases) {
        OpGraph g(instance, "TopK", {{"x", Shape({1, 3, 3, 2}), x}, {"k", Shape({1}), {2}, INT64, true}}, 11,
                  {{"largest", c.largest}, {"sorted", c.sorted}}, {"v", "i"});
        const std::vector<float> v = g.run();
        // Indices are read from the second output after run, which itself returns the first one.
        const std::vector<float> i = values(g.output(1).toTensor());
        // The arguments are 9 outer slices, n = 2, inner = 1 and k = 2.
        const TopKResult want = stableTopK(x, 9, 2, 1, 2, c.largest, c.sorted);
        EXPECT_EQ(v, want.values) << c.largest << c.sorted;
        EXPECT_EQ(i, want.indices) << c.largest << c.sorted;
        EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 2), c.values0);
        EXPECT_EQ(std::vector<float>(i.begin(), i.begin() + 2), c.indices0);
    }
    // The Part's own rows along axis 2: {3, 3, 2} ... ties keep arrival order.
    const std::vector<float> row = {1, 3, 3, 2};
    struct Known {
        int largest, sorted;
        std::vector<float> values, indices;
    };
    // The largest of {1, 3, 3, 2} are the two 3s at positions 1 and 2, and the smallest are 1 and
    // 2 at positions 0 and 3. Each row with sorted 0 is the reverse of the row before it.
    for (const Known& c : std::vector<Known>{{1, 1, {3, 3}, {1, 2}}, {1, 0, {3, 3}, {2, 1}},
                                            {0, 1, {1, 2}, {0, 3}}, {0, 0, {2, 1}, {3, 0}}}) {
        OpGraph g(instance, "TopK", {{"x", Shape({4}), row}, {"k", Shape({1}), {2}, INT64, true}}, 11,
                  {{"largest", c.largest}, {"sorted", c.sorted}}, {"v", "i"});
        EXPECT_EQ(g.run(), c.values) << c.largest << c.sorted;
        EXPECT_EQ(values(g.output(1).toTensor()), c.indices) << c.largest << c.sorted;
    }
}

TEST(TopKLayer, RandomTensorsAgainstAStableSortOnBothSidesOfTheThreadThresholds) {
    auto instance = pooledInstance();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> small(0, 9);
    struct Case {
        Shape x;
        int axis;
        unsigned k;
    };
    // The shapes put the axis first, in the middle and last, so slices are contiguous in some
    // cases and strided in others. The third case has k equal to the axis length, and the last has
    // k = 0.
    for (const Case& c : std::vector<Case>{{Shape({2, 1000, 3}), 1, 7},
                                           {Shape({64, 1024}), -1, 5},
                                           {Shape({1100, 4}), 1, 4},
                                           {Shape({3, 17, 5}), 0, 3},
                                           {Shape({4, 50}), -1, 0}}) {
        std::vector<float> x(c.x.len());
        // Only ten distinct values occur, so a slice of 1000 holds at least 990 repeats and the
        // tie order is tested throughout.
        for (float& v : x)
            v = float(small(rng));  // many ties
        const int r = int(c.x.getDim());
        // A negative axis counts from the end: -1 at rank 2 becomes 1.
        const unsigned a = unsigned(c.axis < 0 ? c.axis + r : c.axis);
        // For shape 2x1000x3 and axis 1 this gives n = 1000, inner = 3 and outer = 6000 / 3000 =
        // 2.
        const unsigned n = c.x.get(a), inner = c.x.getInnerSize(a + 1), outer = c.x.len() / (n * inner);
        for (int largest : {1, 0}) {
            OpGraph g(instance, "TopK", {{"x", c.x, x}, {"k", Shape({1}), {float(c.k)}, INT64, true}}, 11,
                      {{"axis", c.axis}, {"largest", largest}}, {"v", "i"});
            const std::vector<float> v = g.run();
            // The sorted attribute is not passed to the layer, so expecting sorted results here
            // also tests that sorting is its default.
            const TopKResult want = stableTopK(x, outer, n, inner, c.k, largest, true);
            std::vector<unsigned> dims = c.x.toVecShape();
            dims[a] = c.k;
            EXPECT_EQ(g.output().getShape(), Shape(dims)) << c.x.toString();
            // With k = 0 the axis has length 0 and both outputs must be empty. There are no values
            // to compare, so the loop moves on after the shape check.
            if (c.k == 0) {
                EXPECT_TRUE(g.output().isEmpty());
                EXPECT_TRUE(g.output(1).isEmpty());
                continue;
            }
            EXPECT_EQ(v, want.values) << c.x.toString() << " largest " << largest;
            EXPECT_EQ(values(g.output(1).toTensor()), want.indices) << c.x.toString() << " largest " << largest;
        }
    }
}

TEST(TopKLayer, KEqualToNAndBitwiseEqualAcrossThreadCounts) {
    std::mt19937 rng(9);
    std::normal_distribution<float> d;
    // 256 rows of 300 normally distributed values. Because k is also 300, nothing is cut off and
    // every row must come back completely sorted.
    std::vector<float> x(256 * 300);
    for (float& v : x)
        v = d(rng);
    std::vector<std::vector<float>> got;
    for (unsigned threads : {1u, 8u}) {
        // A new instance for each thread count, sized before the graph is built, keeps the two
        // results independent.
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        OpGraph g(instance, "TopK", {{"x", Shape({256, 300}), x}, {"k", Shape({1}), {300}, INT64, true}}, 11, {},
                  {"v", "i"});
        std::vector<float> v = g.run();
        const std::vector<float> i = values(g.output(1).toTensor());
        // Appends the indices to the values, so the single comparison below covers both outputs:
        // 76800 values followed by 76800 indices.
        v.insert(v.end(), i.begin(), i.end());
        got.push_back(v);
    }
    EXPECT_EQ(got[0], got[1]);
    // No attributes are given, so this expects the defaults: last axis, largest first, sorted.
    const TopKResult want = stableTopK(x, 256, 300, 1, 300, true, true);
    // Takes only the first x.size() entries, because the indices follow them.
    EXPECT_EQ(std::vector<float>(got[0].begin(), got[0].begin() + x.size()), want.values);
}

TEST(TopKLayer, ComputedKLeavesTheOutputsUnsettledUntilTheRun) {
    auto instance = TovraInstance::create();
    // Unlike in the other TopK tests, k lacks the trailing true here, so its value is not known
    // while the graph is being built.
    OpGraph g(instance, "TopK", {{"x", Shape({2, 5}), {5, 1, 4, 2, 3, 0, 9, 8, 7, 6}}, {"k", Shape({1}), {2}, INT64}},
              11, {}, {"v", "i"});
    // The output length along the axis depends on k, so no final shape may be reported before the
    // first run.
    EXPECT_TRUE(g.output().shapeIsUnsettled());
    EXPECT_EQ(g.run(), (std::vector<float>{5, 4, 9, 8}));
    EXPECT_EQ(g.output().getShape(), Shape(2, 2));
    // Changing k on the same graph must resize the output: from two columns per row to three,
    // giving 5, 4, 3 and 9, 8, 7.
    g.operands[1].values = {3};
    EXPECT_EQ(g.run(), (std::vector<float>{5, 4, 3, 9, 8, 7}));
}

TEST(TopKLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Operand x4{"x", Shape({4}), {1, 2, 3, 4}};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        std::string text;
    };
    // The texts are matched literally, down to "=5is" without a space, so rewording a message in
    // the layer means changing its row here. Without a k attribute or input, opset 1 is expected
    // to report K as -1.
    const std::vector<Row> rows = {
        {"k_5", 11, {x4, {"k", Shape({1}), {5}, INT64, true}}, {},
         "K(input1) value=5is not in range(0..4). [input shape: (4) (stride:(1)), axis: -1]"},
        {"k_minus_1", 11, {x4, {"k", Shape({1}), {-1}, INT64, true}}, {}, "K(input1) value=-1is not in range(0..4)."},
        {"axis_2", 11, {{"x", Shape({2, 2}), {1, 2, 3, 4}}, {"k", Shape({1}), {1}, INT64, true}}, {{"axis", 2}},
         "axis 2 is not in range(-2..1)."},
        {"k_shape_2", 11, {x4, {"k", Shape({2}), {1, 1}, INT64, true}}, {}, "Unexpected K(input:1) shape."},
        {"k_rank_0", 11, {x4, {"k", Shape::scalar(), {1}, INT64, true}}, {}, "Unexpected K(input:1) dim."},
        {"k_int32", 11, {x4, {"k", Shape({1}), {1}, INT32, true}}, {},
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."},
        {"opset_1_no_k", 1, {x4}, {}, "K(input1) value=-1is not in range(0..4)."},
        {"opset_20", 20, {x4}, {}, "Supported opset is 1-19"},
        {"unknown", 11, {x4, {"k", Shape({1}), {1}, INT64, true}}, {{"dim", 1}}, "Unknown attribute 'dim' is found."},
    };
    for (const Row& row : rows) {
        // The graph is only built, never run, so all these refusals must come at construction.
        const auto got = failure([&] { OpGraph g(instance, "TopK", row.inputs, row.opset, row.attributes, {"v", "i"}); });
        EXPECT_EQ(got.first, -10) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    // In opset 1, k is an attribute and x the only input. This is the valid counterpart of the
    // opset_1_no_k row: k = 3 on {1, 2, 3, 4} gives 4, 3, 2.
    OpGraph attr(instance, "TopK", {x4}, 1, {{"k", 3}}, {"v", "i"});
    EXPECT_EQ(attr.run(), (std::vector<float>{4, 3, 2}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
