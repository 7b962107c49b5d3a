// The SPIR-V cache folder without a device: folder rule, round trip, damaged
// files as misses, writes that never show a partial file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dnn/vulkan/vulkan_spv_cache.h"
#ifdef _WIN32
#include "platform/windows/wide_path.h"
#endif
#include "util/test_temp_dir.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

// The folder's text from a UTF-8 test path.
SpvFolderText text(const std::string& path) {
#ifdef _WIN32
    // The folder text is wide on Windows, so the expected paths are converted in the same way as
    // the ones passed in.
    return platform::windows::widen(path);
#else
    return path;
#endif
}

// Has the shape of a real key, 18 characters of version and length plus 64 of hash. Neither the
// length nor the hash fits moduleWords: the cache uses the key as a file name and does not check
// it against the contents.
const std::string kKey = "00010300_00000010_" + std::string(64, 'a');

// The shape of a small module: header, a capability, one function.
std::vector<uint32_t> moduleWords() {
    // Each instruction's first word holds its length above its opcode: 0x00050036 is five words of
    // opcode 54. With the header this makes 5 + 2 + 3 + 5 + 2 + 1 + 1 = 19 words, or 76 bytes, and
    // the damaged cases below count on that layout.
    const std::vector<std::vector<uint32_t>> instructions = {
        {kSpirvMagic, 0x00010300u, 0x00080000u, 8u, 0u},  // header
        {0x00020011u, 1u},                                // OpCapability Shader
        {0x0003000Eu, 0u, 1u},                            // OpMemoryModel Logical GLSL450
        {0x00050036u, 1u, 2u, 0u, 3u},                    // OpFunction
        {0x000200F8u, 4u},                                // OpLabel
        {0x000100FDu},                                    // OpReturn
        {0x00010038u},                                    // OpFunctionEnd
    };
    std::vector<uint32_t> words;
    for (const auto& instruction : instructions) words.insert(words.end(), instruction.begin(), instruction.end());
    return words;
}

std::string bytesOf(const std::vector<uint32_t>& words) {
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(SpvCacheFolder, PathWithAndWithoutSlashGiveOneVkFolder) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    // Neither "a" nor "b" exists yet, so set has to make the parents as well.
    cache.set(text(dir / "a/b"));
    EXPECT_EQ(cache.folder(), text(dir / "a/b/vk"));
    EXPECT_TRUE(isFolder(dir / "a/b/vk"));
    cache.set(text(dir / "a/b/"));
    EXPECT_EQ(cache.folder(), text(dir / "a/b/vk"));
    // Only "/" separates.
    cache.set(text(dir / "c\\"));
    EXPECT_EQ(cache.folder(), text(dir / "c\\/vk"));
}

TEST(SpvCacheFolder, EmptyPathTurnsTheCacheOff) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    std::vector<uint32_t> words;
    // Loading before any set must be a plain miss.
    cache.load(words, kKey);
    EXPECT_TRUE(words.empty());

    cache.set(text(dir / "c"));
    cache.save(moduleWords(), kKey);
    cache.set(text(""));
    EXPECT_EQ(cache.folder(), text(""));
    cache.load(words, kKey);
    EXPECT_TRUE(words.empty());
    // Another key, so a save that still went to the old folder would show as a second file.
    cache.save(moduleWords(), kKey + "x");
    EXPECT_EQ(filesIn(dir / "c/vk"), std::vector<std::string>{kKey + ".spv"});
    // Off from the start: no folder is made, not even a relative "vk".
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A relative "vk" would appear in the working directory, so the test moves into the
    // empty-handed part of its own folder to look for one. The listing is taken there, and the old
    // directory is restored before it is checked, because the directory belongs to the whole
    // process.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    SpvCacheFolder off;
    off.set(text(""));
    off.save(moduleWords(), kKey);
    const std::vector<std::string> files = filesIn(".");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(files, std::vector<std::string>{"c"});
}

TEST(SpvCacheFolder, RoundTripLeavesOnlyTheKeysFile) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    cache.set(text(dir.path()));
    cache.save(moduleWords(), kKey);
    EXPECT_EQ(filesIn(dir / "vk"), std::vector<std::string>{kKey + ".spv"});
    std::ifstream in(dir / ("vk/" + kKey + ".spv"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, bytesOf(moduleWords()));

    std::vector<uint32_t> words;
    cache.load(words, kKey);
    EXPECT_EQ(words, moduleWords());
    std::vector<uint32_t> missing;
    // Differs from kKey in the last character only, so the whole key has to count.
    cache.load(missing, kKey.substr(0, 81) + "b");
    EXPECT_TRUE(missing.empty());
}

TEST(SpvCacheFolder, FolderThatCannotBeMadeIsSilent) {
    tovra_test::TempDir dir;
    // A plain file stands where the parent folder should be, so "vk" cannot be made below it.
    // Saving must then do nothing and loading must miss, without an exception.
    const std::string blocker = dir.write("file", "x");
    SpvCacheFolder cache;
    cache.set(text(blocker));
    EXPECT_EQ(cache.folder(), text(blocker + "/vk"));
    cache.save(moduleWords(), kKey);
    std::vector<uint32_t> words;
    cache.load(words, kKey);
    EXPECT_TRUE(words.empty());
}

struct DamagedCase {
    const char* name;
    std::string (*bytes)();
};

std::string validBytes() {
    return bytesOf(moduleWords());
}

// The sizes follow from the 76 valid bytes. LastWordCut leaves whole instructions but no
// OpFunctionEnd, so the check must also notice an open function. The cut at 13 words falls inside
// OpFunction, which covers words 10 to 14. ZeroWordAppended adds an instruction of length 0, on
// which a careless walk would never move forward.
const DamagedCase kDamaged[] = {
    {"Empty", [] { return std::string(); }},
    {"TenBytes", [] { return validBytes().substr(0, 10); }},
    {"OddSize", [] { return validBytes().substr(0, validBytes().size() - 2); }},
    {"LastWordCut", [] { return validBytes().substr(0, validBytes().size() - 4); }},
    {"CutInsideAnInstruction", [] { return validBytes().substr(0, 13 * 4); }},
    {"HeaderOnly", [] { return validBytes().substr(0, 20); }},
    {"Garbage", [] { return std::string(validBytes().size(), '\xa5'); }},
    {"ZeroWordAppended", [] { return validBytes() + std::string(4, '\0'); }},
    {"ForeignByteOrder",
     [] {
         std::vector<uint32_t> words = moduleWords();
         for (uint32_t& w : words) w = __builtin_bswap32(w);
         return bytesOf(words);
     }},
};

class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFileTest, IsAMissAndIsReplacedByTheNextSave) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    cache.set(text(dir.path()));
    dir.write("vk/" + kKey + ".spv", GetParam().bytes());
    std::vector<uint32_t> words;
    cache.load(words, kKey);
    EXPECT_TRUE(words.empty());
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // during the call. For sizes not divisible by four the division drops the rest: 74 bytes are
    // checked as 18 words.
    EXPECT_FALSE(
        isSpirvModule(reinterpret_cast<const uint32_t*>(GetParam().bytes().data()), GetParam().bytes().size() / 4));

    cache.save(moduleWords(), kKey);
    cache.load(words, kKey);
    EXPECT_EQ(words, moduleWords());
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedFileTest, ::testing::ValuesIn(kDamaged),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) {
                             return std::string(info.param.name);
                         });

// A well-formed module padded with OpNop in its function to a byte size.
std::vector<uint32_t> paddedModule(size_t bytes) {
    std::vector<uint32_t> words = moduleWords();
    // Needs a multiple of four that is at least 76, or the subtraction wraps. For 100 bytes it
    // gives 25 - 19 = 6 words of padding.
    const size_t pad = bytes / 4 - words.size();
    // Goes in before the last two words, OpReturn and OpFunctionEnd, because nothing may follow
    // the return within its block.
    words.insert(words.end() - 2, pad, 0x00010000u);
    return words;
}

// Files beyond the largest module are not read at all; one of exactly that
// size still is.
TEST(SpvCacheFolder, FileLargerThanAnyModuleIsAMiss) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    cache.set(text(dir.path()));
    const struct {
        size_t bytes;
        bool loaded;
    } cases[] = {{kMaxSpirvModuleBytes, true}, {kMaxSpirvModuleBytes + 4, false}};
    for (const auto& c : cases) {
        const std::vector<uint32_t> words = paddedModule(c.bytes);
        // Both modules are well formed, so size is the one reason left for the second to be a
        // miss.
        ASSERT_TRUE(isSpirvModule(words.data(), words.size()));
        dir.write("vk/" + kKey + ".spv", bytesOf(words));
        std::vector<uint32_t> loaded;
        cache.load(loaded, kKey);
        EXPECT_EQ(loaded.size(), c.loaded ? words.size() : 0u) << c.bytes << " bytes";
    }
}

TEST(SpvCacheFolder, ReadersNeverMeetAPartialFile) {
    tovra_test::TempDir dir;
    SpvCacheFolder cache;
    cache.set(text(dir.path()));
    // A large module, so that a write in place would be seen half done.
    std::vector<uint32_t> big = moduleWords();
    // Takes off OpFunctionEnd, adds the filler and closes the function again: 18 + 200000 + 1 =
    // 200019 words, about 800 kB.
    big.pop_back();
    for (int i = 0; i < 200000; ++i) big.push_back(0x000100FDu);
    big.push_back(0x00010038u);

    // The reader looks at the raw file: absent, or whole.
    const std::string path = dir / ("vk/" + kKey + ".spv");
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            struct stat info;
            // Before the first save stat fails, which counts as absent. Once the file is there,
            // any size but the full one is a partial write.
            if (::stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) != big.size() * 4) {
                partial.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            // Three threads save the same key through one shared object, thirty times in all, so
            // their writes overlap and must not disturb each other.
            for (int i = 0; i < 10; ++i) cache.save(big, kKey);
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers have finished, so the reader watches for as long as they write.
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(filesIn(dir / "vk"), std::vector<std::string>{kKey + ".spv"});
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
