// Shader building on the software device: the context's module map, the
// SPIR-V cache folder across contexts and processes, damaged cache files,
// and compute passes made with the pass helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/shader_test_texts.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "dnn/vulkan/vulkan_spv_cache.h"
#include "util/exceptions.h"
#include "util/test_temp_dir.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraException;

// The device of the software device's entry whose id ends in suffix.
VulkanResource::DeviceResource openEntry(const std::string& suffix) {
    auto resource = VulkanResource::instance();
    // One lock covers init, the scan and getDevice, because the entries belong to the one
    // VulkanResource that the whole process shares.
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    for (short i = 0; i < resource->entryCount(); ++i) {
        const std::string id = resource->getSpec(i)->id;
        // The strict size test keeps the subtraction below from wrapping and also refuses an id
        // that is nothing but the suffix. For ":FP32", five characters, an id of twelve characters
        // is compared from position 7.
        if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const char* text = resource->getSpec(i)->id;
            return resource->getDevice(text);
        }
    }
    // No match gives an empty resource; makeContext recognises it by its null device.
    return {};
}

// Opens a new context on the entry whose id ends in suffix, or returns null when there is none,
// which the fixture's SetUp turns into a skip. openEntry locks the resource mutex itself, so the
// lock here may only be taken after it has returned: std::mutex is not recursive, and holding it
// across that call would deadlock.
std::unique_ptr<VulkanContext> makeContext(const std::string& suffix) {
    const VulkanResource::DeviceResource entry = openEntry(suffix);
    if (entry.device == VK_NULL_HANDLE) return nullptr;
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    return std::make_unique<VulkanContext>(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
}

// The path is kept by the process-wide resource and not by a context, so it applies to contexts
// made before and after the call. A test that sets it has to set it back to empty, or the next
// test would inherit its folder.
void setCachePath(const std::string& path) {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCachePath(path);
}

// Fills the layer macro alone. The type macros and the extension line stay in the text, because
// buildShader fills them according to the storage type. Another work-group size is another text
// and therefore another cache key.
std::string filledScale(const char* workGroupSize = "4") {
    std::string text = tovra_test::kScaleTemplate;
    replaceMacro(text, "$WORK_GROUP_SIZE$", workGroupSize);
    return text;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// callers check the size or compare the contents.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Equality over the three fields means "not touched", which is stronger than "same bytes": a file
// replaced by renaming a new one over it has another inode, and one rewritten in place has another
// modification time.
struct FileState {
    std::string bytes;
    ino_t inode;
    long long mtimeNs;
    bool operator==(const FileState& o) const { return bytes == o.bytes && inode == o.inode && mtimeNs == o.mtimeNs; }
};

// Name -> contents, inode and modification time of every file of a folder.
std::map<std::string, FileState> folderState(const std::string& folder) {
    std::map<std::string, FileState> files;
    // A folder that cannot be opened gives an empty map, so an expectation of no files holds
    // whether or not the folder was ever made.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and "..", and with them any hidden file, which is therefore not counted.
            if (entry->d_name[0] == '.') continue;
            const std::string path = folder + "/" + entry->d_name;
            struct stat info;
            ::stat(path.c_str(), &info);
            // Seconds and nanoseconds are joined into one number, so two writes within the same
            // second can still differ: 2 s and 5 ns become 2000000005.
            files[entry->d_name] = {readBytes(path), info.st_ino,
                                    info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
        }
        closedir(dir);
    }
    return files;
}

// The build counters run on through the whole process, so a test cannot expect absolute values. It
// takes a snapshot first and looks at the difference.
ShaderBuildCounts since(const ShaderBuildCounts& before) {
    const ShaderBuildCounts now = shaderBuildCounts();
    return {now.compiles - before.compiles, now.diskHits - before.diskHits};
}

// Gives each test its own context and its own cache folder, with the counters noted once both are
// in place. Tests that need a second, independent module map make another context themselves.
class ShaderBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = makeContext(":FP32");
        // The skip returns from SetUp at once, so the cache path stays as it was and the test body
        // does not run. TearDown still runs and copes with the null context.
        if (!context) GTEST_SKIP() << "no Vulkan device entry (the software device is listed by the test variant)";
        setCachePath(dir.path());
        before = shaderBuildCounts();
    }
    void TearDown() override {
        context.reset();
        // TearDown comes before the members are destroyed, so the resource lets go of the path
        // while dir still exists.
        setCachePath("");
    }

    // The cache keeps its files in a "vk" folder below the path it was given.
    std::string folder() const { return dir / "vk"; }
    // Rebuilds the key that a float GLSL build on this context should use. The type macros are
    // filled first because the hash is taken over the filled text, and the SPIR-V version follows
    // from the context's API version. Half and HLSL builds have other keys.
    std::string keyOf(const std::string& source) const {
        return calc_size_hash(fillTypeMacros(source, ShaderDialect::GlslFloat),
                              spirvVersionForApi(context->apiVersion));
    }

    tovra_test::TempDir dir;
    std::unique_ptr<VulkanContext> context;
    ShaderBuildCounts before{};
};

TEST_F(ShaderBuildTest, SameTextOnOneContextIsOneModule) {
    const VkShaderModule first = buildShader<float, float>("Scale", *context, filledScale());
    // The other name must not matter: the module is found by its text and version.
    const VkShaderModule second = buildShader<float, float>("Scale again", *context, filledScale());
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(first, second);
    EXPECT_EQ(since(before).compiles, 1u);
    EXPECT_EQ(since(before).diskHits, 0u);
    ASSERT_EQ(context->shaderModules.size(), 1u);
    EXPECT_EQ(context->shaderModules.begin()->first, keyOf(filledScale()));
    // The key starts with the SPIR-V version as eight hex digits and an underscore, here 1.3 as
    // 0x00010300.
    EXPECT_EQ(context->shaderModules.begin()->first.substr(0, 9), "00010300_");

    const auto files = folderState(folder());
    ASSERT_EQ(files.size(), 1u);
    const std::string& bytes = files.begin()->second.bytes;
    EXPECT_EQ(files.begin()->first, keyOf(filledScale()) + ".spv");
    // A SPIR-V header is five words, 20 bytes, so a longer file holds at least one instruction.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes.size() % 4, 0u);
    uint32_t magic;
    // Copied out because a string's bytes need not be aligned for a uint32_t.
    std::memcpy(&magic, bytes.data(), 4);
    EXPECT_EQ(magic, kSpirvMagic);
}

TEST_F(ShaderBuildTest, OtherTextsAndDialectsAreOtherModules) {
    const VkShaderModule a = buildShader<float, float>("Scale", *context, filledScale("4"));
    const VkShaderModule b = buildShader<float, float>("Scale", *context, filledScale("8"));
    // This template has its group size written in, so there is no layer macro to fill first.
    const VkShaderModule hlsl = buildHlslShader("Scale", *context, tovra_test::kScaleHlslTemplate);
    EXPECT_NE(a, b);
    EXPECT_NE(a, hlsl);
    EXPECT_EQ(context->shaderModules.size(), 3u);
    EXPECT_EQ(folderState(folder()).size(), 3u);
    EXPECT_EQ(since(before).compiles, 3u);

    // Half storage needs the half entry's device features.
    std::unique_ptr<VulkanContext> half = makeContext(":FP16");
    ASSERT_TRUE(half);
    const VkShaderModule h = buildShader<unsigned short, unsigned short>("Scale", *half, filledScale("4"));
    EXPECT_NE(h, VK_NULL_HANDLE);
    ASSERT_EQ(half->shaderModules.size(), 1u);
    // The layer text is the same as for module a, but the half dialect puts in other type names,
    // so the hash differs and both can share a folder. The fourth file below is this one.
    EXPECT_NE(half->shaderModules.begin()->first, keyOf(filledScale("4")));
    EXPECT_EQ(folderState(folder()).size(), 4u);
}

TEST_F(ShaderBuildTest, SecondContextTakesTheFileWithoutCompiling) {
    buildShader<float, float>("Scale", *context, filledScale());
    const auto written = folderState(folder());
    std::unique_ptr<VulkanContext> other = makeContext(":FP32");
    const VkShaderModule again = buildShader<float, float>("Scale", *other, filledScale());
    EXPECT_NE(again, VK_NULL_HANDLE);
    // What the contexts share is the file, not the module: the second one creates a handle of its
    // own.
    EXPECT_NE(again, context->shaderModules.begin()->second);
    EXPECT_EQ(since(before).compiles, 1u);
    EXPECT_EQ(since(before).diskHits, 1u);
    // Inode and time are compared too, so a disk hit must not write the file again.
    EXPECT_EQ(folderState(folder()), written);
}

TEST_F(ShaderBuildTest, UnfilledMacroFailsAndLeavesNothing) {
    try {
        // $WORK_GROUP_SIZE$ is still in the text and the builder fills type macros only, so the
        // parser meets a stray "$".
        buildShader<float, float>("Scale", *context, tovra_test::kScaleTemplate);
        FAIL() << "built";
    } catch (const TovraDnnError& e) {
        EXPECT_EQ(e.errorCode(), -14);
        EXPECT_STREQ(e.errorDetail(), "glslang::TShader::parse fails.\n");
    }
    // A failed build must store neither a map entry nor a file, or a later build with the same key
    // could pick it up.
    EXPECT_TRUE(context->shaderModules.empty());
    EXPECT_TRUE(folderState(folder()).empty());
}

TEST_F(ShaderBuildTest, WithoutFolderEveryContextCompiles) {
    setCachePath("");
    buildShader<float, float>("Scale", *context, filledScale());
    std::unique_ptr<VulkanContext> other = makeContext(":FP32");
    buildShader<float, float>("Scale", *other, filledScale());
    // The module map belongs to one context, so without a folder the second context has nowhere to
    // find the first one's result.
    EXPECT_EQ(since(before).compiles, 2u);
    EXPECT_EQ(since(before).diskHits, 0u);
    EXPECT_TRUE(folderState(folder()).empty());
}

TEST_F(ShaderBuildTest, ContextsOnTwoThreadsBuildTheSameTextsAtOnce) {
    std::unique_ptr<VulkanContext> other = makeContext(":FP32");
    std::vector<std::string> texts;
    // Sizes 1, 2, 4, 8, 16 and 32 give six texts and so six keys.
    for (int size = 1; size <= 32; size *= 2) texts.push_back(filledScale(std::to_string(size).c_str()));
    // An exception that leaves a thread's function ends the process, so it is caught here and
    // handed over as text. Each thread writes its own string, which is read only after the join.
    auto buildAll = [&texts](VulkanContext* target, std::string* failure) {
        try {
            for (const std::string& text : texts) buildShader<float, float>("Scale", *target, text);
        } catch (const TovraException& e) {
            *failure = e.errorDetail();
        }
    };
    std::string failureA, failureB;
    std::thread a(buildAll, context.get(), &failureA);
    std::thread b(buildAll, other.get(), &failureB);
    a.join();
    b.join();
    EXPECT_EQ(failureA, "");
    EXPECT_EQ(failureB, "");
    EXPECT_EQ(context->shaderModules.size(), texts.size());
    EXPECT_EQ(other->shaderModules.size(), texts.size());
    // Whichever writer renamed last, each key has one whole module.
    const auto files = folderState(folder());
    EXPECT_EQ(files.size(), texts.size());
    for (const auto& file : files) {
        const std::string& bytes = file.second.bytes;
        EXPECT_TRUE(bytes.size() % 4 == 0 &&
                    isSpirvModule(reinterpret_cast<const uint32_t*>(bytes.data()), bytes.size() / 4))
            << file.first;
    }
    // Each context builds each of the six texts once, so twelve builds end as a compile or a disk
    // hit. How they divide depends on timing, so only the sum is fixed.
    EXPECT_EQ(since(before).compiles + since(before).diskHits, 2 * texts.size());
}

// Its own test, so that the override is set before this process has any
// device context (and with it driver threads) at all.
TEST(ShaderBuildVersion, VulkanOneZeroContextCompilesForSpirvOneZero) {
    setenv("TOVRA_VULKAN_TEST_DEVICE", "apiVersion=1.0", 1);
    std::unique_ptr<VulkanContext> old = makeContext(":FP32");
    // Removed before the next context is made, so that current gets the device's own version, and
    // before the skip, so that later tests do not see it.
    unsetenv("TOVRA_VULKAN_TEST_DEVICE");
    if (!old) GTEST_SKIP() << "no Vulkan device entry (the software device is listed by the test variant)";
    std::unique_ptr<VulkanContext> current = makeContext(":FP32");
    ASSERT_EQ(old->apiVersion, VK_API_VERSION_1_0);
    ASSERT_GT(current->apiVersion, VK_API_VERSION_1_0);
    tovra_test::TempDir dir;
    setCachePath(dir.path());
    buildShader<float, float>("Scale", *old, filledScale());
    buildShader<float, float>("Scale", *current, filledScale());
    ASSERT_EQ(old->shaderModules.size(), 1u);
    const std::string key = old->shaderModules.begin()->first;
    EXPECT_EQ(key.substr(0, 9), "00010000_");
    EXPECT_EQ(current->shaderModules.begin()->first.substr(0, 9), "00010300_");
    // From position 9 on come the length and the hash, equal because both contexts build the same
    // filled text. The version alone keeps the two files apart.
    EXPECT_EQ(key.substr(9), current->shaderModules.begin()->first.substr(9));
    const std::string bytes = readBytes(dir / ("vk/" + key + ".spv"));
    ASSERT_GT(bytes.size(), 8u);
    uint32_t version;
    // The second word of a SPIR-V header is its version.
    std::memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(version, kSpirv10);
    EXPECT_EQ(folderState(dir / "vk").size(), 2u);
    // There is no fixture here to clear the path.
    setCachePath("");
}

// One way to spoil a cache file. The name becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct Damage {
    const char* name;
    // Turns the good file's bytes into what lies under the key; null deletes.
    std::string (*apply)(const std::string& good);
};

// The cuts by a word and to half keep a size divisible by four, so the size alone does not give
// them away: 1004 bytes become 1004 / 8 * 4 = 500, not 502. ForeignModule keeps the correct first
// word and the full length, so checking the magic number is not enough either.
const Damage kDamages[] = {
    {"Deleted", nullptr},
    {"Empty", [](const std::string&) { return std::string(); }},
    {"TenBytes", [](const std::string& good) { return good.substr(0, 10); }},
    {"TruncatedByOneWord", [](const std::string& good) { return good.substr(0, good.size() - 4); }},
    {"TruncatedToHalf", [](const std::string& good) { return good.substr(0, good.size() / 8 * 4); }},
    {"Garbage", [](const std::string& good) { return std::string(good.size(), '\x5a'); }},
    {"ForeignModule", [](const std::string& good) { return good.substr(0, 4) + std::string(good.size() - 4, '\0'); }},
};

class DamagedCacheFileTest : public ShaderBuildTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCacheFileTest, IsCompiledAgainAndRewrittenByteIdentical) {
    buildShader<float, float>("Scale", *context, filledScale());
    const std::string path = folder() + "/" + keyOf(filledScale()) + ".spv";
    const std::string good = readBytes(path);
    if (GetParam().apply) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the next context looks for it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << GetParam().apply(good);
    } else {
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    // A fresh context is needed because the first one would answer from its module map and never
    // look at the file.
    std::unique_ptr<VulkanContext> other = makeContext(":FP32");
    EXPECT_NE((buildShader<float, float>("Scale", *other, filledScale())), VK_NULL_HANDLE);
    // One compile made the file and one replaced it; the damaged file must not count as a disk
    // hit.
    EXPECT_EQ(since(before).compiles, 2u);
    EXPECT_EQ(since(before).diskHits, 0u);
    EXPECT_EQ(readBytes(path), good);
    EXPECT_EQ(folderState(folder()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedCacheFileTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// --- a second process ----------------------------------------------------

const char* const kChildFolderVariable = "TOVRA_SHADER_TEST_CHILD_CACHE";

// Run by SecondProcessCompilesNothing in a process of its own: builds float,
// HLSL and half shaders on fresh contexts and prints its counts.
TEST(ShaderCacheChild, BuildsAndReportsCounts) {
    const char* path = std::getenv(kChildFolderVariable);
    if (path == nullptr) GTEST_SKIP() << "run by SecondProcessCompilesNothing";
    setCachePath(path);
    std::unique_ptr<VulkanContext> single = makeContext(":FP32");
    std::unique_ptr<VulkanContext> half = makeContext(":FP16");
    ASSERT_TRUE(single && half);
    buildShader<float, float>("Scale", *single, filledScale("4"));
    buildShader<float, float>("Scale", *single, filledScale("16"));
    buildHlslShader("Scale", *single, tovra_test::kScaleHlslTemplate);
    buildShader<unsigned short, unsigned short>("Scale", *half, filledScale("4"));
    // Taken without a snapshot: runChild's filter runs this case alone, so the counters started at
    // zero.
    const ShaderBuildCounts counts = shaderBuildCounts();
    // runChild scans for exactly this format at the start of a line, so the two must change
    // together.
    std::printf("counts %lu %lu\n", counts.compiles, counts.diskHits);
}

// Starts this same executable again through the shell, with the folder passed in the environment,
// and reads the counts back from its output. A new process has empty module maps and counters, so
// the folder is what links one run to the next.
ShaderBuildCounts runChild(const std::string& folder) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(length, 0);
    // readlink writes no terminator; the size passed above leaves room for it. After a failure,
    // length is -1 and the path becomes empty.
    self[length > 0 ? length : 0] = '\0';
    // The child runs its one case whole, whatever shard this process is.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " +
                                std::string(kChildFolderVariable) + "='" + folder + "' '" + self +
                                "' --gtest_filter=ShaderCacheChild.BuildsAndReportsCounts 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    // The largest values mean "no counts line seen". They are needed because a child that skips
    // its case still exits with 0, and they match no count a test expects.
    ShaderBuildCounts counts{~0ul, ~0ul};
    std::string output;
    char line[512];
    while (child && std::fgets(line, sizeof(line), child)) {
        output += line;
        // On any other line the scan stops at the first mismatch and leaves the counts alone.
        std::sscanf(line, "counts %lu %lu", &counts.compiles, &counts.diskHits);
    }
    const int status = child ? ::pclose(child) : -1;
    EXPECT_EQ(status, 0) << output;
    return counts;
}

TEST_F(ShaderBuildTest, SecondProcessCompilesNothing) {
    const ShaderBuildCounts first = runChild(dir.path());
    // The child builds four shaders: float with sizes 4 and 16, HLSL, and half with size 4.
    EXPECT_EQ(first.compiles, 4u);
    EXPECT_EQ(first.diskHits, 0u);
    const auto written = folderState(folder());
    EXPECT_EQ(written.size(), 4u);

    // The trailing slash must lead to the same "vk" folder, or the child would compile again.
    const ShaderBuildCounts second = runChild(dir.path() + "/");
    EXPECT_EQ(second.compiles, 0u);
    EXPECT_EQ(second.diskHits, 4u);
    EXPECT_EQ(folderState(folder()), written);
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
