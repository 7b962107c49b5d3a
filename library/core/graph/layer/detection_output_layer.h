// Caffe DetectionOutput: the last stage of an SSD head. Decodes the box
// offsets against the priors, suppresses per image and class and lists the
// kept detections as rows (image, class, score, x_min, y_min, x_max, y_max).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class DetectionOutputLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    DetectionOutputLayer() = default;
    ~DetectionOutputLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    struct Parameters {
        unsigned numClasses = 0;
        int backgroundLabelId = 0;
        std::vector<int> keepTopK;
        unsigned codeType = 2;
        bool shareLocation = true;
        float confidenceThreshold = 0.0f;
        bool varianceEncodedInTarget = false;
        float nmsThreshold = 0.3f;
        int topK = 0;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        Parameters parameters;
    };

    int priorCount = 0;
    unsigned numClasses = 0;
    int backgroundLabelId = 0;
    std::vector<int> keepTopK;
    unsigned codeType = 2;
    bool shareLocation = true;
    float confidenceThreshold = 0.0f;
    bool varianceEncodedInTarget = false;
    int locationClassCount = 1;
    float nmsThreshold = 0.3f;
    int topK = 0;
};

}  // namespace core
}  // namespace tovra
