// ONNX Loop: owns a body graph and runs it once per iteration, feeding it the
// iteration number, the condition and the loop-carried values; hands back the
// final carried values and the scan values stacked along a new first axis.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class Graph;

class LoopLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    LoopLayer(std::unique_ptr<Graph>&& body, unsigned loopCarriedCount, unsigned scanOutputCount);
    ~LoopLayer() override;

    // Appends the body's external blobs to the inputs and notes those that
    // the condition or a carried value depends on.
    void init();
    // Gives the body's inputs the shapes of the current inputs.
    void updateShape();

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool hasSubgraph() const override { return true; }
    bool constantCompute() override;
    std::string getLayerType() const override { return LAYER_TYPE; }
    std::vector<std::shared_ptr<const Blob>> getSubOutputs() const override;
    std::vector<std::shared_ptr<const Blob>> getSubInputs() const override;

    class OnnxBuilder : public LayerBuilder, public GraphBuilder::SubgraphOwner {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        GraphBuilder* getSubgraphBuilder(const std::string& attribute) override;

        std::unique_ptr<GraphBuilder> bodyBuilder;
    };

    // Partial folding runs the body at load time; beyond this many
    // iterations the loop is left to run at inference instead.
    static constexpr int64_t kMaxFoldedIterations = 1 << 16;

private:
    using CarriedValues = std::vector<std::shared_ptr<const Blob>>;

    int64_t tripCount() const;
    std::shared_ptr<const Blob> bodyOutput(unsigned index) const;
    void feedCarriedTensors(const CarriedValues& carried);
    bool foldIterationCount();

    std::unique_ptr<Graph> body;
    Shape counterShapes[2];
    // Carried positions whose body input has no declared type: each takes
    // the type of the Loop's input at that position.
    std::vector<bool> untypedCarried;
    unsigned loopCarriedCount;
    unsigned scanOutputCount;
    std::map<unsigned, std::vector<std::shared_ptr<Blob>>> sequenceElementBlobs;
    std::vector<std::shared_ptr<const Blob>> loopDependentExternals;
    bool iterationCountFixed = false;
    int64_t fixedIterationCount = 0;
};

}  // namespace core
}  // namespace tovra
