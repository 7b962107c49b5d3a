// Replaces the element-wise spelling of the erf GELU,
// (x * (1 + erf(x / sqrt 2))) * 0.5, with one GELU layer.
#pragma once

#include "core/fuse/layer_fuser.h"

namespace tovra {
namespace core {
namespace fuse {

class GeluFuser : public LayerFuser {
public:
    GeluFuser(Graph& graph, std::weak_ptr<TovraInstance> instance);
    bool apply(LayerIterator& it) override;
};

}  // namespace fuse
}  // namespace core
}  // namespace tovra
