// A host-memory accelerator module for tests: memories and buffers live in
// RAM (as floats, or as half floats in FP16 storage mode), every storage call
// is counted, and activations (ReLU, leaky ReLU, sigmoid) really run, so the
// accelerator paths of blobs, views and the planner can be checked on a
// machine without a GPU.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/half_float.h"

namespace tovra {
namespace test {

using namespace tovra::dnn;

// Raw storage in the module's element format, so the number of elements it holds is bytes.size()
// divided by elementBytes(). The allocation type starts as by length, which is also what the
// private buffer of createMemory keeps.
struct FakeBuffer : DnnBufferInterface {
    std::vector<uint8_t> bytes;
    DnnBufferAllocType allocType = DNN_BUFFER_ALLOC_BY_LENGTH;
};

// A shape laid over a buffer. The shape can be relabelled without touching the bytes, and several
// memories may share one buffer and then see each other's writes. The shared pointer keeps the
// buffer alive even after destroyBuffer has removed it from the module.
struct FakeMemory : DnnMemoryInterface {
    _DnnShape shape{};
    std::shared_ptr<FakeBuffer> buffer;  // own storage or a shared one
};

struct FakeHandle : DnnHandleInterface {
    // Weak, so a handle does not prolong the life of a memory: once the memory is destroyed,
    // locking this gives null.
    std::weak_ptr<FakeMemory> dst;
    std::weak_ptr<FakeMemory> src;
    // Shared, unlike the memories: the record stays readable for the handle after
    // destroyActivationArgs has dropped it from the module.
    std::shared_ptr<ActivationArgs> args;
};

// A matrix product made by createGemmHandle: the memories and the shapes
// they had then.
struct FakeGemmHandle : FakeHandle {
    // c stays empty for a product without that term; gemm() then reads it as an empty vector and
    // adds nothing.
    std::weak_ptr<FakeMemory> y, a, b, c;
    // Copies, because updateMemoryShape may relabel a memory between creation and run, and gemm()
    // must go on with the dimensions it was created for.
    _DnnShape ys{}, as{}, bs{}, cs{};
    float alpha = 1.0f, beta = 0.0f;
    bool transA = false, transB = false;
};

// The matrix-product operations: call counts, scripted answers and
// failures, and every updateMemoryShape in order.
struct FakeGemmOps {
    int canExecute = 0;
    int create = 0;
    int run = 0;
    bool executable = true;
    // The answer doesGemmNeedTransposeHack gives; a test can change it at any time.
    bool transposeHack = true;
    // The next runs that throw TovraDnnError.
    int failingRuns = 0;
    // Weak references, so logging a relabelling does not keep a destroyed memory alive.
    std::vector<std::pair<std::weak_ptr<FakeMemory>, _DnnShape>> shapeUpdates;
};

// Shared by the element-wise, cast, softmax, reduction, normalisation, scale and resize
// operations. The meaning of operation depends on the creating call: an operation or mode number,
// an axis, or a packed pair. Optional operands that are absent still take their place in srcs as
// an expired entry, so the run methods can address operands by fixed index.
struct FakeElementHandle : DnnHandleInterface {
    std::weak_ptr<FakeMemory> dst;
    std::vector<std::weak_ptr<FakeMemory>> srcs;
    unsigned operation = 0;
};

// A convolution or transposed convolution made by a create...Handle call:
// the memories, the geometry the layer passed and the fused activation.
struct FakeConvHandle : FakeHandle {
    // Selects the weight layout and the direction of the loops in runConv.
    bool transposed = false;
    // The memories runConv works on. The dst and src inherited from FakeHandle are left empty by
    // the convolution creators.
    std::weak_ptr<FakeMemory> out, in, weight, bias;
    unsigned batch = 0, inChannels = 0, outChannels = 0, group = 1;
    // One entry per spatial axis, outermost first, so a 2-D kernel is {height, width}. runConv
    // takes the rank from kernel.size(). The end pads and the output padding are kept for tests to
    // inspect; the computation relies on the output sizes instead.
    std::vector<unsigned> inSizes, outSizes, kernel, padsBegin, padsEnd, strides, dilations, outputPadding;
};

// The convolution operations: call counts per spatial rank (index 1, 2, 3;
// 0 counts transposed convolutions), scripted answers and failures, and the
// values the layer passed to the last create call.
struct FakeConvOps {
    int canExecute[4] = {0, 0, 0, 0};
    int create[4] = {0, 0, 0, 0};
    int run = 0;
    bool executable = true;
    int failingRuns = 0;
    // A shared reference, so a test can still inspect the last handle after destroyHandle or
    // release().
    std::shared_ptr<FakeConvHandle> last;
};

// Calls are counted on entry for most operations, before operands are checked, so a call that
// throws or destroys nothing still counts. createHandle is the exception for activations: a
// refused kind does not count. release() does not reset the numbers.
struct FakeCounters {
    int createBuffer = 0;
    int createDelayedBuffer = 0;
    int destroyBuffer = 0;
    int createMemory = 0;
    int createMemoryFromBuffer = 0;
    int destroyMemory = 0;
    int load = 0;
    int loadWeight = 0;
    int dump = 0;
    int copy = 0;
    int setDumpable = 0;
    int createHandle = 0;
    int destroyHandle = 0;
    int activation = 0;
    int beginInfer = 0;
    int endInfer = 0;
    int interopLoad = 0;
    int interopDump = 0;
};

// The fields of the public interop descriptor (type, then data).
struct InteropHostImage {
    int type;
    // Carries no length: loadMemory reads as many floats from here as the destination shape has
    // elements, so the array must be at least that long.
    void* data;
};

// Ownership is central here: the module keeps buffers, memories and handles in vectors of shared
// pointers and gives callers weak references. A create call stores operands and arguments in a
// handle, the matching run call locks them, reads the sources as floats, computes and writes the
// result back. Storage conversion is confined to writeFrom and readInto, so the computations are
// the same for float and half-float storage.
class FakeDnnModule : public DnnAcceleratorModuleImpl {
public:
    // The one flag sets both the FP16 bit in the published spec and the storage width, so what
    // callers are told and how data is stored agree.
    explicit FakeDnnModule(bool fp16 = false)
        : DnnAcceleratorModuleImpl(std::make_shared<_DnnAcceleratorSpec>(
              _DnnAcceleratorSpec{"fake0", fp16 ? DNN_ACCELERATOR_SPEC_FLAG_FP16 : 0, "Fake"})),
          fp16(fp16) {}
    ~FakeDnnModule() override { release(); }

    FakeCounters counters;
    // Must not change once storage exists: buffers are sized and decoded by it, so a flip would
    // make existing bytes read as the other format.
    bool fp16;
    // The isAllocatable answer, and every relabelling of a memory in order.
    bool allocatable = true;
    struct ShapeUpdate {
        // Only an identity to compare with. It does not keep the memory alive, so it must not be
        // dereferenced after the memory may have been destroyed.
        const DnnMemoryInterface* memory;
        _DnnShape shape;
        bool temporary;
    };
    std::vector<ShapeUpdate> shapeUpdates;
    bool createBufferSupported = true;
    bool delayedAlloc = false;
    bool newMemoryReuse = true;
    bool defaultDumpable = true;
    bool inplaceSupported = true;
    // Number of buffer types and their (alloc, reuse) pairs.
    std::vector<std::pair<DnnBufferAllocType, DnnBufferReuseType>> bufferTypes{
        {DNN_BUFFER_ALLOC_BY_LENGTH, DNN_BUFFER_REUSE_BY_LENGTH}};

    // Together with liveBuffers this shows leaks: the count falls when an object is destroyed,
    // whoever still holds a reference.
    size_t liveMemories() const { return memories.size(); }
    // Counts buffers made through the createBuffer and createDelayedAllocBuffer calls. The private
    // buffer of a createMemory call is not in this list.
    size_t liveBuffers() const { return buffers.size(); }
    size_t elementBytes() const { return fp16 ? 2 : 4; }

    // Host-side read of a memory, for checks.
    std::vector<float> read(MemoryRef memory) const {
        // A destroyed memory gives an empty vector instead of an exception. The read bypasses
        // dumpMemory, so checks do not disturb the dump counter. If the buffer is shorter than the
        // shape, the remaining elements stay 0.
        auto m = std::static_pointer_cast<FakeMemory>(memory.lock());
        std::vector<float> out(m ? m->shape.len : 0);
        if (m)
            readInto(*m, out.data(), m->shape.len);
        return out;
    }

    std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() override {
        return DnnAcceleratorModuleImpl::getCurrentAcceleratorSpec();
    }
    void setProfileMode(bool) override {}
    void setSequentialMode(bool) override {}
    bool isNewMemoryReuseSupported() override { return newMemoryReuse; }
    unsigned getNumberOfBufferTypes() override { return static_cast<unsigned>(bufferTypes.size()); }
    DnnBufferAllocType getBufferAllocType(unsigned index) override {
        // With the default single pair, index 0 is valid and index 1 throws.
        if (index >= bufferTypes.size())
            throw Util::Exceptions::TovraInternalLogicError("Unexpected buffer type.");
        return bufferTypes[index].first;
    }
    DnnBufferReuseType getBufferReuseType(unsigned index) override {
        if (index >= bufferTypes.size())
            throw Util::Exceptions::TovraInternalLogicError("Unexpected buffer type.");
        return bufferTypes[index].second;
    }
    bool isDelayedAllocNeededInNormalPrediction() override { return delayedAlloc; }
    bool isCreateBufferSupported() override { return createBufferSupported; }
    BufferRef createBuffer(uint64_t bytes) override {
        ++counters.createBuffer;
        auto b = std::make_shared<FakeBuffer>();
        // resize() fills with zero bytes, so a fresh buffer reads as 0.0 in either storage format.
        b->bytes.resize(bytes);
        // The list must take its reference before returning: the caller gets a weak one, which
        // would expire at once without an owner.
        buffers.push_back(b);
        return b;
    }
    BufferRef createBuffer(const _DnnShape& shape) override {
        ++counters.createBuffer;
        auto b = std::make_shared<FakeBuffer>();
        // The shape gives elements, not bytes: 10 elements take 40 bytes as floats and 20 as half
        // floats.
        b->bytes.resize(size_t(shape.len) * elementBytes());
        b->allocType = DNN_BUFFER_ALLOC_BY_SHAPE;
        buffers.push_back(b);
        return b;
    }
    // The buffer starts with no bytes at all; createMemoryFromBuffer gives it its size when the
    // first memory is laid over it.
    BufferRef createDelayedAllocBuffer() override {
        ++counters.createDelayedBuffer;
        auto b = std::make_shared<FakeBuffer>();
        b->allocType = DNN_BUFFER_ALLOC_DELAYED;
        buffers.push_back(b);
        return b;
    }
    // An expired reference locks to null, which matches no entry, so nothing is removed. Memories
    // over the buffer hold their own reference and keep working after it has left the list.
    void destroyBuffer(BufferRef buffer) override {
        ++counters.destroyBuffer;
        auto b = buffer.lock();
        buffers.erase(std::remove(buffers.begin(), buffers.end(), std::static_pointer_cast<FakeBuffer>(b)),
                      buffers.end());
    }
    // Lays a shape over an existing buffer without copying, so the new memory sees whatever the
    // buffer already holds.
    MemoryRef createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) override {
        ++counters.createMemoryFromBuffer;
        auto b = std::static_pointer_cast<FakeBuffer>(buffer.lock());
        if (!b)
            throw Util::Exceptions::TovraDnnError("fake: buffer gone");
        size_t need = size_t(shape.len) * elementBytes();
        // Delayed buffers grow and never shrink here: with float storage a memory of 10 elements
        // makes 40 bytes, a later one of 20 makes 80, and another of 10 leaves 80. Existing
        // content is kept, and earlier memories remain valid because they refer to the buffer
        // object, not to its bytes.
        if (b->allocType == DNN_BUFFER_ALLOC_DELAYED && b->bytes.size() < need)
            b->bytes.resize(need);
        // Reached with too little room only by buffers of a fixed size, since a delayed one has
        // just been enlarged.
        if (b->bytes.size() < need)
            throw Util::Exceptions::TovraDnnError("fake: buffer too small");
        auto m = std::make_shared<FakeMemory>();
        m->shape = shape;
        m->buffer = b;
        memories.push_back(m);
        return m;
    }
    DnnBufferAllocType getAllocTypeOfBuffer(BufferRef buffer) override {
        auto b = std::static_pointer_cast<FakeBuffer>(buffer.lock());
        // A destroyed buffer is answered with the by-length type rather than an exception.
        return b ? b->allocType : DNN_BUFFER_ALLOC_BY_LENGTH;
    }
    DnnBufferAllocType getBufferAllocTypeOfMemory(MemoryRef memory) override {
        auto m = std::static_pointer_cast<FakeMemory>(memory.lock());
        // The buffer needs no check of its own, as both ways of making a memory set it.
        return m ? m->buffer->allocType : DNN_BUFFER_ALLOC_BY_LENGTH;
    }
    MemoryRef createMemory(_DnnShape shape) override {
        ++counters.createMemory;
        auto m = std::make_shared<FakeMemory>();
        m->shape = shape;
        // Owned by this memory alone and not listed in buffers, so it disappears with the last
        // reference to the memory.
        m->buffer = std::make_shared<FakeBuffer>();
        m->buffer->bytes.resize(size_t(shape.len) * elementBytes());
        memories.push_back(m);
        return m;
    }
    // Drops the module's reference. Handles made over the memory stay in the list, but their weak
    // references expire, and a buffer shared with other memories survives.
    void destroyMemory(MemoryRef memory) override {
        ++counters.destroyMemory;
        auto m = memory.lock();
        memories.erase(std::remove(memories.begin(), memories.end(), std::static_pointer_cast<FakeMemory>(m)),
                       memories.end());
    }
    void loadMemory(MemoryRef dst, const float* src, unsigned count) override {
        ++counters.load;
        // A destroyed destination throws in lockMemory. A count above the buffer's capacity is cut
        // by writeFrom, and a smaller one leaves the tail unchanged.
        writeFrom(*lockMemory(dst), src, count);
    }
    void dumpMemory(float* dst, MemoryRef src, unsigned count) override {
        ++counters.dump;
        // When count exceeds the buffer's capacity, the rest of dst is left as the caller had it.
        readInto(*lockMemory(src), dst, count);
    }
    using DnnAcceleratorModuleImpl::dumpMemory;
    using DnnAcceleratorModuleImpl::loadMemory;
    // An application image: with a descriptor of type 21 and data, host
    // floats, one per element; otherwise all elements 7.
    void loadMemory(MemoryRef dst, TOVRAGraphicsInteropDesc* desc) override {
        ++counters.interopLoad;
        // Locked first, so a destroyed destination throws whatever the descriptor holds.
        auto m = lockMemory(dst);
        // The cast relies on the descriptor beginning with the two fields of InteropHostImage. A
        // null descriptor stays null and takes the path that writes sevens.
        const auto* host = reinterpret_cast<const InteropHostImage*>(desc);
        if (host != nullptr && host->type == 21 && host->data != nullptr) {
            writeFrom(*m, static_cast<const float*>(host->data), m->shape.len);
            return;
        }
        std::vector<float> sevens(m->shape.len, 7.0f);
        writeFrom(*m, sevens.data(), m->shape.len);
    }
    void dumpMemory(TOVRAGraphicsInteropDesc*, MemoryRef src) override {
        ++counters.interopDump;
        // Called for its check alone: a destroyed source throws, and the descriptor is not written
        // to.
        lockMemory(src);
    }
    void copyMemory(MemoryRef dst, MemoryRef src) override {
        ++counters.copy;
        auto d = lockMemory(dst);
        auto s = lockMemory(src);
        // Going through a temporary of floats makes a copy between memories that share a buffer
        // well defined.
        std::vector<float> tmp(s->shape.len);
        readInto(*s, tmp.data(), s->shape.len);
        // The shorter shape decides: copying 4 elements into a memory of 6 leaves the last 2 as
        // they were.
        writeFrom(*d, tmp.data(), std::min(d->shape.len, s->shape.len));
    }
    void loadWeightMemory(MemoryRef dst, const float* src, unsigned count) override {
        ++counters.loadWeight;
        // The inherited upload ends in loadMemory, so one weight upload raises loadWeight and load
        // by one each.
        DnnAcceleratorModuleImpl::loadWeightMemory(std::move(dst), src, count);
    }
    void updateMemoryShape(MemoryRef memory, _DnnShape shape, bool temporary) override {
        auto m = lockMemory(memory);
        // Only a relabelling is allowed, never a resize: 2x6 may become 3x4, since both have 12
        // elements, while 12 to 10 throws. The check comes before the logs, so a refused update
        // leaves no entry and the shape unchanged.
        if (m->shape.len != shape.len)
            throw Util::Exceptions::TovraInternalLogicError("fake: Memory size mismatch.");
        // Two logs get the same event: this one expires with the memory, the other keeps the
        // address and the temporary flag.
        gemmOps.shapeUpdates.emplace_back(m, shape);
        shapeUpdates.push_back({m.get(), shape, temporary});
        m->shape = shape;
    }
    bool isAllocatable(_DnnShape, bool) override { return allocatable; }
    bool isDefaultDumpable() override { return defaultDumpable; }
    // Leaves the memory alone and does not look at whether it still exists; a test sees the call
    // in the counter.
    void setDumplable(MemoryRef) override { ++counters.setDumpable; }
    _DnnShape getMemoryShape(MemoryRef memory) override { return lockMemory(memory)->shape; }
    unsigned getMemoryLen(MemoryRef memory) override { return lockMemory(memory)->shape.len; }
    bool isInplaceSupported() override { return inplaceSupported; }

    // Activation: ReLU, leaky ReLU and sigmoid run; other kinds are refused.
    void activation(HandleRef handle, MemoryRef dst, MemoryRef src) override {
        ++counters.activation;
        // Only the activation record comes from the handle. The memories are the ones passed to
        // this call, not those stored at creation.
        auto h = lockHandle<FakeHandle>(handle);
        auto d = lockMemory(dst);
        // An empty or expired source means in place: the destination's own values are the input.
        auto s = src.expired() ? d : lockMemory(src);
        std::vector<float> v(s->shape.len);
        readInto(*s, v.data(), s->shape.len);
        // Stays 0 for plain ReLU, so one formula serves both kinds: with slope 0.1 the input -2
        // becomes -0.2 and 3 stays 3, with slope 0 the negative input becomes zero.
        float slope = 0.0f;
        if (auto leaky = LeakyReluArgs::fromArgsPtr(h->args))
            slope = leaky->alpha;
        // Sigmoid needs its own flag because it does not fit the slope formula; an input of 0
        // gives 0.5.
        bool sigmoid = h->args && h->args->getType() == SigmoidArgs::TYPE;
        for (float& x : v)
            x = sigmoid ? 1.0f / (1.0f + std::exp(-x)) : (x < 0 ? x * slope : x);
        writeFrom(*d, v.data(), std::min<unsigned>(d->shape.len, s->shape.len));
    }
    HandleRef createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef args) override {
        auto a = args.lock();
        // An unsupported kind or a destroyed record gives an empty handle, not an exception, and
        // does not raise the handle counter.
        if (!a || !supportedActivation(a->getType()))
            return {};
        ++counters.createHandle;
        auto h = std::make_shared<FakeHandle>();
        h->dst = std::static_pointer_cast<FakeMemory>(dst.lock());
        h->src = std::static_pointer_cast<FakeMemory>(src.lock());
        h->args = a;
        handles.push_back(h);
        return h;
    }
    bool canExecuteActivation(Spec, Spec, ArgsRef args) override {
        auto a = args.lock();
        // Uses the same test as createActivationHandle, so a kind accepted here also gets a handle
        // as long as the record lives. The specs play no part.
        return a && supportedActivation(a->getType());
    }
    void destroyHandle(HandleRef handle) override {
        ++counters.destroyHandle;
        // Compares by object, so it works for the different handle types alike, and an expired
        // handle matches nothing.
        auto h = handle.lock();
        handles.erase(std::remove(handles.begin(), handles.end(), h),
                      handles.end());
    }
    void onBeginInfer() override { ++counters.beginInfer; }
    void onEndInfer() override { ++counters.endInfer; }
    void release() override {
        // Emptying the three lists expires the references callers hold, except where something
        // else shares ownership, as convOps.last does. Counters, scripted answers and logs
        // survive, so a test can check them afterwards. The base call then lets go of the
        // activation records.
        handles.clear();
        memories.clear();
        buffers.clear();
        DnnAcceleratorModuleImpl::release();
    }

    // Layer kinds the fake does not run: never executable.
#define FAKE_NO_LAYER(RUN) \
    void RUN(HandleRef) override {}
    // The run methods of this group do nothing. Their create calls below return empty handles and
    // their canExecute calls answer false, so both ways of asking say that the layer is
    // unavailable.
    FAKE_NO_LAYER(batchnormalization)
    FAKE_NO_LAYER(concat)
    FAKE_NO_LAYER(onnxSplit)
    FAKE_NO_LAYER(transpose)
    FAKE_NO_LAYER(slice)
    FAKE_NO_LAYER(expand)
    FAKE_NO_LAYER(innerProduct)
    FAKE_NO_LAYER(sub_pixel_convolution)
    FAKE_NO_LAYER(spaceToDepth)
    FAKE_NO_LAYER(pad)
    FAKE_NO_LAYER(scatterElements)
    FAKE_NO_LAYER(scatterND)
    FAKE_NO_LAYER(gather)
    FAKE_NO_LAYER(gatherElements)
    FAKE_NO_LAYER(gatherND)
    FAKE_NO_LAYER(where)
#undef FAKE_NO_LAYER
    HandleRef createBatchnormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                             DnnAxis) override {
        return {};
    }
    bool canExecuteBatchnormalization(Spec, Spec, Spec, Spec, Spec, DnnAxis) override { return false; }
    HandleRef createConcatHandle(MemoryRef, unsigned, const MemoryRef*, DnnAxis) override { return {}; }
    bool canExecuteConcat(Spec, unsigned, const Spec*, DnnAxis) override { return false; }
    HandleRef createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis) override { return {}; }
    bool canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis) override { return false; }
    HandleRef createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*) override { return {}; }
    bool canExecuteTranspose(Spec, Spec, const DnnAxis*) override { return false; }
    HandleRef createSliceHandle(MemoryRef, MemoryRef, const int*, const int*) override { return {}; }
    bool canExecuteSlice(Spec, Spec, const int*, const int*) override { return false; }
    HandleRef createExpandHandle(MemoryRef, MemoryRef) override { return {}; }
    bool canExecuteExpand(Spec, Spec) override { return false; }
    HandleRef createInnerProductHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, DnnAxis) override {
        return {};
    }
    bool canExecuteInnerProduct(Spec, Spec, Spec, Spec, DnnAxis) override { return false; }
    HandleRef createSubPixelConvolutionHandle(MemoryRef, MemoryRef, int, DnnSubPixelConvolutionMode) override {
        return {};
    }
    bool canExecuteSubPixelConvolution(Spec, Spec, int, DnnSubPixelConvolutionMode) override { return false; }
    HandleRef createSpaceToDepthHandle(MemoryRef, MemoryRef, int) override { return {}; }
    bool canExecuteSpaceToDepth(Spec, Spec, int) override { return false; }
    HandleRef createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int) override { return {}; }
    bool canExecutePad(Spec, Spec, Spec, Spec, int) override { return false; }
    HandleRef createScatterElementsHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, DnnScatterReductionMode,
                                          DnnAxis) override {
        return {};
    }
    bool canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis) override {
        return false;
    }
    HandleRef createScatterNDHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, DnnScatterReductionMode,
                                    unsigned, unsigned, unsigned) override {
        return {};
    }
    bool canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned, unsigned,
                             unsigned) override {
        return false;
    }
    HandleRef createGatherHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis) override { return {}; }
    bool canExecuteGather(Spec, Spec, Spec, DnnAxis) override { return false; }
    HandleRef createGatherElementsHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis) override { return {}; }
    bool canExecuteGatherElements(Spec, Spec, Spec, DnnAxis) override { return false; }
    HandleRef createGatherNDHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis) override { return {}; }
    bool canExecuteGatherND(Spec, Spec, Spec, DnnAxis) override { return false; }
    HandleRef createWhereHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef) override { return {}; }
    bool canExecuteWhere(Spec, Spec, Spec, Spec) override { return false; }

    // Element-wise and cast operations: the answers a test sets, a record
    // of every question and handle, and runs computed in host memory (a
    // smaller source repeats over the output, as a leading-axes broadcast).
    struct EltwiseCall {
        unsigned operation = 0;
        unsigned count = 0;
        // Addresses for comparing identity, in operand order, with null for an expired source.
        // Questions leave this list empty and output null, because specs name no memories.
        std::vector<const void*> sources;
        const void* output = nullptr;
    };
    // Off until a test turns it on, in contrast to the convolution and matrix-product answers,
    // which start as true.
    bool eltwiseSupported = false;
    bool castSupported = false;
    std::vector<EltwiseCall> eltwiseQuestions, eltwiseHandles;
    std::vector<unsigned> castQuestions, castHandles;
    int eltwiseRuns = 0, castRuns = 0;

    bool canExecuteEltwise(Spec, unsigned n, const Spec*, DnnEltwiseOperation operation) override {
        // Logged before answering, so refused questions are on record too.
        eltwiseQuestions.push_back({operation, n, {}, nullptr});
        return eltwiseSupported;
    }
    HandleRef createEltwiseHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs,
                                  DnnEltwiseOperation operation) override {
        EltwiseCall call{operation, n, {}, dst.lock().get()};
        // Filled in before the handle is made, so the log keeps operand identity even if the
        // memories are destroyed later.
        for (unsigned i = 0; i < n; ++i)
            call.sources.push_back(srcs[i].lock().get());
        eltwiseHandles.push_back(call);
        // A handle is made whatever eltwiseSupported says; the flag affects only the question.
        return makeElementHandle(dst, std::vector<MemoryRef>(srcs, srcs + n), operation);
    }
    void eltwise(HandleRef handle) override {
        ++eltwiseRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        std::vector<float> out(d->shape.len);
        // Sources are folded from left to right. The first one (k = 0) initialises the output and
        // later ones combine with it, so subtraction over 10, 3 and 2 gives (10 - 3) - 2 = 5.
        for (size_t k = 0; k < h->srcs.size(); ++k) {
            const std::vector<float> v = read(h->srcs[k]);
            for (size_t i = 0; i < out.size(); ++i) {
                // The modulo repeats a shorter source: for 6 outputs and 3 source values, output 4
                // reads value 1. A source must hold at least one element, as its size is the
                // divisor.
                const float x = v[i % v.size()];
                float& y = out[i];
                switch (h->operation) {
                case 0: y = k ? y * x : x; break;
                case 1: y = k ? y + x : x; break;
                case 2: y = k ? std::max(y, x) : x; break;
                case 3: y = k ? y / x : x; break;
                case 4: y = k ? y - x : x; break;
                case 5: y = k ? std::min(y, x) : x; break;
                // From here on the operations take one operand and ignore k, so with several
                // sources the last one would decide the result.
                case 6: y = std::exp(x); break;
                case 7: y = std::log(x); break;
                case 8: y = std::sqrt(x); break;
                case 9: y = std::cos(x); break;
                default: y = std::sin(x); break;
                }
            }
        }
        writeFrom(*d, out.data(), d->shape.len);
    }
    bool canExecuteCast(Spec, Spec, DnnCastMode mode) override {
        castQuestions.push_back(mode);
        return castSupported;
    }
    HandleRef createCastHandle(MemoryRef dst, MemoryRef src, DnnCastMode mode) override {
        castHandles.push_back(mode);
        return makeElementHandle(dst, {src}, mode);
    }
    // Truncation for the integer targets, 0 or 1 for BOOL.
    void cast(HandleRef handle) override {
        ++castRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        // Values are read as floats whatever type the cast is between; the target type shows only
        // in how they are rounded.
        std::vector<float> v = read(h->srcs[0]);
        // Truncation goes toward zero, so -2.7 becomes -2. For mode 9 a nonzero value becomes 1,
        // so 0.3 gives 1, where truncation would give 0.
        for (float& x : v)
            x = h->operation == 9 ? (x != 0.0f ? 1.0f : 0.0f) : std::trunc(x);
        auto d = h->dst.lock();
        // The count is the destination's, so the source must have at least as many elements.
        writeFrom(*d, v.data(), d->shape.len);
    }

    // Softmax and layer normalisation: answers a test sets, the arguments of
    // every question and handle, and runs by a host reference (softmax along
    // the innermost axis only).
    struct SoftmaxCall {
        unsigned mode = 0, axis = 0;
        bool flattened = false;
        // False marks an in-place handle. Questions record true, since a spec does not tell
        // whether the run will be in place.
        bool hasSource = false;
    };
    struct LayerNormCall {
        unsigned axis = 0;
        float epsilon = 0.0f;
        int stashType = 0;
        // Taken from the empty field of the specs for questions and from expired references for
        // handles, so the two logs can be compared entry by entry.
        bool hasMean = false, hasInvStdDev = false, hasBias = false;
    };
    bool softmaxSupported = false;
    bool layerNormSupported = false;
    std::vector<SoftmaxCall> softmaxQuestions, softmaxHandles;
    std::vector<LayerNormCall> layerNormQuestions, layerNormHandles;
    int softmaxRuns = 0, layerNormRuns = 0;

    bool canExecuteSoftmax(Spec, Spec, DnnSoftmaxMode mode, DnnAxis axis, bool flattened) override {
        softmaxQuestions.push_back({mode, axis, flattened, true});
        return softmaxSupported;
    }
    HandleRef createSoftmaxHandle(MemoryRef dst, MemoryRef src, DnnSoftmaxMode mode, DnnAxis axis,
                                  bool flattened) override {
        softmaxHandles.push_back({mode, axis, flattened, !src.expired()});
        // For an in-place call the destination is stored as the source too, so softmax() can read
        // srcs[0] without a special case.
        return makeElementHandle(dst, {src.expired() ? dst : src}, mode);
    }
    void softmax(HandleRef handle) override {
        ++softmaxRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        std::vector<float> v = read(h->srcs[0]);
        // The row length is the innermost extent, with 0 taken as 1; the axis recorded at creation
        // is not consulted.
        const unsigned n = std::max(1u, d->shape.x);
        for (size_t row = 0; row + n <= v.size(); row += n) {
            // The row maximum is subtracted before exponentiation so that the exponents are at
            // most 0 and cannot overflow. For the row {1000, 1000} each term is exp(0) = 1, the
            // sum is 2 and both results are 0.5.
            float m = v[row];
            for (unsigned k = 1; k < n; ++k)
                m = std::max(m, v[row + k]);
            double s = 0.0;
            for (unsigned k = 0; k < n; ++k)
                s += std::exp(double(v[row + k]) - m);
            for (unsigned k = 0; k < n; ++k) {
                // Computed as a logarithm first: x - m - log(s). A nonzero mode returns it
                // directly and mode 0 exponentiates it, so the row {0, 0} gives about -0.693 or
                // 0.5.
                const double l = double(v[row + k]) - m - std::log(s);
                v[row + k] = float(h->operation ? l : std::exp(l));
            }
        }
        writeFrom(*d, v.data(), d->shape.len);
    }
    bool canExecuteLayernormalization(Spec, Spec mean, Spec inv, Spec, Spec, Spec bias, DnnAxis axis, float epsilon,
                                      int stashType) override {
        layerNormQuestions.push_back({axis, epsilon, stashType, !mean.empty, !inv.empty, !bias.empty});
        return layerNormSupported;
    }
    HandleRef createLayernormalizationHandle(MemoryRef y, MemoryRef mean, MemoryRef inv, MemoryRef x, MemoryRef scale,
                                             MemoryRef bias, DnnAxis axis, float epsilon, int stashType) override {
        layerNormHandles.push_back({axis, epsilon, stashType, !mean.expired(), !inv.expired(), !bias.expired()});
        // The order is fixed: layernormalization() reads x, scale and bias from indices 0 to 2.
        // Mean and inverse deviation follow for the record, and the run writes only y.
        return makeElementHandle(y, {x, scale, bias, mean, inv}, axis);
    }
    // Normalises groups of the innermost extent the axis names, with Scale and B.
    void layernormalization(HandleRef handle) override {
        ++layerNormRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto y = h->dst.lock();
        std::vector<float> x = read(h->srcs[0]), s = read(h->srcs[1]);
        // A missing bias becomes zeros of the scale's length, so the formula below needs no
        // branch.
        std::vector<float> b = h->srcs[2].expired() ? std::vector<float>(s.size(), 0.0f) : read(h->srcs[2]);
        // The group size is the number of scale elements: 6 inputs with a scale of 2 make three
        // groups. An empty scale skips the loop and leaves x as read, and an incomplete last group
        // is left alone as well.
        const size_t d = s.size();
        for (size_t row = 0; d && row + d <= x.size(); row += d) {
            double mean = 0.0, var = 0.0;
            for (size_t k = 0; k < d; ++k)
                mean += x[row + k];
            mean /= double(d);
            for (size_t k = 0; k < d; ++k)
                var += (x[row + k] - mean) * (x[row + k] - mean);
            // The variance is divided by d, not d - 1, and uses a constant epsilon of 1e-5; the
            // epsilon of the create call is only logged. For the group {1, 3} with scale 1 and
            // bias 0 the mean is 2, the variance 1, and the results are just inside -1 and 1.
            const double inv = 1.0 / std::sqrt(var / double(d) + 1e-5);
            for (size_t k = 0; k < d; ++k)
                x[row + k] = float((x[row + k] - mean) * inv * s[k] + b[k]);
        }
        writeFrom(*y, x.data(), y->shape.len);
    }

    // Reductions: the answer a test sets, the arguments of every question and
    // handle; runs compute ArgMin and ArgMax along the innermost axis and
    // write zeros for the other modes.
    struct ReduceCall {
        // Holds both forms of reduction: a plain one fills axisMask and leaves axis 0, an arg
        // reduction fills axis and leaves axisMask 0. Both go into reduceHandles in call order.
        unsigned mode = 0;
        bool keepDims = false;
        unsigned axisMask = 0;
        unsigned axis = 0;
        bool selectLastIndex = false;
    };
    bool reduceSupported = false;
    std::vector<ReduceCall> reduceQuestions, reduceHandles;
    int reduceRuns = 0;

    bool canExecuteReduce(Spec, Spec, DnnReduceMode mode, bool keepDims, unsigned axisMask) override {
        reduceQuestions.push_back({mode, keepDims, axisMask, 0, false});
        return reduceSupported;
    }
    HandleRef createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims,
                                 unsigned axisMask) override {
        reduceHandles.push_back({mode, keepDims, axisMask, 0, false});
        return makeElementHandle(dst, {src}, mode);
    }
    HandleRef createReduceArgHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, DnnAxis axis, bool keepDims,
                                    bool selectLastIndex) override {
        // The axis and selectLastIndex are logged only; the run works along the innermost axis and
        // resolves ties as described there.
        reduceHandles.push_back({mode, keepDims, 0, axis, selectLastIndex});
        return makeElementHandle(dst, {src}, mode);
    }
    void reduce(HandleRef handle) override {
        ++reduceRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        auto s = h->srcs[0].lock();
        const std::vector<float> v = read(s);
        std::vector<float> out(d->shape.len, 0.0f);
        // One output per run of n source values, where n is the source's innermost extent.
        const unsigned n = std::max(1u, s->shape.x);
        if (h->operation == 8 || h->operation == 9)
            for (size_t row = 0; row < out.size() && (row + 1) * n <= v.size(); ++row) {
                unsigned best = 0;
                for (unsigned k = 1; k < n; ++k) {
                    const float x = v[row * n + k], b = v[row * n + best];
                    // The comparison is strict, so the first of equal values wins: for the row {3,
                    // 5, 5} mode 9 gives index 1 and mode 8 gives index 0.
                    if (h->operation == 9 ? x > b : x < b)
                        best = k;
                }
                out[row] = float(best);
            }
        writeFrom(*d, out.data(), d->shape.len);
    }

    // Pooling: the answer a test sets, every question and handle with its
    // arguments, and runs computed on host memory over the last two axes
    // (failing with TovraDnnError while poolingFailingRuns is above 0).
    struct PoolingCall {
        // In both pad arrays index 0 is the padding before the data and index 1 the padding after
        // it.
        unsigned operation = 0, kernelH = 0, kernelW = 0, padH[2] = {0, 0}, padW[2] = {0, 0};
        unsigned strideH = 0, strideW = 0;
        bool countIncludePad = false;
        // Set for handles, null for questions; addresses for comparison only.
        const void* output = nullptr;
        const void* input = nullptr;
    };
    struct FakePoolingHandle : FakeHandle {
        // A full copy of the arguments, so pooling() needs nothing from the caller after creation.
        PoolingCall call;
    };
    bool poolingSupported = false;
    int poolingRuns = 0, poolingFailingRuns = 0;
    std::vector<PoolingCall> poolingQuestions, poolingHandles;

    static PoolingCall poolingCall(DnnPoolOperation op, unsigned kh, unsigned kw, const unsigned* ph,
                                   const unsigned* pw, unsigned sh, unsigned sw, bool cip) {
        PoolingCall c;
        c.operation = op;
        c.kernelH = kh;
        c.kernelW = kw;
        // The pad values are copied out, so the caller's arrays need to live only for the duration
        // of the call.
        c.padH[0] = ph[0];
        c.padH[1] = ph[1];
        c.padW[0] = pw[0];
        c.padW[1] = pw[1];
        c.strideH = sh;
        c.strideW = sw;
        c.countIncludePad = cip;
        return c;
    }
    bool canExecutePooling(Spec, Spec, DnnPoolOperation op, unsigned kh, unsigned kw, const unsigned* ph,
                           const unsigned* pw, unsigned sh, unsigned sw, bool cip) override {
        poolingQuestions.push_back(poolingCall(op, kh, kw, ph, pw, sh, sw, cip));
        return poolingSupported;
    }
    HandleRef createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation op, unsigned kh, unsigned kw,
                                  const unsigned* ph, const unsigned* pw, unsigned sh, unsigned sw,
                                  bool cip) override {
        ++counters.createHandle;
        auto h = std::make_shared<FakePoolingHandle>();
        h->dst = std::static_pointer_cast<FakeMemory>(dst.lock());
        h->src = std::static_pointer_cast<FakeMemory>(src.lock());
        h->call = poolingCall(op, kh, kw, ph, pw, sh, sw, cip);
        h->call.output = dst.lock().get();
        h->call.input = src.lock().get();
        poolingHandles.push_back(h->call);
        handles.push_back(h);
        return h;
    }
    void pooling(HandleRef handle) override {
        ++poolingRuns;
        // Checked before the handle is looked at, and each failure uses up one: with a setting of
        // 2 the first two runs throw and the third computes. Failed runs are part of poolingRuns.
        if (poolingFailingRuns > 0) {
            --poolingFailingRuns;
            throw Util::Exceptions::TovraDnnError("fake: pooling failed");
        }
        // The dynamic cast rejects a live handle of another kind as well as a destroyed one.
        auto h = std::dynamic_pointer_cast<FakePoolingHandle>(handle.lock());
        if (!h)
            throw Util::Exceptions::TovraDnnError("fake: handle gone");
        auto d = h->dst.lock();
        auto sm = h->src.lock();
        const std::vector<float> x = read(sm);
        const PoolingCall& c = h->call;
        // Signed 64-bit, because window positions before the first row or column are negative.
        const int64_t H = sm->shape.y, W = sm->shape.x, OH = d->shape.y, OW = d->shape.x;
        // The leading axes are flattened into planes: an output of 2x3x4x4 has 96 / 16 = 6. The
        // output height and width must not be 0, as they form the divisor.
        const int64_t planes = int64_t(d->shape.len) / (OH * OW);
        std::vector<float> y(d->shape.len);
        for (int64_t p = 0; p < planes; ++p)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    // Starting at minus infinity lets a window of only negative values give its
                    // true maximum.
                    float m = -INFINITY, sum = 0.0f;
                    int64_t count = 0;
                    for (int64_t ky = 0; ky < int64_t(c.kernelH); ++ky)
                        for (int64_t kx = 0; kx < int64_t(c.kernelW); ++kx) {
                            // Maps a kernel cell to an input position. With kernel 3, begin pad 1
                            // and stride 2, output row 0 covers input rows -1, 0 and 1, and output
                            // row 1 covers rows 1, 2 and 3.
                            const int64_t iy = oy * c.strideH - c.padH[0] + ky, ix = ox * c.strideW - c.padW[0] + kx;
                            // Cells beyond the declared padding, which a last window can reach
                            // when the output size was rounded up, do not count even if padding is
                            // included.
                            if (iy < -int64_t(c.padH[0]) || iy >= H + c.padH[1] || ix < -int64_t(c.padW[0]) ||
                                ix >= W + c.padW[1])
                                continue;
                            // Padding cells add no value and affect only the divisor. If a 2x2
                            // window holds 1 and 3 plus two padding cells, the average is 4 / 4 =
                            // 1 with countIncludePad and 4 / 2 = 2 without.
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) {
                                count += c.countIncludePad;
                                continue;
                            }
                            const float v = x[size_t((p * H + iy) * W + ix)];
                            m = std::max(m, v);
                            sum += v;
                            ++count;
                        }
                    // Operation 0 is the maximum, the others take the average. An average over no
                    // counted cells gives 0 instead of dividing by zero.
                    y[size_t((p * OH + oy) * OW + ox)] = c.operation == 0 ? m : count ? sum / float(count) : 0.0f;
                }
        writeFrom(*d, y.data(), d->shape.len);
    }

    // Lp and mean-variance normalisation: the answer a test sets, the mask
    // and mode of every question and handle, and runs by a host reference
    // over the masked axes of the memories' shapes (x innermost), failing
    // with TovraDnnError while normalizationFailingRuns is above 0.
    struct NormalizationCall {
        unsigned axisMask = 0, mode = 0;
    };
    bool normalizationSupported = false;
    int normalizationRuns = 0, normalizationFailingRuns = 0;
    std::vector<NormalizationCall> normalizationQuestions, normalizationHandles;

    bool canExecuteNormalization(Spec, Spec, unsigned axisMask, DnnNormalizeMode mode) override {
        normalizationQuestions.push_back({axisMask, mode});
        return normalizationSupported;
    }
    HandleRef createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axisMask,
                                        DnnNormalizeMode mode) override {
        normalizationHandles.push_back({axisMask, mode});
        // Packs two values into one field: the mode in the low four bits, the mask above them.
        // Mode 1 with mask 3 is stored as 1 + 48 = 49. The mode must stay below 16.
        return makeElementHandle(dst, {src}, mode | (axisMask << 4));
    }
    void normalization(HandleRef handle) override {
        ++normalizationRuns;
        // As in pooling(), a scripted failure comes first and is used up by the throw.
        if (normalizationFailingRuns > 0) {
            --normalizationFailingRuns;
            throw Util::Exceptions::TovraDnnError("fake: normalization failed");
        }
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        auto sm = h->srcs[0].lock();
        std::vector<float> v = read(sm);
        // Undoes the packing: 49 gives mode 1 and mask 3.
        const unsigned mode = h->operation & 15u, mask = h->operation >> 4;
        // Extents from x outwards, with 0 taken as 1 so that an unused axis still contributes one
        // position.
        const size_t size[4] = {std::max(1u, sm->shape.x), std::max(1u, sm->shape.y), std::max(1u, sm->shape.z),
                                std::max(1u, sm->shape.w)};
        // Distance in elements between neighbours along each axis; for x = 4, y = 3, z = 2 these
        // are 1, 4, 12 and 24.
        const size_t stride[4] = {1, size[0], size[0] * size[1], size[0] * size[1] * size[2]};
        // Offsets of the masked and of the other axes' positions.
        std::vector<size_t> inGroup{0}, groups{0};
        // Each axis extends exactly one of the lists by its own positions, so a sum of one offset
        // from each reaches each element once. For x = 2, y = 3 and mask 1, inGroup becomes {0, 1}
        // and groups {0, 2, 4}: three rows, each normalised alone. With mask 0 each element is its
        // own group.
        for (unsigned a = 0; a < 4; ++a) {
            std::vector<size_t>& list = (mask >> a) & 1u ? inGroup : groups;
            std::vector<size_t> next;
            for (size_t k = 0; k < size[a]; ++k)
                for (size_t o : list)
                    next.push_back(o + k * stride[a]);
            list.swap(next);
        }
        std::vector<float> y(v.size(), 0.0f);
        for (size_t g : groups) {
            double s1 = 0.0, s2 = 0.0, l1 = 0.0;
            for (size_t o : inGroup) {
                s1 += v[g + o];
                s2 += double(v[g + o]) * v[g + o];
                l1 += std::fabs(v[g + o]);
            }
            // The variance is the mean of squares minus the squared mean. Rounding can push that
            // slightly below 0, and the clamp keeps the square root from becoming NaN.
            const double n = double(inGroup.size()), mean = s1 / n, var = std::max(0.0, s2 / n - mean * mean);
            for (size_t o : inGroup) {
                const double x = v[g + o];
                // A zero norm or variance gives 0 instead of a division by zero. For the group {3,
                // -4}, mode 0 divides by 7, mode 1 by 5 giving 0.6 and -0.8, and the other modes
                // use mean -0.5 and deviation 3.5, giving 1 and -1.
                y[g + o] = float(mode == 0   ? (l1 > 0 ? x / l1 : 0.0)
                                 : mode == 1 ? (s2 > 0 ? x / std::sqrt(s2) : 0.0)
                                             : (var > 0 ? (x - mean) / std::sqrt(var) : 0.0));
            }
        }
        writeFrom(*d, y.data(), d->shape.len);
    }

    // Scale: the answer a test sets, the axis and operands of every question
    // and handle, and runs y = x * scale[c] + bias[c] with c along the axis
    // (the output's own values when the handle has no input memory).
    struct ScaleCall {
        unsigned axis = 0;
        bool hasSource = false, hasBias = false;
    };
    bool scaleSupported = false;
    int scaleRuns = 0;
    std::vector<ScaleCall> scaleQuestions, scaleHandles;

    bool canExecuteScale(Spec, Spec, Spec, DnnAxis axis, Spec bias) override {
        // A question is recorded as having a source, since the specs do not tell an in-place run
        // apart.
        scaleQuestions.push_back({axis, true, !bias.empty});
        return scaleSupported;
    }
    HandleRef createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis,
                                MemoryRef bias) override {
        scaleHandles.push_back({axis, !src.expired(), !bias.expired()});
        // In place, the destination doubles as the source. The bias keeps index 2 even when
        // absent, and the axis travels in the operation field.
        return makeElementHandle(dst, {src.expired() ? dst : src, scale, bias}, axis);
    }
    void scale(HandleRef handle) override {
        ++scaleRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        std::vector<float> v = read(h->srcs[0]), s = read(h->srcs[1]);
        const std::vector<float> b = h->srcs[2].expired() ? std::vector<float>(s.size(), 0.0f) : read(h->srcs[2]);
        const unsigned dims[4] = {d->shape.x, d->shape.y, d->shape.z, d->shape.w};
        // The number of elements that lie inside one step along the chosen axis.
        size_t inner = 1;
        unsigned a = 0;
        // The axis is read as a bit: extents are multiplied from x outwards until the set bit is
        // met. For x = 4, y = 3 and bit 2 set, inner is 12.
        while (a < 4 && !((h->operation >> a) & 1u))
            inner *= std::max(1u, dims[a++]);
        const size_t C = s.size();
        // With inner 12 and two scale values, element 13 belongs to channel 13 / 12 = 1, and
        // element 25 wraps round to channel 0 of the next batch. An empty scale leaves the values
        // unscaled.
        for (size_t i = 0; C && i < v.size(); ++i)
            v[i] = v[i] * s[(i / inner) % C] + b[(i / inner) % C];
        writeFrom(*d, v.data(), d->shape.len);
    }

    // Instance normalisation: the answer a test sets, the epsilon asked with,
    // and runs by a host reference over the memories' shapes at run time
    // (recorded, x innermost).
    bool instanceNormSupported = false;
    std::vector<float> instanceNormQuestions;
    // One entry per run with the shape the input had then, so a relabelling after creation shows
    // here. Its length also serves as the run count.
    std::vector<_DnnShape> instanceNormRunShapes;
    int instanceNormHandles = 0;

    bool canExecuteInstancenormalization(Spec, Spec, Spec, Spec, float epsilon) override {
        instanceNormQuestions.push_back(epsilon);
        return instanceNormSupported;
    }
    HandleRef createInstancenormalizationHandle(MemoryRef y, MemoryRef x, MemoryRef scale, MemoryRef bias,
                                                float) override {
        ++instanceNormHandles;
        // The epsilon is not stored, and the operation field is not read by the run.
        return makeElementHandle(y, {x, scale, bias}, 0);
    }
    void instancenormalization(HandleRef handle) override {
        auto h = lockHandle<FakeElementHandle>(handle);
        auto y = h->dst.lock();
        auto xm = h->srcs[0].lock();
        instanceNormRunShapes.push_back(xm->shape);
        std::vector<float> x = read(xm), s = read(h->srcs[1]), b = read(h->srcs[2]);
        // A plane is x times y elements and z is the number of channels, with 0 taken as 1. Scale
        // and bias must each hold at least C values.
        const size_t C = std::max(1u, xm->shape.z), S = size_t(xm->shape.x) * xm->shape.y;
        // Planes run through channels and then batches, so with C = 3 plane 4 uses channel 1 of
        // the second batch. An empty plane size stops the loop at once.
        for (size_t p = 0; S && (p + 1) * S <= x.size(); ++p) {
            double mean = 0.0, var = 0.0;
            for (size_t i = 0; i < S; ++i)
                mean += x[p * S + i];
            mean /= double(S);
            for (size_t i = 0; i < S; ++i)
                var += (x[p * S + i] - mean) * (x[p * S + i] - mean);
            // The same reference formula as in layernormalization(): variance over S elements and
            // a constant 1e-5.
            const double inv = 1.0 / std::sqrt(var / double(S) + 1e-5);
            for (size_t i = 0; i < S; ++i)
                x[p * S + i] = float((x[p * S + i] - mean) * inv * s[p % C] + b[p % C]);
        }
        writeFrom(*y, x.data(), y->shape.len);
    }

    // Resize: the answer a test sets, every question and handle with its
    // modes, and runs computed on host memory over the last two axes as
    // nearest with asymmetric floor mapping (index = o * in / out).
    struct ResizeCall {
        unsigned mode = 0, nearestMode = 0, transformMode = 0;
        bool scalesAbsent = false;
    };
    bool resizeSupported = false;
    int resizeRuns = 0;
    std::vector<ResizeCall> resizeQuestions, resizeHandles;

    bool canExecuteResize(Spec, Spec, Spec scales, DnnResizeMode mode, DnnResizeNearesetMode nearestMode,
                          DnnResizeTransformMode transformMode) override {
        // A spec with empty set is recorded as absent scales, which lets a test see whether the
        // caller passed scales or only sizes.
        resizeQuestions.push_back({mode, nearestMode, transformMode, scales.empty != 0});
        return resizeSupported;
    }
    HandleRef createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode,
                                 DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) override {
        resizeHandles.push_back({mode, nearestMode, transformMode, scales.expired()});
        // The scales memory is not stored; resize() takes the ratio from the input and output
        // shapes.
        return makeElementHandle(dst, {src}, mode);
    }
    void resize(HandleRef handle) override {
        ++resizeRuns;
        auto h = lockHandle<FakeElementHandle>(handle);
        auto d = h->dst.lock();
        auto sm = h->srcs[0].lock();
        const std::vector<float> x = read(sm);
        const size_t H = sm->shape.y, W = sm->shape.x, OH = d->shape.y, OW = d->shape.x;
        std::vector<float> y(d->shape.len);
        // The integer division is the floor mapping: from 2 columns to 4, output columns 0 to 3
        // read input columns 0, 0, 1 and 1. Leading axes are flattened into planes, and the output
        // height and width must not be 0.
        for (size_t p = 0; p < y.size() / (OH * OW); ++p)
            for (size_t oy = 0; oy < OH; ++oy)
                for (size_t ox = 0; ox < OW; ++ox)
                    y[(p * OH + oy) * OW + ox] =
                        x[(p * H + std::min(oy * H / OH, H - 1)) * W + std::min(ox * W / OW, W - 1)];
        writeFrom(*d, y.data(), d->shape.len);
    }

    // The inherited list itself, not a copy, so changes through it alter the module.
    std::list<std::shared_ptr<ActivationArgs>>& records() { return activationArgs; }

    // Convolutions, computed by plain loops on host memory: the sizes come
    // from the memories' shapes at create time and the values the layer
    // passed (batch and channels from the handle call for 3-D).
    FakeConvOps convOps;
    // The convolution questions look at none of their operands: they count the call under its rank
    // and return the scripted answer.
    bool canExecuteConvolution1D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, unsigned, unsigned,
                                 ArgsRef) override {
        ++convOps.canExecute[1];
        return convOps.executable;
    }
    bool canExecuteConvolution2D(Spec, Spec, Spec, Spec, const unsigned*, const unsigned*, unsigned*, unsigned*,
                                 unsigned, ArgsRef) override {
        ++convOps.canExecute[2];
        return convOps.executable;
    }
    bool canExecuteConvolution3D(Spec, Spec, Spec, Spec, unsigned batch, unsigned, unsigned, const unsigned*,
                                 const unsigned*, unsigned*, unsigned*, unsigned, ArgsRef) override {
        ++convOps.canExecute[3];
        // Kept separately because the shapes of a 3-D convolution do not show the batch.
        lastCheckedBatch = batch;
        return convOps.executable;
    }
    bool canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                 unsigned) override {
        ++convOps.canExecute[0];
        return convOps.executable;
    }
    HandleRef createConvolution1DHandle(MemoryRef out, MemoryRef in, MemoryRef weight, MemoryRef bias,
                                        unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation,
                                        unsigned group, ArgsRef args) override {
        auto h = convHandle(out, in, weight, bias, 1, group, args);
        // Copies taken now; relabelling a memory later does not change the geometry of this
        // handle. lock() succeeds because convHandle has just checked these three memories.
        const _DnnShape i = h->in.lock()->shape, o = h->out.lock()->shape, w = h->weight.lock()->shape;
        // In 1-D x is the length and y the channels, which leaves z and w for the batch: an input
        // with x = 8, y = 4, z = 2, w = 1 has batch 2.
        h->batch = i.z * i.w;
        h->inChannels = i.y;
        h->outChannels = o.y;
        h->inSizes = {i.x};
        h->outSizes = {o.x};
        h->kernel = {w.x};
        h->padsBegin = {padBegin};
        h->padsEnd = {padEnd};
        h->strides = {stride};
        h->dilations = {dilation};
        return h;
    }
    HandleRef createConvolution2DHandle(MemoryRef out, MemoryRef in, MemoryRef weight, MemoryRef bias,
                                        const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides,
                                        unsigned* dilations, unsigned group, ArgsRef args) override {
        auto h = convHandle(out, in, weight, bias, 2, group, args);
        const _DnnShape i = h->in.lock()->shape, o = h->out.lock()->shape, w = h->weight.lock()->shape;
        // In 2-D the four axes are used up exactly: w is the batch, z the channels, y and x the
        // plane.
        h->batch = i.w;
        h->inChannels = i.z;
        h->outChannels = o.z;
        h->inSizes = {i.y, i.x};
        h->outSizes = {o.y, o.x};
        h->kernel = {w.y, w.x};
        // The arrays are copied because the caller's pointers are not guaranteed to last until the
        // run.
        h->padsBegin.assign(padsBegin, padsBegin + 2);
        h->padsEnd.assign(padsEnd, padsEnd + 2);
        h->strides.assign(strides, strides + 2);
        h->dilations.assign(dilations, dilations + 2);
        return h;
    }
    HandleRef createConvolution3DHandle(MemoryRef out, MemoryRef in, MemoryRef weight, MemoryRef bias,
                                        unsigned batch, unsigned inChannels, unsigned outChannels,
                                        const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides,
                                        unsigned* dilations, unsigned group, ArgsRef args) override {
        auto h = convHandle(out, in, weight, bias, 3, group, args);
        const _DnnShape i = h->in.lock()->shape, o = h->out.lock()->shape, w = h->weight.lock()->shape;
        // Batch and channels must come from the arguments: a shape has four axes, three of which
        // are spatial here.
        h->batch = batch;
        h->inChannels = inChannels;
        h->outChannels = outChannels;
        h->inSizes = {i.z, i.y, i.x};
        h->outSizes = {o.z, o.y, o.x};
        h->kernel = {w.z, w.y, w.x};
        h->padsBegin.assign(padsBegin, padsBegin + 3);
        h->padsEnd.assign(padsEnd, padsEnd + 3);
        h->strides.assign(strides, strides + 3);
        h->dilations.assign(dilations, dilations + 3);
        return h;
    }
    HandleRef createDeconvolutionHandle(MemoryRef out, MemoryRef in, MemoryRef weight, MemoryRef bias,
                                        unsigned padTop, unsigned padLeft, unsigned outputPaddingH,
                                        unsigned outputPaddingW, unsigned strideH, unsigned strideW,
                                        unsigned group) override {
        // Rank 0 stands for transposed convolutions in the counters, and there is no fused
        // activation to pass on.
        auto h = convHandle(out, in, weight, bias, 0, group, {});
        h->transposed = true;
        const _DnnShape i = h->in.lock()->shape, o = h->out.lock()->shape, w = h->weight.lock()->shape;
        h->batch = i.w;
        h->inChannels = i.z;
        h->outChannels = o.z;
        h->inSizes = {i.y, i.x};
        h->outSizes = {o.y, o.x};
        h->kernel = {w.y, w.x};
        // Only the begin pads take part in placing the output. What the end pads and the output
        // padding would add is already in the shape of the out memory.
        h->padsBegin = {padTop, padLeft};
        h->strides = {strideH, strideW};
        // The call has no dilation, so 1 is stored to let runConv use one position formula for
        // both directions.
        h->dilations = {1, 1};
        h->outputPadding = {outputPaddingH, outputPaddingW};
        return h;
    }
    // Both entry points share one routine; the transposed flag in the handle decides what is
    // computed, not the method called.
    void convolution(HandleRef handle) override { runConv(handle); }
    void deconvolution(HandleRef handle) override { runConv(handle); }
    unsigned lastCheckedBatch = 0;

    // Matrix products, computed on host memory with the shapes the memories
    // had when the handle was made: y = alpha op(a) op(b) + beta c, batches
    // over z and w (a batch of 1 is shared), c repeated over size-1 axes.
    FakeGemmOps gemmOps;
    bool canExecuteGemm(Spec, Spec, Spec, Spec, float, float, bool, bool) override {
        ++gemmOps.canExecute;
        return gemmOps.executable;
    }
    HandleRef createGemmHandle(MemoryRef y, MemoryRef a, MemoryRef b, MemoryRef c, float alpha, float beta,
                               bool transA, bool transB) override {
        ++gemmOps.create;
        ++counters.createHandle;
        auto h = std::make_shared<FakeGemmHandle>();
        // lockMemory throws if one of the three required memories is gone. The counters have been
        // raised by then, but no handle is stored.
        h->y = lockMemory(y);
        h->a = lockMemory(a);
        h->b = lockMemory(b);
        h->ys = h->y.lock()->shape;
        h->as = h->a.lock()->shape;
        h->bs = h->b.lock()->shape;
        // Without c its shape stays zeroed, and gemm() skips the term because the values come back
        // empty.
        if (!c.expired()) {
            h->c = lockMemory(c);
            h->cs = h->c.lock()->shape;
        }
        h->alpha = alpha;
        h->beta = beta;
        h->transA = transA;
        h->transB = transB;
        handles.push_back(h);
        return h;
    }
    bool doesGemmNeedTransposeHack() override { return gemmOps.transposeHack; }
    void gemm(HandleRef handle) override {
        ++gemmOps.run;
        // A scripted failure leaves y untouched, since nothing has been computed yet, and is used
        // up by the throw.
        if (gemmOps.failingRuns > 0) {
            --gemmOps.failingRuns;
            throw Util::Exceptions::TovraDnnError("fake: gemm failed");
        }
        auto h = std::dynamic_pointer_cast<FakeGemmHandle>(handle.lock());
        if (!h)
            throw Util::Exceptions::TovraDnnError("fake: handle gone");
        // Reads the whole buffer rather than the memory's current shape, as the indexing below
        // follows the shapes saved at creation. An absent or destroyed operand gives an empty
        // vector.
        auto get = [this](const std::weak_ptr<FakeMemory>& m) {
            std::vector<float> v;
            if (auto locked = m.lock()) {
                v.resize(locked->buffer->bytes.size() / elementBytes());
                readInto(*locked, v.data(), static_cast<unsigned>(v.size()));
            }
            return v;
        };
        const std::vector<float> A = get(h->a), B = get(h->b), C = get(h->c);
        const _DnnShape &as = h->as, &bs = h->bs, &ys = h->ys, &cs = h->cs;
        // The result size comes from y and the summed length from a: for a with y = 2 and x = 3, K
        // is 3, or 2 when a is transposed.
        const unsigned M = ys.y, N = ys.x, K = h->transA ? as.y : as.x;
        const unsigned batches = ys.z * ys.w;
        std::vector<float> Y(size_t(ys.len));
        for (unsigned p = 0; p < batches; ++p) {
            // A single matrix is reused for each batch by keeping its offset at 0; otherwise batch
            // p starts p whole matrices in. The same holds for b on its own, so one operand may be
            // batched while the other is not.
            const size_t pa = as.z * as.w == 1 ? 0 : size_t(p) * as.x * as.y;
            const size_t pb = bs.z * bs.w == 1 ? 0 : size_t(p) * bs.x * bs.y;
            for (unsigned m = 0; m < M; ++m)
                for (unsigned n = 0; n < N; ++n) {
                    // Accumulated in double so that long sums lose little before the final
                    // rounding to float.
                    double sum = 0.0;
                    for (unsigned k = 0; k < K; ++k) {
                        // Transposing only swaps the roles of the indices: row m, column k of the
                        // product's left operand is element (k, m) in storage. The row stride
                        // remains the stored width as.x.
                        const float x = A[pa + (h->transA ? size_t(k) * as.x + m : size_t(m) * as.x + k)];
                        const float w = B[pb + (h->transB ? size_t(n) * bs.x + k : size_t(k) * bs.x + n)];
                        sum += double(x) * w;
                    }
                    double value = h->alpha * sum;
                    // A size-1 axis of c is repeated by fixing its index at 0: a 1x4 term adds
                    // C[n] to each row, a 3x1 term adds C[m] to each column. The batch index does
                    // not enter, so batches share the term.
                    if (!C.empty())
                        value += h->beta * C[(cs.y == 1 ? 0 : size_t(m) * cs.x) + (cs.x == 1 ? 0 : n)];
                    Y[size_t(p) * M * N + size_t(m) * N + n] = static_cast<float>(value);
                }
        }
        // Throws if y has been destroyed since creation.
        writeFrom(*lockMemory(h->y), Y.data(), ys.len);
    }

private:
    std::shared_ptr<FakeConvHandle> convHandle(MemoryRef out, MemoryRef in, MemoryRef weight, MemoryRef bias,
                                               int rank, unsigned group, ArgsRef args) {
        // The rank is the index into the counters, which have four slots, so it must lie between 0
        // and 3.
        ++convOps.create[rank];
        ++counters.createHandle;
        auto h = std::make_shared<FakeConvHandle>();
        h->out = lockMemory(out);
        h->in = lockMemory(in);
        h->weight = lockMemory(weight);
        // Bias is optional; left empty, it reads as an empty vector and adds nothing.
        if (!bias.expired())
            h->bias = lockMemory(bias);
        h->group = group;
        h->args = args.lock();
        handles.push_back(h);
        // Replaces the previous handle, so a test must look at it before the next convolution is
        // created.
        convOps.last = h;
        return h;
    }
    // Accumulates raw sums over batches, channels, positions and kernel cells, then adds bias and
    // applies the fused activation in a second pass. The second pass must wait because several
    // input channels, and in the transposed case several positions, contribute to the same output
    // value.
    void runConv(HandleRef handle) {
        ++convOps.run;
        if (convOps.failingRuns > 0) {
            --convOps.failingRuns;
            throw Util::Exceptions::TovraDnnError("fake: convolution failed");
        }
        auto h = std::dynamic_pointer_cast<FakeConvHandle>(handle.lock());
        if (!h)
            throw Util::Exceptions::TovraDnnError("fake: handle gone");
        auto get = [this](const std::weak_ptr<FakeMemory>& m) {
            std::vector<float> v;
            if (auto locked = m.lock()) {
                v.resize(locked->shape.len);
                readInto(*locked, v.data(), locked->shape.len);
            }
            return v;
        };
        const std::vector<float> X = get(h->in), W = get(h->weight), B = get(h->bias);
        const size_t nd = h->kernel.size();
        // Products over the spatial axes: elements per input plane, per output plane and per
        // kernel, so a 3x3 kernel has 9 taps.
        size_t inPlane = 1, outPlane = 1, taps = 1;
        for (size_t j = 0; j < nd; ++j) {
            inPlane *= h->inSizes[j];
            outPlane *= h->outSizes[j];
            taps *= h->kernel[j];
        }
        const unsigned O = h->outChannels, C = h->inChannels, G = h->group;
        std::vector<double> Y(size_t(h->batch) * O * outPlane, 0.0);
        std::vector<unsigned> p(nd), k(nd);
        // Direct: Y[o, p] += X[c, p*s - pad + k*d] W[o, c', k]. Transposed:
        // Y[o, i*s - pad + k] += X[c, i] W[c, o', k].
        for (unsigned n = 0; n < h->batch; ++n)
            for (unsigned c = 0; c < C; ++c) {
                // Splits the input channel into its group and its place there: with C = 4 and G =
                // 2, channel 3 is place 1 of group 1. The group count must not be 0 and must
                // divide both channel counts.
                const unsigned g = c / (C / G), cg = c % (C / G);
                const unsigned perGroup = O / G;
                for (unsigned og = 0; og < perGroup; ++og) {
                    // Only output channels of the same group are visited: with O = 6 and G = 2, og
                    // = 1 in group 1 is output channel 4.
                    const unsigned o = g * perGroup + og;
                    // Start of the kernel for this channel pair. Direct weights are laid out by
                    // output channel, then input channel within the group; transposed ones by
                    // input channel, then output channel within the group.
                    const size_t w0 = h->transposed ? (size_t(c) * perGroup + og) * taps
                                                    : (size_t(o) * (C / G) + cg) * taps;
                    // The direct form walks output positions and gathers from the input; the
                    // transposed form walks input positions and spreads into the output. The
                    // variable other is the flat position on the opposite side.
                    const size_t positions = h->transposed ? inPlane : outPlane;
                    for (size_t pos = 0; pos < positions; ++pos) {
                        size_t rest = pos;
                        // Splits the flat position into coordinates, last axis fastest: position 7
                        // in a 3x4 plane becomes {1, 3}. The decrement inside the condition lets
                        // an unsigned index count down to 0 and stop.
                        for (size_t j = nd; j-- > 0;) {
                            const unsigned extent = h->transposed ? h->inSizes[j] : h->outSizes[j];
                            p[j] = unsigned(rest % extent);
                            rest /= extent;
                        }
                        for (size_t tap = 0; tap < taps; ++tap) {
                            size_t t = tap;
                            // The same split for the kernel cell: tap 5 of a 3x3 kernel is {1, 2}.
                            for (size_t j = nd; j-- > 0;) {
                                k[j] = unsigned(t % h->kernel[j]);
                                t /= h->kernel[j];
                            }
                            size_t other = 0;
                            bool inside = true;
                            for (size_t j = 0; j < nd && inside; ++j) {
                                // Signed, since the position may fall before the edge: with stride
                                // 2 and pad 1, position 0 and kernel cell 0 give -1.
                                const int64_t q = int64_t(p[j]) * h->strides[j] - int64_t(h->padsBegin[j]) +
                                               int64_t(k[j]) * h->dilations[j];
                                const unsigned extent = h->transposed ? h->outSizes[j] : h->inSizes[j];
                                inside = q >= 0 && q < int64_t(extent);
                                // Builds the flat index axis by axis. If q lies outside, the value
                                // is meaningless, but the loop ends and the cell is skipped before
                                // it is used.
                                other = other * extent + size_t(q);
                            }
                            // Skipping a cell outside the extent has the effect of zero padding on
                            // the input side and of cropping on the transposed output.
                            if (!inside)
                                continue;
                            if (h->transposed)
                                Y[(size_t(n) * O + o) * outPlane + other] +=
                                    double(X[(size_t(n) * C + c) * inPlane + pos]) * W[w0 + tap];
                            else
                                Y[(size_t(n) * O + o) * outPlane + pos] +=
                                    double(X[(size_t(n) * C + c) * inPlane + other]) * W[w0 + tap];
                        }
                    }
                }
            }
        std::vector<float> out(Y.size());
        float slope = 0.0f;
        // ReLU needs a flag because its slope is 0, which is also the value when no activation is
        // fused.
        const bool relu = h->args && h->args->getType() == ReluArgs::TYPE;
        const bool sigmoid = h->args && h->args->getType() == SigmoidArgs::TYPE;
        if (auto leaky = LeakyReluArgs::fromArgsPtr(h->args))
            slope = leaky->alpha;
        for (size_t i = 0; i < Y.size(); ++i) {
            // One bias value per output channel: with 4 elements per plane and O = 3, element 17
            // is in plane 4, which is channel 1 of the second batch.
            double v = Y[i] + (B.empty() ? 0.0 : B[(i / outPlane) % O]);
            if (relu || slope != 0.0f)
                v = v < 0 ? v * slope : v;
            if (sigmoid)
                v = 1.0 / (1.0 + std::exp(-v));
            out[i] = static_cast<float>(v);
        }
        writeFrom(*lockMemory(h->out), out.data(), static_cast<unsigned>(out.size()));
    }
    // The kinds activation() can compute. Extending this list calls for a matching branch there,
    // because the question and the handle creation both rely on it.
    static bool supportedActivation(int type) {
        return type == ReluArgs::TYPE || type == LeakyReluArgs::TYPE || type == SigmoidArgs::TYPE;
    }
    // An element handle over dst and srcs, in that order; the module keeps it alive.
    HandleRef makeElementHandle(MemoryRef dst, const std::vector<MemoryRef>& srcs, unsigned operation) {
        // Refuses nothing: an operand that is gone is stored as an empty entry. The destination
        // must still be alive when the handle is run, as the run methods use it straight after
        // locking.
        ++counters.createHandle;
        auto h = std::make_shared<FakeElementHandle>();
        h->dst = std::static_pointer_cast<FakeMemory>(dst.lock());
        for (const MemoryRef& m : srcs)
            h->srcs.push_back(std::static_pointer_cast<FakeMemory>(m.lock()));
        h->operation = operation;
        handles.push_back(h);
        return h;
    }
    // The cast is static, so the caller must name the type the handle was created with; only a
    // destroyed or empty handle is detected. The returned pointer keeps the handle alive during
    // the run.
    template <class H>
    static std::shared_ptr<H> lockHandle(HandleRef handle) {
        auto h = std::static_pointer_cast<H>(handle.lock());
        if (!h)
            throw Util::Exceptions::TovraDnnError("fake: handle gone");
        return h;
    }
    // Turns a weak reference into an owning one for the duration of the caller's work, and reports
    // a destroyed or empty memory as TovraDnnError.
    std::shared_ptr<FakeMemory> lockMemory(const MemoryRef& ref) const {
        auto m = std::static_pointer_cast<FakeMemory>(ref.lock());
        if (!m)
            throw Util::Exceptions::TovraDnnError("fake: memory gone");
        return m;
    }
    void writeFrom(FakeMemory& m, const float* src, unsigned count) const {
        // Counts elements, not bytes: a buffer of 8 bytes takes 2 floats or 4 half floats, and
        // what exceeds that is dropped. The limit is the buffer, not the shape, so a memory over a
        // larger shared buffer can be written past its own length if count says so.
        size_t n = std::min<size_t>(count, m.buffer->bytes.size() / elementBytes());
        if (fp16)
            Util::half_float::float2half_buf(m.buffer->bytes.data(), src, n);
        else
            std::memcpy(m.buffer->bytes.data(), src, n * 4);
    }
    void readInto(const FakeMemory& m, float* dst, unsigned count) const {
        // Cut in the same way as in writeFrom; elements of dst beyond the buffer's capacity are
        // not written, so callers that need defined values must initialise dst.
        size_t n = std::min<size_t>(count, m.buffer->bytes.size() / elementBytes());
        if (fp16)
            Util::half_float::half2float_buf(dst, m.buffer->bytes.data(), n);
        else
            std::memcpy(dst, m.buffer->bytes.data(), n * 4);
    }

    // These three lists hold the module's ownership. Taking an entry out is what makes a caller's
    // weak reference expire, unless another object still shares it.
    std::vector<std::shared_ptr<FakeBuffer>> buffers;
    std::vector<std::shared_ptr<FakeMemory>> memories;
    // Held by the common base type, because the handles for activation, element-wise work,
    // pooling, convolution and matrix products are different structs.
    std::vector<std::shared_ptr<DnnHandleInterface>> handles;
};

}  // namespace test
}  // namespace tovra
