// Gives a tensor a new shape without moving its elements: ONNX Reshape,
// Flatten, Squeeze and Unsqueeze, Caffe Reshape and Flatten. On the CPU the
// output aliases the input's buffer; on the accelerator the device memory is
// copied. Shape and axes inputs are read when the layer is prepared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ReshapeLayer : public DNNLayerBase {
public:
    enum Mode : int { RESHAPE = 0, FLATTEN = 1, SQUEEZE = 2, UNSQUEEZE = 3 };

    ReshapeLayer(Mode mode, const std::string& typeName, std::vector<int> shape, int axis,
                 const std::vector<int>& axes, int num_axes, bool allowzero, int opset);
    ~ReshapeLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override {
        shapeFixed = false;
        forgetPreparation();
    }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return typeName; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    class OnnxBuilder : public LayerBuilder {
    public:
        static bool isSupportedType(const std::string& type);
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& type, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int opset;
        Mode mode = RESHAPE;
        std::string typeName;
        std::vector<int> shape;
        int axis = 0;
        std::vector<int> axes;
        int num_axes = -1;
        bool allowzero = false;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        static bool isSupportedType(const std::string& type);
        CaffeBuilder(const Util::PTree::IPTree& layer, const std::string& type);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        Mode mode = RESHAPE;
        std::string typeName;
        std::vector<int> shape;
        int pixelshuffler = 0;
        bool isPixelShuffler = false;
        int axis = 0;
        std::vector<int> axes;
        int num_axes = -1;
    };

    Mode mode;
    std::string typeName;
    std::vector<int> shape;
    int axis;
    std::vector<int> axes;
    int num_axes;
    bool allowzero;
    int opset;
    bool shapeFixed = false;

protected:
    // Kept while the new shape or the axes come from attributes or a constant
    // input read once; axes read from a variable input are read every run.
    bool keepsPreparation() const override;
    void preparedParameters(std::vector<int64_t>& values) const override;

private:
    Shape onnxReshape(const Shape& in) const;
    Shape caffeReshape(const Shape& in) const;
    Shape flatten(const Shape& in) const;
    Shape squeeze(const Shape& in) const;
    Shape unsqueeze(const Shape& in) const;
    void validateCounts(const Shape& spec);
};

}  // namespace core
}  // namespace tovra
