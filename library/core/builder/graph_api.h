// Editing operations on a built graph, used by the fusion passes: layers in
// and out of the execution list, blobs in and out of the registry, ports
// connected and cut together with the producer/consumer records that the
// execution order and constant folding walk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph.h"

namespace tovra {
namespace core {

class GraphAPI {
public:
    using LayerList = graph::LayerManager::LayerList;

    // The graph must outlive this object.
    explicit GraphAPI(Graph& graph) : graph(graph) {}

    void add_layer(std::shared_ptr<LayerBase> layer);
    // Puts the layer before position in the execution list and registers it
    // with an empty record; the caller connects its ports afterwards.
    void insert_layer(LayerList::const_iterator position, std::shared_ptr<LayerBase> layer);
    // The caller disconnects the layer's ports first.
    void remove_layer(std::shared_ptr<LayerBase> layer);

    void add_blob(std::shared_ptr<Blob> blob);
    // Refuses a blob that is still read or written; later blobs move down one index.
    void remove_blob(std::shared_ptr<Blob> blob);
    bool has_no_connection(std::shared_ptr<Blob> blob) const;

    std::shared_ptr<LayerBase> find_layer_with_output_blob(std::string name) const;
    std::vector<std::shared_ptr<LayerBase>> find_layer_with_input_blob(std::string name) const;
    void check_multiple_blobs_exist_between_layers(std::shared_ptr<LayerBase> from,
                                                   std::shared_ptr<LayerBase> to) const;

    // Port positions outside the port vector throw std::out_of_range before
    // anything changes.
    void connect_blob_to_input(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n);
    void connect_blob_to_output(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n);
    void disconnect_blob_from_input(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n);
    void disconnect_blob_from_output(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n);
    void add_input_port(std::shared_ptr<LayerBase> layer);
    void add_output_port(std::shared_ptr<LayerBase> layer);

    void update_constant_blob_tensor(const std::shared_ptr<const Blob>& blob, const Tensor& tensor);
    bool is_truely_constant(const std::shared_ptr<const Blob>& blob) const;
    bool is_graph_input(const std::shared_ptr<const Blob>& blob) const;
    bool is_graph_output(const std::shared_ptr<const Blob>& blob) const;

private:
    graph::LayerInfo& infoOf(const LayerBase& layer) const;
    // True when consumer still reads, on any input port, a blob that
    // producer writes: the producer/consumer link must then stay.
    static bool stillReadsFrom(const LayerBase& consumer, const LayerBase& producer);

    Graph& graph;
};

}  // namespace core
}  // namespace tovra
