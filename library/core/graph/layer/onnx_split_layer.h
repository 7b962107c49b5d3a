// Cuts a tensor into consecutive pieces along one axis, one per output
// (ONNX Split, Caffe Slice). Piece sizes come from an attribute, a second
// input, Caffe cut positions, or an equal division of the axis; a piece is
// cut to what remains of the axis.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class OnnxSplitLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    OnnxSplitLayer(int opset, int axis, int num_outputs, const std::vector<int>& split);
    ~OnnxSplitLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override { split_loaded = false; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override { return prepare_common(); }
    bool _prepareDnn() override { return prepare_common(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    bool prepare_common();
    void dnnAlloc(const MemoryList& outMemories, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
        int axis = 0;
        int num_outputs = 0;
        std::vector<int> split;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 1;
        std::vector<int> split;
    };

    int opset;
    bool split_loaded = false;
    int axis;
    int num_outputs;
    std::vector<int> split;

private:
    // The axis counted from 0; refuses one outside the rank.
    unsigned normalisedAxis(const Shape& in) const;
};

}  // namespace core
}  // namespace tovra
