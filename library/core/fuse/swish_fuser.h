// Replaces x * sigmoid(x), spelled Sigmoid then Mul, with one Swish layer.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class SwishFuser : public LayerFuser {
public:
    SwishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
