// ONNX NonMaxSuppression, and the one greedy non-maximum-suppression routine
// of the core that it, the SSD detection output and the object detector share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class NonMaxSuppressionCore {
public:
    struct Rect {
        float x_min;
        float x_max;
        float y_min;
        float y_max;
        float area;
    };

    // Two opposite corners in either order.
    static Rect create_rect_start_end(float x0, float y0, float x1, float y1);
    // A centre and a size; a negative size is kept, giving a negative area.
    static Rect create_rect_centor_size(float cx, float cy, float w, float h);

    // The indices of the kept boxes, best score first (equal scores by index).
    // The best surviving candidate is returned even when max_output is 0.
    static std::vector<unsigned> pick_indices(const std::vector<Rect>& rects, const std::vector<float>& scores,
                                              unsigned count, float score_threshold, float iou_threshold,
                                              unsigned max_output, unsigned top_k);
    static std::vector<unsigned> pick_indices(const std::vector<Rect>& rects, const float* scores, unsigned count,
                                              float score_threshold, float iou_threshold, unsigned max_output,
                                              unsigned top_k);

    static float overlap(const Rect& a, const Rect& b);
};

class NonMaxSuppressionLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit NonMaxSuppressionLayer(bool center_point_box);
    ~NonMaxSuppressionLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override { prepared = false; }

    void clear_internal_param();
    void load_threshold();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        bool center_point_box = false;
    };

    bool center_point_box;
    unsigned batch_count = 0;
    unsigned class_count = 0;
    unsigned box_count = 0;
    unsigned max_output_per_class = 0;
    float iou_threshold = 0.0f;
    float score_threshold = 0.0f;
    bool prepared = false;
    Shape boxes_shape;
    Shape scores_shape;
};

}  // namespace core
}  // namespace tovra
