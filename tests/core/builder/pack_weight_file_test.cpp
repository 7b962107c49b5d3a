/*
 * Writes, reopens and damages a packed weight file and checks its bytes, its reuse and its
 * behaviour when several threads or processes open it together. A PackWeightLayout fixes all
 * offsets from the names and sizes of the blobs: a header page, one slot per blob, then an index.
 * openPackWeightFile either takes a file that matches the layout or builds one by calling the fill
 * function once per blob, and returns a source over the finished file. Counting the fill calls
 * shows which of the two happened.
 */
#include "core/builder/pack_weight_file.h"

#include <dirent.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/test_temp_dir.h"

#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/memory_mapped_file.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace {

// Gives an empty string when the file cannot be opened, so the size checks of the callers catch a
// missing file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before the next call opens it.
void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Reads eight bytes with the lowest first, starting from the highest: 00 20 followed by six zeros
// gives 0x2000 = 8192. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into
// the rest.
uint64_t u64At(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
    return v;
}

// Sorted, because readdir promises no order. A directory that cannot be opened gives the same
// empty list as one without entries.
std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PackWeightFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        // The cache directory does not exist yet; opening the file has to create it.
        path = dir + "/cache/weights.tpkb";
        pool.setThreadNum(4);
    }

    // Entry k's float j is k * 1000 + j.
    PackWeightFill valueFill(std::atomic<int>* calls = nullptr) {
        // The layout is looked up when the fill runs, not when it is made, so a test must set
        // layout before it opens the file. The counter is atomic because fills can run on several
        // pool threads.
        return [this, calls](size_t k, Util::MemoryMappedTemporaryFile& slot) {
            if (calls) ++*calls;
            float* out = static_cast<float*>(slot.getBuffer());
            const uint64_t count = layout->entries()[k].dataSize / 4;
            // A fill sees exactly the bytes of its blob, without the padding that rounds the slot
            // up to whole pages.
            EXPECT_EQ(slot.getSize(), layout->entries()[k].dataSize);
            for (uint64_t j = 0; j < count; ++j) out[j] = float(k * 1000 + j);
        };
    }

    // A failing ASSERT leaves just this helper, and the calling test goes on.
    void expectValues(const std::shared_ptr<Util::BlobDataSource>& source) {
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->isPermanent());
        const char* base = static_cast<const char*>(source->getBuffer());
        for (size_t k = 0; k < layout->entries().size(); ++k) {
            const auto& region = layout->regions()[k];
            // Slots start on page boundaries, which also keeps the float access below aligned.
            EXPECT_EQ(region.offset % 4096, 0u);
            const float* values = reinterpret_cast<const float*>(base + region.offset);
            for (uint64_t j = 0; j < region.size / 4; ++j) {
                ASSERT_EQ(values[j], float(k * 1000 + j)) << k << " " << j;
            }
        }
    }

    tovra_test::TempDir tmp;
    std::string dir;
    std::string path;
    Util::ThreadPool pool{false};
    std::unique_ptr<PackWeightLayout> layout;
};

TEST(PackWeightLayoutTest, SlotIsDataRoundedDownToAPagePlusOnePage) {
    // A size that is an exact number of pages still gets another page: 4096 / 4096 + 1 = 2 pages,
    // while 4095 fits in one. At least one byte of padding therefore follows the data, and an
    // empty blob still takes a page.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 4096}, {40, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}};
    for (const auto& c : cases) EXPECT_EQ(PackWeightLayout::slotSize(c.first), c.second) << c.first;
}

TEST_F(PackWeightFileTest, OneBlobOfTenFloatsGivesTheGoldenFile) {
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"w", 40}});
    // The header page and one slot of 4096 bytes put the index at 8192. It takes 4 bytes for the
    // count, 8 for the size, 8 for the offset and 2 for the name with its terminator: 8192 + 22 =
    // 8214.
    EXPECT_EQ(layout->indexOffset(), 8192u);
    EXPECT_EQ(layout->fileSize(), 8214u);
    expectValues(openPackWeightFile(path, *layout, pool, valueFill(), nullptr));

    const std::string file = readFile(path);
    ASSERT_EQ(file.size(), 8214u);
    EXPECT_EQ(file.substr(0, 4), "TPKB");
    EXPECT_EQ(u64At(file, 4), 8192u);
    // The text has 21 characters and its terminator, so it ends at 12 + 22 = 34; from there the
    // header page is zero.
    EXPECT_EQ(file.substr(12, 22), std::string("1.3.0.1685-r4277313a9") + '\0');
    EXPECT_EQ(file.substr(34, 4096 - 34), std::string(4096 - 34, '\0'));
    float first[10];
    std::memcpy(first, file.data() + 4096, 40);
    for (int j = 0; j < 10; ++j) EXPECT_EQ(first[j], float(j));
    // The search starts right after the 40 data bytes. The first byte that is not zero must be the
    // low byte of the entry count, which shows the padding was zeroed.
    EXPECT_EQ(file.find_first_not_of('\0', 4096 + 40), 8192u);
    EXPECT_EQ(file.substr(8192, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(u64At(file, 8196), 40u);
    EXPECT_EQ(u64At(file, 8204), 4096u);
    EXPECT_EQ(file.substr(8212), std::string("w\0", 2));
    // Helper files made while writing must be gone once the call returns.
    EXPECT_EQ(dirEntries(dir + "/cache"), std::vector<std::string>{"weights.tpkb"});
}

TEST_F(PackWeightFileTest, SecondOpenReusesTheFileUntouched) {
    layout = std::make_unique<PackWeightLayout>(
        std::vector<PackWeightEntry>{{"a", 4096}, {"b", 12}, {"c", 40000}, {"d", 4}, {"e", 8}});
    std::atomic<int> calls{0};
    expectValues(openPackWeightFile(path, *layout, pool, valueFill(&calls), nullptr));
    EXPECT_EQ(calls, 5);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    expectValues(openPackWeightFile(path, *layout, pool, valueFill(&calls), nullptr));
    // Still 5, one call per blob from the first open: the second one copied nothing.
    EXPECT_EQ(calls, 5);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
#ifdef _WIN32
    EXPECT_EQ(before.st_mtime, after.st_mtime);
#else
    // A file replaced by a new one would normally show another inode, and one written in place a
    // newer time; both must be unchanged.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
#endif
    EXPECT_EQ(dirEntries(dir + "/cache"), std::vector<std::string>{"weights.tpkb"});
}

TEST_F(PackWeightFileTest, DamagedOrForeignFilesAreRebuilt) {
    // Both blobs fit in one page, so the index starts at 4096 + 2 * 4096 = 12288. After the 4-byte
    // count, entry w takes 8 + 8 + 2 = 18 bytes, which puts bias at 12310 and its name 16 bytes
    // further on.
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"w", 40}, {"bias", 8}});
    // Index of this layout: count at 12288, entry w at 12292, entry bias at 12310.
    const std::function<void(std::string&)> damages[] = {
        [](std::string& f) { f[12] = '2'; },                    // version text
        [](std::string& f) { f.push_back('\0'); },              // one byte longer
        [](std::string& f) { f[0] = 'X'; },                     // magic
        [](std::string& f) { f[4] ^= 1; },                      // index offset
        [](std::string& f) { f[12288] = 3; },                   // entry count
        [](std::string& f) { f[12292] = 44; },                  // a data size
        [](std::string& f) { f[12310 + 9] ^= 0x10; },           // a slot offset
        [](std::string& f) { f[12310 + 16] = 'B'; },            // a name
    };
    ASSERT_TRUE(openPackWeightFile(path, *layout, pool, valueFill(), nullptr));
    const std::string good = readFile(path);
    // Confirms the offsets used by the damages before they are relied on; with a shifted index
    // they would hit other fields.
    ASSERT_EQ(good.substr(12310 + 16), std::string("bias\0", 5));
    int n = 0;
    for (const auto& damage : damages) {
        // Each round starts from the good bytes, so every damage is tried alone. The slot offset
        // case flips a bit in the second byte of 8192, 0x20 to 0x30, and makes it 12288.
        std::string bad = good;
        damage(bad);
        // Stale values in the data prove the slots are written again.
        std::memset(&bad[4096], 0x7f, 40);
        writeFileBytes(path, bad);
        std::atomic<int> calls{0};
        expectValues(openPackWeightFile(path, *layout, pool, valueFill(&calls), nullptr));
        // One wrong byte anywhere in header or index causes both blobs to be filled again, not
        // just the one it concerns.
        EXPECT_EQ(calls, 2) << "damage " << n;
        EXPECT_EQ(readFile(path), good) << "damage " << n;
        ++n;
    }
}

TEST_F(PackWeightFileTest, AnotherSetOfBlobsRebuildsTheFile) {
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"x", 40}});
    ASSERT_TRUE(openPackWeightFile(path, *layout, pool, valueFill(), nullptr));
    // Same size and header, another name in the index.
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"y", 40}});
    // Both names are one character long, so the file size stays 8214 and just the name in the
    // index tells the two sets apart.
    std::atomic<int> calls{0};
    expectValues(openPackWeightFile(path, *layout, pool, valueFill(&calls), nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFile(path).substr(8212), std::string("y\0", 2));
}

TEST_F(PackWeightFileTest, StaleFileThatCannotBeDeletedIsNeverUsed) {
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"w", 40}});
    // A non-empty directory under the file's name cannot be unlinked.
    ASSERT_EQ(mkdir((dir + "/cache").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    // The entry inside keeps the directory from being removed, so the name stays blocked.
    writeFileBytes(path + "/keep", "x");
    std::atomic<int> calls{0};
    // A blocked name gives a null source and no exception, and the fill is not called, so no
    // copying is wasted.
    EXPECT_FALSE(openPackWeightFile(path, *layout, pool, valueFill(&calls), nullptr));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dirEntries(dir + "/cache"), std::vector<std::string>{"weights.tpkb"});
}

TEST_F(PackWeightFileTest, FailedCopyLeavesNoFileBehind) {
    layout = std::make_unique<PackWeightLayout>(
        std::vector<PackWeightEntry>{{"a", 40}, {"b", 40}, {"c", 40}, {"d", 40}, {"e", 40}, {"f", 40}});
    // Five of the six fills succeed and the one for entry 4 throws. The error has to travel from
    // the pool to the caller with its own code, and the slots already done must not survive as a
    // file.
    auto failing = [](size_t k, Util::MemoryMappedTemporaryFile&) {
        if (k == 4) throw Util::Exceptions::TovraErrorFileAPI("Cannot read file");
    };
    try {
        openPackWeightFile(path, *layout, pool, failing, nullptr);
        FAIL() << "no failure";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_EQ(e.errorCode(), -2);
    }
    // Neither the final file nor a partly written one may remain, since a later open could come
    // across it.
    EXPECT_TRUE(dirEntries(dir + "/cache").empty());
}

TEST_F(PackWeightFileTest, ConcurrentThreadsWriteOneValidFile) {
    layout = std::make_unique<PackWeightLayout>(
        std::vector<PackWeightEntry>{{"a", 40000}, {"b", 4}, {"c", 12000}});
    std::atomic<int> calls{0};
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed.
    std::vector<std::shared_ptr<Util::BlobDataSource>> sources(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread brings its own pool, so the four opens share nothing but the path, the
            // layout and the counter.
            Util::ThreadPool own(true);
            sources[size_t(t)] = openPackWeightFile(path, *layout, own, valueFill(&calls), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    // Three blobs filled once in total: one thread builds the file and the other three open the
    // result.
    EXPECT_EQ(calls, 3);
    for (const auto& s : sources) expectValues(s);
    EXPECT_EQ(dirEntries(dir + "/cache"), std::vector<std::string>{"weights.tpkb"});
}

// Processes made by fork: a Linux test.
#ifndef _WIN32
TEST_F(PackWeightFileTest, ConcurrentProcessesLeaveOneValidFile) {
    layout = std::make_unique<PackWeightLayout>(std::vector<PackWeightEntry>{{"a", 400000}, {"b", 40}});
    for (int round = 0; round < 5; ++round) {
        // Without this, later rounds would find a valid file and no longer compete to build it.
        std::remove(path.c_str());
        std::vector<pid_t> children;
        for (int p = 0; p < 3; ++p) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int status = 1;
                try {
                    // Fork copies just the calling thread, so the worker threads of the fixture's
                    // pool do not exist in the child and it needs a pool of its own.
                    Util::ThreadPool own(true);
                    auto source = openPackWeightFile(path, *layout, own, valueFill(), nullptr);
                    // Exit codes tell the cases apart: 0 for a source that matches the layout, 2
                    // for no source or a mismatch, 3 for an exception. Fill calls cannot be
                    // counted here, since each process has its own memory.
                    status = source && layout->matches(source->getBuffer(), source->getSize()) ? 0 : 2;
                } catch (const std::exception&) {
                    status = 3;
                }
                // Leaves without running destructors or exit handlers; a normal return would let
                // the child tear down the fixture, and with it the temporary directory the others
                // still use.
                _exit(status);
            }
            children.push_back(pid);
        }
        // All children are waited for before the file is read, so the checks below see the final
        // state and no process is left over for the next round.
        for (pid_t pid : children) {
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        const std::string file = readFile(path);
        EXPECT_TRUE(layout->matches(file.data(), file.size())) << "round " << round;
        EXPECT_EQ(dirEntries(dir + "/cache"), std::vector<std::string>{"weights.tpkb"}) << "round " << round;
    }
}
#endif

}  // namespace
}  // namespace core
}  // namespace tovra
