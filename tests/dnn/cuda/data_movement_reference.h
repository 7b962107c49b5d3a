// The data-movement cases on the host: each case's output computed through
// the index mappings that the kernels use, over the case's sources.
#pragma once

#include <vector>

#include "dnn/cuda/CudaKernelFunctions.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "dnn/cuda/data_movement_cases.h"

namespace tovra_test {

inline std::vector<double> iota(size_t n) {
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = double(i);
    return values;
}

inline size_t extentProduct(const uint4& shape) {
    // The cast on the first factor makes the whole product run in size_t and not in 32 bits.
    return size_t(shape.x) * shape.y * shape.z * shape.w;
}

inline int4 toSigned(const uint4& v) {
    return make_int4(int(v.x), int(v.y), int(v.z), int(v.w));
}

// Sources of a where case: x holds 1000, 1001, ..., y holds -1, -2, ...
inline std::vector<double> whereOperand(const DataMovementCase& c, const char* strides, bool isX) {
    // A stride of 0 repeats an operand along that axis and adds nothing to its size: strides 1, 0,
    // 0, 0 over a 3 x 2 output need 1 + 2 = 3 values. The extents must be at least 1, since the
    // unsigned subtraction below would wrap.
    const uint4 s = c.record(strides);
    const uint4 shape = c.record("dst");
    // The largest offset the strides reach, plus one.
    const size_t size = 1 + size_t(shape.x - 1) * s.x + size_t(shape.y - 1) * s.y + size_t(shape.z - 1) * s.z +
                        size_t(shape.w - 1) * s.w;
    std::vector<double> values(size);
    // The two operands share no value, so a wrong output shows both which operand was read and at
    // which offset.
    for (size_t i = 0; i < size; ++i)
        values[i] = isX ? 1000.0 + double(i) : -1.0 - double(i);
    return values;
}

// Pad, transpose, expand and slice give source offsets, as if the source held its own indices;
// where, concat and split move values taken from the case. A kind that no branch knows gives an
// empty result.
inline std::vector<double> hostResult(const DataMovementCase& c) {
    using namespace tovra::dnn::cuda;
    std::vector<double> out;
    if (c.kind == "pad") {
        const std::vector<double>& pads = c.at("pads");
        const int4 begin = padBegins([&](int k) { return float(pads.at(size_t(k))); }, c.number("r"),
                                     c.number("layout") != 0);
        const int4 src = c.signedRecord("src");
        const int4 dst = c.signedRecord("dst");
        const int n = dst.x * dst.y * dst.z * dst.w;
        for (int i = 0; i < n; ++i) {
            // The mapping answers with a negative offset where the output lies in the padding and
            // takes the constant.
            int s = -1;
            switch (c.number("mode")) {
            case 0: s = padSourceOffset<PadMode::Constant>(i, begin, src, dst); break;
            case 1: s = padSourceOffset<PadMode::Reflect>(i, begin, src, dst); break;
            default: s = padSourceOffset<PadMode::Edge>(i, begin, src, dst); break;
            }
            out.push_back(s < 0 ? -1.0 : double(s));  // the constant is -1
        }
    } else if (c.kind == "transpose") {
        // The kernel takes its strides ready-made, so the case's permutation first goes through
        // transposeStrides, as on the way to a launch.
        const std::vector<int> perm = c.ints("perm");
        const unsigned p[4] = {unsigned(perm[0]), unsigned(perm[1]), unsigned(perm[2]), unsigned(perm[3])};
        const TransposeStrides strides = transposeStrides(c.record("src"), c.record("dst"), p);
        const uint4 permuted = make_uint4(strides.permutedSource[0], strides.permutedSource[1],
                                          strides.permutedSource[2], strides.permutedSource[3]);
        const uint4 dense = make_uint4(strides.destination[0], strides.destination[1], strides.destination[2],
                                       strides.destination[3]);
        const int n = int(extentProduct(c.record("dst")));
        for (int i = 0; i < n; ++i)
            out.push_back(transposeSourceOffset(i, permuted, dense));
    } else if (c.kind == "expand") {
        const uint4 src = c.record("src");
        const uint4 dst = c.record("dst");
        const unsigned n = unsigned(extentProduct(dst));
        for (unsigned i = 0; i < n; ++i) {
            // The loop body the kernel picks, checked against the general one.
            unsigned s = expandSourceOffset<false, false>(i, dst, src);
            // The flags say that the source has extent 1 along x or y, which lets the index leave
            // that axis out. The shortcut has to agree with the general form for the same output
            // position.
            const unsigned picked = src.x == 1 && src.y == 1 ? expandSourceOffset<true, true>(i, dst, src)
                                    : src.x == 1             ? expandSourceOffset<true, false>(i, dst, src)
                                    : src.y == 1             ? expandSourceOffset<false, true>(i, dst, src)
                                                             : s;
            // No offset is negative, so -2 cannot match a reference and marks a position where the
            // two forms differ.
            out.push_back(picked == s ? double(s) : -2.0);
        }
    } else if (c.kind == "where") {
        const uint4 dst = c.record("dst");
        const std::vector<double>& condition = c.at("cond");
        const std::vector<double> x = whereOperand(c, "x_strides", true);
        const std::vector<double> y = whereOperand(c, "y_strides", false);
        const unsigned n = unsigned(extentProduct(dst));
        for (unsigned i = 0; i < n; ++i) {
            // Condition, x and y share the output index i and differ only in their strides, so
            // each is broadcast independently of the others.
            const float cond = float(condition.at(whereOperandOffset(i, dst, c.record("cond_strides"))));
            out.push_back(whereSelectsX(cond) ? x.at(whereOperandOffset(i, dst, c.record("x_strides")))
                                              : y.at(whereOperandOffset(i, dst, c.record("y_strides"))));
        }
    } else if (c.kind == "concat") {
        // Positions that no input writes keep -1, and a destination past the end throws through
        // at().
        out.assign(size_t(c.number("out_len")), -1.0);
        for (int k = 0; c.fields.count("input" + std::to_string(k)); ++k) {
            // The first number is the count of values, the next four place them in the output, and
            // the values themselves start at 5.
            const std::vector<int> v = c.ints("input" + std::to_string(k));
            for (int i = 0; i < v[0]; ++i)
                out.at(size_t(concatDestinationOffset(i, v[2], v[3], v[4] * v[1]))) = double(v.at(size_t(5 + i)));
        }
    } else if (c.kind == "split") {
        const std::vector<double>& src = c.at("src");
        for (int k = 0; c.fields.count("output" + std::to_string(k)); ++k) {
            // The first four numbers are the output's length and the three arguments of the offset
            // rule; the values from 4 on are the reference and are not used here.
            const std::vector<int> v = c.ints("output" + std::to_string(k));
            for (unsigned i = 0; i < unsigned(v[0]); ++i)
                out.push_back(src.at(splitSourceOffset(i, unsigned(v[1]), unsigned(v[2]), unsigned(v[3]))));
        }
    } else if (c.kind == "slice") {
        const uint4 dstStrides = c.record("dst_strides");
        // The reference is used for its length only.
        const int n = int(c.at("out").size());
        for (int i = 0; i < n; ++i)
            out.push_back(sliceSourceOffset(i, c.record("src_strides"), dstStrides, c.signedRecord("starts"),
                                            c.signedRecord("steps")));
    }
    return out;
}

// What numpy wrote: for split, the outputs one after the other.
inline std::vector<double> expectedResult(const DataMovementCase& c) {
    // The outputs are joined in the same order as hostResult appends them, each without its four
    // leading numbers.
    if (c.kind == "split") {
        std::vector<double> out;
        for (int k = 0; c.fields.count("output" + std::to_string(k)); ++k) {
            const std::vector<double>& v = c.at("output" + std::to_string(k));
            out.insert(out.end(), v.begin() + 4, v.end());
        }
        return out;
    }
    return c.at("out");
}

}  // namespace tovra_test
