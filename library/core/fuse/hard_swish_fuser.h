// Replace x * (clip(x + 3, 0, 6) / 6), spelled Add, Clip, Div, Mul, and
// x * HardSigmoid(x) with alpha 1/6 and beta 1/2 with one HardSwish layer.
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

class HardSigmoidMulFuser : public LayerFuser {
public:
    HardSigmoidMulFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
