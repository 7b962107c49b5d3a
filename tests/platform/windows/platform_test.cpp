// The Windows forms of the core: the DLL's folder, the processor records,
// the wide recursive mkdir, UTF-16 names in the core's UTF-8, external-data
// locations, wide model and cache paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <direct.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/cache_path.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "platform/windows/module_dir.h"
#include "platform/windows/processor_records.h"
#include "platform/windows/wide_path.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/module/module_loader.h"
#include "util/path_util.h"
#include "util/test_temp_dir.h"

namespace {

namespace win = tovra::platform::windows;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- ModuleDir

TEST(ModuleFolder, UpToAndIncludingTheLastBackslash) {
    // The name is 3 + 1500 + 10 = 1513 characters, far beyond MAX_PATH. The last case cuts 9 of
    // them, the length of "tovra.dll", so its expected folder is 1504 characters long and still
    // ends in the backslash.
    const std::wstring longName = L"C:\\" + std::wstring(1500, L'a') + L"\\tovra.dll";
    const struct {
        std::wstring file;
        std::wstring folder;
    } cases[] = {
        {L"C:\\app\\tovra.dll", L"C:\\app\\"},
        {L"\\\\host\\share\\bin\\tovra.dll", L"\\\\host\\share\\bin\\"},
        {L"C:/app/lib/tovra.dll", L""},  // a forward slash is no separator
        {L"C:/app\\lib/tovra.dll", L"C:/app\\"},
        {L"tovra.dll", L""},
        {longName, longName.substr(0, longName.size() - 9)},
    };
    for (const auto& c : cases) EXPECT_EQ(win::moduleFolder(c.file), c.folder);
}

// A GetModuleFileNameW that holds a name of fileLength characters and
// reports an insufficient buffer as the system does; calls are recorded.
struct FakeModuleFile {
    // The state is static because get and lastError are handed over as plain functions with no
    // object behind them. It therefore carries over from test to test, and each test sets
    // fileLength before its first call. A length of 0 stands for a call that fails.
    static inline size_t fileLength = 0;
    static inline DWORD error = 0;
    static inline std::vector<DWORD> sizes;
    static DWORD get(HMODULE, LPWSTR buffer, DWORD size) {
        sizes.push_back(size);
        if (fileLength == 0) {
            error = ERROR_MOD_NOT_FOUND;
            return 0;
        }
        // The prefix takes 3 characters and "\\tovra.dll" 10, so the filler of fileLength - 13
        // brings the name to exactly fileLength. Any nonzero length must be at least 13, because
        // the subtraction is unsigned.
        const std::wstring name = L"C:\\" + std::wstring(fileLength - 13, L'x') + L"\\tovra.dll";
        const size_t n = std::min<size_t>(name.size(), size);
        std::wmemcpy(buffer, name.data(), n);
        // This also holds for a name exactly as long as the buffer, since the terminator then has
        // no room. With 1024 characters and a size of 1024 the last one is overwritten by the
        // null, leaving 1023, and the return value equals the size. The caller can tell a cut name
        // only by that value and the error.
        if (n == size) {
            buffer[size - 1] = L'\0';
            error = ERROR_INSUFFICIENT_BUFFER;
            return size;
        }
        buffer[n] = L'\0';
        error = ERROR_SUCCESS;
        return static_cast<DWORD>(n);
    }
    static DWORD lastError() { return error; }
};

TEST(ModuleFileName, BufferDoublesUntilTheNameFits) {
    const struct {
        size_t length;
        std::vector<DWORD> sizes;
    } cases[] = {
        {40, {1024}},
        {1500, {1024, 2048}},
        {1024, {1024, 2048}},  // exactly full: the system cannot tell it fits
        {3000, {1024, 2048, 4096}},
    };
    for (const auto& c : cases) {
        FakeModuleFile::fileLength = c.length;
        // The recorder is shared by all cases, so without this the sizes of one case would be
        // counted into the next.
        FakeModuleFile::sizes.clear();
        std::wstring name;
        std::string error;
        ASSERT_TRUE(win::moduleFileName(nullptr, name, error, FakeModuleFile::get, FakeModuleFile::lastError));
        EXPECT_EQ(FakeModuleFile::sizes, c.sizes) << c.length;
        // The length shows that the result was trimmed to the returned count and not left at the
        // buffer's size. For 1500 characters the buffer that fits has 2048.
        EXPECT_EQ(name.size(), c.length);
        EXPECT_EQ(name.substr(name.size() - 10), L"\\tovra.dll");
        EXPECT_TRUE(error.empty());
    }
}

TEST(ModuleFileName, FailureGivesTheMessageAndNoFolder) {
    FakeModuleFile::fileLength = 0;
    std::wstring dir;
    std::string error;
    EXPECT_FALSE(win::attachModule(nullptr, DLL_PROCESS_ATTACH, dir, error, FakeModuleFile::get,
                                   FakeModuleFile::lastError));
    // The number is ERROR_MOD_NOT_FOUND, which the fake set when it returned 0. It shows that the
    // message takes its code from the lastError function passed in.
    EXPECT_EQ(error, "Cannot get path of tovra module. ERROR:126");
    EXPECT_TRUE(dir.empty());
}

TEST(ModuleFileName, OnlyTheFirstProcessAttachSetsTheFolder) {
    FakeModuleFile::fileLength = 40;
    std::wstring dir;
    std::string error;
    // These reasons come first, while dir is still empty, so a folder written by any of them would
    // show. They must also return true, as they have nothing that could fail.
    for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
        EXPECT_TRUE(win::attachModule(nullptr, reason, dir, error, FakeModuleFile::get, FakeModuleFile::lastError));
        EXPECT_TRUE(dir.empty()) << reason;
    }
    ASSERT_TRUE(win::attachModule(nullptr, DLL_PROCESS_ATTACH, dir, error, FakeModuleFile::get,
                                  FakeModuleFile::lastError));
    const std::wstring first = dir;
    EXPECT_EQ(first.size(), 31u);  // "C:\\", 27 characters, the backslash
    EXPECT_EQ(first.back(), L'\\');
    // The fake now reports another name, so a second lookup that overwrote dir would be seen: the
    // folder would have 91 characters in place of 31.
    FakeModuleFile::fileLength = 100;
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        EXPECT_TRUE(win::attachModule(nullptr, reason, dir, error, FakeModuleFile::get, FakeModuleFile::lastError));
        EXPECT_EQ(dir, first) << reason;
    }
}

TEST(ModuleFileName, StaticCoreHasNoFolder) { EXPECT_TRUE(tovra::Util::ModuleHelper::ModuleDir.empty()); }

// ---------------------------------------------------------- Physical cores

SYSTEM_LOGICAL_PROCESSOR_INFORMATION record(LOGICAL_PROCESSOR_RELATIONSHIP relation, ULONG_PTR mask = 1) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
    r.Relationship = relation;
    r.ProcessorMask = mask;
    return r;
}

TEST(PhysicalCores, OnePerCoreRecordCappedAtTheThreads) {
    // The mask has two bits set, yet the record counts as one core. Four such records give 4 in
    // the first case, where adding up mask bits would give 8. The package and cache records beside
    // them must add nothing.
    const auto core = record(RelationProcessorCore, 3);  // two threads
    const auto package = record(RelationProcessorPackage, 0xff);
    const auto cache = record(RelationCache, 0xff);
    const struct {
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
        unsigned threads;
        int cores;
    } cases[] = {
        {{package, core, core, core, core, cache}, 8, 4},
        {{core, core, core, core}, 4, 4},
        {{core, core, core, core}, 2, 2},  // capped
        {{package, cache}, 8, 0},
        {{}, 8, 0},  // the call failed
    };
    for (const auto& c : cases) EXPECT_EQ(win::countPhysicalCores(c.records, c.threads), c.cores);
}

TEST(PhysicalCores, LiveCountWithinTheHardwareThreads) {
    const unsigned threads = std::thread::hardware_concurrency();
    const int cores = win::countPhysicalCores(win::logicalProcessorRecords(), threads);
    EXPECT_GE(cores, 1);
    EXPECT_LE(static_cast<unsigned>(cores), threads);
}

TEST(CacheSizes, FirstDataOrUnifiedRecordOfEachLevel) {
    // Starts from a plain cache record and fills in just the three fields that tell caches apart
    // here: level, type and size.
    const auto cache = [](BYTE level, PROCESSOR_CACHE_TYPE type, DWORD size) {
        auto r = record(RelationCache);
        r.Cache.Level = level;
        r.Cache.Type = type;
        r.Cache.Size = size;
        return r;
    };
    // The order of the level 1 records matters. The instruction cache stands first and must be
    // passed over for its type, then 49152 is taken. The later data record of size 1 would show
    // through if the last record won, or if sizes were added up to 49153.
    const auto sizes = win::cacheSizes({record(RelationProcessorCore), cache(1, CacheInstruction, 32768),
                                        cache(1, CacheData, 49152), cache(1, CacheData, 1), cache(2, CacheUnified, 1 << 20),
                                        cache(3, CacheUnified, 24 << 20)});
    EXPECT_EQ(sizes.l1d, 49152);
    EXPECT_EQ(sizes.l2, 1 << 20);
    EXPECT_EQ(sizes.l3, 24 << 20);
    const auto none = win::cacheSizes({});
    EXPECT_EQ(none.l1d + none.l2 + none.l3, 0);
}

// ------------------------------------------------------ Wide recursive mkdir

// Relative paths below a fresh working folder.
class WideMkdir : public ::testing::Test {
protected:
    void SetUp() override {
        // The old folder is saved before the change, as TearDown needs it. The temporary path is
        // UTF-8 text, hence u8path and not the ANSI conversion of a plain char string.
        previous_ = fs::current_path();
        fs::current_path(fs::u8path(dir_.path()));
    }
    // Windows does not let a process's current folder be removed. The fixture's members are
    // destroyed after TearDown, so the process has left the temporary folder by the time dir_
    // goes.
    void TearDown() override { fs::current_path(previous_); }
    tovra_test::TempDir dir_;
    fs::path previous_;
};

TEST_F(WideMkdir, MakesEachFolderOfEitherSeparator) {
    using tovra::Util::PathUtil;
    // An empty path names no folder to make and is reported as a failure, not as a success with
    // nothing to do.
    EXPECT_FALSE(PathUtil::recursive_mkdir(std::wstring()));
    EXPECT_TRUE(PathUtil::recursive_mkdir(std::wstring(L"a\\b/c")));
    EXPECT_TRUE(fs::is_directory(L"a/b/c"));
    // Every _wmkdir fails with EEXIST.
    EXPECT_TRUE(PathUtil::recursive_mkdir(std::wstring(L"a/b\\c")));
    // A trailing separator: the folder is made by the loop, the final call skipped.
    EXPECT_TRUE(PathUtil::recursive_mkdir(std::wstring(L"x\\y\\")));
    EXPECT_TRUE(fs::is_directory(L"x/y"));
    // A file in the way is no folder.
    std::ofstream(L"file").put('x');
    // For "file" _wmkdir answers EEXIST, just as it does for an existing folder, so that answer
    // alone does not reveal the obstacle. The call must still return false, since "sub" cannot be
    // made below a file.
    EXPECT_FALSE(PathUtil::recursive_mkdir(std::wstring(L"file\\sub")));
}

// The first step of an absolute path is _wmkdir("C:"); its errno decides
// whether such paths work (wine's answer may differ from Windows').
TEST_F(WideMkdir, AbsolutePathStartsWithTheDrive) {
    // A successful call leaves errno as it was, so it is cleared first. The copy is taken before
    // printf, which may change errno itself.
    errno = 0;
    const int result = _wmkdir(L"C:");
    const int error = errno;
    std::printf("_wmkdir(\"C:\") = %d, errno %d\n", result, error);
    const std::wstring folder = fs::absolute(L"abs\\tree").wstring();
    ASSERT_EQ(folder[1], L':');
    const bool made = tovra::Util::PathUtil::recursive_mkdir(folder);
    // The expectation follows the answer measured above. With EEXIST the whole tree must be there
    // and the call return true; with any other answer the call must return false and leave no such
    // folder.
    EXPECT_EQ(made, error == EEXIST);
    EXPECT_EQ(fs::is_directory(folder), made);
}

// ------------------------------------------------------ UTF-16 and UTF-8

std::wstring units(std::initializer_list<unsigned> codes) {
    std::wstring text;
    for (unsigned c : codes) text += static_cast<wchar_t>(c);
    return text;
}

// Paths inside the core are UTF-8; a lone surrogate of a wide name takes
// the three bytes of its code point, so that the name comes back unchanged.
TEST(WidePathText, EveryWideNameComesBackUnchanged) {
    // 0xD800 splits into the bit groups 1101, 100000 and 000000, which gives ED A0 80. The pair
    // D83D DE00 is joined first to U+1F600 and takes four bytes. The literal before "b" is closed
    // early because the hex escape would otherwise take the b as another digit.
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"C:\\tmp", "C:\\tmp"},
        {units({0xE9, 0x6A21}), "\xC3\xA9\xE6\xA8\xA1"},
        {units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},  // a pair is one code point
        {units({'a', 0xD800, 'b'}), "a\xED\xA0\x80" "b"},
        {units({0xDC00}), "\xED\xB0\x80"},
        {units({'x', 0xDBFF}), "x\xED\xAF\xBF"},
        {units({0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80"},  // low before high: two lone ones
        {L"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win::narrow(c.wide), c.utf8) << c.utf8;
        EXPECT_EQ(win::widen(c.utf8), c.wide) << c.utf8;
    }
}

TEST(WidePathText, BrokenUtf8IsRefused) {
    // The texts are a byte that starts nothing, a continuation byte alone, a cut sequence, three
    // overlong forms, a code point above U+10FFFF and two more cut sequences. The last is the
    // start of an encoded surrogate: only the full three bytes are accepted.
    for (const char* text : {"\xFF", "\x80", "a\xC3", "\xC0\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80",
                             "\xF4\x90\x80\x80", "\xE6\xA8", "\xED\xA0"})
        EXPECT_THROW(win::widen(text), std::system_error) << text;
}

// ---------------------------------------------------- External-data checks

TEST(ExternalData, LocationsOutsideTheModelFolderAreRefused) {
    tovra_test::TempDir dir;
    fs::create_directories(fs::u8path(dir / "model/sub"));
    // A file is put above the model folder too, so "..\\w.bin" and "sub\\..\\..\\w.bin" both lead
    // to one that exists. Their refusal must then come from the location and cannot be mistaken
    // for a missing file.
    for (const char* name : {"w.bin", "model/w.bin", "model/sub/w.bin"}) dir.write(name, "12345678");
    std::istringstream unused;
    // Neither the stream nor m.onnx has any content here; the model file is not even written. The
    // path serves to give the folder that the locations are resolved against.
    const auto source = tovra::Util::BlobDataSource::create(unused, tovra::filesystem::path(dir / "model/m.onnx"));
    const struct {
        std::string location;
        bool opens;
    } cases[] = {
        {"sub\\w.bin", true},
        {"sub/w.bin", true},
        {"w.bin", true},
        {"..\\w.bin", false},
        {"sub\\..\\..\\w.bin", false},
        {"C:\\w.bin", false},
        {"C:w.bin", false},
        {"\\\\host\\share\\w.bin", false},
        {"\\w.bin", false},
    };
    for (const auto& c : cases) {
        if (c.opens) {
            EXPECT_EQ(source->getExternalSource(c.location)->getSize(), 8u) << c.location;
        } else {
            EXPECT_THROW(source->getExternalSource(c.location), tovra::Util::Exceptions::TovraErrorFileAPI)
                << c.location;
        }
    }
}

// ------------------------------------------------------- Wide model paths

std::string readBytes(const fs::path& path) {
    // Binary mode matters on Windows, where text mode turns CR LF into LF and stops at a Ctrl-Z
    // byte, which float data may well contain. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> floats(const fs::path& path) {
    const std::string bytes = readBytes(path);
    // Rounds down to whole floats, so 10 bytes would give 2 values and the copy below would take 8
    // bytes. Copying also avoids reading floats through a char buffer's address.
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// A folder name that the ANSI code page cannot hold.
const std::wstring kWideName = L"\u6a21\u578b \u0416\u0434 \u03a9";

bool survivesAnsi(const std::wstring& text) {
    BOOL lost = FALSE;
    // With no output buffer the call just measures, but it still sets the flag when a character
    // has to be replaced by the default one. The length -1 makes it read up to the terminator.
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, &lost);
    return !lost;
}

struct Handle {
    // The member initializer has set net to null before this body runs. EXPECT is used because the
    // ASSERT macros return from the function, which a constructor does not allow.
    Handle() { EXPECT_EQ(tovraCreate(&net, -1, 2), 0); }
    ~Handle() { tovraDestroy(net); }
    TOVRANetwork* net = nullptr;
};

void expectRun(TOVRANetwork* net, const fs::path& input, const fs::path& output) {
    const std::vector<float> x = floats(input);
    const std::vector<float> expected = floats(output);
    ASSERT_EQ(x.size(), expected.size());
    std::vector<float> y(x.size());
    // The API takes sizes in bytes, hence the factor 4. The sizes were compared first because y is
    // sized from the input but checked against the expected output. A fatal failure leaves just
    // this function, not the test that called it.
    ASSERT_EQ(tovraPredict(net, y.data(), static_cast<unsigned>(y.size() * 4), x.data(),
                           static_cast<unsigned>(x.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    // The bound is relative with a small absolute part: an expected 100 allows about 2.01e-4, an
    // expected 0 still allows 1e-6.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 2e-6f * std::fabs(expected[i]) + 1e-6f) << i;
}

class WidePaths : public ::testing::Test {
protected:
    void SetUp() override {
        // If the ANSI code page could hold the name, a path narrowed on the way would still open
        // and the tests would prove nothing. A fatal failure here keeps the test body from
        // running.
        ASSERT_FALSE(survivesAnsi(kWideName));
        folder_ = fs::u8path(dir_.path()) / kWideName;
        fs::create_directories(folder_);
        const fs::path api = fs::u8path(TOVRA_API_FIXTURES);
        const fs::path own = fs::u8path(TOVRA_WINDOWS_FIXTURES);
        for (const auto& [from, name] : {std::pair{api, "chain.onnx"}, std::pair{api, "chain.onnxtxt"},
                                         std::pair{own, "external.onnx"}, std::pair{own, "external.bin"}})
            fs::copy_file(from / name, folder_ / name);
    }
    tovra_test::TempDir dir_;
    fs::path folder_;
};

TEST_F(WidePaths, ModelAndWeightsOpenAndRun) {
    const fs::path api = fs::u8path(TOVRA_API_FIXTURES);
    {
        // Each block has its own network, destroyed at the closing brace, so the second starts
        // with nothing loaded. It opens the text form before the weights and must reach the same
        // output as the weight file alone.
        Handle h;
        ASSERT_EQ(tovraOpenWeightFileW(h.net, (folder_ / L"chain.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        expectRun(h.net, api / "input.bin", api / "chain_output.bin");
    }
    {
        Handle h;
        ASSERT_EQ(tovraOpenStreamFileW(h.net, (folder_ / L"chain.onnxtxt").c_str()), 0) << tovraGetErrorDetail(h.net);
        ASSERT_EQ(tovraOpenWeightFileW(h.net, (folder_ / L"chain.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        expectRun(h.net, api / "input.bin", api / "chain_output.bin");
    }
}

TEST_F(WidePaths, ExternalDataBesideTheModel) {
    const fs::path own = fs::u8path(TOVRA_WINDOWS_FIXTURES);
    Handle h;
    ASSERT_EQ(tovraOpenWeightFileW(h.net, (folder_ / L"external.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
    expectRun(h.net, own / "external_input.bin", own / "external_output.bin");
}

TEST_F(WidePaths, RefusalsAndTheirLogLine) {
    Handle h;
    ASSERT_EQ(tovraEnableDebugLog(h.net), 0);
    using Open = int (*)(TOVRANetwork*, const wchar_t*);
    const struct {
        Open open;
        const char* name;
    } openers[] = {{tovraOpenStreamFileW, "tovraOpenStreamFileW"}, {tovraOpenWeightFileW, "tovraOpenWeightFileW"}};
    for (const auto& o : openers) {
        // The path is tested after the call is logged, by its name alone.
        EXPECT_EQ(o.open(h.net, nullptr), -1) << o.name;
        // A null path gives the status but no detail text, in contrast to a refusal that has
        // something to explain.
        EXPECT_STREQ(tovraGetErrorDetail(h.net), "") << o.name;
        EXPECT_EQ(h.net->apiLogger->currentCallInfo, o.name);
        // Only the sign is checked for both openers; the exact values for the weight file are
        // tested in WeightFileStatusesOfBothForms.
        EXPECT_LT(o.open(h.net, folder_.c_str()), 0) << o.name;  // a directory
        EXPECT_LT(o.open(h.net, (folder_ / L"missing.onnx").c_str()), 0) << o.name;
    }
    EXPECT_EQ(tovraOpenStreamFileW(nullptr, L"x"), -1);
    // A missing weight file gives -2, so -1 shows that the null network was what stopped the call.
    EXPECT_EQ(tovraOpenWeightFileW(nullptr, L"x"), -1);
}

// The weight file is opened before its size is read: a folder (size 0 on
// Windows) is a file error, an empty file a broken model.
TEST_F(WidePaths, WeightFileStatusesOfBothForms) {
    // A second folder with a plain name, so that the ANSI form can be tried as well, provided the
    // temporary path itself fits the code page.
    const fs::path plain = fs::u8path(dir_.path()) / "plain";
    fs::create_directories(plain);
    std::ofstream(plain / "empty.onnx").close();
    std::ofstream(folder_ / L"empty.onnx").close();
    const struct {
        fs::path path;
        int status;
    } cases[] = {
        {folder_, -2}, {folder_ / L"missing.onnx", -2}, {folder_ / L"empty.onnx", -4},
        {plain, -2},   {plain / "missing.onnx", -2},    {plain / "empty.onnx", -4},
    };
    for (const auto& c : cases) {
        // A new network for each case keeps the status of one refusal from depending on the one
        // before.
        Handle h;
        EXPECT_EQ(tovraOpenWeightFileW(h.net, c.path.c_str()), c.status) << c.path.u8string();
        // The ANSI form is left out for paths it cannot express, as a narrowed name would point
        // elsewhere and the status would say nothing about the file meant.
        if (survivesAnsi(c.path.wstring())) {
            EXPECT_EQ(tovraOpenWeightFileA(h.net, c.path.string().c_str()), c.status) << c.path.u8string();
        }
    }
}

TEST_F(WidePaths, PackedWeightCacheGoesIntoTheWideFolder) {
    const fs::path cache = folder_ / L"cache";
    fs::create_directories(cache);
    // The path is set without a network, so it belongs to the process and outlives h. The call at
    // the end replaces it before the temporary folder goes away and later tests run.
    ASSERT_EQ(tovraSetTemporaryCachePathW(cache.c_str()), 0);
    {
        Handle h;
        ASSERT_EQ(tovraSetMemoryMode(h.net, 16), 0);  // weights mapped from the packed cache file
        ASSERT_EQ(tovraOpenWeightFileW(h.net, (folder_ / L"chain.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        const fs::path api = fs::u8path(TOVRA_API_FIXTURES);
        expectRun(h.net, api / "input.bin", api / "chain_output.bin");
    }
    size_t packed = 0;
    for (const auto& entry : fs::directory_iterator(cache))
        if (entry.path().extension() == L".tpkb") ++packed;
    EXPECT_EQ(packed, 1u);
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
}

// A wide cache path is kept as it is, a lone surrogate included. Wine
// refuses such names on disk; where the folder can be made (Windows), the
// packed-weight cache goes into it.
TEST(WideCachePath, LoneSurrogateReachesTheCoreUnchanged) {
    tovra_test::TempDir dir;
    const std::wstring cache = win::widen(dir.path()) + units({'\\', 'c', 0xD800, 'c', 'h', 'e'});
    ASSERT_EQ(tovraSetTemporaryCachePathW(cache.c_str()), 0);
    ASSERT_TRUE(tovra::global::cachePath());
    // The core keeps the path as UTF-8 with the surrogate as ED A0 80. Widening it must give back
    // the same units, 0xD800 between the two c's included.
    EXPECT_EQ(win::widen(tovra::global::cachePath()->string()), cache);
    const int made = _wmkdir(cache.c_str());
    std::printf("_wmkdir of the lone-surrogate folder = %d, errno %d\n", made, errno);
    if (made == 0) {
        const fs::path api = fs::u8path(TOVRA_API_FIXTURES);
        // The model path is an ordinary one here, so the cache folder alone is under test. The
        // network is still open while the files are counted, so the packed file must exist once
        // the weights are loaded, without a prediction.
        Handle h;
        ASSERT_EQ(tovraSetMemoryMode(h.net, 16), 0);
        ASSERT_EQ(tovraOpenWeightFileW(h.net, (api / "chain.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        size_t packed = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(cache)))
            if (entry.path().extension() == L".tpkb") ++packed;
        EXPECT_EQ(packed, 1u);
    }
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
}

}  // namespace
