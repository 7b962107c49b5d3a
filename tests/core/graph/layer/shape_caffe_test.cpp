// The Caffe shape layers (Reshape, Flatten, Permute, Crop, Slice, Reorg,
// Silence) in whole prototxt networks read by the graph builder.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "data_blob_test_util.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using core::Graph;
using core::GraphBuilder;
using TensorUtil::Shape;

std::string inputLayer(const std::string& top, const std::vector<unsigned>& dims) {
    std::string text = "layer { name: \"" + top + "\" type: \"Input\" top: \"" + top + "\" input_param { shape {";
    for (unsigned d : dims)
        text += " dim: " + std::to_string(d);
    return text + " } } }\n";
}

std::vector<float> iota(unsigned n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// A network of Input layers and one layer under test; every input is fed
// 0, 1, 2, ... and the graph run once.
struct Net {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::unique_ptr<Graph> graph;
    std::vector<std::vector<float>> fed;

    Net(const std::vector<std::pair<std::string, std::vector<unsigned>>>& inputs, const std::string& layer) {
        std::string text = "name: \"t\"\n";
        for (const auto& in : inputs)
            text += inputLayer(in.first, in.second);
        text += layer;
        const auto net = prototxt(text);
        GraphBuilder builder(*net);
        graph = builder.build(instance, nullptr);
        for (unsigned i = 0; i < inputs.size(); ++i) {
            const Shape shape(inputs[i].second);
            fed.push_back(iota(shape.len()));
            graph->setInputShape(i, shape);
            graph->setInput(i, Tensor(shape, fed.back().data(), shape.len(), instance));
        }
        graph->infer();
    }
    std::vector<float> output(unsigned index) const {
        unsigned bytes = 0;
        const float* data = graph->getOutputBuffer(index, &bytes);
        return std::vector<float>(data, data + bytes / sizeof(float));
    }
    bool outputAliasesInput(unsigned index) const {
        unsigned a = 0, b = 0;
        return static_cast<const void*>(graph->getOutputBuffer(index, &a)) ==
               static_cast<const void*>(graph->getInputBuffer(0, &b));
    }
};

struct ShapeCase {
    std::string layer;
    std::vector<unsigned> in;
    Shape out;             // for the error cases: unused
    Failure failure{0, ""};
};

void expectCases(const std::vector<ShapeCase>& cases) {
    for (const ShapeCase& c : cases) {
        Shape got;
        const Failure f = failure([&] {
            Net net({{"x", c.in}}, c.layer);
            got = net.graph->getOutputShape(0);
            if (got.isEmpty())
                return;
            EXPECT_EQ(net.output(0), net.fed[0]) << c.layer;
            EXPECT_TRUE(net.outputAliasesInput(0)) << c.layer;
        });
        if (c.failure.first != 0) {
            EXPECT_EQ(f, c.failure) << c.layer;
            continue;
        }
        EXPECT_EQ(f, Failure(0, "")) << c.layer;
        EXPECT_EQ(got, c.out) << c.layer;
    }
}

std::string reshape(const std::string& params) {
    return "layer { name: \"r\" type: \"Reshape\" bottom: \"x\" top: \"y\" reshape_param { " + params + " } }\n";
}

TEST(ShapeCaffe, ReshapeDimsAxisAndNumAxes) {
    const std::string range = "Reshape axis 5 with num_axes -1 is out of the input rank 4.";
    expectCases({
        {reshape("shape { dim: 0 dim: -1 }"), {2, 3, 4, 5}, Shape({2, 60})},
        {reshape("shape { dim: -1 } axis: 1 num_axes: 2"), {2, 3, 4, 5}, Shape({2, 12, 5})},
        {reshape("shape { dim: 1 dim: 1 } axis: -1"), {2, 3, 4, 5}, Shape({2, 3, 4, 5, 1, 1})},
        {reshape("shape { dim: 0 dim: -1 } pixelshuffler: 1"), {2, 3, 4}, Shape({2, 12})},
        // A -1 facing a product of 0 becomes 0.
        {reshape("shape { dim: 0 dim: -1 }"), {0, 3}, Shape({0, 0})},
        {reshape("shape { dim: -1 } axis: 5"), {2, 3, 4, 5}, {}, {-4, range}},
        {reshape("shape { dim: -1 } axis: 2 num_axes: 3"), {2, 3, 4, 5}, {},
         {-4, "Reshape axis 2 with num_axes 3 is out of the input rank 4."}},
        {reshape("shape { dim: -1 dim: -1 }"), {2, 3}, {}, {-4, "Multiple negative shape element."}},
        {reshape("shape { dim: 0 dim: 0 dim: 0 }"), {2, 3}, {}, {-128, "Axis is out of range."}},
        {reshape("shape { dim: 4 } count: 1"), {2, 3}, {},
         {-4, "An unsupported keyword is present in the subtree: count"}},
        {"layer { name: \"f\" type: \"Flatten\" bottom: \"x\" top: \"y\" }\n", {2, 3, 4}, Shape({2, 12})},
        {"layer { name: \"f\" type: \"Flatten\" bottom: \"x\" top: \"y\" flatten_param { axis: 2 } }\n", {2, 3, 4},
         Shape({6, 4})},
        {"layer { name: \"f\" type: \"Flatten\" bottom: \"x\" top: \"y\" flatten_param { end_axis: 2 } }\n", {2, 3},
         {}, {-4, "An unsupported keyword is present in the subtree: end_axis"}},
        {"layer { name: \"p\" type: \"Permute\" bottom: \"x\" top: \"y\" }\n", {2, 3, 4}, Shape({2, 3, 4})},
        {"layer { name: \"p\" type: \"Permute\" bottom: \"x\" top: \"y\" permute_param { axis: 1 } }\n", {2, 3},
         {}, {-4, "An unsupported keyword is present in the subtree: axis"}},
    });
}

TEST(ShapeCaffe, PixelShufflerIsADepthToSpaceInCrdOrder) {
    Net net({{"x", {1, 12, 5, 5}}}, reshape("pixelshuffler: 2"));
    ASSERT_EQ(net.graph->getOutputShape(0), Shape({1, 3, 10, 10}));
    // Output (c, h, w) takes input channel c * 4 + (h % 2) * 2 + w % 2 at (h / 2, w / 2).
    const std::vector<float> y = net.output(0);
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned h = 0; h < 10; ++h)
            for (unsigned w = 0; w < 10; ++w)
                ASSERT_EQ(y[(c * 10 + h) * 10 + w], float(((c * 4 + (h % 2) * 2 + w % 2) * 5 + h / 2) * 5 + w / 2));
    for (const char* dims : {"1, 3, 4, 4", "1, 6, 4, 4"}) {
        const std::vector<unsigned> in = std::string(dims) == "1, 3, 4, 4" ? std::vector<unsigned>{1, 3, 4, 4}
                                                                             : std::vector<unsigned>{1, 6, 4, 4};
        EXPECT_EQ(failure([&] { Net n({{"x", in}}, reshape("pixelshuffler: 2")); }),
                  Failure(-10, "Layer:r(DepthToSpace) Error:PixelShuffler CH Size Invalid."))
            << dims;
    }
}

TEST(ShapeCaffe, PermuteOrderMatchesAnIndexLoop) {
    Net net({{"x", {2, 3, 4}}},
            "layer { name: \"p\" type: \"Permute\" bottom: \"x\" top: \"y\" "
            "permute_param { order: 2 order: 0 order: 1 } }\n");
    ASSERT_EQ(net.graph->getOutputShape(0), Shape({4, 2, 3}));
    std::vector<float> want;
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned i = 0; i < 2; ++i)
            for (unsigned j = 0; j < 3; ++j)
                want.push_back(float((i * 3 + j) * 4 + k));
    EXPECT_EQ(net.output(0), want);
}

// The crop of data [1, 3, 10, 10] (values 0, 1, ...) starting at the given
// corner, with the output's shape.
std::vector<float> crop(const std::vector<unsigned>& out, const std::vector<unsigned>& corner) {
    std::vector<float> v;
    for (unsigned c = 0; c < out[1]; ++c)
        for (unsigned h = 0; h < out[2]; ++h)
            for (unsigned w = 0; w < out[3]; ++w)
                v.push_back(float(((c + corner[1]) * 10 + h + corner[2]) * 10 + w + corner[3]));
    return v;
}

TEST(ShapeCaffe, CropOffsetsAxesAndRefusals) {
    struct CropCase {
        std::string params;
        std::vector<unsigned> data, reference, out, corner;
        Failure failure{0, ""};
    };
    const std::vector<unsigned> d = {1, 3, 10, 10}, r = {1, 3, 6, 6};
    const std::vector<CropCase> cases = {
        {"", d, r, {1, 3, 6, 6}, {0, 0, 0, 0}},
        {"crop_param { offset: 2 }", d, r, {1, 3, 6, 6}, {0, 0, 2, 2}},
        {"crop_param { offset: 1 offset: 2 }", d, r, {1, 3, 6, 6}, {0, 0, 1, 2}},
        {"crop_param { axis: -1 }", d, r, {1, 3, 10, 6}, {0, 0, 0, 0}},
        {"crop_param { axis: 1 offset: 0 offset: 1 offset: 3 }", d, {1, 2, 6, 6}, {1, 2, 6, 6}, {0, 0, 1, 3}},
        {"crop_param { offset: 5 }", d, r, {}, {}, {-10, "Layer:c(Slice) Error:Unacceptable range"}},
        {"crop_param { axis: 4 }", d, r, {}, {}, {-10, "Layer:c(Slice) Error:axis must be smaller than dim"}},
        {"crop_param { axis: 3 offset: 1 offset: 1 }", d, r, {}, {},
         {-10, "Layer:c(Slice) Error:offset.size() + axis must be less than or equal to dim"}},
        {"", d, {1, 3, 11, 6}, {}, {}, {-10, "Layer:c(Slice) Error:Unacceptable range"}},
        {"", {1, 3, 10, 10, 1}, r, {}, {}, {-10, "Layer:c(Slice) Error:Crop input rank 5 differs from reference rank 4."}},
        {"crop_param { axis: 2 scale: 1 }", d, r, {}, {},
         {-4, "An unsupported keyword is present in the subtree: scale"}},
    };
    for (const CropCase& c : cases) {
        const std::string layer =
            "layer { name: \"c\" type: \"Crop\" bottom: \"x\" bottom: \"ref\" top: \"y\" " + c.params + " }\n";
        std::vector<float> got;
        Shape shape;
        const Failure f = failure([&] {
            Net net({{"x", c.data}, {"ref", c.reference}}, layer);
            got = net.output(0);
            shape = net.graph->getOutputShape(0);
        });
        if (c.failure.first != 0) {
            EXPECT_EQ(f, c.failure) << c.params;
            continue;
        }
        ASSERT_EQ(f, Failure(0, "")) << c.params;
        EXPECT_EQ(shape, Shape(c.out)) << c.params;
        EXPECT_EQ(got, crop(c.out, c.corner)) << c.params;
    }
    // Three bottoms, and a reference of the data's shape: no copy.
    EXPECT_EQ(failure([] {
                  Net net({{"x", {1, 1, 4, 4}}, {"ref", {1, 1, 4, 4}}, {"z", {1}}},
                          "layer { name: \"c\" type: \"Crop\" bottom: \"x\" bottom: \"ref\" bottom: \"z\" top: \"y\" }\n");
              }),
              Failure(-10, "Layer:c(Slice) Error:Expected 2 input blobs, but 3 blobs specified."));
    Net same({{"x", {1, 3, 4, 4}}, {"ref", {1, 3, 4, 4}}},
             "layer { name: \"c\" type: \"Crop\" bottom: \"x\" bottom: \"ref\" top: \"y\" }\n");
    EXPECT_TRUE(same.outputAliasesInput(0));
}

TEST(ShapeCaffe, SliceCutsAtItsPoints) {
    Net net({{"x", {2, 7}}},
            "layer { name: \"s\" type: \"Slice\" bottom: \"x\" top: \"a\" top: \"b\" top: \"c\" "
            "slice_param { axis: 1 slice_point: 2 slice_point: 5 } }\n");
    const std::vector<Shape> want = {Shape({2, 2}), Shape({2, 3}), Shape({2, 2})};
    std::vector<float> joined;
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(net.graph->getOutputShape(i), want[i]);
        const std::vector<float> y = net.output(i);
        joined.insert(joined.end(), y.begin(), y.end());
    }
    EXPECT_EQ(joined, (std::vector<float>{0, 1, 7, 8, 2, 3, 4, 9, 10, 11, 5, 6, 12, 13}));

    Net equal({{"x", {2, 6}}}, "layer { name: \"s\" type: \"Slice\" bottom: \"x\" top: \"a\" top: \"b\" }\n");
    EXPECT_EQ(equal.output(1), (std::vector<float>{3, 4, 5, 9, 10, 11}));

    EXPECT_EQ(failure([] {
                  Net net({{"x", {2, 7}}}, "layer { name: \"s\" type: \"Slice\" bottom: \"x\" top: \"a\" top: \"b\" "
                                           "top: \"c\" slice_param { slice_point: 2 } }\n");
              }),
              Failure(-10, "Layer:s(Split) Error:The split list has 2 sizes for 3 outputs."));
}

TEST(ShapeCaffe, ReorgFoldsBlocksIntoChannels) {
    Net net({{"x", {1, 4, 2, 2}}},
            "layer { name: \"r\" type: \"Reorg\" bottom: \"x\" top: \"y\" reorg_param { stride: 2 } }\n");
    ASSERT_EQ(net.graph->getOutputShape(0), Shape({1, 16, 1, 1}));
    const std::vector<float> y = net.output(0);
    EXPECT_EQ(y[5], float((1 * 2 + 0) * 2 + 1));  // channel 5 holds input (1, 0, 1)
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned h = 0; h < 2; ++h)
            for (unsigned w = 0; w < 2; ++w)
                EXPECT_EQ(y[c + 4 * (2 * h + w)], float((c * 2 + h) * 2 + w));

    Net wide({{"x", {2, 3, 4, 6}}},
             "layer { name: \"r\" type: \"Reorg\" bottom: \"x\" top: \"y\" reorg_param { stride: 2 } }\n");
    ASSERT_EQ(wide.graph->getOutputShape(0), Shape({2, 12, 2, 3}));
    const std::vector<float> v = wide.output(0);
    std::vector<bool> written(v.size(), false);
    for (unsigned n = 0; n < 2; ++n)
        for (unsigned c = 0; c < 3; ++c)
            for (unsigned h = 0; h < 4; ++h)
                for (unsigned w = 0; w < 6; ++w) {
                    const unsigned k = 2 * (h % 2) + w % 2;
                    const unsigned o = ((n * 12 + c + 3 * k) * 2 + h / 2) * 3 + w / 2;
                    EXPECT_EQ(v[o], float(((n * 3 + c) * 4 + h) * 6 + w));
                    written[o] = true;
                }
    EXPECT_EQ(std::count(written.begin(), written.end(), false), 0);

    Net one({{"x", {1, 2, 3, 3}}},
            "layer { name: \"r\" type: \"Reorg\" bottom: \"x\" top: \"y\" reorg_param { stride: 1 } }\n");
    EXPECT_EQ(one.output(0), one.fed[0]);

    struct Refusal {
        std::vector<unsigned> in;
        std::string params;
        Failure failure;
    };
    const std::vector<Refusal> refusals = {
        {{1, 4, 2, 2}, "reorg_param { stride: 2 pad: 1 }", {-4, "An unsupported keyword is present in the subtree: pad"}},
        {{4, 2, 2}, "reorg_param { stride: 2 }", {-128, "Axis is out of range."}},
        {{1, 1, 4, 2, 2}, "reorg_param { stride: 2 }",
         {-10, "Layer:r(Reorg) Error:Input blob with 5 or more dimensions is not supported currently. blob name:x"}},
        {{1, 4, 2, 2}, "reorg_param { stride: 0 }", {-10, "Reorg needs a stride of 1 or more."}},
        {{1, 4, 2, 2}, "", {-10, "Reorg needs a stride of 1 or more."}},
        {{1, 4, 3, 2}, "reorg_param { stride: 2 }", {-10, "Layer:r(Reorg) Error:Input height and width must be multiples of stride 2."}},
        {{0, 4, 2, 2}, "reorg_param { stride: 2 }", {-7, "Layer:r(Reorg) Error:This layer is not support inference with empty blobs."}},
    };
    for (const Refusal& r : refusals) {
        const Failure f = failure([&] {
            Net net({{"x", r.in}}, "layer { name: \"r\" type: \"Reorg\" bottom: \"x\" top: \"y\" " + r.params + " }\n");
        });
        EXPECT_EQ(f, r.failure) << r.params;
    }
}

TEST(ShapeCaffe, SilenceConsumesAndProducesNothing) {
    Net net({{"x", {2}}, {"z", {3}}},
            "layer { name: \"s\" type: \"Silence\" bottom: \"x\" bottom: \"z\" }\n"
            "layer { name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" }\n");
    EXPECT_EQ(net.output(0), (std::vector<float>{0, 1}));
    EXPECT_EQ(failure([] {
                  Net n({{"x", {2}}}, "layer { name: \"s\" type: \"Silence\" bottom: \"x\" top: \"y\" }\n");
              }),
              Failure(-10, "Layer:s(Silence) Error:Expect no output blob."));
    EXPECT_EQ(failure([] {
                  Net n({{"x", {2}}},
                        "layer { name: \"s\" type: \"Silence\" bottom: \"x\" include { phase: TEST } }\n"
                        "layer { name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" }\n");
              }),
              Failure(-4, "An unsupported keyword is present in the subtree: include"));
}

}  // namespace
}  // namespace test
}  // namespace tovra
