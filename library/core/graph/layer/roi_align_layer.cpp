/*
 * Pools each region of interest into a fixed grid of cells by averaging or maximising bilinear
 * samples of the feature map. The builder turns the attribute strings into the integer codes that
 * the layer branches on. Compute first checks every region's image index and sample count on the
 * calling thread, then hands regions one by one to computeRoi, in parallel when a thread pool is
 * available. The check and the computation both derive the grid through roiGrid, so they agree on
 * its size. Within a region, sample positions are worked out per axis, then combined either
 * through a table shared by all channels or directly when that table would be too large.
 */
#include "core/graph/layer/roi_align_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string RoiAlignLayer::LAYER_TYPE = "RoiAlign";

namespace {

// The two neighbouring pixels of a sample along one axis and their weights. The indices stay
// inside the axis even when both weights are 0, so callers can read the pixels without testing for
// an outside sample.
struct Sample {
    int lo, hi;
    float wlo, whi;
};

// For an extent of 4, position 2.25 gives pixels 2 and 3 with weights 0.75 and 0.25, and 3.5 gives
// pixel 3 alone with weight 1. Position -0.5 is pulled to pixel 0, while 4.5 or -1.5 gets zero
// weights and adds nothing to an average.
Sample samplePosition(float x, int extent) {
    if (x < -1.0f)
        return {0, 0, 0.0f, 0.0f};
    if (x > float(extent))
        return {extent - 1, extent - 1, 0.0f, 0.0f};
    // The argument order matters for NaN: it passes both tests above, and std::max then returns
    // its first argument, 0, so the conversion to int below never sees a NaN.
    const float xc = std::max(0.0f, x);
    int lo = int(std::floor(xc));
    int hi;
    float f;
    // On or past the last pixel there is no right neighbour, so both indices fall on it and the
    // full weight goes to lo.
    if (lo < extent - 1) {
        hi = lo + 1;
        f = xc - float(lo);
    } else {
        lo = hi = extent - 1;
        f = 0.0f;
    }
    return {lo, hi, 1.0f - f, f};
}

// The largest table of per-sample taps kept for one ROI.
constexpr size_t kMaxTaps = size_t(1) << 16;

// The samples per cell along one axis; 0 where the bin gives no usable
// count (below 1, not finite, or beyond an int).
int gridCount(int samplingRatio, float bin) {
    // A non-zero ratio fixes the count whatever the region's size; 0 asks for about one sample per
    // input pixel, so a bin 2.3 wide gets 3.
    if (samplingRatio != 0)
        return samplingRatio;
    const float g = std::ceil(bin);
    // The negated comparisons also catch NaN, which would pass the plain opposite tests.
    // Converting a float of 2^31 or more to int is undefined, hence the upper bound.
    if (!(g >= 1.0f) || !(g < 2147483648.0f))
        return 0;
    return int(g);
}

// Samples of one output cell above which a ROI is refused: every cell reads
// grid_h x grid_w samples, each four taps of the input.
constexpr int64_t kMaxSamplesPerCell = int64_t(1) << 20;

// Where one ROI's cells lie and how many samples each reads.
struct RoiGrid {
    // Top-left corner and cell size in feature-map pixels, after scaling and the half-pixel shift.
    float x1, y1, binW, binH;
    int gw, gh;
};

// A region from 0 to 8 at scale 0.5 with halfPixel runs from -0.5 to 3.5; two output cells make
// each bin 2 wide, and a sampling ratio of 0 then gives 2 samples per axis. The output sizes must
// not be 0, as they are divisors.
RoiGrid roiGrid(const float* roi, float spatialScale, bool halfPixel, int ow, int oh, int samplingRatio) {
    const float offset = halfPixel ? 0.5f : 0.0f;
    const float x1 = roi[0] * spatialScale - offset, y1 = roi[1] * spatialScale - offset;
    const float x2 = roi[2] * spatialScale - offset, y2 = roi[3] * spatialScale - offset;
    float roiW = x2 - x1, roiH = y2 - y1;
    // Without the half-pixel shift a region spans at least one pixel, so an inverted or zero-width
    // box still gets samples. With the shift its size is kept as it is, and a bin of 0 or less
    // yields a count of 0 when no ratio is set.
    if (!halfPixel) {
        roiW = std::max(1.0f, roiW);
        roiH = std::max(1.0f, roiH);
    }
    const float binW = roiW / float(ow), binH = roiH / float(oh);
    return {x1, y1, binW, binH, gridCount(samplingRatio, binW), gridCount(samplingRatio, binH)};
}

}  // namespace

RoiAlignLayer::~RoiAlignLayer() = default;

std::vector<LayerBase::BlobSpec> RoiAlignLayer::getOutputShapeSpec() {
    const std::string type = getLayerType();
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    const auto& x = getAt(inputs, 0);
    const Shape& rs = getAt(inputs, 1)->getShape();
    const Shape& is = getAt(inputs, 2)->getShape();
    // When the regions or the indices are empty, the rank and column checks are skipped and the
    // output has 0 along its first axis.
    unsigned R = 0;
    if (!rs.isEmpty() && !is.isEmpty()) {
        if (rs.getDim() != 2)
            throw TovraInvalidLayer(name, type, "Unexpected RoI(input[1]) dim.");
        if (is.getDim() != 1)
            throw TovraInvalidLayer(name, type, "Unexpected Indices(input[2]) dim.");
        if (rs.get(-1) != 4)
            throw TovraInvalidLayer(name, type, "Unexpected RoI(input[1]) columns.");
        // Every region needs its own image index, because computeRoi reads both inputs with the
        // same r.
        if (rs.get(-2) != is.get(-1))
            throw TovraInvalidLayer(name, type, "num_rois are mismatch.");
        R = is.get(-1);
    }
    // Five regions on a 256-channel map with 7 x 7 cells give 5 x 256 x 7 x 7.
    return {BlobSpec(Shape(R, x->getShape().get(-3), unsigned(outputHeight), unsigned(outputWidth)),
                     x->getDatatype())};
}

void RoiAlignLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 3 || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input and ", 1, "output blobs, but ",
                                                inputs.size(), " input and ", outputs.size(),
                                                " output blobs specified."));
    if (inputs[0] && !inputs[0]->isFloat())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 0,
                                                "] datatype. Expected is float32|float64|float16|bfloat16, but "
                                                "actual is ",
                                                Util::to_string(inputs[0]->getDatatype()), " ."));
    if (inputs[1] && inputs[0] && inputs[1]->getDatatype() != inputs[0]->getDatatype())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 1, "] datatype. Expected is ",
                                                Util::to_string(inputs[0]->getDatatype()), " but actual is ",
                                                Util::to_string(inputs[1]->getDatatype()), " ."));
    if (inputs[2] && inputs[2]->getDatatype() != Util::Protobufmodel::INT64)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Unexpected input[", 2, "] datatype. Expected is ", "int64",
                                                " but actual is ", Util::to_string(inputs[2]->getDatatype()), " ."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    // Calling getOutputShapeSpec here also repeats its rank, column and count checks on the
    // regions and indices, so they hold before _compute runs.
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Fills the output slab of region r and nothing else, which lets several regions run at once. It
// relies on _compute having checked the image index and the sample count, and repeats neither
// check.
void RoiAlignLayer::computeRoi(const Tensor& x, const Tensor& rois, const Tensor& indices, Tensor& y,
                               unsigned r) const {
    const int W = int(x.shape.get(-1)), H = int(x.shape.get(-2));
    const unsigned C = x.shape.get(-3);
    const int ow = outputWidth, oh = outputHeight;
    const bool halfPixel = coordinateTransformationMode == 0;
    // The cast drops the fraction just as std::trunc does in the range check of _compute, so the
    // value used is the value checked.
    const int b = static_cast<int>(indices[r]);
    const float* roi = rois.data.get() + size_t(r) * rois.shape.getStride(-2);
    const RoiGrid grid = roiGrid(roi, spatialScale, halfPixel, ow, oh, samplingRatio);
    const float x1 = grid.x1, y1 = grid.y1, binW = grid.binW, binH = grid.binH;
    const int gw = grid.gw, gh = grid.gh;
    // The product is formed in 64 bits because two int counts can overflow an int when multiplied.
    const float count = float(int64_t(gh) * gw);
    // Starting value of the running maximum. Under half_pixel it is 0, so negative samples cannot
    // show in a max result; under output_half_pixel the lowest float lets any finite sample
    // replace it.
    const float start = halfPixel ? 0.0f : std::numeric_limits<float>::lowest();
    const unsigned xs0 = x.shape.getStride(-4), xs1 = x.shape.getStride(-3), xs2 = x.shape.getStride(-2);
    const unsigned ys0 = y.shape.getStride(-4), ys1 = y.shape.getStride(-3), ys2 = y.shape.getStride(-2);
    float* out = y.data.get() + size_t(r) * ys0;
    // With no samples the cells still have to be written: averaging gives 0 and max gives its
    // starting value. Returning here also keeps zero or negative counts out of the table sizes
    // below.
    if (gw < 1 || gh < 1) {
        const float empty = mode == 1 ? 0.0f : start;
        for (unsigned c = 0; c < C; ++c)
            for (int ph = 0; ph < oh; ++ph)
                for (int pw = 0; pw < ow; ++pw)
                    out[c * ys1 + ph * ys2 + pw] = empty;
        return;
    }
    // A column position depends only on pw and ix, and a row position only on ph and iy. For 7 x 7
    // cells with 2 x 2 samples this takes 14 entries per axis instead of 196 full positions.
    std::vector<Sample> xt(size_t(ow) * gw), yt(size_t(oh) * gh);
    // Samples sit at the centres of equal slices of a cell. With binW 2, gw 2 and x1 -0.5, cell 1
    // starts at 1.5 and its samples land at 2.0 and 3.0.
    for (int pw = 0; pw < ow; ++pw)
        for (int ix = 0; ix < gw; ++ix)
            xt[size_t(pw) * gw + ix] =
                samplePosition(((float(ix) + 0.5f) * binW) / float(gw) + (float(pw) * binW + x1), W);
    for (int ph = 0; ph < oh; ++ph)
        for (int iy = 0; iy < gh; ++iy)
            yt[size_t(ph) * gh + iy] =
                samplePosition(((float(iy) + 0.5f) * binH) / float(gh) + (float(ph) * binH + y1), H);
    const size_t samples = size_t(gh) * gw;
    // For 7 x 7 cells, a 36 x 36 grid needs 63504 taps and uses the table, while 37 x 37 needs
    // 67081 and takes this slower path. Both must give the same result, so a change to the
    // arithmetic in one belongs in the other as well.
    if (size_t(oh) * ow * samples > kMaxTaps) {
        // Grids too large for a table of every sample: the axis tables alone.
        for (unsigned c = 0; c < C; ++c) {
            const float* plane = x.data.get() + size_t(b) * xs0 + size_t(c) * xs1;
            for (int ph = 0; ph < oh; ++ph)
                for (int pw = 0; pw < ow; ++pw) {
                    float s = 0.0f, m = start;
                    for (int iy = 0; iy < gh; ++iy) {
                        const Sample& sy = yt[size_t(ph) * gh + iy];
                        for (int ix = 0; ix < gw; ++ix) {
                            const Sample& sx = xt[size_t(pw) * gw + ix];
                            const float t1 = (sy.wlo * sx.wlo) * plane[size_t(sy.lo) * xs2 + sx.lo];
                            const float t2 = (sy.wlo * sx.whi) * plane[size_t(sy.lo) * xs2 + sx.hi];
                            const float t3 = (sy.whi * sx.wlo) * plane[size_t(sy.hi) * xs2 + sx.lo];
                            const float t4 = (sy.whi * sx.whi) * plane[size_t(sy.hi) * xs2 + sx.hi];
                            // Averaging adds the four weighted corners into one interpolated
                            // value, whereas max compares them singly. With weights of 0.25 and
                            // pixels 4, 8, 0, 4 the terms are 1, 2, 0, 1: the average path adds 4,
                            // the max path considers 2. The grouping of the sum is fixed because
                            // float addition is not associative.
                            if (mode == 1)
                                s += ((t2 + t1) + t3) + t4;
                            else
                                m = std::max(m, std::max(std::max(t1, t2), std::max(t3, t4)));
                        }
                    }
                    out[c * ys1 + ph * ys2 + pw] = mode == 1 ? (count != 0.0f ? s / count : 0.0f) : m;
                }
        }
        return;
    }
    // The four plane offsets and weight products of every sample of every
    // cell, formed once from the axis tables and shared by all channels; the
    // terms and their order are those of the axis tables.
    struct Tap {
        // Offsets count from the start of a channel plane, without image or channel, which is what
        // makes them reusable for every channel. They go row lo then row hi, column lo before hi
        // in each, and the weights follow the same order. A plane must stay within 32-bit offsets.
        uint32_t o[4];
        float w[4];
    };
    std::vector<Tap> taps(size_t(oh) * ow * samples);
    // Filled strictly in the order cell row, cell column, iy, ix. The channel loop below depends
    // on this, as it finds a cell's taps by stepping forward one block of samples per cell.
    Tap* tap = taps.data();
    for (int ph = 0; ph < oh; ++ph)
        for (int pw = 0; pw < ow; ++pw)
            for (int iy = 0; iy < gh; ++iy) {
                const Sample& sy = yt[size_t(ph) * gh + iy];
                for (int ix = 0; ix < gw; ++ix, ++tap) {
                    const Sample& sx = xt[size_t(pw) * gw + ix];
                    const uint32_t lo = uint32_t(sy.lo) * xs2, hi = uint32_t(sy.hi) * xs2;
                    *tap = {{lo + uint32_t(sx.lo), lo + uint32_t(sx.hi), hi + uint32_t(sx.lo), hi + uint32_t(sx.hi)},
                            {sy.wlo * sx.wlo, sy.wlo * sx.whi, sy.whi * sx.wlo, sy.whi * sx.whi}};
                }
            }
    for (unsigned c = 0; c < C; ++c) {
        const float* plane = x.data.get() + size_t(b) * xs0 + size_t(c) * xs1;
        // Each channel rewinds to the first tap and walks the same table over its own plane.
        const Tap* t = taps.data();
        for (int ph = 0; ph < oh; ++ph)
            for (int pw = 0; pw < ow; ++pw, t += samples) {
                float v;
                if (mode == 1) {
                    float s = 0.0f;
                    for (size_t k = 0; k < samples; ++k) {
                        const Tap& q = t[k];
                        const float t1 = q.w[0] * plane[q.o[0]], t2 = q.w[1] * plane[q.o[1]];
                        const float t3 = q.w[2] * plane[q.o[2]], t4 = q.w[3] * plane[q.o[3]];
                        s += ((t2 + t1) + t3) + t4;
                    }
                    v = count != 0.0f ? s / count : 0.0f;
                } else {
                    // Same single-corner comparison as in the large-grid path, with the region's
                    // starting value.
                    float m = start;
                    for (size_t k = 0; k < samples; ++k) {
                        const Tap& q = t[k];
                        const float t1 = q.w[0] * plane[q.o[0]], t2 = q.w[1] * plane[q.o[1]];
                        const float t3 = q.w[2] * plane[q.o[2]], t4 = q.w[3] * plane[q.o[3]];
                        m = std::max(m, std::max(std::max(t1, t2), std::max(t3, t4)));
                    }
                    v = m;
                }
                out[c * ys1 + ph * ys2 + pw] = v;
            }
    }
}

void RoiAlignLayer::_compute() {
    const auto& xb = getAt(inputs, 0);
    const auto& rb = getAt(inputs, 1);
    const auto& ib = getAt(inputs, 2);
    // Output sizes of 0 must leave here, before roiGrid divides by them.
    if (xb->getShape().isEmpty() || rb->getShape().isEmpty() || ib->getShape().isEmpty() || outputHeight == 0 ||
        outputWidth == 0) {
        getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
        return;
    }
    if (mode != 0 && mode != 1)
        throw TovraInternalLogicError("Unknown mode.");
    const unsigned R = ib->getShape().get(-1);
    // An image index outside the batch would address X outside the tensor.
    const float N = float(xb->getShape().get(-4));
    // Fetched once, before the workers start: the output is allocated on its
    // first writing access, which is not safe from several threads.
    const Tensor& x = xb->toTensor();
    const Tensor& rois = rb->toTensor();
    const Tensor& indices = ib->toTensor();
    Tensor& y = getAt(outputs, 0)->toTensor();
    // All regions are checked before any is computed, so a bad one throws on the calling thread
    // with no output cell written yet.
    for (unsigned r = 0; r < R; ++r) {
        const float b = std::trunc(indices[r]);
        // Written as a negated range so that NaN is refused too. An index of -0.5 truncates to
        // zero and is accepted as image 0.
        if (!(b >= 0.0f && b < N))
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("batch_indices[", r, "] is not in range(0..", unsigned(N), ")."));
        const float* roi = rois.data.get() + size_t(r) * rois.shape.getStride(-2);
        const RoiGrid grid = roiGrid(roi, spatialScale, coordinateTransformationMode == 0, outputWidth,
                                     outputHeight, samplingRatio);
        // A grid below 1 on either axis reads no sample at all.
        const int64_t samples = grid.gw >= 1 && grid.gh >= 1 ? int64_t(grid.gh) * grid.gw : 0;
        // A 1024 x 1024 grid is exactly at the limit and passes; one more row is refused. This
        // bounds the axis tables and the work that a huge region or sampling ratio could ask for.
        if (samples > kMaxSamplesPerCell)
            throw TovraInvalidLayer(name, getLayerType(),
                                    VALIDATE_FORMAT("rois[", r, "] asks for ", samples,
                                                    " sampling points per output, more than ", kMaxSamplesPerCell,
                                                    "."));
    }
    std::shared_ptr<Util::ThreadPool> pool;
    if (auto inst = instance.lock())
        pool = inst->getThreadPool().lock();
    // A single region gains nothing from the pool, since work is divided by region and never
    // within one.
    if (!pool || R <= 1) {
        for (unsigned r = 0; r < R; ++r)
            computeRoi(x, rois, indices, y, r);
        return;
    }
    pool->exec(0, int(R), 1, [&](int begin, int end) {
        for (int r = begin; r < end; ++r)
            computeRoi(x, rois, indices, y, unsigned(r));
    });
}

RoiAlignLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    if (opset < 10 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 10, "-", 19).c_str());
    // Set before the attributes are read so that an explicit mode can replace it. The default
    // differs by opset: models below 16 get no half-pixel shift.
    coordinateTransformationMode = opset >= 16 ? "half_pixel" : "output_half_pixel";
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "mode") {
            mode = attribute.getString("s", mode);
        } else if (attributeName == "coordinate_transformation_mode") {
            // The member is named through this because the lambda captures only this, and a bare
            // opset would mean the constructor's parameter.
            if (this->opset < 16)
                throw TovraLayerInitializeFailed(
                    VALIDATE_FORMAT(attributeName, " is not supported on opset ", this->opset).c_str());
            coordinateTransformationMode = attribute.getString("s", coordinateTransformationMode);
        } else if (attributeName == "output_height") {
            outputHeight = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "output_width") {
            outputWidth = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "sampling_ratio") {
            samplingRatio = readIntAttribute(attribute, attributeName);
        } else if (attributeName == "spatial_scale") {
            spatialScale = attribute.getFloat("f", 1.0f);
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
    // Negative sizes or sample counts give no grid to compute.
    if (outputHeight < 0)
        throw TovraLayerInitializeFailed("attribute 'output_height' must not be negative.");
    if (outputWidth < 0)
        throw TovraLayerInitializeFailed("attribute 'output_width' must not be negative.");
    // Zero stays valid and makes gridCount derive the count from the bin size.
    if (samplingRatio < 0)
        throw TovraLayerInitializeFailed("attribute 'sampling_ratio' must not be negative.");
}

RoiAlignLayer::OnnxBuilder::~OnnxBuilder() = default;

// Mode names are checked only here, so a misspelt one passes the constructor and fails when the
// layer is created.
std::shared_ptr<LayerBase> RoiAlignLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<RoiAlignLayer>();
    if (mode == "avg")
        layer->mode = 1;
    else if (mode == "max")
        layer->mode = 0;
    else
        throw TovraLayerInitializeFailed(("Unknown mode:" + mode).c_str());
    // Code 0 is the one that computeRoi and _compute test for to apply the half-pixel shift; these
    // numbers and those tests must change together.
    if (coordinateTransformationMode == "half_pixel")
        layer->coordinateTransformationMode = 0;
    else if (coordinateTransformationMode == "output_half_pixel")
        layer->coordinateTransformationMode = 1;
    else
        throw TovraLayerInitializeFailed(
            ("Unknown coordinate_transformation_mode:" + coordinateTransformationMode).c_str());
    layer->outputHeight = outputHeight;
    layer->outputWidth = outputWidth;
    layer->samplingRatio = samplingRatio;
    layer->spatialScale = spatialScale;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
