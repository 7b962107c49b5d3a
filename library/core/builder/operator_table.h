// The vocabulary of the model dispatch: which ONNX operator names and Caffe
// layer types become which layer builder. Each layer family adds its rows in
// fillOperatorTable; a name without a row is an unsupported layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovra {
namespace Util {
namespace PTree {
class IPTree;
}
}  // namespace Util

namespace core {

class LayerBuilder;
class DataBlobBuilder;

// Exactly one of the two is set: layers go to the layer-builder list, graph
// inputs and constants to the data-builder list.
struct DispatchedBuilder {
    std::shared_ptr<LayerBuilder> layer;
    std::shared_ptr<DataBlobBuilder> data;
};

using OnnxBuilderFactory =
    std::function<DispatchedBuilder(const Util::PTree::IPTree& node, const std::string& op, int opset)>;
using CaffeBuilderFactory = std::function<DispatchedBuilder(const Util::PTree::IPTree& layer, const std::string& type)>;

class OperatorTable {
public:
    // The process-wide table, filled once on first use.
    static const OperatorTable& get();

    // Names are compared exactly; a name may have one row only.
    void addOnnx(const std::vector<std::string>& names, OnnxBuilderFactory factory);
    void addCaffe(const std::vector<std::string>& names, CaffeBuilderFactory factory);

    // Null when no row accepts the name.
    const OnnxBuilderFactory* findOnnx(const std::string& op) const;
    const CaffeBuilderFactory* findCaffe(const std::string& type) const;
    // Every ONNX operator name with a row, sorted.
    std::vector<std::string> onnxNames() const;

    // The type an old-style "layers" entry is dispatched as.
    static std::string mapOldCaffeType(const std::string& type);

private:
    std::unordered_map<std::string, std::shared_ptr<OnnxBuilderFactory>> onnx;
    std::unordered_map<std::string, std::shared_ptr<CaffeBuilderFactory>> caffe;
};

// Adds the rows of every layer class of the library.
void fillOperatorTable(OperatorTable& table);

}  // namespace core
}  // namespace tovra
