// The activation layer's shader: one dispatch that reads each element (or
// four-channel vector), applies the fused activation and writes it.
#pragma once

#include <cstdint>
#include <string>

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string activation_kernel;
extern const std::string activation_pack4_kernel;

// Work-group size and group count for n invocations: the device's largest
// group (at most 64 on ARM), as few groups as cover n but at most the
// device's group count; the shader loops when that does not cover n.
struct ActivationDispatch {
    uint32_t local_size;
    uint32_t group_count;
    uint32_t global_size() const { return local_size * group_count; }
};
ActivationDispatch activation_dispatch(uint32_t invocations, uint32_t max_group_size, uint32_t max_group_count,
                                       uint32_t vendor_id);

// Invocations of a handle: elements, or four-channel vectors when packed.
uint32_t activation_invocations(bool packed, uint32_t x, uint32_t y, uint32_t z, uint32_t w);

// Destination sizes and the activation texts of one handle.
struct ActivationKernelFill {
    bool packed;
    bool in_place;
    uint32_t x, y, z, w;  // destination shape; z counts channels
    ActivationDispatch dispatch;
    std::string with_pos;
    std::string layouts;
    std::string code;
};
// The template of the form with every layer macro filled; the type macros
// are left for the shader builder.
std::string fill_activation_kernel(const ActivationKernelFill& fill);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
