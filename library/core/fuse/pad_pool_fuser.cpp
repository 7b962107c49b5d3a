#include "core/fuse/pad_pool_fuser.h"

#include "core/graph/layer/pad_layer.h"
#include "core/graph/layer/pooling_layer.h"

#include <vector>

namespace tovra {
namespace core {
namespace fuse {

namespace {

// A cropping (negative) pad would reach the pool's unsigned pad lists as a
// huge pad.
bool isMovablePad(float pad) { return pad >= 0.0f; }

// Pads and value given as inputs count when they are constants, as the
// attribute forms are.
bool isPadCondition(const LayerBase& layer, const LayerFuser& fuser) {
    const auto* pad = dynamic_cast<const PadLayer*>(&layer);
    if (!pad)
        return false;
    if (pad->pads_as_input) {
        const std::vector<std::shared_ptr<const Blob>>& in = pad->getInputs();
        if (in.size() < 2 || !fuser.is_truely_constant(in[1]))
            return false;
        if (in.size() > 2 && in[2] && !fuser.is_truely_constant(in[2]))
            return false;
    }
    const std::shared_ptr<const Blob> pads = pad->get_pads();
    if (!pads || !pads->hasData())
        return false;
    const Tensor& p = pads->toTensor();
    const unsigned n = p.totalCount();
    if (n < 6 || n % 2 != 0)
        return false;
    const unsigned h = n / 2;
    if (!(p[0] == 0.0f && p[1] == 0.0f && p[h] == 0.0f && p[h + 1] == 0.0f))
        return false;
    for (unsigned i = 2; i < h; ++i)
        if (!isMovablePad(p[i]) || !isMovablePad(p[h + i]))
            return false;
    if (pad->mode != PadLayer::CONSTANT)
        return false;
    const std::shared_ptr<const Blob> value = pad->get_c_val();
    return value && value->hasData() && value->toTensor().totalCount() == 1 && value->toTensor()[0] == 0.0f;
}

// Truncated toward zero; the pad condition has refused negative pads, and
// pads beyond the unsigned range saturate (no kernel is that large).
unsigned toPoolPad(float pad) {
    return double(pad) < 4294967295.0 ? static_cast<unsigned>(pad) : 4294967295u;
}

bool allZero(const std::vector<unsigned>& pads) {
    for (unsigned p : pads)
        if (p != 0)
            return false;
    return true;
}

// A global pool resets its pads when it prepares, and a ceil-mode window
// that overhangs the end counts differently once the pads are its own.
bool isPoolCondition(const LayerBase& layer) {
    const auto* pool = dynamic_cast<const PoolingLayer*>(&layer);
    if (!pool || pool->global_pooling || pool->kernel_shape.empty() || pool->kernel_shape.size() > 2)
        return false;
    if (pool->mode != PoolingLayer::AVE || pool->ceil_mode)
        return false;
    if (pool->auto_pad == PoolingLayer::VALID)
        return true;
    return pool->auto_pad == PoolingLayer::NOTSET && allZero(pool->pads_begin) && allZero(pool->pads_end);
}

}  // namespace

PadPoolFuser::PadPoolFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_pad", [this](const LayerPtr& layer) { return isPadCondition(*layer, *this); });
    pattern_checker.add_layer("2_pool", [](const LayerPtr& layer) { return isPoolCondition(*layer); });
    pattern_checker.add_connection("1_pad", 0, "2_pool", 0, con_cond_no_graph_output);
}

bool PadPoolFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_pad", *it))
        return false;
    const LayerPtr padLayer = pattern_checker.matched["1_pad"];
    const LayerPtr poolLayer = pattern_checker.matched["2_pool"];
    auto& pad = static_cast<PadLayer&>(*padLayer);
    auto& pool = static_cast<PoolingLayer&>(*poolLayer);

    // The moved pads must be ones the pool itself would accept.
    const Tensor& p = pad.get_pads()->toTensor();
    const unsigned h = p.totalCount() / 2;
    // A pad of another rank than the pool's input fails when it prepares.
    if (h != pool.kernel_shape.size() + 2)
        return false;
    std::vector<unsigned> begin, end;
    for (unsigned axis = 0; axis < pool.kernel_shape.size(); ++axis) {
        const unsigned kernel = pool.kernel_shape[axis];
        begin.push_back(toPoolPad(p[2 + axis]));
        end.push_back(toPoolPad(p[h + 2 + axis]));
        if (!PoolingLayer::isPadSmallerThanKernel(begin.back(), kernel) ||
            !PoolingLayer::isPadSmallerThanKernel(end.back(), kernel))
            return false;
    }
    ++it;
    pool.auto_pad = PoolingLayer::NOTSET;
    pool.pads_begin = std::move(begin);
    pool.pads_end = std::move(end);
    pool.count_include_pad = true;
    pool.resetTemporaryData();

    auto x = std::const_pointer_cast<Blob>(pad.getInputs().at(0));
    remove_layers_from_graph({padLayer}, {x});
    connect_blob_to_input(poolLayer, x, 0);
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
