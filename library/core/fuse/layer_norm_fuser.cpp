/*
 * Recognises layer normalisation over the last axis written out as nine layers: subtract the mean,
 * divide by the square root of the mean square plus epsilon, then scale and shift. The checker
 * settles the shape of the chain from the first mean onwards; apply then tests what edges cannot
 * express, namely that both uses of x are the same blob and that scale and bias are fitting
 * vectors, and only then edits the graph. Unlike the activation fusers, the anchor itself is
 * replaced, so apply also has to move the caller's iterator.
 */
#include "core/fuse/layer_norm_fuser.h"

#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer/reduce_layer.h"

namespace tovra {
namespace core {
namespace fuse {

namespace {

// A mean over the last axis alone, keeping it, of a float tensor.
bool isLastAxisMean(const LayerBase& layer) {
    const auto* reduce = dynamic_cast<const ReduceLayer*>(&layer);
    if (!reduce || reduce->mode_ != ReduceLayer::ReduceMean || !reduce->keepdims_ || reduce->axes_.size() != 1 ||
        layer.getInputs().size() != 1 || !layer.getInputs()[0])
        return false;
    const Blob& x = *layer.getInputs()[0];
    if (x.getDatatype() != Util::Protobufmodel::FLOAT)
        return false;
    // An axis of -1 is the last one whatever the rank; a counted axis needs a settled shape, as
    // axis 2 is the last only for rank 3.
    const int axis = reduce->axes_[0];
    return axis == -1 || (!x.shapeIsUnsettled() && axis == int(x.getShape().getDim()) - 1);
}

}  // namespace

LayerNormFuser::LayerNormFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_mean", [](const LayerPtr& layer) { return isLastAxisMean(*layer); });
    // The edge from the mean fixes slot 1, so this is x - mean; that slot 0 holds the x the mean
    // was taken of is checked in apply.
    pattern_checker.add_layer("2_sub", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::SUB) && layer->getInputs().size() == 2;
    });
    // Slot 1 must hold the 2: a square, not a power of two.
    pattern_checker.add_layer("3_pow", [this](const LayerPtr& layer) {
        return is_eltwise_with_constant_weight(layer, EltwiseLayer::POW, 2.0f, 1e-6f) &&
               is_truely_constant(layer->getInputs()[1]);
    });
    pattern_checker.add_layer("4_mean", [](const LayerPtr& layer) { return isLastAxisMean(*layer); });
    // The value of epsilon is free, as it is carried over into the new layer; it only has to be a
    // single number that is not negative, which a NaN fails as well.
    pattern_checker.add_layer("5_add", [this](const LayerPtr& layer) {
        const auto eps = constantOf(layer);
        return is_eltwise_layer(layer, EltwiseLayer::SUM) && layer->getInputs().size() == 2 && eps &&
               eps->getShape().len() == 1 && keeps_rank(eps, layer->getInputs()[0]) && eps->toTensor()[0] >= 0.0f;
    });
    pattern_checker.add_layer("6_sqrt", [](const LayerPtr& layer) {
        const auto* sqrt = dynamic_cast<const ConvertValueLayer*>(layer.get());
        return sqrt && sqrt->mode == ConvertValueLayer::Sqrt;
    });
    pattern_checker.add_layer("7_div", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::DIV) && layer->getInputs().size() == 2;
    });
    pattern_checker.add_layer("8_mul", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::PROD) && layer->getInputs().size() == 2;
    });
    pattern_checker.add_layer("9_add", [this](const LayerPtr& layer) {
        return is_eltwise_layer(layer, EltwiseLayer::SUM) && layer->getInputs().size() == 2;
    });
    // Slots are fixed where swapping the operands would change the result, and -1 stands where a
    // sum or product may be written either way round. The mean is removed too, so even the first
    // edge refuses a graph output. Other readers of x do not matter, since the pattern starts
    // behind it.
    pattern_checker.add_connection("1_mean", 0, "2_sub", 1, con_cond_no_graph_output);
    pattern_checker.add_connection("2_sub", 0, "3_pow", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("2_sub", 0, "7_div", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("3_pow", 0, "4_mean", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("4_mean", 0, "5_add", -1, con_cond_no_graph_output);
    pattern_checker.add_connection("5_add", 0, "6_sqrt", 0, con_cond_no_graph_output);
    pattern_checker.add_connection("6_sqrt", 0, "7_div", 1, con_cond_no_graph_output);
    pattern_checker.add_connection("7_div", 0, "8_mul", -1, con_cond_no_graph_output);
    pattern_checker.add_connection("8_mul", 0, "9_add", -1, con_cond_no_graph_output);
}

// Null unless exactly one input is constant and it has data. Unlike get_constant_input_blob it
// does not throw, so it can be used inside a pattern condition.
std::shared_ptr<const Blob> LayerNormFuser::constantOf(const LayerPtr& layer) const {
    std::shared_ptr<const Blob> found;
    for (const auto& input : layer->getInputs())
        if (is_truely_constant(input)) {
            if (found || !input->hasData())
                return nullptr;
            found = input;
        }
    return found;
}

// For x of shape [2, 8, 64] a float vector of 64 passes and one of 8 does not. When the shape of x
// is not known the length is taken on trust here, and apply still demands that scale and bias
// agree with each other. x must not be null, which the mean's condition has ensured.
bool LayerNormFuser::isAffineVector(const std::shared_ptr<const Blob>& blob,
                                    const std::shared_ptr<const Blob>& x) const {
    if (!blob || blob->getDatatype() != Util::Protobufmodel::FLOAT || blob->shapeIsUnsettled() ||
        blob->getShape().getDim() != 1 || blob->getShape().len() < 2)
        return false;
    return x->shapeIsUnsettled() || x->getShape().getDim() == 0 || x->getShape().get(-1) == blob->getShape().len();
}

// For x = [1, 3] with epsilon 0 the chain gives mean 2, differences [-1, 1] and mean square 1; a
// scale of [2, 2] and a bias of [1, 1] then make [-1, 3]. Returning false leaves both graph and
// iterator as they were.
bool LayerNormFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_mean", *it))
        return false;
    auto& m = pattern_checker.matched;
    const std::shared_ptr<const Blob> x = m["1_mean"]->getInputs()[0];
    // x minus its mean, and the mean of that square over the same axis.
    if (m["2_sub"]->getInputs()[0] != x || m["3_pow"]->getInputs()[0] == m["3_pow"]->getInputs()[1])
        return false;
    const std::shared_ptr<const Blob> scale = constantOf(m["8_mul"]);
    const std::shared_ptr<const Blob> bias = constantOf(m["9_add"]);
    // The null tests inside isAffineVector come first, so the lengths are compared only when both
    // vectors exist.
    if (!isAffineVector(scale, x) || !isAffineVector(bias, x) || scale->getShape().len() != bias->getShape().len())
        return false;
    const std::string name = "LayerNormalization_fused_" + (*it)->getName();
    if (is_layer_name_taken(name))
        return false;
    auto norm = std::make_shared<LayerNormalizationLayer>();
    norm->construct(name, (*it)->modelFormat, instance);
    norm->init_io(3, 1);
    norm->axis_ = -1;
    // Read while the sum still holds its constant: that blob is not among the kept ones and may
    // leave the graph below.
    norm->epsilon_ = constantOf(m["5_add"])->toTensor()[0];
    std::shared_ptr<Blob> y = m["9_add"]->getOutputs()[0];
    auto X = std::const_pointer_cast<Blob>(x), S = std::const_pointer_cast<Blob>(scale),
         B = std::const_pointer_cast<Blob>(bias);
    // In the mean's place: x comes before it, and every reader of y after.
    insert_layer_to_graph(it, norm);
    // Taken before the removal, which erases the mean and with it the list node that it points to.
    const LayerIterator placed = std::prev(it);
    // Scale and bias may have no reader outside the chain, and y loses its producer, so without
    // being kept they could be gone before the new layer is connected to them.
    remove_layers_from_graph({m["1_mean"], m["2_sub"], m["3_pow"], m["4_mean"], m["5_add"], m["6_sqrt"], m["7_div"],
                              m["8_mul"], m["9_add"]},
                             {X, S, B, y});
    connect_blob_to_output(norm, y, 0);
    connect_blob_to_input(norm, X, 0);
    connect_blob_to_input(norm, S, 1);
    connect_blob_to_input(norm, B, 2);
    // The walk goes on from the new layer, as the caller's old position no longer exists.
    it = placed;
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
