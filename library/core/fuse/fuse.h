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

// Walks the graph's layer list from the front and lets each fuser in turn
// rewrite at every layer the guard does not protect (guard true = leave it).
void apply_all(Graph& graph, std::weak_ptr<TovraInstance> instance,
               std::function<bool(std::shared_ptr<LayerBase>)> guard);

}  // namespace fuse
}  // namespace core
}  // namespace tovra
