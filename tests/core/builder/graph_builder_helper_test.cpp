/*
 * Drives the helper behind GraphBuilder directly: stored Caffe weights are turned into layer
 * inputs, in-place layers are rewired to separate blobs, and the blob registry is checked for
 * order, producers, external blobs and clean-up. The Caffe tests register the layer and data
 * builders, add the weight blobs, build the in-place map and then convert, in that order. Their
 * results are read back from the builder and blob managers of the same helper. No layer is created
 * or run, so stub blobs and stub builders are enough.
 */
#include <gtest/gtest.h>

#include <set>

#include "builder_test_util.h"
#include "core/builder/graph_builder_helper.h"
#include "core/graph/layer/layer_builder.h"
#include "util/instance/tovra_instance.h"
#include "util/model/weight_blob.h"

namespace tovra {
namespace test {
namespace {

using core::GraphBuilder;
namespace pm = Util::Protobufmodel;

// A weight blob with a shape but no values behind it. The second number of its location is the
// length times 4, the bytes of a float: shape {3} gives 12.
struct StoredBlob : pm::WeightBlob {
    explicit StoredBlob(std::vector<unsigned> sizes) : sizes(std::move(sizes)) {}
    TensorUtil::Shape getShape() const override { return TensorUtil::Shape::makeMaybeUnsettled(sizes); }
    uint32_t getLength() const override { return getShape().len(); }
    pm::OnnxTensorDataType getDataType() const override { return pm::FLOAT; }
    pm::WeightFileFormat getWeightFormat() const override { return pm::PlainValues; }
    pm::WeightLocation getWeightLocation() const override { return {0, getLength() * 4ull, ""}; }
    std::vector<unsigned> sizes;
};

// Blob k gets the one-dimensional shape {2 + k}, so record("act", 2) holds {2} and {3}. The
// differing shapes let a test tell which stored blob ended up under which name.
std::shared_ptr<pm::LayerWeights> record(const std::string& layer, int blobs) {
    auto r = std::make_shared<pm::LayerWeights>();
    r->name = layer;
    r->modelFormat = 0;
    for (int k = 0; k < blobs; ++k) r->blobs.push_back(std::make_shared<StoredBlob>(std::vector<unsigned>{2u + k}));
    return r;
}

// act reads and writes data, which makes it the in-place layer, and sig reads data after it. sig
// must therefore end up with the result of act and not with the raw input.
const char* kNet =
    "name: \"w\"\n"
    "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 2 } } }\n"
    "layer { name: \"act\" type: \"ReLU\" bottom: \"data\" top: \"data\" }\n"
    "layer { name: \"sig\" type: \"Sigmoid\" bottom: \"data\" top: \"y\" }\n";

// The stored blobs of a Caffe layer become its inputs L_w1, L_w2 behind its
// bottoms, and stay behind the new input once an in-place layer is rewired;
// records of layers the description lacks make no blob.
TEST(GraphBuilderHelper, CaffeWeightBlobsFollowTheLayerInputs) {
    const auto tree = prototxt(kNet);
    GraphBuilder builder(*tree);
    GraphBuilder::GraphBuilderHelper helper(TovraInstance::create(), std::list<std::string>(builder.getOutputNames()),
                                            std::list<std::string>(builder.getInputNames()), 0, false);
    for (const auto& b : builder.getLayerBuilders()) helper.addBuilder(b);
    // The loop variable is a copy, so moving it into the helper leaves the list of the graph
    // builder as it was.
    for (auto d : builder.getDataBuilders()) helper.addDataBuilder(false, std::move(d));
    // The record named missing matches no layer of the net; it must be skipped without an error.
    std::list<std::shared_ptr<pm::LayerWeights>> records{record("act", 2), record("missing", 1)};
    // Weight blobs are appended to the layer inputs before the conversion changes those inputs.
    // The conversion may then replace the blob that is read in place, but must leave the appended
    // names where they are.
    helper.init_caffe_blob(records);
    helper.build_inplace_map();
    helper.convert_caffe_inplace_blob_to_inout_blob();

    auto& blobs = helper.getBlobManager();
    EXPECT_TRUE(blobs.has("act_w1"));
    EXPECT_TRUE(blobs.has("act_w2"));
    EXPECT_FALSE(blobs.has("missing_w1"));
    // act_w2 is the second stored blob, k = 1, and so has shape {2 + 1}. The suffix counts from 1
    // while the records count from 0.
    EXPECT_EQ(blobs["act_w2"]->getShape().toVecShape(), (std::vector<unsigned>{3}));
    EXPECT_TRUE(blobs.getBuilderInfo("act_w1").isInitializer);

    std::map<std::string, std::pair<std::list<std::string>, std::list<std::string>>> wiring;
    // Wiring is collected by layer name, so the checks below do not depend on the order in which
    // the manager holds its builders.
    for (const auto& b : helper.getBuilderManager()) wiring[b->name] = {b->inputs, b->outputs};
    using L = std::list<std::string>;
    // data comes from the input layer and keeps its name. act now writes the new blob data_act,
    // named after the blob and the layer, and sig, which used to read data, reads data_act.
    EXPECT_EQ(wiring["act"].first, (L{"data", "act_w1", "act_w2"}));
    EXPECT_EQ(wiring["act"].second, (L{"data_act"}));
    EXPECT_EQ(wiring["sig"].first, (L{"data_act"}));
    // The input data comes first and the output y second; the weights and the blob made by the
    // conversion follow behind them.
    EXPECT_EQ(blobs.getBlobKeysWithoutExternal(), (std::vector<std::string>{"data", "y", "act_w1", "act_w2", "data_act"}));
}

// Every weight blob names the layer that reads it, whether the in-place
// conversion rewires that layer (s, r) or leaves it as it was (t).
TEST(GraphBuilderHelper, CaffeWeightBlobsNameTheirReader) {
    const auto tree = prototxt(
        "name: \"c\"\n"
        "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 2 } } }\n"
        "layer { name: \"s\" type: \"Sigmoid\" bottom: \"data\" top: \"s\" }\n"
        "layer { name: \"r\" type: \"ReLU\" bottom: \"s\" top: \"s\" }\n"
        "layer { name: \"t\" type: \"TanH\" bottom: \"s\" top: \"y\" }\n");
    GraphBuilder builder(*tree);
    GraphBuilder::GraphBuilderHelper helper(TovraInstance::create(), std::list<std::string>(builder.getOutputNames()),
                                            std::list<std::string>(builder.getInputNames()), 0, false);
    for (const auto& b : builder.getLayerBuilders()) helper.addBuilder(b);
    for (auto d : builder.getDataBuilders()) helper.addDataBuilder(false, std::move(d));
    // One record for each of the three kinds of layer: s writes the blob that is changed in place,
    // r changes it, and t reads it afterwards.
    std::list<std::shared_ptr<pm::LayerWeights>> records{record("s", 1), record("r", 1), record("t", 2)};
    helper.init_caffe_blob(records);
    helper.build_inplace_map();
    helper.convert_caffe_inplace_blob_to_inout_blob();
    auto& blobs = helper.getBlobManager();
    using Names = std::set<std::string>;
    // The weights were registered before the rewiring, so a conversion that dropped or renamed a
    // reader would show up as an empty or wrong set here.
    EXPECT_EQ(blobs.getBuilderInfo("s_w1").consumers, Names{"s"});
    EXPECT_EQ(blobs.getBuilderInfo("r_w1").consumers, Names{"r"});
    EXPECT_EQ(blobs.getBuilderInfo("t_w1").consumers, Names{"t"});
    EXPECT_EQ(blobs.getBuilderInfo("t_w2").consumers, Names{"t"});
    // The in-place layer sits between the writer and the readers of s.
    EXPECT_EQ(blobs.getBuilderInfo("s_r").consumers, Names{"r"});
    // Here a layer writes the shared blob, and the new name goes in front of the in-place layer: s
    // writes s_r, r reads s_r and writes s, and t goes on reading s. In the test above the new
    // name stood behind the layer.
    EXPECT_EQ(blobs.getBuilderInfo("s").consumers, Names{"t"});
}

// Registry rules that decide the blob numbering and the producer checks.
TEST(GraphBuilderHelper, BlobRegistryOrdersAndGuardsItsBlobs) {
    // The outputs are the first argument and the inputs the second, the reverse of the numbering
    // order checked below.
    GraphBuilder::BlobManager blobs(std::list<std::string>{"y", "x"}, std::list<std::string>{"x"}, nullptr);
    blobs.create("t");
    blobs.create("c");
    // c is created after t but must be listed before it, because being an input initializer
    // decides its group.
    blobs.registerToGraph("c", true);
    blobs.setInputInitializer("c");
    blobs.create("u");
    // x is already known as input and output; creating it adds no third entry to the list.
    blobs.create("x");
    // Inputs, outputs (a name in both stands twice), input initializers, the rest.
    EXPECT_EQ(blobs.getBlobKeysWithoutExternal(), (std::vector<std::string>{"x", "y", "x", "c", "t", "u"}));
    blobs.erase("t");
    EXPECT_EQ(blobs.getBlobKeysWithoutExternal(), (std::vector<std::string>{"x", "y", "x", "c", "u"}));

    // x is a graph input and c an input initializer, so both have a value before a layer runs and
    // not even a first producer is accepted.
    for (const char* refused : {"x", "c"})
        expectFailure([&] { blobs.registerProducer(refused, "l"); }, -10, "Blob cannot set from multiple Layer.",
                      refused);
    // y is an output without a writer: its first producer l is accepted, the second one m refused.
    blobs.registerProducer("y", "l");
    expectFailure([&] { blobs.registerProducer("y", "m"); }, -10, "Blob cannot set from multiple Layer.", "twice");

    // An external blob replaces a placeholder that only has readers, never
    // a blob the graph fills itself; unread externals are not passed on.
    blobs.registerConsumer("u", "l");
    auto outer = std::make_shared<core::Blob>("u", std::weak_ptr<TovraInstance>(), false);
    blobs.registerExternal("u", outer);
    // y already has the producer l, so this registration must not replace it.
    blobs.registerExternal("y", std::make_shared<core::Blob>("y", std::weak_ptr<TovraInstance>(), false));
    // Nothing reads v, so it must not appear in the list of externals even though it was
    // registered as one.
    blobs.registerExternal("v", std::make_shared<core::Blob>("v", std::weak_ptr<TovraInstance>(), false));
    EXPECT_EQ(blobs["u"], outer);
    EXPECT_FALSE(blobs.getBuilderInfo("y").isExternal);
    const auto externals = blobs.getExternalBlobs();
    EXPECT_EQ(externals.size(), 1u);
    EXPECT_EQ(externals.count("u"), 1u);
    // u has dropped out of the list since it became external, and t was erased earlier.
    EXPECT_EQ(blobs.getBlobKeysWithoutExternal(), (std::vector<std::string>{"x", "y", "x", "c"}));

    // Unused initializers go; input initializers only when asked.
    blobs.create("w");
    blobs.registerToGraph("w", true);
    // w is an initializer without a reader and goes at once. c has no reader either but is an
    // input initializer, so it survives until the call that passes true.
    blobs.removeUnusedInitializers({}, false);
    EXPECT_FALSE(blobs.has("w"));
    EXPECT_TRUE(blobs.has("c"));
    blobs.removeUnusedInitializers({}, true);
    EXPECT_FALSE(blobs.has("c"));
}

TEST(GraphBuilderHelper, ForceCpuPrefixMatchesNameStartsOnly) {
    // A builder that carries nothing but a name, the one thing these cases vary.
    struct Named : core::LayerBuilder {
        explicit Named(const std::string& n) { init(1, n); }
        std::shared_ptr<core::LayerBase> create(const core::BlobMap&,
                                                const std::weak_ptr<TovraInstance>&) const override {
            return nullptr;
        }
    };
    const std::pair<const char*, bool> cases[] = {
        {"conv", true}, {"conv1", true}, {"conv_2", true}, {"con", false}, {"myconv", false}, {"Conv1", false},
    };
    // The name may go on after the prefix, as in conv1, but must contain all of it from the first
    // character and in the same case: con is too short, myconv starts elsewhere, and Conv1 differs
    // in its first letter.
    for (const auto& c : cases)
        EXPECT_EQ(GraphBuilder::GraphBuilderHelper::is_force_cpu(std::make_shared<Named>(c.first), "conv"), c.second)
            << c.first;
    EXPECT_FALSE(GraphBuilder::GraphBuilderHelper::is_force_cpu(std::make_shared<Named>("conv1"), ""));
}

}  // namespace
}  // namespace test
}  // namespace tovra
