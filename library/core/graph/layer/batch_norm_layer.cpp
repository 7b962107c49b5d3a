/*
 * Normalises channels on the CPU or through the DNN module, after folding the statistics into one
 * multiplier per channel. initWeight builds that multiplier, and for Caffe the rescaled mean, into
 * internal blobs that both routes read, so it must run first. On the CPU, batchnorm may replace
 * them with statistics of the current batch, then splits the planes over the thread pool and hands
 * finished runs to chained layers. The DNN route checks the half-precision range, obtains a handle
 * and executes it. Both routes end by emptying the extra ONNX outputs.
 */
#include "core/graph/layer/batch_norm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/scale_shift.h"
#include "core/simd/stream_fence.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;

const std::string BatchNormLayer::LAYER_TYPE = "BatchNorm";

namespace {

// A zeroed spec does not yet say that the blob is missing. The empty flag does, and
// isDnnLayerAvailable passes such a spec in place of an absent bias.
dnn::_DnnMemorySpec absentSpec() {
    dnn::_DnnMemorySpec spec{};
    spec.empty = true;
    return spec;
}

// The largest magnitude a half-precision float holds.
constexpr float FP16_MAX = 65504.0f;

}  // namespace

BatchNormLayer::BatchNormLayer(bool useGlobalStats) : useGlobalStats(useGlobalStats) {}

BatchNormLayer::~BatchNormLayer() = default;

// Gives the DNN axis of dimension 1, counted from the innermost dimension outwards. For [N, C, H,
// W] the order is W, H, C, N, so the channels lie on Z, while for [N, C] they lie on X. Ranks
// below 2 have no channel axis and give NONE.
dnn::DnnAxis BatchNormLayer::channelAxis(unsigned rank) {
    switch (rank) {
    case 2: return dnn::DNN_AXIS_X;
    case 3: return dnn::DNN_AXIS_Y;
    case 4: return dnn::DNN_AXIS_Z;
    case 5: return dnn::DNN_AXIS_W;
    default: return dnn::DNN_AXIS_NONE;
    }
}

std::vector<LayerBase::BlobSpec> BatchNormLayer::getOutputShapeSpec() {
    const auto& x = getAt(inputs, 0);
    std::vector<BlobSpec> specs;
    specs.emplace_back(x->getShape(), x->getDatatype());
    // The further ONNX outputs get undefined specs because this layer computes no values for them.
    // fillTrainBlob sets them empty after a run.
    if (isOnnx())
        for (size_t i = 1; i < outputs.size(); ++i)
            specs.push_back(BlobSpec::Undefined());
    return specs;
}

// Checks the blobs by model format, since the same index means different things. ONNX inputs are
// data, scale, bias, mean and variance; Caffe inputs are data, mean, variance and a single scale
// value. The per-channel inputs are compared by element count, so their rank does not matter.
void BatchNormLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (isOnnx()) {
        if (inputs.size() != 5)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Expected ", 5, " input blobs, but ", inputs.size(),
                                                    " blobs specified."));
    } else if (inputs.empty() || inputs.size() > 4) {
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 4, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    }
    const auto& x = getAt(inputs, 0);
    if (isOnnx())
        for (size_t i = 1; i < inputs.size(); ++i)
            if (inputs[i] && inputs[i]->getDatatype() != x->getDatatype())
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                        Util::to_string(x->getDatatype()), " but actual is ",
                                                        Util::to_string(inputs[i]->getDatatype()), " ."));
    if (inputs.size() > 1) {
        // The channel count is axis 1: a lower rank has no channels to match.
        if (x->getShape().getDim() < 2)
            throw TovraInvalidLayer(name, type, "Unexpected dim.");
        // C is read from the output, which the last check requires to have the input's shape, so
        // both agree once validation passes.
        const unsigned C = getAt(outputs, 0)->getShape().get(1);
        if (isOnnx()) {
            if (getAt(inputs, 1)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid weight(scale) shape.");
            if (getAt(inputs, 3)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid weight(mean) shape.");
            if (getAt(inputs, 4)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid weight(var) shape.");
            if (getAt(inputs, 2)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid bias shape.");
        } else {
            if (getAt(inputs, 1)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid weight(mean) shape.");
            if (getAt(inputs, 2)->getShape().len() != C)
                throw TovraInvalidLayer(name, type, "Invalid weight(var) shape.");
            if (getAt(inputs, 3)->getShape().len() != 1)
                throw TovraInvalidLayer(name, type, "Invalid weight(scale) shape.");
        }
    }
    if (!(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

// Input 0 and output 0 may share memory because an output element depends on its own input element
// and on per-channel values that are complete before the first write.
LayerBase::ReuseComputeMap BatchNormLayer::getReuseComputeMap() {
    return {{getAt(inputs, 0), getAt(outputs, 0)}};
}

// With scaleVarBlob gone, the next initWeight cannot return early, so it rebuilds the factors and
// also releases the DNN state that was tied to the old blobs.
void BatchNormLayer::resetTemporaryData() {
    meanBlob.reset();
    scaleVarBlob.reset();
}

// Settles empty input without reaching the kernels. batchnorm divides by the plane size, which
// must therefore not be 0.
bool BatchNormLayer::_computeEmpty() {
    const Shape& xs = getAt(inputs, 0)->getShape();
    if (!xs.isEmpty())
        return false;
    getAt(outputs, 0)->setEmpty(getOutputShapeSpec()[0].shape);
    return true;
}

std::shared_ptr<const Blob> BatchNormLayer::getBias() const {
    return isOnnx() ? tryGetAt(inputs, 2) : nullptr;
}

// For Caffe this is the rescaled internal mean, which stays null until initWeight or updateWeight
// has run. For ONNX it is the input blob itself.
std::shared_ptr<const Blob> BatchNormLayer::getMean() const {
    return isOnnx() ? tryGetAt(inputs, 3) : meanBlob;
}

// Creates the blob on first use and returns the same object afterwards, so a recomputation
// replaces the contents and not the blob.
std::shared_ptr<Blob> BatchNormLayer::internalBlob(std::shared_ptr<Blob>& blob, const std::string& suffix) {
    if (!blob)
        blob = std::make_shared<Blob>(name + suffix, instance);
    return blob;
}

// Folds the stored statistics into the factors that the compute routes multiply by. The work is
// skipped while the weight inputs are constant and the internal blobs exist; otherwise it is
// repeated on each call. The DNN state is released first, since it was built on the earlier
// contents.
void BatchNormLayer::initWeight() {
    if ((isOnnx() || meanBlob) && scaleVarBlob && isAllConstant(inputs, {1, 2, 3, 4}))
        return;
    _releaseDnn();
    if (isOnnx()) {
        const auto& scale = getAt(inputs, 1);
        const Tensor& s = scale->toTensor();
        const Tensor& v = getTensorAt(inputs, 4);
        Tensor factor(s.shape, instance);
        // The scale and the deviation become one factor: scale 3 with variance 4 gives about 1.5.
        // Epsilon keeps the divisor above zero when a variance is 0. The mean needs no rework for
        // ONNX and is read from input 3 later.
        for (unsigned c = 0; c < s.count; ++c)
            factor[c] = s[c] / std::sqrt(v[c] + epsilon);
        auto blob = internalBlob(scaleVarBlob, "_internal_scale_var");
        blob->setDatatype(scale->getDatatype());
        blob->setShape(s.shape);
        blob->setTensor(std::move(factor));
        blob->commit();
        return;
    }
    // Caffe stores its mean and variance as accumulated sums along with the value to divide them
    // by. With a stored mean of 6, variance of 8 and divisor of 2, s is 0.5, the mean becomes 3
    // and the factor 1 / sqrt(4), about 0.5. A divisor of 0 gives s = 0, hence mean 0 and factor 1
    // / sqrt(epsilon), instead of a division by zero.
    const float f = getTensorAt(inputs, 3)[0];
    const float s = f != 0.0f ? 1.0f / f : 0.0f;
    const auto& meanIn = getAt(inputs, 1);
    const auto& varIn = getAt(inputs, 2);
    auto factorBlob = internalBlob(scaleVarBlob, "_internal_scale_var");
    auto mean = internalBlob(meanBlob, "_internal_mean");
    const Tensor& m = meanIn->toTensor();
    const Tensor& v = varIn->toTensor();
    Tensor meanT(m.shape, instance), factorT(v.shape, instance);
    for (unsigned c = 0; c < m.count; ++c)
        meanT[c] = m[c] * s;
    for (unsigned c = 0; c < v.count; ++c)
        factorT[c] = 1.0f / std::sqrt(v[c] * s + epsilon);
    factorBlob->setDatatype(varIn->getDatatype());
    mean->setDatatype(meanIn->getDatatype());
    factorBlob->setShape(v.shape);
    mean->setShape(m.shape);
    mean->setTensor(std::move(meanT));
    mean->commit();
    factorBlob->setTensor(std::move(factorT));
    factorBlob->commit();
}

// Replaces the internal mean and factor by those of the current input, taken over the batch and
// all positions of a channel. One pass gathers the sums of x and x * x, and the variance follows
// as the mean of squares minus the squared mean. For the values 1 and 3 the mean is 2, the
// variance 5 - 4 = 1 and the factor about 1.
void BatchNormLayer::updateWeight(const Tensor& input) {
    const unsigned N = input.shape.get(0), C = input.shape.get(1), S = input.shape.getStride(1);
    // The number of values in one channel, N * S: an input of [2, 3, 4, 4] gives 96 / 3 = 32.
    const float n = static_cast<float>(input.shape.len() / C);
    Tensor mean(Shape(C), instance), sq(Shape(C), instance);
    for (unsigned c = 0; c < C; ++c)
        mean[c] = sq[c] = 0.0f;
    const float* x = input.data.get();
    for (unsigned b = 0; b < N; ++b)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned k = 0; k < S; ++k) {
                // The index is widened to size_t before multiplying, so that large tensors do not
                // wrap at 32 bits.
                const float v = x[(size_t(b) * C + c) * S + k];
                mean[c] += v;
                sq[c] += v * v;
            }
    for (unsigned c = 0; c < C; ++c) {
        mean[c] /= n;
        const float variance = sq[c] / n - mean[c] * mean[c];
        // From here on sq no longer holds the sum of squares but the multiplier, and it is moved
        // into the factor blob below.
        sq[c] = 1.0f / std::sqrt(variance + epsilon);
    }
    auto meanB = internalBlob(meanBlob, "_internal_mean");
    auto factorB = internalBlob(scaleVarBlob, "_internal_scale_var");
    meanB->setDatatype(Util::Protobufmodel::FLOAT);
    factorB->setDatatype(Util::Protobufmodel::FLOAT);
    meanB->setShape(Shape(C));
    factorB->setShape(Shape(C));
    meanB->setTensor(std::move(mean));
    meanB->commit();
    factorB->setTensor(std::move(sq));
    factorB->commit();
}

// Applies the factors to the input, plane by plane or in runs across planes. The scaleVarBlob must
// exist, and so must meanBlob for Caffe. Output and input may be the same tensor: batch statistics
// are gathered in full before anything is written.
void BatchNormLayer::batchnorm(Tensor& output, const Tensor& input) {
    if (!useGlobalStats)
        updateWeight(input);
    const Shape& shape = input.shape;
    const unsigned N = shape.get(0);
    // Input of rank 1 counts as a single channel, so element c = 0 of the statistics serves it
    // all.
    const unsigned C = shape.getDim() < 2 ? 1 : shape.get(1);
    const unsigned S = shape.getInnerSize(2);
    const float* factor = scaleVarBlob->toTensor().data.get();
    const float* mean = (isOnnx() ? getTensorAt(inputs, 3) : meanBlob->toTensor()).data.get();
    const float* bias = isOnnx() ? getTensorAt(inputs, 2).data.get() : nullptr;
    const float* in = input.data.get();
    float* out = output.data.get();
    // x * f, then + b (never fused), in one pass a block. A chain gets each
    // finished run of about one block while it is still in cache.
    const simd::OutputTiles* tiles = output_tiles;
    constexpr unsigned kBlock = 2048;
    const unsigned total = N * C;
    // Pieces of at least 2048 floats: with 32768 the 7x7 and 14x14 planes of
    // DenseNet's blocks (512-992 and 256-992 channels) went on one to six of
    // eight threads.
    const unsigned unit = (S + 2047) / S;
    std::shared_ptr<Util::ThreadPool> pool;
    if (auto inst = instance.lock())
        pool = inst->getThreadPool().lock();
    // The chain's clamp written in the same pass; the own output that
    // nobody reads soon is streamed (DenseNet's BatchNorm with its ReLU: the
    // own output's lines are not fetched), on a pool too, each piece fencing
    // its stores (8 threads, in the network, DenseNet-121's BatchNorm layers
    // 1319 -> 1154.5 us, capped at AVX2 1339.5 -> 1212). Planes under 512
    // floats go in one run across their boundaries, which streams whole
    // lines: plane by plane, the masked steps at each plane's ends cost
    // more than the stream saved (1 thread, in the network, DenseNet-121's
    // 14x14 and 7x7 blocks 845.5 -> 759 and 248.5 -> 222 us; on 8 threads,
    // without the stream, the run across planes was even or slower).
    const simd::ScaleShiftClampedKernel clamp = clampedOut ? simd::scale_shift_clamped() : nullptr;
    // Streaming is tied to the clamped kernel, because then the chain has its own copy to read and
    // the unclamped output can bypass the cache.
    const bool stream_own = clamp && streamOwn;
    const simd::ScaleShiftPlanesKernel across =
        stream_own && S >= 16 && S < 512 ? simd::scale_shift_planes() : nullptr;
    // Planes under 512 floats are streamed only through the kernel that crosses plane boundaries.
    // Where that kernel is not available they take the ordinary stores.
    const bool stream = stream_own && (across || S >= 512);
    std::vector<float> pairs;
    simd::ScaleShiftPlanes flat{nullptr, nullptr, C, S};
    // The first C entries are the factors and the next C the shifts, with (x - mean) * f + b
    // rewritten as x * f + (b - mean * f). The flat struct points into this vector, so it must not
    // be resized afterwards and must outlive the pool call.
    if (across) {
        pairs.resize(2 * size_t(C));
        for (unsigned c = 0; c < C; ++c) {
            const float f = factor[c];
            pairs[c] = f;
            pairs[C + c] = (bias ? bias[c] : 0.0f) - mean[c] * f;
        }
        flat.factor = pairs.data();
        flat.shift = pairs.data() + C;
    }
    // Hands the chained layers the elements up to done. Runs end on whole
    // vectors (the chained layers take their unaligned starts through a
    // copy), the range's last one where the range ends.
    const auto handOver = [&](size_t& pending, size_t done, bool last) {
        // Rounds down to a multiple of 8 elements. With planes of 196 floats, ten planes (1960)
        // are held back; after the eleventh, 2156 rounds to 2152 and the elements from 0 to 2151
        // are handed over. The last 4 wait for the next run, or go out with the range's end.
        const size_t ready = last ? done : done & ~size_t(7);
        if (tiles && ready > pending && (last || ready - pending >= kBlock)) {
            tiles->tile(pending, 1, ready - pending, ready - pending);
            pending = ready;
        }
    };
    // Handles the planes from begin to end as one stretch of floats, letting blocks end inside a
    // plane. The kernel gets the positions k and e within the whole tensor together with C and S,
    // from which the channel of an element follows.
    const auto run = [&](int begin, int end) {
        const size_t to = size_t(end) * S;
        size_t pending = size_t(begin) * S;
        for (size_t k = pending; k < to;) {
            // Blocks end on out's lines, so that no line is split between two.
            size_t e = k + kBlock;
            if (e < to)
                e = std::min(to, e + ((64 - (reinterpret_cast<uintptr_t>(out + e) & 63)) & 63) / sizeof(float));
            else
                e = to;
            across(out, clampedOut, in, flat, k, e, clampLower, clampUpper, stream);
            k = e;
            handOver(pending, k, k == to);
        }
        if (stream)
            simd::stream_fence();
    };
    const auto planes = [&](int begin, int end) {
        if (across)
            return run(begin, end);
        size_t pending = size_t(begin) * S;
        for (int p = begin; p < end; ++p) {
            // Planes are numbered through the batch, so with 64 channels plane 70 is channel 6 of
            // the second image.
            const unsigned c = unsigned(p) % C;
            const float f = factor[c];
            const float b = (bias ? bias[c] : 0.0f) - mean[c] * f;
            const float* src = in + size_t(p) * S;
            float* dst = out + size_t(p) * S;
            for (unsigned k = 0; k < S; k += kBlock) {
                const int n = int(std::min(kBlock, S - k));
                if (clamp)
                    clamp(dst + k, clampedOut + size_t(p) * S + k, src + k, f, b, clampLower, clampUpper, size_t(n),
                          stream);
                else
                    simd::scale_shift(dst + k, src + k, f, b, size_t(n));
                const size_t done = size_t(p) * S + k + unsigned(n);
                // Small planes pile up in pending over several iterations, while a large plane is
                // handed over in parts. Passing the end of the range as last flushes what is left.
                handOver(pending, done, done == size_t(end) * S);
            }
        }
        if (stream)
            simd::stream_fence();
    };
    // Work that fits in one piece stays on the calling thread, as does everything when the
    // instance is gone or has no pool.
    if (total <= unit || !pool)
        planes(0, int(total));
    else
        pool->exec(0, int(total), int(unit), planes);
    // Records whether the chained layers were served during this pass, for reportedOutputTiles.
    tiles_reported = tiles != nullptr;
}

// The clamped kernel can be missing, in which case batchnorm would write no clamped copy. Callers
// must ask here before they rely on setClampedOutput.
bool BatchNormLayer::clampsOutput() const { return !isDnnMode() && simd::scale_shift_clamped(); }

// Stores the target without taking ownership. The compute does not clear it, so the pointer must
// stay valid until another call replaces it; null turns the clamped copy off.
void BatchNormLayer::setClampedOutput(float* clamped, float lower, float upper, bool own) {
    clampedOut = clamped;
    clampLower = lower;
    clampUpper = upper;
    streamOwn = own;
}

// Gives the optional ONNX outputs an empty shape, skipping those the graph leaves out. Caffe
// layers have no such outputs to fill.
void BatchNormLayer::fillTrainBlob() {
    if (!isOnnx())
        return;
    for (size_t i = 1; i < outputs.size(); ++i)
        if (outputs[i])
            outputs[i]->setEmpty(Shape::empty());
}

void BatchNormLayer::_computeCpu() {
    initWeight();
    batchnorm(getAt(outputs, 0)->toTensor(), getTensorAt(inputs, 0));
    fillTrainBlob();
}

// The output already holds the input data, so the same tensor is passed as both source and target.
void BatchNormLayer::_reuseInputComputeCpu() {
    initWeight();
    Tensor& t = getAt(outputs, 0)->toTensor();
    batchnorm(t, t);
    fillTrainBlob();
}

bool BatchNormLayer::isDnnLayerAvailable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    const auto& x = getAt(inputs, 0);
    const auto output = getAt(outputs, 0)->getDnnMemorySpecFromShape(getOutputShapeSpec()[0].shape);
    std::shared_ptr<const Blob> meanSource = isOnnx() ? getAt(inputs, 3) : std::shared_ptr<const Blob>(meanBlob);
    // The module may be asked before initWeight has run. The raw inputs then stand in for the
    // internal blobs, which take their shapes and datatypes from the same inputs.
    if (!meanSource)
        meanSource = getAt(inputs, 1);
    std::shared_ptr<const Blob> factorSource = scaleVarBlob;
    if (!factorSource)
        factorSource = getAt(inputs, isOnnx() ? 1 : 2);
    const auto bias = isOnnx() ? tryGetAt(inputs, 2) : nullptr;
    // The DNN route does not call updateWeight, so a layer that needs statistics of the current
    // batch has to run on the CPU.
    if (!useGlobalStats)
        return false;
    return module->canExecuteBatchnormalization(output, x->getDnnMemorySpec(), meanSource->getDnnMemorySpec(),
                                                factorSource->getDnnMemorySpec(),
                                                bias ? bias->getDnnMemorySpec() : absentSpec(),
                                                channelAxis(x->getShape().getDim()));
}

// Runs initWeight and then drops the handle if the weights can change between runs. In
// half-precision mode the folded factor is checked, not the raw scale: a scale of 300 with
// variance 0 and epsilon 1e-5 gives about 94868, which exceeds the range although 300 itself fits.
void BatchNormLayer::initWeightDnn() {
    initWeight();
    if (!isAllConstant(inputs, {1, 2, 3, 4}))
        releaseDnnHandle();
    std::shared_ptr<TovraInstance> inst = instance.lock();
    if (inst && inst->isDnnDataRangeFP16()) {
        const Tensor& f = scaleVarBlob->toTensor();
        for (unsigned c = 0; c < f.count; ++c)
            if (f[c] > FP16_MAX || f[c] < -FP16_MAX)
                throw TovraDnnError("FP16 range overflow(scale).");
    }
}

// Keeps or creates the handle for these memories. The weights must have been prepared by
// initWeightDnn, since the mean and factor blobs are dereferenced here. The shape matters besides
// the memories because the channel axis depends on its rank.
void BatchNormLayer::dnnAlloc(const Shape& shape, DnnMemory& output, const DnnMemory& input) {
    std::shared_ptr<const Blob> meanSource = getMean();
    const DnnMemory& mean = meanSource->toDnnMemory();
    const DnnMemory& factor = static_cast<const Blob&>(*scaleVarBlob).toDnnMemory();
    const auto biasBlob = getBias();
    const DnnMemory none;
    const DnnMemory& bias = biasBlob ? biasBlob->toDnnMemory() : none;
    const BlobMemoryList memories{output, input, mean, factor, bias};
    if (shape == dnnShape && isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle = module->createBatchnormalizationHandle(
        output.memory, input.memory, mean.memory, factor.memory, bias.memory, channelAxis(shape.getDim()));
    setDnnHandle(handle, memories);
    dnnShape = shape;
}

void BatchNormLayer::_computeDnn() {
    const auto& x = getAt(inputs, 0);
    if (x->getShape().getDim() >= 5)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "ND batchnorm is not supported.");
    initWeightDnn();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    dnnAlloc(x->getShape(), getAt(outputs, 0)->toDnnMemory(), x->toDnnMemory());
    module->batchnormalization(getDnnHandle());
    fillTrainBlob();
}

void BatchNormLayer::_reuseInputComputeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    const auto& y = getAt(outputs, 0);
    // The in-place form refuses rank 5 as the copying form does.
    if (y->getShape().getDim() >= 5)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "ND batchnorm is not supported.");
    initWeightDnn();
    // An empty input memory tells the module to work in place on the output. The shape is read
    // from the output for the same reason.
    const DnnMemory none;
    dnnAlloc(y->getShape(), y->toDnnMemory(), none);
    module->batchnormalization(getDnnHandle());
    fillTrainBlob();
}

BatchNormLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 1 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 1, "-", 19).c_str());
    init(1, node);
    node.onnxAttributeForeach([this, opset](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName == "epsilon") {
            epsilon = attribute.getFloat("f", epsilon);
        } else if (attributeName == "is_test") {
            useGlobalStats = true;
        } else if (attributeName == "spatial") {
            if (readIntAttribute(attribute, attributeName) != 1)
                throw TovraLayerInitializeFailed("Spatial is not supported.");
        } else if (attributeName == "momentum" || attributeName == "consumed_inputs") {
        } else if (attributeName == "training_mode" && opset >= 14) {
            if (readIntAttribute(attribute, attributeName) != 0)
                throw TovraLayerInitializeFailed("training_mode=true is not supported.");
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
    // ONNX layers run on the stored statistics whether or not is_test was given.
    useGlobalStats = true;
}

BatchNormLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> BatchNormLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                               const std::weak_ptr<TovraInstance>& instance) const {
    // Epsilon is no constructor argument, so it is set on the finished layer. The local copy lets
    // the lambda do without a pointer to the builder.
    const float eps = epsilon;
    return fillLayerWithBlobLists<BatchNormLayer>(std::make_shared<BatchNormLayer>(useGlobalStats), blobs, instance,
                                                  [eps](BatchNormLayer* layer) { layer->epsilon = eps; });
}

BatchNormLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "batch_norm_param");
    layer.subtree("batch_norm_param", [this](const Util::PTree::IPTree& block) {
        // The moving_average_fraction key is allowed but not read, since the layer does not update
        // its stored statistics.
        block.validate({"use_global_stats", "eps", "moving_average_fraction"});
        useGlobalStats = block.getBool("use_global_stats", true);
        epsilon = block.getFloat("eps", epsilon);
    });
}

BatchNormLayer::CaffeBuilder::~CaffeBuilder() = default;

std::shared_ptr<LayerBase> BatchNormLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    const float eps = epsilon;
    return fillLayerWithBlobLists<BatchNormLayer>(std::make_shared<BatchNormLayer>(useGlobalStats), blobs, instance,
                                                  [eps](BatchNormLayer* layer) { layer->epsilon = eps; });
}

}  // namespace core
}  // namespace tovra
