// The pooling preparation on memories without storage, with the cuDNN
// descriptors read back; max and average pooling against a loop on a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "cuda_module_fixture.h"
#include "layer_fixture.h"
#include "dnn/cuda/CudaModulePooling.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

using tovra_test::hostMemory;

// Checks how pooling is prepared and what it computes. The host tests pass memories to
// preparePooling and query the cuDNN descriptors held by the returned handle, so they need no
// pooling run. The device test follows the full path of createMemory, loadMemory,
// createPoolingHandle, pooling and dump, then recomputes the output cells with a plain loop. Pads
// are passed as two-element arrays, with the top or left value first.
TEST(CudaPoolingPreparation, DescriptorKeepsTopAndLeftPads) {
    struct Case {
        unsigned operation;
        bool includePad;
        cudnnPoolingMode_t mode;
    };
    // Operations 0 and 2 both map to max pooling, and for operation 0 includePad changes nothing.
    // Only operation 1 uses the flag, to choose between the two average modes.
    const Case cases[] = {
        {0, false, CUDNN_POOLING_MAX},
        {0, true, CUDNN_POOLING_MAX},
        {1, true, CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING},
        {1, false, CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING},
        {2, true, CUDNN_POOLING_MAX},
    };
    // The two sides of each axis differ, so the test shows which one reaches the descriptor.
    // Taking the second elements would give pads 2 and 0 instead of the expected 1 and 3.
    const unsigned padsH[2] = {1, 2}, padsW[2] = {3, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << c.operation << " include " << c.includePad);
        auto src = hostMemory<float>(1, 2, 7, 9);
        // The extents fit pads of 1 and 3 applied on both sides: (7 + 2 - 3) / 2 + 1 = 4 rows and
        // (9 + 6 - 2) / 3 + 1 = 5 columns.
        auto dst = hostMemory<float>(1, 2, 4, 5);
        // Window 3 x 2 and strides 2 and 3 are unequal, so exchanging height and width anywhere
        // would fail a check below.
        const auto handle = preparePooling<float>(CUDNN_DATA_FLOAT, *dst, *src, DnnPoolOperation(c.operation), 3, 2,
                                                  padsH, padsW, 2, 3, c.includePad);
        cudnnPoolingMode_t mode;
        cudnnNanPropagation_t nan;
        int wh, ww, ph, pw, sh, sw;
        ASSERT_EQ(cudnnGetPooling2dDescriptor(handle->poolingDescriptor, &mode, &nan, &wh, &ww, &ph, &pw, &sh, &sw),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(nan, CUDNN_NOT_PROPAGATE_NAN);
        EXPECT_EQ(wh, 3);
        EXPECT_EQ(ww, 2);
        EXPECT_EQ(ph, 1);
        EXPECT_EQ(pw, 3);
        EXPECT_EQ(sh, 2);
        EXPECT_EQ(sw, 3);
    }
}

TEST(CudaPoolingPreparation, DestinationTakesTheSourceLayout) {
    const unsigned pads[2] = {0, 0};
    auto src = hostMemory<__half>(2, 3, 6, 6, CUDNN_TENSOR_NHWC);
    // No layout is named here, unlike for the source. The preparation must relabel this memory to
    // NHWC before it builds the destination descriptor.
    auto dst = hostMemory<__half>(2, 3, 3, 3);
    const auto handle = preparePooling<__half>(CUDNN_DATA_HALF, *dst, *src, DnnPoolOperation(0), 2, 2, pads, pads, 2,
                                               2, false);
    EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NHWC);
    // cuDNN reports sizes as n, c, h, w whatever the layout, so the expected sizes stay in that
    // order and only the strides reveal NHWC.
    struct {
        cudnnTensorDescriptor_t descriptor;
        int n, c, h, w;
    } const tensors[] = {{handle->sourceDescriptor, 2, 3, 6, 6}, {handle->destinationDescriptor, 2, 3, 3, 3}};
    for (const auto& t : tensors) {
        cudnnDataType_t type;
        int n, c, h, w, ns, cs, hs, ws;
        ASSERT_EQ(cudnnGetTensor4dDescriptor(t.descriptor, &type, &n, &c, &h, &w, &ns, &cs, &hs, &ws),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(type, CUDNN_DATA_HALF);
        EXPECT_EQ(n, t.n);
        EXPECT_EQ(c, t.c);
        EXPECT_EQ(h, t.h);
        EXPECT_EQ(w, t.w);
        // NHWC strides: channels innermost.
        EXPECT_EQ(cs, 1);
        // One step in width passes over the channels of one pixel, which is 3 elements for both
        // tensors.
        EXPECT_EQ(ws, t.c);
    }
}

}  // namespace

namespace tovra_test {

template <typename T>
class CudaPoolingOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaPoolingOnDevice, StorageTypes, StorageNames);

// 3 x 3 windows, stride 2, top and left pad 1 on 1 x 2 x 5 x 5.
TYPED_TEST(CudaPoolingOnDevice, MaxAndAverageMatchALoop) {
    // Selects only the tolerance; the expected values are computed in double for both precisions.
    const bool half = std::is_same<TypeParam, __half>::value;
    auto& m = *this->module;
    // With pad 1 on both sides, (5 + 2 - 3) / 2 + 1 = 3 output cells per axis.
    const unsigned C = 2, H = 5, W = 5, OH = 3, OW = 3;
    const auto src = m.createMemory(nchw(1, C, H, W));
    const auto sv = ramp(C * H * W, 0.25f);
    m.loadMemory(src, sv.data(), unsigned(sv.size()));
    const unsigned pads[2] = {1, 1};
    for (const unsigned operation : {0u, 1u}) {
        // Max runs with both flag values as well, and the expected value ignores the flag there.
        for (const bool include : {false, true}) {
            SCOPED_TRACE(testing::Message() << "operation " << operation << " include " << include);
            const auto dst = m.createMemory(nchw(1, C, OH, OW));
            const auto handle = m.createPoolingHandle(dst, src, DnnPoolOperation(operation), 3, 3, pads, pads, 2, 2,
                                                      include);
            m.pooling(handle);
            const auto got = this->dump(dst, C * OH * OW);
            for (unsigned c = 0; c < C; ++c)
                for (unsigned oy = 0; oy < OH; ++oy)
                    for (unsigned ox = 0; ox < OW; ++ox) {
                        double best = -1e30, sum = 0.0;
                        int inside = 0;
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                // The conversion to int comes before the subtraction, because the
                                // first window starts at -1 and unsigned arithmetic would wrap.
                                // For ox = 2 the columns are 3, 4 and 5, and 5 is skipped as
                                // outside.
                                const int y = int(oy * 2) - 1 + ky, x = int(ox * 2) - 1 + kx;
                                if (y < 0 || x < 0 || y >= int(H) || x >= int(W)) continue;
                                const double v = sv[(c * H + unsigned(y)) * W + unsigned(x)];
                                best = std::max(best, v);
                                sum += v;
                                ++inside;
                            }
                        // A corner window covers 4 source cells, so its sum is divided by 9 with
                        // padding counted and by 4 without. The centre window covers 9 and gives
                        // the same average either way. No window lies wholly in the padding, so
                        // inside is not zero.
                        const double want = operation == 0 ? best : sum / (include ? 9 : inside);
                        // The bound grows with the expected value and keeps a floor near zero.
                        // Half has 11 significant bits, a relative spacing of up to about 1e-3,
                        // hence the wider factor.
                        EXPECT_NEAR(got[(c * OH + oy) * OW + ox], want, (half ? 2e-3 : 1e-5) * (1.0 + std::abs(want)));
                    }
        }
    }
}

}  // namespace tovra_test
