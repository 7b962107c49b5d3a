// The split parts and capability on the host; the slabs on a device.
#include <gtest/gtest.h>

#include <vector>

#include "cuda_module_fixture.h"
#include "dnn/cuda/CudaModuleSplit.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

// A part is the offset and length of one output inside a run of the source, and the step is the
// length of that run. With 2 * 2 = 4 values per channel, outputs of 2 and 4 channels take 8 values
// at 0 and 16 at 8, and the run repeats after 24.
TEST(CudaSplitParts, OffsetsSizesAndStep) {
    struct Case {
        const char* name;
        DnnAxis axis;
        uint4 source;
        std::vector<uint4> outputs;
        std::vector<std::pair<unsigned, unsigned>> parts;
        unsigned step;
    };
    const Case cases[] = {
        {"channels 2 + 4", DNN_AXIS_Z, make_uint4(2, 2, 6, 1), {make_uint4(2, 2, 2, 1), make_uint4(2, 2, 4, 1)},
         {{0, 8}, {8, 16}}, 24},
        {"columns 1 + 3 + 1", DNN_AXIS_X, make_uint4(5, 2, 3, 2),
         {make_uint4(1, 2, 3, 2), make_uint4(3, 2, 3, 2), make_uint4(1, 2, 3, 2)}, {{0, 1}, {1, 3}, {4, 1}}, 5},
        {"batch 1 + 1", DNN_AXIS_W, make_uint4(2, 3, 4, 2), {make_uint4(2, 3, 4, 1), make_uint4(2, 3, 4, 1)},
         {{0, 24}, {24, 24}}, 48},
        {"no output", DNN_AXIS_Y, make_uint4(2, 3, 4, 2), {}, {}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned step = 0;
        EXPECT_EQ(splitParts(c.axis, c.source, c.outputs, step), c.parts);
        EXPECT_EQ(step, c.step);
    }
}

TEST(CudaSplitCapability, OutputsMustFitTheSource) {
    // The fields are the extents x, y, z, w, the element count and the rank.
    const _DnnShape source{2, 2, 6, 1, 24, 4};
    const _DnnShape two{2, 2, 2, 1, 8, 4}, four{2, 2, 4, 1, 16, 4}, five{2, 2, 5, 1, 20, 4}, wide{3, 2, 2, 1, 12, 4};
    // Along Z the source has 6 channels: 2 + 4 fills it, 2 + 5 = 7 exceeds it. The last pair adds
    // up to 6 but its first shape is 3 columns wide where the source has 2.
    const _DnnShape fits[] = {two, four}, tooMany[] = {two, five}, offAxis[] = {wide, four};
    EXPECT_TRUE(canExecuteSplitShapes(2, fits, source, DNN_AXIS_Z));
    // With a count of 0 the null array must not be read.
    EXPECT_TRUE(canExecuteSplitShapes(0, nullptr, source, DNN_AXIS_Z));
    // Either would read beyond the source.
    EXPECT_FALSE(canExecuteSplitShapes(2, tooMany, source, DNN_AXIS_Z));
    EXPECT_FALSE(canExecuteSplitShapes(2, offAxis, source, DNN_AXIS_Z));
    EXPECT_FALSE(canExecuteSplitShapes(2, fits, source, DNN_AXIS_NONE));
    EXPECT_FALSE(canExecuteSplitShapes(2, fits, source, DnnAxis(6)));
}

}  // namespace

namespace tovra_test {

template <typename T>
class CudaSplitOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaSplitOnDevice, StorageTypes, StorageNames);

TYPED_TEST(CudaSplitOnDevice, ChannelSlabs) {
    auto& m = *this->module;
    const auto src = m.createMemory(nchw(2, 6, 2, 2));
    // The comparison below is exact, so the ramp has to hold values that half represents without
    // rounding.
    const auto sv = ramp(48, 0.5f);
    m.loadMemory(src, sv.data(), 48);
    const MemoryRef outputs[2] = {m.createMemory(nchw(2, 2, 2, 2)), m.createMemory(nchw(2, 4, 2, 2))};
    m.onnxSplit(m.createOnnxSplitHandle(2, outputs, src, DNN_AXIS_Z));
    const unsigned channels[2] = {2, 4}, first[2] = {0, 2};
    for (unsigned o = 0; o < 2; ++o) {
        const auto got = this->dump(outputs[o], 2 * channels[o] * 4);
        // Every batch entry gives its own slab to an output. For the second output, n = 1, c = 0
        // and i = 0 compare got[16] with sv[(6 + 2) * 4] = sv[32].
        for (unsigned n = 0; n < 2; ++n)
            for (unsigned c = 0; c < channels[o]; ++c)
                for (unsigned i = 0; i < 4; ++i)
                    EXPECT_EQ(got[(n * channels[o] + c) * 4 + i], sv[(n * 6 + first[o] + c) * 4 + i]) << o;
    }
}

}  // namespace tovra_test
