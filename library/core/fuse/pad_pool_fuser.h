// Moves the spatial pads of a constant-zero Pad layer into the 1-D or 2-D
// average pooling layer it feeds, which then counts the padded elements.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class PadPoolFuser : public LayerFuser {
public:
    PadPoolFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
