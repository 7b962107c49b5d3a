// Whole models through the C interface: ONNX and Caffe activation networks
// opened from files, memory and callbacks, run against numpy's results; the
// packed-weight cache names; encrypted models; failed openings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "model_util.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph_parameter.h"
#include "util/crypto/container_writer.h"
#include "util/test_temp_dir.h"

namespace {

using namespace apitest;

// Runs the fixture input and compares with numpy's output; the bytes of
// dest past the output stay as they were.
void expectRunMatches(TOVRANetwork* net, const std::string& expectedName) {
    const std::vector<float> input = readFloats("input.bin");
    const std::vector<float> expected = readFloats(expectedName);
    ASSERT_EQ(input.size(), kElements);
    ASSERT_EQ(expected.size(), kElements);
    std::vector<float> dest(kElements + 16, -777.0f);
    ASSERT_EQ(tovraPredict(net, dest.data(), static_cast<unsigned>(dest.size() * 4), input.data(), kElements * 4), 0)
        << tovraGetErrorDetail(net);
    for (unsigned i = 0; i < kElements; ++i)
        ASSERT_NEAR(dest[i], expected[i], 2e-6f * std::fabs(expected[i]) + 1e-7f) << i;
    for (unsigned i = kElements; i < dest.size(); ++i) ASSERT_EQ(dest[i], -777.0f) << i;
}

void expectShapes(TOVRANetwork* net) {
    _TOVRAShape record{};
    unsigned dim = 0;
    unsigned sizes[5] = {9, 9, 9, 9, 9};
    using Record = int (*)(TOVRANetwork*, _TOVRAShape*, unsigned);
    using Dim = int (*)(TOVRANetwork*, unsigned*);
    using Array = int (*)(TOVRANetwork*, unsigned*, unsigned);
    const struct {
        const char* side;
        Record record;
        Dim dim;
        Array array;
    } sides[] = {{"input", tovraGetInputShape, tovraGetInputDim, tovraGetInputShapeND},
                 {"output", tovraGetOutputShape, tovraGetOutputDim, tovraGetOutputShapeND}};
    for (const auto& s : sides) {
        SCOPED_TRACE(s.side);
        ASSERT_EQ(s.record(net, &record, 1), 0);
        EXPECT_EQ(record.x, 8u);
        EXPECT_EQ(record.y, 8u);
        EXPECT_EQ(record.z, 3u);
        EXPECT_EQ(record.w, 1u);
        EXPECT_EQ(record.dim, 4u);
        ASSERT_EQ(s.dim(net, &dim), 0);
        EXPECT_EQ(dim, 4u);
        ASSERT_EQ(s.array(net, sizes, 4), 0);
        EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 5), (std::vector<unsigned>{1, 3, 8, 8, 9}));
        EXPECT_EQ(s.array(net, sizes, 3), -5);
    }
    unsigned blobIndex = 0;
    ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &blobIndex, 0), 0);
    ASSERT_EQ(tovraGetBlobShapeND(net, sizes, 4, blobIndex), 0);
    EXPECT_EQ(std::vector<unsigned>(sizes, sizes + 4), (std::vector<unsigned>{1, 3, 8, 8}));
}

TEST(EndToEnd, OnnxChainFromTheWeightFileAlone) {
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    {
        Handle h;
        ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("chain.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        expectShapes(h.net);
        float out[kElements];
        unsigned outputBlob = 0;
        ASSERT_EQ(tovraGetBlobIndexByOutputIndex(h.net, &outputBlob, 0), 0);
        // Nothing has been computed yet.
        EXPECT_EQ(tovraGetBlobData(h.net, out, sizeof out, outputBlob), -7);
        expectRunMatches(h.net, "chain_output.bin");
        ASSERT_EQ(tovraGetBlobData(h.net, out, sizeof out, outputBlob), 0);
        EXPECT_NEAR(out[5], readFloats("chain_output.bin")[5], 1e-6f);
    }
    EXPECT_EQ(tovraFinalize(), 0);
}

// An opened network holds its weights itself: overwriting the model file
// afterwards changes no later inference.
TEST(EndToEnd, OpenedNetworkNoLongerReadsTheModelFile) {
    tovra_test::TempDir tmp;
    const std::string model = readFile(fixture("chain.onnx"));
    const std::string path = tmp.write("chain.onnx", model);
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    Handle h;
    ASSERT_EQ(tovraOpenWeightFileA(h.net, path.c_str()), 0) << tovraGetErrorDetail(h.net);
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(model.size(), '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(file.good());
    }
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        expectRunMatches(h.net, "chain_output.bin");
    }
}

TEST(EndToEnd, EveryOpenerGivesTheSameNetwork) {
    const std::string onnx = readFile(fixture("chain.onnx"));
    const std::string prototxt = readFile(fixture("act.prototxt"));
    const std::string caffemodel = readFile(fixture("act.caffemodel"));
    struct Case {
        const char* name;
        const char* expected;
        std::function<void(TOVRANetwork*)> open;
    };
    const Case cases[] = {
        {"onnx memory", "chain_output.bin",
         [&](TOVRANetwork* net) {
             ASSERT_EQ(tovraOpenWeightMem(net, onnx.data(), static_cast<unsigned>(onnx.size())), 0);
         }},
        {"onnx callbacks", "chain_output.bin",
         [&](TOVRANetwork* net) {
             CountedFile f{onnx};
             ASSERT_EQ(tovraOpenWeightEx(net, &f, countingCallbacks(), 1), 0);
             expectCountedOnce(f);
         }},
        {"onnx text and memory", "chain_output.bin",
         [&](TOVRANetwork* net) {
             const std::string text = readFile(fixture("chain.onnxtxt"));
             ASSERT_EQ(tovraOpenStreamMem(net, text.data(), static_cast<unsigned>(text.size())), 0);
             ASSERT_EQ(tovraOpenWeightMem(net, onnx.data(), static_cast<unsigned>(onnx.size())), 0);
         }},
        {"caffe files", "act_output.bin",
         [&](TOVRANetwork* net) {
             ASSERT_EQ(tovraOpenStreamFileA(net, fixture("act.prototxt").c_str()), 0);
             ASSERT_EQ(tovraOpenWeightFileA(net, fixture("act.caffemodel").c_str()), 0);
         }},
        {"caffe memory", "act_output.bin",
         [&](TOVRANetwork* net) {
             ASSERT_EQ(tovraOpenStreamMem(net, prototxt.data(), static_cast<unsigned>(prototxt.size())), 0);
             ASSERT_EQ(tovraOpenWeightMem(net, caffemodel.data(), static_cast<unsigned>(caffemodel.size())), 0);
         }},
        {"caffe callbacks", "act_output.bin",
         [&](TOVRANetwork* net) {
             CountedFile description{prototxt}, weights{caffemodel};
             ASSERT_EQ(tovraOpenStreamFileEx(net, &description, countingCallbacks(), 1), 0);
             ASSERT_EQ(tovraOpenWeightFileEx(net, &weights, countingCallbacks(), 1), 0);
             expectCountedOnce(description);
             expectCountedOnce(weights);
         }},
    };
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        c.open(h.net);
        if (::testing::Test::HasFatalFailure()) return;
        expectShapes(h.net);
        expectRunMatches(h.net, c.expected);
    }
}

TEST(EndToEnd, CaffeScaleWithLearnedBlobsThenLrnAndSoftmax) {
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    Handle h;
    ASSERT_EQ(tovraOpenStreamFileA(h.net, fixture("norm.prototxt").c_str()), 0) << tovraGetErrorDetail(h.net);
    ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("norm.caffemodel").c_str()), 0) << tovraGetErrorDetail(h.net);
    expectRunMatches(h.net, "norm_output.bin");
}

TEST(Openers, DescriptionThenMissingWeightsKeepsTheBuilder) {
    Handle h;
    ASSERT_EQ(tovraOpenStreamFileA(h.net, fixture("act.prototxt").c_str()), 0);
    // The description answers the blob queries before the build.
    unsigned count = 0, index = 0, length = 0;
    ASSERT_EQ(tovraGetBlobCount(h.net, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(tovraGetBlobIndexByOutputIndex(h.net, &index, 0), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(tovraGetBlobIndexByOutputIndex(h.net, &index, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "Output index is out of range");
    EXPECT_EQ(tovraGetBlobNameLengthByIndex(h.net, 1, &length), 0);
    EXPECT_EQ(length, 2u);  // "s" and its NUL
    char name[2];
    EXPECT_EQ(tovraFindBlobNameByIndex(h.net, name, 1, 1), -5);
    ASSERT_EQ(tovraFindBlobNameByIndex(h.net, name, 2, 1), 0);
    EXPECT_STREQ(name, "s");
    EXPECT_EQ(tovraFindBlobIndexByName(h.net, &index, "data"), 0);
    EXPECT_EQ(index, 0u);

    EXPECT_EQ(tovraOpenWeightFileA(h.net, (kFixtures + "/nothing.caffemodel").c_str()), -2);
    EXPECT_TRUE(h.net->builder);
    ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("act.caffemodel").c_str()), 0) << tovraGetErrorDetail(h.net);
    EXPECT_FALSE(h.net->builder);
    EXPECT_EQ(tovraGetBlobIndexByOutputIndex(h.net, &index, 1), -1);
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "Output index is out of range.");
    expectRunMatches(h.net, "act_output.bin");

    // A description opened on the built handle takes the graph away.
    ASSERT_EQ(tovraOpenStreamFileA(h.net, fixture("act.prototxt").c_str()), 0);
    unsigned dim = 0;
    EXPECT_EQ(tovraGetInputDim(h.net, &dim), -7);
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "Graph is not initialized.");
}

TEST(Openers, FailedReopenLeavesTheBuiltHandleUsable) {
    Handle h;
    ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("chain.onnx").c_str()), 0);
    const std::string broken = readFile(fixture("bad_slope.onnx"));
    EXPECT_LT(tovraOpenWeightMem(h.net, broken.data(), static_cast<unsigned>(broken.size())), 0);
    unsigned count = 0;
    EXPECT_EQ(tovraGetBlobCount(h.net, &count), 0) << tovraGetErrorDetail(h.net);
    EXPECT_GT(count, 0u);
    expectRunMatches(h.net, "chain_output.bin");
}

TEST(PackedWeightCache, NamesFollowTheWholeWeightData) {
    tovra_test::TempDir dir;
    ASSERT_EQ(tovraSetTemporaryCachePathA(dir.path().c_str()), 0);
    for (const char* tag : {"a", "b"}) {
        SCOPED_TRACE(tag);
        const std::string name = readFile(fixture(std::string("frozen_") + tag + ".tpkb_name"));
        ASSERT_EQ(name.size(), 45u);
        Handle h;
        ASSERT_EQ(tovraSetMemoryMode(h.net, 16), 0);
        ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture(std::string("frozen_") + tag + ".onnx").c_str()), 0)
            << tovraGetErrorDetail(h.net);
        ASSERT_TRUE(h.net->graphParameter);
        EXPECT_EQ(h.net->graphParameter->packFilePath.value_or(""), dir / name);
        EXPECT_TRUE(std::ifstream(dir / name).good());
        expectRunMatches(h.net, std::string("frozen_") + tag + "_output.bin");
    }
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
}

TEST(ProtectedModel, EncryptedWeightsRunButHideTheirNames) {
    const std::string plain = readFile(fixture("chain.onnx"));
    const auto container =
        cryptotest::writeContainer(cryptotest::Bytes(plain.begin(), plain.end()), false, 5).bytes;
    tovra_test::TempDir dir;
    const std::string path = dir.write("chain.tvre", std::string(container.begin(), container.end()));
    struct Case {
        const char* name;
        std::function<int(TOVRANetwork*)> open;
    };
    const Case cases[] = {
        {"memory", [&](TOVRANetwork* n) {
             return tovraOpenWeightMem(n, container.data(), static_cast<unsigned>(container.size()));
         }},
        {"file", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, path.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(c.open(h.net), 0) << tovraGetErrorDetail(h.net);
        EXPECT_TRUE(h.net->protectedModel);
        unsigned length = 0;
        char name[16];
        EXPECT_EQ(tovraGetBlobNameLengthByIndex(h.net, 0, &length), -16);
        EXPECT_EQ(tovraFindBlobNameByIndex(h.net, name, sizeof name, 0), -16);
        EXPECT_EQ(tovraGetSummaryLength(h.net, &length), -16);
        EXPECT_EQ(tovraEnableDebugLog(h.net), -16);
        unsigned dim = 0;
        EXPECT_EQ(tovraGetBlobDim(h.net, &dim, 999), -1);
        EXPECT_STREQ(tovraGetErrorDetail(h.net), "");
        expectRunMatches(h.net, "chain_output.bin");
    }
}

}  // namespace
