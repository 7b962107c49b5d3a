// The fused matrix product the graph optimiser makes of a matrix product
// with folded transpositions and a constant scalar factor:
// Y = alpha * op(A) * op(B) (+ beta * C), batch axes broadcast. On the CPU a
// size-1 inner axis of one operand is widened to the other's inner size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"

namespace tovra {
namespace core {

class UniversalGemmLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    UniversalGemmLayer(const std::string& name, std::weak_ptr<TovraInstance> instance, float alpha, float beta,
                       bool transA, bool transB);
    ~UniversalGemmLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isDnnLayerAvailable() override;
    bool isChainProducer() const override { return !isDnnMode(); }
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(unsigned K, DnnMemory& y, const DnnMemory& a, const DnnMemory& b, const DnnMemory& c);

    float alpha = 1.0f;
    float beta = 1.0f;
    bool transA = false;
    bool transB = false;
    unsigned handleInnerSize = 0;

private:
    // A's and B's inner sizes as the product reads them.
    unsigned innerA() const;
    unsigned innerB() const;
};

}  // namespace core
}  // namespace tovra
