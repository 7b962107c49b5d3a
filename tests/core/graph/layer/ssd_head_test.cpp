// The Caffe SSD head: PriorBox (the known one-cell answer, the ratio list,
// steps, clipping, variances, refusals) and DetectionOutput (decoding,
// truncation by keep_top_k, per-image capacity, per-class locations, short
// inputs and the other refusals), in prototxt networks with a caffemodel
// read by the graph builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/layer/prior_box_layer.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/model/caffe_net.h"
#include "util/model/proto_builder.h"
#include "util/model/proto_text_reader.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;
using Failure = std::pair<int, std::string>;

struct Input {
    std::string name;
    std::vector<unsigned> dims;
    std::vector<float> values;  // zeros when empty
};

// A prototxt network of Input layers and the given layers, with a weight
// file that lists every layer (none of them has blobs), run once.
struct Net {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::string weights;
    std::unique_ptr<core::Graph> graph;

    Net(const std::vector<Input>& inputs, const std::string& layers,
        const std::vector<std::pair<std::string, std::string>>& listed) {
        std::string text = "name: \"t\"\n";
        // The weight file is Caffe's binary NetParameter built by hand: field 1 is the net's name
        // and field 100 a layer, and within a layer field 1 is its name and field 2 its type.
        weights = tovra_test::fieldBytes(1, "t");
        for (const Input& in : inputs) {
            text += "layer { name: \"" + in.name + "\" type: \"Input\" top: \"" + in.name +
                    "\" input_param { shape {";
            for (unsigned d : in.dims)
                text += " dim: " + std::to_string(d);
            text += " } } }\n";
            weights += tovra_test::fieldBytes(100, tovra_test::fieldBytes(1, in.name) + tovra_test::fieldBytes(2, "Input"));
        }
        for (const auto& layer : listed)
            weights += tovra_test::fieldBytes(100, tovra_test::fieldBytes(1, layer.first) +
                                                       tovra_test::fieldBytes(2, layer.second));
        auto tree = Util::ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(text + layers));
        core::GraphBuilder builder(*tree);
        std::istringstream stream(weights);
        auto source = Util::BlobDataSource::create(weights.data(), weights.size(), false);
        builder.loadWeights(Util::ProtoTextReader::readCaffeModel(stream), source);
        graph = builder.build(instance, nullptr);
        for (unsigned i = 0; i < inputs.size(); ++i) {
            const Shape shape(inputs[i].dims);
            std::vector<float> values = inputs[i].values;
            // An empty list becomes all zeros, and a list that does not fit the declared shape is
            // cut or padded with zeros. The refusal tests rely on it: 16 loc values declared as 12
            // are cut to 12, so the buffer matches the shape.
            values.resize(shape.len(), 0.0f);
            graph->setInputShape(i, shape);
            graph->setInput(i, Tensor(shape, values.data(), shape.len(), instance));
        }
        // The constructor runs the network, so a refusal while reading, building or inferring
        // leaves it as an exception, and making a Net inside failure is enough to test for it.
        graph->infer();
    }
    Shape shape() const { return graph->getOutputShape(0); }
    std::vector<float> output() const {
        if (shape().isEmpty())
            return {};
        unsigned bytes = 0;
        const float* data = graph->getOutputBuffer(0, &bytes);
        return std::vector<float>(data, data + bytes / sizeof(float));
    }
};

// Runs f and gives the status and detail of the exception, or 0 and an empty text when nothing was
// thrown, so that an unexpected success differs from each wanted refusal. Exceptions of unrelated
// types pass through to the test.
template <class F>
Failure failure(F&& f) {
    try {
        f();
    } catch (const Util::Exceptions::TovraException& e) {
        // Layer refusals carry "Layer:<name>(<type>) Error:" before the text.
        std::string detail = e.errorDetail();
        const size_t mark = detail.find(") Error:");
        // The mark is 8 characters long, so "Layer:pb(PriorBox) Error:variance ..." becomes
        // "variance ...". Details that do not start with "Layer:" stay whole.
        if (detail.rfind("Layer:", 0) == 0 && mark != std::string::npos)
            detail.erase(0, mark + 8);
        return {e.errorCode(), detail};
    }
    return {0, ""};
}

// ---- PriorBox ----

// Priors of a feature map of h x w cells over an image of ih x iw.
Net priorBox(const std::string& params, unsigned h, unsigned w, unsigned ih = 300, unsigned iw = 300) {
    return Net({{"f", {1, 2, h, w}, {}}, {"data", {1, 3, ih, iw}, {}}},
               "layer { name: \"pb\" type: \"PriorBox\" bottom: \"f\" bottom: \"data\" top: \"pb\" " + params + " }\n",
               {{"pb", "PriorBox"}});
}

const std::string VAR4 = "variance: 0.1 variance: 0.1 variance: 0.2 variance: 0.2";

TEST(PriorBoxLayer, OneCellKnownAnswer) {
    Net net = priorBox("prior_box_param { min_size: 30 max_size: 60 aspect_ratio: 2 flip: true " + VAR4 + " }", 1, 1);
    EXPECT_EQ(net.shape(), Shape(1, 2, 16));
    // The centre is 150 / 300 = 0.5. Side 30 gives 0.5 +- 15 / 300; side sqrt(30 x 60) = 42.43
    // gives 0.5 +- 0.0707; ratio 2 gives 30 x sqrt(2) by 30 / sqrt(2), or half sides of 0.0707 and
    // 0.0354; its flip swaps the two.
    const std::vector<double> want = {0.45,      0.45,      0.55,      0.55,      0.4292893, 0.4292893,
                                      0.5707107, 0.5707107, 0.4292893, 0.4646447, 0.5707107, 0.5353553,
                                      0.4646447, 0.4292893, 0.5353553, 0.5707107};
    const std::vector<float> got = net.output();
    ASSERT_EQ(got.size(), 32u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-7) << i;
        EXPECT_EQ(got[16 + i], (i % 4 < 2 ? 0.1f : 0.2f)) << i;
    }
}

TEST(PriorBoxLayer, RatioListSizesAndVariances) {
    const auto layer = [](std::vector<float> mins, std::vector<float> maxs, std::vector<float> ratios, bool flip) {
        core::PriorBoxLayer l;
        l.minSizes = mins;
        l.maxSizes = maxs;
        l.aspectRatios = ratios;
        l.flip = flip;
        return l;
    };
    struct Row {
        std::string name;
        core::PriorBoxLayer layer;
        bool ready;
        int P;
        std::vector<float> inUse;
    };
    // The count is min sizes x ratios in use plus the number of max sizes: 1 x 3 + 1 = 4 for ratio
    // 2 with flip, 2 x 5 + 2 = 12 for two sizes. Ratio 1 leads the list in each row, and a
    // repeated ratio is dropped. P of a refused row is not compared.
    const std::vector<Row> rows = {
        {"ratio 2 with flip", layer({30}, {60}, {2}, true), true, 4, {1, 2, 0.5f}},
        {"0.5 is the flip of 2", layer({30}, {60}, {2, 0.5f}, true), true, 4, {1, 2, 0.5f}},
        {"ratio 1 adds nothing", layer({30}, {60}, {1}, true), true, 2, {1}},
        {"no flip", layer({30}, {60}, {2}, false), true, 3, {1, 2}},
        {"two sizes", layer({30, 60}, {60, 90}, {2, 3}, true), true, 12, {1, 2, 0.5f, 3, 1.0f / 3}},
        {"no max sizes", layer({30}, {}, {2}, true), true, 3, {1, 2, 0.5f}},
        {"unequal lists", layer({30, 40}, {60}, {}, true), false, 0, {1}},
        {"min above max", layer({70}, {60}, {}, true), false, 0, {1}},
    };
    // Taken by value, because _prepare changes the layer and the rows are const.
    for (Row row : rows) {
        EXPECT_EQ(row.layer._prepare(), row.ready) << row.name;
        if (row.ready)
            EXPECT_EQ(row.layer.priorCount, row.P) << row.name;
        EXPECT_EQ(row.layer.aspectRatiosInUse, row.inUse) << row.name;
    }

    // Equivalent parameters give the same priors; one variance fills all.
    const std::vector<float> base =
        priorBox("prior_box_param { min_size: 30 max_size: 60 aspect_ratio: 2 " + VAR4 + " }", 2, 3).output();
    // Neither text gives flip, so this equality also shows that it is on by default: 2 alone
    // brings in 0.5.
    EXPECT_EQ(priorBox("prior_box_param { min_size: 30 max_size: 60 aspect_ratio: 2 aspect_ratio: 0.5 " + VAR4 + " }",
                       2, 3)
                  .output(),
              base);
    // The fractions are dropped, not rounded: 30.7 and 60.9 act as 30 and 60, where rounding would
    // give 31 and 61.
    EXPECT_EQ(priorBox("prior_box_param { min_size: 30.7 max_size: 60.9 aspect_ratio: 2 " + VAR4 + " }", 2, 3).output(),
              base);
    const std::vector<float> one =
        priorBox("prior_box_param { min_size: 30 max_size: 60 aspect_ratio: 2 variance: 0.25 }", 2, 3).output();
    ASSERT_EQ(one.size(), base.size());
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + one.size() / 2, base.begin()));
    EXPECT_TRUE(std::all_of(one.begin() + one.size() / 2, one.end(), [](float v) { return v == 0.25f; }));
}

TEST(PriorBoxLayer, StepsPlaceTheCellCentresAndClipBoundsThem) {
    struct Row {
        std::string step;
        double pitch;
    };
    // Without a step the pitch is image over map, 300 / 38 = 7.89. That is close to 8, but the
    // tolerance of 1e-4 tells them apart even in the first cell, 3.947 against 4.
    for (const Row& row : {Row{"step: 8", 8.0}, Row{"", 300.0 / 38}}) {
        for (bool clip : {false, true}) {
            Net net = priorBox("prior_box_param { min_size: 60 max_size: 90 aspect_ratio: 2 " + VAR4 + " " + row.step +
                                   (clip ? " clip: true" : " clip: false") + " }",
                               38, 38);
            const std::vector<float> got = net.output();
            const unsigned P = 4;
            ASSERT_EQ(got.size(), 2u * 38 * 38 * P * 4);
            double lowest = 1, highest = 0;
            for (unsigned h = 0; h < 38; ++h)
                for (unsigned w = 0; w < 38; ++w) {
                    // The first prior of the cell, the square of side min_size. Cells go row by
                    // row with 16 floats each, so cell (1, 0) starts at 38 x 16 = 608.
                    const float* box = &got[((h * 38 + w) * P) * 4];
                    const double cx = (w + 0.5) * row.pitch, cy = (h + 0.5) * row.pitch;
                    if (!clip) {
                        // The mean of two edges times the image side of 300 is their sum times
                        // 150. Unclipped boxes keep their centre even past the border.
                        EXPECT_NEAR((box[0] + box[2]) * 150.0, cx, 1e-4) << row.step << " " << h << "," << w;
                        EXPECT_NEAR((box[1] + box[3]) * 150.0, cy, 1e-4) << row.step << " " << h << "," << w;
                    } else if (cx > 30 && cx < 270 && cy > 30 && cy < 270) {
                        // Clipping moves an edge and with it the centre, so only cells whose
                        // square of side 60 lies wholly inside the image are compared, by the left
                        // edge at 30 before the centre.
                        EXPECT_NEAR(box[0] * 300.0, cx - 30, 1e-4) << row.step << " " << h << "," << w;
                    }
                    for (unsigned k = 0; k < P * 4; ++k) {
                        lowest = std::min<double>(lowest, box[k]);
                        highest = std::max<double>(highest, box[k]);
                    }
                }
            if (clip) {
                EXPECT_EQ(lowest, 0.0) << row.step;
                EXPECT_EQ(highest, 1.0) << row.step;
            } else {
                // In cell (0, 0) at step 8 the square alone reaches (4 - 30) / 300 = -0.087, and
                // in the last cell (300 + 30) / 300 = 1.1.
                EXPECT_LT(lowest, 0.0) << row.step;
                EXPECT_GT(highest, 1.0) << row.step;
            }
        }
    }
    // A map of 2 x 4 cells over a 20 x 80 image: the steps follow each axis.
    Net net = priorBox("prior_box_param { min_size: 4 max_size: 6 variance: 1 }", 2, 4, 20, 80);
    const std::vector<float> got = net.output();
    // Two priors per cell, the min_size square and the one from both sizes, make 8 floats a cell,
    // so this is offset 16.
    const float* cell = &got[(0 * 4 + 2) * 2 * 4];  // cell (0, 2): x = 2.5 x 20, y = 0.5 x 10
    EXPECT_NEAR((cell[0] + cell[2]) * 40.0, 50.0, 1e-4);
    EXPECT_NEAR((cell[1] + cell[3]) * 10.0, 5.0, 1e-4);
}

TEST(PriorBoxLayer, Refusals) {
    struct Row {
        std::string params;
        Failure want;
    };
    // Status -4 marks a keyword that is not known, -10 a value the layer refuses. Empty parameters
    // get past the size rules, as both lists have no elements, and fail on the variance.
    const std::vector<Row> rows = {
        {"prior_box_param { min_size: 30 variance: 0.1 }",
         {-10, "min_size and max_size must be same number of elements"}},
        {"prior_box_param { min_size: 30 max_size: 30 variance: 0.1 }", {-10, "min_size must be less than max_size"}},
        {"prior_box_param { min_size: -1 max_size: 10 variance: 0.1 }",
         {-10, "min_size must be greater or equal than 0"}},
        {"prior_box_param { min_size: 30 max_size: 60 variance: 0.1 variance: 0.2 }",
         {-10, "variance must be 1 or 4 elements"}},
        {"", {-10, "variance must be 1 or 4 elements"}},
        {"prior_box_param { min_size: 30 max_size: 60 variance: 0.1 density: 2 }",
         {-4, "An unsupported keyword is present in the subtree: density"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failure([&] { priorBox(row.params, 2, 2); }), row.want) << row.params;
    // priorBox builds only feature maps of rank 4, so the network is written out here. A map of
    // rank 2 lacks the height and width axes of a 4-axis blob, and the failure has its own status,
    // -128.
    const Failure rank = failure([] {
        Net({{"f", {2, 2}, {}}, {"data", {1, 3, 8, 8}, {}}},
            "layer { name: \"pb\" type: \"PriorBox\" bottom: \"f\" bottom: \"data\" top: \"pb\" "
            "prior_box_param { min_size: 2 max_size: 4 variance: 0.1 } }\n",
            {{"pb", "PriorBox"}});
    });
    EXPECT_EQ(rank.first, -128);
    EXPECT_NE(rank.second.find("Axis is out of range."), std::string::npos) << rank.second;
}

// ---- DetectionOutput ----

struct Head {
    // Images, priors, classes and sets of offsets per prior. L is 1 when the classes share their
    // locations and the class count when they do not.
    unsigned num = 1, P = 0, C = 0, L = 1;
    std::vector<float> loc, conf, priors;
    unsigned locSize = 0;  // the declared loc width, when not P x L x 4
};

Net detect(const Head& h, const std::string& params) {
    // conf runs image, prior, class; loc runs image, prior, set, four offsets; priors hold all the
    // boxes and then all the variances.
    return Net({{"loc", {h.num, h.locSize ? h.locSize : h.P * h.L * 4}, h.loc},
                {"conf", {h.num, h.P * h.C}, h.conf},
                {"priors", {1, 2, h.P * 4}, h.priors}},
               "layer { name: \"det\" type: \"DetectionOutput\" bottom: \"loc\" bottom: \"conf\" bottom: \"priors\" "
               "top: \"det\" " +
                   params + " }\n",
               {{"det", "DetectionOutput"}});
}

// P separate small priors on a grid with variances 0.1, 0.1, 0.2, 0.2 and
// zero offsets; class c of prior p scores base[c] + p / 10000 (descending
// within a class by prior index when step is negative).
Head grid(unsigned num, unsigned P, const std::vector<float>& base) {
    Head h;
    h.num = num;
    h.P = P;
    h.C = unsigned(base.size());
    h.loc.assign(size_t(num) * P * 4, 0.0f);
    h.priors.resize(size_t(P) * 8);
    for (unsigned p = 0; p < P; ++p) {
        // Twenty priors to a row at a pitch of 0.05, each 0.02 wide, so no two overlap and
        // non-maximum suppression has none to drop.
        const float x = float(p % 20) / 20, y = float(p / 20) / 20;
        const float box[4] = {x, y, x + 0.02f, y + 0.02f}, var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
        std::copy(box, box + 4, &h.priors[p * 4]);
        std::copy(var, var + 4, &h.priors[P * 4 + p * 4]);
    }
    // Each image gets the same scores. Within a class the score rises with the prior index, so the
    // last prior is the best one.
    for (unsigned i = 0; i < num; ++i)
        for (unsigned p = 0; p < P; ++p)
            for (unsigned c = 0; c < h.C; ++c)
                h.conf.push_back(base[c] + float(p) / 10000);
    return h;
}

const std::string NMS = "nms_param { nms_threshold: 0.45 }";

TEST(DetectionOutputLayer, DecodesTheOffsetsAgainstThePriors) {
    Head h;
    h.P = 2;
    h.C = 2;
    // Four offsets per prior. Prior 0 has centre 0.5 and width 0.2: the centre moves by 0.5 x 0.1
    // x 0.2 = 0.01 to 0.51, and the width is scaled by exp(-0.5 x 0.2) = exp(-0.1). The zeros of
    // prior 1 leave its box as it is.
    h.loc = {0.5f, 0, -0.5f, 0, 0, 0, 0, 0};
    h.conf = {0.1f, 0.9f, 0.2f, 0.8f};
    h.priors = {0.4f, 0.4f, 0.6f, 0.6f, 0.1f, 0.1f, 0.3f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    Net net = detect(h, "detection_output_param { num_classes: 2 confidence_threshold: 0.5 " + NMS + " }");
    ASSERT_EQ(net.shape(), Shape(1, 1, 2, 7));
    const double w = 0.2 * std::exp(-0.1);
    // A row is image, class, score, then left, top, right and bottom. Rows of a class come in
    // falling score, and background class 0 gives none.
    const std::vector<double> want = {0, 1, 0.9, 0.51 - w / 2, 0.4, 0.51 + w / 2, 0.6,
                                      0, 1, 0.8, 0.1,          0.1, 0.3,          0.2};
    const std::vector<float> got = net.output();
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST(DetectionOutputLayer, KeepTopKTruncatesClassByClass) {
    // Class 2 scores higher, but class 1 comes first and fills every row.
    const Head h = grid(1, 300, {0.1f, 0.5f, 0.9f});
    Net net = detect(h, "detection_output_param { num_classes: 3 keep_top_k: 200 confidence_threshold: 0.3 " + NMS +
                            " }");
    ASSERT_EQ(net.shape(), Shape(1, 1, 200, 7));
    const std::vector<float> got = net.output();
    for (unsigned r = 0; r < 200; ++r) {
        EXPECT_EQ(got[r * 7 + 1], 1.0f) << r;
        // Row r comes from prior 299 - r. Exact equality can be asked for because the wanted score
        // is written with the same float expression as in grid.
        EXPECT_EQ(got[r * 7 + 2], 0.5f + float(299 - r) / 10000) << r;
    }

    // keep_top_k -1 with top_k 7: seven rows per class, shrunk from 21.
    Net topK = detect(h, "detection_output_param { num_classes: 3 keep_top_k: -1 confidence_threshold: 0.3 "
                         "nms_param { nms_threshold: 0.45 top_k: 7 } }");
    ASSERT_EQ(topK.shape(), Shape(1, 1, 14, 7));
    const std::vector<float> rows = topK.output();
    for (unsigned r = 0; r < 14; ++r) {
        EXPECT_EQ(rows[r * 7 + 1], r < 7 ? 1.0f : 2.0f) << r;
        EXPECT_EQ(rows[r * 7 + 2], (r < 7 ? 0.5f : 0.9f) + float(299 - r % 7) / 10000) << r;
    }

    // Nothing above the threshold.
    Net none = detect(h, "detection_output_param { num_classes: 3 confidence_threshold: 0.99 " + NMS + " }");
    // The best score in the grid is 0.9 + 0.0299 = 0.9299. Finding nothing is a valid answer with
    // a zero in the shape, not a failure.
    EXPECT_EQ(none.shape(), Shape(1, 1, 0, 7));
}

TEST(DetectionOutputLayer, EveryImageOfABatchGetsItsOwnRows) {
    const Head h = grid(2, 8, {0.1f, 0.6f, 0.2f});
    Net net = detect(h, "detection_output_param { num_classes: 3 keep_top_k: 5 confidence_threshold: 0.3 " + NMS +
                            " }");
    // Only class 1 passes 0.3, with 8 boxes in each image. keep_top_k holds per image, so 2 x 5
    // rows come out and image 0 does not use up the rows of image 1.
    ASSERT_EQ(net.shape(), Shape(1, 1, 10, 7));
    const std::vector<float> got = net.output();
    for (unsigned r = 0; r < 5; ++r) {
        EXPECT_EQ(got[r * 7], 0.0f) << r;
        EXPECT_EQ(got[(r + 5) * 7], 1.0f) << r;
        for (unsigned k = 1; k < 7; ++k)
            EXPECT_EQ(got[r * 7 + k], got[(r + 5) * 7 + k]) << r << "," << k;
    }
    // The shrunk output takes its full size again for the next run.
    net.graph->infer();
    EXPECT_EQ(net.output(), got);
}

TEST(DetectionOutputLayer, LocationsPerClass) {
    // Two priors, two classes with their own offsets; background 0 skipped.
    Head h;
    h.P = 2;
    h.C = 2;
    h.L = 2;
    // The order is prior, class, offset. The nines belong to the background and would throw the
    // boxes far off if they were used. Class 1 moves prior 0 right by 1 x 0.1 x 0.2 = 0.02 and
    // prior 1 down by the same.
    h.loc = {9, 9, 9, 9, 1, 0, 0, 0, 9, 9, 9, 9, 0, 1, 0, 0};
    h.conf = {0.9f, 0.8f, 0.9f, 0.7f};
    h.priors = {0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.6f, 0.8f, 0.8f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    Net net = detect(h, "detection_output_param { num_classes: 2 share_location: false " + NMS + " }");
    ASSERT_EQ(net.shape(), Shape(1, 1, 2, 7));
    const std::vector<double> want = {0, 1, 0.8, 0.22, 0.2, 0.42, 0.4, 0, 1, 0.7, 0.6, 0.62, 0.8, 0.82};
    const std::vector<float> got = net.output();
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST(DetectionOutputLayer, Refusals) {
    const Head h = grid(1, 4, {0.1f, 0.6f});
    const std::string ok = "num_classes: 2 " + NMS;
    struct Row {
        std::string name;
        Head head;
        std::string params;
        Failure want;
    };
    Head shortLoc = h, shortConf = h, shortPriors = h;
    // Declares 12 of the 16 values that 1 x 4 x 1 x 4 needs; Net cuts the data to match.
    shortLoc.locSize = 12;
    shortConf.C = 1;
    const std::vector<Row> rows = {
        {"short loc", shortLoc, "detection_output_param { " + ok + " }",
         {-10, "input[0] holds 12 elements, fewer than num x priors x location classes x 4 = 16."}},
        {"short conf", shortConf, "detection_output_param { " + ok + " }",
         {-10, "input[1] holds 4 elements, fewer than num x priors x num_classes = 8."}},
        {"per-class loc", h, "detection_output_param { " + ok + " share_location: false }",
         {-10, "input[0] holds 16 elements, fewer than num x priors x location classes x 4 = 32."}},
        {"negative nms", h, "detection_output_param { num_classes: 2 nms_param { nms_threshold: -0.1 } }",
         {-10, "NMS Threshold must be non negative"}},
        {"corner coding", h, "detection_output_param { " + ok + " code_type: 1 }",
         {-10, "Currently support CodeType CENTER_SIZE only"}},
        {"encoded variance", h, "detection_output_param { " + ok + " variance_encoded_in_target: true }",
         {-10, "Currently variance_encoded_in_target is not supported"}},
        {"shared background -1", h, "detection_output_param { " + ok + " background_label_id: -1 }",
         {-1, "There are no inferences for current label."}},
        {"unknown key", h, "detection_output_param { " + ok + " eta: 1 }",
         {-4, "An unsupported keyword is present in the subtree: eta"}},
        {"unknown nms key", h, "detection_output_param { num_classes: 2 nms_param { eta: 1 } }",
         {-4, "An unsupported keyword is present in the subtree: eta"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failure([&] { detect(row.head, row.params); }), row.want) << row.name;

    // Priors shorter than 8 values per prior: a [1, 1, 16] tensor.
    const Failure priors = failure([&] {
        // detect declares two rows of 4 values per prior, so the short tensor needs its own
        // network. Net keeps the first 16 of the 32 values.
        Net({{"loc", {1, 16}, h.loc}, {"conf", {1, 8}, h.conf}, {"priors", {1, 1, 16}, h.priors}},
            "layer { name: \"det\" type: \"DetectionOutput\" bottom: \"loc\" bottom: \"conf\" bottom: \"priors\" "
            "top: \"det\" detection_output_param { " + ok + " } }\n",
            {{"det", "DetectionOutput"}});
    });
    EXPECT_EQ(priors, Failure(-10, "input[2] holds 16 elements, fewer than 8 x priors = 32."));

    // The enumeration name of the coding reads as the default; no block at
    // all gives no classes and so no rows; nms_threshold 0 is accepted.
    EXPECT_EQ(detect(h, "detection_output_param { " + ok + " code_type: CENTER_SIZE }").shape(), Shape(1, 1, 4, 7));
    EXPECT_EQ(detect(h, "").shape(), Shape(1, 1, 0, 7));
    // The four boxes of class 1 are kept even at threshold 0, since they have no overlap at all.
    EXPECT_EQ(detect(h, "detection_output_param { num_classes: 2 nms_param { nms_threshold: 0 } }").shape(),
              Shape(1, 1, 4, 7));
}

}  // namespace
}  // namespace test
}  // namespace tovra
