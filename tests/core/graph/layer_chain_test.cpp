// LayerChain::tile, the form a producer calls for each finished tile of its
// output: a producer's x - w, then an Add of a residual and a ReLU or a Clip
// (which the Add applies in its own pass where its kernel can), run over
// tiles of rows at the output's row stride against a float loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer_chain.h"
#include "util/instance/tovra_instance.h"

namespace {

using namespace tovra;
using Shape = TensorUtil::Shape;
using core::graph::LayerChain;

std::shared_ptr<core::Blob> blobOf(const std::string& name, const Shape& shape, float scale,
                                   const std::shared_ptr<TovraInstance>& instance) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    // Quarters and eighths: no sum is exactly zero.
    for (unsigned i = 0; i < t.count; ++i) t[i] = (float(int(i * 7u % 23u) - 11) + 0.125f) * scale;
    blob->setTensor(t);
    blob->commit();
    return blob;
}

// Names the layer, gives it its inputs and a new output blob of that name.
void connect(core::LayerBase& layer, const std::string& name, std::vector<std::shared_ptr<const core::Blob>> inputs,
             const std::shared_ptr<TovraInstance>& instance) {
    layer.construct(name, 1, instance);
    layer.inputs = std::move(inputs);
    layer.outputs.push_back(std::make_shared<core::Blob>(name, instance));
}

struct TileCase {
    const char* name;
    unsigned channels, plane;
    // Tile width in positions, and the rows of a tile (channels split).
    unsigned cols, rows;
    bool residualPerChannel;
    bool addInScratch;
    // A Clip to [-0.5, 0.75] in place of the ReLU.
    bool clip = false;
};

class ChainTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(ChainTiles, MatchFloatLoop) {
    const TileCase& c = GetParam();
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(1);
    const Shape shape({1, c.channels, c.plane, 1});
    const Shape residualShape = c.residualPerChannel ? Shape({1, c.channels, 1, 1}) : shape;
    auto producer = std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUB);
    connect(*producer, "y", {blobOf("x", shape, 0.5f, instance), blobOf("w", shape, 0.25f, instance)}, instance);
    auto add = std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM);
    connect(*add, "s", {producer->outputs[0], blobOf("r", residualShape, 0.375f, instance)}, instance);
    std::shared_ptr<core::ActivationLayer> relu;
    if (c.clip) {
        auto clip = std::make_shared<core::Activation::ClipLayer>();
        clip->setMinMax(-0.5f, 0.75f);
        relu = clip;
    } else {
        relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    }
    connect(*relu, "z", {add->outputs[0]}, instance);
    ASSERT_TRUE(producer->prepare());
    LayerChain chain(producer);
    ASSERT_TRUE(chain.start());
    ASSERT_TRUE(chain.extend(add));
    ASSERT_TRUE(chain.extend(relu));
    if (c.addInScratch)
        chain.skipWrites(0);
    ASSERT_TRUE(chain.run(instance));

    const float* x = producer->inputs[0]->toTensor().data.get();
    const float* w = producer->inputs[1]->toTensor().data.get();
    const float* r = add->inputs[1]->toTensor().data.get();
    float* z = relu->outputs[0]->toTensor().data.get();
    const size_t count = size_t(c.channels) * c.plane;
    for (size_t i = 0; i < count; ++i) z[i] = NAN;
    for (unsigned ch = 0; ch < c.channels; ch += c.rows)
        for (unsigned p = 0; p < c.plane; p += c.cols)
            chain.tile(size_t(ch) * c.plane + p, std::min(c.rows, c.channels - ch), std::min(c.cols, c.plane - p),
                       c.plane);
    for (size_t i = 0; i < count; ++i) {
        const float y = x[i] - w[i];
        const float sum = y + r[c.residualPerChannel ? i / c.plane : i];
        const float want = c.clip ? std::min(0.75f, std::max(-0.5f, sum)) : sum > 0.0f ? sum : 0.0f;
        ASSERT_EQ(z[i], want) << "element " << i;
        if (!c.addInScratch) {
            ASSERT_EQ(add->outputs[0]->toTensor().data.get()[i], sum) << "element " << i;
        }
    }
}

const TileCase kCases[] = {
    {"rows64", 64, 196, 64, 64, false, true},
    {"rowsSplit", 40, 100, 64, 24, false, true},
    {"ownAddOutput", 40, 100, 64, 24, false, false},
    {"wideRows", 8, 3000, 1500, 8, false, true},
    {"narrowTail", 33, 70, 16, 33, false, true},
    {"residualPerChannel", 40, 100, 64, 24, true, true},
    {"clip", 40, 100, 64, 24, false, true, true},
    {"clipOwnAddOutput", 33, 70, 16, 33, false, false, true},
    {"clipWideRows", 8, 3000, 1500, 8, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChainTiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

// A producer's x - w over 4 x 10 inputs on one thread, chained with a ReLU.
struct SubReluChain {
    Shape shape = Shape({1, 4, 10, 1});
    std::shared_ptr<core::Activation::ReluLayer> relu;
    std::unique_ptr<LayerChain> chain;
};

void chainSubRelu(const std::shared_ptr<core::LayerBase>& producer, const std::shared_ptr<TovraInstance>& instance,
                  SubReluChain& sub) {
    instance->getThreadPool().lock()->setThreadNum(1);
    connect(*producer, "y",
            {blobOf("x", sub.shape, 0.5f, instance), blobOf("w", sub.shape, 0.25f, instance)}, instance);
    sub.relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    connect(*sub.relu, "z", {producer->outputs[0]}, instance);
    ASSERT_TRUE(producer->prepare());
    sub.chain = std::make_unique<LayerChain>(producer);
    ASSERT_TRUE(sub.chain->start());
    ASSERT_TRUE(sub.chain->extend(sub.relu));
}

// A producer that says whether its tiles pay and records whether the chain
// handed it the callback; it reports none, so the chain walks its output.
class TilesProducer final : public core::EltwiseLayer {
public:
    explicit TilesProducer(bool pays) : EltwiseLayer(SUB), pays(pays) {}
    void setOutputTiles(const core::simd::OutputTiles* tiles) override { handed = handed || tiles; }
    bool outputTilesPay() const override { return pays; }
    const bool pays;
    bool handed = false;
};

TEST(ChainTileSwitch, HandsTheCallbackToTheProducersItNames) {
    struct Case {
        LayerChain::Tiles tiles;
        bool pays, handed;
    };
    const Case cases[] = {
        {LayerChain::Tiles::Paying, false, false}, {LayerChain::Tiles::Paying, true, true},
        {LayerChain::Tiles::All, false, true},     {LayerChain::Tiles::None, true, false},
    };
    const LayerChain::Tiles before = LayerChain::test_tiles();
    for (const Case& c : cases) {
        auto instance = TovraInstance::create();
        auto producer = std::make_shared<TilesProducer>(c.pays);
        SubReluChain sub;
        ASSERT_NO_FATAL_FAILURE(chainSubRelu(producer, instance, sub));
        LayerChain& chain = *sub.chain;
        const auto& relu = sub.relu;
        const Shape shape = sub.shape;
        LayerChain::test_setTiles(c.tiles);
        const bool ran = chain.run(instance);
        LayerChain::test_setTiles(before);
        ASSERT_TRUE(ran);
        EXPECT_EQ(producer->handed, c.handed) << "tiles " << int(c.tiles) << " pays " << c.pays;
        // Walked, the chain still ran its member.
        const float* x = producer->inputs[0]->toTensor().data.get();
        const float* w = producer->inputs[1]->toTensor().data.get();
        const float* z = relu->outputs[0]->toTensor().data.get();
        for (unsigned i = 0; i < shape.len(); ++i) ASSERT_EQ(z[i], std::max(0.0f, x[i] - w[i])) << i;
    }
}

// A producer that counts the holds on its thread count and notes whether
// one was on at its tiles' check and at its compute, which may fail.
class HoldingProducer final : public core::EltwiseLayer {
public:
    explicit HoldingProducer(bool fails) : EltwiseLayer(SUB), fails(fails) {}
    void holdThreadCount(bool hold) const override { holds += hold ? 1 : -1; }
    bool outputTilesPay() const override {
        heldAtCheck = holds > 0;
        return true;
    }
    void _computeCpu() override {
        heldAtCompute = holds > 0;
        if (fails) throw std::runtime_error("compute failed");
        EltwiseLayer::_computeCpu();
    }
    const bool fails;
    mutable int holds = 0;
    mutable bool heldAtCheck = false, heldAtCompute = false;
};

TEST(ChainThreadCount, HeldOverTheTilesCheckAndComputeAndReleasedAfter) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing compute" : "compute");
        auto instance = TovraInstance::create();
        auto producer = std::make_shared<HoldingProducer>(fails);
        SubReluChain sub;
        ASSERT_NO_FATAL_FAILURE(chainSubRelu(producer, instance, sub));
        LayerChain& chain = *sub.chain;
        ASSERT_EQ(producer->holds, 0);
        if (fails) {
            EXPECT_THROW(chain.run(instance), std::runtime_error);
        } else {
            EXPECT_TRUE(chain.run(instance));
        }
        EXPECT_TRUE(producer->heldAtCheck);
        EXPECT_TRUE(producer->heldAtCompute);
        EXPECT_EQ(producer->holds, 0);
    }
}

}  // namespace
