#include "core/graph/layer/concat_layer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportDnnLayer;
using TensorUtil::Shape;

const std::string ConcatLayer::LAYER_TYPE = "Concat";

namespace {

constexpr unsigned SMALL_WORK = 16384;

// Writes output element range [b, e) of the one outer block: the inputs laid
// end to end (a null source is already in place), then zeros.
void copyStream(float* out, const std::vector<const float*>& sources, const std::vector<size_t>& lengths, size_t b,
                size_t e) {
    size_t start = 0;
    for (size_t j = 0; j < sources.size(); ++j) {
        const size_t n = lengths[j];
        const size_t lo = std::max(b, start), hi = std::min(e, start + n);
        if (sources[j] && lo < hi)
            std::memcpy(out + lo, sources[j] + (lo - start), (hi - lo) * sizeof(float));
        start += n;
    }
    if (e > std::max(b, start))
        std::memset(out + std::max(b, start), 0, (e - std::max(b, start)) * sizeof(float));
}

void concat_cpu_universal(Tensor& output, const std::vector<std::reference_wrapper<const Tensor>>& inputs, int axis,
                          std::shared_ptr<Util::ThreadPool> pool) {
    const size_t outer = output.shape.getOuterSize(axis);
    const size_t block = output.shape.getInnerSize(axis);
    std::vector<size_t> blocks;
    size_t used = 0;
    for (const Tensor& t : inputs) {
        blocks.push_back(t.shape.getInnerSize(axis));
        used += blocks.back();
    }
    float* y = output.data.get();
    const bool small = static_cast<unsigned>(outer * block) < SMALL_WORK;
    const unsigned tasks = pool ? pool->calcTaskCount(0) : 1;
    if (outer < 2) {
        // Inputs the memory plan placed in the output need no copy; one that
        // lies in the output elsewhere is read out before anything is written.
        std::vector<const float*> sources;
        std::vector<std::vector<float>> staged;
        size_t start = 0;
        for (size_t j = 0; j < inputs.size(); ++j) {
            const float* x = inputs[j].get().data.get();
            const uintptr_t lo = reinterpret_cast<uintptr_t>(x), hi = lo + blocks[j] * sizeof(float);
            const bool inside = lo < reinterpret_cast<uintptr_t>(y + block) && hi > reinterpret_cast<uintptr_t>(y);
            if (x == y + start) {
                x = nullptr;
            } else if (inside) {
                staged.emplace_back(x, x + blocks[j]);
                x = staged.back().data();
            }
            sources.push_back(x);
            start += blocks[j];
        }
        bool copies = block > used;
        for (const float* x : sources)
            copies = copies || x;
        if (!copies)
            return;
        if (!pool || small || block == 1 || tasks <= 1) {
            copyStream(y, sources, blocks, 0, block);
            return;
        }
        const size_t chunk = (block + tasks - 1) / tasks;
        std::shared_ptr<Util::TaskSet> set = pool->createTaskSet(false);
        for (size_t b = 0; b < block; b += chunk) {
            const size_t e = std::min(block, b + chunk);
            set->addTask([&sources, &blocks, y, b, e] { copyStream(y, sources, blocks, b, e); });
        }
        set->wait();
        return;
    }
    auto rows = [&](size_t first, size_t last) {
        for (size_t o = first; o < last; ++o) {
            float* dst = y + o * block;
            for (size_t j = 0; j < inputs.size(); ++j) {
                const Tensor& t = inputs[j];
                std::memcpy(dst, t.data.get() + o * blocks[j], blocks[j] * sizeof(float));
                dst += blocks[j];
            }
            if (block > used)
                std::memset(dst, 0, (block - used) * sizeof(float));
        }
    };
    if (!pool || small || tasks <= 1) {
        rows(0, outer);
        return;
    }
    const size_t chunk = (outer + tasks - 1) / tasks;
    std::shared_ptr<Util::TaskSet> set = pool->createTaskSet(false);
    for (size_t b = 0; b < outer; b += chunk) {
        const size_t e = std::min(outer, b + chunk);
        set->addTask([&rows, b, e] { rows(b, e); });
    }
    set->wait();
}

}  // namespace

ConcatLayer::~ConcatLayer() = default;

void ConcatLayer::requireInputs() const {
    unsigned present = 0;
    for (const auto& input : inputs)
        present += input ? 1 : 0;
    if (inputs.empty() || present != inputs.size())
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", inputs.size(), " input blobs, but ", present,
                                                " blobs specified."));
}

std::vector<LayerBase::BlobSpec> ConcatLayer::getOutputShapeSpec() {
    requireInputs();
    const std::string type = getLayerType();
    const Shape* reference = &getFront(inputs)->getShape();
    for (const auto& input : inputs)
        if (!input->getShape().isEmpty()) {
            reference = &input->getShape();
            break;
        }
    const int r = static_cast<int>(reference->getDim());
    if (axis < -r || axis >= r)
        throw TovraInvalidLayer(name, type, VALIDATE_FORMAT("axis ", axis, " is not in range(", -r, "..", r - 1, ")."));
    const int k = axis < 0 ? axis + r : axis;
    unsigned total = 0, emptySum = 0;
    for (const auto& input : inputs) {
        const Shape& s = input->getShape();
        if (s.isEmpty()) {
            if (k < static_cast<int>(s.getDim())) {
                total += s.get(k);
                emptySum += s.get(k);
            }
            continue;
        }
        if (static_cast<int>(s.getDim()) != r)
            throw TovraInvalidLayer(name, type, "Invalid input dim.");
        total += s.get(k);
        for (int i = 0; i < r; ++i)
            if (i != k && s.get(i) != reference->get(i))
                throw TovraInvalidLayer(name, type,
                                        VALIDATE_FORMAT("Invalid input shape [", reference->toString(), " v.s. ",
                                                        s.toString(), " - blob=", input->getName(), "]."));
    }
    Shape out = *reference;
    out.set(k, total);
    Shape padding = *reference;
    padding.set(k, emptySum);
    padding_shape = padding;
    return {BlobSpec(out, getFront(inputs)->getDatatype())};
}

void ConcatLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.empty() || outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    const auto first = getFront(inputs)->getDatatype();
    for (unsigned i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != first)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(first), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
    if (getFront(outputs)->getShape() != getOutputShapeSpec().front().shape)
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

bool ConcatLayer::_computeEmpty() {
    // The output has the shape its preparation gave it.
    const std::shared_ptr<Blob>& output = getFront(outputs);
    if (!output->getShape().isEmpty())
        return false;
    const Shape out = output->getShape();
    output->setEmpty(out);
    return true;
}

void ConcatLayer::_computeCpu() {
    std::vector<std::reference_wrapper<const Tensor>> tensors;
    for (const auto& input : inputs)
        if (!input->getShape().isEmpty())
            tensors.emplace_back(input->toTensor());
    Tensor& out = getFront(outputs)->toTensor();
    std::shared_ptr<Util::ThreadPool> pool;
    if (std::shared_ptr<TovraInstance> inst = instance.lock())
        pool = inst->getThreadPool().lock();
    const int rank = static_cast<int>(out.shape.getDim());
    concat_cpu_universal(out, tensors, axis < 0 ? axis + rank : axis, pool);
}

dnn::DnnAxis ConcatLayer::moduleAxis(unsigned rank) const {
    const int n = static_cast<int>(rank);
    return ShapeLayers::toDnnAxis(n > 4 ? -2 : axis, n);
}

bool ConcatLayer::isDnnLayerAvailable() {
    if (ShapeLayers::isIntegerOnHalfDevice(instance, *getFront(inputs)))
        return false;
    std::vector<dnn::_DnnMemorySpec> specs;
    for (const auto& input : inputs)
        specs.push_back(input->getDnnMemorySpec());
    const Shape out = getOutputShapeSpec().front().shape;
    return getDnn()->canExecuteConcat(getFront(outputs)->getDnnMemorySpecFromShape(out),
                                      static_cast<unsigned>(specs.size()), specs.data(),
                                      moduleAxis(getFront(outputs)->getShape().getDim()));
}

void ConcatLayer::updateDnnShape() {
    const Shape out = getOutputShapeSpec().front().shape;
    const int rank = static_cast<int>(out.getDim());
    if (rank <= 4)
        return;
    const int d = axis < 0 ? axis + rank : axis;
    const unsigned outer = out.getOuterSize(d);
    const unsigned inner = d + 1 < rank ? out.getInnerSize(d + 1) : 1u;
    dnn_output_shape = Shape(outer, out.get(d), inner);
    dnn_input_shapes.clear();
    for (const auto& input : inputs)
        if (!input->getShape().isEmpty())
            dnn_input_shapes.push_back(Shape(outer, input->getShape().get(d), inner));
    dnn_padding_shape = Shape(outer, padding_shape.get(d), inner);
}

void ConcatLayer::dnnAlloc(Shape output_shape, DnnMemory& output,
                           const std::vector<std::reference_wrapper<const DnnMemory>>& inputMemories) {
    MemoryList list;
    for (const DnnMemory& m : inputMemories)
        list.push_back(m.memory);
    list.push_back(output.memory);
    bool changed = inputMemories.size() != handle_inputs.size();
    for (size_t i = 0; !changed && i < inputMemories.size(); ++i)
        changed = handle_inputs[i].lock() != inputMemories[i].get().memory.lock();
    if (output_shape == handle_shape && isDnnHandleAvailable(list) && !changed)
        return;
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> memories;
    for (const DnnMemory& m : inputMemories)
        memories.push_back(m.memory);
    setDnnHandle(getDnn()->createConcatHandle(output.memory, static_cast<unsigned>(memories.size()), memories.data(),
                                              moduleAxis(output_shape.getDim())),
                 list);
    handle_inputs = memories;
    handle_shape = output_shape;
}

void ConcatLayer::_releaseDnn() {
    DNNLayerBase::_releaseDnn();
    handle_inputs.clear();
}

void ConcatLayer::_computeDnn() {
    bool anyOnDevice = false;
    for (const auto& input : inputs)
        anyOnDevice = anyOnDevice || input->primaryViewIsDnn();
    if (!anyOnDevice)
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to all input blob is cpu memory.");
    if (!padding_blob)
        padding_blob = Blob::createIndependentBlob("concat_padding(" + name + ")", instance);
    DnnMemory& out = getFront(outputs)->toDnnMemory();
    const Shape outShape = getOutputShapeSpec().front().shape;
    std::shared_ptr<dnn::DnnAcceleratorModule> dnn = getDnn();
    updateDnnShape();
    const bool padded = !padding_shape.isEmpty();
    if (padded && padding_blob->getShape() != padding_shape) {
        padding_blob->setShape(padding_shape);
        padding_blob->toTensor().fill(0.0f);
        padding_blob->commit();
    }
    std::vector<std::reference_wrapper<const DnnMemory>> list;
    std::vector<std::shared_ptr<const Blob>> present;
    for (const auto& input : inputs)
        if (!input->getShape().isEmpty()) {
            list.emplace_back(input->toDnnMemory());
            present.push_back(input);
        }
    if (padded)
        list.emplace_back(static_cast<const Blob&>(*padding_blob).toDnnMemory());
    if (outShape.getDim() <= 4) {
        dnnAlloc(outShape, out, list);
        dnn->concat(getDnnHandle());
        return;
    }
    if (!dnn->isAllocatable(dnn_output_shape.toDnnShape(), false))
        throw TovraUnsupportDnnLayer(LAYER_TYPE, "Force execution on cpu due to unallocatable memory shape.");
    dnn->updateMemoryShape(out.memory, dnn_output_shape.toDnnShape(), true);
    for (size_t i = 0; i < present.size(); ++i)
        dnn->updateMemoryShape(list[i].get().memory, dnn_input_shapes[i].toDnnShape(), true);
    if (padded)
        dnn->updateMemoryShape(list.back().get().memory, dnn_padding_shape.toDnnShape(), true);
    auto restore = [&] {
        dnn->updateMemoryShape(out.memory, outShape.toDnnShape(), false);
        for (size_t i = 0; i < present.size(); ++i)
            dnn->updateMemoryShape(list[i].get().memory, present[i]->getShape().toDnnShape(), false);
    };
    try {
        dnnAlloc(outShape, out, list);
        dnn->concat(getDnnHandle());
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

ConcatLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 4, 19);
    init(1, node);
    if (!readAxisAttribute(node, axis))
        throw TovraLayerInitializeFailed("Concat requires the attribute 'axis'.");
}

std::shared_ptr<LayerBase> ConcatLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    const int a = axis;
    return fillLayerWithBlobLists<ConcatLayer>(std::make_shared<ConcatLayer>(), blobs, instance,
                                               [a](ConcatLayer* layer) { layer->axis = a; });
}

ConcatLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& layer) {
    init(0, layer, "concat_param");
    axis = 1;
    layer.subtree("concat_param", [&](const Util::PTree::IPTree& params) {
        params.validate({"axis"});
        axis = params.getInt("axis", 1);
    });
}

std::shared_ptr<LayerBase> ConcatLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    const int a = axis;
    return fillLayerWithBlobLists<ConcatLayer>(std::make_shared<ConcatLayer>(), blobs, instance,
                                               [a](ConcatLayer* layer) { layer->axis = a; });
}

}  // namespace core
}  // namespace tovra
