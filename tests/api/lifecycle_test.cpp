// Environments, creation and destruction of handles and the release of the
// back-end modules, on a machine view without modules (only the plain CPU).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph_parameter.h"
#include "util/instance/tovra_instance.h"

namespace {

int liveHandles() { return tovra::TovraInstance::instance_count.load(); }

TEST(Environments, CountAndRecordsOfTheList) {
    EXPECT_EQ(tovraGetEnvironmentCount(nullptr), -1);
    int count = 0;
    ASSERT_EQ(tovraGetEnvironmentCount(&count), 0);
    ASSERT_GE(count, 1);

    _TOVRAEnvironment* v1 = nullptr;
    _TOVRAEnvironment* v2 = nullptr;
    ASSERT_EQ(tovraGetEnvironment(&v1, 0, 1), 0);
    ASSERT_EQ(tovraGetEnvironment(&v2, 0, 2), 0);
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(v1->id, 0);
    EXPECT_STREQ(v1->name, "CPU");

    struct Case {
        unsigned index;
        unsigned version;
        int status;
    };
    const unsigned end = static_cast<unsigned>(count);
    const Case cases[] = {
        {end, 1, -1},  // one past the list
        {end, 0, -3},  // the version is looked at before the index
        {0, 3, -3},
        {0, 0, -3},
    };
    for (const Case& c : cases) {
        _TOVRAEnvironment* env = nullptr;
        EXPECT_EQ(tovraGetEnvironment(&env, c.index, c.version), c.status) << c.index << "/" << c.version;
        EXPECT_EQ(env, nullptr);
    }
    EXPECT_EQ(tovraGetEnvironment(nullptr, 0, 1), -1);
}

TEST(Create, RefusesBadIdsAndThreadCountsWithoutLeavingAHandle) {
    int count = 0;
    ASSERT_EQ(tovraGetEnvironmentCount(&count), 0);
    EXPECT_EQ(tovraCreate(nullptr, 0, 1), -1);
    struct Case {
        int env;
        int threads;
    };
    // 65536 and count + 65536 would wrap onto the CPU in 16 bits.
    const Case cases[] = {{-2, 1},      {count, 1}, {65536, 1}, {count + 65536, 1},
                          {-65537, 1}, {0, 33},    {0, -1},    {-1, 100}};
    const int before = liveHandles();
    for (const Case& c : cases) {
        TOVRANetwork* net = reinterpret_cast<TOVRANetwork*>(std::uintptr_t{0x10});
        EXPECT_EQ(tovraCreate(&net, c.env, c.threads), -1) << c.env << "/" << c.threads;
        EXPECT_EQ(net, nullptr);
        EXPECT_EQ(liveHandles(), before);
    }
}

TEST(Create, DefaultAndExplicitIdsAndThreadCounts) {
    struct Case {
        int env;
        int threads;
    };
    const Case cases[] = {{-1, 4}, {0, 0}, {0, 1}, {0, 32}};
    for (const Case& c : cases) {
        TOVRANetwork* net = nullptr;
        ASSERT_EQ(tovraCreate(&net, c.env, c.threads), 0) << c.env << "/" << c.threads;
        ASSERT_NE(net, nullptr);
        _TOVRAEnvironment* env = nullptr;
        ASSERT_EQ(tovraGetSelectedEnvironment(net, &env, 1), 0);
        // Without a BLAS module the default is the plain CPU.
        EXPECT_EQ(env->id, 0);
        tovraDestroy(net);
    }
}

TEST(Finalize, RefusedWhileAHandleLives) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, -1, 4), 0);
    const int live = liveHandles();
    EXPECT_GE(live, 1);
    EXPECT_EQ(tovraFinalize(), -7);
    tovraDestroy(net);
    EXPECT_EQ(liveHandles(), live - 1);
    EXPECT_EQ(tovraFinalize(), 0);
    EXPECT_EQ(tovraFinalize(), 0);
    tovraDestroy(nullptr);
    EXPECT_EQ(liveHandles(), live - 1);
}

TEST(GraphicsInterop, NullDescriptorAndUnknownBackend) {
    TOVRAGraphicsInteropDesc desc{21, nullptr};
    const int before = liveHandles();
    EXPECT_EQ(tovraCreateWithGraphicsInterop(nullptr, &desc, 0), -1);
    TOVRANetwork* net = reinterpret_cast<TOVRANetwork*>(std::uintptr_t{0x10});
    EXPECT_EQ(tovraCreateWithGraphicsInterop(&net, nullptr, 0), -1);
    EXPECT_EQ(net, nullptr);
    net = reinterpret_cast<TOVRANetwork*>(std::uintptr_t{0x10});
    EXPECT_EQ(tovraCreateWithGraphicsInterop(&net, &desc, 7), -12);
    EXPECT_EQ(net, nullptr);
    EXPECT_EQ(liveHandles(), before);
}

TEST(SelectedEnvironment, VersionsNullAndTheLogLines) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 1), 0);
    ASSERT_EQ(tovraEnableDebugLog(net), 0);
    _TOVRAEnvironment* env = nullptr;
    EXPECT_EQ(tovraGetSelectedEnvironment(nullptr, &env, 1), -1);
    EXPECT_EQ(tovraGetSelectedEnvironment(net, nullptr, 1), -1);
    EXPECT_EQ(tovraGetSelectedEnvironment(net, &env, 0), -3);
    EXPECT_EQ(tovraGetSelectedEnvironment(net, &env, 3), -3);
    // These failures build no detail.
    EXPECT_STREQ(tovraGetErrorDetail(net), "");
    ASSERT_EQ(tovraGetSelectedEnvironment(net, &env, 2), 0);
    EXPECT_EQ(env->id, 0);

    // The log now holds the five calls and the result lines of the last one;
    // a failure shows them in its detail.
    std::ostringstream envArg;
    envArg << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(&env);
    _TOVRAShape shape{};
    std::ostringstream shapeArg;
    shapeArg << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(&shape);
    EXPECT_EQ(tovraGetInputShape(net, &shape, 1), -7);
    const std::string call = "tovraGetInputShape(shape:" + shapeArg.str() + " version:1)";
    EXPECT_EQ(std::string(tovraGetErrorDetail(net)),
              "ErrorCode:-7(invalid state.)\n"
              "Last Called API:" + call + "\n"
              "==ErrorDetail==\n"
              "Graph is not initialized.\n"
              "==ENV==\n"
              " name:CPU\n"
              " type:0\n"
              " backend:0\n"
              " prors:0x0\n"
              "==APILog==\n"
              " API:tovraGetSelectedEnvironment(env:0x0 version:1)\n"
              " API:tovraGetSelectedEnvironment(env:" + envArg.str() + " version:0)\n"
              " API:tovraGetSelectedEnvironment(env:" + envArg.str() + " version:3)\n"
              " API:tovraGetSelectedEnvironment(env:" + envArg.str() + " version:2)\n"
              "  name:CPU\n"
              "  id:0\n"
              "  type:0\n"
              "  backend:0\n"
              "  prors:0x0\n"
              " API:" + call + "\n");
    tovraDestroy(net);
}

TEST(Settings, BuildOptionsOnAnUnbuiltHandle) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 1), 0);
    struct Case {
        unsigned mode;
        bool constants, inputConstants, dead, reuse, mmap;
    };
    const Case cases[] = {
        {0, false, false, false, false, false}, {1, true, false, false, false, false},
        {2, true, true, false, false, false},   {4, false, false, true, false, false},
        {8, false, false, false, true, false},  {16, false, false, false, false, true},
        {31, true, true, true, true, true},     {32, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tovraSetMemoryMode(net, c.mode), 0) << c.mode;
        ASSERT_TRUE(net->graphParameter);
        EXPECT_EQ(net->graphParameter->releaseFoldedInputs, c.constants) << c.mode;
        EXPECT_EQ(net->graphParameter->removeInputInitializers, c.inputConstants) << c.mode;
        EXPECT_EQ(net->graphParameter->releaseIntermediateBlobs, c.dead) << c.mode;
        EXPECT_EQ(net->graphParameter->reuseIntermediateBuffers, c.reuse) << c.mode;
        EXPECT_EQ(net->mmapWeights, c.mmap) << c.mode;
    }
    EXPECT_EQ(tovraSetMemoryMode(nullptr, 1), -1);

    EXPECT_FALSE(net->instance->isLayerFusionDisabled());
    EXPECT_EQ(tovraDisableLayerFusion(net), 0);
    EXPECT_TRUE(net->instance->isLayerFusionDisabled());
    EXPECT_EQ(tovraEnablePrintMemoryUsage(net), 0);
    EXPECT_TRUE(net->graphParameter->printMemoryUsage);

    // Run options need the built graph.
    EXPECT_EQ(tovraSetProfileMode(net, 1), -7);
    EXPECT_STREQ(tovraGetErrorDetail(net), "Graph is not initialized.");
    EXPECT_EQ(tovraSetProfileMode(net, 2), -7);
    tovraDestroy(net);
}

}  // namespace
