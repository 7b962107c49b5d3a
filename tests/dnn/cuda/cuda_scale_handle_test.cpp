// The scale handle's sizes and capability on the host; the factor choice and
// the destination's layout on a device.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "cuda_module_fixture.h"
#include "layer_fixture.h"
#include "dnn/cuda/CudaModuleScale.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

using tovra_test::hostMemory;

// The expected inner size is the product of the extents stored inside the axis. For Z that is 5 *
// 4 = 20 in NCHW, while NHWC keeps the channels innermost and gives 1; there Y has 3 * 5 = 15
// values inside it.
TEST(CudaScalePreparation, InnerSizeFollowsTheDataLayout) {
    // Data of N 2, C 3, H 4, W 5.
    struct Case {
        cudnnTensorFormat_t format;
        DnnAxis axis;
        int inner;
    };
    const Case cases[] = {
        {CUDNN_TENSOR_NCHW, DNN_AXIS_X, 1},  {CUDNN_TENSOR_NCHW, DNN_AXIS_Y, 5},
        {CUDNN_TENSOR_NCHW, DNN_AXIS_Z, 20}, {CUDNN_TENSOR_NCHW, DNN_AXIS_W, 60},
        {CUDNN_TENSOR_NHWC, DNN_AXIS_X, 3},  {CUDNN_TENSOR_NHWC, DNN_AXIS_Y, 15},
        {CUDNN_TENSOR_NHWC, DNN_AXIS_Z, 1},  {CUDNN_TENSOR_NHWC, DNN_AXIS_W, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " axis " << c.axis);
        auto data = hostMemory<float>(2, 3, 4, 5, c.format);
        auto factors = hostMemory<float>(1, 3, 1, 1);
        const auto handle = prepareScale<float>(*data, *factors, c.axis);
        EXPECT_EQ(handle->innerSize, c.inner);
        // The factor count comes from the factors' memory and not from the axis: it stays 3 for X
        // too, where the data has 5 columns.
        EXPECT_EQ(handle->scaleCount, 3);
        EXPECT_EQ(handle->count, 120);
    }
}

TEST(CudaScaleCapability, OneAxisAndSomeFactors) {
    // The four stored extents x, y, z, w come first, then the element count and the rank; the
    // second shape is empty through its x extent of 0.
    const _DnnShape three{3, 1, 1, 1, 3, 1}, none{0, 1, 1, 1, 0, 1};
    for (const DnnAxis axis : {DNN_AXIS_X, DNN_AXIS_Y, DNN_AXIS_Z, DNN_AXIS_W})
        EXPECT_TRUE(canExecuteScaleShapes(axis, three));
    // No factor index exists for these: the kernel would divide by 0.
    EXPECT_FALSE(canExecuteScaleShapes(DNN_AXIS_NONE, three));
    EXPECT_FALSE(canExecuteScaleShapes(DnnAxis(3), three));
    EXPECT_FALSE(canExecuteScaleShapes(DNN_AXIS_Z, none));
}

}  // namespace

namespace tovra_test {

template <typename T>
class CudaScaleOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaScaleOnDevice, StorageTypes, StorageNames);

// Per-channel factors and bias on 2 x 3 x 2 x 2, from a source and in place.
TYPED_TEST(CudaScaleOnDevice, PerChannelWithBias) {
    const bool half = std::is_same<TypeParam, __half>::value;
    auto& m = *this->module;
    const auto src = m.createMemory(nchw(2, 3, 2, 2));
    const auto dst = m.createMemory(nchw(2, 3, 2, 2));
    const auto factors = m.createMemory(nchw(1, 3, 1, 1));
    const auto bias = m.createMemory(nchw(1, 3, 1, 1));
    const auto sv = ramp(24, 0.25f);
    const std::vector<float> fv{0.5f, -2.0f, 3.0f}, bv{1.0f, 0.25f, -4.0f};
    m.loadMemory(factors, fv.data(), 3);
    m.loadMemory(bias, bv.data(), 3);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "from a source");
        m.loadMemory(inPlace ? dst : src, sv.data(), 24);
        // With an empty source reference the handle has to read from the destination, which is why
        // the values were loaded there for that pass.
        const auto handle = m.createScaleHandle(dst, inPlace ? MemoryRef{} : src, factors, DNN_AXIS_Z, bias);
        m.scale(handle);
        const auto got = this->dump(dst, 24);
        for (unsigned i = 0; i < 24; ++i) {
            // A channel has 2 * 2 = 4 values and a batch entry 3 channels: i = 17 gives 17 / 4 = 4
            // and 4 % 3 = 1, so factor -2 and bias 0.25.
            const double want = double(sv[i]) * fv[(i / 4) % 3] + bv[(i / 4) % 3];
            // The factor 1 + |want| makes the bound relative for large values and absolute near 0.
            EXPECT_NEAR(got[i], want, (half ? 2e-3 : 1e-5) * (1.0 + std::abs(want))) << i;
        }
    }
}

}  // namespace tovra_test
