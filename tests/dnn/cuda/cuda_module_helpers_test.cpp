// The module's host-side helpers: status messages, axis strides and extents,
// the reshape rule, the host reordering of NHWC read-backs, the length
// limit and the non-throwing device switch of destroys. None needs a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnn/cuda/CudaModule.h"
#include "layer_fixture.h"
#include "util/exceptions.h"
#include "util/half_float.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraInternalLogicError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

using tovra_test::hostMemory;

using Module = CudaModule<float>;

// The message and status of what fn throws; "" and 0 when it throws nothing.
template <typename Fn>
std::pair<std::string, int> thrown(Fn fn) {
    // Only TovraDnnError and types derived from it are turned into a pair. Any other exception
    // leaves the helper and fails the calling test.
    try {
        fn();
    } catch (const TovraDnnError& e) {
        return {e.what(), e.errorCode()};
    }
    return {"", 0};
}

// The expected text is built with cudaGetErrorString at run time, so the test does not depend on
// the wording of the installed runtime. The plain check carries code -14; the layer form appends
// the layer's name and carries -13.
TEST(CudaStatusMessages, CudaStatusGivesItsRuntimeText) {
    for (cudaError_t status : {cudaErrorInvalidValue, cudaErrorMemoryAllocation, cudaErrorInsufficientDriver,
                               cudaErrorNoDevice, cudaErrorLaunchFailure}) {
        SCOPED_TRACE(static_cast<int>(status));
        const std::string text = std::string("Cuda failure(") + cudaGetErrorString(status) + ")";
        EXPECT_EQ(thrown([&] { Module::error_check(status); }), std::make_pair(text, -14));
        EXPECT_EQ(thrown([&] { Module::error_check_l(status, "conv1"); }),
                  std::make_pair(text + " DNN Layer:conv1", -13));
    }
}

// The type of the status selects the overload of error_check, and with it the prefix and the text
// function. The codes -14 and -13 stay the same as for the runtime's statuses.
TEST(CudaStatusMessages, CudnnStatusGivesItsLibraryText) {
    for (cudnnStatus_t status : {CUDNN_STATUS_NOT_INITIALIZED, CUDNN_STATUS_BAD_PARAM, CUDNN_STATUS_NOT_SUPPORTED,
                                 CUDNN_STATUS_EXECUTION_FAILED}) {
        SCOPED_TRACE(static_cast<int>(status));
        const std::string text = std::string("cuDNN failure(") + cudnnGetErrorString(status) + ")";
        EXPECT_EQ(thrown([&] { Module::error_check(status); }), std::make_pair(text, -14));
        EXPECT_EQ(thrown([&] { Module::error_check_l(status, "conv1"); }),
                  std::make_pair(text + " DNN Layer:conv1", -13));
    }
}

// The module's own table, also where cuBLAS itself has newer names (15, 16).
TEST(CudaStatusMessages, CublasStatusNamesAndTheCudnnPrefix) {
    // The fallback for each value the table does not list, whether it is a gap between names such
    // as 2 or lies past the last one.
    const char* const unknown = "unknown error (cublasGetErrorString)";
    const std::vector<std::pair<int, const char*>> names = {{0, "CUBLAS_STATUS_SUCCESS"},
                                                            {1, "CUBLAS_STATUS_NOT_INITIALIZED"},
                                                            {2, unknown},
                                                            {3, "CUBLAS_STATUS_ALLOC_FAILED"},
                                                            {7, "CUBLAS_STATUS_INVALID_VALUE"},
                                                            {8, "CUBLAS_STATUS_ARCH_MISMATCH"},
                                                            {11, "CUBLAS_STATUS_MAPPING_ERROR"},
                                                            {13, "CUBLAS_STATUS_EXECUTION_FAILED"},
                                                            {14, "CUBLAS_STATUS_INTERNAL_ERROR"},
                                                            {15, unknown},
                                                            {16, unknown},
                                                            {31, unknown}};
    for (const auto& [value, name] : names) {
        SCOPED_TRACE(value);
        // The cast lets numbers without an enumerator reach the table, so the fallback can be
        // tested with the same loop.
        const auto status = static_cast<cublasStatus_t>(value);
        EXPECT_STREQ(Module::cublasGetErrorString(status), name);
        // The function is a static member of the class template, so each precision has its own
        // instantiation and both are compared.
        EXPECT_STREQ(CudaModule<__half>::cublasGetErrorString(status), name);
        // Status 0 is success and throws nothing, so it has only a name to check.
        if (value == 0) continue;
        // A cuBLAS status is reported under the same "cuDNN failure(" prefix as a cuDNN one. Only
        // the name inside the parentheses tells which library failed, and the fallback text names
        // none of the numbers.
        EXPECT_EQ(thrown([&] { Module::error_check(status); }),
                  std::make_pair(std::string("cuDNN failure(") + name + ")", -14));
    }
    EXPECT_EQ(thrown([] { Module::error_check_l(CUBLAS_STATUS_EXECUTION_FAILED, "gemm_7"); }),
              std::make_pair(std::string("cuDNN failure(CUBLAS_STATUS_EXECUTION_FAILED) DNN Layer:gemm_7"), -13));
}

TEST(CudaStatusMessages, LayerFormsAreUnsupportedLayersAndSuccessHasNoEffect) {
    // The thrown helper catches the base class and so cannot see the exact type. This catch names
    // the derived one, which callers can use to tell a layer that is not supported from a general
    // failure.
    try {
        Module::error_check_l(cudaErrorInvalidValue, "conv1");
        FAIL() << "nothing thrown";
    } catch (const TovraUnsupportDnnLayer& e) {
        EXPECT_EQ(e.errorCode(), -13);
    }
    // Each of the three status types has its own overloads, so success is tried on both forms of
    // each.
    EXPECT_NO_THROW(Module::error_check(cudaSuccess));
    EXPECT_NO_THROW(Module::error_check(CUDNN_STATUS_SUCCESS));
    EXPECT_NO_THROW(Module::error_check(CUBLAS_STATUS_SUCCESS));
    EXPECT_NO_THROW(Module::error_check_l(cudaSuccess, "conv1"));
    EXPECT_NO_THROW(Module::error_check_l(CUDNN_STATUS_SUCCESS, "conv1"));
    EXPECT_NO_THROW(Module::error_check_l(CUBLAS_STATUS_SUCCESS, "conv1"));
}

TEST(CudaAxisHelpers, StridesAndExtentsOfTheLogicalAxesInBothLayouts) {
    // (N, C, H, W) = (2, 3, 4, 5).
    struct Case {
        unsigned axis;
        unsigned nchwStride, nhwcStride, extent;
    };
    // In NCHW the strides grow as 1, W = 5, W * H = 20 and W * H * C = 60. In NHWC the channel is
    // innermost, so Z has 1, X has C = 3 and Y has C * W = 15, while W stays at 60. Values that
    // are not exactly one of the four axes (two bits, none, or a bit beyond them) give 0 for
    // strides and extent alike, so a caller must not divide by the result unchecked.
    for (const Case& c : {Case{DNN_AXIS_X, 1, 3, 5}, Case{DNN_AXIS_Y, 5, 15, 4}, Case{DNN_AXIS_Z, 20, 1, 3},
                          Case{DNN_AXIS_W, 60, 60, 2}, Case{3, 0, 0, 0}, Case{0, 0, 0, 0}, Case{16, 0, 0, 0}}) {
        SCOPED_TRACE(c.axis);
        const auto axis = static_cast<DnnAxis>(c.axis);
        const auto nchw = hostMemory(2, 3, 4, 5, CUDNN_TENSOR_NCHW);
        const auto nhwc = hostMemory(2, 3, 4, 5, CUDNN_TENSOR_NHWC);
        // Each helper accepts a memory by reference and by shared pointer, and both forms must
        // agree.
        EXPECT_EQ(Module::CalcInnerSize(axis, *nchw), c.nchwStride);
        EXPECT_EQ(Module::CalcInnerSize(axis, nchw), c.nchwStride);
        EXPECT_EQ(Module::CalcInnerSize(axis, *nhwc), c.nhwcStride);
        EXPECT_EQ(Module::CalcInnerSize(axis, nhwc), c.nhwcStride);
        // Extents belong to the logical axes, so the layout does not change them, unlike the
        // strides.
        EXPECT_EQ(Module::GetAxisSize(axis, *nchw), c.extent);
        EXPECT_EQ(Module::GetAxisSize(axis, nhwc), c.extent);
    }
}

TEST(CudaReshapeRule, SameExtentsAreNoChangeAndAnotherCountIsRefused) {
    const auto memory = hostMemory(1, 3, 2, 4, CUDNN_TENSOR_NCHW);  // length 24
    struct Case {
        const char* what;
        _DnnShape shape;
        bool change, refused;
    };
    // The count is the product of the four extents, here 4 * 2 * 3 * 1 = 24. Equal extents with
    // another rank still count as a change, whereas a wrong length word alone does not. A product
    // of 25 or 0 cannot describe the 24 stored elements and throws instead of returning false.
    for (const Case& c :
         {Case{"same", {4, 2, 3, 1, 24, 4}, false, false}, Case{"another rank", {4, 2, 3, 1, 24, 3}, true, false},
          Case{"same count", {6, 4, 1, 1, 24, 2}, true, false},
          Case{"the length word is not read", {4, 2, 3, 1, 0, 4}, false, false},
          Case{"another count", {5, 5, 1, 1, 25, 2}, false, true}, Case{"empty", {0, 1, 1, 1, 0, 1}, false, true}}) {
        SCOPED_TRACE(c.what);
        if (c.refused) {
            try {
                isShapeChange(*memory, c.shape);
                ADD_FAILURE() << "accepted";
            } catch (const TovraInternalLogicError& e) {
                // The type, text and code are all fixed here: a size mismatch is an internal logic
                // error with code -128, not one of the layer or status codes above.
                EXPECT_STREQ(e.what(), "Cuda error. Memory size mismatch.");
                EXPECT_EQ(e.errorCode(), -128);
            }
        } else {
            EXPECT_EQ(isShapeChange(*memory, c.shape), c.change);
        }
    }
}

// The read-back of an NHWC memory whose NCHW twin cannot be made.
TEST(CudaReadBack, NhwcDataIsReorderedOnTheHost) {
    const unsigned N = 2, C = 3, H = 2, W = 4;
    // The memory object supplies only extents and layout; the data to reorder is passed separately
    // as a host pointer.
    auto nhwc = hostMemory(N, C, H, W, CUDNN_TENSOR_NHWC);
    // The coordinates can be read off the value: (n, c, h, w) = (1, 2, 0, 3) gives 1203. A wrong
    // position therefore shows which axis was mixed up.
    auto value = [](unsigned n, unsigned c, unsigned h, unsigned w) { return float(1000 * n + 100 * c + 10 * h + w); };
    // Channels are innermost here, so raw starts 0, 100, 200, 1, while the expected NCHW order
    // starts 0, 1, 2, 3, 10.
    std::vector<float> raw;
    for (unsigned n = 0; n < N; ++n)
        for (unsigned h = 0; h < H; ++h)
            for (unsigned w = 0; w < W; ++w)
                for (unsigned c = 0; c < C; ++c) raw.push_back(value(n, c, h, w));
    std::vector<float> expected;
    for (unsigned n = 0; n < N; ++n)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned h = 0; h < H; ++h)
                for (unsigned w = 0; w < W; ++w) expected.push_back(value(n, c, h, w));
    EXPECT_EQ(nhwcToNchw(*nhwc, raw.data(), N * C * H * W), expected);
    // A shorter read gives the first elements and reads only inside raw.
    EXPECT_EQ(nhwcToNchw(*nhwc, raw.data(), 10), std::vector<float>(expected.begin(), expected.begin() + 10));

    // The half version also returns floats. The largest value is 1213, and integers up to 2048 are
    // exact in a half, so the same expected vector can be compared without a tolerance.
    auto half = std::make_shared<CudaMemory<__half>>();
    half->setNCHWShape(N, C, H, W, 4);
    half->setFormat(CUDNN_TENSOR_NHWC);
    std::vector<__half> halves(raw.size());
    tovra::Util::half_float::float2half_buf(halves.data(), raw.data(), raw.size());
    EXPECT_EQ(nhwcToNchw(*half, halves.data(), N * C * H * W), expected);
}

// Lengths are 32-bit products: a shape of 2^32 elements or more is refused,
// also where the product wraps to a small number.
TEST(CudaModuleRules, AllocatableOnlyBelow2To32Elements) {
    // The length word is 0 in each case, so the answer has to come from the extents. The product
    // must be formed in more than 32 bits: 107374183 * 5 * 8 wraps to 24 and 65536 * 65536 wraps
    // to 0, which would both look like small allocations. A zero extent fits, since empty memories
    // are allowed.
    const struct {
        _DnnShape shape;
        bool fits;
    } cases[] = {
        {{65535, 65537, 1, 1, 0, 2}, true},  // 2^32 - 1
        {{65536, 65536, 1, 1, 0, 2}, false},
        {{1u << 16, 1u << 8, 1u << 8, 2, 0, 4}, false},
        {{107374183, 5, 8, 1, 0, 3}, false},  // 2^32 + 24
        {{1, 1, 1, 1, 0, 0}, true},
        {{0, 7, 1, 1, 0, 2}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Module::fitsMemoryLength(c.shape), c.fits) << c.shape.x << "x" << c.shape.y << "x" << c.shape.z;
        // The limit counts elements and not bytes, so both precisions give the same answer.
        EXPECT_EQ(CudaModule<__half>::fitsMemoryLength(c.shape), c.fits);
    }
}

// A device that cannot be made current (none here, or an index past the
// last) ends a destroy's switch with a warning instead of an exception.
TEST(CudaModuleRules, DestroySwitchToAMissingDeviceWarnsAndGoesOn) {
    // Capturing has to start before the call, as the warning goes to stdout. Starting current at
    // true means that the false expected below can only come from the return value.
    testing::internal::CaptureStdout();
    bool current = true;
    EXPECT_NO_THROW(current = makeCurrentForDestroy(999, "destroyMemory"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(current);
    // rfind with position 0 finds the text only at the very start, which makes this a prefix test.
    // The runtime's own message after the parenthesis is left open because it depends on why the
    // switch failed.
    EXPECT_EQ(log.rfind("[WARN] library/dnn/cuda/CudaModule@destroyMemory : Cuda failure(", 0), 0u) << log;
}

}  // namespace
