/*
 * Lays out default boxes over a feature map from the shapes of its two inputs, without reading
 * their values. _prepare turns the listed aspect ratios into the working set and counts the boxes
 * per cell; getOutputShapeSpec sizes the output from that count and _compute must write the same
 * number, so the three change together. The output has two equal halves: box corners divided by
 * the image size, then variances. The Caffe builder reads the parameters and copies them into a
 * new layer.
 */
#include "core/graph/layer/prior_box_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string PriorBoxLayer::LAYER_TYPE = "PriorBox";

namespace {

// A box size truncated toward zero, saturated where no int holds it.
int64_t wholeSize(float v) {
    // The comparison is negated so that NaN takes this branch too and gives 0, as does a hugely
    // negative size; a hugely positive one gives INT64_MAX. Casting such a value would be
    // undefined.
    if (!(v > -9.2e18f && v < 9.2e18f))
        return v > 0.0f ? INT64_MAX : 0;
    return static_cast<int64_t>(v);
}

}  // namespace

PriorBoxLayer::~PriorBoxLayer() = default;

bool PriorBoxLayer::_prepare() {
    // Ratio 1 comes first and stands for the plain min-size box. With aspectRatios {2, 3} and flip
    // the set becomes 1, 2, 1/2, 3, 1/3; a 0.5 listed after the 2 would be dropped as already
    // seen.
    aspectRatiosInUse.assign(1, 1.0f);
    for (float r : aspectRatios) {
        const bool seen = std::any_of(aspectRatiosInUse.begin(), aspectRatiosInUse.end(),
                                      [r](float e) { return std::fabs(r - e) < 1e-6f; });
        if (seen)
            continue;
        aspectRatiosInUse.push_back(r);
        if (flip)
            aspectRatiosInUse.push_back(1.0f / r);
    }
    // One box for each pair of ratio and min size, plus one per max size added below: five ratios,
    // one min size and one max size give 6 boxes per cell.
    priorCount = int(aspectRatiosInUse.size() * minSizes.size());
    // Derived again by every compute while no step is given, so that other
    // input sizes get their own steps.
    stepW = stepH = step > 0.0f ? step : 0.0f;
    if (maxSizes.empty())
        return true;
    if (maxSizes.size() != minSizes.size())
        return false;
    for (size_t i = 0; i < minSizes.size(); ++i) {
        if (minSizes[i] > maxSizes[i])
            return false;
        ++priorCount;
    }
    return true;
}

std::vector<LayerBase::BlobSpec> PriorBoxLayer::getOutputShapeSpec() {
    const Shape& s = getAt(inputs, 0)->getShape();
    const unsigned H = s.get(2), W = s.get(3);
    // Channel 0 holds the coordinates and channel 1 the variances, four floats per box in both.
    return {BlobSpec(Shape(1, 2, H * W * unsigned(priorCount) * 4), Util::Protobufmodel::FLOAT)};
}

void PriorBoxLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (minSizes.size() != maxSizes.size())
        throw TovraInvalidLayer(name, type, "min_size and max_size must be same number of elements");
    for (size_t i = 0; i < minSizes.size(); ++i) {
        // Written as a negated comparison so that a NaN size is refused as well.
        if (!(minSizes[i] >= 0.0f))
            throw TovraInvalidLayer(name, type, "min_size must be greater or equal than 0");
        if (!(maxSizes[i] > minSizes[i]))
            throw TovraInvalidLayer(name, type, "min_size must be less than max_size");
    }
    if (variance.size() != 1 && variance.size() != 4)
        throw TovraInvalidLayer(name, type, "variance must be 1 or 4 elements");
}

void PriorBoxLayer::_compute() {
    const Shape& fs = getAt(inputs, 0)->getShape();
    const Shape& is = getAt(inputs, 1)->getShape();
    const unsigned H = fs.get(2), W = fs.get(3);
    const float imageH = float(is.get(2)), imageW = float(is.get(3));
    // An image 300 wide over 3 cells gives a step of 100, so with offset 0.5 the centres fall at
    // 50, 150 and 250.
    if (stepW == 0.0f || stepH == 0.0f) {
        stepW = imageW / float(W);
        stepH = imageH / float(H);
    }
    Tensor& y = getAt(outputs, 0)->toTensor();
    float* box = y.data.get();
    const size_t count = size_t(H) * W * unsigned(priorCount) * 4;
    const auto put = [&](float cx, float cy, float halfW, float halfH) {
        *box++ = (cx - halfW) / imageW;
        *box++ = (cy - halfH) / imageH;
        *box++ = (cx + halfW) / imageW;
        *box++ = (cy + halfH) / imageH;
    };
    for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w) {
            const float cx = (float(w) + offset) * stepW;
            const float cy = (offset + float(h)) * stepH;
            for (size_t k = 0; k < minSizes.size(); ++k) {
                const int64_t s = wholeSize(minSizes[k]);
                const float side = float(s);
                put(cx, cy, side * 0.5f, side * 0.5f);
                if (!maxSizes.empty()) {
                    const int64_t m = wholeSize(maxSizes[k]);
                    // The extra box is a square whose side is the geometric mean of the two sizes:
                    // 30 and 60 give about 42.4.
                    const float half = float(std::sqrt(double(s) * double(m))) * 0.5f;
                    put(cx, cy, half, half);
                }
                for (float r : aspectRatiosInUse) {
                    // Ratio 1 was already written as the min-size box. Writing it again would run
                    // past the count reserved for coordinates.
                    if (std::fabs(r - 1.0f) < 1e-6f)
                        continue;
                    // Width grows and height shrinks by the root of the ratio, which keeps the
                    // area: side 30 at ratio 4 gives 60 by 15.
                    const float root = std::sqrt(r);
                    put(cx, cy, root * side * 0.5f, side / root * 0.5f);
                }
            }
        }
    float* coords = y.data.get();
    if (clip)
        for (size_t i = 0; i < count; ++i)
            coords[i] = std::min(1.0f, std::max(0.0f, coords[i]));
    float* var = coords + count;
    if (variance.size() == 1)
        std::fill(var, var + count, variance[0]);
    else
        for (size_t i = 0; i < count; ++i)
            var[i] = variance[i % 4];
}

PriorBoxLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "prior_box_param");
    layer.subtree("prior_box_param", [this](const Util::PTree::IPTree& block) {
        block.validate({"offset", "aspect_ratio", "clip", "flip", "max_size", "min_size", "step", "variance"});
        maxSizes = block.getFloats("max_size");
        minSizes = block.getFloats("min_size");
        aspectRatios = block.getFloats("aspect_ratio");
        flip = block.getBool("flip", true);
        clip = block.getBool("clip", false);
        // A step of 0 asks _compute to derive it from the image and grid sizes.
        step = block.getFloat("step", 0.0f);
        offset = block.getFloat("offset", 0.5f);
        variance = block.getFloats("variance");
    });
}

PriorBoxLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> PriorBoxLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<PriorBoxLayer>();
    layer->maxSizes = maxSizes;
    layer->minSizes = minSizes;
    layer->aspectRatios = aspectRatios;
    layer->flip = flip;
    layer->clip = clip;
    layer->step = step;
    layer->offset = offset;
    layer->variance = variance;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
