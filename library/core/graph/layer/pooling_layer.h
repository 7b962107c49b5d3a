// The pooling layer of every ONNX and Caffe pooling operator: max, average,
// L1 and L2 pooling over a sliding window or the whole spatial extent of an
// N x C x D1 x ... x Dk tensor, MaxPool optionally with the index of each
// maximum. Runs on the accelerator module when it takes the layer, else on
// the vectorised CPU kernels or the layer's own N-dimensional loops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {
namespace simd {
class Pooling;
}

class PoolingLayer : public DNNLayerBase {
public:
    enum Mode : int32_t { MAX = 0, AVE = 1, L1 = 2, L2 = 3 };
    enum AutoPad : int32_t { NOTSET = 0, VALID = 1, SAME_UPPER = 2, SAME_LOWER = 3 };

    static const std::string LAYER_TYPE;

    PoolingLayer(unsigned count, const unsigned* kernel_shape, const unsigned* strides, const unsigned* pads_begin,
                 const unsigned* pads_end, Mode mode, bool global_pooling, AutoPad auto_pad, bool ceil_mode,
                 bool count_include_pad, bool storage_order);
    ~PoolingLayer() override;

    static bool isSupportedType(const std::string& opType);
    // A pad of the kernel's extent or more would leave windows of padding
    // only, which the output-size rule drops.
    static bool isPadSmallerThanKernel(unsigned pad, unsigned kernel) { return kernel > pad; }

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    void resetTemporaryData() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& out, const DnnMemory& in);

    std::vector<unsigned> kernel_shape;
    std::vector<unsigned> strides;
    std::vector<unsigned> pads_begin;
    std::vector<unsigned> pads_end;
    AutoPad auto_pad;
    bool count_include_pad;
    Mode mode;
    bool global_pooling;
    bool ceil_mode;
    bool has_padding = false;
    bool storage_order;
    std::shared_ptr<simd::Pooling> pooling_kernel;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override;

public:

    class PoolingBuilderBase : public LayerBuilder {
    public:
        PoolingBuilderBase() = default;
        ~PoolingBuilderBase() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        unsigned count = 0;
        std::vector<unsigned> pads_begin;
        std::vector<unsigned> pads_end;
        AutoPad auto_pad = NOTSET;
        bool count_include_pad = true;
        Mode mode = MAX;
        std::vector<unsigned> kernel_shape;
        std::vector<unsigned> strides;
        bool global_pooling = false;
        bool ceil_mode = true;
        bool storage_order = false;
    };

    class OnnxBuilder : public PoolingBuilderBase {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
    };

    class CaffeBuilder : public PoolingBuilderBase {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
    };

private:
    // The count, type and rank checks of the validation, run before the
    // geometry is read (and before the output count reaches the framework).
    void checkInput() const;
    void poolingND(const float* x, float* y);
    void poolingNDWithIndex(const float* x, float* y, float* index);
};

}  // namespace core
}  // namespace tovra
