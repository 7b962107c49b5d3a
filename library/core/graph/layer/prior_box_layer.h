// Caffe PriorBox: the default boxes of an SSD head, laid out over every cell
// of a feature map in coordinates normalised by the image size, followed by
// the variances the box decoder applies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class PriorBoxLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    PriorBoxLayer() = default;
    ~PriorBoxLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<float> maxSizes;
        std::vector<float> minSizes;
        std::vector<float> aspectRatios;
        bool flip = true;
        bool clip = false;
        float step = 0.0f;
        float offset = 0.5f;
        std::vector<float> variance;
    };

    std::vector<float> maxSizes;
    std::vector<float> minSizes;
    std::vector<float> aspectRatios;
    bool flip = true;
    bool clip = false;
    float step = 0.0f;
    float offset = 0.5f;
    std::vector<float> variance;
    std::vector<float> aspectRatiosInUse;
    int priorCount = 0;
    float stepW = 0.0f;
    float stepH = 0.0f;
};

}  // namespace core
}  // namespace tovra
