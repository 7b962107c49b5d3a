// Replaces x * tanh(softplus(x)), spelled Softplus, Tanh, Mul, with one Mish layer.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class MishFuser : public LayerFuser {
public:
    MishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
