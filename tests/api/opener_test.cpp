// Refusals of the description and weight openers, each with its status and
// detail, none of which leaves a builder or graph behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "model_util.h"
#include "api/model_stream.h"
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
#ifdef _WIN32
        {"description wide", [&](TOVRANetwork* n) { return tovraOpenStreamFileW(n, L"a"); }, -2, ""},
#else
        {"description wide", [&](TOVRANetwork* n) { return tovraOpenStreamFileW(n, L"a"); }, -15, "unimplemented"},
#endif
        {"description callback version", [&](TOVRANetwork* n) { return tovraOpenStreamEx(n, &f, partial, 2); }, -1,
         ""},
        {"description version 2", [&](TOVRANetwork* n) { return tovraOpenStreamEx(n, &f, countingCallbacks(), 2); },
         -3, "TVORA UNKNOWN VERSION:Invalid user file callback version."},
        {"weights is a directory", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, dir.path().c_str()); }, -2,
         ""},
        {"weights missing", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, missing.c_str()); }, -2, ""},
        {"weights empty file", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, empty.c_str()); }, -4, ""},
        {"weights null callbacks", [&](TOVRANetwork* n) { return tovraOpenWeightEx(n, &f, none, 1); }, -1, ""},
        {"weights version 0", [&](TOVRANetwork* n) { return tovraOpenWeightEx(n, &f, countingCallbacks(), 0); }, -3,
         "TVORA UNKNOWN VERSION:Invalid user file callback version."},
        {"weights null memory", [&](TOVRANetwork* n) { return tovraOpenWeightMem(n, nullptr, 4); }, -1, ""},
#ifdef _WIN32
        {"weights wide", [&](TOVRANetwork* n) { return tovraOpenWeightFileW(n, L"a"); }, -2, ""},
#else
        {"weights wide", [&](TOVRANetwork* n) { return tovraOpenWeightFileW(n, L"a"); }, -15, "unimplemented"},
#endif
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

// A key that cannot be used is refused before any file or size is looked at,
// by every opener that reads locally.
TEST(Openers, ShortKeyIsRefusedBeforeTheFileChecks) {
    tovra_test::TempDir dir;
    const std::string empty = dir.write("empty.onnx", "");
    const std::string missing = dir / "missing.onnx";
    struct Case {
        const char* name;
        std::function<int(TOVRANetwork*)> run;
    };
    const Case cases[] = {
        {"description missing", [&](TOVRANetwork* n) { return tovraOpenStreamFileA(n, missing.c_str()); }},
        {"description empty file", [&](TOVRANetwork* n) { return tovraOpenStreamFileA(n, empty.c_str()); }},
        {"description empty memory", [&](TOVRANetwork* n) { return tovraOpenStreamMem(n, "x", 0); }},
        {"weights missing", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, missing.c_str()); }},
        {"weights empty file", [&](TOVRANetwork* n) { return tovraOpenWeightFileA(n, empty.c_str()); }},
        {"weights empty memory", [&](TOVRANetwork* n) { return tovraOpenWeightMem(n, "x", 0); }},
    };
    for (const Case& c : cases) {
        Handle h;
        ASSERT_EQ(tovraSetEncryptionKey(h.net, std::string(127, 'A').c_str()), 0);
        EXPECT_EQ(c.run(h.net), -4) << c.name;
        EXPECT_STREQ(tovraGetErrorDetail(h.net), "Invalid encrypt key.") << c.name;
        EXPECT_FALSE(h.net->builder) << c.name;
    }
}

// The C-file callbacks the path-taking openers use.
TEST(DefaultFileCallbacks, FollowTheCallbackContracts) {
    tovra_test::TempDir dir;
    const std::string path = dir.write("ten.bin", "0123456789");
    EXPECT_EQ(tovra_default_callback_fopen_a(nullptr), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_a(dir.path().c_str()), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_a((dir / "missing").c_str()), nullptr);
#ifdef _WIN32
    // The wide open refuses directories and missing files like the narrow one.
    EXPECT_EQ(tovra_default_callback_fopen_w(nullptr), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_w(std::filesystem::u8path(dir.path()).wstring().c_str()), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_w(std::filesystem::u8path(dir / "missing").wstring().c_str()), nullptr);
    void* wide = tovra_default_callback_fopen_w(std::filesystem::u8path(path).wstring().c_str());
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(tovra_default_callback_fsize(wide), 10);
    EXPECT_EQ(tovra_default_callback_fclose(wide), 0);
#else
    // No wide paths here, whatever the argument.
    EXPECT_EQ(tovra_default_callback_fopen_w(nullptr), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_w(L"ten.bin"), nullptr);
    EXPECT_EQ(tovra_default_callback_fopen_w(path.c_str()), nullptr);
#endif

    void* file = tovra_default_callback_fopen_a(path.c_str());
    ASSERT_NE(file, nullptr);
    char bytes[8] = {};
    EXPECT_EQ(tovra_default_callback_fseek(file, 3), 0);
    EXPECT_EQ(tovra_default_callback_fsize(file), 10);
    EXPECT_EQ(tovra_default_callback_ftell(file), 3);
    // A read of nothing reads no item: a failure.
    EXPECT_EQ(tovra_default_callback_fread(bytes, 0, file), -1);
    EXPECT_EQ(tovra_default_callback_fread(bytes, 4, file), 0);
    EXPECT_EQ(std::string(bytes, 4), "3456");
    EXPECT_EQ(tovra_default_callback_ftell(file), 7);
    EXPECT_EQ(tovra_default_callback_fread(bytes, 4, file), -1);  // only 3 left
    EXPECT_EQ(tovra_default_callback_fclose(file), 0);
}

// A sparse file with one byte past 3 GiB: positions beyond 32 bits.
TEST(DefaultFileCallbacks, PositionsPast2GiB) {
    tovra_test::TempDir dir;
    const std::string path = dir / "large.bin";
    const long long last = (3ll << 30) + 5;
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(last);
        out.put('x');
        ASSERT_TRUE(out.good());
    }
    void* file = tovra_default_callback_fopen_a(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(tovra_default_callback_fsize(file), last + 1);
    EXPECT_EQ(tovra_default_callback_ftell(file), 0);
    EXPECT_EQ(tovra_default_callback_fseek(file, last), 0);
    EXPECT_EQ(tovra_default_callback_ftell(file), last);
    char byte = 0;
    EXPECT_EQ(tovra_default_callback_fread(&byte, 1, file), 0);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(tovra_default_callback_fclose(file), 0);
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
    const wchar_t lone[] = {static_cast<wchar_t>(0xD800), 0};
#ifdef _WIN32
    // A lone surrogate is a legal file name on Windows.
    EXPECT_EQ(tovraSetTemporaryCachePathW(lone), 0);
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
#else
    // A wide text that is no code point cannot name a directory.
    EXPECT_EQ(tovraSetTemporaryCachePathW(lone), -128);
#endif
}

}  // namespace
