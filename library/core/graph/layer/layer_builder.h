// Builders stand between a model node and its layer: they read the node's
// name, blob names and attributes, and later connect a new layer to the
// graph's blob table.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "util/model/iptree.h"

namespace tovra {
namespace core {

using BlobMap = std::unordered_map<std::string, std::shared_ptr<Blob>>;

class LayerBuilder {
public:
    virtual std::shared_ptr<LayerBase> create(const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const = 0;
    virtual ~LayerBuilder();

    // The standard keys of the format only.
    void init(int format, const Util::PTree::IPTree& node);
    // The standard keys and one more (a Caffe layer's parameter block).
    void init(int format, const Util::PTree::IPTree& node, const std::string& extraKey);
    // allowedKeys receives the standard keys as well.
    void init(int format, const Util::PTree::IPTree& node, std::list<std::string>& allowedKeys);
    void init(int format, std::string layerName);
    // Reads the attributes of an ONNX node whose only attribute is "axis",
    // refusing any other; false where the node has none.
    static bool readAxisAttribute(const Util::PTree::IPTree& node, int& axis);
    // The integer of an ONNX attribute read in 64 bits; a value outside
    // [lo, hi] (by default the 32-bit range the layers hold it in) is refused
    // with TovraLayerInitializeFailed naming the attribute, instead of being
    // cut to its low 32 bits.
    static int readIntAttribute(const Util::PTree::IPTree& attribute, const std::string& attributeName,
                                int64_t lo = INT32_MIN, int64_t hi = INT32_MAX);

    void fillInputs(const std::shared_ptr<LayerBase>& layer, const BlobMap& blobs) const;
    void fillOutputs(const std::shared_ptr<LayerBase>& layer, const BlobMap& blobs,
                     const std::weak_ptr<TovraInstance>& instance) const;
    // Chains an in-place Caffe layer through a fresh output name.
    void inplaceToLayer(std::string input, std::string output);

    template <class T>
    std::shared_ptr<LayerBase> fillLayerWithBlobLists(const std::shared_ptr<T>& layer, const BlobMap& blobs,
                                                      const std::weak_ptr<TovraInstance>& instance,
                                                      const std::function<void(T*)>& setup = [](T*) {}) const {
        layer->instance = instance;
        layer->name = name;
        layer->modelFormat = modelFormat;
        fillInputs(layer, blobs);
        setup(layer.get());
        if (!isInplace) {
            fillOutputs(layer, blobs, instance);
            layer->prepare();
        }
        return layer;
    }

    std::list<std::string> inputs;
    std::list<std::string> outputs;
    std::list<std::string> inplaceNames;
    std::string name;
    unsigned modelFormat = 1;
    bool isInplace = false;
};

// The base of the builders of graph inputs and constants, which become
// blobs rather than layers.
class DataBlobBuilder {
public:
    virtual void init(int format, std::string blobName, bool input, bool constant);
    virtual ~DataBlobBuilder();

    std::string name;
    unsigned modelFormat = 1;
    bool isInput = false;
    bool isConstant = false;
    unsigned datatype = Util::Protobufmodel::FLOAT;
    TensorUtil::Shape shape;
    // A sequence blob has element shapes instead of one shape.
    bool isSequence = false;
    // An ONNX input declared without a type; only a Loop body may have one,
    // typed by the Loop's matching input.
    bool isUntyped = false;
    // Values known at build time, stored in the blob at once; tensor
    // constants get their data later, as the weight of the same name.
    std::vector<float> values;
};

}  // namespace core
}  // namespace tovra
