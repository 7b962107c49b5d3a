// Replaces x * (clip(x + 3, 0, 6) / 6), spelled Add, Clip, Div, Mul, with one
// HardSwish layer.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class HardSwishFuser : public LayerFuser {
public:
    HardSwishFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
