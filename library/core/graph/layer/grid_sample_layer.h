// ONNX GridSample: every output position reads a normalised point of the grid
// (x first, then y, both in [-1, 1]), maps it into the input image and
// interpolates there. CPU only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class GridSampleLayer : public LayerBase {
public:
    enum Mode : int32_t { bilinear = 0, nearest = 1, bicubic = 2 };
    enum PaddingMode : int32_t { zeros = 0, border = 1, reflection = 2 };

    static const std::string LAYER_TYPE;

    GridSampleLayer(Mode mode, PaddingMode paddingMode, int alignCorners);
    ~GridSampleLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }

    Mode mode_;
    PaddingMode padding_mode_;
    // -1, 0 or 1; anything but 0 counts as set.
    int align_corners_;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        Mode mode = bilinear;
        PaddingMode paddingMode = zeros;
        int alignCorners = 0;
    };

private:
    // Two present inputs of rank 4 (-10), checked before any size is read.
    void checkInputs() const;
};

}  // namespace core
}  // namespace tovra
