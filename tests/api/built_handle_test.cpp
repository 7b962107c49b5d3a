// Entry points of a built handle, on graphs wired directly from the graph
// tests' small layers (out = in + bias).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../core/graph/test_graph.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "util/api_logger.h"
#include "util/instance/tovra_instance.h"

namespace {

using tovra::TensorUtil::Shape;

struct BuiltHandle {
    explicit BuiltHandle(const Shape& inputShape, float bias = 1.0f) {
        instance = tovra::TovraInstance::create();
        maker.instance = instance;
        maker.input("x", inputShape);
        maker.add("add", {"x"}, {"y"}, std::make_shared<tovra::test::AddLayer>(bias));
        maker.output("y");
        net.instance = instance;
        net.graph.reset(maker.build().release());
        net.graph->updateShape(true);  // as the builder leaves a graph
    }
    std::shared_ptr<tovra::TovraInstance> instance;
    tovra::test::GraphMaker maker;
    TOVRANetwork net;
};

TEST(Shapes, EveryEntryPointRefusesAHandleWithoutGraph) {
    TOVRANetwork net;
    _TOVRAShape record{};
    unsigned sizes[4] = {};
    unsigned dim = 0;
    struct Case {
        const char* name;
        int status;
    };
    const Case cases[] = {
        {"SetInputShape", tovraSetInputShape(&net, &record, 1)},
        {"SetInputShapeND", tovraSetInputShapeND(&net, sizes, 2)},
        {"GetInputShape", tovraGetInputShape(&net, &record, 1)},
        {"GetInputDim", tovraGetInputDim(&net, &dim)},
        {"GetInputShapeND", tovraGetInputShapeND(&net, sizes, 4)},
        {"GetOutputShape", tovraGetOutputShape(&net, &record, 1)},
        {"GetOutputDim", tovraGetOutputDim(&net, &dim)},
        {"GetOutputShapeND", tovraGetOutputShapeND(&net, sizes, 4)},
        {"Update", tovraUpdate(&net)},
        {"MapInputBlobGraphicsInterop", tovraMapInputBlobGraphicsInterop(&net, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, -7) << c.name;
    EXPECT_STREQ(tovraGetErrorDetail(&net), "Graph is not initialized.");

    // Null pointers and a wrong record version come before the graph test.
    EXPECT_EQ(tovraGetInputShape(&net, nullptr, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&net), "");
    EXPECT_EQ(tovraSetInputShape(&net, &record, 2), -3);
    EXPECT_STREQ(tovraGetErrorDetail(&net), "TVORA UNKNOWN VERSION:Invalid shape version.");
    EXPECT_EQ(tovraGetInputShape(nullptr, &record, 1), -1);
}

TEST(Shapes, FiveAxesFillTheRecordAndReturnMinus23) {
    BuiltHandle h(Shape({2, 3, 4, 5, 6}));
    _TOVRAShape record{};
    EXPECT_EQ(tovraGetInputShape(&h.net, &record, 1), -23);
    EXPECT_EQ(record.x, 6u);
    EXPECT_EQ(record.y, 5u);
    EXPECT_EQ(record.z, 4u);
    EXPECT_EQ(record.w, 6u);
    EXPECT_EQ(record.dim, 4u);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");
    EXPECT_EQ(tovraGetOutputShape(&h.net, &record, 1), -23);
    EXPECT_EQ(record.w, 6u);

    unsigned dim = 0;
    EXPECT_EQ(tovraGetInputDim(&h.net, &dim), 0);
    EXPECT_EQ(dim, 5u);
    EXPECT_EQ(tovraGetOutputDim(&h.net, &dim), 0);
    EXPECT_EQ(dim, 5u);

    unsigned sizes[7] = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(tovraGetInputShapeND(&h.net, sizes, 4), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected dim size was passed.");
    EXPECT_EQ(sizes[0], 9u);
    EXPECT_EQ(tovraGetOutputShapeND(&h.net, sizes, 6), 0);
    EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 7), (std::vector<unsigned>{2, 3, 4, 5, 6, 9, 9}));
}

TEST(Shapes, SettersFollowTheRecordRules) {
    BuiltHandle h(Shape({8, 10}));
    _TOVRAShape record{};
    EXPECT_EQ(tovraGetOutputShape(&h.net, &record, 1), 0);
    EXPECT_EQ(record.x, 10u);
    EXPECT_EQ(record.y, 8u);
    EXPECT_EQ(record.z, 1u);
    EXPECT_EQ(record.w, 1u);
    EXPECT_EQ(record.dim, 2u);

    // w is not read for three axes.
    const _TOVRAShape three{224, 224, 3, 7, 3};
    EXPECT_EQ(tovraSetInputShape(&h.net, &three, 1), 0);
    unsigned sizes[4] = {};
    EXPECT_EQ(tovraGetOutputShapeND(&h.net, sizes, 4), 0);
    EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 3), (std::vector<unsigned>{3, 224, 224}));

    const _TOVRAShape empty{0, 0, 0, 0, 0};
    EXPECT_EQ(tovraSetInputShape(&h.net, &empty, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "shape argument is invalid.");
    const _TOVRAShape scalar{1, 0, 0, 0, 0};
    EXPECT_EQ(tovraSetInputShape(&h.net, &scalar, 1), 0);
    unsigned dim = 9;
    EXPECT_EQ(tovraGetInputDim(&h.net, &dim), 0);
    EXPECT_EQ(dim, 0u);

    const unsigned nd[2] = {2, 5};
    EXPECT_EQ(tovraSetInputShapeND(&h.net, nd, 2), 0);
    EXPECT_EQ(tovraGetOutputDim(&h.net, &dim), 0);
    EXPECT_EQ(dim, 2u);
}

TEST(Predict, CopiesExactlyTheTensorsAndChecksBothSizesFirst) {
    BuiltHandle h(Shape({1, 3}), 0.5f);
    const float src[4] = {1.0f, -2.0f, 3.5f, 100.0f};
    float dest[4] = {7, 7, 7, 7};
    EXPECT_EQ(tovraPredict(&h.net, dest, 11, src, 12), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected dst size.");
    EXPECT_EQ(tovraPredict(&h.net, dest, 12, src, 11), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected src size.");
    EXPECT_FALSE(h.net.predicted);
    EXPECT_EQ(dest[0], 7.0f);

    EXPECT_EQ(tovraPredict(&h.net, dest, sizeof dest, src, sizeof src), 0);
    EXPECT_TRUE(h.net.predicted);
    EXPECT_EQ(dest[0], 1.5f);
    EXPECT_EQ(dest[1], -1.5f);
    EXPECT_EQ(dest[2], 4.0f);
    EXPECT_EQ(dest[3], 7.0f);  // past the output: untouched

    EXPECT_EQ(tovraUpdate(&h.net), 0);
    EXPECT_EQ(tovraMapInputBlobGraphicsInterop(&h.net, 5), 0);
    EXPECT_EQ(h.net.interopInputIndex, 5u);
}

TEST(Predict, NullBufferStillLeavesTheCallRecord) {
    BuiltHandle h(Shape({1, 3}));
    ASSERT_EQ(tovraEnableDebugLog(&h.net), 0);
    float buffer[3] = {};
    EXPECT_EQ(tovraPredict(&h.net, nullptr, 12, buffer, 12), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");
    std::ostringstream expected;
    expected << "tovraPredict(dest:0x0 dest_size:12 src:0x" << std::hex
             << reinterpret_cast<std::uintptr_t>(buffer) << std::dec << " src_size:12)";
    EXPECT_EQ(h.net.apiLogger->currentCallInfo, expected.str());
    EXPECT_EQ(h.net.apiLogger->countLog(), 1u);
}

TEST(ErrorDetail, BuiltHandleGivesAllSixSections) {
    BuiltHandle h(Shape({1, 3}));
    ASSERT_EQ(tovraEnableDebugLog(&h.net), 0);
    unsigned sizes[1] = {};
    EXPECT_EQ(tovraGetInputShapeND(&h.net, sizes, 1), -5);
    std::ostringstream call;
    call << "tovraGetInputShapeND(shape:0x" << std::hex << reinterpret_cast<std::uintptr_t>(sizes) << std::dec
         << " dim:1)";
    EXPECT_EQ(std::string(tovraGetErrorDetail(&h.net)),
              "ErrorCode:-5(memory insufficient.)\n"
              "Last Called API:" + call.str() + "\n"
              "==ErrorDetail==\n"
              "Unexpected dim size was passed.\n"
              "==ENV==\n"
              " name:CPU\n"
              " type:0\n"
              " backend:0\n"
              " prors:0x0\n"
              "==GRAPH==\n"
              " in<0> blob_index:0 name:x shape:(1,3) (stride:(3,1))\n"
              " out<0> blob_index:1 name:y shape:(1,3) (stride:(3,1))\n"
              "==APILog==\n"
              " API:" + call.str() + "\n"
              "  shape:(1,3) (stride:(3,1))\n");
}

}  // namespace
