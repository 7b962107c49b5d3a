// Refusals of the description and weight openers, each with its status and
// detail, none of which leaves a builder or graph behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model_util.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "util/test_temp_dir.h"

namespace {

using namespace apitest;

TEST(Openers, FailuresAndTheirDetail) {
    tovra_test::TempDir dir;
    const std::string empty = dir.write("empty.onnx", "");
    const std::string missing = dir / "missing.onnx";
    _tovraFileCallback none{};
    _tovraFileCallback partial = countingCallbacks();
    partial.fsize = nullptr;
    CountedFile f{readFile(fixture("chain.onnx"))};
    struct Case {
        const char* name;
        std::function<int(TOVRANetwork*)> run;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"description is a directory", [&](TOVRANetwork* n) { return tovraOpenStreamFileA(n, dir.path().c_str()); },
         -2, ""},
        {"description missing", [&](TOVRANetwork* n) { return tovraOpenStreamFileA(n, missing.c_str()); }, -2, ""},
        {"description null", [&](TOVRANetwork* n) { return tovraOpenStreamFileA(n, nullptr); }, -1, ""},
        {"description empty memory", [&](TOVRANetwork* n) { return tovraOpenStreamMem(n, "x", 0); }, -4,
         "The empty file was passed."},
        {"description wide", [&](TOVRANetwork* n) { return tovraOpenStreamFileW(n, L"a"); }, -15, "unimplemented"},
        {"description callback version", [&](TOVRANetwork* n) { return tovraOpenStreamEx(n, &f, partial, 2); }, -1,
         ""},
        {"description version 2", [&](TOVRANetwork* n) { return tovraOpenStreamEx(n, &f, countingCallbacks(), 2); },
         -3, "TVORA UNKNOWN VERSION:Invalid user file callback version."},
        {"weights missing", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, missing.c_str()); }, -2, ""},
        {"weights empty file", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, empty.c_str()); }, -4, ""},
        {"weights null callbacks", [&](TOVRANetwork* n) { return tovraOpenWeightEx(n, &f, none, 1); }, -1, ""},
        {"weights version 0", [&](TOVRANetwork* n) { return tovraOpenWeightEx(n, &f, countingCallbacks(), 0); }, -3,
         "TVORA UNKNOWN VERSION:Invalid user file callback version."},
        {"weights null memory", [&](TOVRANetwork* n) { return tovraOpenWeightMem(n, nullptr, 4); }, -1, ""},
        {"weights wide", [&](TOVRANetwork* n) { return tovraOpenWeightFileW(n, L"a"); }, -15, "unimplemented"},
    };
    for (const Case& c : cases) {
        Handle h;
        EXPECT_EQ(c.run(h.net), c.status) << c.name;
        EXPECT_STREQ(tovraGetErrorDetail(h.net), c.detail) << c.name;
        EXPECT_FALSE(h.net->builder) << c.name;
        EXPECT_FALSE(h.net->graph) << c.name;
    }
}

TEST(Openers, ShortKeyFailsAtTheNextOpenAndKeepsTheDetail) {
    Handle h;
    EXPECT_EQ(tovraOpenStreamFileA(h.net, nullptr), -1);
    EXPECT_EQ(tovraGetInputDim(h.net, nullptr), -1);
    unsigned dim = 0;
    EXPECT_EQ(tovraGetInputDim(h.net, &dim), -7);
    EXPECT_EQ(tovraSetEncryptionKey(h.net, nullptr), -1);
    EXPECT_EQ(tovraSetEncryptionKey(h.net, std::string(127, 'A').c_str()), 0);
    // Setting the key leaves the detail of the failure before it.
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "Graph is not initialized.");
    EXPECT_EQ(tovraOpenWeightFileA(h.net, fixture("chain.onnx").c_str()), -4);
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "Invalid encrypt key.");
}

TEST(PackedWeightCache, MemoryMappedWeightsNeedACacheDirectory) {
    // An empty text names no directory, as if none was ever set.
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    EXPECT_EQ(tovraSetTemporaryCachePathA(nullptr), -1);
    EXPECT_EQ(tovraSetTemporaryCachePathW(nullptr), -1);
    const std::string onnx = readFile(fixture("chain.onnx"));
    Handle h;
    ASSERT_EQ(tovraSetMemoryMode(h.net, 16), 0);
    EXPECT_EQ(tovraOpenWeightFileA(h.net, fixture("chain.onnx").c_str()), -7);
    EXPECT_STREQ(tovraGetErrorDetail(h.net), "cannnot mmap with temporaryCachePath");
    EXPECT_EQ(tovraOpenWeightMem(h.net, onnx.data(), static_cast<unsigned>(onnx.size())), -7);
    EXPECT_FALSE(h.net->graph);
    // A wide text that is no code point cannot name a directory.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(tovraSetTemporaryCachePathW(bad), -128);
}

}  // namespace
