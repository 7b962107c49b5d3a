// The three views through which a blob holds its value: host memory, memory
// of the accelerator module, and the element list of a sequence. Each view
// records its role for the blob's data (nothing, master, replica, borrowed)
// and points at shared buffers, whose owner lists tell whether the data is
// still current after the buffer reuse planner handed a buffer on.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/graph/blob/buffer.h"
#include "core/graph/dnn_memory.h"
#include "util/model/weight_blob.h"
#include "util/tensor/tensor.h"

namespace tovra {
class TovraInstance;
namespace Util {
class BlobDataSourceView;
}

namespace core {
class Blob;

namespace blob {

enum ViewState : uint32_t {
    NONE = 0,
    MAIN = 1,
    REPLICA = 2,
    READONLY = 3,
};

std::string ViewStateToString(const ViewState& state);
std::ostream& operator<<(std::ostream& os, const ViewState& state);

class CpuView;
class DnnView;

class View {
public:
    using OnnxTensorDataType = Util::Protobufmodel::OnnxTensorDataType;
    using Shape = TensorUtil::Shape;

    View(std::weak_ptr<TovraInstance> instance, const std::string& name);
    // A copy takes everything but the mirror (see mirrorStateInto).
    View(const View& other);
    View& operator=(const View& other);

    virtual bool isSupportedStatus(ViewState state, const OnnxTensorDataType& dataType, const Shape& shape);
    virtual ~View();
    virtual void replicaFrom(const View& src) = 0;
    virtual void transferFrom(View& src) = 0;
    virtual void sharedFrom(View& src, const OnnxTensorDataType& dataType, const Shape& shape) = 0;
    virtual void sharedFrom(std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType,
                            const Shape& shape) = 0;
    virtual void allocate(const OnnxTensorDataType& dataType, const Shape& shape) = 0;
    virtual void readonlyFrom(const View& src) = 0;
    virtual void readonlyFrom(const View& src, const OnnxTensorDataType& dataType, const Shape& shape) = 0;
    virtual void readonlyFrom(const std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType,
                              const Shape& shape) = 0;
    virtual void reset() = 0;
    virtual Buffer* getBuffer() const = 0;
    virtual std::string toString() const;
    virtual uint64_t getRequestedBytes() const = 0;
    virtual void convertReplcaToMain();

    static void checkMainState(const View& view, const std::string& message);
    static void checkMainOrReadonlyState(const View& view, const std::string& message);
    static void transfer(View& dst, const View& src);
    static void transferToDnnAsWeight(DnnView& dst, const CpuView& src);

    bool hasActiveBuffer() const;

    ViewState getState() const { return state; }
    const Shape& getShape() const { return shape; }
    OnnxTensorDataType getDataType() const { return dataType; }
    const std::string& getMainViewId() const;
    const std::string& getViewId() const { return *viewId; }
    // The id object, shared by copies of the view.
    const std::shared_ptr<const std::string>& viewIdHandle() const { return viewId; }
    const std::weak_ptr<TovraInstance>& getInstance() const { return instance; }
    bool isPrimary() const { return state == MAIN || state == READONLY; }
    // The view writes its state into *slot now and on every change after,
    // for its owner to read without touching the view. Copies start without.
    void mirrorStateInto(ViewState* slot) {
        mirror = slot;
        *mirror = state;
    }

protected:
    void setMainState(const OnnxTensorDataType& dataType, const Shape& shape);
    void setReplicaState(const OnnxTensorDataType& dataType, const Shape& shape, const View& source);
    void setReadonlyState(const OnnxTensorDataType& dataType, const Shape& shape);
    void setReadonlyState(const OnnxTensorDataType& dataType, const Shape& shape, const View& source);
    void resetState();
    // The only holder of the id (no copy of this view is alive).
    bool ownsIdAlone() const { return viewId.use_count() == 1; }

    // The master view's id object (null for none), as the buffer keeps its
    // primary owner.
    std::shared_ptr<const std::string> mainViewId;

private:
    void setStateChecked(ViewState target, const OnnxTensorDataType& dataType, const Shape& shape);
    void setState(ViewState target) {
        state = target;
        if (mirror)
            *mirror = target;
    }

    ViewState state = NONE;
    Shape shape;
    OnnxTensorDataType dataType = Util::Protobufmodel::UNDEFINED;
    std::weak_ptr<TovraInstance> instance;
    // Shared by copies of the view, which answer to the same id.
    std::shared_ptr<const std::string> viewId;
    ViewState* mirror = nullptr;
};

std::ostream& operator<<(std::ostream& os, const View& view);

class CpuView : public View {
public:
    using WeightFileFormat = Util::Protobufmodel::WeightFileFormat;

    CpuView(std::weak_ptr<TovraInstance> instance, const std::string& name);
    CpuView(const CpuView& other);
    CpuView& operator=(const CpuView& other);
    ~CpuView() override;

    static bool isCpuView(const View& view);

    void replicaFrom(const View& src) override;
    void transferFrom(View& src) override;
    void sharedFrom(View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void sharedFrom(std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void allocate(const OnnxTensorDataType& dataType, const Shape& shape) override;
    void readonlyFrom(const View& src) override;
    void readonlyFrom(const View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void readonlyFrom(const std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType,
                      const Shape& shape) override;
    void reset() override;
    Buffer* getBuffer() const override;
    std::string toString() const override;
    uint64_t getRequestedBytes() const override;

    void setTensor(Tensor&& tensor, const OnnxTensorDataType& dataType, const Shape& shape);
    void setDataSource(std::shared_ptr<Util::BlobDataSourceView> source, const WeightFileFormat& format,
                       const OnnxTensorDataType& dataType, const Shape& shape);
    Tensor& get();
    const Tensor& get() const;
    void resetWeightCache();
    // Hands the weight buffer's converted copy over to `copy` (see
    // CpuWeightBuffer::releaseCacheTo); false when nothing was dropped.
    bool releaseWeightCacheTo(std::shared_ptr<const WeightCopy> copy) const;

    const std::shared_ptr<CpuBuffer>& getCpuBuffer() const { return cpuBuffer; }
    const std::shared_ptr<CpuWeightBuffer>& getWeightBuffer() const { return weightBuffer; }

private:
    friend class AttorneyToCpuViewForBuilderOptimizer;
    void setBuffer(std::shared_ptr<CpuBuffer> buffer, bool asOwner);
    void setBuffer(std::shared_ptr<CpuWeightBuffer> buffer);
    void resetBuffer();
    void allocateBuffer();
    void createTensor() const;

    std::shared_ptr<CpuBuffer> cpuBuffer;
    std::shared_ptr<CpuWeightBuffer> weightBuffer;
    mutable Tensor cachedTensor;
    // The blob's name, for errors about its weights.
    std::string name;
};

class AttorneyToCpuViewForBuilderOptimizer {
public:
    static std::shared_ptr<CpuWeightBuffer> getCpuWeightBuffer(CpuView& view) { return view.weightBuffer; }
    static void setConvertedDataSource(CpuView& view, std::shared_ptr<Util::BlobDataSourceView> source);
};

class DnnView : public View {
public:
    DnnView(std::weak_ptr<TovraInstance> instance, const std::string& name);
    DnnView(const DnnView& other) = default;
    DnnView& operator=(const DnnView& other) = default;
    ~DnnView() override;

    static bool isDnnView(const View& view);

    bool isSupportedStatus(ViewState state, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void replicaFrom(const View& src) override;
    void transferFrom(View& src) override;
    void sharedFrom(View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void sharedFrom(std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void allocate(const OnnxTensorDataType& dataType, const Shape& shape) override;
    void readonlyFrom(const View& src) override;
    void readonlyFrom(const View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void readonlyFrom(const std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType,
                      const Shape& shape) override;
    void reset() override;
    Buffer* getBuffer() const override;
    std::string toString() const override;
    uint64_t getRequestedBytes() const override;
    void convertReplcaToMain() override;

    void replicaFromConstant(const CpuView& src);
    DnnMemory& get();
    const DnnMemory& get() const;
    void setTensor(const Tensor& tensor, OnnxTensorDataType dataType, const Shape& shape);
    void setDumpable();
    dnn::DnnBufferAllocType getCurrentBufferAllocType() const;
    bool isFP16() const { return fp16 != 0; }
    // Elements the held buffer can take (its length is in elements for a
    // buffer made for a shape, in bytes otherwise).
    uint64_t getBufferElementCapacity() const;

private:
    friend class View;
    void resetBuffer();
    void allocateBuffer();
    DnnMemory* currentMemory() const;
    void uploadFrom(const CpuView& src, bool asWeight);

    std::shared_ptr<DnnMemory> memory;
    std::shared_ptr<DnnBuffer> buffer;
    bool delayedAlloc = false;
    bool createBufferSupported = false;
    int fp16 = 0;
};

class SequenceView : public View {
public:
    using Elements = std::vector<std::shared_ptr<const Blob>>;

    SequenceView(std::weak_ptr<TovraInstance> instance, const std::string& name);
    ~SequenceView() override;

    void replicaFrom(const View& src) override;
    void transferFrom(View& src) override;
    void sharedFrom(View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void sharedFrom(std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void allocate(const OnnxTensorDataType& dataType, const Shape& shape) override;
    void allocate(const OnnxTensorDataType& dataType, const Shape& shape, const std::vector<Shape>& elementShapes);
    void readonlyFrom(const View& src) override;
    void readonlyFrom(const View& src, const OnnxTensorDataType& dataType, const Shape& shape) override;
    void readonlyFrom(const std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& dataType,
                      const Shape& shape) override;
    void reset() override;
    Buffer* getBuffer() const override;
    std::string toString() const override;
    uint64_t getRequestedBytes() const override;

    Elements& get();
    const Elements& get() const;
    const std::shared_ptr<std::vector<Shape>>& getElementShapes() const { return elementShapes; }

private:
    std::shared_ptr<Elements> elements;
    std::shared_ptr<std::vector<Shape>> elementShapes;
};

}  // namespace blob
}  // namespace core
}  // namespace tovra
