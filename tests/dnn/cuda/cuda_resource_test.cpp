// The CUDA device registry on injected device lists, its entry texts, and the
// convolution-algorithm caches with their key.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaResource.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

// Tests the device registry and its convolution caches without needing a GPU. A list of these
// records becomes a CudaDeviceSource, which CudaResource scans into accelerator entries, two for
// each accepted device, and into a map from entry id to device ordinal. The entry-point tests
// instead use the registry shared by the whole process, so they must allow for tests that ran
// earlier. The cache tests store algorithm choices under a text key made from shapes, geometry,
// data type and group, first on one thread and then on eight.
struct Device {
    std::string name;
    int major, minor;
    bool queryFails = false;
};

// A device source over a list; device i gets uuid byte 0 = i + 1.
CudaDeviceSource listed(const std::vector<Device>& devices, bool countFails = false) {
    CudaDeviceSource source;
    // Both callables capture the list by copy, because callers pass temporaries that are gone
    // before the source is used.
    source.count = [devices, countFails](int& count) {
        if (countFails) return false;
        count = static_cast<int>(devices.size());
        return true;
    };
    source.properties = [devices](int ordinal, CudaDeviceProperties& properties) {
        // at() throws for an ordinal outside the list, so a scan that runs past the count shows up
        // as a failure.
        const Device& d = devices.at(ordinal);
        // A failed query leaves the properties unwritten, so nothing from this device can reach an
        // entry.
        if (d.queryFails) return false;
        properties.name = d.name;
        properties.uuid.fill(0);
        properties.uuid[0] = static_cast<unsigned char>(ordinal + 1);
        properties.major = d.major;
        properties.minor = d.minor;
        return true;
    };
    return source;
}

// Builds the expected id: byte 0 as a number, fifteen zero bytes printed as one digit each, then
// the precision suffix. Ordinal 0 with :FP32 gives 1, fifteen zeros and :FP32. The number is
// decimal while ids are hexadecimal, so this holds up to ordinal 8.
std::string idOf(int ordinal, const char* precision) {
    return std::to_string(ordinal + 1) + std::string(15, '0') + precision;
}

// A byte is widened as a signed value before it is printed: 0x7f stays 7f, but 0x80 is -128 and
// prints as ffffff80. Small values get no leading zero, so the length of an id depends on its
// bytes.
TEST(CudaDeviceEntries, UuidBytesAreSignedHexWithoutPadding) {
    struct Case {
        unsigned char byte;
        const char* text;
    };
    for (const Case& c : {Case{0x00, "0"}, Case{0x0a, "a"}, Case{0x7f, "7f"}, Case{0x80, "ffffff80"},
                          Case{0xe5, "ffffffe5"}, Case{0xff, "ffffffff"}}) {
        SCOPED_TRACE(c.text);
        CudaDeviceProperties device;
        // The other fifteen bytes print as 1, which places the tested byte after exactly three
        // digits and before twelve.
        device.uuid.fill(0x01);
        device.uuid[3] = c.byte;
        EXPECT_EQ(getDeviceUUID(device), "111" + std::string(c.text) + std::string(12, '1'));
    }
}

TEST(CudaDeviceEntries, DisplayNamesCarryCapabilityAndPrecision) {
    CudaResource registry(listed({{"Example GPU", 8, 6}}));
    const auto& list = registry.getCudaList();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0]->name, "Example GPU (8.6, FP32)");
    EXPECT_STREQ(list[1]->name, "Example GPU (8.6, FP16)");
    EXPECT_EQ(list[0]->flags, 0);
    EXPECT_EQ(list[1]->flags, DNN_ACCELERATOR_SPEC_FLAG_FP16);
    EXPECT_EQ(list[0]->id, idOf(0, ":FP32"));
    EXPECT_EQ(list[1]->id, idOf(0, ":FP16"));
}

// The scan stops at the first device it cannot use rather than skipping it. In the third row, C
// has capability 8.6 but stays unlisted because B, with 6.1, comes before it. A failed property
// query ends the scan in the same way, and a failed count query leaves the list empty even though
// a suitable device exists.
TEST(CudaDeviceScan, AcceptsCapabilityFromSevenFiveAndEndsAtTheFirstOtherDevice) {
    struct Case {
        const char* what;
        std::vector<Device> devices;
        bool countFails;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"7.5 and 8.6",
         {{"A", 7, 5}, {"B", 8, 6}},
         false,
         {idOf(0, ":FP32"), idOf(0, ":FP16"), idOf(1, ":FP32"), idOf(1, ":FP16")}},
        {"6.1 first ends the scan", {{"A", 6, 1}, {"B", 8, 6}}, false, {}},
        {"6.1 second ends the scan there",
         {{"A", 8, 6}, {"B", 6, 1}, {"C", 8, 6}},
         false,
         {idOf(0, ":FP32"), idOf(0, ":FP16")}},
        {"7.2 is below the built code", {{"A", 7, 2}}, false, {}},
        {"a failed property query ends the scan",
         {{"A", 9, 0}, {"B", 8, 6, true}, {"C", 8, 6}},
         false,
         {idOf(0, ":FP32"), idOf(0, ":FP16")}},
        {"failed count query", {{"A", 8, 6}}, true, {}},
        {"no device", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CudaResource registry(listed(c.devices, c.countFails));
        std::vector<std::string> ids;
        for (const auto& entry : registry.getCudaList()) ids.push_back(entry->id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(registry.hasDevices(), !c.ids.empty());
        EXPECT_EQ(registry.getDeviceIds().size(), c.ids.size());
        // Both entries of a device map to its ordinal.
        for (size_t k = 0; k < c.ids.size(); ++k) EXPECT_EQ(registry.getDeviceIds().at(c.ids[k]), short(k / 2));
    }
}

// Major and minor are compared as a pair, with limits of 7.5 for support and 5.3 for half
// precision. 8.0 passes although its minor is below 5, because the minor counts only when the
// major equals the limit's. In this table a supported device also qualifies for half, which agrees
// with the two entries per device seen above.
TEST(CudaDeviceScan, CapabilityRules) {
    struct Case {
        int major, minor;
        bool supported, half;
    };
    for (const Case& c :
         {Case{5, 2, false, false}, Case{5, 3, false, true}, Case{6, 1, false, true}, Case{7, 0, false, true},
          Case{7, 5, true, true}, Case{8, 0, true, true}, Case{12, 0, true, true}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(isSupportedDevice(c.major, c.minor), c.supported);
        EXPECT_EQ(hasHalfPrecisionEntry(c.major, c.minor), c.half);
    }
}

TEST(CudaDeviceEntries, IndexIsTakenAsSigned16Bits) {
    CudaResource registry(listed({{"A", 7, 5}, {"B", 8, 6}}));
    ASSERT_EQ(registry.getCudaList().size(), 4u);
    struct Case {
        int index;
        int entry;  // -1: record untouched
    };
    // Only the low 16 bits count, read as signed: 65538 becomes 2 and selects an entry, while
    // 32768 becomes -32768 and is refused. Index 4 is one past the last of the four entries.
    for (const Case& c : {Case{-1, -1}, Case{4, -1}, Case{65536, 0}, Case{65538, 2}, Case{3, 3}, Case{32768, -1}}) {
        SCOPED_TRACE(c.index);
        const char* canary = "canary";
        // Known starting values make an untouched record distinguishable from one that was filled.
        _DnnAcceleratorSpec spec{canary, 77, canary};
        fillAcceleratorSpec(registry, spec, c.index);
        if (c.entry < 0) {
            EXPECT_EQ(spec.id, canary);
            EXPECT_EQ(spec.flags, 77);
            EXPECT_EQ(spec.name, canary);
        } else {
            EXPECT_EQ(spec.id, registry.getCudaList()[c.entry]->id);
            EXPECT_EQ(spec.flags, registry.getCudaList()[c.entry]->flags);
            EXPECT_EQ(spec.name, registry.getCudaList()[c.entry]->name);
        }
    }
}

TEST(CudaEntryPoints, NullOutPointersDoNotCreateTheRegistry) {
    // The registry outlives single tests, so once it exists the check below could no longer show
    // that the null calls did not create it.
    if (isResourceCreated()) GTEST_SKIP() << "an earlier test of this process created the registry";
    getAcceleratorCount(nullptr);
    getAcceleratorSpec(nullptr, 0);
    getAcceleratorProviderName(nullptr);
    getAcceleratorProviderID(nullptr);
    getAcceleratorProviderType(nullptr);
    EXPECT_FALSE(isResourceCreated());
    // Starts at -1 to show that the call wrote a value. Zero is a valid answer on a machine
    // without a usable device.
    int count = -1;
    getAcceleratorCount(&count);
    EXPECT_TRUE(isResourceCreated());
    EXPECT_GE(count, 0);
}

// A null id makes no module and builds no registry; a null error pointer is
// left alone as the query entry points leave theirs.
TEST(CudaEntryPoints, NullArgumentsDoNothing) {
    // Compared before and after instead of with false, since the test above may already have
    // created the registry.
    const bool created = isResourceCreated();
    EXPECT_EQ(createDnnAcceleratorInstance(nullptr), nullptr);
    EXPECT_EQ(isResourceCreated(), created);
    // Nothing to compare: the test passes if this returns normally.
    checkAcceleratorError(nullptr);
    // The pointer starts non-null, so the null found afterwards must have been written by the
    // call.
    const char* error = "pending";
    checkAcceleratorError(&error);
    EXPECT_EQ(error, nullptr);
}

// Extents that are not given default to 1 and so leave the element count unchanged: rank 3 with
// 100, 16 and 2 gives 3200. The rank is passed separately and is not derived from them.
_DnnShape shape(unsigned dim, unsigned x, unsigned y = 1, unsigned z = 1, unsigned w = 1) {
    return _DnnShape{x, y, z, w, x * y * z * w, dim};
}

TEST(CudaConvolutionKey, TextOfEachGeometry) {
    struct Case {
        const char* what;
        _DnnShape input, weight;
        // Written into the key in this order, just before the group; the last of the six is the
        // dilation width.
        unsigned geometry[6];
        cudnnDataType_t type;
        unsigned group;
        const char* key;
    };
    // The key holds the data type's number, then s and w sections with rank and extents, then the
    // six geometry values and the group. Only as many extents as the rank are written, so the rank
    // 3 input gives 3:100:16:2 without the fourth. Rank 0 still writes one extent, as the 0:1
    // after s shows.
    const std::vector<Case> cases = {
        {"2-D",
         shape(4, 8, 6, 3, 1),
         shape(4, 3, 3, 3, 16),
         {1, 2, 1, 2, 1, 1},
         CUDNN_DATA_FLOAT,
         1,
         "0:s:4:8:6:3:1:w:4:3:3:3:16:1:2:1:2:1:1:1"},
        {"2-D half",
         shape(4, 8, 6, 3, 1),
         shape(4, 3, 3, 3, 16),
         {1, 2, 1, 2, 1, 1},
         CUDNN_DATA_HALF,
         1,
         "2:s:4:8:6:3:1:w:4:3:3:3:16:1:2:1:2:1:1:1"},
        {"2-D dilated grouped",
         shape(4, 32, 32, 64, 2),
         shape(4, 3, 3, 8, 64),
         {2, 2, 1, 1, 2, 3},
         CUDNN_DATA_FLOAT,
         8,
         "0:s:4:32:32:64:2:w:4:3:3:8:64:2:2:1:1:2:3:8"},
        {"1-D",
         shape(3, 100, 16, 2),
         shape(3, 5, 16, 32),
         {2, 0, 3, 1, 2, 1},
         CUDNN_DATA_FLOAT,
         1,
         "0:s:3:100:16:2:w:3:5:16:32:2:0:3:1:2:1:1"},
        {"deconvolution",
         shape(4, 7, 5, 4, 1),
         shape(4, 4, 4, 2, 4),
         {1, 1, 2, 2, 1, 1},
         CUDNN_DATA_HALF,
         1,
         "2:s:4:7:5:4:1:w:4:4:4:2:4:1:1:2:2:1:1:1"},
        {"ranks 0 and 1",
         shape(0, 1),
         shape(1, 9),
         {0, 0, 1, 1, 1, 1},
         CUDNN_DATA_FLOAT,
         1,
         "0:s:0:1:w:1:9:0:0:1:1:1:1:1"},
        {"rank 2",
         shape(2, 6, 4),
         shape(2, 3, 2),
         {0, 0, 1, 1, 1, 1},
         CUDNN_DATA_FLOAT,
         2,
         "0:s:2:6:4:w:2:3:2:0:0:1:1:1:1:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned* g = c.geometry;
        EXPECT_EQ(getConvolutionParamKey(c.input, c.weight, g[0], g[1], g[2], g[3], g[4], g[5], c.type, c.group),
                  c.key);
    }
}

TEST(CudaConvolutionCache, SecondSetReplacesTheFirstAndTheCachesAreSeparate) {
    // The caches do not depend on devices, so an empty list is enough.
    CudaResource registry(listed({}));
    const _DnnShape in = shape(4, 8, 8, 3, 1), w = shape(4, 3, 3, 3, 8);
    EXPECT_FALSE(registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1));
    registry.setConvolutionAlgorithm(CUDNN_CONVOLUTION_FWD_ALGO_GEMM, CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW, in, w, 1,
                                     1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
    // Fetched before the second set, to show later that a replacement does not alter a record
    // already handed out.
    const auto first = registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
    registry.setConvolutionAlgorithm(CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD, CUDNN_TENSOR_OP_MATH, CUDNN_TENSOR_NHWC, in,
                                     w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
    const auto second = registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->algorithm, CUDNN_CONVOLUTION_FWD_ALGO_GEMM);  // a holder keeps the old record
    EXPECT_EQ(second->algorithm, CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD);
    EXPECT_EQ(second->mathType, CUDNN_TENSOR_OP_MATH);
    EXPECT_EQ(second->format, CUDNN_TENSOR_NHWC);
    // Another dilation width or data type is another key.
    EXPECT_FALSE(registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 2, CUDNN_DATA_FLOAT, 1));
    // Float and half runs of the same layer are kept apart, so a choice made for one is not
    // returned for the other.
    EXPECT_FALSE(registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_HALF, 1));
    // The same arguments were stored for convolution but not yet for deconvolution, so a hit here
    // would mean that the caches share records.
    EXPECT_FALSE(registry.getDeconvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1));
    registry.setDeconvolutionAlgorithm(CUDNN_CONVOLUTION_BWD_DATA_ALGO_1, CUDNN_DEFAULT_MATH, in, w, 1, 1, 1, 1, 1, 1,
                                       CUDNN_DATA_FLOAT, 1);
    // Same key as the call before with another algorithm and math type; the later pair must win,
    // as it does for convolution.
    registry.setDeconvolutionAlgorithm(CUDNN_CONVOLUTION_BWD_DATA_ALGO_0, CUDNN_TENSOR_OP_MATH, in, w, 1, 1, 1, 1, 1, 1,
                                       CUDNN_DATA_FLOAT, 1);
    const auto deconv = registry.getDeconvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
    ASSERT_TRUE(deconv);
    EXPECT_EQ(deconv->first, CUDNN_CONVOLUTION_BWD_DATA_ALGO_0);
    EXPECT_EQ(deconv->second, CUDNN_TENSOR_OP_MATH);
    // Checks the other direction: the deconvolution writes must leave the convolution record as it
    // was.
    EXPECT_EQ(registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1)->algorithm,
              CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD);
}

// Layers of two networks may be prepared on two threads at once: every record
// read back is one that some thread stored under that key, whole.
TEST(CudaConvolutionCache, EightThreadsSettingAndGettingGetIntactRecords) {
    CudaResource registry(listed({}));
    // Each thread does 20 x 64 = 1280 rounds of two sets and two gets, 10240 over the eight
    // threads.
    constexpr int kThreads = 8, kKeys = 64, kRounds = 20;
    // Each key's records hold values derived from the key alone.
    auto algorithmOf = [](int key) { return cudnnConvolutionFwdAlgo_t(key % 8); };
    // The divisors differ, so neighbouring keys give different combinations: key 9 gives 1, 0, 1
    // for algorithm, math and format, and key 10 gives 2, 1, 0. A record mixing fields of those
    // two would match neither.
    auto mathOf = [](int key) { return cudnnMathType_t(key % 3); };
    auto formatOf = [](int key) { return cudnnTensorFormat_t(key % 2); };
    auto bwdOf = [](int key) { return cudnnConvolutionBwdDataAlgo_t(key % 6); };
    // Atomic because the threads all add to it; the total is checked once, on the main thread.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are already running.
        // The rest is by reference, which holds because the threads are joined before these locals
        // go out of scope.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < kKeys; ++k) {
                    // Shifts the starting point by 7 per thread, so thread 1 starts at key 7 and
                    // thread 7 at key 49. The remainder wraps around, so each thread still visits
                    // all 64 keys in a round, and different threads write the same keys at
                    // different moments.
                    const int key = (k + t * 7) % kKeys;
                    // Only the input width carries the key number, running from 8 to 71, which is
                    // enough to make 64 distinct cache keys.
                    const _DnnShape in = shape(4, 8 + key, 8, 3, 1), w = shape(4, 3, 3, 3, 8);
                    registry.setConvolutionAlgorithm(algorithmOf(key), mathOf(key), formatOf(key), in, w, 1, 1, 1, 1, 1,
                                                     1, CUDNN_DATA_FLOAT, 1);
                    registry.setDeconvolutionAlgorithm(bwdOf(key), mathOf(key), in, w, 1, 1, 1, 1, 1, 1,
                                                       CUDNN_DATA_FLOAT, 1);
                    // Another thread may have replaced the record since the set above, but only
                    // with the same values, so the comparison holds whichever write was last.
                    const auto fwd = registry.getConvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
                    const auto bwd = registry.getDeconvolutionAlgorithm(in, w, 1, 1, 1, 1, 1, 1, CUDNN_DATA_FLOAT, 1);
                    if (!fwd || fwd->algorithm != algorithmOf(key) || fwd->mathType != mathOf(key) ||
                        fwd->format != formatOf(key))
                        ++bad;
                    if (!bwd || bwd->first != bwdOf(key) || bwd->second != mathOf(key)) ++bad;
                }
            }
        });
    }
    // Must come before the counter is read and before the registry is used below, so that no
    // thread is still writing.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    // Reads the keys once more on one thread: none may have been lost through the concurrent
    // writes.
    for (int key = 0; key < kKeys; ++key) {
        const auto fwd = registry.getConvolutionAlgorithm(shape(4, 8 + key, 8, 3, 1), shape(4, 3, 3, 3, 8), 1, 1, 1, 1,
                                                          1, 1, CUDNN_DATA_FLOAT, 1);
        ASSERT_TRUE(fwd) << key;
        EXPECT_EQ(fwd->algorithm, algorithmOf(key));
    }
}

}  // namespace
