// ONNX OneHot: a new axis of length depth holding the on value where the
// index points and the off value elsewhere. The depth is read while
// preparing, so the output shape settles once the inputs hold data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class OneHotLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit OneHotLayer(int axis) : axis(axis) {}
    ~OneHotLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = -1;
    };

    int axis;

private:
    unsigned depth() const;
};

}  // namespace core
}  // namespace tovra
