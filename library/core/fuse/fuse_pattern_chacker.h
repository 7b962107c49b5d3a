// A small pattern of named nodes (each with a condition on a layer) and
// edges from an output slot of one node to an input slot of another, and
// the search that binds the pattern to a graph starting at one layer. The
// graph is reached only through the three lookup functions, so any node
// type with them can be matched.
#pragma once

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovra {
namespace core {
namespace fuse {

template <class T>
class FusePatternChacker {
public:
    using layer_condition_t = std::function<bool(const T&)>;
    using connection_condition_t = std::function<bool(const T& from, int from_output, const T& to, int to_input)>;

    struct connection_t {
        std::string from_name;
        int from_output;
        std::string to_name;
        int to_input;  // -1: any input slot
        connection_condition_t condition;
    };

    void add_layer(std::string name, layer_condition_t condition) {
        layer_conditions[std::move(name)] = std::move(condition);
    }

    void add_connection(std::string from, int from_output, std::string to, int to_input,
                        connection_condition_t condition) {
        connections.push_back({std::move(from), from_output, std::move(to), to_input, std::move(condition)});
    }

    // On true, matched holds the binding of every node reached from root.
    bool check(std::string root, T layer) {
        matched.clear();
        return _check(root, layer);
    }

    std::vector<connection_t> get_output_connections(std::string name, int output) const {
        std::vector<connection_t> found;
        for (const connection_t& c : connections)
            if (c.from_name == name && c.from_output == output)
                found.push_back(c);
        return found;
    }

    std::unordered_map<std::string, layer_condition_t> layer_conditions;
    std::vector<connection_t> connections;
    std::unordered_map<std::string, T> matched;
    std::function<T(T layer, unsigned n)> get_input_layer;
    std::function<std::vector<T>(T layer, unsigned n)> get_output_layers;
    std::function<unsigned(T layer)> get_output_count;

private:
    bool isBoundToOther(const std::string& name, const T& layer) const {
        auto bound = matched.find(name);
        return bound != matched.end() && !(bound->second == layer);
    }

    // Bindings are never taken back: a node bound during a failed branch
    // stays bound, so a later branch can only bind it to the same layer.
    bool _check(std::string name, T layer) {
        // A node without a condition is a fault of the fuser: the empty
        // function throws std::bad_function_call.
        if (!layer_conditions[name](layer))
            return false;
        matched[name] = layer;
        const unsigned outputs = get_output_count(layer);
        // An edge from an output slot the layer does not have (a layer with
        // no outputs at all) can never be matched.
        for (const connection_t& c : connections)
            if (c.from_name == name && (c.from_output < 0 || static_cast<unsigned>(c.from_output) >= outputs))
                return false;
        for (unsigned q = 0; q < outputs; ++q) {
            const std::vector<connection_t> edges = get_output_connections(name, static_cast<int>(q));
            if (edges.empty())
                continue;
            const std::vector<T> consumers = get_output_layers(layer, q);
            if (edges.size() != consumers.size())
                return false;
            std::vector<size_t> order(edges.size());
            std::iota(order.begin(), order.end(), size_t{0});
            bool settled = false;
            do {
                settled = true;
                for (size_t j = 0; j < edges.size() && settled; ++j) {
                    const connection_t& edge = edges[j];
                    const T& consumer = consumers[order[j]];
                    settled = (edge.to_input == -1 ||
                               get_input_layer(consumer, static_cast<unsigned>(edge.to_input)) == layer) &&
                              !isBoundToOther(edge.to_name, consumer) &&
                              edge.condition(layer, edge.from_output, consumer, edge.to_input) &&
                              _check(edge.to_name, consumer);
                }
            } while (!settled && std::next_permutation(order.begin(), order.end()));
            if (!settled)
                return false;
        }
        return true;
    }
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
