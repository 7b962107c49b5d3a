// Decoders of the detector's network outputs: YOLOv1 grids, YOLOv2 regions,
// YOLOv4 corner boxes, YOLOX rows over three strides and SSD priors.
#include <algorithm>
#include <cmath>
#include <limits>

#include "api/detector.h"
#include "api/image_format.h"

namespace tovra {
namespace task {

using core::NonMaxSuppressionCore;

namespace {

float sigmoid(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// Truncation of a non-negative size; NaN and negative values give 0.
uint32_t truncatedSize(float v) {
    // The negated test also catches NaN, which fails every comparison and would slip past `v <=
    // 0.0f`.
    if (!(v > 0.0f)) return 0;
    // Converting a float of 2^32 or more to uint32_t is undefined in C++, so such sizes saturate
    // before the cast.
    if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// 0 when the network has exactly `expected` outputs, -9 when it has another
// count, or the status of the count query.
int checkOutputCount(TOVRADetector* d, unsigned expected) {
    unsigned count = 0;
    const int s = tovraGetOutputBlobCount(d->network, &count);
    if (s != 0) return s;
    return count == expected ? 0 : -9;
}

// The blob index and shape of an output; a blob without data (-18) has the
// empty shape.
int outputShape(TOVRANetwork* net, unsigned output_index, unsigned& index, _TOVRAShape& shape) {
    // Output positions and blob indices are separate numberings: index is handed back because
    // tovraGetBlobData wants the blob index, while refOutputBlobBuffer takes output_index.
    int s = tovraGetBlobIndexByOutputIndex(net, &index, output_index);
    if (s != 0) return s;
    s = tovraGetBlobShape(net, &shape, index, 1);
    // Turning -18 into success with an empty shape lets both readers stop at their zero-count
    // test, before they ask for data.
    if (s == -18) {
        shape = EmptyTOVRAShape();
    } else if (s != 0) {
        return s;
    }
    return 0;
}

// The picks of the suppression that span a box, as objects of class
// class_of(i).
template <class ClassOf>
void picked_to_object_list(const std::vector<Rect>& rects, const std::vector<float>& scores, ClassOf class_of,
                           std::vector<_TOVRADetectorObject>& objects, float threshold, float iou) {
    const unsigned n = static_cast<unsigned>(rects.size());
    // The picks index the unfiltered rects and scores, so class_of(i) can look up a parallel
    // array. Objects are appended without clearing, which lets a decoder call this once per class;
    // clearing is the decoder's job.
    for (unsigned i : NonMaxSuppressionCore::pick_indices(rects, scores, n, threshold, iou, n, 0)) {
        const Rect& r = rects[i];
        const float w = r.x_max - r.x_min, h = r.y_max - r.y_min;
        // Only a negative extent drops a box; one of zero width or height is kept.
        if (w < 0.0f || h < 0.0f) continue;
        objects.push_back({class_of(i), scores[i], r.x_min, r.y_min, w, h});
    }
}

// The largest of n values, NaN ignored (as the strict comparisons of the
// decoders ignore it); -infinity for none.
float largest(const float* v, uint64_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (uint64_t i = 0; i < n; ++i) m = v[i] > m ? v[i] : m;
    return m;
}

}  // namespace

// The cast on the first factor carries the whole product in 64 bits: 65536 x 65536 x 1 x 1 gives
// 4294967296, which 32-bit arithmetic would wrap to 0.
uint64_t OutputData::count() const { return uint64_t(shape.x) * shape.y * shape.z * shape.w; }

// An output without elements returns 0 and leaves *data untouched, so the caller must start it at
// null, as OutputData does. The shape is already filled in when the buffer call fails.
int ref_result_data(TOVRADetector* d, const float** data, _TOVRAShape& shape, unsigned output_index) {
    TOVRANetwork* net = d->network;
    unsigned index = 0;
    int s = outputShape(net, output_index, index, shape);
    if (s != 0) return s;
    if (uint64_t(shape.x) * shape.y * shape.z * shape.w == 0) return 0;
    float* p = nullptr;
    s = networkCalls().refOutputBlobBuffer(net, &p, nullptr, output_index);
    if (s == 0) *data = p;
    return s;
}

int get_result_data(TOVRADetector* d, std::vector<float>& buffer, _TOVRAShape& shape, unsigned output_index) {
    TOVRANetwork* net = d->network;
    unsigned index = 0;
    const int s = outputShape(net, output_index, index, shape);
    if (s != 0) return s;
    const uint64_t count = uint64_t(shape.x) * shape.y * shape.z * shape.w;
    if (count == 0) return 0;
    // The buffer must have its full size before the call, which is told the size in bytes: 13 x 13
    // x 125 x 1 is 21125 floats, or 84500 bytes.
    buffer.resize(count, 0.0f);
    return tovraGetBlobData(net, buffer.data(), static_cast<unsigned>(count * sizeof(float)), index);
}

// After a copy, out.data points into out.buffer. A copied OutputData would therefore still point
// at the original's storage, so the decoders keep theirs as locals and pass them by reference.
int fetch_output(TOVRADetector* d, OutputData& out, unsigned output_index) {
    int s = ref_result_data(d, &out.data, out.shape, output_index);
    // Only -7 leads to the copy; any other failure of the in-place access goes back to the caller
    // as it is.
    if (s == -7) {
        s = get_result_data(d, out.buffer, out.shape, output_index);
        if (s == 0) out.data = out.buffer.data();
    }
    if (s != 0) return s;
    // A shape with a zero size among non-zero ones holds no data to index.
    if (out.count() == 0 || out.data == nullptr) {
        // Decoders take their loop bounds from the shape, so zeroing all of it keeps them from
        // indexing the null data. A 4 x 0 x 1 x 1 output thus also loses its 4, which
        // yolov4_postprocess then answers with -9.
        out.shape = EmptyTOVRAShape();
        out.data = nullptr;
    }
    return 0;
}

void boxes_to_object_list(const std::vector<Rect>& rects, const std::vector<float>& scores, unsigned class_index,
                          std::vector<_TOVRADetectorObject>& objects, float threshold, float iou) {
    picked_to_object_list(
        rects, scores, [class_index](unsigned) { return class_index; }, objects, threshold, iou);
}

// classes runs parallel to rects. The suppression sees all boxes in one call and is not given
// their classes, so boxes of different classes compete, unlike in the per-class calls of the
// YOLOv1 and SSD decoders.
void boxes_to_object_list(const std::vector<Rect>& rects, const std::vector<float>& scores,
                          const std::vector<uint32_t>& classes, std::vector<_TOVRADetectorObject>& objects,
                          float threshold, float iou) {
    picked_to_object_list(
        rects, scores, [&classes](unsigned i) { return classes[i]; }, objects, threshold, iou);
}

void sort_object_list(std::vector<_TOVRADetectorObject>& objects) {
    // NaN scores go last, so that the order stays a strict weak one.
    auto key = [](float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; };
    // std::sort is not stable, so objects with equal scores may end up in any order.
    std::sort(objects.begin(), objects.end(), [&](const _TOVRADetectorObject& a, const _TOVRADetectorObject& b) {
        return key(a.prob) > key(b.prob);
    });
}

// The data holds three blocks: C class values per cell, then 2 confidences per cell, then 2 boxes
// of 4 values per cell, hence C + 10 values a cell. With 1470 values and C = 20, 1470 / 30 = 49
// cells, so S = 7; confidences start at 980 and boxes at 1078.
void yolov1_postprocess(std::vector<_TOVRADetectorObject>& objects, const float* data, _TOVRAShape shape,
                        int category_count, float threshold, float iou) {
    // yolo_postprocess passes its unsigned count as an int; going through uint32_t restores a
    // count above 2147483647 instead of sign-extending it.
    const uint64_t C = static_cast<uint32_t>(category_count);
    const uint64_t n = uint64_t(shape.x) * shape.y * shape.z * shape.w;
    // In 64 bits: a category count near 2^32 must not wrap to a small divisor.
    const uint64_t S = static_cast<uint64_t>(std::sqrt(static_cast<double>(n / (C + 10))));
    const uint64_t cells = S * S;
    const float r = 1.0f / static_cast<float>(S);
    const float* confidence = data + cells * C;
    const float* boxes = confidence + cells * 2;
    std::vector<Rect> rects;
    rects.reserve(cells * 2);
    for (uint64_t row = 0; row < S; ++row)
        for (uint64_t column = 0; column < S; ++column) {
            // Row-major order makes box b of cell k land at rects[k * 2 + b], the index the scores
            // use below. With S = 7, row 2, column 3 is cell 17, whose values start at 136 and
            // whose rects are 34 and 35.
            const float* cell = boxes + (row * S + column) * 8;
            for (int b = 0; b < 2; ++b) {
                const float* v = cell + 4 * b;
                // Centres are offsets within the cell, sizes are square roots of fractions of the
                // image. With S = 7, an offset of 0.5 in column 3 gives 3.5 / 7 = 0.5, and a size
                // value of 0.5 gives 0.25.
                rects.push_back(NonMaxSuppressionCore::create_rect_centor_size(
                    (v[0] + static_cast<float>(column)) * r, (v[1] + static_cast<float>(row)) * r, v[2] * v[2],
                    v[3] * v[3]));
            }
        }
    objects.clear();
    std::vector<float> scores(cells * 2);
    // Without cells there is nothing to score, and the guard avoids looping over a possibly huge
    // C.
    for (uint64_t c = 0; c < (cells == 0 ? 0 : C); ++c) {
        for (uint64_t k = 0; k < cells; ++k)
            for (int b = 0; b < 2; ++b) scores[k * 2 + b] = confidence[k * 2 + b] * data[k * C + c];
        boxes_to_object_list(rects, scores, static_cast<unsigned>(c), objects, threshold, iou);
    }
    // Each class was appended in turn, so only this sort orders the objects across classes.
    sort_object_list(objects);
}

int yolo_postprocess(TOVRADetector* d, float threshold, float iou) {
    OutputData out;
    int s = fetch_output(d, out, 0);
    if (s != 0) return s;
    // Every algorithm value other than YOLOV2 is decoded as a YOLOv1 grid.
    if (d->algorithm != TOVRA_DETECTOR_ALGORITHM_YOLOV2) {
        yolov1_postprocess(d->objects, out.data, out.shape, static_cast<int>(d->categoryCount), threshold, iou);
        return 0;
    }
    // Each anchor owns C + 5 channels: with C = 20, 125 channels give 125 / 25 = 5 anchors. The
    // division rounds down, so surplus channels short of another anchor are accepted.
    const uint64_t C = d->categoryCount, A = d->anchorCount;
    // No anchors matches no channel count, however large C is.
    if (A == 0 || out.shape.z / (C + 5) != A) return -10;
    const uint64_t W = out.shape.x, H = out.shape.y, P = W * H;
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    // Clearing comes after the checks, so a call that returns an error leaves the earlier objects
    // in place.
    d->objects.clear();
    std::vector<float> probs(C);
    std::vector<Rect> rects;
    std::vector<float> scores;
    std::vector<uint32_t> classes;
    for (uint64_t a = 0; a < A; ++a)
        for (uint64_t i = 0; i < W; ++i)
            for (uint64_t j = 0; j < H; ++j) {
                // Channels are stored as whole planes, so the values of one cell lie P apart. On a
                // 13 x 13 grid with C = 20, anchor 1 at i = 3, j = 2 starts at 25 * 169 + 2 * 13 +
                // 3 = 4254.
                const float* v = out.data + a * (C + 5) * P + j * W + i;
                // Softmax over the classes. Subtracting m cancels out in the division but keeps
                // every exponent at or below 0: for 100 and 98, exp(100) would overflow a float,
                // while exp(0) and exp(-2) give about 0.88 and 0.12.
                float m = 0.0f;
                for (uint64_t c = 0; c < C; ++c) m = std::max(m, v[(5 + c) * P]);
                float sum = 0.0f;
                for (uint64_t c = 0; c < C; ++c) {
                    probs[c] = std::exp(v[(5 + c) * P] - m);
                    sum += probs[c];
                }
                for (uint64_t c = 0; c < C; ++c) probs[c] /= sum;
                const float cx = (sigmoid(v[0]) + static_cast<float>(i)) / fw;
                const float cy = (static_cast<float>(j) + sigmoid(v[P])) / fh;
                // Anchors are in grid cells, so dividing by the grid size gives a fraction of the
                // image: a raw 0 with anchor width 3.25 on 13 columns gives 0.25. The anchors
                // vector must hold anchorCount pairs.
                const float bw = std::exp(v[2 * P]) * d->anchors[2 * a] / fw;
                const float bh = std::exp(v[3 * P]) * d->anchors[2 * a + 1] / fh;
                const float objectness = sigmoid(v[4 * P]);
                for (uint64_t c = 0; c < C; ++c) {
                    const float score = probs[c] * objectness;
                    // One anchor and cell can yield several candidates with the same box, one for
                    // each class above the threshold.
                    if (score > threshold) {
                        rects.push_back(NonMaxSuppressionCore::create_rect_centor_size(cx, cy, bw, bh));
                        scores.push_back(score);
                        classes.push_back(static_cast<uint32_t>(c));
                    }
                }
            }
    boxes_to_object_list(rects, scores, classes, d->objects, threshold, iou);
    return 0;
}

int yolov4_postprocess(TOVRADetector* d, float threshold, float iou, unsigned width, unsigned height) {
    int s = checkOutputCount(d, 2);
    if (s != 0) return s;
    OutputData boxes, scores;
    if ((s = fetch_output(d, boxes, 0)) != 0) return s;
    if ((s = fetch_output(d, scores, 1)) != 0) return s;
    if (boxes.shape.x != 4 || boxes.shape.z != scores.shape.y) return -9;
    const uint64_t N = scores.shape.y, C = scores.shape.x;
    const float iw = static_cast<float>(d->inputWidth), ih = static_cast<float>(d->inputHeight);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // The smaller ratio is the scale at which the image fits the network input; the other axis has
    // bars, which the mapping below removes.
    const float qw = iw / W, qh = ih / H;
    float sx = 1.0f, ox = 0.0f, sy = 1.0f, oy = 0.0f;
    if (qh <= qw) {
        const uint32_t nw = truncatedSize(qh * W);
        sx = iw / static_cast<float>(nw);
        ox = -static_cast<float>((d->inputWidth - nw) >> 1) / static_cast<float>(nw);
    } else {
        // For an 832 x 416 image in a 416 x 416 input, qw = 0.5 and nh = 208, so sy = 2 and oy =
        // -104 / 208 = -0.5. Box heights 0.25 and 0.75, the edges of the picture, map to 0 and 1;
        // x stays as it is.
        const uint32_t nh = truncatedSize(qw * H);
        sy = ih / static_cast<float>(nh);
        oy = -static_cast<float>((d->inputHeight - nh) >> 1) / static_cast<float>(nh);
    }
    d->objects.clear();
    std::vector<Rect> rects;
    std::vector<float> best;
    std::vector<uint32_t> classes;
    for (uint64_t i = 0; i < N; ++i) {
        const float* row = scores.data + i * C;
        // The best score is the largest one, or 0: rows below the threshold
        // are passed over without looking for their class.
        if (!(std::max(0.0f, largest(row, C)) >= threshold)) continue;
        float score = 0.0f;
        uint32_t category = 0;
        // The strict comparison gives ties to the lowest class. At a threshold of 0, a row without
        // a positive score passes as category 0 with score 0.
        for (uint64_t c = 0; c < C; ++c)
            if (row[c] > score) {
                score = row[c];
                category = static_cast<uint32_t>(c);
            }
        if (!(score >= threshold)) continue;
        const float* b = boxes.data + 4 * i;
        rects.push_back(NonMaxSuppressionCore::create_rect_start_end(b[0] * sx + ox, b[1] * sy + oy, b[2] * sx + ox,
                                                                     b[3] * sy + oy));
        best.push_back(score);
        classes.push_back(category);
    }
    boxes_to_object_list(rects, best, classes, d->objects, threshold, iou);
    return 0;
}

int yolox_postprocess(TOVRADetector* d, float threshold, float iou, unsigned width, unsigned height) {
    int s = checkOutputCount(d, 1);
    if (s != 0) return s;
    OutputData out;
    if ((s = fetch_output(d, out, 0)) != 0) return s;
    const uint64_t C = d->categoryCount;
    // A row is two centre offsets, two log sizes, the objectness and C class scores. An empty
    // output has x = 0 and ends here with -9.
    if (out.shape.x != C + 5) return -9;
    const uint32_t iw = d->inputWidth, ih = d->inputHeight;
    // The stride-32 grid must have at least one column.
    if ((iw >> 5) == 0) return -9;
    const uint64_t N = out.shape.y;
    d->objects.clear();
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // No offset is undone afterwards, so the decoding takes the scaled image to start at the
    // input's top-left corner.
    const float scale = std::min(static_cast<float>(iw) / W, static_cast<float>(ih) / H);
    // Rows come grid by grid, stride 8, then 16, then 32, and these are the first indices of the
    // second and third grids. A 416 x 416 input gives 2704 and 2704 + 676 = 3380.
    const uint32_t cells8 = ((iw >> 3) * ih) >> 3;
    const uint32_t cells16 = cells8 + (((iw >> 4) * ih) >> 4);
    std::vector<Rect> rects;
    std::vector<float> best;
    std::vector<uint32_t> classes;
    for (uint64_t i = 0; i < N; ++i) {
        const float* r = out.data + i * (C + 5);
        // Scaling by a non-negative objectness keeps the order of the class
        // scores, so the best product is the largest score times it.
        if (r[4] >= 0.0f && std::max(0.0f, largest(r + 5, C) * r[4]) <= threshold) continue;
        float score = 0.0f;
        uint32_t category = 0;
        // A negative objectness also arrives here, since it reverses the order of the scores: -0.5
        // times a class score of -0.8 still makes 0.4.
        for (uint64_t c = 0; c < C; ++c) {
            const float v = r[5 + c] * r[4];
            if (v > score) {
                score = v;
                category = static_cast<uint32_t>(c);
            }
        }
        if (!(score > threshold)) continue;
        uint64_t cell = i, columns = iw >> 3;
        float stride = 8.0f;
        // The last grid is tested first because its indices also satisfy i >= cells8. For a 416 x
        // 416 input, row 3000 is cell 296 of the stride-16 grid: 26 columns, so column 10, row 11.
        if (i >= cells16) {
            cell = i - cells16;
            columns = iw >> 5;
            stride = 32.0f;
        } else if (i >= cells8) {
            cell = i - cells8;
            columns = iw >> 4;
            stride = 16.0f;
        }
        const float gx = static_cast<float>(cell % columns), gy = static_cast<float>(cell / columns);
        const float cx = (gx + r[0]) * stride / scale / W;
        const float cy = (gy + r[1]) * stride / scale / H;
        // One image pixel is added after undoing the scale: a raw 0 at stride 16 and scale 0.5
        // gives 32 + 1 = 33 pixels, then divided by the image width.
        const float bw = (std::exp(r[2]) * stride / scale + 1.0f) / W;
        const float bh = (std::exp(r[3]) * stride / scale + 1.0f) / H;
        rects.push_back(NonMaxSuppressionCore::create_rect_start_end(cx - 0.5f * bw, cy - 0.5f * bh, cx + 0.5f * bw,
                                                                     cy + 0.5f * bh));
        best.push_back(score);
        classes.push_back(category);
    }
    boxes_to_object_list(rects, best, classes, d->objects, threshold, iou);
    return 0;
}

int ssd_postprocess(TOVRADetector* d, float threshold, float iou) {
    int s = checkOutputCount(d, 2);
    if (s != 0) return s;
    OutputData scores, boxes;
    if ((s = fetch_output(d, scores, 0)) != 0) return s;
    if ((s = fetch_output(d, boxes, 1)) != 0) return s;
    if (boxes.shape.y != scores.shape.y) return -9;
    // Four corner values per prior.
    if (boxes.shape.y != 0 && boxes.shape.x < 4) return -9;
    // Rows of boxes may be wider than four values; the stride steps over the rest. Two empty
    // outputs pass the checks and give no objects.
    const uint64_t N = scores.shape.y, C = scores.shape.x, stride = boxes.shape.x;
    d->objects.clear();
    std::vector<Rect> rects(N);
    for (uint64_t i = 0; i < N; ++i) {
        const float* p = boxes.data + i * stride;
        rects[i] = NonMaxSuppressionCore::create_rect_start_end(p[0], p[1], p[2], p[3]);
    }
    std::vector<float> list(N);
    // Column 0 yields no objects and the others shift down by one, so 21 columns are reported as
    // classes 0 to 19. The rects are the same for every class; only the scores are gathered anew.
    for (uint64_t c = 1; c < C; ++c) {
        for (uint64_t k = 0; k < N; ++k) list[k] = scores.data[k * C + c];
        boxes_to_object_list(rects, list, static_cast<unsigned>(c - 1), d->objects, threshold, iou);
    }
    sort_object_list(d->objects);
    return 0;
}

}  // namespace task
}  // namespace tovra
