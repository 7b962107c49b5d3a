// Repeats a tensor along each axis (ONNX Tile); at most five axes. The
// repeats are read from the second input (form 6) or from tiles and axes
// inputs (form 1, opsets 1-5) when the layer is prepared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class TileLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;
    static constexpr unsigned SLOTS = 5;

    explicit TileLayer(unsigned opset_form);
    ~TileLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        unsigned opset_form;
    };

    unsigned opset_form;
    bool repeats_loaded = false;
    // Slot k holds the repeat of axis repeat_count - 1 - k.
    int repeats[SLOTS] = {1, 1, 1, 1, 1};
    unsigned repeat_count = 1;

private:
    void checkInputCounts() const;
};

}  // namespace core
}  // namespace tovra
