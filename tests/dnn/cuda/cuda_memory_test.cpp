// The CUDA tensor memory and raw buffer: the bookkeeping that needs no
// device runs everywhere; storage, twins and layout changes run on a device
// and skip without one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/cuda/CudaBuffer.h"
#include "dnn/cuda/CudaMemory.h"
#include "dnn/cuda/cuda_device.h"
#include "dnn/cuda/device_buffer.h"
#include "util/exceptions.h"

namespace {

using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraInternalLogicError;

// Checks that a tensor memory keeps its extents, layout label, storage and written mark consistent
// with its twin, the copy in the other layout. The tests without a device use objects that own no
// storage, so layout changes there touch extents and label only. The device tests put bytes in
// with fill(), mark them with update() and read them with contents() in the layout the memory has
// at that moment. The order of these calls matters: a twin is filled on request and goes stale on
// update() or a reshape, not when the bytes change.
template <typename T>
std::shared_ptr<CudaMemory<T>> makeMemory(unsigned n, unsigned c, unsigned h, unsigned w) {
    // Destruction goes through the class's static deleter rather than delete, so the deleter is
    // handed over here, which std::make_shared cannot do.
    std::shared_ptr<CudaMemory<T>> memory(new CudaMemory<T>(), &CudaMemory<T>::deleter);
    memory->setNCHWShape(n, c, h, w, 4);
    return memory;
}

std::shared_ptr<CudaBuffer> makeBuffer() {
    // The tests below declare a buffer before the memory that is a region of it, so the region is
    // destroyed first.
    return std::shared_ptr<CudaBuffer>(new CudaBuffer(), &CudaBuffer::deleter);
}

// x is the innermost extent: (N 1, C 3, H 2, W 4) is 4, 2, 3, 1 as NCHW and 3, 4, 2, 1 as NHWC.
void expectShape(const uint4& actual, unsigned x, unsigned y, unsigned z, unsigned w) {
    EXPECT_EQ(actual.x, x);
    EXPECT_EQ(actual.y, y);
    EXPECT_EQ(actual.z, z);
    EXPECT_EQ(actual.w, w);
}

template <typename T>
class CudaMemoryBookkeeping : public ::testing::Test {};
using StorageTypes = ::testing::Types<float, __half>;
class StorageNames {
public:
    // gtest calls this for each type to label the suite. The size tells the types apart because
    // __half takes 2 bytes and float 4.
    template <typename T>
    static std::string GetName(int) {
        return sizeof(T) == 2 ? "Half" : "Float";
    }
};
TYPED_TEST_SUITE(CudaMemoryBookkeeping, StorageTypes, StorageNames);

// getRawShape() follows the layout while getNCHWShape() answers the same in both, so code that
// needs the logical extents has to ask for the latter.
TYPED_TEST(CudaMemoryBookkeeping, SetFormatReordersTheStoredExtentsOnly) {
    auto memory = makeMemory<TypeParam>(1, 3, 2, 4);
    expectShape(memory->getRawShape(), 4, 2, 3, 1);
    memory->setFormat(CUDNN_TENSOR_NHWC);
    EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NHWC);
    expectShape(memory->getRawShape(), 3, 4, 2, 1);
    expectShape(memory->getNCHWShape(), 4, 2, 3, 1);
    EXPECT_EQ(memory->getLength(), 24u);
    EXPECT_EQ(memory->get(), nullptr);
    // Back again, and a shape set while NHWC lands in NHWC order.
    memory->setFormat(CUDNN_TENSOR_NCHW);
    expectShape(memory->getRawShape(), 4, 2, 3, 1);
    memory->setFormat(CUDNN_TENSOR_NHWC);
    // The arguments are N, C, H, W whatever the layout: they are stored as C 5, W 7, H 6, N 2, and
    // the length is 2 * 5 * 6 * 7 = 420. The dimension count 3 is kept as given, although four
    // extents exceed 1.
    memory->setNCHWShape(2, 5, 6, 7, 3);
    expectShape(memory->getRawShape(), 5, 7, 6, 2);
    EXPECT_EQ(memory->getLength(), 420u);
    EXPECT_EQ(memory->getDim(), 3u);
}

TYPED_TEST(CudaMemoryBookkeeping, UnwrittenConvertFormatOnlyRelabels) {
    auto memory = makeMemory<TypeParam>(1, 3, 2, 4);
    // Nothing was marked written, so there is no data to move and no storage to ask for, which
    // lets the call work without a device.
    memory->convertFormat();
    EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NHWC);
    expectShape(memory->getRawShape(), 3, 4, 2, 1);
    EXPECT_EQ(memory->get(), nullptr);
    memory->convertFormat();
    EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NCHW);
    expectShape(memory->getRawShape(), 4, 2, 3, 1);
}

TYPED_TEST(CudaMemoryBookkeeping, OwnFormatIsTheMemoryItself) {
    auto memory = makeMemory<TypeParam>(1, 3, 2, 4);
    EXPECT_EQ(&memory->getMemory(CUDNN_TENSOR_NCHW), memory.get());
    EXPECT_EQ(&memory->allocateMemory(CUDNN_TENSOR_NCHW), memory.get());
}

// An empty tensor is a valid tensor: its other layout needs no storage and
// no transpose, so it comes at once (an empty grid would be refused).
TYPED_TEST(CudaMemoryBookkeeping, EmptyMemoryChangesLayoutAtOnce) {
    auto memory = makeMemory<TypeParam>(0, 3, 2, 4);
    // A written memory with elements would have to be transposed for the other layout. The mark
    // puts the empty one on the same path, where N = 0 gives length 0.
    memory->update(false);
    CudaMemory<TypeParam>* twin = nullptr;
    ASSERT_NO_THROW(twin = &memory->getMemory(CUDNN_TENSOR_NHWC));
    EXPECT_EQ(twin->getFormat(), CUDNN_TENSOR_NHWC);
    EXPECT_EQ(twin->getLength(), 0u);
    expectShape(twin->getRawShape(), 3, 4, 2, 0);
    ASSERT_NO_THROW(memory->convertFormat());
    EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NHWC);
    expectShape(memory->getRawShape(), 3, 4, 2, 0);
    EXPECT_EQ(memory->get(), nullptr);
}

TYPED_TEST(CudaMemoryBookkeeping, WrittenMarkSurvivesAnInferenceOnlyWhenPersistent) {
    // Persistence is an argument of update(), so it means nothing without a write and the fourth
    // combination is left out.
    const struct {
        bool update;
        bool persistent;
        bool writtenAfterReset;
    } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        auto memory = makeMemory<TypeParam>(1, 1, 1, 4);
        if (c.update) {
            memory->update(c.persistent);
            EXPECT_TRUE(memory->isUpdated());
        }
        memory->resetUpdate();
        EXPECT_EQ(memory->isUpdated(), c.writtenAfterReset) << c.update << c.persistent;
    }
}

TEST(CudaBuffer, UpToTheThresholdOwnsNoStorage) {
    // The threshold itself still counts as small. Such a request succeeds without storage and
    // getSize() reports 0, not the bytes asked for, so success is no promise of a pointer.
    for (size_t bytes : {size_t(0), size_t(1), kHostMemThreshold}) {
        auto buffer = makeBuffer();
        EXPECT_EQ(buffer->allocate(bytes), cudaSuccess) << bytes;
        EXPECT_EQ(buffer->getSize(), 0u) << bytes;
        EXPECT_EQ(buffer->getLocation(), CUDA_LOCATION_MAPPED_HOST) << bytes;
        EXPECT_EQ(buffer->get(), nullptr) << bytes;
    }
}

TEST(CudaBuffer, AboveTheThresholdOwnsADeviceBlockOrStaysEmpty) {
    auto buffer = makeBuffer();
    // One byte over the threshold asks the runtime for a block. The location becomes device even
    // when the runtime refuses, so it does not tell whether there is storage.
    const cudaError_t status = buffer->allocate(kHostMemThreshold + 1);
    EXPECT_EQ(buffer->getLocation(), CUDA_LOCATION_DEVICE);
    std::string noDevice;
    if (tovra_test::cudaDevicePresent(noDevice)) {
        EXPECT_EQ(status, cudaSuccess);
        EXPECT_EQ(buffer->getSize(), kHostMemThreshold + 1);
        EXPECT_NE(buffer->get(), nullptr);
    } else {
        // The runtime's own error, and nothing left behind.
        EXPECT_NE(status, cudaSuccess);
        EXPECT_EQ(buffer->getSize(), 0u);
        EXPECT_EQ(buffer->get(), nullptr);
    }
}

TEST(CudaBuffer, RegionsMustLieInsideTheBuffer) {
    auto buffer = makeBuffer();
    ASSERT_EQ(buffer->allocate(64), cudaSuccess);  // no storage: size 0
    // With a buffer size of 0 just the empty region at offset 0 fits; an empty one at offset 1
    // starts past the end. In the last two cases offset + size wraps round to 0, which a plain
    // comparison of the sum would accept.
    const struct {
        size_t offset;
        size_t size;
        bool fits;
    } cases[] = {{0, 0, true}, {0, 1, false}, {1, 0, false}, {SIZE_MAX, 1, false}, {1, SIZE_MAX, false}};
    for (const auto& c : cases) {
        auto memory = makeMemory<float>(1, 1, 1, 1);
        if (c.fits) {
            memory->allocateRegionOfBuffer(*buffer, c.offset, c.size);
            EXPECT_TRUE(memory->isCreatedFromBuffer());
            EXPECT_EQ(memory->getLocation(), buffer->getLocation());
        } else {
            try {
                memory->allocateRegionOfBuffer(*buffer, c.offset, c.size);
                ADD_FAILURE() << "region " << c.offset << " + " << c.size << " accepted";
            } catch (const TovraDnnError& e) {
                EXPECT_STREQ(e.what(), "cannot allocate memory in buffer.");
                EXPECT_EQ(e.errorCode(), -14);
            }
        }
    }
}

TEST(CudaMemory, RegionOfABufferCannotBeMapped) {
    auto buffer = makeBuffer();
    ASSERT_EQ(buffer->allocate(16), cudaSuccess);
    auto memory = makeMemory<float>(1, 1, 1, 4);
    // Even a region of 0 bytes ties the memory to the buffer, which is enough for the refusal and
    // needs no device.
    memory->allocateRegionOfBuffer(*buffer, 0, 0);
    try {
        memory->markAsMapped();
        ADD_FAILURE() << "a region was mapped";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Memory is created from buffer.");
        EXPECT_EQ(e.errorCode(), -128);
    }
    EXPECT_EQ(memory->getHost(), nullptr);
}

// --- On a device -------------------------------------------------------------------

template <typename T>
void fill(CudaMemory<T>& memory, const std::vector<double>& values) {
    // The values go in as they stand, in the layout the memory has now, and the memory must have
    // storage. update() is left to the caller, who decides when the data counts as written. A
    // failed ASSERT returns from fill() only, not from the test.
    const std::vector<T> stored = tovra_test::toStorage<T>(values);
    ASSERT_EQ(cudaMemcpy(memory.get(), stored.data(), stored.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

template <typename T>
std::vector<double> contents(const CudaMemory<T>& memory) {
    std::vector<T> stored(memory.getLength());
    // Waits for transposes that may still be running before the bytes are copied. These checks are
    // EXPECTs because ASSERT needs a function returning void.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(stored.data(), memory.get(), stored.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return tovra_test::fromStorage(stored);
}

// (N 1, C 3, H 2, W 4) holding 0 ... 23 in NCHW order, and the same tensor in NHWC order.
const std::vector<double> kNchw = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
// Entry (h * 4 + w) * 3 + c holds c * 8 + h * 4 + w. Entry 4 is pixel 1, channel 1: 8 + 1 = 9.
const std::vector<double> kNhwc = {0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19,
                                   4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23};

template <typename T>
class CudaMemoryOnDevice : public ::testing::Test {
protected:
    // The check sits in SetUp() so that a skip also keeps the test body from running.
    void SetUp() override { TOVRA_REQUIRE_CUDA_DEVICE(); }

    std::shared_ptr<CudaMemory<T>> standalone(int location) {
        auto memory = makeMemory<T>(1, 3, 2, 4);
        EXPECT_EQ(memory->malloc(), cudaSuccess);
        // The mapped variant starts as a device block and is switched over before any data is
        // written.
        if (location == CUDA_LOCATION_MAPPED_HOST)
            memory->markAsMapped();
        return memory;
    }
};
TYPED_TEST_SUITE(CudaMemoryOnDevice, StorageTypes, StorageNames);

TYPED_TEST(CudaMemoryOnDevice, TwinIsFilledOncePerWrite) {
    for (int location : {CUDA_LOCATION_DEVICE, CUDA_LOCATION_MAPPED_HOST}) {
        auto memory = this->standalone(location);
        fill(*memory, kNchw);
        memory->update(true);
        // The twin is filled on this first request and shares its owner's kind of location. Later
        // requests return the same object, so the reference stays good.
        CudaMemory<TypeParam>& twin = memory->getMemory(CUDNN_TENSOR_NHWC);
        EXPECT_EQ(twin.getFormat(), CUDNN_TENSOR_NHWC);
        EXPECT_EQ(twin.getLocation(), location);
        EXPECT_EQ(contents(twin), kNhwc);
        // Unmarked new data: the current twin is handed out as it is.
        fill(*memory, std::vector<double>(24, 5.0));
        EXPECT_EQ(&memory->getMemory(CUDNN_TENSOR_NHWC), &twin);
        EXPECT_EQ(contents(twin), kNhwc);
        // The new mark makes the twin stale, and the next request fills the same object again.
        // Without update(), readers of the other layout would go on seeing the old values.
        memory->update(false);
        EXPECT_EQ(&memory->getMemory(CUDNN_TENSOR_NHWC), &twin);
        EXPECT_EQ(contents(twin), std::vector<double>(24, 5.0));
    }
}

TYPED_TEST(CudaMemoryOnDevice, FailedTransposeLeavesTheTwinStale) {
    // A refused allocation leaves its error pending; the transpose's launch
    // reports it.
    const auto provokeError = [] {
        void* block = nullptr;
        ASSERT_NE(cudaMalloc(&block, size_t(1) << 60), cudaSuccess);
    };
    auto memory = this->standalone(CUDA_LOCATION_DEVICE);
    fill(*memory, kNchw);
    memory->update(true);
    // Two attempts, because a failed transpose that counted the twin as filled would show only on
    // the second: that request would find it current, launch nothing and throw nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        provokeError();
        try {
            memory->getMemory(CUDNN_TENSOR_NHWC);
            ADD_FAILURE() << "attempt " << attempt << ": the failed transpose went unreported";
        } catch (const TovraDnnError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cuda failure(", 0), 0u) << e.what();
        }
    }
    // The stale twin is filled on the next read.
    EXPECT_EQ(contents(memory->getMemory(CUDNN_TENSOR_NHWC)), kNhwc);
    // The read above filled the twin. Marking again makes it stale, so the conversion has no
    // finished transpose to fall back on.
    memory->update(true);
    provokeError();
    EXPECT_THROW(memory->convertFormat(), TovraDnnError);
    // The label must not change when the data did not: NCHW bytes under an NHWC label would be
    // read in the wrong order.
    EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NCHW);
}

// A reshape moves the elements' places in the other layout: a twin filled
// for the old shape is filled again.
TYPED_TEST(CudaMemoryOnDevice, ReshapeMakesTheTwinStale) {
    auto memory = this->standalone(CUDA_LOCATION_DEVICE);
    fill(*memory, kNchw);
    memory->update(true);
    EXPECT_EQ(contents(memory->getMemory(CUDNN_TENSOR_NHWC)), kNhwc);
    // The element count stays 24 and update() is not called, so the reshape alone has to make the
    // twin stale.
    memory->setNCHWShape(1, 2, 3, 4, 4);
    // (N 1, C 2, H 3, W 4) in NHWC order.
    std::vector<double> want;
    // With H * W = 12, channel c of pixel hw lies at c * 12 + hw in NCHW, so the list begins 0,
    // 12, 1, 13, where the old shape's began 0, 8, 16.
    for (unsigned hw = 0; hw < 12; ++hw)
        for (unsigned c = 0; c < 2; ++c) want.push_back(double(c * 12 + hw));
    EXPECT_EQ(contents(memory->getMemory(CUDNN_TENSOR_NHWC)), want);
}

TYPED_TEST(CudaMemoryOnDevice, ConvertFormatMovesWrittenData) {
    for (int location : {CUDA_LOCATION_DEVICE, CUDA_LOCATION_MAPPED_HOST}) {
        auto memory = this->standalone(location);
        fill(*memory, kNchw);
        memory->update(true);
        memory->convertFormat();
        EXPECT_EQ(memory->getFormat(), CUDNN_TENSOR_NHWC);
        EXPECT_EQ(memory->getLocation(), location);
        expectShape(memory->getRawShape(), 3, 4, 2, 1);
        EXPECT_EQ(contents(*memory), kNhwc);
        // Converting back must restore the first order, which shows that the data moved and not
        // just the label.
        memory->convertFormat();
        EXPECT_EQ(contents(*memory), kNchw);
    }
}

TYPED_TEST(CudaMemoryOnDevice, BufferRegionKeepsItsPlaceThroughConvertFormat) {
    auto buffer = makeBuffer();
    const size_t bytes = 24 * sizeof(TypeParam);
    // The extra bytes put the request over the threshold, so a device block exists. The region
    // takes its last 96 bytes for float, or 48 for half.
    ASSERT_EQ(buffer->allocate(kHostMemThreshold + bytes), cudaSuccess);
    auto memory = makeMemory<TypeParam>(1, 3, 2, 4);
    memory->allocateRegionOfBuffer(*buffer, kHostMemThreshold, bytes);
    EXPECT_EQ(static_cast<void*>(memory->get()), static_cast<char*>(buffer->get()) + kHostMemThreshold);
    // One byte further on, the region would end one past the buffer. After the refusal the fitting
    // region can be taken again.
    EXPECT_THROW(memory->allocateRegionOfBuffer(*buffer, kHostMemThreshold + 1, bytes), TovraDnnError);
    memory->allocateRegionOfBuffer(*buffer, kHostMemThreshold, bytes);
    TypeParam* place = memory->get();
    fill(*memory, kNchw);
    memory->update(false);
    memory->convertFormat();
    // The region's address is fixed by the buffer, so the converted data has to end up in the same
    // place and not in storage of the memory's own.
    EXPECT_EQ(memory->get(), place);
    EXPECT_EQ(contents(*memory), kNhwc);
}

TYPED_TEST(CudaMemoryOnDevice, MarkAsMappedKeepsWrittenData) {
    auto memory = this->standalone(CUDA_LOCATION_DEVICE);
    fill(*memory, kNchw);
    memory->update(true);
    memory->markAsMapped();
    EXPECT_EQ(memory->getLocation(), CUDA_LOCATION_MAPPED_HOST);
    ASSERT_NE(memory->getHost(), nullptr);
    // The CPU reads the mapped block directly, with no copy call in between, so device work has to
    // be finished first.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<TypeParam> host(memory->getHost(), memory->getHost() + 24);
    EXPECT_EQ(tovra_test::fromStorage(host), kNchw);
    // A second call changes nothing.
    TypeParam* alias = memory->get();
    memory->markAsMapped();
    EXPECT_EQ(memory->get(), alias);
}

}  // namespace
