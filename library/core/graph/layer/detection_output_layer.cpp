#include "core/graph/layer/detection_output_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "core/graph/layer/non_max_suppression_layer.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraInvalidLayer;
using Rect = NonMaxSuppressionCore::Rect;

const std::string DetectionOutputLayer::LAYER_TYPE = "DetectionOutput";

DetectionOutputLayer::~DetectionOutputLayer() = default;

bool DetectionOutputLayer::_prepare() {
    priorCount = int(getAt(inputs, 2)->getShape().get(2) / 4);
    return true;
}

std::vector<LayerBase::BlobSpec> DetectionOutputLayer::getOutputShapeSpec() {
    const auto& conf = getAt(inputs, 1);
    const unsigned num = conf->getShape().get(0);
    unsigned rows = num * unsigned(priorCount) * numClasses;
    if (!keepTopK.empty()) {
        const int k = keepTopK[0];
        if (k >= 1)
            rows = std::min(unsigned(k) * num, rows);
        else if (k == -1 && topK >= 1)
            rows = std::min(unsigned(topK) * num * numClasses, rows);
    }
    return {BlobSpec(Shape(1, 1, rows, 7), conf->getDatatype())};
}

void DetectionOutputLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() != 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!(nmsThreshold >= 0.0f))
        throw TovraInvalidLayer(name, type, "NMS Threshold must be non negative");
    if (codeType != 2)
        throw TovraInvalidLayer(name, type, "Currently support CodeType CENTER_SIZE only");
    if (varianceEncodedInTarget)
        throw TovraInvalidLayer(name, type, "Currently variance_encoded_in_target is not supported");
    // Compute reads every input at these sizes: shorter tensors are refused
    // rather than read past.
    const uint64_t num = getAt(inputs, 0)->getShape().get(0), P = uint64_t(priorCount);
    const uint64_t need[3] = {num * P * uint64_t(locationClassCount) * 4, num * P * numClasses, 8 * P};
    const char* what[3] = {"num x priors x location classes x 4", "num x priors x num_classes", "8 x priors"};
    for (unsigned i = 0; i < 3; ++i) {
        const uint64_t have = getAt(inputs, i)->getShape().len();
        if (have < need[i])
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("input[", i, "] holds ", have, " elements, fewer than ", what[i],
                                                    " = ", need[i], "."));
    }
}

void DetectionOutputLayer::_compute() {
    const auto& out = getAt(outputs, 0);
    const Shape outShape = out->getShape();
    const unsigned capacity = outShape.get(2);
    if (capacity == 0) {
        out->setEmpty(Shape(1, 1, 0, 7));
        return;
    }
    const Tensor& loc = getTensorAt(inputs, 0);
    const Tensor& conf = getTensorAt(inputs, 1);
    const Tensor& priors = getTensorAt(inputs, 2);
    const unsigned num = loc.shape.get(0), P = unsigned(priorCount), L = unsigned(locationClassCount);
    const float* prior = priors.data.get();
    const float* variances = prior + size_t(P) * 4;
    std::vector<Rect> priorBoxes(P);
    for (unsigned p = 0; p < P; ++p) {
        const float* q = prior + size_t(p) * 4;
        priorBoxes[p] = NonMaxSuppressionCore::create_rect_start_end(q[0], q[1], q[2], q[3]);
    }
    const bool keepByTopK = !keepTopK.empty() && keepTopK[0] == -1 && topK >= 1;
    const unsigned perClass = keepByTopK ? unsigned(topK) : P;
    // Every image keeps at most keep_top_k rows of the shared capacity.
    const unsigned perImage = !keepTopK.empty() && keepTopK[0] >= 1 ? unsigned(keepTopK[0]) : capacity;
    Tensor& y = out->toTensor();
    float* rows = y.data.get();
    unsigned R = 0;
    std::vector<float> scores(P);
    for (unsigned i = 0; i < num && R < capacity; ++i) {
        std::map<int, std::vector<Rect>> decoded;
        for (unsigned c = 0; c < L; ++c) {
            const int label = shareLocation ? -1 : int(c);
            if (label == backgroundLabelId)
                continue;
            std::vector<Rect>& boxes = decoded[label];
            boxes.resize(P);
            for (unsigned p = 0; p < P; ++p) {
                const float* d = loc.data.get() + ((size_t(i) * P + p) * L + c) * 4;
                const float* v = variances + size_t(p) * 4;
                const Rect& pb = priorBoxes[p];
                const float pw = pb.x_max - pb.x_min, ph = pb.y_max - pb.y_min;
                const float pcx = (pb.x_min + pb.x_max) * 0.5f, pcy = (pb.y_min + pb.y_max) * 0.5f;
                const float cx = pcx + (d[0] * v[0]) * pw;
                const float cy = pcy + (d[1] * v[1]) * ph;
                const float w = float(double(pw) * std::exp(double(v[2] * d[2])));
                const float h = float(double(ph) * std::exp(double(v[3] * d[3])));
                Rect& r = boxes[p];
                r.x_min = cx - w * 0.5f;
                r.x_max = w * 0.5f + cx;
                r.y_min = cy - h * 0.5f;
                r.y_max = h * 0.5f + cy;
                r.area = (r.y_max - r.y_min) * (r.x_max - r.x_min);
            }
        }
        unsigned imageRows = 0;
        for (unsigned c = 0; c < numClasses && R < capacity && imageRows < perImage; ++c) {
            if (int(c) == backgroundLabelId)
                continue;
            const auto found = decoded.find(shareLocation ? -1 : int(c));
            if (found == decoded.end())
                throw TovraInvalidArgment("There are no inferences for current label.");
            const std::vector<Rect>& boxes = found->second;
            for (unsigned p = 0; p < P; ++p)
                scores[p] = conf.data.get()[(size_t(i) * P + p) * numClasses + c];
            const std::vector<unsigned> kept = NonMaxSuppressionCore::pick_indices(
                boxes, scores, P, confidenceThreshold, nmsThreshold, perClass, unsigned(topK));
            for (unsigned p : kept) {
                if (R >= capacity || imageRows >= perImage)
                    break;
                float* row = rows + size_t(R) * 7;
                row[0] = float(i);
                row[1] = float(c);
                row[2] = scores[p];
                row[3] = boxes[p].x_min;
                row[4] = boxes[p].y_min;
                row[5] = boxes[p].x_max;
                row[6] = boxes[p].y_max;
                ++R;
                ++imageRows;
            }
        }
    }
    if (R == 0) {
        out->setEmpty(Shape(1, 1, 0, 7));
    } else if (R < capacity) {
        Tensor kept(Shape(1, 1, R, 7), rows, R * 7, instance);
        out->setShape(Shape(1, 1, R, 7));
        out->setTensor(std::move(kept));
    }
}

DetectionOutputLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "detection_output_param");
    // Without a block (or without its nms_param) the defaults hold.
    layer.subtree("detection_output_param", [this](const Util::PTree::IPTree& block) {
        block.validate({"num_classes", "background_label_id", "code_type", "confidence_threshold", "keep_top_k",
                        "nms_param", "share_location", "variance_encoded_in_target"});
        Parameters& p = parameters;
        p.numClasses = block.getUInt("num_classes", 0);
        p.backgroundLabelId = block.getInt("background_label_id", 0);
        p.keepTopK = block.getInts("keep_top_k");
        p.codeType = block.getUInt("code_type", 2);
        p.shareLocation = block.getBool("share_location", true);
        p.confidenceThreshold = block.getFloat("confidence_threshold", 0.0f);
        p.varianceEncodedInTarget = block.getBool("variance_encoded_in_target", false);
        block.subtree("nms_param", [&p](const Util::PTree::IPTree& nms) {
            nms.validate({"nms_threshold", "top_k"});
            p.nmsThreshold = nms.getFloat("nms_threshold", 0.3f);
            p.topK = nms.getInt("top_k", 0);
        });
    });
}

DetectionOutputLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> DetectionOutputLayer::CaffeBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    auto layer = std::make_shared<DetectionOutputLayer>();
    const Parameters& p = parameters;
    layer->numClasses = p.numClasses;
    layer->backgroundLabelId = p.backgroundLabelId;
    layer->keepTopK = p.keepTopK;
    layer->codeType = p.codeType;
    layer->shareLocation = p.shareLocation;
    layer->confidenceThreshold = p.confidenceThreshold;
    layer->varianceEncodedInTarget = p.varianceEncodedInTarget;
    layer->locationClassCount = p.shareLocation ? 1 : int(p.numClasses);
    layer->nmsThreshold = p.nmsThreshold;
    layer->topK = p.topK;
    return fillLayerWithBlobLists(layer, blobs, instance);
}

}  // namespace core
}  // namespace tovra
