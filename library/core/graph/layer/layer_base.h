// The base of every layer: inputs and outputs as shared blobs, and the one
// protocol through which the graph drives a layer (ready, prepare, compute,
// commit, and the constant-folding run).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/blob.h"

namespace tovra {
class TovraInstance;

namespace core {

class LayerBase {
public:
    using Shape = TensorUtil::Shape;
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;
    using ReuseComputeMap = std::unordered_map<std::shared_ptr<const Blob>, std::shared_ptr<Blob>>;

    struct BlobSpec {
        BlobSpec(Shape shape, OnnxTensorDataType datatype)
            : hasShape(true), shape(std::move(shape)), datatype(datatype) {}
        BlobSpec(const std::vector<Shape>& shapes, OnnxTensorDataType datatype)
            : isSequence(true), sequenceShapes(shapes), datatype(datatype) {}
        static BlobSpec Undefined() { return BlobSpec(); }

        bool hasShape = false;
        bool isSequence = false;
        Shape shape;
        std::vector<Shape> sequenceShapes;
        OnnxTensorDataType datatype = Util::Protobufmodel::UNDEFINED;

    private:
        BlobSpec() = default;
    };

    virtual bool _prepare() { return true; }
    virtual void _compute() = 0;
    virtual void _reuseInputCompute();
    virtual void _validate() = 0;
    virtual std::vector<BlobSpec> getOutputShapeSpec() = 0;
    virtual bool isAcceptEmptyBlob() { return false; }
    virtual bool hasSubgraph() const { return false; }
    virtual void commit();
    virtual void forceCpuMode() {}
    virtual ~LayerBase();
    virtual bool prepare();
    virtual bool compute();
    virtual bool constantCompute();
    virtual bool isUsingShapeOnly() { return false; }
    virtual ReuseComputeMap getReuseComputeMap() { return {}; }
    virtual bool isReady();
    virtual bool isInputShapeReady();
    virtual std::string getLayerType() const = 0;
    virtual bool isDnnMode() const { return false; }
    virtual void setAlwaysCpuMode(bool) {}
    virtual void resetDnnMode() {}
    virtual void resetTemporaryData() {}
    virtual std::vector<std::shared_ptr<const Blob>> getSubOutputs() const { return {}; }
    virtual std::vector<std::shared_ptr<const Blob>> getSubInputs() const { return {}; }
    virtual void setWarningLog(const std::string& text) { log = "warning:" + text; }

    void construct(const std::string& layerName, unsigned format, std::weak_ptr<TovraInstance> inst);
    void init_io(int inputCount, int outputCount);
    const std::vector<std::shared_ptr<const Blob>>& getInputs() const { return inputs; }
    const std::vector<std::shared_ptr<Blob>>& getOutputs() const { return outputs; }
    std::vector<std::shared_ptr<const Blob>> getAvailableInputs() const;
    const std::string& getName() const { return name; }
    const std::string& getLog() const { return log; }
    std::string toString() const;

    std::vector<std::shared_ptr<Blob>> outputs;
    std::vector<std::shared_ptr<const Blob>> inputs;
    std::string name;
    std::string log;
    std::weak_ptr<TovraInstance> instance;
    unsigned modelFormat = 1;

protected:
    void resetOutputShapes();
};

}  // namespace core
}  // namespace tovra
