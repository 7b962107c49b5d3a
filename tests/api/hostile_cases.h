// One-node models whose attributes, initializers or inputs set a size or a
// coordinate at the edge of the integer types, each with the refusal or the
// output shape it must give. The model test runs them through the C
// interface; the operator fuzz target starts from them.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "util/model/onnx_node_model.h"

namespace tovra_test {
namespace hostile {

using namespace onnx_node;

// Builds one-node ONNX models, pairs them with the result they must give, and runs one of them on
// a network. Small builders turn dims and attributes into a Node, cases() puts the nodes into
// HostileCase rows, and openAndRun takes a node through serializing, opening, feeding and
// updating, in that order. Comparing is left to the caller, which reads the error detail, shape
// and values from the same network after openAndRun returns.
inline const double NaN = std::numeric_limits<double>::quiet_NaN();

// The rows in cases() fill this by position, so a member added or moved here shifts the meaning of
// the rows. values comes last because most rows leave it out.
struct HostileCase {
    // Becomes the googletest parameter name, so it must be unique and hold just letters, digits
    // and underscores.
    std::string name;
    Node node;
    int status;                   // expected status of the first failing call; 0 for a run
    // Looked for as a substring, and only when a refusal is expected; the rest of the message may
    // change freely.
    std::string detail;           // a part of the error detail
    // Compared for every row that expects a run, so an empty list there means a scalar output, not
    // an unchecked shape. A refusal row leaves it unread.
    std::vector<unsigned> shape;  // output 0's shape after a run
    // Compared exactly, output i against values[i % size]: {2} stands for all 2^20 outputs of the
    // long convolution, {1, 2, 3} for the three LRN channels. A row therefore needs results that
    // float holds without rounding.
    std::vector<float> values;    // output 0's values after a run, repeated over it; none: not checked
};

// Opens the model, feeds every graph input (values given, else zeros) and
// runs it; the first negative status, or 0.
inline int openAndRun(TOVRANetwork* net, const Node& node) {
    // Lives until the function returns, so the pointer given to the network stays valid through
    // the update as well.
    const std::string bytes = modelBytes(node);
    // A model may be refused here, while an input is set, or in the update. The status comes back
    // the same way from each, so a row does not say which call refuses.
    int status = tovraOpenWeightMem(net, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (status != 0)
        return status;
    // Counts graph inputs, not slots of the node. A skipped slot takes no number: if the second of
    // three is skipped, the third is asked for as input 1.
    unsigned input = 0;
    for (const Input& in : node.inputs) {
        // In ONNX an input without a name is an optional one left out, and a constant travels
        // inside the model bytes. Neither is a graph input that could be fed.
        if (in.name.empty() || in.constant)
            continue;
        // Starting from 1 gives a scalar, which has no dims, its one element; a single zero extent
        // makes the count 0. The dims of a fed input must be non-negative and small, since this
        // many floats are really allocated.
        size_t count = 1;
        for (int64_t d : in.dims)
            count *= static_cast<size_t>(d);
        // One element more than none, so that an empty input passes a buffer.
        std::vector<float> values(std::max<size_t>(count, 1), 0.0f);
        // Values missing at the end stay zero and surplus ones are dropped. Every input goes in as
        // floats whatever its declared type, so the INT64 shape of the ConstantOfShape row is
        // passed as 60000.0f twice.
        for (size_t i = 0; i < in.values.size() && i < count; ++i)
            values[i] = static_cast<float>(in.values[i]);
        // The calls that set shape and data take this blob index, not the input's position.
        unsigned blob = 0;
        if ((status = tovraGetBlobIndexByInputIndex(net, &blob, input++)) != 0)
            return status;
        // A zero extent in the model reads as one left open: the caller gives it.
        if (count == 0) {
            // The whole shape is handed over, zeros included: {1, 1, 0, 0} for the empty
            // SpaceToDepth input, whose data call then passes 0 bytes.
            std::vector<unsigned> dims(in.dims.begin(), in.dims.end());
            if ((status = tovraSetInputBlobShapeND(net, dims.data(), static_cast<unsigned>(dims.size()), blob)) != 0)
                return status;
        }
        // The size is in bytes, four per element. The cast holds for the fed inputs used here, at
        // most 65536 elements; 2^30 elements would make 2^32 bytes and come out as 0.
        if ((status = tovraSetInputBlobData(net, values.data(), static_cast<unsigned>(count * 4), blob)) != 0)
            return status;
    }
    // The network is left open with its outputs and error detail, since the caller still has to
    // read them and destroy it.
    return tovraUpdate(net);
}

// Shared by the rows whose extents fit one by one while their product does not. 60000 * 60000 =
// 3.6e9 passes 2^31 but not 2^32; 65536 * 65537 passes both and would wrap to 65536.
inline const char* const OUT_OF_RANGE = "tensors hold fewer than 2^31 elements";

// The output extent is the input extent times its scale: 2 * 32768 = 65536 and 2 * 32768.5 =
// 65537, too many together. For 5 * 1e-30 the row expects an extent of 1, not 0. The roi lists all
// starts, then all ends, so the NaN row spoils the start of the third axis.
inline Node resize(const std::vector<int64_t>& x, const std::string& mode, const std::string& transform, Input roi,
            Input scales, Input sizes = absent()) {
    // ONNX tells these inputs apart by position, so an unused roi or scales must still hold its
    // slot; otherwise the next input would be read in its place.
    return {"Resize", 13,
            {feed("x", x), roi, scales, sizes},
            {attrString("mode", mode), attrString("coordinate_transformation_mode", transform)}};
}

// Serves Conv and ConvTranspose. x is fed as zeros, so its rows check status and shape alone. For
// strides {3, 2} on a 2 x 2 input with a 1 x 1 kernel the shape is (2 - 1) * 3 + 1 = 4 by (2 - 1)
// * 2 + 1 = 3.
inline Node conv(const std::string& op, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
          const std::vector<Attribute>& attributes) {
    // The weight needs one value per element of w, and they are allocated right here, so w has to
    // stay small; the edge value belongs in the attributes.
    size_t n = 1;
    for (int64_t d : w)
        n *= static_cast<size_t>(d);
    return {op, 11, {feed("x", x), initFloats("w", w, std::vector<double>(n, 1.0))}, attributes};
}

// With a sampling ratio of 0 the operator derives the grid from the box: 2e5 / 2 output cells
// gives 1e5 points per axis, 1e10 per cell. A ratio of 70000 gives 4.9e9 per cell, also past 32
// bits.
inline Node roiAlign(const std::vector<double>& box, int64_t samplingRatio) {
    return {"RoiAlign", 10,
            {feed("x", {1, 1, 4, 4}), initFloats("rois", {1, 4}, box), initInt64s("idx", {1}, {0})},
            {attrInt("output_height", 2), attrInt("output_width", 2), attrInt("sampling_ratio", samplingRatio)}};
}

// For rows whose result depends on the input. The false keeps the values out of the model's
// constants, so openAndRun feeds them through the C interface.
inline Input fedValues(const std::string& name, const std::vector<int64_t>& dims, const std::vector<double>& v) {
    return {name, dims, false, FLOAT, v};
}

// The low 32 bits of 2^32 + 2 are 2, which suits both 4 channels and a 2 x 2 image, so a cut value
// would run unnoticed. On the empty image 0 divides by any block size, which leaves the channel
// count of 65536 * 65536 as the reason to refuse.
inline Node blockNode(const std::string& op, const std::vector<int64_t>& x, int64_t blocksize) {
    return {op, 13, {feed("x", x)}, {attrInt("blocksize", blocksize)}};
}

// The values differ along the channel axis, the one LRN sums over. With the default alpha of 1e-4
// and the largest size, the added term is 1e-4 / 2147483647 * (1 + 4 + 9), about 6.5e-13, which
// vanishes beside 1 in float.
inline Node lrn(int64_t size) { return {"LRN", 13, {fedValues("x", {1, 3, 1, 1}, {1, 2, 3})}, {attrInt("size", size)}}; }

// From opset 13 on, Split takes its sizes as an input instead of an attribute. {-1, 7} adds up to
// the axis size 6, so a check of the sum alone would let it through.
inline Node split13(const std::vector<int64_t>& x, const std::vector<double>& sizes) {
    Node n{"Split", 13, {feed("x", x), initInt64s("s", {int64_t(sizes.size())}, sizes)}, {}};
    // The node must declare as many outputs as there are sizes. Just output 0 is compared later,
    // hence the expected shape {1} for sizes {1, 5}.
    n.outputs = static_cast<unsigned>(sizes.size());
    return n;
}

// Four operands of n ones, each summed over its own subscript.
inline Node einsumOfIndependentSums(int64_t n) {
    // Each operand sums to n, so the result is n^4. For n = 4096 that is 2^48, a power of two that
    // float holds exactly, as the exact comparison requires.
    const std::vector<double> ones(static_cast<size_t>(n), 1.0);
    // Nothing stands after the arrow, so the output is a scalar and the row's shape is empty.
    return {"Einsum", 12,
            {fedValues("a", {n}, ones), fedValues("b", {n}, ones), fedValues("c", {n}, ones),
             fedValues("d", {n}, ones)},
            {attrString("equation", "a,b,c,d->")}};
}

// Runs while the tests are being registered, before the first one starts, and builds all nodes at
// once, weights included. A row with a huge real tensor would cost that memory even when its test
// is filtered out.
inline std::vector<HostileCase> cases() {
    // Padding 3 elements by this on both sides gives 3 + 2 * 2147483647 = 2^32 + 1, which 32 bits
    // would cut to a harmless looking 1.
    constexpr int64_t big = 2147483647;
    // twoTo31 is the first value past int32, while -twoTo31 still fits and must be accepted.
    // twoTo32 + k has k as its low half, so a cut attribute would pass for a small valid one.
    constexpr int64_t twoTo31 = 2147483648, twoTo32 = 4294967296;
    // Padding one element by taps - 1 on both sides gives 2 * taps - 1 positions, hence taps
    // outputs. Multiplying every tap for every output would take 2^40 steps.
    constexpr int64_t taps = 1 << 20;
    // Many sizes are picked so that a wrapped product looks valid: 641 * 6700417 = 2^32 + 1 wraps
    // to 1, the element count of the Reshape input, and 3 * 1431655766 wraps to 2. The MatMul
    // batches {65536} and {65536, 1} broadcast to 65536 x 65536. The average pool gives 3
    // throughout because padding is left out of the divisor by default.
    return {
        {"ResizeLinearScalesPastTheLimit",
         resize({1, 1, 2, 2}, "linear", "half_pixel", absent(), initFloats("s", {4}, {1, 1, 32768, 32768.5})), -10,
         OUT_OF_RANGE, {}},
        {"ResizeNearestSizesPastTheLimit",
         resize({1, 1, 2, 2}, "nearest", "half_pixel", absent(), absent(),
                initInt64s("sz", {4}, {1, 1, 65536, 65537})),
         -10, OUT_OF_RANGE, {}},
        {"ResizeTinyScalesClampCoordinates",
         resize({1, 1, 5, 5}, "linear", "half_pixel", absent(), initFloats("s", {4}, {1, 1, 1e-30, 1e-30})), 0, "",
         {1, 1, 1, 1}},
        {"ResizeCropNaNRoi",
         resize({1, 1, 5, 5}, "linear", "tf_crop_and_resize", initFloats("roi", {8}, {0, 0, NaN, 0, 1, 1, 1, 1}),
                initFloats("s", {4}, {1, 1, 2, 2})),
         -10, "roi", {}},
        // A scalar has no axis to resize: its one value comes out; a cubic
        // resize needs two axes.
        {"ResizeNearestScalar",
         {"Resize", 13, {fedValues("x", {}, {5}), absent(), initFloats("s", {4}, {1, 1, 2, 2})}, {}}, 0, "", {},
         {5}},
        {"ResizeLinearScalar",
         resize({}, "linear", "half_pixel", absent(), initFloats("s", {4}, {1, 1, 2, 2})), 0, "", {}, {0}},
        {"ResizeCubicScalar", resize({}, "cubic", "half_pixel", absent(), initFloats("s", {2}, {1, 1})), -9,
         "dimensions", {}},
        {"ResizeCubicOneAxis", resize({3}, "cubic", "half_pixel", absent(), initFloats("s", {2}, {1, 2})), -9,
         "dimensions", {}},
        {"UpsampleScalesPastTheLimit",
         {"Upsample", 9, {feed("x", {1, 1, 1, 1}), initFloats("s", {4}, {1, 1, 60000, 60000})}, {}}, -10,
         OUT_OF_RANGE, {}},
        {"TileRepeatsOnBothAxes",
         {"Tile", 13, {feed("x", {1, 3}), initInt64s("r", {2}, {65536, 65537})}, {}}, -10, OUT_OF_RANGE, {}},
        {"TileSizeTimesRepeatWraps",
         {"Tile", 13, {feed("x", {1, 3}), initInt64s("r", {2}, {1, 1431655766})}, {}}, -10, OUT_OF_RANGE, {}},
        {"TileSquareOfSixtyThousand",
         {"Tile", 13, {feed("x", {1, 1}), initInt64s("r", {2}, {60000, 60000})}, {}}, -10, OUT_OF_RANGE, {}},
        {"PadLargestInt32OnBothSides",
         {"Pad", 13, {feed("x", {1, 3}), initInt64s("p", {4}, {0, big, 0, big})}, {}}, -10, OUT_OF_RANGE, {}},
        {"PadProductPastTheLimit",
         {"Pad", 13, {feed("x", {1, 1}), initInt64s("p", {4}, {0, 0, 65535, 65536})}, {}}, -10, OUT_OF_RANGE, {}},
        {"OneHotDepthWraps",
         {"OneHot", 11,
          {feed("i", {3}), initInt64s("d", {1}, {1431655766}), initFloats("v", {2}, {0, 1})}, {}},
         -10, OUT_OF_RANGE, {}},
        {"ReshapeProductWraps",
         {"Reshape", 13, {feed("x", {1}), initInt64s("s", {2}, {641, 6700417})}, {}}, -10, OUT_OF_RANGE, {}},
        {"ExpandPastTheLimit",
         {"Expand", 13, {feed("x", {1, 1}), initInt64s("s", {2}, {65536, 65537})}, {}}, -10, OUT_OF_RANGE, {}},
        {"ConstantOfShapePastTheLimit",
         {"ConstantOfShape", 9, {{"s", {2}, false, INT64, {60000, 60000}}}, {}}, -10, OUT_OF_RANGE,
         {}},
        {"GemmOutputPastTheLimit",
         {"Gemm", 13, {feed("a", {65536, 1}), initFloats("b", {1, 65536}, std::vector<double>(65536, 1.0))}, {}},
         -10, OUT_OF_RANGE, {}},
        // A Gemm takes matrices: one axis is refused with the layer's own detail.
        {"GemmOneAxisA",
         {"Gemm", 13, {feed("a", {4}), initFloats("b", {4, 3}, std::vector<double>(12, 1.0))}, {}}, -10,
         "Number of dimensions of Input A", {}},
        {"GemmOneAxisB",
         {"Gemm", 13, {feed("a", {2, 4}), initFloats("b", {4}, std::vector<double>(4, 1.0))},
          {attrInt("transB", 1)}},
         -10,
         "Number of dimensions of Input B", {}},
        {"MatMulBatchPastTheLimit",
         {"MatMul", 13, {feed("a", {65536, 1, 1}), initFloats("b", {65536, 1, 1, 1}, std::vector<double>(65536, 1))},
          {}},
         -10, OUT_OF_RANGE, {}},
        {"MaxUnpoolOutputShapePastTheLimit",
         {"MaxUnpool", 11,
          {feed("x", {1, 1, 1, 1}), initInt64s("i", {1, 1, 1, 1}, {0}), initInt64s("o", {4}, {1, 1, 60000, 60000})},
          {attrInts("kernel_shape", {1, 1})}},
         -10, OUT_OF_RANGE, {}},
        {"RandomNormalShapePastTheLimit",
         {"RandomNormal", 13, {}, {attrInts("shape", {60000, 60000})}}, -10, OUT_OF_RANGE, {}},
        {"ConvNegativeStride", conv("Conv", {1, 1, 5}, {1, 1, 1}, {attrInts("strides", {-1})}), -10, "stride", {}},
        {"ConvStrideOf2To32", conv("Conv", {1, 1, 5}, {1, 1, 1}, {attrInts("strides", {4294967296})}), -10, "stride",
         {}},
        {"ConvNegativeDilation", conv("Conv", {1, 1, 5}, {1, 1, 1}, {attrInts("dilations", {-2})}), -10, "dilation",
         {}},
        {"ConvPadsWrapTheExtent", conv("Conv", {1, 1, 3}, {1, 1, 1}, {attrInts("pads", {big, big})}), -10, "Padded extent", {}},
        {"ConvTransposeStrideOf2To31", conv("ConvTranspose", {1, 1, 2}, {1, 1, 1}, {attrInts("strides", {2147483648})}),
         -10, "stride", {}},
        {"ConvTransposeStrideOf2To32Plus1",
         conv("ConvTranspose", {1, 1, 2}, {1, 1, 1}, {attrInts("strides", {4294967297})}), -10, "stride", {}},
        {"ConvTransposePhaseCountPast32Bits",
         conv("ConvTranspose", {1, 1, 1, 1}, {1, 1, 1, 1}, {attrInts("strides", {65536, 65536})}), -10, "stride",
         {}},
        {"ConvTransposeStridesOf100000",
         conv("ConvTranspose", {1, 1, 1, 1}, {1, 1, 1, 1}, {attrInts("strides", {100000, 100000})}), -10, "stride",
         {}},
        // 2^30 phases fit, their product panels of 8 columns do not.
        {"ConvTransposePhasePanelsPast32Bits",
         conv("ConvTranspose", {1, 1, 1, 1}, {1, 1, 1, 1}, {attrInts("strides", {32768, 32768})}), -5, "", {}},
        {"ConvTransposeSmallStridesRun",
         conv("ConvTranspose", {1, 1, 2, 2}, {1, 1, 1, 1}, {attrInts("strides", {3, 2})}), 0, "", {1, 1, 4, 3}},
        {"WhereWithAnEmptyInputSlot",
         {"Where", 16, {feed("c", {2}), absent(), feed("y", {2})}, {}}, -7, "Blob lock failed", {}},
        {"RoiAlignGridOfARoiOf2e5", roiAlign({0, 0, 2e5, 2e5}, 0), -10, "sampling", {}},
        {"RoiAlignRoiOfPlusMinus1e9", roiAlign({-1e9, -1e9, 1e9, 1e9}, 0), -10, "sampling", {}},
        {"RoiAlignSamplingRatio70000", roiAlign({0, 0, 3, 3}, 70000), -10, "sampling", {}},
        // b * b of 65536 wraps to 0 in 32 bits.
        {"DepthToSpaceBlocksize65536", blockNode("DepthToSpace", {1, 4, 1, 1}, 65536), -10, OUT_OF_RANGE, {}},
        {"DepthToSpaceBlocksizeAboveChannels", blockNode("DepthToSpace", {1, 4, 1, 1}, 3), -10, "CH Size Invalid", {}},
        {"DepthToSpaceBlocksize2To32Plus2", blockNode("DepthToSpace", {1, 4, 1, 1}, twoTo32 + 2), -10,
         "'blocksize' value 4294967298 is out of range", {}},
        {"SpaceToDepthBlocksize65536OnEmptyInput", blockNode("SpaceToDepth", {1, 1, 0, 0}, 65536), -10, OUT_OF_RANGE,
         {}},
        {"SpaceToDepthBlocksize2To31", blockNode("SpaceToDepth", {1, 1, 2, 2}, twoTo31), -10,
         "'blocksize' value 2147483648 is out of range", {}},
        {"SpaceToDepthBlocksize2To32Plus2", blockNode("SpaceToDepth", {1, 1, 2, 2}, twoTo32 + 2), -10,
         "'blocksize' value 4294967298 is out of range", {}},
        {"LrnSize2To31", lrn(twoTo31), -10, "'size' value 2147483648 is out of range", {}},
        {"LrnSize2To32Plus3", lrn(twoTo32 + 3), -10, "'size' value 4294967299 is out of range", {}},
        // The window covers every channel; alpha / size leaves 1 + tiny, so y is x.
        {"LrnSizeLargestInt32Runs", lrn(big), 0, "", {1, 3, 1, 1}, {1, 2, 3}},
        // Below 1 the window is empty: y = bias^-beta * x = x.
        {"LrnSizeSmallestInt32Runs", lrn(-twoTo31), 0, "", {1, 3, 1, 1}, {1, 2, 3}},
        // 4096^4 = 2^48 by four sums of 4096 instead of 2^48 steps.
        {"EinsumIndependentSumsOf4096", einsumOfIndependentSums(4096), 0, "", {}, {281474976710656.0f}},
        // Every subscript shared by two operands: 512^4 = 2^36 steps.
        {"EinsumWalkPastTheStepLimit",
         {"Einsum", 12,
          {feed("a", {512, 1}), feed("b", {512, 1}), feed("c", {512, 1}), feed("d", {512, 1})},
          {attrString("equation", "ab,bc,cd,da->")}},
         -10, "more than the limit of 2^32", {}},
        // One real product per output among 2^20 taps, the rest in the padding.
        {"Conv1DLongKernelOverPadding",
         {"Conv", 11,
          {fedValues("x", {1, 1, 1}, {2}), initFloats("w", {1, 1, taps}, std::vector<double>(taps, 1.0))},
          {attrInts("pads", {taps - 1, taps - 1})}},
         0, "", {1, 1, taps}, {2}},
        {"Conv2DLargeKernelOverPadding",
         {"Conv", 11,
          {fedValues("x", {1, 1, 1, 1}, {2}),
           initFloats("w", {1, 1, 1024, 1024}, std::vector<double>(size_t(1) << 20, 1.0))},
          {attrInts("pads", {1023, 1023, 1023, 1023})}},
         0, "", {1, 1, 1024, 1024}, {2}},
        {"Conv3DLargeKernelOverPadding",
         {"Conv", 11,
          {fedValues("x", {1, 1, 1, 1, 1}, {2}),
           initFloats("w", {1, 1, 64, 64, 64}, std::vector<double>(size_t(1) << 18, 1.0))},
          {attrInts("pads", {63, 63, 63, 63, 63, 63})}},
         0, "", {1, 1, 64, 64, 64}, {2}},
        {"SplitSizesPastTheAxis", split13({6}, {big, big, 6}), -10, "sum to 4294967300, not to the axis size 6", {}},
        {"SplitSizesShortOfTheAxis", split13({6}, {2, 2}), -10, "sum to 4, not to the axis size 6", {}},
        {"SplitNegativeSize", split13({6}, {-1, 7}), -10, "split size -1 is negative", {}},
        {"SplitSizesCoverTheAxis", split13({6}, {1, 5}), 0, "", {1}},
        // Attributes past 32 bits were cut to their low half: 2^32 + 1 read as 1.
        {"SplitAxis2To32", {"Split", 11, {feed("x", {6})}, {attrInt("axis", twoTo32)}}, -10,
         "'axis' value 4294967296 is out of range", {}},
        {"ConvGroup2To32Plus1", conv("Conv", {1, 1, 3}, {1, 1, 1}, {attrInt("group", twoTo32 + 1)}), -10,
         "'group' value 4294967297 is out of range", {}},
        {"ConvTransposeGroup2To31", conv("ConvTranspose", {1, 1, 3}, {1, 1, 1}, {attrInt("group", twoTo31)}), -10,
         "'group' value 2147483648 is out of range", {}},
        {"GroupNormalizationGroups2To32Plus1",
         {"GroupNormalization", 18,
          {feed("x", {1, 1, 2}), initFloats("s", {1}, {1}), initFloats("b", {1}, {0})},
          {attrInt("num_groups", twoTo32 + 1)}},
         -10, "'num_groups' value 4294967297 is out of range", {}},
        {"RoiAlignOutputHeight2To32Plus2",
         {"RoiAlign", 10,
          {feed("x", {1, 1, 4, 4}), initFloats("rois", {1, 4}, {0, 0, 3, 3}), initInt64s("idx", {1}, {0})},
          {attrInt("output_height", twoTo32 + 2)}},
         -10, "'output_height' value 4294967298 is out of range", {}},
        {"LstmHiddenSize2To32Plus1",
         {"LSTM", 14,
          {feed("x", {1, 1, 1}), initFloats("w", {1, 4, 1}, {}), initFloats("r", {1, 4, 1}, {})},
          {attrInt("hidden_size", twoTo32 + 1)}},
         -10, "'hidden_size' value 4294967297 is out of range", {}},
        {"TopKAttribute2To32Plus1", {"TopK", 1, {feed("x", {4})}, {attrInt("k", twoTo32 + 1)}}, -10,
         "'k' value 4294967297 is out of range", {}},
        // A K input past int32 saturates and is refused rather than cast.
        {"TopKInputOf3e9",
         {"TopK", 11, {feed("x", {4}), initInt64s("k", {1}, {3e9})}, {}}, -10, "is not in range", {}},
        {"EyeLikeSmallestInt32Diagonal",
         {"EyeLike", 9, {feed("x", {2, 2})}, {attrInt("k", -twoTo31)}}, 0, "", {2, 2}, {0}},
        {"MaxPoolKernelOf2To31", {"MaxPool", 12, {feed("x", {1, 1, 4})}, {attrInts("kernel_shape", {twoTo31})}},
         -10, "does not fit the padded input extent", {}},
        {"AveragePoolKernelOf65536OverPadding",
         {"AveragePool", 11, {fedValues("x", {1, 1, 1}, {3})},
          {attrInts("kernel_shape", {65536}), attrInts("pads", {65535, 65535})}},
         0, "", {1, 1, 65536}, {3}},
    };
}

}  // namespace hostile
}  // namespace tovra_test
