#include "core/graph/layer/grid_sample_layer.h"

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

float bounded(float v) { return v > COORDINATE_LIMIT ? COORDINATE_LIMIT : v < -COORDINATE_LIMIT ? -COORDINATE_LIMIT : v; }

// A bounded, already integral coordinate as an index; NaN becomes the lower
// limit, which lies outside the image.
int64_t toIndex(float v) { return v == v ? static_cast<int64_t>(v) : -static_cast<int64_t>(COORDINATE_LIMIT); }

// v in [lo, hi]; NaN becomes lo.
float clampTo(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

int64_t clampIndex(int64_t i, int64_t size) { return i < 0 ? 0 : i >= size ? size - 1 : i; }

bool isOdd(float k) { return (static_cast<int64_t>(k) & 1) != 0; }

// Mirrors an index outside [0, size) back into the axis, about the edge
// pixels' centres (align) or their outer borders. The float arithmetic can
// leave a huge index one step outside; the clamp puts it back.
int64_t reflectIndex(int64_t index, int64_t size, bool align) {
    if (index >= 0 && index < size)
        return index;
    if (size == 1)
        return 0;
    float e = static_cast<float>(index);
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

// One H x W plane of X.
struct Plane {
    const float* data;
    int64_t height, width;
    bool align;
};

template <PaddingMode P>
float pixel(const Plane& x, int64_t column, int64_t row) {
    if (P == GridSampleLayer::zeros) {
        if (column < 0 || row < 0 || column > x.width - 1 || row > x.height - 1)
            return 0.0f;
    } else if (P == GridSampleLayer::border) {
        column = clampIndex(column, x.width);
        row = clampIndex(row, x.height);
    } else {
        column = reflectIndex(column, x.width, x.align);
        row = reflectIndex(row, x.height, x.align);
    }
    return x.data[row * x.width + column];
}

// The bicubic kernel with A = -0.75; 0 beyond 2 and for NaN.
float cubicWeight(float d) {
    const float A = -0.75f;
    if (d <= 1.0f)
        return (1.25f * d - 2.25f) * d * d + 1.0f;
    if (d <= 2.0f)
        return (((d - 5.0f) * d + 8.0f) * d - 4.0f) * A;
    return 0.0f;
}

template <Mode M, PaddingMode P>
float sample(const Plane& x, float ix, float iy) {
    if (M == GridSampleLayer::nearest)
        return pixel<P>(x, toIndex(ix), toIndex(iy));
    const float fx0 = std::floor(ix), fy0 = std::floor(iy);
    const int64_t x0 = toIndex(fx0), y0 = toIndex(fy0);
    if (M == GridSampleLayer::bilinear) {
        const float fx1 = fx0 + 1.0f, fy1 = fy0 + 1.0f;
        const int64_t x1 = x0 + 1, y1 = y0 + 1;
        return ((iy - fy0) * pixel<P>(x, x1, y1) + (fy1 - iy) * pixel<P>(x, x1, y0)) * (ix - fx0) +
               ((iy - fy0) * pixel<P>(x, x0, y1) + (fy1 - iy) * pixel<P>(x, x0, y0)) * (fx1 - ix);
    }
    const float wx[4] = {cubicWeight(std::fabs(ix + 1.0f - fx0)), cubicWeight(std::fabs(ix - fx0)),
                         cubicWeight(std::fabs(fx0 + 1.0f - ix)), cubicWeight(std::fabs(fx0 + 2.0f - ix))};
    const float wy[4] = {cubicWeight(std::fabs(iy + 1.0f - fy0)), cubicWeight(std::fabs(iy - fy0)),
                         cubicWeight(std::fabs(fy0 + 1.0f - iy)), cubicWeight(std::fabs(fy0 + 2.0f - iy))};
    float result = 0.0f;
    for (int r = 0; r < 4; ++r) {
        const int64_t row = y0 - 1 + r;
        float s = pixel<P>(x, x0 - 1, row) * wx[0];
        s = s + pixel<P>(x, x0, row) * wx[1];
        s = s + pixel<P>(x, x0 + 1, row) * wx[2];
        s = s + pixel<P>(x, x0 + 2, row) * wx[3];
        result = wy[r] * s + result;
    }
    return result;
}

struct Sizes {
    uint32_t C, inH, inW, outH, outW;
};

// Output elements [first, last) in the order N, C, H_out, W_out.
template <Mode M, PaddingMode P>
void sampleRange(uint32_t first, uint32_t last, const Sizes& s, bool align, const float* x, const float* grid,
                 float* y) {
    const uint32_t plane = s.outH * s.outW, image = s.C * plane;
    uint32_t n = first / image, c = (first % image) / plane, p = first % plane;
    const float W = static_cast<float>(s.inW), H = static_cast<float>(s.inH);
    const float offset = align ? 0.0f : -0.5f;
    const float hiX = W - 1.0f - offset, hiY = H - 1.0f - offset;
    Plane in{nullptr, s.inH, s.inW, align};
    for (uint32_t g = first; g < last; ++g) {
        in.data = x + (size_t(n) * s.C + c) * s.inH * s.inW;
        const float* point = grid + (size_t(n) * plane + p) * 2;
        float ix, iy;
        if (align) {
            ix = ((point[0] + 1.0f) * 0.5f) * (W - 1.0f);
            iy = (H - 1.0f) * ((point[1] + 1.0f) * 0.5f);
        } else {
            ix = ((point[0] + 1.0f) * W - 1.0f) * 0.5f;
            iy = 0.5f * (H * (point[1] + 1.0f) - 1.0f);
        }
        if (M == GridSampleLayer::nearest) {
            ix = std::nearbyint(ix);
            iy = std::nearbyint(iy);
        }
        ix = bounded(ix);
        iy = bounded(iy);
        if (P == GridSampleLayer::border && !(ix >= offset && ix <= hiX && iy >= offset && iy <= hiY)) {
            ix = clampTo(ix, 0.0f, W - 1.0f);
            iy = clampTo(iy, 0.0f, H - 1.0f);
        }
        y[g] = sample<M, P>(in, ix, iy);
        if (++p == plane) {
            p = 0;
            if (++c == s.C) {
                c = 0;
                ++n;
            }
        }
    }
}

using RangeFunction = void (*)(uint32_t, uint32_t, const Sizes&, bool, const float*, const float*, float*);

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
    const Sizes sizes{x.shape.get(1), x.shape.get(2), x.shape.get(3), out.get(2), out.get(3)};
    const bool align = align_corners_ != 0;
    const RangeFunction run = pickRange(mode_, padding_mode_);
    const float *xs = x.data.get(), *gs = grid.data.get();
    float* ys = y.data.get();
    const int total = static_cast<int>(out.len());
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    if (!pool || total <= BLOCK) {
        run(0, static_cast<uint32_t>(total), sizes, align, xs, gs, ys);
        return;
    }
    pool->exec(0, total, BLOCK, [&](int first, int last) {
        run(static_cast<uint32_t>(first), static_cast<uint32_t>(last), sizes, align, xs, gs, ys);
    });
}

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
