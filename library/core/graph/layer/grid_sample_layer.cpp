/*
 * Samples a 4-D image at the points of a grid, splitting the output into ranges of elements that
 * can be filled independently. _validate checks ranks and sizes, and _compute relies on that,
 * since the kernels index raw memory. _compute picks one sampleRange instance for the mode and
 * padding, then runs it inline or over the thread pool. There makeTaps turns a tile of grid points
 * into pixel offsets and weights, and interpolate applies them to each channel. OnnxBuilder
 * supplies the three settings from the node's attributes.
 */
#include "core/graph/layer/grid_sample_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/graph/layer/activation_layer.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string GridSampleLayer::LAYER_TYPE = "GridSample";

namespace {

using Mode = GridSampleLayer::Mode;
using PaddingMode = GridSampleLayer::PaddingMode;

// Coordinates are bounded to this magnitude before they become integers: a
// float this large has no fraction left and lies outside any image.
constexpr float COORDINATE_LIMIT = 16777216.0f;

// Both comparisons are false for NaN, so NaN passes through and is left to toIndex and clampTo.
// Infinities become plus or minus 16777216, which keeps the later cast to int64_t defined.
float bounded(float v) { return v > COORDINATE_LIMIT ? COORDINATE_LIMIT : v < -COORDINATE_LIMIT ? -COORDINATE_LIMIT : v; }

// A bounded, already integral coordinate as an index; NaN becomes the lower
// limit, which lies outside the image.
int64_t toIndex(float v) { return v == v ? static_cast<int64_t>(v) : -static_cast<int64_t>(COORDINATE_LIMIT); }

// v in [lo, hi]; NaN becomes lo.
float clampTo(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// Needs a size of 1 or more: with a size of 0, index 0 would become -1.
int64_t clampIndex(int64_t i, int64_t size) { return i < 0 ? 0 : i >= size ? size - 1 : i; }

// k counts the axis lengths folded away. Each fold reverses the direction, so an odd count is read
// from the opposite end.
bool isOdd(float k) { return (static_cast<int64_t>(k) & 1) != 0; }

// Mirrors an index outside [0, size) back into the axis, about the edge
// pixels' centres (align) or their outer borders. The float arithmetic can
// leave a huge index one step outside; the clamp puts it back.
int64_t reflectIndex(int64_t index, int64_t size, bool align) {
    if (index >= 0 && index < size)
        return index;
    // With align the divisor below is size - 1, which would be 0 here.
    if (size == 1)
        return 0;
    float e = static_cast<float>(index);
    // The mirror stands on the edge centres, so the edge pixel is not repeated. With size 4, g is
    // 3: index -1 goes to 1 and index 4 to 2. Index 7 gives t = 4, k = 1 and remainder 1, and the
    // odd count returns 1.
    if (align) {
        const float g = static_cast<float>(size - 1);
        if (e < 0.0f) {
            float t = -e;
            const float k = std::trunc(t / g);
            t = t - k * g;
            e = isOdd(k) ? g - t : t;
        } else {
            float t = e - g;
            const float k = std::trunc(t / g);
            t = t - k * g;
            e = isOdd(k) ? t : g - t;
        }
    } else {
        // The mirror stands half a pixel outside, so the edge pixel is repeated. With size 4, g is
        // 3.5 and span is 4: index -1 gives t = 0.5 and lands on 0, index 4 gives t = 0.5 and
        // lands on 3, and index 8 gives t = 4.5, k = 1 and lands on 0.
        const float g = static_cast<float>(size) - 0.5f;
        const float span = 0.5f + g;
        if (e < 0.0f) {
            float t = -0.5f - e;
            const float k = std::trunc(t / span);
            t = t - k * span;
            e = isOdd(k) ? g - t : t - 0.5f;
        } else {
            float t = e - g;
            const float k = std::trunc(t / span);
            t = t - k * span;
            e = isOdd(k) ? t - 0.5f : g - t;
        }
    }
    return clampIndex(static_cast<int64_t>(e), size);
}

// The geometry of the planes of X and of the output.
struct Sizes {
    uint32_t C, inH, inW, outH, outW;
    bool align;
};

// The offset of a pixel in its plane; -1 for a pixel that reads as zero.
template <PaddingMode P>
int64_t tapOffset(const Sizes& s, int64_t column, int64_t row) {
    const int64_t W = s.inW, H = s.inH;
    // In a plane 4 wide and 3 high, column 4 of row 1 gives -1 under zeros and 1 * 4 + 3 = 7 under
    // border. Reflection gives 6 with align and 7 without.
    if (P == GridSampleLayer::zeros) {
        if (column < 0 || row < 0 || column > W - 1 || row > H - 1)
            return -1;
    } else if (P == GridSampleLayer::border) {
        column = clampIndex(column, W);
        row = clampIndex(row, H);
    } else {
        column = reflectIndex(column, W, s.align);
        row = reflectIndex(row, H, s.align);
    }
    return row * W + column;
}

float pixel(const float* plane, int64_t offset) { return offset < 0 ? 0.0f : plane[offset]; }

// The bicubic kernel with A = -0.75; 0 beyond 2 and for NaN.
float cubicWeight(float d) {
    // Both cubics are 0 at d = 1 and the second is 0 again at d = 2, so the weight has no jumps.
    // Halfway between pixels the four weights are -0.09375, 0.59375, 0.59375 and -0.09375, which
    // add up to 1.
    const float A = -0.75f;
    if (d <= 1.0f)
        return (1.25f * d - 2.25f) * d * d + 1.0f;
    if (d <= 2.0f)
        return (((d - 5.0f) * d + 8.0f) * d - 4.0f) * A;
    return 0.0f;
}

// What one sampling point reads and how it weighs the taps, the same in
// every channel: offsets row by row (y0 - 1 to y0 + 2 for bicubic, y0 and
// y1 for bilinear), each row column by column; then the column weights and
// the row weights in the same order.
template <Mode M>
struct Taps {
    static constexpr int SIDE = M == GridSampleLayer::nearest ? 1 : M == GridSampleLayer::bilinear ? 2 : 4;
    int64_t offset[SIDE * SIDE];
    // Nearest leaves the weights unset; interpolate does not read them in that mode.
    float wx[SIDE], wy[SIDE];
};

// Maps the grid point (x, y) into X and finds its taps.
template <Mode M, PaddingMode P>
void makeTaps(const Sizes& s, float x, float y, Taps<M>& t) {
    const float W = static_cast<float>(s.inW), H = static_cast<float>(s.inH);
    float ix, iy;
    // For a width of 4, x = -1 and x = 1 map to 0 and 3, the edge pixels' centres, with align, and
    // to -0.5 and 3.5, their outer borders, without it.
    if (s.align) {
        ix = ((x + 1.0f) * 0.5f) * (W - 1.0f);
        iy = (H - 1.0f) * ((y + 1.0f) * 0.5f);
    } else {
        ix = ((x + 1.0f) * W - 1.0f) * 0.5f;
        iy = 0.5f * (H * (y + 1.0f) - 1.0f);
    }
    // Rounding comes before padding, so padding works on whole pixels. Under the default rounding
    // mode ties go to the even neighbour: 0.5 becomes 0 and 1.5 becomes 2.
    if (M == GridSampleLayer::nearest) {
        ix = std::nearbyint(ix);
        iy = std::nearbyint(iy);
    }
    ix = bounded(ix);
    iy = bounded(iy);
    if (P == GridSampleLayer::border) {
        const float offset = s.align ? 0.0f : -0.5f;
        // The negated form lets NaN into the branch too. One coordinate out of range clamps both:
        // with width 4 and no align, ix = 3.4 is kept while iy is in range, but becomes 3 when iy
        // is not. A point kept in the half-pixel rim has its taps clamped by tapOffset instead.
        if (!(ix >= offset && ix <= W - 1.0f - offset && iy >= offset && iy <= H - 1.0f - offset)) {
            ix = clampTo(ix, 0.0f, W - 1.0f);
            iy = clampTo(iy, 0.0f, H - 1.0f);
        }
    }
    if constexpr (M == GridSampleLayer::nearest) {
        t.offset[0] = tapOffset<P>(s, toIndex(ix), toIndex(iy));
    } else {
        // A plain cast would round negative values toward zero. With floor, ix = -0.25 gives x0 =
        // -1 and the bilinear weights 0.25 and 0.75.
        const float fx0 = std::floor(ix), fy0 = std::floor(iy);
        const int64_t x0 = toIndex(fx0), y0 = toIndex(fy0);
        if constexpr (M == GridSampleLayer::bilinear) {
            t.wx[0] = (fx0 + 1.0f) - ix;
            t.wx[1] = ix - fx0;
            t.wy[0] = (fy0 + 1.0f) - iy;
            t.wy[1] = iy - fy0;
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c)
                    t.offset[r * 2 + c] = tapOffset<P>(s, x0 + c, y0 + r);
        } else {
            // With f the fraction of ix, the taps lie at distances 1 + f, f, 1 - f and 2 - f: for
            // f = 0.25 these are 1.25, 0.25, 0.75 and 1.75.
            t.wx[0] = cubicWeight(std::fabs(ix + 1.0f - fx0));
            t.wx[1] = cubicWeight(std::fabs(ix - fx0));
            t.wx[2] = cubicWeight(std::fabs(fx0 + 1.0f - ix));
            t.wx[3] = cubicWeight(std::fabs(fx0 + 2.0f - ix));
            t.wy[0] = cubicWeight(std::fabs(iy + 1.0f - fy0));
            t.wy[1] = cubicWeight(std::fabs(iy - fy0));
            t.wy[2] = cubicWeight(std::fabs(fy0 + 1.0f - iy));
            t.wy[3] = cubicWeight(std::fabs(fy0 + 2.0f - iy));
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    t.offset[r * 4 + c] = tapOffset<P>(s, x0 - 1 + c, y0 - 1 + r);
        }
    }
}

template <Mode M>
float interpolate(const float* plane, const Taps<M>& t) {
    if constexpr (M == GridSampleLayer::nearest) {
        return pixel(plane, t.offset[0]);
    } else if constexpr (M == GridSampleLayer::bilinear) {
        // Offsets 1 and 3 are the right column, 0 and 2 the left. Each column is blended over its
        // rows first, then the columns are blended. Float sums depend on their order, so
        // regrouping the terms can change the last bits.
        return (t.wy[1] * pixel(plane, t.offset[3]) + t.wy[0] * pixel(plane, t.offset[1])) * t.wx[1] +
               (t.wy[1] * pixel(plane, t.offset[2]) + t.wy[0] * pixel(plane, t.offset[0])) * t.wx[0];
    } else {
        float result = 0.0f;
        for (int r = 0; r < 4; ++r) {
            const int64_t* o = t.offset + r * 4;
            float sum = pixel(plane, o[0]) * t.wx[0];
            sum = sum + pixel(plane, o[1]) * t.wx[1];
            sum = sum + pixel(plane, o[2]) * t.wx[2];
            sum = sum + pixel(plane, o[3]) * t.wx[3];
            result = t.wy[r] * sum + result;
        }
        return result;
    }
}

// Points whose taps are found at once and then applied to every channel.
constexpr uint32_t TILE = 128;

// Output elements [first, last) in the order N, C, H_out, W_out. The taps of
// a point do not depend on the channel, so the range is walked by tiles of
// points, each applied to every channel of the range that holds them.
template <Mode M, PaddingMode P>
void sampleRange(uint32_t first, uint32_t last, const Sizes& s, const float* x, const float* grid, float* y) {
    // The casts make these products 64-bit. Both are divisors below, so an empty output must not
    // get here; _compute returns before that.
    const uint64_t plane = uint64_t(s.outH) * s.outW, image = s.C * plane;
    const uint64_t inPlane = uint64_t(s.inH) * s.inW;
    Taps<M> taps[TILE];
    for (uint64_t n = first / image; n * image < last; ++n) {
        const uint64_t begin = std::max<uint64_t>(first, n * image) - n * image;
        const uint64_t end = std::min<uint64_t>(last, (n + 1) * image) - n * image;
        // Channels cFirst to cLast, from point pFirst of the first to point
        // pLast - 1 of the last.
        const uint64_t cFirst = begin / plane, cLast = (end - 1) / plane;
        // Taking the last element first makes a range that ends on a plane boundary give plane,
        // not 0. With plane = 3000, elements 4096 to 8192 of an image start at point 1096 of
        // channel 1 and end before point 2192 of channel 2: 1904 + 2192 = 4096 elements.
        const uint64_t pFirst = begin % plane, pLast = (end - 1) % plane + 1;
        const uint64_t lo = cFirst == cLast ? pFirst : 0, hi = cFirst == cLast ? pLast : plane;
        // Tiles start at multiples of TILE even if lo does not, so some taps may be computed
        // without being used. The bounds a and b below cut each channel back to this range, which
        // keeps neighbouring blocks from writing the same elements.
        for (uint64_t t0 = lo - lo % TILE; t0 < hi; t0 += TILE) {
            const uint64_t t1 = std::min<uint64_t>(t0 + TILE, plane);
            const float* point = grid + (n * plane + t0) * 2;
            for (uint64_t p = t0; p < t1; ++p, point += 2)
                makeTaps<M, P>(s, point[0], point[1], taps[p - t0]);
            for (uint64_t c = cFirst; c <= cLast; ++c) {
                const uint64_t a = std::max(t0, c == cFirst ? pFirst : 0), b = std::min(t1, c == cLast ? pLast : plane);
                const float* in = x + (n * s.C + c) * inPlane;
                float* out = y + (n * s.C + c) * plane;
                for (uint64_t p = a; p < b; ++p)
                    out[p] = interpolate<M>(in, taps[p - t0]);
            }
        }
    }
}

using RangeFunction = void (*)(uint32_t, uint32_t, const Sizes&, const float*, const float*, float*);

// Together with pickRange this turns the runtime settings into template arguments, so the choice
// is made once per run and not for each pixel.
template <Mode M>
RangeFunction pickPadding(PaddingMode padding) {
    switch (padding) {
    case GridSampleLayer::border:
        return sampleRange<M, GridSampleLayer::border>;
    case GridSampleLayer::reflection:
        return sampleRange<M, GridSampleLayer::reflection>;
    default:
        return sampleRange<M, GridSampleLayer::zeros>;
    }
}

RangeFunction pickRange(Mode mode, PaddingMode padding) {
    switch (mode) {
    case GridSampleLayer::nearest:
        return pickPadding<GridSampleLayer::nearest>(padding);
    case GridSampleLayer::bicubic:
        return pickPadding<GridSampleLayer::bicubic>(padding);
    default:
        return pickPadding<GridSampleLayer::bilinear>(padding);
    }
}

// Work is split in whole blocks of this many output elements.
constexpr int BLOCK = 4096;

}  // namespace

GridSampleLayer::GridSampleLayer(Mode mode, PaddingMode paddingMode, int alignCorners)
    : mode_(mode), padding_mode_(paddingMode), align_corners_(alignCorners) {}

GridSampleLayer::~GridSampleLayer() = default;

void GridSampleLayer::checkInputs() const {
    const std::string type = getLayerType();
    if (inputs.size() != 2 || !inputs[0] || !inputs[1])
        throw TovraInvalidLayer(name, type, "needs 2 input blob");
    const unsigned xRank = inputs[0]->getShape().getDim(), gridRank = inputs[1]->getShape().getDim();
    if (xRank != 4 || gridRank != 4)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("expect 4 dimensions in input and grid, but input dim=", xRank,
                                                " and grid dim=", gridRank));
}

// N and C come from X, the output height and width from axes 1 and 2 of the grid: X of (2, 3, 8,
// 8) and a grid of (2, 5, 6, 2) give (2, 3, 5, 6).
std::vector<LayerBase::BlobSpec> GridSampleLayer::getOutputShapeSpec() {
    checkInputs();
    const Shape x = inputs[0]->getShape(), grid = inputs[1]->getShape();
    return {BlobSpec(Shape({x.get(0), x.get(1), grid.get(1), grid.get(2)}), Util::Protobufmodel::FLOAT)};
}

void GridSampleLayer::_validate() {
    const std::string type = getLayerType();
    checkInputs();
    const Shape x = inputs[0]->getShape(), grid = inputs[1]->getShape();
    if (x.get(0) != grid.get(0))
        throw TovraInvalidLayer(name, type, "expect same N in input and grid");
    if (grid.get(3) != 2)
        throw TovraInvalidLayer(name, type, "expect 2 in second dimension of grid shape");
    // N and C are shared with the output, so this catches an X with a height or width of 0, where
    // a grid point would have no pixel to read.
    if (x.isEmpty() && !getOutputShapeSpec()[0].shape.isEmpty())
        throw TovraInvalidLayer(name, type, "input is empty, but the output is not");
}

void GridSampleLayer::_compute() {
    const Shape out = getOutputShapeSpec()[0].shape;
    if (out.isEmpty()) {
        getAt(outputs, 0)->setEmpty(out);
        return;
    }
    Tensor& y = getAt(outputs, 0)->toTensor();
    const Tensor& x = getAt(inputs, 0)->toTensor();
    const Tensor& grid = getAt(inputs, 1)->toTensor();
    const Sizes sizes{x.shape.get(1), x.shape.get(2), x.shape.get(3), out.get(2), out.get(3), align_corners_ != 0};
    const RangeFunction run = pickRange(mode_, padding_mode_);
    const float *xs = x.data.get(), *gs = grid.data.get();
    float* ys = y.data.get();
    const int total = static_cast<int>(out.len());
    // Either lock can yield null, and the work then runs on the calling thread. Holding the
    // shared_ptr keeps the pool alive during exec.
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool || total <= BLOCK) {
        run(0, static_cast<uint32_t>(total), sizes, xs, gs, ys);
        return;
    }
    // Blocks write separate elements of y and may cut through a plane. The lambda borrows locals
    // by reference, so it relies on exec not returning before the last block is done.
    pool->exec(0, total, BLOCK, [&](int first, int last) {
        run(static_cast<uint32_t>(first), static_cast<uint32_t>(last), sizes, xs, gs, ys);
    });
}

// Attributes that the node leaves out keep the defaults bilinear, zeros and 0. An unknown name or
// value throws, so a node with a setting this layer cannot honour is refused at build time.
GridSampleLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    Activation::checkOpset(opset, 16, 19);
    init(1, node);
    auto refuse = [&](const std::string& attribute, const std::string& value) {
        return TovraLayerInitializeFailed(
            VALIDATE_FORMAT("Unexpected attribute(", attribute, ") value [ ", value, " ], opset=", opset).c_str());
    };
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "bilinear")
                mode = bilinear;
            else if (value == "nearest")
                mode = nearest;
            else if (value == "bicubic")
                mode = bicubic;
            else
                throw refuse(attributeName, value);
        } else if (attributeName == "padding_mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "zeros")
                paddingMode = zeros;
            else if (value == "border")
                paddingMode = border;
            else if (value == "reflection")
                paddingMode = reflection;
            else
                throw refuse(attributeName, value);
        } else if (attributeName == "align_corners") {
            const int64_t value = attribute.getInt64("i", 0);
            if (value < -1 || value > 1)
                throw refuse(attributeName, std::to_string(value));
            // The range test above ran on the 64-bit value, so this cast cannot lose anything.
            alignCorners = static_cast<int>(value);
        } else {
            throw TovraLayerInitializeFailed(
                VALIDATE_FORMAT("Unknown attribute '", attributeName, "' is found.").c_str());
        }
    });
}

GridSampleLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> GridSampleLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<GridSampleLayer>(mode, paddingMode, alignCorners);
    return fillLayerWithBlobLists<GridSampleLayer>(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
