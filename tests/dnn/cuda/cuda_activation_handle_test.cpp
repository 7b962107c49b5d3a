// The layer-handle frame and the activation preparation on memories without
// storage: cuDNN descriptors are host objects and are read back here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dnn/cuda/CudaModuleActivation.h"
#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;

namespace {

using tovra_test::hostMemory;
using tovra_test::readTensor;
using tovra_test::TensorReadBack;

// Prepares activation handles from memories without device storage and checks the resulting cuDNN
// descriptors, the set that owns the handles and the scalar helpers for the kernels. Shapes go
// through hostMemory into prepareActivation, and the descriptors it leaves in the handle are read
// back with readBack and readTensor. The kind sweep takes its records from everyKind and tells
// them apart by their type code. Handles that are to be owned pass through registerHandle, whose
// callable must return before anything enters the set.
struct ActivationReadBack {
    cudnnActivationMode_t mode;
    cudnnNanPropagation_t nan;
    double coefficient;
};

// The result starts zeroed, so a failing getter is reported by the expectation and the caller then
// compares zeros, not indeterminate values.
ActivationReadBack readBack(cudnnActivationDescriptor_t descriptor) {
    ActivationReadBack r{};
    EXPECT_EQ(cudnnGetActivationDescriptor(descriptor, &r.mode, &r.nan, &r.coefficient), CUDNN_STATUS_SUCCESS);
    return r;
}

// One record of each of the 18 kinds, in kind-code order.
std::vector<std::shared_ptr<ActivationArgs>> everyKind() {
    // The sweep reads each code with getType(), so it does not depend on this order. The Elu value
    // 0.5 is compared exactly later, and the parameterized and clip records carry empty memory
    // references because preparation has to work without their tensors.
    return {std::make_shared<ReluArgs>(),
            std::make_shared<LeakyReluArgs>(0.01f),
            std::make_shared<TanHArgs>(),
            std::make_shared<SigmoidArgs>(),
            std::make_shared<ParameterizedReluArgs>(MemoryRef{}),
            std::make_shared<EluArgs>(0.5f),
            std::make_shared<ClipArgs>(MemoryRef{}, MemoryRef{}),
            std::make_shared<ErfArgs>(),
            std::make_shared<SoftplusArgs>(),
            std::make_shared<SeluArgs>(2.0f, 3.0f),
            std::make_shared<HardSigmoidArgs>(0.2f, 0.5f),
            std::make_shared<SoftsignArgs>(),
            std::make_shared<CeluArgs>(1.0f),
            std::make_shared<HardSwishArgs>(),
            std::make_shared<ThresholdedReluArgs>(1.0f),
            std::make_shared<GeluArgs>(),
            std::make_shared<SwishArgs>(),
            std::make_shared<MishArgs>()};
}

// The library contexts need a device; the descriptors do not.
TEST(CudaLibraryHandles, NeedADeviceWhileDescriptorsDoNot) {
    // Both expectations hold only where no usable device is present; on a machine with one, the
    // create calls would succeed.
    cudnnHandle_t cudnn = nullptr;
    EXPECT_EQ(cudnnCreate(&cudnn), CUDNN_STATUS_NOT_INITIALIZED);
    cublasHandle_t cublas = nullptr;
    EXPECT_EQ(cublasCreate_v2(&cublas), CUBLAS_STATUS_NOT_INITIALIZED);
    cudnnTensorDescriptor_t tensor = nullptr;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&tensor), CUDNN_STATUS_SUCCESS);
    // The arguments run N, C, H, W, so the channel extent is the zero one. The failed preparation
    // in the next test relies on this same refusal.
    EXPECT_EQ(cudnnSetTensor4dDescriptor(tensor, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 2, 0, 4, 5),
              CUDNN_STATUS_BAD_PARAM);
    // A refused set call does not free the descriptor, so it still has to be destroyed.
    cudnnDestroyTensorDescriptor(tensor);
}

TEST(CudaHandleFrame, RegistersOnlyWhatWasPrepared) {
    HandleSet handles;
    const auto destination = hostMemory(2, 3, 4, 5);
    auto args = std::make_shared<ReluArgs>();

    // The callable builds the handle and registerHandle stores it. What comes back is a weak
    // reference, so the set is the owner and the reference only names an entry.
    const HandleRef first =
        registerHandle(handles, [&] { return prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, nullptr, args); });
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles.begin()->get(), first.lock().get());

    // A source extent of 0 fails after the source descriptor was made.
    const auto empty = hostMemory(2, 0, 4, 5);
    // The exception has to travel out through registerHandle, since the set is checked afterwards
    // for a half-made entry.
    try {
        registerHandle(handles,
                       [&] { return prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, empty.get(), args); });
        ADD_FAILURE() << "accepted";
    } catch (const TovraDnnError& e) {
        // The text is built from the library's own error string, so the test does not fix cuDNN's
        // wording.
        EXPECT_EQ(std::string(e.what()), std::string("cuDNN failure(") +
                                             cudnnGetErrorString(CUDNN_STATUS_BAD_PARAM) + ")");
        EXPECT_EQ(e.errorCode(), -14);
    }
    EXPECT_EQ(handles.size(), 1u);

    // A second entry makes the erase below selective: with one handle, clearing the whole set
    // would pass too.
    const HandleRef second =
        registerHandle(handles, [&] { return prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, nullptr, args); });
    ASSERT_EQ(handles.size(), 2u);

    // The reference expires at once, which shows that nothing but the set kept the handle alive.
    eraseHandle(handles, first);
    EXPECT_TRUE(first.expired());
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles.begin()->get(), second.lock().get());
    // Erasing an already expired reference or an empty one changes nothing, so callers may release
    // twice.
    eraseHandle(handles, first);
    eraseHandle(handles, HandleRef{});
    EXPECT_EQ(handles.size(), 1u);
}

TEST(CudaActivationPreparation, CudnnKindsGetTheirModeOthersOnlyTensors) {
    // Type codes with the cuDNN mode expected for them. The other 14 of the 18 kinds must get
    // tensor descriptors and a null activation descriptor.
    const std::vector<std::pair<int, cudnnActivationMode_t>> cudnnKinds = {
        {1, CUDNN_ACTIVATION_RELU}, {3, CUDNN_ACTIVATION_TANH}, {4, CUDNN_ACTIVATION_SIGMOID}, {6, CUDNN_ACTIVATION_ELU}};
    for (const auto& args : everyKind()) {
        const int kind = args->getType();
        SCOPED_TRACE(kind);
        const auto destination = hostMemory(2, 3, 4, 5);
        const auto source = hostMemory(2, 3, 4, 5);
        const auto handle = prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, source.get(), args);
        // A source was passed, so the handle is not in place even though both shapes and layouts
        // are equal.
        EXPECT_FALSE(handle->inPlace);
        // Compares pointers: the handle shares the caller's record and does not copy it.
        EXPECT_EQ(handle->args, args);
        ASSERT_NE(handle->sourceDescriptor, nullptr);
        ASSERT_NE(handle->destinationDescriptor, nullptr);
        bool viaCudnn = false;
        for (const auto& [code, mode] : cudnnKinds) {
            if (code != kind) continue;
            viaCudnn = true;
            ASSERT_NE(handle->activationDescriptor, nullptr);
            const ActivationReadBack r = readBack(handle->activationDescriptor);
            EXPECT_EQ(r.mode, mode);
            EXPECT_EQ(r.nan, CUDNN_NOT_PROPAGATE_NAN);
            // Only Elu hands a parameter to cuDNN. Its 0.5 is exact in binary, so widening the
            // float to double keeps the equality exact.
            EXPECT_EQ(r.coefficient, kind == 6 ? 0.5 : 0.0);
        }
        if (!viaCudnn) {
            EXPECT_EQ(handle->activationDescriptor, nullptr);
        }
    }
}

TEST(CudaActivationPreparation, InPlaceWithoutSourceAndNhwcFollowsTheSource) {
    auto args = std::make_shared<SigmoidArgs>();
    {
        // An expired source is no source: the destination keeps its NHWC.
        const auto destination = hostMemory(2, 3, 4, 5, CUDNN_TENSOR_NHWC);
        const auto handle = prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, nullptr, args);
        EXPECT_TRUE(handle->inPlace);
        EXPECT_EQ(handle->sourceDescriptor, nullptr);
        EXPECT_EQ(destination->getFormat(), CUDNN_TENSOR_NHWC);
        // A channel stride of 1 identifies NHWC; in NCHW the same extents would give 4 * 5 = 20.
        EXPECT_EQ(readTensor(handle->destinationDescriptor).cs, 1);
    }
    for (bool half : {false, true}) {
        SCOPED_TRACE(half);
        const cudnnDataType_t type = half ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;
        std::shared_ptr<ActivationHandle> handle;
        std::shared_ptr<CudaMemory<float>> destination;
        std::shared_ptr<CudaMemory<__half>> halfDestination;
        if (half) {
            halfDestination = hostMemory<__half>(2, 3, 4, 5);
            // The source is a temporary that is gone after this statement. The descriptors can
            // still be read below because they hold extents and strides, not the memory.
            handle = prepareActivation<__half>(type, *halfDestination,
                                               hostMemory<__half>(2, 3, 4, 5, CUDNN_TENSOR_NHWC).get(), args);
            EXPECT_EQ(halfDestination->getFormat(), CUDNN_TENSOR_NHWC);
        } else {
            destination = hostMemory(2, 3, 4, 5);
            handle = prepareActivation<float>(type, *destination, hostMemory(2, 3, 4, 5, CUDNN_TENSOR_NHWC).get(), args);
            EXPECT_EQ(destination->getFormat(), CUDNN_TENSOR_NHWC);
        }
        for (cudnnTensorDescriptor_t descriptor : {handle->sourceDescriptor, handle->destinationDescriptor}) {
            const TensorReadBack r = readTensor(descriptor);
            EXPECT_EQ(r.type, type);
            // cuDNN reports extents as N, C, H, W in either layout; only the strides reveal the
            // order in memory.
            EXPECT_EQ((std::vector<int>{r.n, r.c, r.h, r.w}), (std::vector<int>{2, 3, 4, 5}));
            // NHWC strides: C innermost.
            EXPECT_EQ((std::vector<int>{r.ns, r.cs, r.hs, r.ws}), (std::vector<int>{60, 1, 15, 3}));
        }
    }
}

TEST(CudaActivationPreparation, ParametersHeldPastTheirRecordsRelease) {
    const auto destination = hostMemory(1, 1, 1, 4);
    // Held through the base type, as the handle holds it, so the reset below drops the test's only
    // strong reference.
    std::shared_ptr<ActivationArgs> args = std::make_shared<EluArgs>(0.5f);
    const auto handle = prepareActivation<float>(CUDNN_DATA_FLOAT, *destination, nullptr, args);
    const std::weak_ptr<ActivationArgs> watch = args;
    args.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(EluArgs::fromArgsPtr(handle->args)->alpha, 0.5f);
}

TEST(CudaActivationScalars, SeluProductAndHalfRounding) {
    float a = 0, b = 0;
    // The first output is the product 2 * 3 = 6 and the second is the plain 3; unequal inputs make
    // swapped outputs visible.
    seluScalars(2.0f, 3.0f, a, b);
    EXPECT_EQ(a, 6.0f);
    EXPECT_EQ(b, 3.0f);
    __half ha, hb;
    seluScalars(2.0f, 3.0f, ha, hb);
    EXPECT_EQ(__half2float(ha), 6.0f);
    EXPECT_EQ(__half2float(hb), 3.0f);

    // 0.01 lies between the halves 0x211E and 0x211F; 0x211F is nearer.
    const __half leaky = kernelScalar<__half>(0.01f);
    // The encoding is compared, not the value. In units of 2^-17, 0.01 is 1310.72, which rounds to
    // 1311 = 1024 + 0x11F.
    unsigned short bits;
    std::memcpy(&bits, &leaky, sizeof(bits));
    EXPECT_EQ(bits, 0x211F);
    EXPECT_EQ(kernelScalar<float>(0.01f), 0.01f);
    // Ties go to the even mantissa: 1 + 2^-11 lies halfway between 1 and 1 + 2^-10.
    const __half tie = kernelScalar<__half>(1.0f + 1.0f / 2048);
    std::memcpy(&bits, &tie, sizeof(bits));
    EXPECT_EQ(bits, 0x3C00);
}

TEST(CudaActivationScalars, PreluSlopeStrides) {
    struct Case {
        uint4 slope;
        uint4 strides;
    };
    const uint4 destination = make_uint4(5, 4, 3, 2);
    // An axis of extent 1 gets stride 0, so its single slope is repeated. Any other axis gets the
    // product of the slope extents before it: 5x4x3x2 gives 1, 5, 5 * 4 = 20 and 20 * 3 = 60.
    for (const Case& c : {Case{make_uint4(1, 1, 3, 1), make_uint4(0, 0, 1, 0)},
                          Case{make_uint4(1, 1, 1, 1), make_uint4(0, 0, 0, 0)},
                          Case{make_uint4(5, 4, 3, 2), make_uint4(1, 5, 20, 60)},
                          Case{make_uint4(5, 1, 1, 1), make_uint4(1, 0, 0, 0)}}) {
        SCOPED_TRACE(testing::Message() << c.slope.x << "x" << c.slope.y << "x" << c.slope.z << "x" << c.slope.w);
        const uint4 s = preluSlopeStrides(destination, c.slope);
        // uint4 has no equality operator, and vectors also print their elements on failure.
        EXPECT_EQ((std::vector<unsigned>{s.x, s.y, s.z, s.w}),
                  (std::vector<unsigned>{c.strides.x, c.strides.y, c.strides.z, c.strides.w}));
    }
}

}  // namespace
