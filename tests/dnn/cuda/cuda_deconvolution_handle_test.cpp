// Deconvolution handles on the host: the descriptors read back, the choice
// among measured backward-data records and its own cache table.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dnn/cuda/CudaModuleDeconvolution.h"
#include "layer_fixture.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;

namespace {

using tovra_test::hostMemory;

// A deconvolution runs as the backward-data pass of a convolution, so the roles swap: the weight's
// first extent, 4, matches the source's channels, and the destination has 3 channels per group.
// With two groups the filter descriptor stays 4 x 3 x 3 x 2 while destination and bias grow to 6
// channels.
TEST(CudaDeconvolutionDescriptors, WeightIsTheFilterAndTheDestinationGivesTheSize) {
    for (unsigned group : {1u, 2u}) {
        SCOPED_TRACE(group);
        // ConvTranspose weight (input channels, output channels per group, kH, kW).
        const auto source = hostMemory<__half>(1, 4, 5, 5);
        const auto weight = hostMemory<__half>(4, 3, 3, 2);
        const auto bias = hostMemory<__half>(1, 3 * group, 1, 1);
        // Output padding 1: 11 x 10 rather than 10 x 9.
        const auto destination = hostMemory<__half>(1, 3 * group, 11, 10, CUDNN_TENSOR_NHWC);
        const auto handle =
            prepareDeconvolution<__half>(CUDNN_DATA_HALF, *destination, *source, *weight, bias.get(), 1, 0, 2, 2, group);
        // The destination came in as NHWC. The preparation has to switch it before describing it,
        // which the width stride of 1 below confirms: with NHWC it would be the channel count.
        EXPECT_EQ(destination->getFormat(), CUDNN_TENSOR_NCHW);
        cudnnDataType_t type;
        cudnnTensorFormat_t format;
        int k, c, h, w;
        // Fatal on failure, since the comparisons that follow would otherwise read variables that
        // were not filled.
        ASSERT_EQ(cudnnGetFilter4dDescriptor(handle->filterDescriptor, &type, &format, &k, &c, &h, &w),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ((std::vector<int>{k, c, h, w}), (std::vector<int>{4, 3, 3, 2}));
        EXPECT_EQ(type, CUDNN_DATA_HALF);
        int n, ns, cs, hs, ws;
        ASSERT_EQ(cudnnGetTensor4dDescriptor(handle->destinationDescriptor, &type, &n, &c, &h, &w, &ns, &cs, &hs, &ws),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ((std::vector<int>{n, c, h, w, ws}), (std::vector<int>{1, int(3 * group), 11, 10, 1}));
        ASSERT_EQ(cudnnGetTensor4dDescriptor(handle->biasDescriptor, &type, &n, &c, &h, &w, &ns, &cs, &hs, &ws),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ((std::vector<int>{n, c, h, w}), (std::vector<int>{1, int(3 * group), 1, 1}));
        int ph, pw, sh, sw, dh, dw, groups;
        cudnnConvolutionMode_t mode;
        ASSERT_EQ(cudnnGetConvolution2dDescriptor(handle->convolutionDescriptor, &ph, &pw, &sh, &sw, &dh, &dw, &mode,
                                                  &type),
                  CUDNN_STATUS_SUCCESS);
        // Padding 1 and 0 and strides 2 and 2 come from the call in height, width order. The
        // dilations are not among its arguments and must read back as 1.
        EXPECT_EQ((std::vector<int>{ph, pw, sh, sw, dh, dw}), (std::vector<int>{1, 0, 2, 2, 1, 1}));
        EXPECT_EQ(type, CUDNN_DATA_HALF);
        ASSERT_EQ(cudnnGetConvolutionGroupCount(handle->convolutionDescriptor, &groups), CUDNN_STATUS_SUCCESS);
        // The group count lives in the convolution descriptor; the filter descriptor shows only
        // the channels per group.
        EXPECT_EQ(groups, int(group));
        EXPECT_TRUE(handle->hasBias);
    }
    // The tensors are temporaries that end with this statement, so only the handle's own fields
    // may be read afterwards.
    const auto plain = prepareDeconvolution<float>(CUDNN_DATA_FLOAT, *hostMemory(1, 3, 10, 9), *hostMemory(1, 4, 5, 5),
                                                   *hostMemory(4, 3, 3, 2), nullptr, 1, 0, 2, 2, 1);
    EXPECT_FALSE(plain->hasBias);
    EXPECT_EQ(plain->biasDescriptor, nullptr);
}

// The defaults describe a measurement that succeeded and needs no workspace, so a case spells out
// only what should disqualify it.
cudnnConvolutionBwdDataAlgoPerf_t record(int algorithm, float time, size_t memory = 0,
                                         cudnnStatus_t status = CUDNN_STATUS_SUCCESS,
                                         cudnnMathType_t math = CUDNN_DEFAULT_MATH) {
    cudnnConvolutionBwdDataAlgoPerf_t r{};
    r.algo = cudnnConvolutionBwdDataAlgo_t(algorithm);
    r.status = status;
    r.time = time;
    r.memory = memory;
    r.mathType = math;
    return r;
}

TEST(CudaDeconvolutionChoice, FastestQualifyingRecordWithoutWinograd) {
    using Records = std::vector<cudnnConvolutionBwdDataAlgoPerf_t>;
    struct Case {
        const char* what;
        Records records;
        // Both parts are compared: the algorithm and the math type carried over from the winning
        // record.
        CudaResourceSavedDeconvAlgo expected;
    };
    const auto op = CUDNN_TENSOR_OP_MATH;
    // The workspace limit is inclusive: 0x8000000 qualifies and 0x8000001 does not, so the record
    // at 0.9 wins over two faster ones. Algorithms 4 and 5 lose even when they are fastest. When
    // no record is left, the answer is algorithm 0 with the default math type.
    const std::vector<Case> cases = {
        {"4 and 5 skipped", {record(4, 0.1f), record(5, 0.2f), record(1, 0.3f)},
         {cudnnConvolutionBwdDataAlgo_t(1), CUDNN_DEFAULT_MATH}},
        {"failed and oversized skipped",
         {record(0, 0.1f, 0, CUDNN_STATUS_NOT_SUPPORTED), record(2, 0.2f, 0x8000001), record(3, 0.9f, 0x8000000, CUDNN_STATUS_SUCCESS, op)},
         {cudnnConvolutionBwdDataAlgo_t(3), op}},
        {"ties keep the first", {record(2, 0.5f), record(1, 0.5f)}, {cudnnConvolutionBwdDataAlgo_t(2), CUDNN_DEFAULT_MATH}},
        {"nothing qualifies", {record(4, 0.1f), record(1, 0.1f, 0, CUDNN_STATUS_ALLOC_FAILED)},
         {CUDNN_CONVOLUTION_BWD_DATA_ALGO_0, CUDNN_DEFAULT_MATH}},
    };
    // The expected choice is the same for half and float, since its math type comes from the
    // record; the storage type only changes the math type the measurement is asked to use.
    for (bool half : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (half ? ", half" : ", float"));
            AlgorithmRules rules;
            rules.half = half;
            rules.workspaceSize = 0x8000000;
            // Starts at a value that neither branch expects, so a measurement that was never
            // requested fails the last check.
            cudnnMathType_t measuring = CUDNN_DEFAULT_MATH;
            const auto choice = chooseBackwardDataAlgorithm(rules, [&](cudnnMathType_t math) {
                measuring = math;
                return c.records;
            });
            EXPECT_EQ(choice, c.expected);
            EXPECT_EQ(measuring, half ? CUDNN_TENSOR_OP_MATH : CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION);
        }
}

TEST(CudaDeconvolutionCache, MeasuredOncePerKeyInItsOwnTable) {
    // A source that reports no devices lets the resource be built on the host.
    CudaDeviceSource none;
    none.count = [](int& count) {
        count = 0;
        return true;
    };
    none.properties = [](int, CudaDeviceProperties&) { return false; };
    CudaResource resource(none);
    const _DnnShape input{5, 5, 4, 1, 0, 4}, weight{2, 3, 3, 4, 0, 4};
    const ConvolutionKey key = deconvolutionKey(input, weight, 1, 0, 2, 2, CUDNN_DATA_FLOAT, 1);
    // After s and w come the rank and then the extents from x to w; the element count is not part
    // of the key. Padding 1:0 and strides 2:2 follow the weight.
    EXPECT_EQ(key.text(), "0:s:4:5:5:4:1:w:4:2:3:3:4:1:0:2:2:1:1:1");
    int measured = 0;
    auto measure = [&] {
        ++measured;
        return CudaResourceSavedDeconvAlgo{cudnnConvolutionBwdDataAlgo_t(1), CUDNN_TENSOR_OP_MATH};
    };
    // The second round has to be answered from the table, without running measure again.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(cachedBackwardDataAlgorithm(resource, key, measure).first, cudnnConvolutionBwdDataAlgo_t(1));
    EXPECT_EQ(measured, 1);
    // The forward-convolution lookup for the same shapes and parameters finds nothing, so a stored
    // backward-data choice cannot be taken for a forward one.
    EXPECT_FALSE(resource.getConvolutionAlgorithm(input, weight, 1, 0, 2, 2, 1, 1, CUDNN_DATA_FLOAT, 1));
    // The data type belongs to the key: the same geometry in half is measured separately.
    cachedBackwardDataAlgorithm(resource, deconvolutionKey(input, weight, 1, 0, 2, 2, CUDNN_DATA_HALF, 1), measure);
    EXPECT_EQ(measured, 2);
}

}  // namespace
