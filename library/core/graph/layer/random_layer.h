// ONNX RandomNormal, RandomUniform, their -Like forms and Bernoulli: values
// drawn from a minimal-standard engine seeded once per layer, so successive
// inferences continue one stream. Never folded into a constant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class RandomLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;
    enum Kind : int { NORMAL = 0, UNIFORM = 1, NORMAL_LIKE = 2, UNIFORM_LIKE = 3, BERNOULLI = 4 };

    // Minimal-standard engine: x <- 16807 x mod 2147483647.
    struct Engine {
        uint32_t state = 1;
        uint32_t next() {
            state = static_cast<uint32_t>((uint64_t(state) * 16807u) % 2147483647u);
            return state;
        }
    };

    RandomLayer(int kind, int dtype, std::vector<unsigned> shape, float mean, float scale, float low, float high,
                float seed);
    ~RandomLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool constantCompute() override { return false; }
    std::string getLayerType() const override { return LAYER_TYPE; }

    static bool isSupportedType(const std::string& type);
    // The engine state of a seed: truncated, taken modulo 2^32, then modulo
    // 2147483647, 0 replaced by 1.
    static uint32_t seedState(float seed);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& type, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int kind = NORMAL;
        int dtype = 0;
        float mean = 0.0f, scale = 1.0f;
        float high = 1.0f, low = 0.0f;
        float seed = 1.0f;
        std::vector<unsigned> shape;
    };

    int dtype;
    std::vector<unsigned> shape;
    Engine engine;
    int kind;

private:
    float unit();
    float normal();
    void _computeNormal(Tensor& out);
    void _computeUniform(Tensor& out);
    void _computeBernoulli(Tensor& out);

    float mean, scale, low, high;
    bool hasSpare = false;
    float spare = 0.0f;
};

}  // namespace core
}  // namespace tovra
