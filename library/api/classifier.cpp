// The classifier task: runs a network on one image and keeps its best scores.
#include <vector>

#include "api/image_format.h"
#include "api/task_handle.h"
#include "api/tovra.h"

using tovra::Util::Exceptions::TovraInvalidArgment;
using tovra::Util::Exceptions::TovraInvalidVersion;

// The handle of one classifier. The network is borrowed: destroying the classifier leaves it
// alone, so it must outlive the computes and the result queries. classes holds the result of the
// last compute that got as far as reading scores, best first.
struct TOVRAClassifier {
    // Marks the memory as a classifier; destroy and compute compare it before they go on.
    int32_t kind = tovra::task::kClassifierTag;
    TOVRANetwork* network = nullptr;
    uint32_t format = 0;
    uint32_t channel = 0;
    uint32_t range = 0;
    std::vector<_TOVRAClassifierClass> classes;
};

namespace {

// Pairwise exchange: position i swaps with every later j that scores strictly higher.
void exchangeSort(std::vector<_TOVRAClassifierClass>& classes) {
    // Compares all n(n-1)/2 pairs. Scores 0.2, 0.5, 0.3 become 0.5, 0.2, 0.3 after the first pass
    // and 0.5, 0.3, 0.2 after the second. Equal scores may change order: a 0.5, b 0.5, c 0.9 ends
    // as c, b, a.
    for (size_t i = 0; i < classes.size(); ++i)
        for (size_t j = i + 1; j < classes.size(); ++j)
            if (classes[j].prob > classes[i].prob) std::swap(classes[i], classes[j]);
}

int compute(TOVRAClassifier* c, const void* src, unsigned stride, unsigned width, unsigned height, unsigned format,
            unsigned max_class_count) {
    TOVRANetwork* net = c->network;
    // The pixel format is checked before the network's shape can be changed.
    tovra::ImageFormat::assert_check(format);
    _TOVRAShape in = tovra::EmptyTOVRAShape();
    int s = tovraGetInputShape(net, &in, 1);
    if (s != 0) return s;
    const tovra::task::NetworkCalls& calls = tovra::task::networkCalls();
    // One image needs a batch of one. If the network refuses that, the former batch is set again,
    // and the picture then goes into its first image while the others are cleared.
    if (in.w != 1) {
        const unsigned batch = in.w;
        in.w = 1;
        if (calls.setInputShape(net, &in, 1) != 0) {
            in.w = batch;
            s = calls.setInputShape(net, &in, 1);
            if (s != 0) return s;
        }
    }
    // An input without elements (batch or a size 0) holds no image, and its
    // batch would divide the scores below.
    if (in.x == 0 || in.y == 0 || in.z == 0 || in.w == 0) return -9;
    // The layout decides which size is the channel count: x when channels come last, z when they
    // come first. A 224x224 colour input is x 3 in the first case and z 3 in the second; 1 and 3
    // channels are accepted.
    if (c->channel == TOVRA_NETWORK_IMAGE_CHANNEL_LAST) {
        if (in.x != 1 && in.x != 3) return -9;
    } else if (c->channel == TOVRA_NETWORK_IMAGE_CHANNEL_FIRST) {
        if (in.z != 1 && in.z != 3) return -9;
    } else {
        return -9;
    }
    // Read after the batch is settled, because the fallback below sizes its score buffer from it.
    _TOVRAShape out = tovra::EmptyTOVRAShape();
    s = tovraGetOutputShape(net, &out, 1);
    if (s != 0) return s;

    const size_t image = static_cast<size_t>(in.x) * in.y * in.z;
    std::vector<float> local;
    float* buffer = nullptr;
    s = calls.refInputBlobBuffer(net, &buffer, nullptr, 0);
    // -7 means the input storage cannot be referenced. The picture is then built in a local buffer
    // and copied in after conversion; other failures end the call.
    if (s == -7) {
        local.assign(image * in.w, 0.0f);
        buffer = local.data();
    } else if (s != 0) {
        return s;
    }
    const int converted = tovra::convert(buffer, in, src, static_cast<int>(stride), width, height, format, c->format,
                                         c->channel, c->range);
    // Only the first image of the batch carries the picture.
    if (in.w != 1)
        for (size_t i = image; i < image * in.w; ++i) buffer[i] = 0.0f;
    if (converted != 0) return converted;
    // local is empty exactly when the network's storage was written directly: the test for zero
    // sizes above makes the fallback buffer hold at least one element.
    if (!local.empty()) {
        unsigned index = 0;
        s = tovraGetBlobIndexByInputIndex(net, &index, 0);
        if (s != 0) return s;
        s = tovraSetInputBlobData(net, local.data(), static_cast<unsigned>(local.size() * sizeof(float)), index);
        if (s != 0) return s;
    }
    s = tovraUpdate(net);
    if (s != 0) return s;

    float* scores = nullptr;
    unsigned bytes = 0;
    s = calls.refOutputBlobBuffer(net, &scores, &bytes, 0);
    // The same fallback for the output. local is reused, its input already handed over, and
    // resized to the output: 1000 scores make bytes 4000.
    if (s == -7) {
        unsigned index = 0;
        s = tovraGetBlobIndexByOutputIndex(net, &index, 0);
        if (s != 0) return s;
        local.resize(static_cast<size_t>(out.x) * out.y * out.z * out.w, 0.0f);
        bytes = static_cast<unsigned>(local.size() * sizeof(float));
        s = tovraGetBlobData(net, local.data(), bytes, index);
        if (s != 0) return s;
        scores = local.data();
    } else if (s != 0) {
        return s;
    }
    c->classes.clear();
    const unsigned n = bytes / 4;
    // The scores are shared evenly among the batch and the first image's part is kept: 4000 scores
    // at batch 4 give classes 0 to 999. Fewer scores than images leave the list empty.
    if (in.w <= n)
        for (unsigned i = 0; i < n / in.w; ++i) c->classes.push_back({static_cast<int>(i), scores[i]});
    // Sorting before the cut makes the kept entries the best ones. A max_class_count of 0 leaves
    // an empty list.
    exchangeSort(c->classes);
    if (c->classes.size() > max_class_count) c->classes.resize(max_class_count);
    return 0;
}

}  // namespace

extern "C" {

TOVRA_API int tovraCreateClassifier(TOVRAClassifier** classifier, TOVRANetwork* net, unsigned int format,
                                    unsigned int channel, unsigned int range) {
    if (classifier == nullptr || net == nullptr) return -1;
    *classifier = nullptr;
    return tovra::task::guardedTask([&]() -> int {
        // Runs before the allocation, so refused codes leave nothing to free and the caller's
        // pointer stays null.
        tovra::task::checkImageCodes(format, channel, range);
        auto* c = new TOVRAClassifier;
        c->network = net;
        c->format = format;
        c->channel = channel;
        c->range = range;
        *classifier = c;
        return 0;
    });
}

TOVRA_API void tovraDestroyClassifier(TOVRAClassifier* classifier) {
    // Null and handles with another tag are ignored. The network is not deleted with the
    // classifier.
    if (classifier == nullptr || classifier->kind != tovra::task::kClassifierTag) return;
    delete classifier;
}

TOVRA_API int tovraClassifierCompute(TOVRAClassifier* classifier, const void* src, unsigned int stride,
                                     unsigned int width, unsigned int height, unsigned int format,
                                     unsigned int max_class_count) {
    if (classifier == nullptr) return -1;
    tovra::task::clearCallState(classifier->network);
    if (src == nullptr || classifier->kind != tovra::task::kClassifierTag || classifier->network == nullptr ||
        classifier->network->kind != tovra::task::kNetworkTag || stride == 0 || width == 0 || height == 0)
        return -1;
    return tovra::task::guardedTask(
        [&]() -> int { return compute(classifier, src, stride, width, height, format, max_class_count); });
}

TOVRA_API int tovraClassifierGetClassCount(TOVRAClassifier* classifier, unsigned int* count) {
    if (classifier == nullptr) return -1;
    tovra::task::clearCallState(classifier->network);
    if (count == nullptr) return -1;
    return tovra::task::guardedTask([&]() -> int {
        // The flag belongs to the network, so -7 is returned until that network has run.
        if (classifier->network == nullptr || !classifier->network->predicted) return -7;
        *count = static_cast<unsigned>(classifier->classes.size());
        return 0;
    });
}

TOVRA_API int tovraClassifierGetClass(TOVRAClassifier* classifier, _TOVRAClassifierClass* obj, unsigned int index,
                                      unsigned int version) {
    if (classifier == nullptr) return -1;
    tovra::task::clearCallState(classifier->network);
    if (obj == nullptr) return -1;
    return tovra::task::guardedTask([&]() -> int {
        if (classifier->network == nullptr || !classifier->network->predicted) return -7;
        if (version != TOVRA_CLASSIFIER_CLASS_VERSION) throw TovraInvalidVersion("Invalid ClassifierClass version.");
        // Valid indexes are 0 to count - 1, and index 0 is the best score.
        if (index >= classifier->classes.size()) throw TovraInvalidArgment("Class index is out of range.");
        *obj = classifier->classes[index];
        return 0;
    });
}

}  // extern "C"
