// ONNX MaxUnpool: every value of the pooled tensor goes to the position of
// the output its index names, every other output element is zero. CPU only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class MaxUnpoolLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    MaxUnpoolLayer() = default;
    ~MaxUnpoolLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    std::vector<unsigned> kernel_shape;
    std::vector<unsigned> strides;
    std::vector<unsigned> pads_begin;
    std::vector<unsigned> pads_end;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        std::vector<unsigned> kernel_shape;
        std::vector<unsigned> strides;
        std::vector<unsigned> pads;
    };

private:
    // The output shape by the formula, or from output_shape; refuses (-10)
    // extents below 1 or beyond 32 bits and an output_shape of another N or C.
    std::vector<unsigned> outputDims() const;
};

}  // namespace core
}  // namespace tovra
