// Enlarges a tensor along every axis (or shrinks it, with negative pads) and
// fills the border with a constant, the mirrored data or the edge elements
// (ONNX Pad). Pads and constant come from attributes held in the layer's own
// blobs (opsets 2-10) or from inputs 1 and 2 (opsets 11-17). All-zero pads
// make the output an alias of the input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class PadLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;
    enum Mode : int { CONSTANT = 0, REFLECT = 1, EDGE = 2 };

    explicit PadLayer(Mode mode);
    ~PadLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void update_pads(const std::vector<int>& values);
    void update_c_val(float value);
    // The blobs in use: inputs 1 and 2 with pads as input, else the layer's own.
    std::shared_ptr<const Blob> get_pads() const;
    std::shared_ptr<const Blob> get_c_val() const;
    void dnnAlloc(DnnMemory& output, const DnnMemory& input, const DnnMemory& pads, const DnnMemory& c_val);

    void padConst(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends,
                  float value);
    void padReflect(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends);
    void padEdge(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        Mode mode = CONSTANT;
        float value = 0.0f;
        std::vector<int> pads;
        bool pads_as_input = false;
    };

    std::shared_ptr<Blob> c_val;
    std::shared_ptr<Blob> pads;
    Mode mode;
    bool pads_as_input = false;

private:
    std::vector<int> padValues() const;
    bool allPadsZero() const;
    // Reflect and edge share one walk; reflect selects the mirror source.
    void padMapped(Tensor& out, const Tensor& in, const std::vector<int>& begins, const std::vector<int>& ends,
                   bool reflect);
};

}  // namespace core
}  // namespace tovra
