// ONNX If: owns a then and an else graph, runs the one that the first
// element of the condition selects, and hands on that branch's outputs as
// read-only aliases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class Graph;

class IfLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    IfLayer(std::unique_ptr<Graph>&& thenBranch, std::unique_ptr<Graph>&& elseBranch);
    ~IfLayer() override;

    // Appends the external blobs of both branches to the inputs, then's first.
    void init();

    bool _prepare() override;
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

        std::unique_ptr<GraphBuilder> thenBuilder;
        std::unique_ptr<GraphBuilder> elseBuilder;
    };

private:
    Graph& chosenBranch() const;

    // Declared in this order so that the else graph goes first.
    std::unique_ptr<Graph> thenBranch;
    std::unique_ptr<Graph> elseBranch;
};

}  // namespace core
}  // namespace tovra
