// The weight fetch of the graph build: the 32768-byte split between the
// serial and the parallel list, reads on a pool of 8 threads from a stream
// source, and whole models whose weights are inline, in float_data or in an
// external file, opened through file callbacks, by path and memory-mapped;
// a cut external file fails the build cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "core/builder/weight_fetch_optimizer.h"
#include "core/graph/blob.h"
#include "util/blob_data_source.h"
#include "util/instance/tovra_instance.h"
#include "util/test_temp_dir.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

namespace pm = Util::Protobufmodel;
using TensorUtil::Shape;

// Model and data files are found relative to the directory that the build passes in as
// TOVRA_FUSE_MODELS.
std::string path(const std::string& name) { return std::string(TOVRA_FUSE_MODELS) + "/" + name; }

// Reads raw values of T in the machine's byte order until a read comes up short, so a trailing
// partial value is dropped. A missing file records a failure and yields an empty vector rather
// than ending the test.
template <class T>
std::vector<T> readValues(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<T> v;
    for (T x; in.read(reinterpret_cast<char*>(&x), sizeof x);)
        v.push_back(x);
    return v;
}

TEST(WeightFetchOptimizer, SplitsAt32768StoredBytesAndReadsOnThePool) {
    auto instance = TovraInstance::create();
    // 32767 int8 values, then 8192 floats (32768 bytes), then 3 floats.
    std::string bytes;
    // The values run from -100 to 99 and so fit in a signed byte.
    for (int i = 0; i < 32767; ++i)
        bytes.push_back(static_cast<char>(i % 200 - 100));
    // 8195 is 8192 for the large weight plus 3 for the small one. Multiples of 0.25 in this range
    // are exact in float, which allows the equality checks at the end.
    std::vector<float> floats(8195);
    for (size_t i = 0; i < floats.size(); ++i)
        floats[i] = static_cast<float>(i) * 0.25f;
    bytes.append(reinterpret_cast<const char*>(floats.data()), floats.size() * 4);
    std::istringstream stream(bytes);
    auto source = Util::BlobDataSource::create(stream, std::nullopt);

    // Builds a constant blob over a byte range of the shared source. Offsets and sizes are in
    // bytes, not elements, and the large weight starts at the odd offset 32767, so its floats are
    // not aligned in the stream.
    auto weight = [&](const std::string& name, pm::OnnxTensorDataType type, unsigned count, unsigned long offset,
                      unsigned long size) {
        auto b = std::make_shared<core::Blob>(name, instance);
        b->setShape(Shape(count));
        b->setDatatype(type);
        b->setDataSource(source->getView(offset, size), pm::PlainValues);
        b->setConstantMode();
        return b;
    };
    auto int8 = weight("i8", pm::INT8, 32767, 0, 32767);
    auto large = weight("f", pm::FLOAT, 8192, 32767, 32768);
    auto small = weight("g", pm::FLOAT, 3, 32767 + 32768, 12);
    // Covers the same bytes as "g" but without setConstantMode, so the optimizer must leave it
    // out: four blobs go in and three are listed.
    auto notConstant = std::make_shared<core::Blob>("v", instance);
    notConstant->setShape(Shape(3u));
    notConstant->setDatatype(pm::FLOAT);
    notConstant->setDataSource(source->getView(32767 + 32768, 12), pm::PlainValues);

    core::WeightFetchOptimizer optimizer;
    for (const auto& b : {int8, large, small, notConstant})
        optimizer.add_blob(b);
    // The boundary belongs to the large list: 32767 bytes stay small, 8192 * 4 = 32768 are large.
    // The front of the small list is "i8" because it was added before "g".
    ASSERT_EQ(optimizer.small_weight_buffers().size(), 2u);
    ASSERT_EQ(optimizer.large_weight_buffers().size(), 1u);
    EXPECT_EQ(optimizer.small_weight_buffers().front()->getLength(), 32767u);
    EXPECT_EQ(optimizer.large_weight_buffers().front()->getLength(), 32768u);

    Util::ThreadPool pool(false);
    pool.setThreadNum(8);
    optimizer.fetch(pool, source);
    EXPECT_FALSE(source->canConcurrentAccess()) << "switched back after the parallel step";
    const core::Blob& i8 = *int8;
    const core::Blob& f = *large;
    const core::Blob& g = *small;
    // The last element of each weight is checked, so a wrong offset or a short read shows: 32766 %
    // 200 - 100 = 66, 8191 * 0.25 = 2047.75 and 8194 * 0.25 = 2048.5.
    EXPECT_EQ(i8.toTensor()[32766], static_cast<float>(32766 % 200 - 100));
    EXPECT_EQ(f.toTensor()[8191], 8191 * 0.25f);
    EXPECT_EQ(g.toTensor()[2], 8194 * 0.25f);
}

// File callbacks over a FILE*.
_tovraFileCallback fileCallbacks() {
    // The open callback takes its argument as a null-terminated path, so the caller has to pass a
    // C string there.
    return {[](const void* args) -> void* { return std::fopen(static_cast<const char*>(args), "rb"); },
            [](void* f, long long offset) { return std::fseek(static_cast<FILE*>(f), long(offset), SEEK_SET); },
            [](void* f) -> long long { return std::ftell(static_cast<FILE*>(f)); },
            [](void* buffer, long long size, void* f) {
                // With an item size of 1, fread returns a byte count, so a short read is reported
                // as -1 instead of passing as success.
                return std::fread(buffer, 1, size_t(size), static_cast<FILE*>(f)) == size_t(size) ? 0 : -1;
            },
            [](void* f) -> long long {
                FILE* file = static_cast<FILE*>(f);
                // Measuring the size moves the file position to the end, so it is saved first and
                // restored; otherwise the next read would start at the end of the file.
                const long at = std::ftell(file);
                std::fseek(file, 0, SEEK_END);
                const long size = std::ftell(file);
                std::fseek(file, at, SEEK_SET);
                return size;
            },
            [](void* f) { return std::fclose(static_cast<FILE*>(f)); }};
}

// Feeds the three stored inputs, runs the network and compares the three stored outputs. A failed
// ASSERT leaves this function but not the calling test, so the caller still reaches tovraDestroy.
void expectOutputsRight(TOVRANetwork* net, const std::string& model) {
    for (unsigned i = 0; i < 3; ++i) {
        unsigned index = 0;
        // Data calls take a blob index, not the position among the inputs, so the position is
        // translated first; the outputs below do the same.
        ASSERT_EQ(tovraGetBlobIndexByInputIndex(net, &index, i), 0);
        const std::vector<float> x = readValues<float>(model + ".in" + std::to_string(i) + ".bin");
        ASSERT_EQ(tovraSetInputBlobData(net, x.data(), unsigned(x.size() * 4), index), 0) << tovraGetErrorDetail(net);
    }
    ASSERT_EQ(tovraUpdate(net), 0) << tovraGetErrorDetail(net);
    for (unsigned i = 0; i < 3; ++i) {
        const std::vector<double> want = readValues<double>(model + ".out" + std::to_string(i) + ".bin");
        std::vector<float> y(want.size());
        unsigned index = 0;
        ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &index, i), 0);
        ASSERT_EQ(tovraGetBlobData(net, y.data(), unsigned(y.size() * 4), index), 0) << tovraGetErrorDetail(net);
        // The tolerance is absolute near zero and relative for large values: 1e-5 for an expected
        // 0, about 1e-3 for an expected 100.
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_NEAR(y[k], want[k], 1e-5 * (1 + std::fabs(want[k]))) << model << " output " << i << " at " << k;
    }
}

TEST(WeightFetch, InlineWeightsThroughFileCallbacksOnEightThreads) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 8), 0);
    const std::string model = path("fetch_inline.onnx");
    ASSERT_EQ(tovraOpenWeightEx(net, model.c_str(), fileCallbacks(), 1), 0) << tovraGetErrorDetail(net);
    expectOutputsRight(net, "fetch_inline");
    tovraDestroy(net);
}

TEST(WeightFetch, ExternalWeightsByPathAndMemoryMapped) {
    for (bool mapped : {false, true}) {
        // Declared before the network and destroyed after tovraDestroy at the end of the
        // iteration, so the directory object outlives the network that uses it.
        tovra_test::TempDir cache;
        if (mapped)
            ASSERT_EQ(tovraSetTemporaryCachePathA(cache.path().c_str()), 0);
        TOVRANetwork* net = nullptr;
        ASSERT_EQ(tovraCreate(&net, 0, 8), 0);
        // The memory mode belongs to one network, so it is set after creation, and before the
        // model is opened. The cache path takes no network handle and is set earlier.
        if (mapped)
            ASSERT_EQ(tovraSetMemoryMode(net, 16), 0);
        ASSERT_EQ(tovraOpenWeightFileA(net, path("fetch_external.onnx").c_str()), 0) << tovraGetErrorDetail(net);
        expectOutputsRight(net, "fetch_external");
        tovraDestroy(net);
    }
}

TEST(WeightFetch, CutExternalFileFailsTheBuild) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 8), 0);
    const int status = tovraOpenWeightFileA(net, path("fetch_truncated.onnx").c_str());
    // EXPECT rather than ASSERT keeps the test going to tovraDestroy, so the network is also
    // released after a failed open. The error text is read before that, while the handle still
    // exists.
    EXPECT_LT(status, 0);
    EXPECT_NE(std::string(tovraGetErrorDetail(net)), "");
    tovraDestroy(net);
}

}  // namespace
}  // namespace test
}  // namespace tovra
