// Batch normalisation (ONNX BatchNormalization, Caffe BatchNorm): every
// channel along axis 1 becomes (x - mean) * factor + bias, with the
// statistics folded into per-channel factors once while they are constant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "core/simd/output_tiles.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

// Carries the parameters, folded weights and DNN handle state of the layer, and acts as a source
// of output tiles for chained CPU layers. The internal blobs are filled by initWeight or
// updateWeight and read by batchnorm and dnnAlloc, so the compute overrides prepare them before
// use. A chain first asks clampsOutput, then sets its tiles and clamped target, computes, and
// finally checks reportedOutputTiles.
class BatchNormLayer : public DNNLayerBase, private simd::OutputTileSource {
public:
    static const std::string LAYER_TYPE;

    explicit BatchNormLayer(bool useGlobalStats);
    ~BatchNormLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    // Empty data is accepted here because _computeEmpty handles it.
    bool isAcceptEmptyBlob() override { return true; }
    ReuseComputeMap getReuseComputeMap() override;
    void resetTemporaryData() override;
    bool isDnnLayerAvailable() override;
    // Everything after the data counts as a weight, which covers the differing input orders of
    // both formats.
    bool isWeightInput(int index) override { return index != 0; }
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _releaseDnn() override { DNNLayerBase::_releaseDnn(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    void _reuseInputComputeCpu() override;
    void _reuseInputComputeDnn() override;

    // On the CPU it heads a chain and hands it each block of planes it
    // finishes.
    bool isChainProducer() const override { return !isDnnMode(); }
    void setOutputTiles(const simd::OutputTiles* tiles) override { set_output_tiles(tiles); }
    // True only if tiles are still set, the last batchnorm call served them and the layer is not
    // in DNN mode, where batchnorm does not run.
    bool reportedOutputTiles() const override { return output_tiles && reported_output_tiles() && !isDnnMode(); }
    bool outputTilesPay() const override { return !isDnnMode(); }
    bool clampsOutput() const override;
    void setClampedOutput(float* clamped, float lower, float upper, bool streamOwn) override;

    // What the convolution fusion reads.
    std::shared_ptr<const Blob> getBias() const;
    std::shared_ptr<const Blob> getMean() const;
    // Null until the weights have been prepared. For ONNX the value already contains the scale
    // input; for Caffe it is the reciprocal deviation alone.
    std::shared_ptr<const Blob> getScaleVar() const { return scaleVarBlob; }
    float getEpsilon() const { return epsilon; }
    bool getUseGlobalStats() const { return useGlobalStats; }

    void dnnAlloc(const Shape& shape, DnnMemory& output, const DnnMemory& input);
    void initWeight();
    void initWeightDnn();
    void updateWeight(const Tensor& input);
    void batchnorm(Tensor& output, const Tensor& input);
    void fillTrainBlob();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        bool useGlobalStats = true;
        float epsilon = 1e-5f;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        bool useGlobalStats = true;
        float epsilon = 1e-5f;
    };

    // Added to the variance under the square root. It is folded into scaleVarBlob, so changing it
    // after initWeight has no effect while the constant weights stay cached.
    float epsilon = 1e-5f;
    bool useGlobalStats;
    std::shared_ptr<Blob> scaleVarBlob;
    // Used for Caffe statistics and for those of the current batch; with stored ONNX statistics it
    // stays null.
    std::shared_ptr<Blob> meanBlob;
    // Input shape of the current handle, empty until dnnAlloc has created one.
    Shape dnnShape = Shape::empty();
    // The chain's clamped output for the next compute (setClampedOutput).
    float* clampedOut = nullptr;
    float clampLower = 0.0f, clampUpper = 0.0f;
    // Set when the unclamped output will not be read soon, which allows batchnorm to stream it
    // past the cache.
    bool streamOwn = false;

private:
    // The ONNX builder passes 1 to init and the Caffe builder 0. This choice decides what inputs 1
    // to 4 mean throughout the layer.
    bool isOnnx() const { return modelFormat == 1; }
    std::shared_ptr<Blob> internalBlob(std::shared_ptr<Blob>& blob, const std::string& suffix);
    static dnn::DnnAxis channelAxis(unsigned rank);
};

}  // namespace core
}  // namespace tovra
