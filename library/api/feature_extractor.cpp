// The feature extractor task: a unit-length feature vector of one image, and
// the distance of two such vectors.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/image_format.h"
#include "api/task_handle.h"
#include "api/tovra.h"

// Turns one image into a feature vector of length 1 with a network, and measures how far apart two
// such vectors are. Creation stores the network and the input conversion codes in a handle.
// Compute reads the network's shapes, converts the image, runs the prediction, copies out either
// output 0 or the named blob, and scales the result in the caller's buffer. Match does not run the
// network; it works on vectors that earlier Compute calls produced. Sizes of feature buffers are
// in bytes throughout.
struct TOVRAFeatureExtractor {
    int32_t kind = tovra::task::kFeatureExtractorTag;
    // Borrowed: destroying the extractor leaves the network alone, so the network has to outlive
    // it.
    TOVRANetwork* network = nullptr;
    uint32_t format = 0;
    uint32_t channel = 0;
    uint32_t range = 0;
    // Blob whose data is the feature; empty for the network's output 0.
    std::string layerName;
};

namespace {

int compute(TOVRAFeatureExtractor* e, float* dst, unsigned dst_size, const void* src, unsigned stride,
            unsigned width, unsigned height, unsigned format) {
    TOVRANetwork* net = e->network;
    // Throws for an unknown source code, before any shape is read or buffer allocated, so compute
    // has to run inside guardedTask.
    tovra::ImageFormat::assert_check(format);
    _TOVRAShape in = tovra::EmptyTOVRAShape();
    int s = tovraGetInputShape(net, &in, 1);
    if (s != 0) return s;
    // One image per call with three planes; the input buffer below relies on this, holding x * y *
    // 3 floats. A 112 by 112 input takes 37632 floats, or 150528 bytes.
    if (in.w != 1 || in.z != 3) return -9;
    std::vector<float> input(static_cast<size_t>(in.x) * in.y * 3);
    s = tovra::convert(input.data(), in, src, static_cast<int>(stride), width, height, format, e->format, e->channel,
                       e->range);
    if (s != 0) return s;
    _TOVRAShape out = tovra::EmptyTOVRAShape();
    s = tovraGetOutputShape(net, &out, 1);
    if (s != 0) return s;
    std::vector<float> output(static_cast<size_t>(out.x) * out.y * out.z * out.w, 0.0f);
    // Has to come before the blob branch, which reads data that this run leaves in the network.
    // Both sizes are passed in bytes.
    s = tovraPredict(net, output.data(), static_cast<unsigned>(output.size() * sizeof(float)), input.data(),
                     static_cast<unsigned>(input.size() * sizeof(float)));
    if (s != 0) return s;
    if (e->layerName.empty()) {
        // The size must match exactly; a larger buffer is refused as well as a smaller one.
        if (output.size() * sizeof(float) != dst_size) return -1;
        std::memcpy(dst, output.data(), dst_size);
    } else {
        unsigned index = 0;
        s = tovraFindBlobIndexByName(net, &index, e->layerName.c_str());
        if (s != 0) return s;
        _TOVRAShape shape = tovra::EmptyTOVRAShape();
        s = tovraGetBlobShape(net, &shape, index, 1);
        if (s != 0) return s;
        // The first factor is widened to size_t, so the product is not cut to 32 bits before it is
        // compared.
        if (static_cast<size_t>(shape.x) * shape.y * shape.z * shape.w * sizeof(float) != dst_size) return -1;
        s = tovraGetBlobData(net, dst, dst_size, index);
        if (s != 0) return s;
    }
    const unsigned n = dst_size / 4;
    float sum = 0.0f;
    for (unsigned i = 0; i < n; ++i) sum += dst[i] * dst[i];
    // An all-zero feature has no direction; it stays zero.
    if (sum == 0.0f) return 0;
    // Scales to Euclidean length 1: {3, 4} has sum 25 and k 0.2, and becomes {0.6, 0.8}.
    const float k = 1.0f / std::sqrt(sum);
    for (unsigned i = 0; i < n; ++i) dst[i] *= k;
    return 0;
}

}  // namespace

extern "C" {

TOVRA_API int tovraCreateFeatureExtractor(TOVRAFeatureExtractor** extractor, TOVRANetwork* net, unsigned int format,
                                          unsigned int channel, unsigned int range, const char* layer_name) {
    if (extractor == nullptr || net == nullptr) return -1;
    *extractor = nullptr;
    // The codes are checked before the allocation, and the caller's pointer is set last, so a
    // throw leaves it null.
    return tovra::task::guardedTask([&]() -> int {
        tovra::task::checkImageCodes(format, channel, range);
        auto* e = new TOVRAFeatureExtractor;
        e->network = net;
        e->format = format;
        e->channel = channel;
        e->range = range;
        if (layer_name != nullptr) e->layerName = layer_name;
        *extractor = e;
        return 0;
    });
}

TOVRA_API void tovraDestroyFeatureExtractor(TOVRAFeatureExtractor* extractor) {
    // The tag is compared before the delete, so a handle of another kind is left untouched.
    if (extractor == nullptr || extractor->kind != tovra::task::kFeatureExtractorTag) return;
    delete extractor;
}

TOVRA_API int tovraFeatureExtractorCompute(TOVRAFeatureExtractor* extractor, float* dst, unsigned int dst_size,
                                           const void* src, unsigned int stride, unsigned int width,
                                           unsigned int height, unsigned int format) {
    if (extractor == nullptr) return -1;
    tovra::task::clearCallState(extractor->network);
    if (dst == nullptr || src == nullptr || extractor->kind != tovra::task::kFeatureExtractorTag ||
        extractor->network == nullptr || extractor->network->kind != tovra::task::kNetworkTag || stride == 0 ||
        width == 0 || height == 0)
        return -1;
    return tovra::task::guardedTask(
        [&]() -> int { return compute(extractor, dst, dst_size, src, stride, width, height, format); });
}

// Gives the squared L2 distance, without a root. For unit vectors it runs from 0 for equal ones to
// 4 for opposite ones; {1, 0} and {0, 1} give 2. Thresholds must be chosen on that squared scale.
TOVRA_API int tovraFeatureExtractorMatch(TOVRAFeatureExtractor* extractor, float* distance, unsigned int distance_type,
                                         const float* target1, unsigned int target1_size, const float* target2,
                                         unsigned int target2_size) {
    if (extractor == nullptr) return -1;
    tovra::task::clearCallState(extractor->network);
    if (target2 == nullptr || target1 == nullptr || distance == nullptr ||
        distance_type != TOVRA_FEATURE_EXTRACTOR_DISTANCE_L2 || target1_size != target2_size)
        return -1;
    const unsigned n = target1_size / 4;
    float d = 0.0f;
    for (unsigned i = 0; i < n; ++i) {
        const float diff = target1[i] - target2[i];
        d += diff * diff;
    }
    *distance = d;
    return 0;
}

}  // extern "C"
