// The object detector task: runs a network on one image and keeps the
// objects its decoder finds, as fractions of the source image.
#include <cstring>
#include <new>
#include <vector>

#include "api/detector.h"
#include "api/graph_access.h"
#include "api/image_format.h"
#include "core/graph/graph.h"

using tovra::Util::Exceptions::TovraInvalidArgment;
using tovra::Util::Exceptions::TovraInvalidVersion;

namespace {

using namespace tovra::task;

// Layers whose names match this prefix are pinned to the CPU by prepareEvaluation.
constexpr const char* kEvaluationLayerPrefix = "TFNodes/yolo_evaluation_layer";

// The accepted codes are a run up to YOLOX plus SSD, which is tested on its own.
bool validAlgorithm(unsigned algorithm) {
    return algorithm <= TOVRA_DETECTOR_ALGORITHM_YOLOX || algorithm == TOVRA_DETECTOR_ALGORITHM_SSD;
}

_TOVRAShape shapeOf(unsigned x, unsigned y, unsigned z, unsigned w, unsigned dim) {
    _TOVRAShape s = tovra::EmptyTOVRAShape();
    s.x = x;
    s.y = y;
    s.z = z;
    s.w = w;
    s.dim = dim;
    return s;
}

// The input image of the network: in its storage, or in a zeroed local buffer
// that is copied in afterwards when the storage cannot be referenced.
struct InputBuffer {
    // Points either into the network's storage or into local; converters write through it without
    // knowing which.
    float* data = nullptr;
    std::vector<float> local;

    // count matters only for the fallback. After -7 the call still succeeds, with data on the
    // local buffer; other failures are passed on.
    int open(TOVRANetwork* net, size_t count) {
        const int s = networkCalls().refInputBlobBuffer(net, &data, nullptr, 0);
        if (s == -7) {
            local.assign(count, 0.0f);
            data = local.data();
            return 0;
        }
        return s;
    }
    int commit(TOVRANetwork* net) {
        // An empty local buffer means the image was written straight into the network, so there is
        // nothing to copy. Call this after the conversion and before the network runs.
        if (local.empty()) return 0;
        unsigned index = 0;
        const int s = tovraGetBlobIndexByInputIndex(net, &index, 0);
        if (s != 0) return s;
        return tovraSetInputBlobData(net, local.data(), static_cast<unsigned>(local.size() * sizeof(float)), index);
    }
};

int setInputValue(TOVRANetwork* net, unsigned input, const _TOVRAShape& shape, const float* values, unsigned count) {
    unsigned index = 0;
    int s = tovraGetBlobIndexByInputIndex(net, &index, input);
    if (s != 0) return s;
    // The shape is set before the values, so that the data arrives at an input already sized for
    // it. count is in floats: 2 values are passed as 8 bytes.
    if ((s = tovraSetInputBlobShape(net, &shape, index, 1)) != 0) return s;
    return tovraSetInputBlobData(net, values, count * static_cast<unsigned>(sizeof(float)), index);
}

// Counts, the CPU pin and the image input's shape of an in-model suppression
// network; inputCount receives the number of inputs.
int prepareEvaluation(TOVRADetector* d, unsigned& inputCount) {
    TOVRANetwork* net = d->network;
    int s = tovraGetInputBlobCount(net, &inputCount);
    if (s != 0) return s;
    // Input 0 is the image and input 1 its size, so fewer than two cannot work. The three outputs
    // required below are the boxes, scores and selected rows that decodeEvaluation reads.
    if (inputCount < 2) return -9;
    unsigned outputs = 0;
    if ((s = tovraGetOutputBlobCount(net, &outputs)) != 0) return s;
    if (outputs != 3) return -9;
    // Repeated on each compute until one succeeds, as the flag is cleared only then.
    if (d->flags & kCpuPinPending) tovraSetForceCpuExcecutionLayersFwdMatching(net, kEvaluationLayerPrefix);
    unsigned index = 0;
    if ((s = tovraGetBlobIndexByInputIndex(net, &index, 0)) != 0) return s;
    // The size comes from tovraDetectorSetInputShape and is set again on each compute, for one
    // image of three channels.
    const _TOVRAShape image = shapeOf(d->inputWidth, d->inputHeight, 3, 1, 4);
    return tovraSetInputBlobShape(net, &image, index, 1);
}

// The image size (height, then width) and, with four inputs, the thresholds.
int setEvaluationValues(TOVRADetector* d, unsigned inputCount, unsigned width, unsigned height, float threshold,
                        float iou) {
    TOVRANetwork* net = d->network;
    // Height goes first: a 1920x1080 source is passed as 1080, 1920.
    const float size[2] = {static_cast<float>(height), static_cast<float>(width)};
    int s = setInputValue(net, 1, shapeOf(2, 1, 1, 1, 2), size, 2);
    // With two or three inputs the caller's thresholds are not passed to the network. With four,
    // input 2 takes the overlap limit and input 3 the score threshold, the reverse of this
    // function's parameter order.
    if (s != 0 || inputCount < 4) return s;
    const _TOVRAShape one = shapeOf(1, 1, 1, 1, 1);
    if ((s = setInputValue(net, 2, one, &iou, 1)) != 0) return s;
    return setInputValue(net, 3, one, &threshold, 1);
}

// Boxes (y1, x1, y2, x2 in source pixels), scores [batch][class][box] and
// the selected (batch, class, box) rows, every row checked against the two
// before the object list is touched.
int decodeEvaluation(TOVRADetector* d, unsigned width, unsigned height) {
    OutputData boxes, scores, selected;
    int s;
    if ((s = fetch_output(d, boxes, 0)) != 0) return s;
    if ((s = fetch_output(d, scores, 1)) != 0) return s;
    if ((s = fetch_output(d, selected, 2)) != 0) return s;
    // The two outputs must agree on the batch, z in both, and on the number of boxes, which is y
    // in boxes but x in scores.
    if (boxes.shape.z != scores.shape.z || boxes.shape.y != scores.shape.x) return -9;
    const uint64_t M = selected.shape.y;
    const uint64_t rowStride = selected.shape.x;
    // Without selected rows the row and box widths do not matter, and the result is an empty list.
    // Otherwise a row needs 3 values and a box 4.
    if (M != 0 && (rowStride < 3 || boxes.shape.x < 4)) return -9;
    // The values are floats that get truncated to indexes later. With a limit of 80, 79.5 passes
    // and becomes 79, while 80, -1 and NaN fail; NaN does because both comparisons are false for
    // it.
    auto inside = [](float v, uint32_t limit) { return v > -1.0f && v < static_cast<float>(limit); };
    for (uint64_t r = 0; r < M; ++r) {
        const float* row = selected.data + r * rowStride;
        if (!inside(row[0], scores.shape.z) || !inside(row[1], scores.shape.y) || !inside(row[2], scores.shape.x))
            return -9;
    }
    d->objects.resize(M);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    for (uint64_t r = 0; r < M; ++r) {
        const float* row = selected.data + r * rowStride;
        const uint64_t b = static_cast<uint32_t>(row[0]), c = static_cast<uint32_t>(row[1]),
                       k = static_cast<uint32_t>(row[2]);
        // Boxes are stored row after row within a batch: with a row width of 4, box 5 of batch 0
        // starts at float 20.
        const float* box = boxes.data + (b * boxes.shape.y + k) * boxes.shape.x;
        _TOVRADetectorObject& o = d->objects[r];
        o.category = static_cast<uint32_t>(c);
        // Scores run over boxes first, then classes, then batches: with 100 boxes, class 2 and box
        // 7 of batch 0 are at (0 + 2)*100 + 7 = 207.
        o.prob = scores.data[(b * scores.shape.y + c) * scores.shape.x + k];
        // Corners in y, x order become a left, top, width and height as fractions. For a 1920x1080
        // source, the box 108, 192, 540, 960 gives x 0.1, y 0.1, w 0.4 and h 0.4.
        o.x = box[1] / W;
        o.y = box[0] / H;
        o.w = (box[3] - box[1]) / W;
        o.h = (box[2] - box[0]) / H;
    }
    return 0;
}

// A failed update whose boxes output still has elements: the evaluation
// layers found nothing to select.
bool failedOnEmptySelection(TOVRANetwork* net) {
    unsigned index = 0;
    tovraGetBlobIndexByOutputIndex(net, &index, 0);
    // An index still at 0 is taken as no usable output, and the update's own error is then
    // reported.
    if (index == 0) return false;
    _TOVRAShape shape = tovra::EmptyTOVRAShape();
    if (tovraGetBlobShape(net, &shape, index, 1) != 0) return false;
    // Multiplied in 64 bits, since a 32-bit product could wrap to 0 and look like an empty output:
    // 65536 * 65536 does.
    return uint64_t(shape.x) * shape.y * shape.z * shape.w != 0;
}

// The compute for networks that do their own suppression. The network gets the image, the image
// size and perhaps the thresholds, and its selected rows are decoded directly. The order matters:
// prepareEvaluation sets the input shape before the buffer is opened, and all inputs are in place
// before the update.
int computeEvaluation(TOVRADetector* d, const void* src, unsigned stride, unsigned width, unsigned height,
                      unsigned format, float threshold, float iou) {
    TOVRANetwork* net = d->network;
    unsigned inputCount = 0;
    int s = prepareEvaluation(d, inputCount);
    if (s != 0) return s;
    const unsigned x = d->inputWidth, y = d->inputHeight, z = 3;
    InputBuffer buffer;
    if ((s = buffer.open(net, size_t(x) * y * z)) != 0) return s;
    s = tovra::letterbox_convert(buffer.data, static_cast<int>(x), static_cast<int>(y), static_cast<int>(z), src,
                                 static_cast<int>(stride), width, height, format, d->format, d->channel, d->range,
                                 true);
    if (s != 0) return s;
    if ((s = buffer.commit(net)) != 0) return s;
    if ((s = setEvaluationValues(d, inputCount, width, height, threshold, iou)) != 0) return s;
    s = tovraUpdate(net);
    if (s != 0) {
        // An update that failed for lack of anything to select counts as a run with no objects;
        // other failures return their status.
        if (!failedOnEmptySelection(net)) return s;
        // Set by hand because the update did not succeed; without it tovraDetectorGetObjectCount
        // would return -7 instead of a count of 0.
        net->predicted = true;
        d->objects.clear();
        d->flags &= ~kCpuPinPending;
        return 0;
    }
    if ((s = decodeEvaluation(d, width, height)) != 0) return s;
    // Cleared after decoding has succeeded, so a failed compute asks for the CPU pin again next
    // time.
    d->flags &= ~kCpuPinPending;
    return 0;
}

// Steps shared by both computes of the other algorithms: the input shape,
// settled or resized as the algorithm allows, and checked for one
// three-channel image.
int settleInputShape(TOVRADetector* d, _TOVRAShape& shape) {
    TOVRANetwork* net = d->network;
    shape = tovra::EmptyTOVRAShape();
    int s = tovraGetInputShape(net, &shape, 1);
    // For YOLOv4 a status of -18 is not final: the batch is set to 1 and the shape is given back
    // to the network, whose answer replaces the status.
    if (s == -18 && d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV4) {
        shape.w = 1;
        s = networkCalls().setInputShape(net, &shape, 1);
    } else if (d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOX && d->inputShapeSet &&
               (shape.x != d->inputWidth || shape.y != d->inputHeight)) {
        // YOLOX is resized when the caller has chosen a size and the network has another one. A
        // network that already matches is not reshaped.
        shape.x = d->inputWidth;
        shape.y = d->inputHeight;
        s = networkCalls().setInputShape(net, &shape, 1);
    }
    if (s != 0) return s;
    // z is the channel count here, so the image input must have its channels before rows and
    // columns.
    if (shape.w != 1 || shape.z != 3) return -9;
    return 0;
}

int decode(TOVRADetector* d, const _TOVRAShape& shape, unsigned width, unsigned height, float threshold, float iou) {
    int s;
    switch (d->algorithm) {
    case TOVRA_DETECTOR_ALGORITHM_YOLOV4:
    case TOVRA_DETECTOR_ALGORITHM_YOLOX:
        // The postprocess functions receive the detector and not the shape, so the size the
        // network really ran with is stored there for them. For YOLOX without a chosen size this
        // is the network's own.
        d->inputWidth = shape.x;
        d->inputHeight = shape.y;
        s = d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV4 ? yolov4_postprocess(d, threshold, iou, width, height)
                                                            : yolox_postprocess(d, threshold, iou, width, height);
        break;
    case TOVRA_DETECTOR_ALGORITHM_SSD:
        // SSD and the default branch work without the source size, unlike the two above, whose
        // input was letterboxed by compute.
        s = ssd_postprocess(d, threshold, iou);
        break;
    default:
        // Takes the remaining accepted algorithms. YOLOv3 does not come here, as both computes
        // send it to the evaluation path before calling decode.
        s = yolo_postprocess(d, threshold, iou);
        break;
    }
    if (s != 0) return s;
    d->flags &= ~kCpuPinPending;
    return 0;
}

int compute(TOVRADetector* d, const void* src, unsigned stride, unsigned width, unsigned height, unsigned format,
            float threshold, float iou) {
    // An unknown pixel format is stopped before the network's input shape is touched.
    tovra::ImageFormat::assert_check(format);
    if (d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV3)
        return computeEvaluation(d, src, stride, width, height, format, threshold, iou);
    TOVRANetwork* net = d->network;
    _TOVRAShape shape;
    int s = settleInputShape(d, shape);
    if (s != 0) return s;
    InputBuffer buffer;
    // Opened after the shape is settled, because a resize changes how many elements the buffer
    // must hold.
    if ((s = buffer.open(net, size_t(shape.x) * shape.y * shape.z * shape.w)) != 0) return s;
    const int istride = static_cast<int>(stride);
    // YOLOv4 and YOLOX go through the letterbox conversion, and decode later gives their
    // postprocess the source size; the rest use the plain conversion.
    if (d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV4 || d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOX)
        s = tovra::letterbox_convert(buffer.data, static_cast<int>(shape.x), static_cast<int>(shape.y),
                                     static_cast<int>(shape.z), src, istride, width, height, format, d->format,
                                     d->channel, d->range, d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV4);
    else
        s = tovra::convert(buffer.data, shape, src, istride, width, height, format, d->format, d->channel, d->range);
    if (s != 0) return s;
    // Does nothing when the image was converted straight into the network's storage.
    if ((s = buffer.commit(net)) != 0) return s;
    if ((s = tovraUpdate(net)) != 0) return s;
    return decode(d, shape, width, height, threshold, iou);
}

// The same two paths as compute, but the image comes from a graphics resource: there is no input
// buffer and no conversion, and width and height serve only to scale the results or to fill the
// image size input.
int computeInterop(TOVRADetector* d, TOVRAGraphicsInteropDesc* src, unsigned width, unsigned height, float threshold,
                   float iou) {
    TOVRANetwork* net = d->network;
    int s;
    if (d->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV3) {
        unsigned inputCount = 0;
        if ((s = prepareEvaluation(d, inputCount)) != 0) return s;
        if ((s = setEvaluationValues(d, inputCount, width, height, threshold, iou)) != 0) return s;
        tovra::capi::requireGraph(net).inferWithGraphicsInterop(src, net->interopInputIndex);
        // This path does not go through tovraUpdate, so the flag that the result queries test is
        // set here, once the inference has returned without throwing.
        net->predicted = true;
        if ((s = decodeEvaluation(d, width, height)) != 0) return s;
        d->flags &= ~kCpuPinPending;
        return 0;
    }
    _TOVRAShape shape;
    if ((s = settleInputShape(d, shape)) != 0) return s;
    tovra::capi::requireGraph(net).inferWithGraphicsInterop(src, net->interopInputIndex);
    net->predicted = true;
    return decode(d, shape, width, height, threshold, iou);
}

bool usable(TOVRADetector* d) {
    // The tests run left to right, so the network's tag is read only after its pointer is known
    // not to be null.
    return d->kind == kDetectorTag && d->network != nullptr && d->network->kind == kNetworkTag;
}

}  // namespace

extern "C" {

TOVRA_API int tovraCreateDetector(TOVRADetector** detector, TOVRANetwork* net, unsigned int format,
                                  unsigned int channel, unsigned int range, unsigned int algorithm,
                                  unsigned int category_count, unsigned int flags) {
    if (detector == nullptr || net == nullptr) return -1;
    *detector = nullptr;
    return guardedTask([&]() -> int {
        checkImageCodes(format, channel, range);
        // All codes are checked before the allocation, so a refusal leaks nothing and leaves the
        // caller's pointer null.
        if (!validAlgorithm(algorithm)) throw TovraInvalidArgment("Invalid algorithm.");
        if (flags != TOVRA_DETECTOR_FLAG_NORMAL) throw TovraInvalidArgment("Invalid detector flag.");
        auto* d = new TOVRADetector;
        d->network = net;
        d->format = format;
        d->channel = channel;
        d->range = range;
        d->algorithm = algorithm;
        d->categoryCount = category_count;
        // The pin starts as pending, which makes the first YOLOv3 compute request it.
        d->flags = flags | kCpuPinPending;
        *detector = d;
        return 0;
    });
}

TOVRA_API void tovraDestroyDetector(TOVRADetector* detector) {
    // Null and handles with another tag are ignored; the network belongs to the caller and stays.
    if (detector == nullptr || detector->kind != kDetectorTag) return;
    delete detector;
}

TOVRA_API int tovraDetectorSetInputShape(TOVRADetector* detector, unsigned int width, unsigned int height) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (detector->algorithm == TOVRA_DETECTOR_ALGORITHM_YOLOV3) {
        // YOLOv3 sizes must be multiples of 32: 416 is 13 * 32 and passes, 420 does not. YOLOX
        // sizes are not restricted here, and the other algorithms return -7.
        if (width % 32 != 0 || height % 32 != 0) return -1;
    } else if (detector->algorithm != TOVRA_DETECTOR_ALGORITHM_YOLOX) {
        return -7;
    }
    // The size is only stored. It reaches the network at the next compute, through
    // prepareEvaluation for YOLOv3 and settleInputShape for YOLOX, which also looks at
    // inputShapeSet.
    detector->inputWidth = width;
    detector->inputHeight = height;
    detector->inputShapeSet = true;
    return 0;
}

TOVRA_API int tovraDetectorSetAnchors(TOVRADetector* detector, const float* anchors, unsigned int anchor_count) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (anchors == nullptr) return -1;
    return guardedTask([&]() -> int {
        // An anchor is a pair of floats, so 6 anchors read 12. They are copied, and the caller may
        // free its array afterwards. The cast widens before doubling, which keeps a large count
        // from wrapping.
        detector->anchors.assign(anchors, anchors + 2 * size_t(anchor_count));
        detector->anchorCount = anchor_count;
        return 0;
    });
}

TOVRA_API int tovraDetectorCompute(TOVRADetector* detector, const void* src, unsigned int stride, unsigned int width,
                                   unsigned int height, unsigned int format, float threshold, float iou) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (src == nullptr || !usable(detector) || stride == 0 || width == 0 || height == 0) return -1;
    // Exceptions from the checks and the network are left to guardedTask, so the functions above
    // may throw as well as return a status.
    return guardedTask([&]() -> int { return compute(detector, src, stride, width, height, format, threshold, iou); });
}

TOVRA_API int tovraDetectorComputeWithGraphicsInterop(TOVRADetector* detector, TOVRAGraphicsInteropDesc* src,
                                                      unsigned int width, unsigned int height, float threshold,
                                                      float iou) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (src == nullptr || !usable(detector)) return -1;
    return guardedTask([&]() -> int { return computeInterop(detector, src, width, height, threshold, iou); });
}

TOVRA_API int tovraDetectorGetObjectCount(TOVRADetector* detector, unsigned int* count) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (count == nullptr) return -1;
    return guardedTask([&]() -> int {
        // Returns -7 until the network has run; after a run that found nothing the count is 0 with
        // status 0.
        if (detector->network == nullptr || !detector->network->predicted) return -7;
        *count = static_cast<unsigned>(detector->objects.size());
        return 0;
    });
}

TOVRA_API int tovraDetectorGetObject(TOVRADetector* detector, _TOVRADetectorObject* obj, unsigned int index,
                                     unsigned int version) {
    if (detector == nullptr) return -1;
    clearCallState(detector->network);
    if (obj == nullptr) return -1;
    return guardedTask([&]() -> int {
        if (detector->network == nullptr || !detector->network->predicted) return -7;
        // The version is judged before the index, and obj is written only when both are accepted.
        // Valid indexes are 0 to count - 1.
        if (version != TOVRA_DETECTOR_OBJECT_VERSION) throw TovraInvalidVersion("Invalid DetectorObject version.");
        if (index >= detector->objects.size()) throw TovraInvalidArgment("Object index is out of range.");
        *obj = detector->objects[index];
        return 0;
    });
}

}  // extern "C"
