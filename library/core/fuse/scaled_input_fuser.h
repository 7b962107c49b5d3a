// Products of an input and a per-channel scale read by one convolution
// alone: the two layers are linked so that, where the convolution's kernel
// reads its input scaled as it goes, the product hands its operands over
// (EltwiseLayer::setScaledReader). The graph keeps both layers and blobs.
#pragma once

#include <memory>

namespace tovra {
class TovraInstance;

namespace core {
class Graph;

namespace fuse {

// Nothing is linked where intermediate buffers are released or reused (the
// product's operands must stay until the convolution has read them), where
// an accelerator module is in use, or in graphs with sub-graphs, whose
// bodies may read any blob.
void link_scaled_inputs(Graph& graph, const std::weak_ptr<TovraInstance>& instance);

}  // namespace fuse
}  // namespace core
}  // namespace tovra
