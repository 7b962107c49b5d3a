#include "core/graph/layer/non_max_suppression_layer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <list>
#include <utility>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportOperation;

const std::string NonMaxSuppressionLayer::LAYER_TYPE = "NonMaxSuppression";

NonMaxSuppressionCore::Rect NonMaxSuppressionCore::create_rect_start_end(float x0, float y0, float x1, float y1) {
    Rect r;
    if (x1 > x0) {
        r.x_min = x0;
        r.x_max = x1;
    } else {
        r.x_min = x1;
        r.x_max = x0;
    }
    if (y1 > y0) {
        r.y_min = y0;
        r.y_max = y1;
    } else {
        r.y_min = y1;
        r.y_max = y0;
    }
    r.area = std::fabs(r.x_max - r.x_min) * std::fabs(r.y_max - r.y_min);
    return r;
}

NonMaxSuppressionCore::Rect NonMaxSuppressionCore::create_rect_centor_size(float cx, float cy, float w, float h) {
    Rect r;
    r.x_min = cx - w * 0.5f;
    r.x_max = w * 0.5f + cx;
    r.y_min = cy - 0.5f * h;
    r.y_max = 0.5f * h + cy;
    r.area = w * h;
    return r;
}

float NonMaxSuppressionCore::overlap(const Rect& a, const Rect& b) {
    const float w = std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min);
    if (w <= 0.0f)
        return 0.0f;
    const float h = std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min);
    if (h <= 0.0f)
        return 0.0f;
    if (a.area <= 0.0f || b.area <= 0.0f)
        return 0.0f;
    const float intersection = w * h;
    const float united = a.area + b.area - intersection;
    if (united <= 0.0f)
        return 0.0f;
    return intersection / united;
}

std::vector<unsigned> NonMaxSuppressionCore::pick_indices(const std::vector<Rect>& rects,
                                                          const std::vector<float>& scores, unsigned count,
                                                          float score_threshold, float iou_threshold,
                                                          unsigned max_output, unsigned top_k) {
    return pick_indices(rects, scores.data(), count, score_threshold, iou_threshold, max_output, top_k);
}

std::vector<unsigned> NonMaxSuppressionCore::pick_indices(const std::vector<Rect>& rects, const float* scores,
                                                          unsigned count, float score_threshold,
                                                          float iou_threshold, unsigned max_output, unsigned top_k) {
    std::list<std::pair<unsigned, float>> candidates;
    for (unsigned i = 0; i < count; ++i)
        if (scores[i] > score_threshold)
            candidates.emplace_back(i, scores[i]);
    // A stable merge sort: equal scores keep ascending index order.
    candidates.sort([](const std::pair<unsigned, float>& a, const std::pair<unsigned, float>& b) {
        return a.second > b.second;
    });
    if (top_k != 0 && candidates.size() >= top_k)
        candidates.resize(top_k);
    std::vector<unsigned> kept;
    for (auto c = candidates.begin(); c != candidates.end(); ++c) {
        const Rect& best = rects[c->first];
        for (auto later = std::next(c); later != candidates.end();) {
            const float o = overlap(best, rects[later->first]);
            if (o > iou_threshold || std::isnan(o))
                later = candidates.erase(later);
            else
                ++later;
        }
        kept.push_back(c->first);
        if (kept.size() >= max_output)
            break;
    }
    return kept;
}

NonMaxSuppressionLayer::NonMaxSuppressionLayer(bool center_point_box) : center_point_box(center_point_box) {
    clear_internal_param();
}

NonMaxSuppressionLayer::~NonMaxSuppressionLayer() = default;

void NonMaxSuppressionLayer::clear_internal_param() {
    batch_count = class_count = box_count = max_output_per_class = 0;
    iou_threshold = 0.0f;
    score_threshold = std::numeric_limits<float>::lowest();
    boxes_shape = Shape();
    scores_shape = Shape();
}

void NonMaxSuppressionLayer::load_threshold() {
    if (!prepared)
        throw TovraUnsupportOperation("Required data is not supplied.");
    iou_threshold = 0.0f;
    score_threshold = std::numeric_limits<float>::lowest();
    if (const auto iou = tryGetAt(inputs, 3))
        iou_threshold = iou->toTensor()[0];
    if (const auto score = tryGetAt(inputs, 4))
        score_threshold = score->toTensor()[0];
}

namespace {

bool isSingleValue(const TensorUtil::Shape& s) { return s.getDim() <= 1 && s.len() == 1; }

}  // namespace

bool NonMaxSuppressionLayer::_prepare() {
    const auto& boxes = getAt(inputs, 0);
    const auto& scores = getAt(inputs, 1);
    const auto limit = tryGetAt(inputs, 2);
    if (prepared && (!limit || isAllConstant(inputs, {2})) && boxes->getShape() == boxes_shape &&
        scores->getShape() == scores_shape)
        return true;
    clear_internal_param();
    if (limit) {
        if (!limit->hasData())
            return false;
        if (!isSingleValue(limit->getShape()))
            throw TovraInvalidLayer(name, getLayerType(), "Unexpected 3rd input(max_output_boxes_per_class) shape.");
        const float n = scores->getShape().getDim() ? float(scores->getShape().get(-1)) : 0.0f;
        const float value = std::min(n, limit->toTensor()[0]);
        // A negative or undefined limit keeps no box.
        max_output_per_class = value > 0.0f ? static_cast<unsigned>(value) : 0u;
    }
    if (const auto iou = tryGetAt(inputs, 3))
        if (!isSingleValue(iou->getShape()))
            throw TovraInvalidLayer(name, getLayerType(), "Unexpected 4th input(iou_threshold) shape.");
    if (const auto score = tryGetAt(inputs, 4))
        if (!isSingleValue(score->getShape()))
            throw TovraInvalidLayer(name, getLayerType(), "Unexpected 5th input(score_threshold) shape.");
    if (boxes->getShape().isEmpty() || scores->getShape().isEmpty())
        return true;
    if (!boxes->hasData() || !scores->hasData())
        return false;
    const Shape& bs = boxes->getShape();
    const Shape& ss = scores->getShape();
    if (bs.getDim() != 3 || bs.get(-1) != 4)
        throw TovraInvalidLayer(name, getLayerType(), "Unexpected 1st input(boxes) shape.");
    if (ss.getDim() != 3 || ss.get(-3) != bs.get(-3) || ss.get(-1) != bs.get(-2))
        throw TovraInvalidLayer(name, getLayerType(), "Unexpected 2nd input(scores) shape.");
    batch_count = bs.get(-3);
    class_count = ss.get(-2);
    box_count = bs.get(-2);
    prepared = true;
    boxes_shape = bs;
    scores_shape = ss;
    return true;
}

std::vector<LayerBase::BlobSpec> NonMaxSuppressionLayer::getOutputShapeSpec() {
    const bool empty = getAt(inputs, 0)->getShape().isEmpty() || getAt(inputs, 1)->getShape().isEmpty();
    const unsigned rows = empty ? 0u : batch_count * class_count * max_output_per_class;
    return {BlobSpec(Shape(rows, 3), Util::Protobufmodel::INT64)};
}

void NonMaxSuppressionLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (inputs.size() < 2 || inputs.size() > 5)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 2, "-", 5, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    using namespace Util::Protobufmodel;
    const OnnxTensorDataType expected[5] = {FLOAT, FLOAT, INT64, FLOAT, FLOAT};
    for (unsigned i = 0; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != expected[i])
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(expected[i]), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

void NonMaxSuppressionLayer::_compute() {
    const auto& out = getAt(outputs, 0);
    const auto& boxes = getAt(inputs, 0);
    const auto& scores = getAt(inputs, 1);
    const unsigned capacity = batch_count * class_count * max_output_per_class;
    if (boxes->getShape().isEmpty() || scores->getShape().isEmpty() || capacity == 0) {
        out->setEmpty(Shape(0, 3));
        return;
    }
    load_threshold();
    const Tensor& bt = boxes->toTensor();
    const Tensor& st = scores->toTensor();
    const unsigned boxStride = bt.shape.getStride(-3);
    const unsigned scoreBatch = st.shape.getStride(-3), scoreClass = st.shape.getStride(-2);
    Tensor& y = out->toTensor();
    float* rows = y.data.get();
    unsigned K = 0;
    std::vector<NonMaxSuppressionCore::Rect> rects(box_count);
    for (unsigned b = 0; b < batch_count; ++b) {
        const float* p = bt.data.get() + size_t(b) * boxStride;
        for (unsigned j = 0; j < box_count; ++j) {
            const float* q = p + size_t(j) * 4;
            rects[j] = center_point_box ? NonMaxSuppressionCore::create_rect_centor_size(q[0], q[1], q[2], q[3])
                                        : NonMaxSuppressionCore::create_rect_start_end(q[1], q[0], q[3], q[2]);
        }
        for (unsigned c = 0; c < class_count; ++c) {
            const float* s = st.data.get() + size_t(b) * scoreBatch + size_t(c) * scoreClass;
            const std::vector<unsigned> kept = NonMaxSuppressionCore::pick_indices(
                rects, s, box_count, score_threshold, iou_threshold, max_output_per_class, 0);
            for (unsigned i : kept) {
                float* row = rows + size_t(K) * 3;
                row[0] = float(b);
                row[1] = float(c);
                row[2] = float(i);
                ++K;
            }
        }
    }
    if (K == 0) {
        out->setEmpty(Shape(0, 3));
    } else if (K < capacity) {
        Tensor kept(Shape(K, 3), rows, K * 3, instance);
        out->setShape(Shape(K, 3));
        out->setTensor(std::move(kept));
    }
}

NonMaxSuppressionLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 10 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 10, "-", 19).c_str());
    init(1, node);
    node.onnxAttributeForeach([this](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "center_point_box")
            center_point_box = readIntAttribute(attribute, attributeName) != 0;
        else
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
    });
}

NonMaxSuppressionLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> NonMaxSuppressionLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<NonMaxSuppressionLayer>(center_point_box), blobs, instance);
}

}  // namespace core
}  // namespace tovra
