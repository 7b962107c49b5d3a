// Replaces layer normalisation over the last axis spelled out element by
// element (ReduceMean, Sub, Pow 2, ReduceMean, Add eps, Sqrt, Div, Mul by the
// scale, Add of the bias) with one LayerNormalization layer.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class LayerNormFuser : public LayerFuser {
public:
    LayerNormFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;

private:
    // A constant vector of more than one value whose length is x's last axis
    // where that is known.
    bool isAffineVector(const std::shared_ptr<const Blob>& blob, const std::shared_ptr<const Blob>& x) const;
    // The layer's one constant input, or null.
    std::shared_ptr<const Blob> constantOf(const LayerPtr& layer) const;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
