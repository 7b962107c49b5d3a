// The ONNX LSTM layer: a whole sequence in one computation on the CPU, in
// the forward, reverse or both directions, with the activation functions
// named by the node.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace TensorMath {
struct LSTMWeights;
}
namespace core {

class LSTMLayer : public LayerBase {
public:
    // The "direction" attribute: "forward", "reverse", "bidirectional".
    enum DIRECTION { INVALID_DIRECTION = -1, FORWARD = 0, REVERSE = 1, BIDIRECTIONAL = 2 };
    // The names of the "activations" attribute, lower case.
    enum ACTIVATION {
        INVALID_ACTIVATION = -1,
        RELU = 0,
        TANH = 1,
        SIGMOID = 2,
        AFFINE = 3,
        LEAKYRELU = 4,
        THRESHOLDEDRELU = 5,
        SCALEDTANH = 6,
        HARDSIGMOID = 7,
        ELU = 8,
        SOFTSIGN = 9,
        SOFTPLUS = 10
    };

    static const std::string LAYER_TYPE;
    static const std::map<std::string, DIRECTION> parser_onnx_direction;
    static const std::map<std::string, ACTIVATION> parser_onnx_activation;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        DIRECTION direction = FORWARD;
        std::vector<float> activation_alpha;
        std::vector<float> activation_beta;
        std::unique_ptr<std::vector<ACTIVATION>> activations;
        float clip = 0.0f;
        int hidden_size = 0;
        int input_forget = 0;
    };

    LSTMLayer();
    LSTMLayer(const std::vector<float>& activation_alpha, const std::vector<float>& activation_beta,
              const std::unique_ptr<std::vector<ACTIVATION>>& activations, float clip, DIRECTION direction,
              int hidden_size, int input_forget);
    ~LSTMLayer() override;

    void _compute() override;
    void _validate() override;
    void prepareConstantWeights() override;
    void resetTemporaryData() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    unsigned numDirections() const { return direction == BIDIRECTIONAL ? 2u : 1u; }

    std::vector<float> alpha;
    std::vector<float> beta;
    std::vector<ACTIVATION> activations;
    float clip = 0.0f;
    DIRECTION direction = FORWARD;
    int hidden_size = 0;
    int input_forget = 0;

private:
    // W, R and B prepared once for batches of `rows` over `steps` where all
    // three are constant; null where they are not (or a size is 0).
    const TensorMath::LSTMWeights* constantWeights(unsigned rows, unsigned steps);

    std::shared_ptr<const TensorMath::LSTMWeights> prepared;
    const Blob* preparedFrom[3] = {nullptr, nullptr, nullptr};
    int preparedVersion[3] = {0, 0, 0};
};

}  // namespace core
}  // namespace tovra
