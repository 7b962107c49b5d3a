// Folds an inference-mode batch normalisation that directly follows a
// convolution into copies of the convolution's weight and bias.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class ConvBnFuser : public LayerFuser {
public:
    ConvBnFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
