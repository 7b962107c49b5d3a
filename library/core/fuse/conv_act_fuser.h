// Takes an activation layer that directly follows a convolution into the
// convolution, which then applies it to its own result; a Clip's bounds and
// a PRelu's slope become further inputs of the convolution.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
class ConvolutionLayer;
namespace Activation {
class ClipLayer;
}

namespace fuse {

class ConvActFuser : public LayerFuser {
public:
    ConvActFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;

private:
    bool fuseClipBounds(const LayerPtr& conv, const Activation::ClipLayer& clip);
    bool fusePReluSlope(const LayerPtr& conv, const LayerPtr& prelu);
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
