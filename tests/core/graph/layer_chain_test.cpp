// LayerChain::tile, the form a producer calls for each finished tile of its
// output: a producer's x - w, then an Add of a residual and a ReLU or a Clip
// (which the Add applies in its own pass where its kernel can), run over
// tiles of rows at the output's row stride against a float loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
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
    producer->construct("p", 1, instance);
    producer->inputs = {blobOf("x", shape, 0.5f, instance), blobOf("w", shape, 0.25f, instance)};
    producer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    auto add = std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM);
    add->construct("a", 1, instance);
    add->inputs = {producer->outputs[0], blobOf("r", residualShape, 0.375f, instance)};
    add->outputs.push_back(std::make_shared<core::Blob>("s", instance));
    std::shared_ptr<core::ActivationLayer> relu;
    if (c.clip) {
        auto clip = std::make_shared<core::Activation::ClipLayer>();
        clip->setMinMax(-0.5f, 0.75f);
        relu = clip;
    } else {
        relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    }
    relu->construct("z", 1, instance);
    relu->inputs = {add->outputs[0]};
    relu->outputs.push_back(std::make_shared<core::Blob>("z", instance));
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
        if (!c.addInScratch)
            ASSERT_EQ(add->outputs[0]->toTensor().data.get()[i], sum) << "element " << i;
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

}  // namespace
