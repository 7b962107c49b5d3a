#include "core/graph/blob/view.h"

#include <sstream>
#include <typeinfo>

#include "core/graph/blob.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {
namespace blob {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraUnimplemented;

std::string ViewStateToString(const ViewState& state) {
    switch (state) {
    case NONE: return "NONE";
    case MAIN: return "MAIN";
    case REPLICA: return "REPLICA";
    case READONLY: return "READONLY";
    }
    return "";
}

std::ostream& operator<<(std::ostream& os, const ViewState& state) { return os << ViewStateToString(state); }

// ------------------------------------------------------------------ View

View::View(std::weak_ptr<TovraInstance> instance, const std::string& name)
    : instance(std::move(instance)), viewId(std::make_shared<const std::string>(name + "#" + nextObjectId())) {}

View::View(const View& other)
    : mainViewId(other.mainViewId),
      state(other.state),
      shape(other.shape),
      dataType(other.dataType),
      instance(other.instance),
      viewId(other.viewId) {}

View& View::operator=(const View& other) {
    mainViewId = other.mainViewId;
    setState(other.state);
    shape = other.shape;
    dataType = other.dataType;
    instance = other.instance;
    viewId = other.viewId;
    return *this;
}

View::~View() = default;

const std::string& View::getMainViewId() const {
    static const std::string none;
    return mainViewId ? *mainViewId : none;
}

bool View::isSupportedStatus(ViewState, const OnnxTensorDataType&, const Shape&) { return true; }

void View::setStateChecked(ViewState target, const OnnxTensorDataType& type, const Shape& s) {
    if (!isSupportedStatus(target, type, s))
        throw TovraInternalLogicError("unsupport view state");
    dataType = type;
    shape = s;
    setState(target);
}

void View::setMainState(const OnnxTensorDataType& type, const Shape& s) {
    setStateChecked(MAIN, type, s);
    mainViewId.reset();
}

void View::setReplicaState(const OnnxTensorDataType& type, const Shape& s, const View& source) {
    std::shared_ptr<const std::string> master = source.state == MAIN ? source.viewId : source.mainViewId;
    setStateChecked(REPLICA, type, s);
    mainViewId = std::move(master);
}

void View::setReadonlyState(const OnnxTensorDataType& type, const Shape& s) {
    setStateChecked(READONLY, type, s);
    mainViewId.reset();
}

void View::setReadonlyState(const OnnxTensorDataType& type, const Shape& s, const View& source) {
    std::shared_ptr<const std::string> master = source.state == MAIN ? source.viewId : source.mainViewId;
    setStateChecked(READONLY, type, s);
    mainViewId = std::move(master);
}

void View::resetState() {
    dataType = Util::Protobufmodel::UNDEFINED;
    shape.clear();
    setState(NONE);
    mainViewId.reset();
}

void View::checkMainState(const View& view, const std::string& message) {
    if (view.state != MAIN)
        throw TovraInternalLogicError(message);
}

void View::checkMainOrReadonlyState(const View& view, const std::string& message) {
    if (view.state != MAIN && view.state != READONLY)
        throw TovraInternalLogicError(message);
}

void View::convertReplcaToMain() {
    if (state != REPLICA)
        throw TovraInternalLogicError("cannot convert main state from any state except replica");
    setMainState(dataType, shape);
}

bool View::hasActiveBuffer() const {
    switch (state) {
    case NONE: return false;
    case REPLICA: return true;
    case MAIN: {
        Buffer* b = getBuffer();
        return b && b->isPrimaryOwner(*this);
    }
    case READONLY: {
        Buffer* b = getBuffer();
        if (!b)
            return false;
        return b->primaryOwnerHandle() == mainViewId || b->isPrimaryOwner(*this);
    }
    }
    return false;
}

std::string View::toString() const {
    std::ostringstream os;
    os << "id:" << getViewId() << " state:" << ViewStateToString(state);
    if (state != NONE)
        os << " shape:" << shape << " datatype:" << Util::Protobufmodel::OnnxTensorDataTypeToString(dataType);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const View& view) { return os << view.toString(); }

namespace {
std::shared_ptr<dnn::DnnAcceleratorModule> requireDnn(const std::weak_ptr<TovraInstance>& instance) {
    std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(instance);
    if (!m)
        throw TovraDnnError("Dnn Accelerator Unavailable.");
    return m;
}
}  // namespace

// Sizes are compared in whole elements on both sides, so that no transfer
// runs past either buffer.
void View::transfer(View& dst, const View& src) {
    if (CpuView::isCpuView(dst) && DnnView::isDnnView(src)) {
        CpuView& cpu = static_cast<CpuView&>(dst);
        const DnnView& dnn = static_cast<const DnnView&>(src);
        const uint64_t n = dst.getShape().len();
        Buffer* cpuBuf = cpu.getBuffer();
        if (!cpuBuf || (cpuBuf->getLength() >> 2) < n || dnn.getBufferElementCapacity() < n)
            throw TovraInternalLogicError("insufficient buffer size (CPU <- DNN)");
        const DnnMemory& m = dnn.get();
        if (!m.updated || m.memory.expired())
            throw TovraInternalLogicError("Cannot load dnn data.");
        if (!cpu.getCpuBuffer())
            throw TovraInternalLogicError("Cpu buffer is empty.");
        requireDnn(src.getInstance())
            ->dumpMemory(static_cast<float*>(cpu.getCpuBuffer()->get().get()), m.memory, static_cast<unsigned>(n));
        cpu.getCpuBuffer()->registerViewAsPrimaryOwner(cpu);
        return;
    }
    if (DnnView::isDnnView(dst) && CpuView::isCpuView(src)) {
        static_cast<DnnView&>(dst).uploadFrom(static_cast<const CpuView&>(src), false);
        return;
    }
    throw TovraInternalLogicError("unsupported transfer view type");
}

void View::transferToDnnAsWeight(DnnView& dst, const CpuView& src) { dst.uploadFrom(src, true); }

void DnnView::uploadFrom(const CpuView& src, bool asWeight) {
    const uint64_t n = getShape().len();
    uint64_t c = 0;
    if (src.getWeightBuffer())
        c = src.getRequestedBytes();
    else if (src.getBuffer())
        c = src.getBuffer()->getLength();
    if ((c >> 2) < n || getBufferElementCapacity() < n)
        throw TovraInternalLogicError("insufficient buffer size (DNN <- CPU)");
    const float* data = src.getWeightBuffer()
                            ? src.getWeightBuffer()->get()
                            : static_cast<const float*>(src.getCpuBuffer()->get().get());
    std::shared_ptr<dnn::DnnAcceleratorModule> m = requireDnn(getInstance());
    DnnMemory& target = get();
    if (asWeight)
        m->loadWeightMemory(target.memory, data, static_cast<unsigned>(n));
    else
        m->loadMemory(target.memory, data, static_cast<unsigned>(n));
    buffer->registerViewAsPrimaryOwner(*this);
}

// --------------------------------------------------------------- CpuView

CpuView::CpuView(std::weak_ptr<TovraInstance> instance, const std::string& name)
    : View(std::move(instance), name), cachedTensor(TovraInstance::getDefault()), name(name) {}

namespace {
// A built tensor is copied with its values; an empty one stays empty.
Tensor copyOfCachedTensor(const Tensor& cached) {
    return cached.data ? Tensor(cached) : Tensor(TovraInstance::getDefault());
}
}  // namespace

// The copy shares the buffers and gets its own copy of the tensor already
// built, so that writes through one view's tensor never reach the other's.
CpuView::CpuView(const CpuView& other)
    : View(other),
      cpuBuffer(other.cpuBuffer),
      weightBuffer(other.weightBuffer),
      cachedTensor(copyOfCachedTensor(other.cachedTensor)),
      name(other.name) {}

CpuView& CpuView::operator=(const CpuView& other) {
    if (this != &other) {
        View::operator=(other);
        cpuBuffer = other.cpuBuffer;
        weightBuffer = other.weightBuffer;
        cachedTensor = copyOfCachedTensor(other.cachedTensor);
        name = other.name;
    }
    return *this;
}

CpuView::~CpuView() {
    if (ownsIdAlone()) {
        if (cpuBuffer)
            cpuBuffer->unregisterView(*this);
        if (weightBuffer)
            weightBuffer->unregisterView(*this);
    }
}

bool CpuView::isCpuView(const View& view) { return typeid(view) == typeid(CpuView); }

void CpuView::setBuffer(std::shared_ptr<CpuBuffer> buffer, bool asOwner) {
    resetBuffer();
    cpuBuffer = std::move(buffer);
    if (asOwner)
        cpuBuffer->registerViewAsOwner(*this);
    else
        cpuBuffer->registerViewAsReferrer(*this);
}

void CpuView::setBuffer(std::shared_ptr<CpuWeightBuffer> buffer) {
    resetBuffer();
    weightBuffer = std::move(buffer);
    weightBuffer->registerViewAsReferrer(*this);
}

void CpuView::resetBuffer() {
    if (cpuBuffer)
        cpuBuffer->unregisterView(*this);
    if (weightBuffer)
        weightBuffer->unregisterView(*this);
    cpuBuffer.reset();
    weightBuffer.reset();
    cachedTensor = Tensor(TovraInstance::getDefault());
}

void CpuView::allocateBuffer() {
    try {
        const uint64_t r = getRequestedBytes();
        std::shared_ptr<CpuBuffer> keep = cpuBuffer;
        if (!keep || keep->getLength() < r)
            keep = std::make_shared<CpuBuffer>(r);
        resetBuffer();
        cpuBuffer = std::move(keep);
        cpuBuffer->registerViewAsOwner(*this);
    } catch (...) {
        reset();
        throw;
    }
}

void CpuView::createTensor() const {
    if (cachedTensor.data)
        return;
    const Shape& s = getShape();
    if (cpuBuffer)
        cachedTensor = Tensor(s, cpuBuffer, getInstance());
    else if (weightBuffer)
        cachedTensor = Tensor(s, weightBuffer, getInstance());
}

void CpuView::allocate(const OnnxTensorDataType& type, const Shape& s) {
    setMainState(type, s);
    allocateBuffer();
}

void CpuView::setTensor(Tensor&& tensor, const OnnxTensorDataType& type, const Shape& s) {
    setMainState(type, s);
    auto buffer = std::make_shared<CpuBuffer>(std::static_pointer_cast<void>(tensor.data),
                                              static_cast<uint64_t>(tensor.count) * 4);
    resetBuffer();
    cpuBuffer = std::move(buffer);
    cpuBuffer->registerViewAsOwner(*this);
}

void CpuView::setDataSource(std::shared_ptr<Util::BlobDataSourceView> source, const WeightFileFormat& format,
                            const OnnxTensorDataType& type, const Shape& s) {
    setReadonlyState(type, s);
    std::string blobName = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
    auto buffer = std::make_shared<CpuWeightBuffer>(std::move(source), format, type, s.len(), blobName);
    resetBuffer();
    weightBuffer = std::move(buffer);
    weightBuffer->registerViewAsReferrer(*this);
}

void CpuView::sharedFrom(View& src, const OnnxTensorDataType& type, const Shape& s) {
    checkMainState(src, "cannot share buffer with non main view");
    if (!isCpuView(src))
        throw TovraInternalLogicError("cannot share buffer with non cpu view");
    CpuView& cpu = static_cast<CpuView&>(src);
    if (!cpu.cpuBuffer)
        throw TovraInternalLogicError("cannot share buffer with non cpu buffer");
    std::shared_ptr<CpuBuffer> shared = cpu.cpuBuffer;
    setMainState(type, s);
    setBuffer(shared, true);
}

void CpuView::sharedFrom(std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& type, const Shape& s) {
    auto cpu = std::dynamic_pointer_cast<CpuBuffer>(buffer);
    if (!cpu)
        throw TovraInternalLogicError("cannot share buffer with non cpu buffer");
    setMainState(type, s);
    setBuffer(cpu, true);
}

void CpuView::readonlyFrom(const View& src) { readonlyFrom(src, src.getDataType(), src.getShape()); }

void CpuView::readonlyFrom(const View& src, const OnnxTensorDataType& type, const Shape& s) {
    checkMainOrReadonlyState(src, "cannot create readonly view from non main view");
    if (src.getShape().len() != s.len())
        throw TovraInternalLogicError("cannot share buffer with different length");
    if (!isCpuView(src))
        throw TovraInternalLogicError("cannot create readonly view with non cpu view");
    const CpuView& cpu = static_cast<const CpuView&>(src);
    std::shared_ptr<CpuBuffer> buf = cpu.cpuBuffer;
    std::shared_ptr<CpuWeightBuffer> weights = cpu.weightBuffer;
    setReadonlyState(type, s, src);
    if (buf)
        setBuffer(buf, false);
    else if (weights)
        setBuffer(weights);
    else
        resetBuffer();
}

void CpuView::readonlyFrom(const std::shared_ptr<Buffer>& buffer, const OnnxTensorDataType& type, const Shape& s) {
    auto cpu = std::dynamic_pointer_cast<CpuBuffer>(buffer);
    if (!cpu)
        throw TovraInternalLogicError("cannot share buffer with non cpu buffer");
    setReadonlyState(type, s);
    setBuffer(cpu, false);
}

void CpuView::replicaFrom(const View& src) {
    checkMainOrReadonlyState(src, "cannot replication with non main view");
    if (!DnnView::isDnnView(src))
        throw TovraInternalLogicError("cannot replication with cpu view");
    setMainState(src.getDataType(), src.getShape());
    allocateBuffer();
    View::transfer(*this, src);
    setReplicaState(src.getDataType(), src.getShape(), src);
}

void CpuView::transferFrom(View& src) {
    checkMainOrReadonlyState(src, "cannot transfer with non main view");
    if (isCpuView(src)) {
        CpuView& cpu = static_cast<CpuView&>(src);
        const ViewState srcState = cpu.getState();
        std::shared_ptr<CpuBuffer> srcBuffer = cpu.cpuBuffer;
        std::shared_ptr<CpuWeightBuffer> srcWeights = cpu.weightBuffer;
        setMainState(src.getDataType(), src.getShape());
        if (srcBuffer && srcState == READONLY) {
            resetBuffer();
            allocateBuffer();
            cpuBuffer->copyFrom(*srcBuffer);
        } else if (srcBuffer) {
            if (cpuBuffer != srcBuffer) {
                resetBuffer();
                cpuBuffer = srcBuffer;
            }
            allocateBuffer();
        } else if (srcWeights) {
            resetBuffer();
            allocateBuffer();
            cpuBuffer->copyFrom(srcWeights->get(), srcWeights->calcWorkSize());
        } else {
            allocateBuffer();
        }
        cpuBuffer->registerViewAsPrimaryOwner(*this);
    } else if (DnnView::isDnnView(src)) {
        setMainState(src.getDataType(), src.getShape());
        allocateBuffer();
        View::transfer(*this, src);
    } else {
        throw TovraInternalLogicError("cannot transfer with cpu view");
    }
    if (&src != this)
        src.reset();
}

void CpuView::reset() {
    resetState();
    resetBuffer();
}

Buffer* CpuView::getBuffer() const {
    if (cpuBuffer)
        return cpuBuffer.get();
    return weightBuffer.get();
}

uint64_t CpuView::getRequestedBytes() const {
    if (getState() == NONE)
        return 0;
    return static_cast<uint64_t>(getShape().len()) * 4;
}

Tensor& CpuView::get() {
    if (getState() != MAIN)
        throw TovraInternalLogicError("cannot get tensor for non main view");
    if (cpuBuffer)
        cpuBuffer->registerViewAsPrimaryOwner(*this);
    createTensor();
    return cachedTensor;
}

const Tensor& CpuView::get() const {
    if (getState() == NONE)
        throw TovraInternalLogicError("cannot get tensor for none view");
    createTensor();
    return cachedTensor;
}

void CpuView::resetWeightCache() {
    if (weightBuffer && weightBuffer->hasCache()) {
        weightBuffer->resetCache();
        cachedTensor = Tensor(TovraInstance::getDefault());
    }
}

bool CpuView::releaseWeightCacheTo(std::shared_ptr<const WeightCopy> copy) const {
    if (cpuBuffer || !weightBuffer || !weightBuffer->releaseCacheTo(std::move(copy)))
        return false;
    cachedTensor = Tensor(TovraInstance::getDefault());
    return true;
}

std::string CpuView::toString() const {
    std::string text = "CpuView<" + View::toString();
    if (cpuBuffer)
        text += " buf:" + cpuBuffer->toString();
    if (weightBuffer)
        text += " buf:" + weightBuffer->toString();
    return text + ">";
}

void AttorneyToCpuViewForBuilderOptimizer::setConvertedDataSource(CpuView& view,
                                                                  std::shared_ptr<Util::BlobDataSourceView> source) {
    auto buffer = std::make_shared<CpuWeightBuffer>(std::move(source), Util::Protobufmodel::ConvertedFloats,
                                                    Util::Protobufmodel::FLOAT, view.getShape().len());
    view.resetBuffer();
    view.weightBuffer = std::move(buffer);
    view.weightBuffer->registerViewAsReferrer(view);
}

// --------------------------------------------------------------- DnnView

DnnView::DnnView(std::weak_ptr<TovraInstance> inst, const std::string& name) : View(inst, name) {
    if (std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(inst)) {
        delayedAlloc = m->isDelayedAllocNeededInNormalPrediction();
        createBufferSupported = m->isCreateBufferSupported();
    }
    if (std::shared_ptr<TovraInstance> locked = inst.lock())
        fp16 = locked->isDnnDataRangeFP16() ? 1 : 0;
}

DnnView::~DnnView() {
    if (ownsIdAlone() && buffer)
        buffer->unregisterView(*this);
}

bool DnnView::isDnnView(const View& view) { return typeid(view) == typeid(DnnView); }

bool DnnView::isSupportedStatus(ViewState, const OnnxTensorDataType&, const Shape& s) { return !s.isEmpty(); }

DnnMemory* DnnView::currentMemory() const {
    DnnMemory* m = createBufferSupported ? memory.get() : (buffer ? buffer->getCompatibleMemory() : nullptr);
    if (!m)
        throw TovraInternalLogicError("Dnn memory is empty.");
    return m;
}

uint64_t DnnView::getBufferElementCapacity() const {
    if (!buffer)
        return 0;
    if (buffer->getInitialAllocType() == dnn::DNN_BUFFER_ALLOC_BY_SHAPE && !buffer->getCompatibleMemory())
        return buffer->getLength();
    return buffer->getLength() >> (fp16 ? 1 : 2);
}

void DnnView::resetBuffer() {
    memory.reset();
    if (buffer)
        buffer->unregisterView(*this);
    buffer.reset();
}

void DnnView::allocateBuffer() {
    if (createBufferSupported) {
        if (buffer && memory && memory->shape == getShape())
            return;
    } else if (buffer && buffer->getCompatibleMemory() && buffer->getCompatibleMemory()->shape == getShape()) {
        return;
    }
    try {
        std::shared_ptr<dnn::DnnAcceleratorModule> m = requireDnn(getInstance());
        const uint64_t r = getRequestedBytes();
        if (buffer)
            buffer->unregisterView(*this);
        buffer.reset();
        if (!createBufferSupported) {
            auto own = std::make_shared<DnnMemory>(m, getShape());
            buffer = std::make_shared<DnnBuffer>(r, std::move(own), m);
        } else {
            buffer = delayedAlloc ? DnnBuffer::createDelayedAllocBuffer(r, m) : DnnBuffer::createWithLength(r, m);
            memory = std::make_shared<DnnMemory>(m, buffer->get(), getShape());
        }
        buffer->registerViewAsOwner(*this);
    } catch (...) {
        reset();
        throw;
    }
}

void DnnView::allocate(const OnnxTensorDataType& type, const Shape& s) {
    setMainState(type, s);
    allocateBuffer();
}

void DnnView::setTensor(const Tensor& tensor, OnnxTensorDataType type, const Shape& s) {
    setMainState(type, s);
    allocateBuffer();
    currentMemory()->set(tensor);
}

void DnnView::replicaFrom(const View& src) {
    if (!CpuView::isCpuView(src))
        throw TovraInternalLogicError("cannot replication with dnn view");
    setMainState(src.getDataType(), src.getShape());
    allocateBuffer();
    View::transfer(*this, src);
    setReplicaState(src.getDataType(), src.getShape(), src);
}

void DnnView::replicaFromConstant(const CpuView& src) {
    setMainState(src.getDataType(), src.getShape());
    allocateBuffer();
    View::transferToDnnAsWeight(*this, src);
    setReplicaState(src.getDataType(), src.getShape(), src);
}

void DnnView::transferFrom(View& src) {
    if (CpuView::isCpuView(src)) {
        setMainState(src.getDataType(), src.getShape());
        allocateBuffer();
        View::transfer(*this, src);
        currentMemory()->update();
    } else if (isDnnView(src)) {
        DnnView& dnn = static_cast<DnnView&>(src);
        std::shared_ptr<DnnBuffer> srcBuffer = dnn.buffer;
        std::shared_ptr<DnnMemory> srcMemory = dnn.memory;
        const ViewState srcState = dnn.getState();
        DnnMemory* srcCurrent = dnn.currentMemory();
        setMainState(src.getDataType(), src.getShape());
        if (srcState == READONLY) {
            // Keep the source's memory alive while the copy is made.
            std::shared_ptr<DnnBuffer> keepBuffer = srcBuffer;
            std::shared_ptr<DnnMemory> keepMemory = srcMemory;
            resetBuffer();
            allocateBuffer();
            requireDnn(getInstance())->copyMemory(currentMemory()->memory, srcCurrent->memory);
            currentMemory()->update();
        } else if (srcBuffer != buffer || srcMemory != memory) {
            if (buffer && buffer != srcBuffer)
                buffer->unregisterView(*this);
            memory = srcMemory;
            buffer = srcBuffer;
            buffer->registerViewAsOwner(*this);
        }
        buffer->registerViewAsPrimaryOwner(*this);
    } else {
        throw TovraInternalLogicError("cannot transfer with dnn view");
    }
    if (&src != this)
        src.reset();
}

void DnnView::sharedFrom(View& src, const OnnxTensorDataType& type, const Shape& s) {
    if (!isDnnView(src))
        throw TovraInternalLogicError("cannot share buffer with non dnn view");
    DnnView& dnn = static_cast<DnnView&>(src);
    std::shared_ptr<DnnBuffer> srcBuffer = dnn.buffer;
    std::shared_ptr<DnnMemory> srcMemory = dnn.memory;
    setMainState(type, s);
    if (buffer && buffer != srcBuffer)
        buffer->unregisterView(*this);
    memory = srcMemory;
    buffer = srcBuffer;
    if (buffer)
        buffer->registerViewAsOwner(*this);
}

void DnnView::sharedFrom(std::shared_ptr<Buffer>& b, const OnnxTensorDataType& type, const Shape& s) {
    auto dnnBuffer = std::dynamic_pointer_cast<DnnBuffer>(b);
    if (!dnnBuffer)
        throw TovraInternalLogicError("cannot share buffer with non dnn buffer");
    setMainState(type, s);
    if (buffer && buffer != dnnBuffer)
        buffer->unregisterView(*this);
    buffer = dnnBuffer;
    if (createBufferSupported)
        memory = std::make_shared<DnnMemory>(requireDnn(getInstance()), buffer->get(), s);
    buffer->registerViewAsOwner(*this);
}

void DnnView::readonlyFrom(const View& src) { readonlyFrom(src, src.getDataType(), src.getShape()); }

void DnnView::readonlyFrom(const View& src, const OnnxTensorDataType& type, const Shape& s) {
    if (src.getShape().len() != s.len())
        throw TovraInternalLogicError("cannot share buffer with different length");
    if (!isDnnView(src))
        throw TovraInternalLogicError("cannot share buffer with non dnn view");
    const DnnView& dnn = static_cast<const DnnView&>(src);
    std::shared_ptr<DnnBuffer> srcBuffer = dnn.buffer;
    std::shared_ptr<DnnMemory> srcMemory = dnn.memory;
    const Shape srcShape = src.getShape();
    DnnMemory* srcCurrent = dnn.currentMemory();
    setReadonlyState(type, s, src);
    resetBuffer();
    if (s == srcShape) {
        buffer = srcBuffer;
        if (createBufferSupported)
            memory = srcMemory;
        buffer->registerViewAsReferrer(*this);
    } else {
        allocateBuffer();
        requireDnn(getInstance())->copyMemory(currentMemory()->memory, srcCurrent->memory);
        currentMemory()->update();
        mainViewId = viewIdHandle();
        buffer->registerViewAsPrimaryOwner(*this);
    }
}

void DnnView::readonlyFrom(const std::shared_ptr<Buffer>&, const OnnxTensorDataType&, const Shape&) {
    throw TovraUnimplemented("");
}

void DnnView::reset() {
    resetState();
    resetBuffer();
}

Buffer* DnnView::getBuffer() const { return buffer.get(); }

uint64_t DnnView::getRequestedBytes() const {
    if (getState() == NONE)
        return 0;
    return static_cast<uint64_t>(getShape().len()) * (fp16 ? 2 : 4);
}

DnnMemory& DnnView::get() {
    if (getState() != MAIN)
        throw TovraInternalLogicError("cannot get dnn memory for non main view");
    DnnMemory* m = currentMemory();
    buffer->registerViewAsPrimaryOwner(*this);
    return *m;
}

const DnnMemory& DnnView::get() const {
    if (getState() == NONE)
        throw TovraInternalLogicError("cannot get dnn memory for none view");
    return *currentMemory();
}

void DnnView::setDumpable() { currentMemory()->setDumpable(); }

dnn::DnnBufferAllocType DnnView::getCurrentBufferAllocType() const {
    if (!buffer)
        throw TovraInternalLogicError("Dnn memory is empty.");
    return buffer->getCuurentAllocType();
}

void DnnView::convertReplcaToMain() {
    View::convertReplcaToMain();
    currentMemory()->update();
}

std::string DnnView::toString() const {
    std::string text = "DnnView<" + View::toString();
    if (buffer)
        text += buffer->toString();
    return text + ">";
}

// ---------------------------------------------------------- SequenceView

SequenceView::SequenceView(std::weak_ptr<TovraInstance> instance, const std::string& name)
    : View(std::move(instance), name) {}

SequenceView::~SequenceView() = default;

void SequenceView::allocate(const OnnxTensorDataType& type, const Shape& s) {
    setMainState(type, s);
    elements = std::make_shared<Elements>();
    elementShapes.reset();
}

void SequenceView::allocate(const OnnxTensorDataType& type, const Shape& s, const std::vector<Shape>& shapes) {
    allocate(type, s);
    elementShapes = std::make_shared<std::vector<Shape>>(shapes);
}

void SequenceView::readonlyFrom(const View& src) {
    if (typeid(src) != typeid(SequenceView))
        throw TovraInternalLogicError("cannot share buffer with non sequence view");
    const SequenceView& sq = static_cast<const SequenceView&>(src);
    std::shared_ptr<Elements> e = sq.elements;
    std::shared_ptr<std::vector<Shape>> shapes = sq.elementShapes;
    setReadonlyState(src.getDataType(), src.getShape(), src);
    elements = std::move(e);
    elementShapes = std::move(shapes);
}

void SequenceView::reset() {
    resetState();
    elements.reset();
    elementShapes.reset();
}

SequenceView::Elements& SequenceView::get() {
    if (getState() != MAIN)
        throw TovraInternalLogicError("cannot get sequence for non main view");
    return *elements;
}

const SequenceView::Elements& SequenceView::get() const {
    if (getState() == NONE)
        throw TovraInternalLogicError("cannot get sequence for none view");
    static const Elements none;
    return elements ? *elements : none;
}

void SequenceView::replicaFrom(const View&) { throw TovraUnimplemented(""); }
void SequenceView::transferFrom(View&) { throw TovraUnimplemented(""); }
void SequenceView::sharedFrom(View&, const OnnxTensorDataType&, const Shape&) { throw TovraUnimplemented(""); }
void SequenceView::sharedFrom(std::shared_ptr<Buffer>&, const OnnxTensorDataType&, const Shape&) {
    throw TovraUnimplemented("");
}
void SequenceView::readonlyFrom(const View&, const OnnxTensorDataType&, const Shape&) {
    throw TovraUnimplemented("");
}
void SequenceView::readonlyFrom(const std::shared_ptr<Buffer>&, const OnnxTensorDataType&, const Shape&) {
    throw TovraUnimplemented("");
}
Buffer* SequenceView::getBuffer() const { throw TovraUnimplemented(""); }
uint64_t SequenceView::getRequestedBytes() const { throw TovraUnimplemented(""); }

std::string SequenceView::toString() const {
    std::ostringstream os;
    os << "SequenceView<" << View::toString();
    if (elements && !elements->empty()) {
        os << " blobs:<";
        for (size_t i = 0; i < elements->size(); ++i)
            os << (i ? "," : "") << (*elements)[i]->getName();
        os << ">";
    }
    if (elementShapes && !elementShapes->empty()) {
        os << " element_shapes:<";
        for (size_t i = 0; i < elementShapes->size(); ++i)
            os << (i ? "," : "") << (*elementShapes)[i];
        os << ">";
    }
    os << ">";
    return os.str();
}

}  // namespace blob
}  // namespace core
}  // namespace tovra
