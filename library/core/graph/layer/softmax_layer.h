// Softmax and log-softmax of ONNX (flattened below opset 13, along one axis
// from 13 on) and of Caffe (along one axis). Computes in place over its input
// when the graph lets it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class SoftMax : public DNNLayerBase {
public:
    enum Mode : uint32_t { Softmax = 0, LogSoftmax = 1 };

    static const std::string LAYER_TYPE;

    SoftMax(int opset, int axis, Mode mode);
    ~SoftMax() override;

    static bool isSupportedType(const std::string& opType);

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    ReuseComputeMap getReuseComputeMap() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override;
    void _computeCpu() override;
    void _computeDnn() override;
    void _reuseInputComputeCpu() override;
    void _reuseInputComputeDnn() override;

    void dnnAlloc(TensorUtil::Shape shape, DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int opset = 0;
        int axis = 1;
        Mode mode = Softmax;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int axis = 1;
    };

    const int opset_;
    const int axis_;
    const Mode mode_;
    dnn::DnnSoftmaxMode dnn_mode_;
    TensorUtil::Shape dnn_shape_;

protected:
    // Its axis, opset and mode are fixed when it is made.
    bool keepsPreparation() const override { return true; }

private:
    // ONNX below opset 13: the softmax spans every axis from axis_ on.
    bool isFlattened() const { return modelFormat == 1 && opset_ < 13; }
    dnn::DnnAxis axisCode(unsigned rank) const;
    void checkHasInput() const;
};

}  // namespace core
}  // namespace tovra
