// The named unit of data between layers. A blob keeps its value in three
// views (host, accelerator, sequence), decides which one holds the master
// copy, moves the value across on demand, keeps a replica on the other side
// for readers and knows when it is stale.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob/view.h"

struct TOVRAGraphicsInteropDesc;

namespace tovra {
class TovraInstance;

namespace core {

// Writes its arguments one after another into a text, as a stream prints them.
template <class... A>
std::string VALIDATE_FORMAT(const A&... args) {
    std::ostringstream os;
    (void)std::initializer_list<int>{((os << args), 0)...};
    return os.str();
}

struct BlobInfo {
    ~BlobInfo() = default;
    bool isInput = false;
    bool isInitializer = false;
    std::set<std::string> consumers;
    std::string producer;
};

// Aligned to a cache line, which then holds all that the checks of every
// inference read (the members first in the class).
class alignas(64) Blob {
public:
    using Shape = TensorUtil::Shape;
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;
    using WeightFileFormat = Util::Protobufmodel::WeightFileFormat;

    Blob(const std::string& name, std::weak_ptr<TovraInstance> instance, bool independent = false);
    static std::shared_ptr<Blob> createIndependentBlob(const std::string& name, std::weak_ptr<TovraInstance> instance);
    Blob(Blob&& other);
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob();

    const std::string& getName() const { return name; }
    std::string toString() const;

    void setShape(const Shape& shape);
    const Shape& getShape() const;
    void resetShape();
    bool shapeIsUnsettled() const;
    bool isEmpty() const;
    bool equalShape(const Blob& other) const;
    void setDatatype(OnnxTensorDataType type) {
        if (type != datatype)
            restamp();
        datatype = type;
    }
    OnnxTensorDataType getDatatype() const { return datatype; }
    bool isBool() const;
    bool isInteger() const;
    bool isFloat() const;
    dnn::_DnnMemorySpec getDnnMemorySpec() const;
    dnn::_DnnMemorySpec getDnnMemorySpecFromShape(const Shape& shape) const;

    bool primaryViewIsCpu() const { return isPrimary(cpuState); }
    bool primaryViewIsDnn() const { return isPrimary(dnnState); }
    bool primaryViewIsSequence() const { return isPrimary(sequenceState); }
    bool isSequence() const { return isPrimary(sequenceState); }
    bool secondalyViewIsDnn() const { return dnnState == blob::REPLICA; }
    bool isConstant() const { return constant; }
    bool isUpdated() const { return updated; }
    bool masterHasBeenUpdated() const { return replicaUpdateCount != updateCount; }
    bool hasData() const;
    bool isRemoved() const;
    int getUpdateCount() const { return updateCount; }
    // Changes whenever the shape, the type or the constness does, to a value
    // no blob had before: an equal stamp means all three are as they were.
    uint64_t getStamp() const { return stamp; }

    const Tensor& toTensor() const;
    const DnnMemory& toDnnMemory() const;
    // A constant weight read by `reader` alone hands its converted values
    // over to `copy` (the reader's packed form); the next read takes them
    // back from it. False, with nothing changed, for any other blob.
    bool releaseWeightTo(std::shared_ptr<const blob::WeightCopy> copy, const std::string& reader) const;
    Tensor& toTensor();
    DnnMemory& toDnnMemory();
    void setTensor(const Tensor& tensor);
    void setTensor(Tensor&& tensor);
    void setTensorToDnn(const Tensor& tensor);
    void setDataSource(std::shared_ptr<Util::BlobDataSourceView> view, const WeightFileFormat& format);
    void setEmpty(const Shape& shape);
    void setConstantMode() { setConstant(true); }
    void commit();

    void referenceFrom(std::shared_ptr<const Blob> source);
    void copyReshapeFrom(std::shared_ptr<const Blob> source);
    static bool isReuse(const std::shared_ptr<const Blob>& input, const std::shared_ptr<Blob>& output);

    void resetData() { resetDataInternal(false); }
    void resetUpdate();
    void markAsDnnToTensor();
    void dumpWithGraphicsInterop(TOVRAGraphicsInteropDesc* desc);

    // Sequences.
    void setSequence();
    void setSequence(const std::vector<Shape>& shapes);
    void setEmptySequence();
    std::vector<std::shared_ptr<const Blob>> getSequence() const;
    const std::vector<Shape>& getSequenceElementShapes() const;
    void pushBlobIntoSequence(std::shared_ptr<const Blob> element);

    const std::string& getReferenceName() const { return referenceName; }

private:
    friend class AttorneyToBlobForGraph;
    friend class AttorneyToBlobForGraphBuilder;
    friend class AttorneyToBlobForBlobOptimizer;
    friend class AttorneyToBlobForBuilderOptimizer;
    friend class GraphAPI;

    std::string prefixed(const std::string& message) const { return "Blob(" + name + "): " + message; }
    void onUpdate();
    void checkTensorWrite(const Tensor& tensor, const char* operation) const;
    void resetDataInternal(bool keepReplicas);
    void setSharedBuffer(std::shared_ptr<blob::Buffer> buffer);
    void setSharedBlob(Blob& source);
    void dropFromElements();
    static uint64_t nextStamp();
    void restamp() { stamp = nextStamp(); }
    static bool isPrimary(blob::ViewState state) { return state == blob::MAIN || state == blob::READONLY; }
    // Every write of the shape, with the two flags kept beside it.
    void assignShape(const Shape& s);
    // Shape::isEmpty from the kept flag; throws as it does while unsettled.
    bool shapeIsEmpty() const { return unsettledShape ? shape.isEmpty() : noElements; }
    void setConstant(bool value) {
        if (value != constant)
            restamp();
        constant = value;
    }

    // What the checks of every inference read comes first, in one line: the
    // instance, the views' states (written by the views themselves), the
    // type, the stamp, the counts and flags, the shape's two flags.
    std::weak_ptr<TovraInstance> instance;
    blob::ViewState cpuState = blob::NONE;
    blob::ViewState dnnState = blob::NONE;
    blob::ViewState sequenceState = blob::NONE;
    OnnxTensorDataType datatype = Util::Protobufmodel::UNDEFINED;
    uint64_t stamp = nextStamp();
    mutable int replicaUpdateCount = -1;
    int updateCount = 0;
    bool constant = false;
    bool updated = false;
    mutable bool readAsTensor = false;
    mutable bool readAsDnnMemory = false;
    bool unsettledShape = true;
    // The settled shape holds no elements.
    bool noElements = false;
    blob::CpuView cpuView;
    blob::DnnView dnnView;
    blob::SequenceView sequenceView;
    // Written only where the stamp is raised too.
    Shape shape;
    std::string referenceName;
    // Mutable: a sequence that holds a const element still names itself there.
    mutable std::set<std::string> referringSequences;
    // The read accessors may run on several threads at once (a layer's pool
    // tasks reading an input): one of them makes the replica and the view's
    // tensor, the others wait for it.
    mutable std::mutex readMutex;
    BlobInfo layerInfo;
    bool independent = false;
    std::string name;

    // The read accessors make replicas; the views behind them change.
    blob::CpuView& mutableCpu() const { return const_cast<blob::CpuView&>(cpuView); }
    blob::DnnView& mutableDnn() const { return const_cast<blob::DnnView&>(dnnView); }
};

std::ostream& operator<<(std::ostream& os, const Blob& blob);

class AttorneyToBlobForGraph {
public:
    static const BlobInfo& getLayerInfo(const Blob& blob) { return blob.layerInfo; }
    static void setIsConstant(Blob& blob, bool constant) { blob.setConstant(constant); }
    static std::set<std::string> getReferenceBlobNameSet(Blob& blob);
    static std::weak_ptr<TovraInstance> getInst(const Blob& blob) { return blob.instance; }
    static bool hasAnyView(const Blob& blob);
};

class AttorneyToBlobForGraphBuilder {
public:
    static BlobInfo& getLayerInfo(Blob& blob) { return blob.layerInfo; }
};

class AttorneyToBlobForBlobOptimizer {
public:
    static const BlobInfo& getLayerInfo(const Blob& blob) { return blob.layerInfo; }
    static const blob::CpuView& getCpuView(const Blob& blob) { return blob.cpuView; }
    static const blob::DnnView& getDnnView(const Blob& blob) { return blob.dnnView; }
    static void setSharedBuffer(Blob& blob, std::shared_ptr<blob::Buffer> buffer) {
        blob.setSharedBuffer(std::move(buffer));
    }
    static void setSharedBlob(Blob& blob, Blob& source) { blob.setSharedBlob(source); }
    static bool hasAnyPrimaryView(const Blob& blob) {
        return Blob::isPrimary(blob.cpuState) || Blob::isPrimary(blob.dnnState) ||
               Blob::isPrimary(blob.sequenceState);
    }
    static bool wasReadAsTensor(const Blob& blob) { return blob.readAsTensor; }
    static bool wasReadAsDnnMemory(const Blob& blob) { return blob.readAsDnnMemory; }
    static void transferToDnnView(Blob& blob);
    static void transferToCpuView(Blob& blob);
    static void resetWeightCache(Blob& blob);
};

class AttorneyToBlobForBuilderOptimizer {
public:
    // Writable: the weight optimisers fetch and rebind the view's weights.
    static blob::CpuView& getCpuView(const Blob& blob) { return blob.mutableCpu(); }
};

}  // namespace core
}  // namespace tovra
