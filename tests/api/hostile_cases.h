// One-node models whose attributes, initializers or inputs set a size or a
// coordinate at the edge of the integer types, each with the refusal or the
// output shape it must give. The model test runs them through the C
// interface; the operator fuzz target starts from them.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "util/model/onnx_node_model.h"

namespace tovra_test {
namespace hostile {

using namespace onnx_node;

inline const double NaN = std::numeric_limits<double>::quiet_NaN();

struct HostileCase {
    std::string name;
    Node node;
    int status;                   // expected status of the first failing call; 0 for a run
    std::string detail;           // a part of the error detail
    std::vector<unsigned> shape;  // output 0's shape after a run
};

// Opens the model, feeds every graph input (values given, else zeros) and
// runs it; the first negative status, or 0.
inline int openAndRun(TOVRANetwork* net, const Node& node) {
    const std::string bytes = modelBytes(node);
    int status = tovraOpenWeightMem(net, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (status != 0)
        return status;
    unsigned input = 0;
    for (const Input& in : node.inputs) {
        if (in.name.empty() || in.constant)
            continue;
        size_t count = 1;
        for (int64_t d : in.dims)
            count *= static_cast<size_t>(d);
        std::vector<float> values(count, 0.0f);
        for (size_t i = 0; i < in.values.size() && i < count; ++i)
            values[i] = static_cast<float>(in.values[i]);
        unsigned blob = 0;
        if ((status = tovraGetBlobIndexByInputIndex(net, &blob, input++)) != 0)
            return status;
        if ((status = tovraSetInputBlobData(net, values.data(), static_cast<unsigned>(count * 4), blob)) != 0)
            return status;
    }
    return tovraUpdate(net);
}

inline const char* const OUT_OF_RANGE = "tensors hold fewer than 2^31 elements";

inline Node resize(const std::vector<int64_t>& x, const std::string& mode, const std::string& transform, Input roi,
            Input scales, Input sizes = absent()) {
    return {"Resize", 13,
            {feed("x", x), roi, scales, sizes},
            {attrString("mode", mode), attrString("coordinate_transformation_mode", transform)}};
}

inline Node conv(const std::string& op, const std::vector<int64_t>& x, const std::vector<int64_t>& w,
          const std::vector<Attribute>& attributes) {
    size_t n = 1;
    for (int64_t d : w)
        n *= static_cast<size_t>(d);
    return {op, 11, {feed("x", x), initFloats("w", w, std::vector<double>(n, 1.0))}, attributes};
}

inline Node roiAlign(const std::vector<double>& box, int64_t samplingRatio) {
    return {"RoiAlign", 10,
            {feed("x", {1, 1, 4, 4}), initFloats("rois", {1, 4}, box), initInt64s("idx", {1}, {0})},
            {attrInt("output_height", 2), attrInt("output_width", 2), attrInt("sampling_ratio", samplingRatio)}};
}

inline std::vector<HostileCase> cases() {
    constexpr int64_t big = 2147483647;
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
    };
}

}  // namespace hostile
}  // namespace tovra_test
