// The transposed-convolution layer over any number of spatial axes, from an
// ONNX ConvTranspose node or a Caffe Deconvolution layer: on a CPU kernel
// kept while weight and bias are constant, or through an accelerator handle
// for two spatial axes with plain or depthwise grouping.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {
namespace simd {
class DeconvolutionND;
}

class DeconvolutionLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        unsigned group = 1;
        std::vector<unsigned> kernel_shape;
        std::vector<unsigned> output_shape;
        std::vector<unsigned> pads;
        std::vector<unsigned> output_padding;
        std::vector<unsigned> strides;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        unsigned num_output = 0;
        unsigned pad_w = 0, pad_h = 0;
        unsigned kernel_w = 0, kernel_h = 0;
        unsigned stride_w = 1, stride_h = 1;
        unsigned group = 1;
    };

    DeconvolutionLayer(unsigned output_channels, unsigned group);
    DeconvolutionLayer(unsigned output_channels, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,
                       unsigned stride_w, unsigned pad_h, unsigned pad_w, unsigned output_padding_h,
                       unsigned output_padding_w, unsigned group);
    ~DeconvolutionLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override { prepared = false; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override;
    void _releaseDnn() override { DNNLayerBase::_releaseDnn(); }
    bool _computeEmpty() override;
    void _computeCpu() override { _computeCpuND(); }
    void _computeDnn() override;
    virtual void parse_onnx_parameters();
    virtual void _computeCpuND();

    bool hasB() const;
    Tensor getB() const;
    void dnnAlloc(DnnMemory& output, const DnnMemory& input);

    unsigned output_channels;
    unsigned group;
    bool prepared = false;
    std::vector<unsigned> kernel_shape;
    std::vector<unsigned> strides;
    std::vector<unsigned> dilations;
    std::vector<unsigned> pads_begin;
    std::vector<unsigned> pads_end;
    std::vector<unsigned> output_padding;
    std::vector<unsigned> output_shape;
    std::shared_ptr<simd::DeconvolutionND> cpu_kernel;

private:
    // The input's spatial sizes the pads derived from output_shape were
    // computed for.
    std::vector<unsigned> derivedFor;

    bool skipPrepare() const;
    std::vector<unsigned> inputSpatialSizes() const;
};

}  // namespace core
}  // namespace tovra
