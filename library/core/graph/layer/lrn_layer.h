// Local response normalisation across channels (ONNX LRN, Caffe LRN): every
// element divided by a power of the sum of squares over its channel window.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

// The builders hold parsed values only until create, which is const and makes a separate layer on
// each call.
class LrnLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ~LrnLayer() override;

    void _compute() override;
    void _validate() override;
    // Gives the shape and type of the input unchanged; _validate compares the real output shape
    // with it.
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        // These apply when the node leaves the attribute out.
        int size = 5;
        float alpha = 1e-4f;
        float beta = 0.75f;
        float bias = 1.0f;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int size = 5;
        // Differs from the ONNX default of 1e-4, so the two builders must not share one set of
        // defaults.
        float alpha = 1.0f;
        float beta = 0.75f;
        float bias = 1.0f;
    };

    // Total channels in the window, the element's own included. All four fields repeat the ONNX
    // defaults and matter only for a layer constructed directly.
    int size = 5;
    float alpha = 1e-4f;
    float beta = 0.75f;
    float bias = 1.0f;
};

}  // namespace core
}  // namespace tovra
