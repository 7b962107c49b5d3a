/*
 * Reads a model node into a name, a format and ordered lists of blob names, from which a concrete
 * builder creates its layer. The init overloads taking a node end in the one with the key list,
 * which validates the node, resets the builder through the name-only overload and then fills the
 * lists. Names found on both sides switch the builder to in-place mode, which inplaceToLayer
 * undoes. At creation fillInputs and fillOutputs look the names up in the blob table, position by
 * position.
 */
#include "core/graph/layer/layer_builder.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraBroken;
using Util::Exceptions::TovraLayerInitializeFailed;

LayerBuilder::~LayerBuilder() = default;

void LayerBuilder::init(int format, const Util::PTree::IPTree& node) {
    std::list<std::string> keys;
    init(format, node, keys);
}

// Leaves axis untouched where the node has no attribute, so a default the caller put there stands.
bool LayerBuilder::readAxisAttribute(const Util::PTree::IPTree& node, int& axis) {
    bool found = false;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "axis")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        axis = readIntAttribute(attribute, attributeName);
        found = true;
    });
    return found;
}

int LayerBuilder::readIntAttribute(const Util::PTree::IPTree& attribute, const std::string& attributeName,
                                   int64_t lo, int64_t hi) {
    // A missing "i" counts as 0. The range is tested in 64 bits, before the cast could turn
    // 4294967295 into -1, a plausible axis.
    const int64_t value = attribute.getInt64("i", 0);
    if (value < lo || value > hi)
        throw TovraLayerInitializeFailed(("Attribute '" + attributeName + "' value " + std::to_string(value) +
                                          " is out of range (" + std::to_string(lo) + ".." + std::to_string(hi) +
                                          ").")
                                             .c_str());
    return static_cast<int>(value);
}

void LayerBuilder::init(int format, const Util::PTree::IPTree& node, const std::string& extraKey) {
    std::list<std::string> keys{extraKey};
    init(format, node, keys);
}

void LayerBuilder::init(int format, const Util::PTree::IPTree& node, std::list<std::string>& allowedKeys) {
    // Format 1 is ONNX; any other value is read with the Caffe keys.
    const bool onnx = format == 1;
    if (onnx)
        allowedKeys.insert(allowedKeys.end(),
                           {"input", "output", "op_type", "attribute", "doc_string", "domain", "name", "type"});
    else
        allowedKeys.insert(allowedKeys.end(), {"name", "type", "bottom", "top", "param"});
    node.validate(allowedKeys);

    std::string layerName = onnx ? node.getString("output", "") : node.getString("name", "");
    // An ONNX node is named by its first output; when that optional output
    // is left out, by the first one it has (an empty name would make the
    // builder the producer of nothing).
    if (onnx && layerName.empty())
        for (const auto& n : node.getStrings("output"))
            if (!n.empty()) {
                layerName = n;
                break;
            }
    if (!onnx && layerName.empty())
        throw TovraBroken("Not found name key.");
    // Clears the lists and the in-place state, so it has to run before the names are pushed.
    init(format, layerName);

    for (const auto& n : node.getStrings(onnx ? "input" : "bottom"))
        inputs.push_back(n);
    for (const auto& n : node.getStrings(onnx ? "output" : "top"))
        outputs.push_back(n);

    // set_intersection needs sorted ranges, but a blob's position in inputs and outputs has
    // meaning, so copies are sorted.
    std::vector<std::string> in(inputs.begin(), inputs.end()), out(outputs.begin(), outputs.end());
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    std::set_intersection(out.begin(), out.end(), in.begin(), in.end(), std::back_inserter(inplaceNames));
    // An empty name marks an absent optional blob on either side, not a
    // blob that is both read and written.
    inplaceNames.remove(std::string());
    if (inplaceNames.empty())
        return;
    isInplace = true;
    auto shared = [this](const std::string& n) {
        return std::find(inplaceNames.begin(), inplaceNames.end(), n) != inplaceNames.end();
    };
    // With bottom "a" and top "a" both lists end empty. A second bottom "b" would stay in inputs,
    // and the node is refused.
    outputs.remove_if(shared);
    inputs.remove_if(shared);
    if (!outputs.empty() || !inputs.empty())
        throw TovraLayerInitializeFailed("Unsupport both inplace layer and normal layer.");
}

void LayerBuilder::init(int format, std::string layerName) {
    inputs.clear();
    outputs.clear();
    inplaceNames.clear();
    isInplace = false;
    name = std::move(layerName);
    modelFormat = static_cast<unsigned>(format);
}

void LayerBuilder::fillInputs(const std::shared_ptr<LayerBase>& layer, const BlobMap& blobs) const {
    // An omitted input becomes null so that later ones keep their index; a name the table lacks
    // makes at throw std::out_of_range.
    for (const auto& n : inputs)
        layer->inputs.push_back(n.empty() ? nullptr : blobs.at(n));
}

void LayerBuilder::fillOutputs(const std::shared_ptr<LayerBase>& layer, const BlobMap& blobs,
                               const std::weak_ptr<TovraInstance>& instance) const {
    // An omitted output gets a nameless blob of its own instead of null, which also keeps the
    // positions.
    for (const auto& n : outputs)
        layer->outputs.push_back(n.empty() ? std::make_shared<Blob>("", instance, false) : blobs.at(n));
}

// Expects the empty lists an in-place init leaves, giving one input and one output. With isInplace
// off, fillLayerWithBlobLists fills the outputs and prepares the layer.
void LayerBuilder::inplaceToLayer(std::string input, std::string output) {
    inputs.push_front(std::move(input));
    outputs.assign(1, std::move(output));
    inplaceNames.clear();
    isInplace = false;
}

// Shape and datatype restart as empty and FLOAT, so values known from the model must be set after
// this call.
void DataBlobBuilder::init(int format, std::string blobName, bool input, bool constant) {
    shape = TensorUtil::Shape::empty();
    name = std::move(blobName);
    modelFormat = static_cast<unsigned>(format);
    isInput = input;
    isConstant = constant;
    datatype = Util::Protobufmodel::FLOAT;
}

DataBlobBuilder::~DataBlobBuilder() = default;

}  // namespace core
}  // namespace tovra
