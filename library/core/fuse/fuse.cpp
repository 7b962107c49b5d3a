#include "core/fuse/fuse.h"

namespace tovra {
namespace core {
namespace fuse {

// No fuser exists yet: the graph is left as built.
void apply_all(Graph& graph, std::weak_ptr<TovraInstance> instance,
               std::function<bool(std::shared_ptr<LayerBase>)> guard) {
    (void)graph;
    (void)instance;
    (void)guard;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
