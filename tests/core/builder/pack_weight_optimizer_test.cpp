/*
 * Drives PackWeightOptimizer through add_blob and convert, then judges it by the file left at
 * `path` and by the values the blobs yield. The fixture's int8 weight blobs view one shared array,
 * so a test can overwrite that array after convert, or between two runs, and tell from a blob's
 * values where they came from. One test covers which blobs are packed, the others a second run
 * over an existing file, a run with nothing to pack, and a path that cannot be used.
 */
#include "core/builder/pack_weight_optimizer.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "util/test_temp_dir.h"

#include "core/builder/pack_weight_file.h"
#include "core/graph/blob.h"
#include "util/blob_data_source.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace {

using TensorUtil::Shape;
namespace pm = Util::Protobufmodel;

// Copies the floats out, so the result can be compared after the blob or its source changes.
std::vector<float> valuesOf(const Blob& b) {
    const Tensor& t = b.toTensor();
    return std::vector<float>(t.data.get(), t.data.get() + t.count);
}

class PackWeightOptimizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        path = dir + "/w.tpkb";
        // Runs from -12 to 15 in steps of 3, which fits in a signed char and covers both signs and
        // zero.
        for (int i = 0; i < 10; ++i) stored[i] = static_cast<signed char>(i * 3 - 12);
        // Views of this source read `stored` itself, so tests that write to the array later see
        // the new values through an unpacked blob.
        source = Util::BlobDataSource::create(stored, sizeof stored, false);
    }

    // Ten int8 weights read from the source, which need converting.
    std::shared_ptr<Blob> weightBlob(const std::string& name, bool constant) {
        auto b = std::make_shared<Blob>(name, instance);
        b->setShape(Shape(10));
        b->setDatatype(pm::INT8);
        b->setDataSource(source->getView(0, sizeof stored), pm::PlainValues);
        if (constant) b->setConstantMode();
        return b;
    }

    std::vector<float> expected() const {
        std::vector<float> v;
        for (int i = 0; i < 10; ++i) v.push_back(float(i * 3 - 12));
        return v;
    }

    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    tovra_test::TempDir tmp;
    std::string dir;
    std::string path;
    signed char stored[10];
    std::shared_ptr<Util::BlobDataSource> source;
    Util::ThreadPool pool{true};
};

TEST_F(PackWeightOptimizerTest, PacksOnlyConstantWeightsThatNeedConverting) {
    auto w = weightBlob("w", true);
    auto notConstant = weightBlob("v", false);
    auto plain = std::make_shared<Blob>("c", instance);
    plain->setShape(Shape(2));
    const float inline_[2] = {1, 2};
    plain->setTensor(Tensor(Shape(2), inline_, 2, instance));
    plain->setConstantMode();
    auto empty = std::make_shared<Blob>("e", instance);
    empty->setConstantMode();

    // Only w qualifies: v lacks constant mode, c already holds float values, and e is constant but
    // was given no data.
    PackWeightOptimizer optimizer(path);
    for (const auto& b : {w, notConstant, plain, empty}) optimizer.add_blob(b);
    optimizer.convert(pool, source);

    std::ifstream in(path, std::ios::binary);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    // Ten int8 values become ten 4-byte floats, hence 40 bytes, and w is the only entry in the
    // layout the file must match.
    const PackWeightLayout onlyW({{"w", 40}});
    EXPECT_TRUE(onlyW.matches(file.data(), file.size()));
    EXPECT_EQ(valuesOf(*w), expected());
    // The packed blob reads the mapped file, not a private copy.
    const char* data = reinterpret_cast<const char*>(static_cast<const Blob&>(*w).toTensor().data.get());
    // The first blob's floats start at byte 4096 of the file.
    EXPECT_EQ(std::string(data, 40), file.substr(4096, 40));
    EXPECT_EQ(valuesOf(*notConstant), expected());
}

TEST_F(PackWeightOptimizerTest, SecondBuildReusesTheFileWithTheSameValues) {
    {
        PackWeightOptimizer first(path);
        first.add_blob(weightBlob("w", true));
        first.convert(pool, source);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Changed stored values would show if the file were written again.
    for (auto& v : stored) v = 0;
    auto again = weightBlob("w", true);
    PackWeightOptimizer second(path);
    second.add_blob(again);
    second.convert(pool, source);
    // The array is all zeros by now, so values from -12 to 15 can only come from the file the
    // first run wrote.
    EXPECT_EQ(valuesOf(*again), expected());
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
#ifdef _WIN32
    EXPECT_EQ(before.st_mtime, after.st_mtime);
#else
    // Writing in place would move the modification time, and replacing the file would normally
    // change the inode, so both are compared.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);
#endif
}

TEST_F(PackWeightOptimizerTest, NothingToPackLeavesNoFile) {
    PackWeightOptimizer optimizer(path);
    optimizer.add_blob(weightBlob("v", false));
    optimizer.convert(pool, source);
    // Mode 0 asks only whether the path exists, so a nonzero result means no file was created.
    EXPECT_NE(access(path.c_str(), 0), 0);
}

TEST_F(PackWeightOptimizerTest, UnusableStaleFileKeepsTheUnpackedWeights) {
    // A directory at the path cannot be opened as a file for writing, and the entry inside keeps
    // it from being removed as an empty directory.
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    std::ofstream(path + "/keep") << "x";
    auto w = weightBlob("w", true);
    PackWeightOptimizer optimizer(path);
    optimizer.add_blob(w);
    optimizer.convert(pool, source);
    // Still reading the model's weights lazily: nothing was switched over.
    for (auto& v : stored) v = 1;
    EXPECT_EQ(valuesOf(*w), std::vector<float>(10, 1.0f));
}

}  // namespace
}  // namespace core
}  // namespace tovra
