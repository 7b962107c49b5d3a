// Moves channel data of [N, C, H, W] into b x b spatial blocks (ONNX
// DepthToSpace in DCR or CRD order, and the Caffe pixel shuffler):
// [N, C / b^2, H b, W b], one 5-D transpose on the CPU.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

enum SubPixelConvolutionMode : int { CRD = 0, DCR = 1 };

class DepthToSpaceLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    DepthToSpaceLayer(std::vector<int> shape_dims, SubPixelConvolutionMode mode, int blocksize);
    ~DepthToSpaceLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override { return true; }
    bool _prepareDnn() override { return true; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::vector<int> shape_dims;
        int mode = DCR;
        int blocksize = 0;
    };

    std::vector<int> shape_dims;
    int blocksize;
    SubPixelConvolutionMode mode;

private:
    dnn::DnnSubPixelConvolutionMode moduleMode() const;
};

}  // namespace core
}  // namespace tovra
