// Blob queries and input setting on a built handle: y = a + b + bias.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../core/graph/test_graph.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph_parameter.h"
#include "util/api_logger.h"
#include "util/instance/tovra_instance.h"

namespace {

using tovra::TensorUtil::Shape;

struct TwoInputHandle {
    explicit TwoInputHandle(const Shape& shape = Shape({1, 3}), float bias = 0.0f) {
        instance = tovra::TovraInstance::create();
        maker.instance = instance;
        maker.input("a", shape);
        maker.input("b", shape);
        maker.add("add", {"a", "b"}, {"y"}, std::make_shared<tovra::test::AddLayer>(bias));
        maker.output("y");
        net.instance = instance;
        net.graph.reset(maker.build().release());
        net.graph->updateShape(true);  // as the builder leaves a graph
    }
    std::shared_ptr<tovra::TovraInstance> instance;
    tovra::test::GraphMaker maker;
    TOVRANetwork net;
};

TEST(BlobQueries, CountsIndexesAndNamesFollowTheGraph) {
    TwoInputHandle h;
    unsigned n = 0;
    EXPECT_EQ(tovraGetBlobCount(&h.net, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tovraGetInputBlobCount(&h.net, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(tovraGetOutputBlobCount(&h.net, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tovraFindBlobIndexByName(&h.net, &n, "y"), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(tovraFindBlobIndexByName(&h.net, &n, "z"), -12);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "not found blob name:z");
    EXPECT_EQ(tovraGetBlobIndexByInputIndex(&h.net, &n, 1), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tovraGetBlobIndexByOutputIndex(&h.net, &n, 0), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(tovraGetBlobIndexByOutputIndex(&h.net, &n, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Output index is out of range.");

    EXPECT_EQ(tovraGetBlobNameLengthByIndex(&h.net, 2, &n), 0);
    EXPECT_EQ(n, 2u);  // the NUL counts
    char name[3] = {'#', '#', '#'};
    EXPECT_EQ(tovraFindBlobNameByIndex(&h.net, name, 1, 2), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(tovraFindBlobNameByIndex(&h.net, name, 2, 2), 0);
    EXPECT_STREQ(name, "y");
    EXPECT_EQ(tovraFindBlobNameByIndex(&h.net, name, 3, 3), -12);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Blob index not found: 3");

    // Null out-pointers are refused without a detail.
    EXPECT_EQ(tovraGetBlobCount(&h.net, nullptr), -1);
    EXPECT_EQ(tovraGetBlobDataType(&h.net, nullptr, 0), -1);
    EXPECT_EQ(tovraFindBlobIndexByName(&h.net, &n, nullptr), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");

    int type = -1;
    EXPECT_EQ(tovraGetBlobDataType(&h.net, &type, 2), 0);
    EXPECT_EQ(type, 1);
}

TEST(BlobQueries, AHandleWithoutGraphIsRefusedEverywhere) {
    TOVRANetwork net;
    unsigned n = 0;
    EXPECT_EQ(tovraGetBlobCount(&net, &n), -7);
    EXPECT_STREQ(tovraGetErrorDetail(&net), "Graph is not initialized.");
    EXPECT_EQ(tovraGetBlobShapeND(&net, &n, 1, 0), -7);
    float data = 0;
    EXPECT_EQ(tovraGetBlobData(&net, &data, 4, 0), -7);
    EXPECT_EQ(tovraSetInputBlobData(&net, &data, 4, 0), -7);
    float* buffer = nullptr;
    EXPECT_EQ(tovraRefInputBlobBuffer(&net, &buffer, nullptr, 0), -7);
}

TEST(BlobQueries, ProtectedModelHidesNames) {
    TwoInputHandle h;
    h.net.protectedModel = true;
    unsigned n = 0;
    char name[8];
    EXPECT_EQ(tovraGetBlobNameLengthByIndex(&h.net, 0, &n), -16);
    EXPECT_EQ(tovraFindBlobNameByIndex(&h.net, name, sizeof name, 0), -16);
}

TEST(BlobQueries, ShapesOfEveryBlob) {
    TwoInputHandle h(Shape({2, 3, 4, 5, 6}));
    _TOVRAShape record{};
    EXPECT_EQ(tovraGetBlobShape(&h.net, &record, 2, 1), -23);
    EXPECT_EQ(record.w, 6u);
    EXPECT_EQ(record.x, 6u);
    EXPECT_EQ(tovraGetBlobShape(&h.net, &record, 2, 2), -3);
    unsigned dim = 0;
    EXPECT_EQ(tovraGetBlobDim(&h.net, &dim, 1), 0);
    EXPECT_EQ(dim, 5u);
    unsigned sizes[5] = {};
    EXPECT_EQ(tovraGetBlobShapeND(&h.net, sizes, 4, 2), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected dim size was passed.");
    EXPECT_EQ(tovraGetBlobShapeND(&h.net, sizes, 5, 2), 0);
    EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 5), (std::vector<unsigned>{2, 3, 4, 5, 6}));
    EXPECT_EQ(tovraGetBlobDim(&h.net, &dim, 3), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Blob index is out of range.");
}

TEST(Inputs, SetDataRunAndReadBack) {
    TwoInputHandle h(Shape({1, 3}), 0.25f);
    const float a[4] = {1, 2, 3, 99};
    const float b[3] = {10, 20, 30};
    EXPECT_EQ(tovraSetInputBlobData(&h.net, a, 11, 0), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected src size was passed.");
    EXPECT_EQ(tovraSetInputBlobData(&h.net, a, 12, 2), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "This blob is not Input Layer");
    EXPECT_EQ(tovraSetInputBlobData(&h.net, a, sizeof a, 0), 0);
    EXPECT_EQ(tovraSetInputBlobData(&h.net, b, sizeof b, 1), 0);

    float out[4] = {0, 0, 0, -1};
    EXPECT_EQ(tovraGetBlobData(&h.net, out, sizeof out, 2), -7);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");
    ASSERT_EQ(tovraUpdate(&h.net), 0);
    EXPECT_EQ(tovraGetBlobData(&h.net, out, 11, 2), -5);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Unexpected data length.");
    EXPECT_EQ(tovraGetBlobData(&h.net, out, sizeof out, 2), 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{11.25f, 22.25f, 33.25f, -1}));

    // Writing through the input's own storage feeds the next run.
    float* input = nullptr;
    unsigned bytes = 0;
    ASSERT_EQ(tovraRefInputBlobBuffer(&h.net, &input, &bytes, 1), 0);
    EXPECT_EQ(bytes, 12u);
    input[0] = 100;
    ASSERT_EQ(tovraRefInputBlobBuffer(&h.net, &input, nullptr, 1), 0);
    ASSERT_EQ(tovraUpdate(&h.net), 0);
    float* output = nullptr;
    ASSERT_EQ(tovraRefOutputBlobBuffer(&h.net, &output, &bytes, 0), 0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(output[0], 101.25f);
    EXPECT_EQ(tovraRefOutputBlobBuffer(&h.net, &output, &bytes, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Output index is out of range.");

    const unsigned two[2] = {2, 3};
    EXPECT_EQ(tovraSetInputBlobShapeND(&h.net, two, 2, 0), 0);
    EXPECT_EQ(tovraSetInputBlobShapeND(&h.net, two, 2, 1), 0);
    _TOVRAShape record{};
    EXPECT_EQ(tovraGetOutputShape(&h.net, &record, 1), 0);
    EXPECT_EQ(record.y, 2u);
    const _TOVRAShape three{3, 1, 0, 0, 2};
    EXPECT_EQ(tovraSetInputBlobShape(&h.net, &three, 0, 2), -3);
    EXPECT_EQ(tovraSetInputBlobShape(&h.net, &three, 0, 1), 0);
}

TEST(Inputs, CopyBlobDataChainsTwoHandles) {
    TwoInputHandle first(Shape({1, 3}), 1.0f);
    TwoInputHandle second(Shape({1, 3}), 0.0f);
    TwoInputHandle other(Shape({3, 1}), 0.0f);
    const float a[3] = {1, 2, 3};
    const float zero[3] = {0, 0, 0};
    ASSERT_EQ(tovraSetInputBlobData(&first.net, a, 12, 0), 0);
    ASSERT_EQ(tovraSetInputBlobData(&first.net, zero, 12, 1), 0);
    ASSERT_EQ(tovraUpdate(&first.net), 0);

    EXPECT_EQ(tovraCopyBlobData(&other.net, 0, &first.net, 2), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&other.net), "Unexpected tensor shape.");
    EXPECT_EQ(tovraCopyBlobData(&second.net, 0, nullptr, 2), -1);
    TOVRANetwork empty;
    EXPECT_EQ(tovraCopyBlobData(&second.net, 0, &empty, 2), -7);
    EXPECT_STREQ(tovraGetErrorDetail(&second.net), "Graph is not initialized.");

    ASSERT_EQ(tovraCopyBlobData(&second.net, 0, &first.net, 2), 0);
    ASSERT_EQ(tovraSetInputBlobData(&second.net, zero, 12, 1), 0);
    ASSERT_EQ(tovraUpdate(&second.net), 0);
    float out[3] = {};
    ASSERT_EQ(tovraGetBlobData(&second.net, out, sizeof out, 2), 0);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2, 3, 4}));
}

}  // namespace

namespace {

TEST(Settings, SummaryFitsItsLengthAndLogsTheBlobCount) {
    TwoInputHandle h;
    ASSERT_EQ(tovraEnableDebugLog(&h.net), 0);
    unsigned length = 0;
    ASSERT_EQ(tovraGetSummaryLength(&h.net, &length), 0);
    ASSERT_GT(length, 1u);
    std::vector<char> text(length, '#');
    EXPECT_EQ(tovraSummary(&h.net, text.data(), length - 1), -5);
    EXPECT_EQ(text[0], '#');
    ASSERT_EQ(tovraSummary(&h.net, text.data(), length), 0);
    EXPECT_EQ(std::strlen(text.data()), length - 1u);
    // Each summary writes its own record, then the blob count's record and result.
    std::istringstream log(h.net.apiLogger->buildSummary("", ""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line.substr(0, line.find('(')));
    EXPECT_EQ(lines, (std::vector<std::string>{"API:tovraGetSummaryLength", " buffer_size:" + std::to_string(length),
                                                "API:tovraSummary", "API:tovraGetBlobCount", " blob_count:3",
                                                "API:tovraSummary", "API:tovraGetBlobCount", " blob_count:3"}));

    TOVRANetwork unbuilt;
    EXPECT_EQ(tovraGetSummaryLength(&unbuilt, &length), -7);
    h.net.protectedModel = true;
    EXPECT_EQ(tovraGetSummaryLength(&h.net, &length), -16);
    EXPECT_EQ(tovraSummary(&h.net, text.data(), length), -16);
}

TEST(Settings, BuildOptionsAreRefusedOnABuiltHandle) {
    TwoInputHandle h;
    EXPECT_EQ(tovraEnablePrintMemoryUsage(&h.net), -7);
    TOVRANetwork unbuilt;
    EXPECT_EQ(tovraEnablePrintMemoryUsage(&unbuilt), 0);
    ASSERT_TRUE(unbuilt.graphParameter);
    EXPECT_TRUE(unbuilt.graphParameter->printMemoryUsage);
    EXPECT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(&unbuilt, nullptr), -1);
    EXPECT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(&unbuilt, "conv"), 0);
    EXPECT_EQ(unbuilt.graphParameter->forceCpuLayerPrefix, "conv");
    EXPECT_EQ(tovraSetForceCpuExcecutionLayersFwdMatching(&h.net, "ad"), 0);

    // Memory mode and fusion are build options too; they change nothing now.
    EXPECT_EQ(tovraSetMemoryMode(&h.net, 16), -7);
    EXPECT_FALSE(h.net.mmapWeights);
    EXPECT_EQ(tovraDisableLayerFusion(&h.net), -7);
    EXPECT_FALSE(h.net.instance->isLayerFusionDisabled());
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "");
    // Profiling is a run option of the built graph.
    EXPECT_EQ(tovraSetProfileMode(&h.net, 2), -1);
    EXPECT_STREQ(tovraGetErrorDetail(&h.net), "Invalid profile mode was passed.");
    EXPECT_EQ(tovraSetProfileMode(&h.net, 1), 0);
    EXPECT_EQ(tovraSetProfileMode(&h.net, 0), 0);
}

}  // namespace
