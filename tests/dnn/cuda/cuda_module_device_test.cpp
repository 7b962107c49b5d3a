// Module objects on a CUDA device: memories, buffers, loads and read-backs in
// both precisions. Skipped without a device, with the runtime's reason.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cuda_device.h"
#include "cuda_module_fixture.h"
#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaModule.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraInternalLogicError;
using namespace tovra_test;

namespace {

// Each typed test below runs once with float and once with __half, so byte limits are turned into
// element counts through sizeof(TypeParam), which is 4 or 2. The fixture's SetUp fills module and
// cuda first; both names point at the same object.
TYPED_TEST_SUITE(CudaModuleOnDevice, StorageTypes, StorageNames);

TYPED_TEST(CudaModuleOnDevice, DataTypeAndFixedAnswers) {
    EXPECT_EQ(this->cuda->dataType, (std::is_same<TypeParam, __half>::value ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT));
    EXPECT_EQ(this->cuda->getConvolutionAlgorithmCount(), 8u);
    EXPECT_EQ(this->module->getNumberOfBufferTypes(), 1u);
    EXPECT_EQ(this->module->getBufferAllocType(0), DNN_BUFFER_ALLOC_BY_LENGTH);
    EXPECT_FALSE(this->module->doesGemmNeedTransposeHack());
    EXPECT_EQ(this->cuda->workspaceLimit, 134217728u);
    // One buffer type is reported above, so 1 is the first index out of range. ADD_FAILURE is
    // reached only when the call returns, and it lets the rest of the test go on. The message is
    // compared word for word, so rewording it breaks this check.
    try {
        this->module->getBufferAllocType(1);
        ADD_FAILURE() << "accepted";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Unexpected buffer type.");
    }
    // Buffers are allocated by length, as the type reported above says, so the overload that takes
    // a shape has to refuse even a small valid one.
    try {
        this->module->createBuffer(nchw(1, 1, 2, 2));
        ADD_FAILURE() << "accepted";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Unsupported buffer allocation.");
    }
}

// Tensors of up to 4096 bytes move to mapped host memory where the device
// allows it; the data survives either way.
TYPED_TEST(CudaModuleOnDevice, SmallTensorsAreMappedAndRoundTrip) {
    // The largest element count that still fills only 4096 bytes: 1024 floats or 2048 halves. The
    // loop tries the smallest length, the limit itself and the first length beyond it.
    const unsigned limit = 4096 / sizeof(TypeParam);
    for (unsigned length : {1u, limit, limit + 1}) {
        SCOPED_TRACE(length);
        const MemoryRef memory = this->module->createMemory(nchw(1, 1, 1, length));
        const std::vector<float> values = ramp(length);
        this->module->loadMemory(memory, values.data(), length);
        // Both conditions are needed: on a device without the map flag even one element stays in
        // device memory and the location is 0 for each length.
        const bool mapped = this->cuda->getMapHostFlag() && length <= limit;
        EXPECT_EQ(CudaModule<TypeParam>::mem_cast(memory)->getLocation(), mapped ? 1 : 0);
        // Exact equality also holds for __half because ramp yields only values that a half
        // represents without rounding.
        EXPECT_EQ(this->dump(memory, length), values);
        this->cuda->sync(CudaModule<TypeParam>::mem_cast(memory));
        this->module->destroyMemory(memory);
    }
}

TEST(CudaHalfModuleOnDevice, ValuesRoundToNearestHalfTiesToEven) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    ModulePtr module = makeModule(true);
    ASSERT_TRUE(module);
    const float inf = std::numeric_limits<float>::infinity();
    // 65504 is the largest finite half, so 70000 becomes infinity. 1e-8 is below half of the
    // smallest subnormal and becomes 0. Halves are 2 apart from 2048 to 4096, so 2049 and 2051 are
    // both ties: the even significands belong to 2048 and 2052, which means one goes down and the
    // other up.
    const std::vector<float> in = {0.1f, 1.0f / 3, 65504, 70000, -0.0f, 1e-8f, 2049, 2051, -2.5f};
    const std::vector<float> expected = {0.0999755859375f, 0.333251953125f, 65504, inf, -0.0f, 0, 2048, 2052, -2.5f};
    // Nine halves take 18 bytes and 3000 take 6000, one on each side of the 4096-byte mapping
    // limit, so the rounding is checked for both kinds of storage. Elements after the ninth are
    // filler and are not compared.
    for (unsigned length : {unsigned(in.size()), 3000u}) {
        SCOPED_TRACE(length);
        const MemoryRef memory = module->createMemory(nchw(1, 1, 1, length));
        std::vector<float> values(length, 1.0f);
        std::copy(in.begin(), in.end(), values.begin());
        module->loadMemory(memory, values.data(), length);
        std::vector<float> out(length);
        module->dumpMemory(out.data(), memory, length);
        for (size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(out[i], expected[i]) << i;
            // -0.0f compares equal to 0.0f, so the sign of zero needs its own check.
            EXPECT_EQ(std::signbit(out[i]), std::signbit(expected[i])) << i;
        }
    }
}

// A written memory whose data was moved to NHWC reads back in NCHW order, and
// a reshape moves it back first.
TYPED_TEST(CudaModuleOnDevice, NhwcMemoriesReadBackInNchwOrder) {
    // With 2 x 4 positions, 3 channels take 96 bytes as float or 48 as half, below the mapping
    // limit; 300 channels take 9600 or 4800, above it in both precisions.
    for (unsigned c : {3u, 300u}) {  // mapped and device storage
        SCOPED_TRACE(c);
        const MemoryRef memory = this->module->createMemory(nchw(1, c, 2, 4));
        const std::vector<float> values = ramp(c * 8);
        this->module->loadMemory(memory, values.data(), c * 8);
        const auto cuda = CudaModule<TypeParam>::mem_cast(memory);
        // The conversion comes after the load because the values are handed over in NCHW order;
        // converting then moves the stored data. The assertion on the format makes sure that the
        // read-back below really starts from NHWC.
        cuda->convertFormat();
        ASSERT_EQ(cuda->getFormat(), CUDNN_TENSOR_NHWC);
        EXPECT_EQ(this->dump(memory, c * 8), values);
        // The new shape has the same 8 * c elements but other extents. NHWC positions depend on
        // the old channel count, so the data must return to NCHW before the extents change, or the
        // dump at the end would give the values in a mixed order.
        this->module->updateMemoryShape(memory, _DnnShape{8, c, 1, 1, c * 8, 2}, false);
        EXPECT_EQ(cuda->getFormat(), CUDNN_TENSOR_NCHW);
        const _DnnShape shape = this->module->getMemoryShape(memory);
        EXPECT_EQ(shape.x, 8u);
        EXPECT_EQ(shape.y, c);
        // The length word comes back as 0 although c * 8 was passed in, so the element count
        // cannot be taken from this shape; getMemoryLen gives it.
        EXPECT_EQ(shape.len, 0u);
        EXPECT_EQ(shape.dim, 2u);
        EXPECT_EQ(this->dump(memory, c * 8), values);
    }
}

// copyMemory: NCHW to NCHW as it is; an NHWC source of the same logical shape
// keeps its layout; of another logical shape it is copied in NCHW order.
TYPED_TEST(CudaModuleOnDevice, CopyMemoryFollowsTheLayoutRule) {
    // The tagged field is the layout the destination must report after the copy, whatever it had
    // before.
    struct Case {
        const char* what;
        bool nhwcSource;
        _DnnShape destination;
        cudnnTensorFormat_t tagged;
    };
    // Each shape holds 240 elements: 30 * 2 * 4 or 60 * 4. The third case differs from the second
    // only in the destination's extents, which is what decides between keeping NHWC and going back
    // to NCHW.
    for (const Case& c : {Case{"both NCHW", false, nchw(1, 30, 2, 4), CUDNN_TENSOR_NCHW},
                          Case{"NHWC, same shape", true, nchw(1, 30, 2, 4), CUDNN_TENSOR_NHWC},
                          Case{"NHWC, reshaped", true, nchw(1, 1, 60, 4), CUDNN_TENSOR_NCHW}}) {
        SCOPED_TRACE(c.what);
        const MemoryRef source = this->module->createMemory(nchw(1, 30, 2, 4));
        const MemoryRef destination = this->module->createMemory(c.destination);
        const std::vector<float> values = ramp(240);
        this->module->loadMemory(source, values.data(), 240);
        if (c.nhwcSource) CudaModule<TypeParam>::mem_cast(source)->convertFormat();
        this->module->copyMemory(destination, source);
        const auto copy = CudaModule<TypeParam>::mem_cast(destination);
        EXPECT_EQ(copy->getFormat(), c.tagged);
        EXPECT_TRUE(copy->isUpdated());
        // dumpMemory delivers NCHW order for either tag, so one expectation serves the three
        // cases. A tag that did not match the stored order would show up here.
        EXPECT_EQ(this->dump(destination, 240), values);
        // The destination was made by createMemory and not from a buffer, so the start of an
        // inference leaves its written state alone. The buffer test below shows the opposite for a
        // memory that a layer wrote.
        this->module->onBeginInfer();
        EXPECT_TRUE(copy->isUpdated());  // persistent
    }
}

// Memories without elements: a copy between them and a wait on one move
// nothing and succeed.
TYPED_TEST(CudaModuleOnDevice, EmptyMemoriesCopyAndSyncNothing) {
    // Zero channels make the product of the extents 0 while the rank stays 4. Neither memory is
    // loaded first, so the copy also has to accept a source that was not written.
    const MemoryRef source = this->module->createMemory(nchw(1, 0, 2, 4));
    const MemoryRef destination = this->module->createMemory(nchw(1, 0, 2, 4));
    EXPECT_NO_THROW(this->module->copyMemory(destination, source));
    EXPECT_NO_THROW(this->cuda->sync(CudaModule<TypeParam>::mem_cast(source)));
    EXPECT_EQ(this->module->getMemoryLen(destination), 0u);
}

TYPED_TEST(CudaModuleOnDevice, BuffersOfUpTo4096BytesGiveStandaloneMemories) {
    const BufferRef small = this->module->createBuffer(4096);
    const BufferRef large = this->module->createBuffer(8192);
    // 4 rows of 128 / sizeof(TypeParam) elements are 512 bytes in both precisions, which fits
    // either buffer. The choice between standalone and shared therefore follows the size of the
    // buffer, not that of the memory.
    const _DnnShape shape = nchw(1, 1, 4, 128 / sizeof(TypeParam));
    const auto alone = CudaModule<TypeParam>::mem_cast(this->module->createMemoryFromBuffer(small, shape));
    EXPECT_FALSE(alone->isCreatedFromBuffer());
    const auto first = CudaModule<TypeParam>::mem_cast(this->module->createMemoryFromBuffer(large, shape));
    const auto second = CudaModule<TypeParam>::mem_cast(this->module->createMemoryFromBuffer(large, shape));
    EXPECT_TRUE(first->isCreatedFromBuffer());
    // Both memories start at the same address of the large buffer, so writing one overwrites the
    // other. Callers must not expect separate storage from two calls on one buffer.
    EXPECT_EQ(first->get(), second->get());
    // One element more than the 8192 bytes can hold: 2049 floats or 4097 halves.
    EXPECT_THROW(this->module->createMemoryFromBuffer(large, nchw(1, 1, 1, 8192 / sizeof(TypeParam) + 1)),
                 tovra::Util::Exceptions::TovraDnnError);
    // Written by a layer: unwritten at the next inference; loaded: still written.
    const std::vector<float> values = ramp(shape.len);
    // The data goes in through first, while the flag under test belongs to second. The written
    // state is kept per memory even though the storage is shared, so second can turn unwritten
    // while its bytes remain readable.
    this->module->loadMemory(first, values.data(), shape.len);
    second->update(false);
    this->module->onBeginInfer();
    EXPECT_FALSE(second->isUpdated());
    EXPECT_EQ(this->dump(second, shape.len), values);  // the same storage
    // An empty reference must be accepted, and release must be repeatable: the second call finds a
    // module that has already been released.
    this->module->destroyMemory(MemoryRef());
    this->module->release();
    this->module->release();
}

}  // namespace
