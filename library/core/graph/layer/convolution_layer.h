// The convolution layer: N-dimensional, grouped, dilated convolution over
// batch, channels, then spatial axes, from an ONNX Conv node or a Caffe
// Convolution / DepthwiseConvolution layer. It runs on a CPU kernel object
// kept while weight and bias are constant, or through an accelerator
// convolution handle, with an activation the optimiser may fuse into it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {
namespace simd {
class Convolution;
}
class EltwiseLayer;

class ConvolutionLayer : public DNNLayerBase {
public:
    enum AutoPad { NOTSET = 0, VALID = 1, SAME_UPPER = 2, SAME_LOWER = 3 };

    static const std::string LAYER_TYPE;
    static const std::string CONV1D_LAYER_TYPE;
    static const std::string DEPTHWISE_LAYER_TYPE;

    class ConvolutionBuilderBase : public LayerBuilder {
    public:
        ~ConvolutionBuilderBase() override;
    };

    class OnnxBuilder : public ConvolutionBuilderBase {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, bool, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        std::vector<int> pads_begin;
        std::vector<int> pads_end;
        std::vector<unsigned> kernel_shape;
        std::vector<unsigned> strides;
        std::vector<unsigned> dilations;
        unsigned dims = 0;
        int group = 1;
        AutoPad auto_pad = NOTSET;
    };

    class CaffeBuilder : public ConvolutionBuilderBase {
    public:
        CaffeBuilder(const Util::PTree::IPTree& layer, bool);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        unsigned output_channels = 0;
        unsigned pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
        unsigned kernel_w = 0, kernel_h = 0;
        unsigned stride_w = 1, stride_h = 1;
        unsigned dilation = 1;
        unsigned group = 1;
    };

    ConvolutionLayer(unsigned output_channels, unsigned n, const unsigned* kernel, const unsigned* strides,
                     const unsigned* pads_begin, const unsigned* pads_end, const unsigned* dilations, unsigned group,
                     AutoPad auto_pad);
    ~ConvolutionLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override;
    bool isDnnLayerAvailable() override;
    bool isChainProducer() const override { return !isDnnMode(); }
    void setOutputTiles(const simd::OutputTiles* tiles) override { output_tiles = tiles; }
    bool reportedOutputTiles() const override;
    bool outputTilesPay() const override;
    bool outputTilesStream() const override;
    bool addsToOutput() const override;
    bool addsOutputSecond() const override;
    bool addsKeepingOutput(bool unread) const override;
    void holdThreadCount(bool hold) const override;
    bool addsOverOutput() const override;
    void setAddedOutput(const simd::OutputResidual* residual) override { output_residual = residual; }
    bool appliedAddedOutput() const override;
    bool isWeightInput(int i) override { return i != 0; }
    std::string _getLayerType() const override;
    bool _prepareCpu() override;
    bool _prepareDnn() override;
    void _releaseDnn() override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    void prepareConstantWeights() override;
    HeldWeights heldWeights() const override;

    // The product layer whose output this layer reads (EltwiseLayer::
    // setScaledReader), and whether the kept kernel reads an input of this
    // shape scaled by channel.
    void setScaledInputSource(const std::shared_ptr<EltwiseLayer>& product) { scaledInputSource = product; }
    bool takesScaledInput(const Shape& in) const;
    // Whether a strided depthwise convolution alone reads this layer's
    // output (fuse::link_depthwise_readers).
    void setDepthwiseReader(bool reader) { depthwiseReader = reader; }
    bool hasDepthwiseReader() const { return depthwiseReader; }
    // The same for a strided grouped convolution that is not depthwise.
    void setGroupedReader(bool reader) { groupedReader = reader; }
    bool hasGroupedReader() const { return groupedReader; }
    // The same for a grouped convolution of stride 1 and more than one tap.
    void setGroupedWindowReader(bool reader) { groupedWindowReader = reader; }
    bool hasGroupedWindowReader() const { return groupedWindowReader; }
    // The same for a window that is neither: a convolution of more than one
    // tap in one group or a pooling layer.
    void setWindowReader(bool reader) { windowReader = reader; }
    bool hasWindowReader() const { return windowReader; }
    bool isDepthwise() const;
    // More than one group, and not one channel a group.
    bool isGrouped() const { return group > 1 && !isDepthwise(); }

    void setActivation(std::shared_ptr<ActivationLayer> activation);
    void resetActivation();
    bool judgeUseConv2D() const;
    unsigned checkTailDim() const;
    std::shared_ptr<const Blob> getWeight() const;
    std::shared_ptr<const Blob> getBias() const;
    void initWeightCpu();
    void initWeightDnn();
    void dnnAlloc();

    // Test hook: when set, every kernel the layer wants is asked of it; it
    // gets the factory call that would have been made and may hand out
    // another kernel instead.
    using KernelFactory = std::function<std::shared_ptr<simd::Convolution>()>;
    static std::function<std::shared_ptr<simd::Convolution>(const KernelFactory&)> kernelHook;

    unsigned output_channels;
    unsigned group;
    AutoPad auto_pad;
    std::vector<unsigned> kernel_shape;
    std::vector<unsigned> strides;
    std::vector<unsigned> dilations;
    std::vector<unsigned> pads_begin;
    std::vector<unsigned> pads_end;
    std::shared_ptr<simd::Convolution> cpu_kernel;
    const simd::OutputTiles* output_tiles = nullptr;
    const simd::OutputResidual* output_residual = nullptr;
    std::shared_ptr<ActivationLayer> fused_activation;
    std::weak_ptr<dnn::ActivationArgs> activation_args;

private:
    std::weak_ptr<EltwiseLayer> scaledInputSource;
    bool depthwiseReader = false;
    bool groupedReader = false;
    bool groupedWindowReader = false;
    bool windowReader = false;
    // The spatial axes the kept kernel was made for (trailing trivial axes
    // not counted) and whether it came from the 2-D factory.
    unsigned kernelAxes = 0;
    bool kernelIs2D = false;
    // The preparation under which the kept kernel, made from constant
    // weights, was last found to fit: nothing it depends on changed since.
    uint64_t kernelFitsPreparation = ~uint64_t(0);
    // Per axis, the first tap and the count of taps the kept kernel holds.
    std::vector<unsigned> kernelCut;

    // A kernel's geometry after its axes are cut to the taps that reach the input.
    struct CutGeometry {
        std::vector<unsigned> first, kernel, pads_begin, pads_end, dilations;
        bool cut = false;
    };
    CutGeometry cutToReachingTaps() const;

    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override;

    void completeParameters();
    void forwardActivationOperands();
    std::shared_ptr<simd::Convolution> makeKernel(bool twoD, unsigned axes, const CutGeometry& g) const;
};

}  // namespace core
}  // namespace tovra

// Appends count values to v: src[0 .. count) when src is given, else count
// copies of value.
void set_param(std::vector<unsigned>& v, unsigned count, const unsigned* src, unsigned value);
