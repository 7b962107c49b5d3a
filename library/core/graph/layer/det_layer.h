// ONNX Det: the determinant of every square matrix of the last two axes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class DetLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit DetLayer(int opset) : opset(opset) {}
    ~DetLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
    };

    int opset;
};

}  // namespace core
}  // namespace tovra
