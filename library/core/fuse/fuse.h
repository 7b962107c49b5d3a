// The graph optimisation passes run at the end of the graph build: pattern
// rewrites of known layer runs into fused layers.
#pragma once

#include <functional>
#include <memory>

namespace tovra {
class TovraInstance;

namespace core {
class Graph;
class LayerBase;

namespace fuse {

// Walks the graph's layer list once from the front and lets the fusers in
// turn rewrite the patterns that start at each layer; a layer for which
// skip is true never starts a rewrite, though a pattern started elsewhere
// may take it in.
void apply_all(Graph& graph, std::weak_ptr<TovraInstance> instance,
               std::function<bool(std::shared_ptr<LayerBase>)> skip);

}  // namespace fuse
}  // namespace core
}  // namespace tovra
