/*
 * The shared tools of the fusers: lookups that let the pattern checker walk the graph by blob
 * name, tests that decide whether a constant operand fits a pattern, and edits that take matched
 * layers out and wire a new one in. The base constructor fills in the lookups and edge conditions,
 * so a derived constructor can add its nodes and edges at once. An edit drops a link first and
 * then removes the blob if nothing is connected to it, so blobs still needed have to be named as
 * kept.
 */
#include "core/fuse/layer_fuser.h"

#include <algorithm>
#include <cmath>

#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace fuse {

using Util::Exceptions::TovraInternalLogicError;

namespace {

// Only the constness is cast away: the result shares ownership with the argument, and a null stays
// null.
std::shared_ptr<Blob> mutableBlob(const std::shared_ptr<const Blob>& blob) {
    return std::const_pointer_cast<Blob>(blob);
}

// Strict, so a NaN never matches.
bool within(float x, float value, float tolerance) { return tolerance > std::fabs(x - value); }

// Both the recorded shape and the tensor must hold one element, so a shape such as [1, 1] passes
// too.
bool isSingleValue(const Blob& blob) { return blob.getShape().len() == 1 && blob.toTensor().totalCount() == 1; }

}  // namespace

// The functions set up here capture this, so a fuser must stay at its address once built. The edge
// conditions are copied into the edges by add_connection, so they have to be set before a derived
// constructor adds any.
LayerFuser::LayerFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : graph(graph), instance(std::move(instance)), api(graph) {
    setup_pattern_checker(graph);
    setup_default_con_cond(graph);
}

LayerFuser::~LayerFuser() = default;

void LayerFuser::setup_pattern_checker(Graph&) {
    // A slot without a blob has no producer; the null returned equals no layer being matched, so
    // the edge fails. Both lookups go by name, so matching relies on a name standing for one blob.
    pattern_checker.get_input_layer = [this](LayerPtr layer, unsigned n) -> LayerPtr {
        const std::shared_ptr<const Blob>& blob = layer->getInputs().at(n);
        if (!blob)
            return nullptr;
        return api.find_layer_with_output_blob(blob->getName());
    };
    pattern_checker.get_output_layers = [this](LayerPtr layer, unsigned n) -> std::vector<LayerPtr> {
        const std::shared_ptr<Blob>& blob = layer->getOutputs().at(n);
        if (!blob)
            return {};
        return api.find_layer_with_input_blob(blob->getName());
    };
    pattern_checker.get_output_count = [](LayerPtr layer) {
        return static_cast<unsigned>(layer->getOutputs().size());
    };
}

void LayerFuser::setup_default_con_cond(Graph&) {
    con_cond_always_true = [](const LayerPtr&, int, const LayerPtr&, int) { return true; };
    // Looks at every output of the producing layer, not only the one the edge leaves from: the
    // layer is to be removed, and a graph output it wrote would go with it.
    con_cond_no_graph_output = [this](const LayerPtr& from, int, const LayerPtr&, int) {
        for (const auto& output : from->getOutputs())
            if (output && api.is_graph_output(output))
                return false;
        return true;
    };
}

// ------------------------------------------------------- constant tests

bool LayerFuser::is_truely_constant(const std::shared_ptr<const Blob>& blob) const {
    return api.is_truely_constant(blob);
}

// Counts slots, not distinct blobs: one constant read by two slots counts twice.
unsigned LayerFuser::constant_input_blobs_n(const LayerPtr& layer) const {
    unsigned n = 0;
    for (const auto& input : layer->getInputs())
        if (is_truely_constant(input))
            ++n;
    return n;
}

// The first constant in slot order; a layer without one throws, so call it only after the pattern
// has shown there is one.
std::shared_ptr<Blob> LayerFuser::get_constant_input_blob(const LayerPtr& layer) const {
    for (const auto& input : layer->getInputs())
        if (is_truely_constant(input))
            return mutableBlob(input);
    throw TovraInternalLogicError("can't found constant blob");
}

// The first non-constant input in slot order. It names x without doubt only where the pattern
// allows one such operand, as a scaling or an added constant does.
std::shared_ptr<Blob> LayerFuser::get_intermediate_input_blob(const LayerPtr& layer) const {
    for (const auto& input : layer->getInputs())
        if (!is_truely_constant(input))
            return mutableBlob(input);
    throw TovraInternalLogicError("can't found intermediate blob");
}

// Broadcasting takes the higher of the two ranks. A constant of shape [1] on an operand [2, 3]
// keeps rank 2; a constant of shape [1, 1, 1] would make the result [1, 2, 3], and a fused layer
// that reads only x would lose that leading axis.
bool LayerFuser::keeps_rank(const std::shared_ptr<const Blob>& constant, const std::shared_ptr<const Blob>& operand) {
    const TensorUtil::Shape& c = constant->getShape();
    if (c.getDim() == 0)
        return true;
    // An unknown operand rank counts as a refusal, while a constant of rank 0 has already passed
    // above whatever the operand is.
    if (!operand || operand->shapeIsUnsettled())
        return false;
    const TensorUtil::Shape& x = operand->getShape();
    if (x.getDim() == 0 && !x.isScalar())
        return false;  // not propagated: the rank is not known
    return c.getDim() <= x.getDim();
}

// The order of the tests matters: the element is read only after the blob is known to be constant,
// to have data and to hold one value. Rank is not looked at here, unlike in the test of a layer's
// only constant.
bool LayerFuser::is_constant_and_val_eq(const std::shared_ptr<const Blob>& blob, float value, float tolerance) const {
    if (!is_truely_constant(blob) || !blob->hasData() || !isSingleValue(*blob))
        return false;
    return within(blob->toTensor()[0], value, tolerance);
}

bool LayerFuser::check_only_constant_input_blob_val_eq(const LayerPtr& layer, float value, float tolerance) const {
    std::shared_ptr<const Blob> constant;
    std::shared_ptr<const Blob> operand;
    for (const auto& input : layer->getInputs()) {
        if (!is_truely_constant(input)) {
            if (!operand)
                operand = input;
            continue;
        }
        // A second constant makes the match ambiguous, and one without data cannot be compared.
        if (constant || !input->hasData())
            return false;
        constant = input;
    }
    if (!constant || !isSingleValue(*constant) || !keeps_rank(constant, operand))
        return false;
    return within(constant->toTensor()[0], value, tolerance);
}

// An index that is negative or past the last input gives false; an empty list gives true.
bool LayerFuser::are_constant_inputs(const LayerPtr& layer, std::vector<int> indices) const {
    const auto& inputs = layer->getInputs();
    for (int i : indices)
        if (i < 0 || static_cast<size_t>(i) >= inputs.size() || !is_truely_constant(inputs[static_cast<size_t>(i)]))
            return false;
    return true;
}

bool LayerFuser::is_eltwise_layer(const LayerPtr& layer, EltwiseLayer::Mode mode) const {
    const auto* eltwise = dynamic_cast<const EltwiseLayer*>(layer.get());
    return eltwise && eltwise->mode == mode;
}

bool LayerFuser::is_eltwise_with_constant_weight(const LayerPtr& layer, EltwiseLayer::Mode mode, float value,
                                                 float tolerance) const {
    return is_eltwise_layer(layer, mode) && check_only_constant_input_blob_val_eq(layer, value, tolerance);
}

bool LayerFuser::is_layer_name_taken(const std::string& name) const { return graph.getLayerManager().has(name); }

bool LayerFuser::is_blob_name_taken(const std::string& name) const { return graph.getBlobManager().has(name); }

// ----------------------------------------------------------- graph edits

void LayerFuser::insert_layer_to_graph(LayerIterator pos, LayerPtr layer) { api.insert_layer(pos, std::move(layer)); }

void LayerFuser::add_blob_to_graph(std::shared_ptr<Blob> blob) { api.add_blob(std::move(blob)); }

void LayerFuser::connect_blob_to_input(LayerPtr layer, std::shared_ptr<Blob> blob, int n) {
    std::shared_ptr<Blob> old = mutableBlob(layer->getInputs().at(static_cast<size_t>(n)));
    if (old) {
        // The link goes first: while this layer still held the blob, it would count as connected
        // and stay in the graph.
        api.disconnect_blob_from_input(layer, old, n);
        if (api.has_no_connection(old))
            api.remove_blob(old);
    }
    api.connect_blob_to_input(layer, std::move(blob), n);
}

void LayerFuser::connect_blob_to_output(LayerPtr layer, std::shared_ptr<Blob> blob, int n) {
    std::shared_ptr<Blob> old = layer->getOutputs().at(static_cast<size_t>(n));
    if (old) {
        api.disconnect_blob_from_output(layer, old, n);
        if (api.has_no_connection(old))
            api.remove_blob(old);
    }
    api.connect_blob_to_output(layer, std::move(blob), n);
}

// Takes its own copy of the layer list, so the layers stay alive while the graph lets go of them.
// A blob between two removed layers survives the first removal, being still linked to the second,
// and leaves with that one. Constants go the same way with their last reader, and one shared with
// a layer outside the list stays.
void LayerFuser::remove_layers_from_graph(std::vector<LayerPtr> layers, std::vector<std::shared_ptr<Blob>> keep) {
    // Kept blobs are told by pointer, not by name.
    auto kept = [&keep](const std::shared_ptr<Blob>& blob) {
        return std::find(keep.begin(), keep.end(), blob) != keep.end();
    };
    for (const LayerPtr& layer : layers) {
        for (size_t i = 0; i < layer->getOutputs().size(); ++i) {
            std::shared_ptr<Blob> blob = layer->getOutputs()[i];
            if (!blob)
                continue;
            api.disconnect_blob_from_output(layer, blob, static_cast<int>(i));
            if (!kept(blob) && api.has_no_connection(blob))
                api.remove_blob(blob);
        }
        for (size_t i = 0; i < layer->getInputs().size(); ++i) {
            std::shared_ptr<Blob> blob = mutableBlob(layer->getInputs()[i]);
            if (!blob)
                continue;
            api.disconnect_blob_from_input(layer, blob, static_cast<int>(i));
            if (!kept(blob) && api.has_no_connection(blob))
                api.remove_blob(blob);
        }
        api.remove_layer(layer);
    }
}

bool LayerFuser::replace_with_layer(LayerIterator it, const std::vector<LayerPtr>& chain,
                                    const std::shared_ptr<Blob>& x, const std::shared_ptr<Blob>& y,
                                    const LayerPtr& layer) {
    // Settled before the first edit, so that a refusal leaves the graph untouched.
    if (!x || !y || is_layer_name_taken(layer->getName()))
        return false;
    // y must survive having lost its producer, even if nothing reads it. The removal also comes
    // before the insertion point is taken: the layer behind the anchor may belong to the chain,
    // and an iterator to it would be dead by then. The anchor itself must not be in the chain.
    remove_layers_from_graph(chain, {x, y});
    insert_layer_to_graph(std::next(it), layer);
    connect_blob_to_output(layer, y, 0);
    connect_blob_to_input(layer, x, 0);
    return true;
}

// Tries base, then base_1, base_2 and so on: with w and w_1 present it returns w_2. The name is
// not reserved, so a second call before the blob is added gives the same one. Layer names are not
// consulted.
std::string LayerFuser::gen_unique_name(const std::string& base) {
    const graph::BlobManager& blobs = graph.getBlobManager();
    if (!blobs.has(base))
        return base;
    for (unsigned k = 1;; ++k) {
        std::string name = base + "_" + std::to_string(k);
        if (!blobs.has(name))
            return name;
    }
}

// The copy is not part of the graph until it is passed to add_blob_to_graph.
std::shared_ptr<Blob> LayerFuser::copy_blob(const std::shared_ptr<const Blob>& src, const std::string& name) {
    auto blob = std::make_shared<Blob>(name, instance, false);
    blob->setShape(src->getShape());
    blob->setDatatype(src->getDatatype());
    blob->setTensor(src->toTensor());
    blob->commit();
    return blob;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
