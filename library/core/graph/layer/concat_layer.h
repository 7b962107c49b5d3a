// Joins tensors along one axis (ONNX and Caffe Concat). Empty inputs keep
// their share of the axis, which is filled with zeros: on the CPU by the
// copy, on the accelerator through a zero blob appended as the last input.
// Outputs above rank 4 run on the accelerator as 3-D views.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ConcatLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    ConcatLayer() = default;
    ~ConcatLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _releaseDnn() override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(Shape output_shape, DnnMemory& output,
                  const std::vector<std::reference_wrapper<const DnnMemory>>& inputs);
    void updateDnnShape();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 0;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 1;
    };

    int axis = 0;
    Shape handle_shape;
    Shape dnn_output_shape;
    std::vector<Shape> dnn_input_shapes;
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> handle_inputs;
    std::shared_ptr<Blob> padding_blob;
    Shape padding_shape;
    Shape dnn_padding_shape;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override { values.push_back(axis); }

private:
    dnn::DnnAxis moduleAxis(unsigned rank) const;
    void requireInputs() const;
};

}  // namespace core
}  // namespace tovra
