// A projection shortcut (a 1x1 convolution whose output one element-wise
// layer alone reads) that reads the input of an earlier convolution runs
// just before that convolution, while the input the layer before it wrote is
// still in the caches, in place of after the rest of its block. Only inputs
// that fit in the L2 caches of the pool's threads move: larger ones leave
// them either way, and the shortcut's output then waits for its reader in
// memory.
#pragma once

#include <memory>

namespace tovra {
class TovraInstance;

namespace core {
class Graph;

namespace fuse {

void order_shortcuts(Graph& graph, const std::weak_ptr<TovraInstance>& instance);

}  // namespace fuse
}  // namespace core
}  // namespace tovra
