// The base of every fuser: its pattern over the graph's layers, the two
// edge conditions the patterns use, the tests on constant inputs, and the
// graph edits a rewrite is made of.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/builder/graph_api.h"
#include "core/fuse/fuse_pattern_chacker.h"
#include "core/graph/graph.h"
#include "core/graph/layer/eltwise_layer.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace fuse {

class LayerFuser {
public:
    using LayerPtr = std::shared_ptr<LayerBase>;
    using LayerIterator = std::list<LayerPtr>::iterator;
    using Checker = FusePatternChacker<LayerPtr>;
    using ConnectionCondition = Checker::connection_condition_t;

    LayerFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    virtual ~LayerFuser();

    // True when the fuser rewrote the graph at it.
    virtual bool apply(LayerIterator& it) = 0;

    void setup_pattern_checker(Graph& graph);
    void setup_default_con_cond(Graph& graph);

    unsigned constant_input_blobs_n(const LayerPtr& layer) const;
    bool is_truely_constant(const std::shared_ptr<const Blob>& blob) const;
    std::shared_ptr<Blob> get_constant_input_blob(const LayerPtr& layer) const;
    std::shared_ptr<Blob> get_intermediate_input_blob(const LayerPtr& layer) const;
    // Only a constant of exactly one element counts as a value: a longer one
    // would be judged by its first element alone.
    bool is_constant_and_val_eq(const std::shared_ptr<const Blob>& blob, float value, float tolerance) const;
    // The layer's one constant input is a single value, within tolerance,
    // that does not widen the rank of the layer's other operand.
    bool check_only_constant_input_blob_val_eq(const LayerPtr& layer, float value, float tolerance) const;
    bool are_constant_inputs(const LayerPtr& layer, std::vector<int> indices) const;

    void insert_layer_to_graph(LayerIterator pos, LayerPtr layer);
    void add_blob_to_graph(std::shared_ptr<Blob> blob);
    // Replace the blob of the slot; the blob it held leaves the graph when
    // nothing is connected to it any more.
    void connect_blob_to_input(LayerPtr layer, std::shared_ptr<Blob> blob, int n);
    void connect_blob_to_output(LayerPtr layer, std::shared_ptr<Blob> blob, int n);
    void remove_layers_from_graph(std::vector<LayerPtr> layers, std::vector<std::shared_ptr<Blob>> keep);
    std::string gen_unique_name(const std::string& base);
    std::shared_ptr<Blob> copy_blob(const std::shared_ptr<const Blob>& src, const std::string& name);

    bool is_eltwise_layer(const LayerPtr& layer, EltwiseLayer::Mode mode) const;
    bool is_eltwise_with_constant_weight(const LayerPtr& layer, EltwiseLayer::Mode mode, float value,
                                         float tolerance) const;

    // A new layer under this name would replace another layer's records.
    bool is_layer_name_taken(const std::string& name) const;
    bool is_blob_name_taken(const std::string& name) const;

    // True when a constant of this shape, applied element-wise to an operand
    // of that shape, cannot give a result of higher rank.
    static bool keeps_rank(const std::shared_ptr<const Blob>& constant, const std::shared_ptr<const Blob>& operand);

    Checker pattern_checker;
    ConnectionCondition con_cond_always_true;
    ConnectionCondition con_cond_no_graph_output;
    Graph& graph;
    std::weak_ptr<TovraInstance> instance;

protected:
    // The common end of the activation fusers: the chain's layers leave the
    // graph and one new layer, standing right behind the anchor at it,
    // reads x and writes y. Declined, with the graph unchanged, when the
    // new layer's name is already a layer's.
    bool replace_with_layer(LayerIterator it, const std::vector<LayerPtr>& chain, const std::shared_ptr<Blob>& x,
                            const std::shared_ptr<Blob>& y, const LayerPtr& layer);

    GraphAPI api;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
