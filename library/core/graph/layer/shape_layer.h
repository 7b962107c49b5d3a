// The sizes of a tensor (ONNX Shape), optionally a range of them, as an
// int64 tensor. Needs only the input's shape, so the graph folds it as soon
// as that shape is settled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ShapeLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ShapeLayer(bool hasStart, int start, bool hasEnd, int end);
    ~ShapeLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool constantCompute() override;
    bool isUsingShapeOnly() override { return true; }
    bool isReady() override { return isInputShapeReady(); }
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        bool hasStart = false, hasEnd = false;
        int start = 0, end = 0;
    };

    bool hasStart;
    bool hasEnd;
    int start;
    int end;

private:
    // The input's sizes and the selected range [first, first + count).
    std::vector<unsigned> sizes(unsigned& first, unsigned& count) const;
};

}  // namespace core
}  // namespace tovra
