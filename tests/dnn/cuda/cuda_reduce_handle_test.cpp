// The reduce preparations on memories without storage, with the reduce,
// op-tensor and tensor descriptors read back, and the arg road's layout.
#include <gtest/gtest.h>

#include <vector>

#include "dnn/cuda/CudaModuleReduce.h"
#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using namespace tovra_test;
using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

// Checks what the reduce preparation builds from a mode, a keep-dims flag and an axis mask.
// prepareReduce fills a handle, and readReduce and readTensor turn its cuDNN descriptors back into
// plain values that can be compared with tables. The tests cover the mapping of modes, the refusal
// of modes, the shape of the reduced tensor and, through argReduceLayout, the strides and extents
// for walking along one axis.
struct ReduceReadBack {
    cudnnReduceTensorOp_t op;
    cudnnDataType_t compute;
    cudnnNanPropagation_t nan;
    cudnnReduceTensorIndices_t indices;
    cudnnIndicesType_t indexType;
};

// The record starts zeroed, and a failed query is reported without stopping the caller. The fatal
// ASSERT form cannot be used here, since it needs a function returning void.
ReduceReadBack readReduce(cudnnReduceTensorDescriptor_t d) {
    ReduceReadBack r{};
    EXPECT_EQ(cudnnGetReduceTensorDescriptor(d, &r.op, &r.compute, &r.nan, &r.indices, &r.indexType),
              CUDNN_STATUS_SUCCESS);
    return r;
}

TEST(CudaReduce, ModesAndTheirSteps) {
    struct Case {
        unsigned mode;
        cudnnReduceTensorOp_t op;
        bool hasStep;
        cudnnOpTensorOp_t step;
        bool absolute;
    };
    // Modes 0 to 4 are a single reduction; their step column is filler and is not compared. Modes
    // 5 and 7 share NORM2 and are told apart by the step, MUL against MAX with the absolute flag.
    const Case cases[] = {
        {0, CUDNN_REDUCE_TENSOR_MIN, false, CUDNN_OP_TENSOR_ADD, false},
        {1, CUDNN_REDUCE_TENSOR_MAX, false, CUDNN_OP_TENSOR_ADD, false},
        {2, CUDNN_REDUCE_TENSOR_AVG, false, CUDNN_OP_TENSOR_ADD, false},
        {3, CUDNN_REDUCE_TENSOR_MUL, false, CUDNN_OP_TENSOR_ADD, false},
        {4, CUDNN_REDUCE_TENSOR_ADD, false, CUDNN_OP_TENSOR_ADD, false},
        {5, CUDNN_REDUCE_TENSOR_NORM2, true, CUDNN_OP_TENSOR_MUL, false},
        {6, CUDNN_REDUCE_TENSOR_NORM1, true, CUDNN_OP_TENSOR_MAX, true},
        {7, CUDNN_REDUCE_TENSOR_NORM2, true, CUDNN_OP_TENSOR_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The destination starts as NHWC, opposite to what is expected below, so the check proves
        // that the preparation rewrites its layout.
        auto dst = hostMemory<__half>(2, 1, 4, 5, CUDNN_TENSOR_NHWC);
        auto src = hostMemory<__half>(2, 3, 4, 5);
        const auto handle = prepareReduce<__half>(CUDNN_DATA_HALF, *dst, *src, DnnReduceMode(c.mode), false,
                                                  DNN_AXIS_Z);
        EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NCHW);
        const ReduceReadBack r = readReduce(handle->reduceDescriptor);
        EXPECT_EQ(r.op, c.op);
        // The reduction computes in float although the tensors are half; the source descriptor,
        // checked at the end of the loop, still says half.
        EXPECT_EQ(r.compute, CUDNN_DATA_FLOAT);
        EXPECT_EQ(r.nan, CUDNN_NOT_PROPAGATE_NAN);
        EXPECT_EQ(r.indices, CUDNN_REDUCE_TENSOR_NO_INDICES);
        EXPECT_EQ(r.indexType, CUDNN_32BIT_INDICES);
        EXPECT_EQ(handle->absolute, c.absolute);
        // Fatal on a mismatch, so that a null step descriptor is not queried below.
        ASSERT_EQ(handle->stepDescriptor != nullptr, c.hasStep);
        if (c.hasStep) {
            cudnnOpTensorOp_t op;
            cudnnDataType_t type;
            cudnnNanPropagation_t nan;
            ASSERT_EQ(cudnnGetOpTensorDescriptor(handle->stepDescriptor, &op, &type, &nan), CUDNN_STATUS_SUCCESS);
            EXPECT_EQ(op, c.step);
            EXPECT_EQ(type, CUDNN_DATA_FLOAT);
        }
        EXPECT_EQ(readTensor(handle->sourceDescriptor).type, CUDNN_DATA_HALF);
    }
}

TEST(CudaReduce, RefusedModes) {
    // The capability answer is wider than what prepareReduce takes: 8 and 9 are accepted here but
    // refused by the preparation below.
    for (unsigned mode = 0; mode < 14; ++mode)
        EXPECT_EQ(canExecuteReduceMode(DnnReduceMode(mode)), mode != 10 && mode != 11) << mode;
    for (unsigned mode : {8u, 9u, 10u, 11u, 40u}) {
        SCOPED_TRACE(mode);
        auto dst = hostMemory<float>(1, 1, 1, 1, CUDNN_TENSOR_NHWC);
        auto src = hostMemory<float>(2, 3, 4, 5);
        try {
            prepareReduce<float>(CUDNN_DATA_FLOAT, *dst, *src, DnnReduceMode(mode), false, 15);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_EQ(e.errorCode(), -13);
            EXPECT_STREQ(e.what(), "Unsupported reduce mode DNN Layer:Reduce Layer");
        }
        // The refusal comes after the destination's relabelling.
        EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NCHW);
    }
}

TEST(CudaReduce, ReducedDescriptorWithAndWithoutKeepDims) {
    struct Case {
        const char* name;
        bool keepDims;
        unsigned mask;
        uint4 dst;  // (W, H, C, N)
        std::vector<int> want;
    };
    // Without keep-dims the mask alone decides: a masked axis becomes 1 and the others keep the
    // source extent, so Z and X turn {2, 3, 4, 5} into {2, 1, 4, 1}. The squeezed destination
    // shape, 4 x 1 x 1 x 1 from x upwards, is not used for the descriptor. Bits above the low four
    // select nothing. With keep-dims the destination's extents are taken instead, so mask 15 still
    // leaves C = 3 and W = 5.
    const Case cases[] = {
        {"C and W", false, DNN_AXIS_Z | DNN_AXIS_X, make_uint4(4, 1, 1, 1), {2, 1, 4, 1}},
        {"nothing", false, 0, make_uint4(1, 1, 1, 120), {2, 3, 4, 5}},
        {"high bits only", false, 0xf0, make_uint4(1, 1, 1, 120), {2, 3, 4, 5}},
        {"everything", false, 15, make_uint4(1, 1, 1, 1), {1, 1, 1, 1}},
        {"keep: the destination, not the mask", true, 15, make_uint4(5, 1, 3, 1), {1, 3, 1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The uint4 holds the innermost extent first while hostMemory takes N first, hence the
        // reversed order.
        auto dst = hostMemory<float>(c.dst.w, c.dst.z, c.dst.y, c.dst.x);
        auto src = hostMemory<float>(2, 3, 4, 5);
        const auto handle = prepareReduce<float>(CUDNN_DATA_FLOAT, *dst, *src, DNN_REDUCE_SUM, c.keepDims, c.mask);
        const TensorReadBack reduced = readTensor(handle->reducedDescriptor);
        EXPECT_EQ((std::vector<int>{reduced.n, reduced.c, reduced.h, reduced.w}), c.want);
        EXPECT_EQ(reduced.ws, 1);
        // Neither the mask nor keep-dims may change the source descriptor.
        const TensorReadBack source = readTensor(handle->sourceDescriptor);
        EXPECT_EQ((std::vector<int>{source.n, source.c, source.h, source.w}), (std::vector<int>{2, 3, 4, 5}));
    }
}

TEST(CudaReduce, ArgLayoutOfEachAxis) {
    const uint4 s = make_uint4(5, 4, 3, 2);
    struct Case {
        DnnAxis axis;
        unsigned inner, K, outer;
    };
    // inner is the product of the extents below the axis, K the axis extent and outer the rest of
    // the elements. For Z, inner = 5 x 4 = 20, K = 3 and outer = 120 / 60 = 2. DNN_AXIS_NONE gives
    // the same layout as X.
    const Case cases[] = {{DNN_AXIS_X, 1, 5, 24}, {DNN_AXIS_Y, 5, 4, 6}, {DNN_AXIS_Z, 20, 3, 2},
                          {DNN_AXIS_W, 60, 2, 1}, {DNN_AXIS_NONE, 1, 5, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        ReduceArgHandle<float> handle;
        argReduceLayout(handle, c.axis, s, 120);
        // With these strides, element (i, k, o) lies at i + k x inner + o x inner x K. The middle
        // extent is 1 because the axis has its own length in axisSize.
        EXPECT_EQ((std::vector<unsigned>{handle.strides.x, handle.strides.y, handle.strides.z}),
                  (std::vector<unsigned>{1, c.inner, c.inner * c.K}));
        EXPECT_EQ((std::vector<unsigned>{handle.extents.x, handle.extents.y, handle.extents.z}),
                  (std::vector<unsigned>{c.inner, 1, c.outer}));
        EXPECT_EQ(handle.axisSize, int(c.K));
    }
    // outer divides by inner x K: a zero extent at or inside the axis is refused.
    ReduceArgHandle<__half> handle;
    // For Z the zero height makes inner 5 x 0 = 0; for Y, on the next line, it makes K = 0. Both
    // leave a zero divisor.
    EXPECT_THROW(argReduceLayout(handle, DNN_AXIS_Z, make_uint4(5, 0, 3, 2), 0), TovraDnnError);
    EXPECT_THROW(argReduceLayout(handle, DNN_AXIS_Y, make_uint4(5, 0, 3, 2), 0), TovraDnnError);
    // A zero extent outside the axis is accepted: the divisor is 5 x 4 = 20, and 0 / 20 gives an
    // empty outer extent.
    argReduceLayout(handle, DNN_AXIS_Y, make_uint4(5, 4, 3, 0), 0);
    EXPECT_EQ(handle.extents.z, 0u);
}

}  // namespace
