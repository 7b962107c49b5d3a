// Convolution handles on the host: the pad rule, the descriptors read back,
// the cache keys, the choice among measured records and the cache, with the
// measurement passed in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/cuda/CudaModuleConvolution.h"
#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

using tovra_test::hostMemory;

// Builds convolution handles for one, two and three spatial axes without a device and checks their
// descriptors, and tests how a forward algorithm is chosen and cached. Small readers flatten each
// cuDNN descriptor into a vector, so one comparison covers extents, strides and settings. The
// choice tests replace the timing run with a callable that returns prepared records, made by
// record. The cache test gives CudaResource a source with no devices and counts how often the
// measurement runs. The last test covers fusion with an activation and the combinations that must
// be refused.
std::vector<int> tensor4d(cudnnTensorDescriptor_t descriptor, cudnnDataType_t* type = nullptr) {
    cudnnDataType_t t;
    int n, c, h, w, ns, cs, hs, ws;
    EXPECT_EQ(cudnnGetTensor4dDescriptor(descriptor, &t, &n, &c, &h, &w, &ns, &cs, &hs, &ws), CUDNN_STATUS_SUCCESS);
    if (type) *type = t;
    return {n, c, h, w, ns, cs, hs, ws};
}

// Returns the output count, the input channels per group, then height and width. The format check
// also holds for NHWC tensors: the filter stays NCHW whatever layout the data uses.
std::vector<int> filter4d(cudnnFilterDescriptor_t descriptor) {
    cudnnDataType_t type;
    cudnnTensorFormat_t format;
    int k, c, h, w;
    EXPECT_EQ(cudnnGetFilter4dDescriptor(descriptor, &type, &format, &k, &c, &h, &w), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(format, CUDNN_TENSOR_NCHW);
    return {k, c, h, w};
}

// pad h, pad w, stride h, stride w, dilation h, dilation w, then the group count.
std::vector<int> convolution2d(cudnnConvolutionDescriptor_t descriptor, cudnnDataType_t* compute = nullptr) {
    int ph, pw, sh, sw, dh, dw, group;
    cudnnConvolutionMode_t mode;
    cudnnDataType_t type;
    EXPECT_EQ(cudnnGetConvolution2dDescriptor(descriptor, &ph, &pw, &sh, &sw, &dh, &dw, &mode, &type),
              CUDNN_STATUS_SUCCESS);
    // Cross-correlation slides the kernel without flipping it.
    EXPECT_EQ(mode, CUDNN_CROSS_CORRELATION);
    // The group count has its own getter, so it is fetched separately and appended last.
    EXPECT_EQ(cudnnGetConvolutionGroupCount(descriptor, &group), CUDNN_STATUS_SUCCESS);
    if (compute) *compute = type;
    return {ph, pw, sh, sw, dh, dw, group};
}

TEST(CudaConvolutionCapability, PadsMustAgreeOnEachAxis) {
    struct Case {
        std::vector<unsigned> begin, end;
        bool symmetric;
    };
    // Mismatches sit on the first, middle and last axis, so a comparison that skips one of them
    // fails. Equal sums are not enough: begins 1, 2 with ends 2, 1 are refused, because each begin
    // must equal the end of its own axis.
    for (const Case& c : {Case{{1}, {1}, true}, Case{{0}, {1}, false}, Case{{1, 2}, {1, 2}, true},
                          Case{{1, 2}, {2, 2}, false}, Case{{1, 2}, {1, 3}, false}, Case{{1, 2}, {2, 1}, false},
                          Case{{0, 1, 2}, {0, 1, 2}, true}, Case{{1, 1, 2}, {0, 1, 2}, false},
                          Case{{0, 1, 2}, {0, 0, 2}, false}, Case{{0, 1, 2}, {0, 1, 3}, false}}) {
        SCOPED_TRACE(testing::Message() << c.begin.size() << " axes, " << c.begin.back() << "/" << c.end.back());
        EXPECT_EQ(hasSymmetricPads(c.begin.data(), c.end.data(), unsigned(c.begin.size())), c.symmetric);
    }
}

TEST(CudaConvolutionDescriptors, TwoAxesInEitherLayoutAndGroupsFromTwo) {
    // Height comes first. Each pair has different values, so exchanged axes show up in the
    // read-back.
    const unsigned pads[2] = {1, 2}, strides[2] = {2, 1}, dilations[2] = {1, 3};
    for (const cudnnTensorFormat_t format : {CUDNN_TENSOR_NCHW, CUDNN_TENSOR_NHWC})
        for (unsigned group : {0u, 1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", group " << group);
            const auto source = hostMemory(2, 4, 9, 10);
            const auto destination = hostMemory(2, 6, 5, 6);
            // The second extent counts input channels per group: 4 source channels in 2 groups
            // leave 2.
            const auto weight = hostMemory(6, group == 2 ? 2 : 4, 3, 3);
            const auto bias = hostMemory(1, 6, 1, 1);
            // A new handle for each combination, so no descriptor or flag carries over from the
            // previous layout or group.
            ConvolutionHandle handle;
            setConvolutionInstance<float>(handle, *destination, *source, *weight, bias.get(), pads, strides,
                                          dilations, group, CUDNN_DATA_FLOAT, format);
            EXPECT_EQ(handle.format, format);
            EXPECT_TRUE(handle.hasBias);
            const bool nhwc = format == CUDNN_TENSOR_NHWC;
            // Extents are followed by strides, both in N, C, H, W order. NHWC gives C 1, W 4, H 10
            // * 4 = 40, N 9 * 40 = 360; NCHW gives W 1, H 10, C 9 * 10 = 90, N 4 * 90 = 360.
            EXPECT_EQ(tensor4d(handle.sourceDescriptor),
                      nhwc ? std::vector<int>({2, 4, 9, 10, 360, 1, 40, 4}) : std::vector<int>({2, 4, 9, 10, 360, 90, 10, 1}));
            EXPECT_EQ(std::vector<int>(tensor4d(handle.destinationDescriptor)).at(1), 6);
            EXPECT_EQ(std::vector<int>(tensor4d(handle.biasDescriptor)).at(1), 6);
            EXPECT_EQ(filter4d(handle.filterDescriptor), (std::vector<int>{6, group == 2 ? 2 : 4, 3, 3}));
            cudnnDataType_t compute;
            // Group counts of 0 and 1 both read back as 1, so a caller may pass 0 for an ungrouped
            // convolution here.
            EXPECT_EQ(convolution2d(handle.convolutionDescriptor, &compute),
                      (std::vector<int>{1, 2, 2, 1, 1, 3, group == 2 ? 2 : 1}));
            EXPECT_EQ(compute, CUDNN_DATA_FLOAT);
        }
}

TEST(CudaConvolutionDescriptors, OneAxisIsHeightByOne) {
    // Rank 3: (length, channels, batch) innermost first.
    const auto source = hostMemory<__half>(1, 2, 4, 11, CUDNN_TENSOR_NCHW, 3);
    const auto destination = hostMemory<__half>(1, 2, 8, 6, CUDNN_TENSOR_NCHW, 3);
    const auto weight = hostMemory<__half>(1, 8, 2, 3, CUDNN_TENSOR_NCHW, 3);
    ConvolutionHandle handle;
    // After the missing bias come pad 1, stride 2, dilation 1 and group 2. With a kernel of 3 the
    // length becomes (11 + 2 - 3) / 2 + 1 = 6, the destination's extent.
    setConvolution1dInstance<__half>(handle, *destination, *source, *weight, nullptr, 1, 2, 1, 2, CUDNN_DATA_HALF);
    cudnnDataType_t type;
    // The length takes the height's place and the width is 1, so C has stride 11 and N has 4 * 11
    // = 44.
    EXPECT_EQ(tensor4d(handle.sourceDescriptor, &type), (std::vector<int>{2, 4, 11, 1, 44, 11, 1, 1}));
    EXPECT_EQ(type, CUDNN_DATA_HALF);
    EXPECT_EQ(tensor4d(handle.destinationDescriptor), (std::vector<int>{2, 8, 6, 1, 48, 6, 1, 1}));
    EXPECT_EQ(filter4d(handle.filterDescriptor), (std::vector<int>{8, 2, 3, 1}));
    // The added width axis must be neutral: pad 0, stride 1 and dilation 1 leave its single column
    // as it is.
    EXPECT_EQ(convolution2d(handle.convolutionDescriptor, &type), (std::vector<int>{1, 0, 2, 1, 1, 1, 2}));
    EXPECT_EQ(type, CUDNN_DATA_HALF);
    EXPECT_FALSE(handle.hasBias);
    // Without a bias no descriptor is created, so code using the handle has to look at hasBias
    // first.
    EXPECT_EQ(handle.biasDescriptor, nullptr);
    EXPECT_EQ(handle.format, CUDNN_TENSOR_NCHW);
}

TEST(CudaConvolutionKey, ArgumentsOfTwoAxesAndOneAxis) {
    const unsigned pads[2] = {1, 2}, strides[2] = {3, 4}, dilations[2] = {5, 6};
    // All six settings differ, so a swapped pair changes the text. The key starts with the data
    // type; each shape then puts its last member, the 4, before its four extents and leaves out
    // the 0. Pads, strides, dilations and the group count end it.
    const ConvolutionKey two = convolution2DKey(_DnnShape{10, 9, 4, 2, 0, 4}, _DnnShape{3, 3, 2, 6, 0, 4}, pads,
                                                strides, dilations, CUDNN_DATA_HALF, 2);
    EXPECT_EQ(two.text(), "2:s:4:10:9:4:2:w:4:3:3:2:6:1:2:3:4:5:6:2");
    const ConvolutionKey one =
        convolution1DKey(make_uint4(11, 4, 2, 1), make_uint4(3, 2, 8, 1), 1, 2, 3, CUDNN_DATA_FLOAT, 1);
    // The shapes are written with rank 3 and lose their fourth extent. The settings are widened to
    // two axes as in the 1-D handle: pad 1:0, stride 2:1, dilation 3:1, then group 1.
    EXPECT_EQ(one.text(), "0:s:3:11:4:2:w:3:3:2:8:1:0:2:1:3:1:1");
}

// Stands for one measured algorithm. The defaults describe a success that needs no workspace, so a
// case spells out only the property it is about.
cudnnConvolutionFwdAlgoPerf_t record(int algorithm, float time, size_t memory = 0,
                                     cudnnStatus_t status = CUDNN_STATUS_SUCCESS,
                                     cudnnMathType_t math = CUDNN_DEFAULT_MATH) {
    cudnnConvolutionFwdAlgoPerf_t r{};
    r.algo = cudnnConvolutionFwdAlgo_t(algorithm);
    r.status = status;
    r.time = time;
    r.memory = memory;
    r.mathType = math;
    return r;
}

TEST(CudaConvolutionChoice, FastestQualifyingRecord) {
    using Records = std::vector<cudnnConvolutionFwdAlgoPerf_t>;
    // The three flags are copied into the rules. The two lists are what the replaced measurement
    // returns for each layout, and an empty list means that nothing was measured.
    struct Case {
        const char* what;
        bool half, nhwcTrial, tegra;
        Records nchw, nhwc;
        CudaResourceSavedConvAlgo expected;
    };
    const auto op = CUDNN_TENSOR_OP_MATH;
    // The workspace limit is inclusive: 0x8000000 bytes pass and one more does not. In half
    // precision with the NHWC trial, NCHW is charged 10 ms: 5 + 10 = 15 loses to 14, but ties with
    // 15 and then wins as the first seen. In FP32 the plain 5 beats 14. When every record drops
    // out, the result is implicit GEMM with default math in NCHW.
    const std::vector<Case> cases = {
        {"failed status skipped", false, false, false,
         {record(1, 0.5f, 0, CUDNN_STATUS_NOT_SUPPORTED), record(2, 1.0f)}, {},
         {cudnnConvolutionFwdAlgo_t(2), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"workspace above 128 MiB skipped", false, false, false,
         {record(1, 0.5f, 0x8000001), record(2, 1.0f, 0x8000000)}, {},
         {cudnnConvolutionFwdAlgo_t(2), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"half skips 7", true, false, false, {record(7, 0.1f), record(6, 0.2f)}, {},
         {cudnnConvolutionFwdAlgo_t(6), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"float keeps 7", false, false, false, {record(7, 0.1f), record(6, 0.2f)}, {},
         {cudnnConvolutionFwdAlgo_t(7), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"Tegra X1 skips 6 and 7", false, false, true, {record(7, 0.1f), record(6, 0.2f), record(5, 0.3f)}, {},
         {cudnnConvolutionFwdAlgo_t(5), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"ties keep the first, with its math type", false, false, false,
         {record(3, 1.0f, 0, CUDNN_STATUS_SUCCESS, op), record(4, 1.0f)}, {},
         {cudnnConvolutionFwdAlgo_t(3), op, CUDNN_TENSOR_NCHW}},
        {"NHWC wins unless NCHW is 10 ms faster", true, true, false, {record(1, 5.0f)}, {record(2, 14.0f)},
         {cudnnConvolutionFwdAlgo_t(2), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NHWC}},
        {"NCHW exactly 10 ms faster keeps the tie", true, true, false, {record(1, 5.0f)}, {record(2, 15.0f)},
         {cudnnConvolutionFwdAlgo_t(1), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"FP32 charges nothing", false, true, false, {record(1, 5.0f)}, {record(2, 14.0f)},
         {cudnnConvolutionFwdAlgo_t(1), CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"nothing qualifies", true, true, false,
         {record(7, 0.1f), record(1, 0.1f, 0, CUDNN_STATUS_ALLOC_FAILED)}, {record(2, 0.1f, 0x9000000)},
         {CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
        {"no records", false, false, false, {}, {},
         {CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlgorithmRules rules;
        rules.half = c.half;
        rules.nhwcTrial = c.nhwcTrial;
        rules.tegraX1 = c.tegra;
        // 128 MiB, the limit that the workspace cases straddle.
        rules.workspaceSize = 0x8000000;
        std::vector<std::pair<cudnnTensorFormat_t, cudnnMathType_t>> calls;
        // The callable takes the place of the device timing and logs its arguments, so the order
        // and the math type of the requests can be checked along with the result. The false marks
        // a convolution of two axes.
        const CudaResourceSavedConvAlgo choice =
            chooseForwardAlgorithm(rules, false, [&](cudnnTensorFormat_t format, cudnnMathType_t math) {
                calls.emplace_back(format, math);
                return format == CUDNN_TENSOR_NHWC ? c.nhwc : c.nchw;
            });
        EXPECT_EQ(choice.algorithm, c.expected.algorithm);
        // The math type is taken from the winning record, not from the request: most records here
        // carry the default although a tensor-op type was asked for.
        EXPECT_EQ(choice.mathType, c.expected.mathType);
        EXPECT_EQ(choice.format, c.expected.format);
        const cudnnMathType_t math = c.half ? CUDNN_TENSOR_OP_MATH : CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION;
        // NCHW is measured first, which is why it keeps ties. NHWC is asked for only when the
        // trial is on, and with the same math type.
        std::vector<std::pair<cudnnTensorFormat_t, cudnnMathType_t>> expectedCalls = {{CUDNN_TENSOR_NCHW, math}};
        if (c.nhwcTrial) expectedCalls.emplace_back(CUDNN_TENSOR_NHWC, math);
        EXPECT_EQ(calls, expectedCalls);
    }
    // Further text after the model name does not prevent a match, and a null name counts as no
    // match.
    EXPECT_TRUE(isTegraX1("NVIDIA Tegra X1 (5.3, FP16)"));
    EXPECT_FALSE(isTegraX1("NVIDIA Tegra X2"));
    EXPECT_FALSE(isTegraX1(nullptr));
}

TEST(CudaConvolutionChoice, OneAxisMeasuresNchwOnceWithoutCharge) {
    AlgorithmRules rules;
    // Half precision with the trial enabled would measure NHWC as well for two axes; the true
    // passed below has to suppress that.
    rules.half = true;
    rules.nhwcTrial = true;
    rules.workspaceSize = 0x8000000;
    int calls = 0;
    const auto choice = chooseForwardAlgorithm(rules, true, [&](cudnnTensorFormat_t format, cudnnMathType_t) {
        ++calls;
        EXPECT_EQ(format, CUDNN_TENSOR_NCHW);
        // The faster record comes second, so taking the first one without comparing times would
        // fail.
        return std::vector<cudnnConvolutionFwdAlgoPerf_t>{record(1, 2.0f), record(2, 1.0f)};
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(choice.algorithm, cudnnConvolutionFwdAlgo_t(2));
}

CudaDeviceSource noDevices() {
    CudaDeviceSource source;
    // The count query succeeds with zero devices, which is not the same as a failing query. It
    // lets a CudaResource be built without asking the driver.
    source.count = [](int& count) {
        count = 0;
        return true;
    };
    source.properties = [](int, CudaDeviceProperties&) { return false; };
    return source;
}

TEST(CudaConvolutionCache, MeasuredOncePerKeyAndDataType) {
    CudaResource resource(noDevices());
    const unsigned pads[2] = {1, 1}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    const _DnnShape input{10, 10, 4, 1, 0, 4}, weight{3, 3, 4, 8, 0, 4};
    int measured = 0;
    // NHWC is used on purpose: a cache that lost the layout and fell back to NCHW would be
    // noticed.
    const CudaResourceSavedConvAlgo nhwc{cudnnConvolutionFwdAlgo_t(1), CUDNN_TENSOR_OP_MATH, CUDNN_TENSOR_NHWC};
    auto measure = [&] {
        ++measured;
        return nhwc;
    };
    const ConvolutionKey half = convolution2DKey(input, weight, pads, strides, dilations, CUDNN_DATA_HALF, 1);
    // The first round misses, measures and stores; the second must return the same record from the
    // cache, so the count stays at 1 in both.
    for (int round = 0; round < 2; ++round) {
        const auto choice = cachedForwardAlgorithm(resource, half, false, measure);
        EXPECT_EQ(measured, 1);
        EXPECT_EQ(choice.algorithm, nhwc.algorithm);
        EXPECT_EQ(choice.mathType, nhwc.mathType);
        EXPECT_EQ(choice.format, CUDNN_TENSOR_NHWC);
    }
    // Reads the entry through the resource's own getter with the settings written out, which shows
    // that the key and the getter address the same entry.
    const auto stored = resource.getConvolutionAlgorithm(input, weight, 1, 1, 1, 1, 1, 1, CUDNN_DATA_HALF, 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->format, CUDNN_TENSOR_NHWC);

    // The same geometry in FP32 is another key.
    cachedForwardAlgorithm(resource, convolution2DKey(input, weight, pads, strides, dilations, CUDNN_DATA_FLOAT, 1),
                           false, measure);
    // The half entry must not answer for FP32, because the data type is part of the key.
    EXPECT_EQ(measured, 2);

    // A 1-D handle takes the record's algorithm and math type but stays NCHW.
    const ConvolutionKey one = convolution1DKey(make_uint4(11, 4, 1, 1), make_uint4(3, 4, 8, 1), 1, 1, 1,
                                                CUDNN_DATA_HALF, 1);
    // Stored directly, with the second axis written as pad 0, stride 1 and dilation 1. If the 1-D
    // key widened its settings differently, the lookup below would miss and measure again.
    resource.setConvolutionAlgorithm(cudnnConvolutionFwdAlgo_t(5), CUDNN_TENSOR_OP_MATH, CUDNN_TENSOR_NHWC, one.input,
                                     one.weight, 1, 0, 1, 1, 1, 1, CUDNN_DATA_HALF, 1);
    const auto choice = cachedForwardAlgorithm(resource, one, true, measure);
    // No third measurement took place. Algorithm 5 also differs from the 1 that measure returns,
    // so the result can only come from the stored record.
    EXPECT_EQ(measured, 2);
    EXPECT_EQ(choice.algorithm, cudnnConvolutionFwdAlgo_t(5));
    EXPECT_EQ(choice.format, CUDNN_TENSOR_NCHW);
}

TEST(CudaConvolution3D, FusesReluWithBiasAndRefusesTheRest) {
    // Axis order is depth, height, width.
    const unsigned pads[3] = {1, 1, 0}, strides[3] = {1, 2, 2}, dilations[3] = {1, 1, 1};
    // Spatial extents (D, H, W) are the memory's (C, H, W).
    auto run = [&](auto tag, const ArgsRef& args, bool withBias, unsigned group) {
        using T = decltype(tag);
        // The destination starts as NHWC so that the switch to NCHW made by the preparation can be
        // seen.
        const auto destination = hostMemory<T>(1, 4, 5, 6, CUDNN_TENSOR_NHWC);
        const auto source = hostMemory<T>(1, 4, 9, 12);
        const auto weight = hostMemory<T>(1, 3, 3, 3);
        const auto bias = hostMemory<T>(1, 8, 1, 1);
        const MemoryRef biasRef = withBias ? MemoryRef(bias) : MemoryRef{};
        // The memories hold only the spatial extents, so batch 2, 6 source channels and 8
        // destination channels are passed separately.
        auto handle = prepareConvolution3D<T>(std::is_same<T, __half>::value ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT,
                                              *destination, *source, *weight, withBias ? bias.get() : nullptr,
                                              biasRef, 2, 6, 8, pads, strides, dilations, group, args);
        EXPECT_EQ(destination->getFormat(), CUDNN_TENSOR_NCHW);
        return handle;
    };
    const auto relu = std::make_shared<ReluArgs>();
    for (bool half : {false, true}) {
        SCOPED_TRACE(half);
        const auto handle = half ? run(__half{}, relu, true, 2) : run(float{}, relu, true, 2);
        EXPECT_TRUE(handle->fused);
        EXPECT_TRUE(handle->hasBias);
        // No algorithm is measured or passed in here; the handle is expected to carry implicit
        // GEMM.
        EXPECT_EQ(handle->algorithm, CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM);
        cudnnActivationMode_t mode;
        cudnnNanPropagation_t nan;
        double coefficient;
        ASSERT_EQ(cudnnGetActivationDescriptor(handle->activationDescriptor, &mode, &nan, &coefficient),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(mode, CUDNN_ACTIVATION_RELU);
        int count, p[3], s[3], d[3];
        cudnnConvolutionMode_t convolutionMode;
        cudnnDataType_t compute;
        ASSERT_EQ(cudnnGetConvolutionNdDescriptor(handle->convolutionDescriptor, 3, &count, p, s, d, &convolutionMode,
                                                  &compute),
                  CUDNN_STATUS_SUCCESS);
        // The compute type is float even for half tensors, unlike the 1-D handle above, which
        // computes in half.
        EXPECT_EQ(compute, CUDNN_DATA_FLOAT);
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], s[0], s[1], s[2]}), (std::vector<int>{1, 1, 0, 1, 2, 2}));
        cudnnDataType_t type;
        cudnnTensorFormat_t format;
        int rank, filter[5];
        ASSERT_EQ(cudnnGetFilterNdDescriptor(handle->filterDescriptor, 5, &type, &format, &rank, filter),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(type, half ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT);
        // 8 outputs, then 6 source channels / 2 groups = 3 per group, then the 3x3x3 kernel.
        EXPECT_EQ((std::vector<int>(filter, filter + 5)), (std::vector<int>{8, 3, 3, 3, 3}));
        int extents[5], strides5[5];
        ASSERT_EQ(cudnnGetTensorNdDescriptor(handle->destinationDescriptor, 5, &type, &rank, extents, strides5),
                  CUDNN_STATUS_SUCCESS);
        EXPECT_EQ((std::vector<int>(extents, extents + 5)), (std::vector<int>{2, 8, 4, 5, 6}));
        // Packed NCDHW from the inside out: W 1, H 6, D 5 * 6 = 30, C 4 * 30 = 120, N 8 * 120 =
        // 960.
        EXPECT_EQ((std::vector<int>(strides5, strides5 + 5)), (std::vector<int>{960, 120, 30, 6, 1}));
    }
    // An empty activation reference is valid and gives a plain convolution: the bias stays and no
    // activation descriptor is made.
    const auto plain = run(float{}, ArgsRef{}, true, 1);
    EXPECT_FALSE(plain->fused);
    EXPECT_TRUE(plain->hasBias);
    EXPECT_EQ(plain->activationDescriptor, nullptr);

    struct Refusal {
        std::shared_ptr<ActivationArgs> args;
        bool withBias;
        unsigned group;
        const char* message;
    };
    const auto sigmoid = std::make_shared<SigmoidArgs>();
    // Sigmoid without a bias gets the message about relu, so the kind of activation is judged
    // before the bias. The last entry has no activation and a group count of 0, which this path
    // refuses although the 2-D setup accepts it; only its error type and code are checked.
    for (const Refusal& r :
         {Refusal{relu, false, 1, "cudnn not support fused convolution-activation without bias DNN Layer:convolution"},
          Refusal{sigmoid, true, 1, "cudnn not support fused convolution-activation except relu DNN Layer:convolution"},
          Refusal{sigmoid, false, 1,
                  "cudnn not support fused convolution-activation except relu DNN Layer:convolution"},
          Refusal{ArgsRef{}.lock(), true, 0, nullptr}}) {
        SCOPED_TRACE(r.message ? r.message : "group 0");
        HandleSet handles;
        try {
            // Preparation runs inside registerHandle, so a refusal must leave the set empty, as
            // checked after the catch.
            registerHandle(handles, [&] { return run(float{}, r.args, r.withBias, r.group); });
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            if (r.message) {
                EXPECT_STREQ(e.what(), r.message);
            }
            // The refusals share one code, so only the message tells them apart.
            EXPECT_EQ(e.errorCode(), -13);
        }
        EXPECT_TRUE(handles.empty());
    }
}

}  // namespace
