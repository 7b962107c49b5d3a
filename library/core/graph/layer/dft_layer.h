// ONNX DFT: the discrete Fourier transform of every line of the input along
// one axis, forward or inverse, padded or cut to a length, optionally
// one-sided, on the FFT engine of the audio library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class DftLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    DftLayer(int axis, int inverse, int onesided) : axis(axis), inverse(inverse), onesided(onesided) {}
    ~DftLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    int calc_dft_length() const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 1;
        int inverse = 0;
        int onesided = 0;
    };

    const int axis;
    const int inverse;
    const int onesided;

private:
    // A length below 1 has no transform.
    int checkedLength() const;
};

}  // namespace core
}  // namespace tovra
