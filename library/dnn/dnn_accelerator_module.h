// The accelerator-module interface shared by the core and the GPU back-end
// modules. Everything a module makes for the core (memories, buffers, layer
// handles, activation records) stays owned by the module and crosses the
// boundary as a weak reference only; the core gives each back through the
// matching destroy operation. The virtual operations keep one fixed slot
// order, so one compiled core drives any module built from this header.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "dnn/dnn_shape.h"

// One device entry of a module. The strings belong to the module.
struct _DnnAcceleratorSpec {
    // The pointers are raw, so they are usable only while the module that supplied them is still
    // loaded; copy the text to keep it longer.
    const char* id;
    // Bit value 2: tensors are stored as 16-bit half floats.
    int flags;
    const char* name;
};

// The application's graphics objects (public C API record); only passed on.
struct TOVRAGraphicsInteropDesc;

namespace tovra {
namespace dnn {

// A mask, so test it with a bitwise and, not with equality: flags of 3 still has this bit set,
// because 3 & 2 is 2.
constexpr int DNN_ACCELERATOR_SPEC_FLAG_FP16 = 2;

// What a can-execute operation learns about one tensor before any memory
// exists. An absent optional tensor has empty set and every shape field 0.
struct _DnnMemorySpec {
    // Read this before the shape. A length of 0 alone cannot tell an absent tensor from a present
    // one that has a zero-sized axis.
    bool empty;
    _DnnShape shape;
};

// Opaque objects a module lends to the core.
class DnnMemoryInterface {
public:
    // Module classes derive from this, so destroying one through a base pointer needs the virtual
    // destructor.
    virtual ~DnnMemoryInterface() = default;
};

// What a create operation returns. Most run operations take nothing but this reference, so the
// handle has to carry the memories and parameters given at creation.
class DnnHandleInterface {
public:
    virtual ~DnnHandleInterface() = default;
};

// No virtual operations: the core only stores, compares and returns
// references; a module converts them back to its own class statically.
class DnnBufferInterface {};

// One axis of a _DnnShape as a single bit, so that axis sets are masks.
enum DnnAxis : unsigned {
    DNN_AXIS_NONE = 0,
    DNN_AXIS_X = 1,
    DNN_AXIS_Y = 2,
    DNN_AXIS_Z = 4,
    // Outer axes are folded into w, so this bit selects all of them together. A mask of Y and Z is
    // 2 | 4 = 6; no mask can name one outer axis alone.
    DNN_AXIS_W = 8,
};

// Like the other enumerations here, it has a fixed underlying type and explicit values: the number
// itself crosses the module boundary, so renumbering breaks modules that are already built.
enum DnnPoolOperation : unsigned {
    DNN_POOL_MAX = 0,
    DNN_POOL_AVERAGE = 1,
};

// Source order matters for DIV and SUB. EXP, LOG, SQRT, COS and SIN are functions of one operand,
// yet they go through the same operation with a source count and a source array.
enum DnnEltwiseOperation : unsigned {
    DNN_ELTWISE_PROD = 0,
    DNN_ELTWISE_SUM = 1,
    DNN_ELTWISE_MAX = 2,
    DNN_ELTWISE_DIV = 3,
    DNN_ELTWISE_SUB = 4,
    DNN_ELTWISE_MIN = 5,
    DNN_ELTWISE_EXP = 6,
    DNN_ELTWISE_LOG = 7,
    DNN_ELTWISE_SQRT = 8,
    DNN_ELTWISE_COS = 9,
    DNN_ELTWISE_SIN = 10,
};

// ARG_MIN and ARG_MAX yield a position instead of a value, and they have a create operation of
// their own that takes a single axis.
enum DnnReduceMode : unsigned {
    DNN_REDUCE_MIN = 0,
    DNN_REDUCE_MAX = 1,
    DNN_REDUCE_MEAN = 2,
    DNN_REDUCE_PROD = 3,
    DNN_REDUCE_SUM = 4,
    DNN_REDUCE_SUM_SQUARE = 5,
    DNN_REDUCE_L1 = 6,
    DNN_REDUCE_L2 = 7,
    DNN_REDUCE_ARG_MIN = 8,
    DNN_REDUCE_ARG_MAX = 9,
    DNN_REDUCE_LOG_SUM = 10,
    DNN_REDUCE_LOG_SUM_EXP = 11,
};

enum DnnSoftmaxMode : unsigned {
    DNN_SOFTMAX = 0,
    DNN_LOG_SOFTMAX = 1,
};

enum DnnNormalizeMode : unsigned {
    DNN_NORMALIZE_L1 = 0,
    DNN_NORMALIZE_L2 = 1,
    DNN_NORMALIZE_MEAN_VARIANCE = 2,
};

enum DnnResizeMode : unsigned {
    DNN_RESIZE_NEAREST = 0,
    DNN_RESIZE_LINEAR = 1,
};

// Decides which source element a fractional coordinate picks. For 2.5, prefer-floor gives 2 and
// prefer-ceil gives 3; for 2.7 both give 3, while plain floor gives 2.
enum DnnResizeNearesetMode : unsigned {
    DNN_RESIZE_NEAREST_DEFAULT = 0,
    DNN_RESIZE_NEAREST_ROUND_PREFER_FLOOR = 1,
    DNN_RESIZE_NEAREST_ROUND_PREFER_CEIL = 2,
    DNN_RESIZE_NEAREST_FLOOR = 3,
    DNN_RESIZE_NEAREST_CEIL = 4,
};

// Maps an output index back to a source coordinate, as in the ONNX Resize operator. At scale 2,
// output index 3 becomes (3 + 0.5) / 2 - 0.5 = 1.25 with half pixel, but 3 / 2 = 1.5 with
// asymmetric.
enum DnnResizeTransformMode : unsigned {
    DNN_RESIZE_TRANSFORM_HALF_PIXEL = 0,
    DNN_RESIZE_TRANSFORM_PYTORCH_HALF_PIXEL = 1,
    DNN_RESIZE_TRANSFORM_ALIGN_CORNERS = 2,
    DNN_RESIZE_TRANSFORM_ASYMMETRIC = 3,
    DNN_RESIZE_TRANSFORM_TF_HALF_PIXEL_FOR_NN = 4,
};

// The choice shows when several indices hit the same element: ADD and MUL combine all the updates,
// while NONE keeps a single one, so duplicates then make the result depend on write order.
enum DnnScatterReductionMode : unsigned {
    DNN_SCATTER_REDUCTION_NONE = 0,
    DNN_SCATTER_REDUCTION_ADD = 1,
    DNN_SCATTER_REDUCTION_MUL = 2,
};

// Tells how input channels are laid out inside a block. With block size 2 and 12 input channels,
// output channel 1 at block row 0, column 1 comes from input channel 1 * 4 + 1 = 5 in CRD, but
// from 1 * 3 + 1 = 4 in DCR.
enum DnnSubPixelConvolutionMode : unsigned {
    DNN_SUB_PIXEL_CRD = 0,
    DNN_SUB_PIXEL_DCR = 1,
};

// The target element type, in ONNX tensor data type numbering.
enum DnnCastMode : unsigned {};

// The three values line up with the three ways to create a buffer: from a byte count, from a
// shape, or with storage left for later. The last two have defaults that return an empty
// reference, so a module that reports them must override the matching operation.
enum DnnBufferAllocType : unsigned {
    DNN_BUFFER_ALLOC_BY_LENGTH = 0,
    DNN_BUFFER_ALLOC_BY_SHAPE = 1,
    DNN_BUFFER_ALLOC_DELAYED = 2,
};

// Has no counterpart to the delayed allocation type, so the two enumerations must not be converted
// into each other.
enum DnnBufferReuseType : unsigned {
    DNN_BUFFER_REUSE_BY_LENGTH = 0,
    DNN_BUFFER_REUSE_BY_SHAPE = 1,
};

// Parameters of an activation, made and owned by the module.
class ActivationArgs {
public:
    // Declared before the destructor, so it comes first in the virtual table; swapping the two
    // would change the layout that separately built modules rely on.
    virtual int getType() const = 0;
    virtual ~ActivationArgs() = default;
};

// One constant feeds both TYPE and getType, so the two cannot disagree. Each KIND must belong to a
// single class: a second class with the same number would pass the check in activationArgsFromPtr
// and be cast to the wrong type.
template <int KIND>
class ActivationArgsOfKind : public ActivationArgs {
public:
    static constexpr int TYPE = KIND;
    int getType() const override { return KIND; }
};

// Checked conversion from the weak record reference a module receives: an
// expired reference, or a record of another kind, gives an empty result.
template <class T>
std::shared_ptr<T> activationArgsFromPtr(std::weak_ptr<ActivationArgs> args) {
    // Locking before the test keeps the record alive through the check and the cast, even if its
    // owner drops it meanwhile.
    std::shared_ptr<ActivationArgs> locked = args.lock();
    // The null test has to come first, since getType is called through the pointer. Asking for
    // LeakyReluArgs (2) with an EluArgs record (6) gives null, although both hold just one float.
    if (!locked || locked->getType() != T::TYPE)
        return nullptr;
    // The matching kind code is what makes the unchecked cast valid. The result shares ownership,
    // so the record outlives its removal from the module's list for as long as the caller holds
    // it.
    return std::static_pointer_cast<T>(locked);
}

// Has no parameters, so it needs no fromArgsPtr: a module learns all there is from getType. The
// other empty records work the same way.
class ReluArgs : public ActivationArgsOfKind<1> {};

class LeakyReluArgs : public ActivationArgsOfKind<2> {
public:
    // In alpha(alpha) the outer name is the member and the inner one the parameter; the other
    // records use the same form.
    explicit LeakyReluArgs(float alpha) : alpha(alpha) {}
    static std::shared_ptr<LeakyReluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<LeakyReluArgs>(std::move(args));
    }
    // Factor for negative inputs in the usual definition: with 0.1, an input of -2 becomes -0.2,
    // while positive inputs pass unchanged.
    float alpha;
};

class TanHArgs : public ActivationArgsOfKind<3> {};
class SigmoidArgs : public ActivationArgsOfKind<4> {};

class ParameterizedReluArgs : public ActivationArgsOfKind<5> {
public:
    explicit ParameterizedReluArgs(std::weak_ptr<DnnMemoryInterface> slope) : slope(std::move(slope)) {}
    static std::shared_ptr<ParameterizedReluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<ParameterizedReluArgs>(std::move(args));
    }
    // Does not keep the memory alive. Lock it at each use and expect null once the slope memory
    // has been destroyed.
    std::weak_ptr<DnnMemoryInterface> slope;
};

class EluArgs : public ActivationArgsOfKind<6> {
public:
    explicit EluArgs(float alpha) : alpha(alpha) {}
    static std::shared_ptr<EluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<EluArgs>(std::move(args));
    }
    // Scales the negative branch, alpha * (e^x - 1), so outputs approach -alpha for very negative
    // inputs.
    float alpha;
};

// The bounds are memories, not floats, so their values are not visible in the record and have to
// be read from the tensors. As with the slope above, neither reference keeps its memory alive.
class ClipArgs : public ActivationArgsOfKind<7> {
public:
    ClipArgs(std::weak_ptr<DnnMemoryInterface> min, std::weak_ptr<DnnMemoryInterface> max)
        : min(std::move(min)), max(std::move(max)) {}
    static std::shared_ptr<ClipArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<ClipArgs>(std::move(args));
    }
    std::weak_ptr<DnnMemoryInterface> min;
    std::weak_ptr<DnnMemoryInterface> max;
};

class ErfArgs : public ActivationArgsOfKind<8> {};
class SoftplusArgs : public ActivationArgsOfKind<9> {};

class SeluArgs : public ActivationArgsOfKind<10> {
public:
    // Both parameters are floats, so swapping them compiles without a warning; the order matches
    // createSeluArgs.
    SeluArgs(float alpha, float gamma) : alpha(alpha), gamma(gamma) {}
    static std::shared_ptr<SeluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<SeluArgs>(std::move(args));
    }
    float alpha;
    // Multiplies both branches, while alpha acts on the negative one alone: gamma * x above zero,
    // gamma * alpha * (e^x - 1) below.
    float gamma;
};

// Stands for alpha * x + beta clamped to 0..1. With alpha 0.2 and beta 0.5, an input of 1 gives
// 0.7, and an input of 3 gives 1.1, which is cut to 1.
class HardSigmoidArgs : public ActivationArgsOfKind<11> {
public:
    HardSigmoidArgs(float alpha, float beta) : alpha(alpha), beta(beta) {}
    static std::shared_ptr<HardSigmoidArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<HardSigmoidArgs>(std::move(args));
    }
    float alpha;
    float beta;
};

class SoftsignArgs : public ActivationArgsOfKind<12> {};

class CeluArgs : public ActivationArgsOfKind<13> {
public:
    explicit CeluArgs(float alpha) : alpha(alpha) {}
    static std::shared_ptr<CeluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<CeluArgs>(std::move(args));
    }
    // Unlike in ELU, this also divides the input, alpha * (e^(x / alpha) - 1), so it must not be
    // 0. With alpha 2 and input -2, CELU gives about -1.26 where ELU gives about -1.73.
    float alpha;
};

class HardSwishArgs : public ActivationArgsOfKind<14> {};

class ThresholdedReluArgs : public ActivationArgsOfKind<15> {
public:
    explicit ThresholdedReluArgs(float alpha) : alpha(alpha) {}
    static std::shared_ptr<ThresholdedReluArgs> fromArgsPtr(std::weak_ptr<ActivationArgs> args) {
        return activationArgsFromPtr<ThresholdedReluArgs>(std::move(args));
    }
    // A cut-off, not a slope: inputs above it pass unchanged and the rest become 0. With alpha 1,
    // an input of 1.5 stays 1.5 and an input of 1 gives 0.
    float alpha;
};

class GeluArgs : public ActivationArgsOfKind<16> {};
class SwishArgs : public ActivationArgsOfKind<17> {};
// The highest kind code in use; a new record class needs a number not taken above.
class MishArgs : public ActivationArgsOfKind<18> {};

using MemoryRef = std::weak_ptr<DnnMemoryInterface>;
using HandleRef = std::weak_ptr<DnnHandleInterface>;
using BufferRef = std::weak_ptr<DnnBufferInterface>;
using ArgsRef = std::weak_ptr<ActivationArgs>;
using Spec = _DnnMemorySpec;

// The operations stay in this order: modules and the core are built
// separately and meet only through the table of virtual slots.
class DnnAcceleratorModule {
public:
    virtual ~DnnAcceleratorModule() = default;

    // Module set-up and storage.
    virtual std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() = 0;
    virtual void setProfileMode(bool on) = 0;
    virtual void setSequentialMode(bool on) = 0;
    // An operation with a body here is optional for a module. This default answers yes, so a
    // module without the support has to override it.
    virtual bool isNewMemoryReuseSupported() { return true; }
    // Bounds the index that the next two operations take.
    virtual unsigned getNumberOfBufferTypes() = 0;
    virtual DnnBufferAllocType getBufferAllocType(unsigned index) = 0;
    virtual DnnBufferReuseType getBufferReuseType(unsigned index) = 0;
    // Defaults to no, in contrast to the neighbouring queries, so delayed allocation is something
    // a module opts into.
    virtual bool isDelayedAllocNeededInNormalPrediction() { return false; }
    virtual bool isCreateBufferSupported() { return true; }
    virtual BufferRef createBuffer(uint64_t bytes) = 0;
    // An overload, not a replacement: a module class that overrides just one createBuffer hides
    // the other from calls made through its own type, though calls through this interface still
    // find both.
    virtual BufferRef createBuffer(const _DnnShape& shape) {
        (void)shape;
        // An empty reference is the only sign that the module does not support this, so the caller
        // must test the result before using it.
        return {};
    }
    virtual BufferRef createDelayedAllocBuffer() { return {}; }
    virtual void destroyBuffer(BufferRef buffer) = 0;
    // The buffer carries no shape of its own; it is given here, so the same bytes can serve
    // tensors of different shapes.
    virtual MemoryRef createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) = 0;
    virtual DnnBufferAllocType getAllocTypeOfBuffer(BufferRef buffer) = 0;
    virtual DnnBufferAllocType getBufferAllocTypeOfMemory(MemoryRef memory) = 0;
    virtual MemoryRef createMemory(_DnnShape shape) = 0;
    virtual void destroyMemory(MemoryRef memory) = 0;
    // Host data is float in both directions, even for a module whose tensors are half floats, so
    // any conversion has to happen inside the module.
    virtual void loadMemory(MemoryRef dst, const float* src, unsigned count) = 0;
    // The default does nothing and reports nothing: with a module that does not override it, dst
    // keeps its old contents.
    virtual void loadMemory(MemoryRef dst, TOVRAGraphicsInteropDesc* desc) {
        (void)dst;
        (void)desc;
    }
    // Unlike the other load operations, this one writes to host memory, not to a module memory,
    // which is why the shape has to be passed along.
    virtual void loadMemory(TOVRAGraphicsInteropDesc* desc, float* dst, const _DnnShape& shape) {
        (void)desc;
        (void)dst;
        (void)shape;
    }
    virtual void dumpMemory(float* dst, MemoryRef src, unsigned count) = 0;
    virtual void dumpMemory(TOVRAGraphicsInteropDesc* desc, MemoryRef src) {
        (void)desc;
        (void)src;
    }
    virtual void copyMemory(MemoryRef dst, MemoryRef src) = 0;
    // A separate hook for weights, so a module can upload them differently. The default calls the
    // virtual loadMemory and therefore reaches the module's own version.
    virtual void loadWeightMemory(MemoryRef dst, const float* src, unsigned count) {
        loadMemory(std::move(dst), src, count);
    }
    // Does nothing by default; a module that keeps extra state beside the tensor data has to
    // override it if that state must follow a copy.
    virtual void copyMemoryMetadata(MemoryRef dst, MemoryRef src) {
        (void)dst;
        (void)src;
    }
    virtual void updateMemoryShape(MemoryRef memory, _DnnShape shape, bool temporary) = 0;
    virtual bool isAllocatable(_DnnShape shape, bool weight) = 0;
    virtual bool isDefaultDumpable() = 0;
    virtual void setDumplable(MemoryRef memory) = 0;
    virtual _DnnShape getMemoryShape(MemoryRef memory) = 0;
    virtual unsigned getMemoryLen(MemoryRef memory) = 0;
    // Ties in with activation, where an empty src means working on dst itself. A module that
    // cannot do this must override the default.
    virtual bool isInplaceSupported() { return true; }

    // Convolutions (one run operation for the three ranks), deconvolution
    // and pooling. Memories come destination first.
    virtual void convolution(HandleRef handle) = 0;
    // The memories are bound here, not at the run call. Several neighbouring parameters share a
    // type, so a swapped weight and bias would still compile.
    virtual HandleRef createConvolution2DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight,
                                                MemoryRef bias, const unsigned* padsBegin,
                                                const unsigned* padsEnd, unsigned* strides,
                                                unsigned* dilations, unsigned group, ArgsRef activation) = 0;
    // Takes the parameters of the create operation in the same order, with specs in place of
    // memories, so the core can ask before allocating. Change the two lists together.
    virtual bool canExecuteConvolution2D(Spec dst, Spec src, Spec weight, Spec bias,
                                         const unsigned* padsBegin, const unsigned* padsEnd,
                                         unsigned* strides, unsigned* dilations, unsigned group,
                                         ArgsRef activation) = 0;
    // One spatial axis, so pads, stride and dilation are plain values instead of arrays.
    virtual HandleRef createConvolution1DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight,
                                                MemoryRef bias, unsigned padBegin, unsigned padEnd,
                                                unsigned stride, unsigned dilation, unsigned group,
                                                ArgsRef activation) = 0;
    virtual bool canExecuteConvolution1D(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBegin,
                                         unsigned padEnd, unsigned stride, unsigned dilation,
                                         unsigned group, ArgsRef activation) = 0;
    // Batch and channels are passed separately because a five-axis shape folds them together: 2 x
    // 16 x 8 x 32 x 32 is stored as x 32, y 32, z 8, w 32, and that w could equally mean 4 x 8.
    virtual HandleRef createConvolution3DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight,
                                                MemoryRef bias, unsigned batch, unsigned inputChannels,
                                                unsigned outputChannels, const unsigned* padsBegin,
                                                const unsigned* padsEnd, unsigned* strides,
                                                unsigned* dilations, unsigned group, ArgsRef activation) = 0;
    virtual bool canExecuteConvolution3D(Spec dst, Spec src, Spec weight, Spec bias, unsigned batch,
                                         unsigned inputChannels, unsigned outputChannels,
                                         const unsigned* padsBegin, const unsigned* padsEnd,
                                         unsigned* strides, unsigned* dilations, unsigned group,
                                         ArgsRef activation) = 0;
    virtual void deconvolution(HandleRef handle) = 0;
    // Output padding settles an ambiguous size. With stride 2, kernel 3 and padding 1 on both
    // sides, 4 inputs give (4 - 1) * 2 + 3 - 2 = 7 outputs, and an output padding of 1 makes it 8.
    // In each pair Y comes before X.
    virtual HandleRef createDeconvolutionHandle(MemoryRef dst, MemoryRef src, MemoryRef weight,
                                                MemoryRef bias, unsigned padBeginY, unsigned padBeginX,
                                                unsigned outputPaddingY, unsigned outputPaddingX,
                                                unsigned strideY, unsigned strideX, unsigned group) = 0;
    virtual bool canExecuteDeconvolution(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBeginY,
                                         unsigned padBeginX, unsigned outputPaddingY, unsigned outputPaddingX,
                                         unsigned strideY, unsigned strideX, unsigned group) = 0;
    virtual void pooling(HandleRef handle) = 0;
    // countIncludePad matters for averages only. A 3-wide window holding 4, 8 and one padded cell
    // gives 12 / 3 = 4 when padding counts and 12 / 2 = 6 when it does not.
    virtual HandleRef createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation,
                                          unsigned kernelHeight, unsigned kernelWidth,
                                          const unsigned* padY, const unsigned* padX, unsigned strideY,
                                          unsigned strideX, bool countIncludePad) = 0;
    virtual bool canExecutePooling(Spec dst, Spec src, DnnPoolOperation operation, unsigned kernelHeight,
                                   unsigned kernelWidth, const unsigned* padY, const unsigned* padX,
                                   unsigned strideY, unsigned strideX, bool countIncludePad) = 0;

    // Activation records, in this slot order (not the kind-code order).
    virtual ArgsRef createReluArgs() = 0;
    virtual ArgsRef createLeakyReluArgs(float alpha) = 0;
    virtual ArgsRef createParameterizedReluArgs(MemoryRef slope) = 0;
    virtual ArgsRef createSeluArgs(float alpha, float gamma) = 0;
    virtual ArgsRef createEluArgs(float alpha) = 0;
    virtual ArgsRef createCeluArgs(float alpha) = 0;
    virtual ArgsRef createThresholdedReluArgs(float alpha) = 0;
    virtual ArgsRef createGeluArgs() = 0;
    virtual ArgsRef createTanhArgs() = 0;
    virtual ArgsRef createSigmoidArgs() = 0;
    virtual ArgsRef createErfArgs() = 0;
    virtual ArgsRef createSoftplusArgs() = 0;
    virtual ArgsRef createClipArgs(MemoryRef min, MemoryRef max) = 0;
    virtual ArgsRef createHardSigmoidArgs(float alpha, float beta) = 0;
    virtual ArgsRef createSoftsignArgs() = 0;
    virtual ArgsRef createHardSwishArgs() = 0;
    virtual ArgsRef createSwishArgs() = 0;
    virtual ArgsRef createMishArgs() = 0;
    // Records are separate from the handles created with them, so destroying a handle does not
    // replace this call.
    virtual void destroyActivationArgs(ArgsRef args) = 0;

    // Per-layer triples: run, create handle, can execute.
    // An empty src runs the activation in place on dst.
    virtual void activation(HandleRef handle, MemoryRef dst, MemoryRef src) = 0;
    virtual HandleRef createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef activation) = 0;
    virtual bool canExecuteActivation(Spec dst, Spec src, ArgsRef activation) = 0;
    virtual void batchnormalization(HandleRef handle) = 0;
    // Mean, scale and bias are all inputs here and share one type, so only their position tells
    // them apart.
    virtual HandleRef createBatchnormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef mean,
                                                     MemoryRef scale, MemoryRef bias, DnnAxis channelAxis) = 0;
    virtual bool canExecuteBatchnormalization(Spec dst, Spec src, Spec mean, Spec scale, Spec bias,
                                              DnnAxis channelAxis) = 0;
    virtual void instancenormalization(HandleRef handle) = 0;
    virtual HandleRef createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale,
                                                        MemoryRef bias, float epsilon) = 0;
    virtual bool canExecuteInstancenormalization(Spec dst, Spec src, Spec scale, Spec bias,
                                                 float epsilon) = 0;
    virtual void normalization(HandleRef handle) = 0;
    // Takes a mask, so several axes can be normalized together: X and Y is 1 | 2 = 3.
    virtual HandleRef createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axisMask,
                                                DnnNormalizeMode mode) = 0;
    virtual bool canExecuteNormalization(Spec dst, Spec src, unsigned axisMask, DnnNormalizeMode mode) = 0;
    virtual void layernormalization(HandleRef handle) = 0;
    // The first three memories are outputs: mean and invStdDev come before src, unlike in batch
    // normalization, where mean is an input.
    virtual HandleRef createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef invStdDev,
                                                     MemoryRef src, MemoryRef scale, MemoryRef bias,
                                                     DnnAxis axis, float epsilon, int stashType) = 0;
    virtual bool canExecuteLayernormalization(Spec dst, Spec mean, Spec invStdDev, Spec src, Spec scale,
                                              Spec bias, DnnAxis axis, float epsilon, int stashType) = 0;
    virtual void scale(HandleRef handle) = 0;
    // The axis stands between scale and bias, so this list does not follow the src, scale, bias
    // order of the normalizations.
    virtual HandleRef createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis,
                                        MemoryRef bias) = 0;
    virtual bool canExecuteScale(Spec dst, Spec src, Spec scale, DnnAxis axis, Spec bias) = 0;
    virtual void eltwise(HandleRef handle) = 0;
    // srcs must point to n references; the matching query takes an array of n specs instead.
    virtual HandleRef createEltwiseHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs,
                                          DnnEltwiseOperation operation) = 0;
    virtual bool canExecuteEltwise(Spec dst, unsigned n, const Spec* srcs, DnnEltwiseOperation operation) = 0;
    virtual void concat(HandleRef handle) = 0;
    virtual HandleRef createConcatHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnAxis axis) = 0;
    virtual bool canExecuteConcat(Spec dst, unsigned n, const Spec* srcs, DnnAxis axis) = 0;
    virtual void onnxSplit(HandleRef handle) = 0;
    // The outputs form the array here, so the count comes first and the single src follows.
    virtual HandleRef createOnnxSplitHandle(unsigned n, const MemoryRef* dsts, MemoryRef src, DnnAxis axis) = 0;
    virtual bool canExecuteOnnxSplit(unsigned n, const Spec* dsts, Spec src, DnnAxis axis) = 0;
    virtual void transpose(HandleRef handle) = 0;
    // The entries are axis bits (1, 2, 4, 8), not positions 0 to 3, so they cannot index an array
    // directly.
    virtual HandleRef createTransposeHandle(MemoryRef dst, MemoryRef src, const DnnAxis* permutation) = 0;
    virtual bool canExecuteTranspose(Spec dst, Spec src, const DnnAxis* permutation) = 0;
    virtual void slice(HandleRef handle) = 0;
    // No end positions are passed; the extent follows from the shape of dst. Start 7 with step -2
    // and a dst length of 3 reads elements 7, 5 and 3.
    virtual HandleRef createSliceHandle(MemoryRef dst, MemoryRef src, const int* starts, const int* steps) = 0;
    virtual bool canExecuteSlice(Spec dst, Spec src, const int* starts, const int* steps) = 0;
    virtual void expand(HandleRef handle) = 0;
    // The target shape is not a parameter: it is that of dst.
    virtual HandleRef createExpandHandle(MemoryRef dst, MemoryRef src) = 0;
    virtual bool canExecuteExpand(Spec dst, Spec src) = 0;
    virtual void innerProduct(HandleRef handle) = 0;
    virtual HandleRef createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                               DnnAxis axis) = 0;
    virtual bool canExecuteInnerProduct(Spec dst, Spec src, Spec weight, Spec bias, DnnAxis axis) = 0;
    virtual void softmax(HandleRef handle) = 0;
    virtual HandleRef createSoftmaxHandle(MemoryRef dst, MemoryRef src, DnnSoftmaxMode mode, DnnAxis axis,
                                          bool wholeRows) = 0;
    virtual bool canExecuteSoftmax(Spec dst, Spec src, DnnSoftmaxMode mode, DnnAxis axis, bool wholeRows) = 0;
    virtual void resize(HandleRef handle) = 0;
    virtual HandleRef createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode,
                                         DnnResizeNearesetMode nearestMode,
                                         DnnResizeTransformMode transformMode) = 0;
    virtual bool canExecuteResize(Spec dst, Spec src, Spec scales, DnnResizeMode mode,
                                  DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) = 0;
    virtual void sub_pixel_convolution(HandleRef handle) = 0;
    virtual HandleRef createSubPixelConvolutionHandle(MemoryRef dst, MemoryRef src, int blockSize,
                                                      DnnSubPixelConvolutionMode mode) = 0;
    virtual bool canExecuteSubPixelConvolution(Spec dst, Spec src, int blockSize,
                                               DnnSubPixelConvolutionMode mode) = 0;
    virtual void spaceToDepth(HandleRef handle) = 0;
    // The reverse of the sub-pixel operation: block size 2 turns each 2 x 2 area into 4 times the
    // channels. It has no channel-order parameter.
    virtual HandleRef createSpaceToDepthHandle(MemoryRef dst, MemoryRef src, int blockSize) = 0;
    virtual bool canExecuteSpaceToDepth(Spec dst, Spec src, int blockSize) = 0;
    virtual void gemm(HandleRef handle) = 0;
    // Computes alpha * A * B + beta * C, with the transposes applied first: a 2 x 3 A with transA
    // and a 2 x 4 B give a 3 x 4 result.
    virtual HandleRef createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha,
                                       float beta, bool transA, bool transB) = 0;
    virtual bool canExecuteGemm(Spec dst, Spec a, Spec b, Spec c, float alpha, float beta, bool transA,
                                bool transB) = 0;
    virtual bool doesGemmNeedTransposeHack() { return true; }
    virtual void reduce(HandleRef handle) = 0;
    // keepDims precedes the mask. bool and unsigned convert into each other silently, so swapped
    // arguments would compile.
    virtual HandleRef createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims,
                                         unsigned axisMask) = 0;
    // selectLastIndex decides ties: for the maximum of 5, 9, 9 it picks position 2 instead of 1.
    // There is one axis here, not a mask, and it comes before keepDims.
    virtual HandleRef createReduceArgHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, DnnAxis axis,
                                            bool keepDims, bool selectLastIndex) {
        (void)dst;
        (void)src;
        (void)mode;
        (void)axis;
        (void)keepDims;
        (void)selectLastIndex;
        // Index reductions are optional for a module; the caller has to recognise the empty
        // handle.
        return {};
    }
    virtual bool canExecuteReduce(Spec dst, Spec src, DnnReduceMode mode, bool keepDims, unsigned axisMask) = 0;
    virtual void pad(HandleRef handle) = 0;
    // The amounts arrive as a memory, not as plain numbers, and mode is a bare int without an
    // enumeration in this header.
    virtual HandleRef createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue,
                                      int mode) = 0;
    virtual bool canExecutePad(Spec dst, Spec src, Spec pads, Spec constantValue, int mode) = 0;
    virtual void scatterElements(HandleRef handle) = 0;
    virtual HandleRef createScatterElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices,
                                                  MemoryRef updates, DnnScatterReductionMode mode,
                                                  DnnAxis axis) = 0;
    virtual bool canExecuteScatterElements(Spec dst, Spec data, Spec indices, Spec updates,
                                           DnnScatterReductionMode mode, DnnAxis axis) = 0;
    virtual void scatterND(HandleRef handle) = 0;
    // Folded shapes cannot show how the indices split up, so the three sizes are passed. For data
    // 4 x 5 x 6 and indices 3 x 2 they are 2, 3 and 6, and updates holds 3 * 6 = 18 elements.
    virtual HandleRef createScatterNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates,
                                            DnnScatterReductionMode mode, unsigned indexLength,
                                            unsigned tupleCount, unsigned sliceLength) = 0;
    virtual bool canExecuteScatterND(Spec dst, Spec data, Spec indices, Spec updates,
                                     DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount,
                                     unsigned sliceLength) = 0;
    virtual void gather(HandleRef handle) = 0;
    // Indices select whole slices along the axis: data 5 x 4 with 3 indices on the outer axis
    // gives 3 x 4. gatherElements instead picks single elements, and its result has the shape of
    // the indices.
    virtual HandleRef createGatherHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) = 0;
    virtual bool canExecuteGather(Spec dst, Spec data, Spec indices, DnnAxis axis) = 0;
    virtual void gatherElements(HandleRef handle) = 0;
    virtual HandleRef createGatherElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices,
                                                 DnnAxis axis) = 0;
    virtual bool canExecuteGatherElements(Spec dst, Spec data, Spec indices, DnnAxis axis) = 0;
    virtual void gatherND(HandleRef handle) = 0;
    virtual HandleRef createGatherNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) = 0;
    virtual bool canExecuteGatherND(Spec dst, Spec data, Spec indices, DnnAxis axis) = 0;
    virtual void cast(HandleRef handle) = 0;
    // DnnCastMode names no values, so callers convert a number to it; the fixed underlying type
    // makes every unsigned value representable.
    virtual HandleRef createCastHandle(MemoryRef dst, MemoryRef src, DnnCastMode mode) = 0;
    virtual bool canExecuteCast(Spec dst, Spec src, DnnCastMode mode) = 0;
    virtual void where(HandleRef handle) = 0;
    // The condition comes before the two value tensors: x supplies an element where it holds, y
    // where it does not.
    virtual HandleRef createWhereHandle(MemoryRef dst, MemoryRef condition, MemoryRef x, MemoryRef y) = 0;
    virtual bool canExecuteWhere(Spec dst, Spec condition, Spec x, Spec y) = 0;

    // Life cycle.
    virtual void destroyHandle(HandleRef handle) = 0;
    // Empty by default, like its counterpart below, so a module overrides the pair only if it has
    // work to do around an inference.
    virtual void onBeginInfer() {}
    virtual void onEndInfer() {}
    virtual void release() = 0;
};

// The common base of concrete modules: keeps the device entry it serves and
// owns the activation records it hands out.
class DnnAcceleratorModuleImpl : public DnnAcceleratorModule {
public:
    explicit DnnAcceleratorModuleImpl(const std::shared_ptr<_DnnAcceleratorSpec>& spec);
    ~DnnAcceleratorModuleImpl() override;

    // The weak result does not keep the entry alive, so lock it and test for null if the module
    // may already be gone.
    std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() override;
    bool isDefaultDumpable() override;
    void setDumplable(MemoryRef memory) override;

    // These overrides spare concrete modules from making records themselves; what they hand out
    // can be read back with the fromArgsPtr helpers.
    ArgsRef createReluArgs() override;
    ArgsRef createLeakyReluArgs(float alpha) override;
    ArgsRef createParameterizedReluArgs(MemoryRef slope) override;
    ArgsRef createSeluArgs(float alpha, float gamma) override;
    ArgsRef createEluArgs(float alpha) override;
    ArgsRef createCeluArgs(float alpha) override;
    ArgsRef createThresholdedReluArgs(float alpha) override;
    ArgsRef createGeluArgs() override;
    ArgsRef createTanhArgs() override;
    ArgsRef createSigmoidArgs() override;
    ArgsRef createErfArgs() override;
    ArgsRef createSoftplusArgs() override;
    ArgsRef createClipArgs(MemoryRef min, MemoryRef max) override;
    ArgsRef createHardSigmoidArgs(float alpha, float beta) override;
    ArgsRef createSoftsignArgs() override;
    ArgsRef createHardSwishArgs() override;
    ArgsRef createSwishArgs() override;
    ArgsRef createMishArgs() override;
    void destroyActivationArgs(ArgsRef args) override;

    // A concrete module that overrides this replaces it, so it has to call this version explicitly
    // if the base part is still to run.
    void release() override;

protected:
    // Holds the owning references. Outside code gets weak ones, so removing an entry expires them
    // unless someone has locked the record.
    std::list<std::shared_ptr<ActivationArgs>> activationArgs;
    std::shared_ptr<_DnnAcceleratorSpec> currentSpec;

private:
    // Takes an owning reference and returns a weak one, so the record must be stored before this
    // returns; otherwise the result could already be expired.
    ArgsRef keep(std::shared_ptr<ActivationArgs> args);
};

}  // namespace dnn
}  // namespace tovra
