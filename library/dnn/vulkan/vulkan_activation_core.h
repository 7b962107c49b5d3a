// Fused activations of the module's layer shaders. A layer template carries
// the macros $ACTIVATION_WITH_POS$, $ACTIVATION_LAYOUTS$ and $ACTIVATION$;
// ActivationShaderWrapper fills them for the activation record the core gave
// the layer, keeps the pipeline's specialization constants and binds the
// parameter tensors (PRelu slope, Clip bounds) behind the layer's own buffers.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

// Shape of a parameter tensor; false when the memory is empty or expired.
using MemoryShapeOf = std::function<bool(const std::weak_ptr<DnnMemoryInterface>&, _DnnShape&)>;

// What one generator is asked for: the wrapper's modes, the value name
// ("value", or "value_<symbol>" for symbol > 0) and the first binding number
// and constant id the activation may take.
struct ActivationCodeRequest {
    uint32_t vendor_id = 0;
    bool pack4 = false;
    bool hlsl = false;
    bool conv1d = false;
    bool conv3d = false;
    uint32_t conv3d_size0 = 0;
    uint32_t conv3d_size1 = 0;
    unsigned symbol = 0;
    uint32_t first_binding = 0;
    uint32_t first_constant_id = 0;
};

// Declarations ($ACTIVATION_LAYOUTS$), statements ($ACTIVATION$) and the
// binding number and constant id left free after them.
struct ActivationCode {
    std::string data;
    std::string code;
    uint32_t next_binding = 0;
    uint32_t next_constant_id = 0;
};

// Runs the generator of the record's kind; empty texts for an empty or
// expired record. T is the storage type (float, or unsigned short for half).
template <class T>
ActivationCode generate_activation_code(const std::weak_ptr<ActivationArgs>& args,
                                        const ActivationCodeRequest& request, const MemoryShapeOf& shape_of);

// Slope index expressions of a PRelu record: the element-wise one (normal or
// packed slope), the one of 1-D and of 3-D convolution outputs (size0 the
// batch count, size1 the output-channel count). Empty for an expired record
// or another kind.
std::string generate_plain_index_str(const std::weak_ptr<ActivationArgs>& args, bool pack4,
                                     const MemoryShapeOf& shape_of);
std::string generate_1d_index_str(const std::weak_ptr<ActivationArgs>& args, const MemoryShapeOf& shape_of);
std::string generate_3d_index_str(const std::weak_ptr<ActivationArgs>& args, uint32_t size0, uint32_t size1,
                                  const MemoryShapeOf& shape_of);

template <class T>
class ActivationShaderWrapper {
public:
    ActivationShaderWrapper(const VulkanContext& context, const std::weak_ptr<ActivationArgs>& args,
                            unsigned binding_base);
    virtual ~ActivationShaderWrapper();
    ActivationShaderWrapper(const ActivationShaderWrapper&) = delete;
    ActivationShaderWrapper& operator=(const ActivationShaderWrapper&) = delete;

    void switch_to_pack4() { pack4_mode = true; }
    void switch_to_hlsl() { hlsl_mode = true; }
    void switch_to_1d_conv() { conv1d_mode = true; }
    void switch_to_3d_conv(unsigned size0, unsigned size1) {
        conv3d_mode = true;
        conv3d_size0 = size0;
        conv3d_size1 = size1;
    }

    void push_specialization_info(const void* data, size_t size);
    int reserve_specialization_info(size_t size);
    void update_specialization_info(unsigned id, const void* data, size_t size);
    size_t get_specialization_info_count() const { return spec_entries.size(); }

    std::string generate_activation_with_pos_str() const { return with_pos ? "1" : "0"; }
    // {declarations for $ACTIVATION_LAYOUTS$, code for $ACTIVATION$}.
    std::pair<std::string, std::string> generate_data_and_proc_code() const;

    uint32_t get_buffer_count() const { return extra_buffer_count; }
    uint32_t get_binding_total() const { return binding_base + extra_buffer_count; }

    void setup_specialization_info(VkSpecializationInfo& info) const;
    // Fills elements binding_base.. of both vectors (get_binding_total()
    // long) with the parameter tensors' buffers, recording their barriers and
    // layout conversions into cmd.
    void setup_buffers(VkCommandBuffer cmd, std::vector<VkDescriptorBufferInfo>& infos,
                       std::vector<VkWriteDescriptorSet>& writes, VkDescriptorSet& set) const;

private:
    void prepare();

    const VulkanContext& context;
    const std::weak_ptr<ActivationArgs>& args;
    uint32_t binding_base = 0;
    bool pack4_mode = false;
    bool hlsl_mode = false;
    bool conv1d_mode = false;
    bool conv3d_mode = false;
    uint32_t conv3d_size0 = 0;
    uint32_t conv3d_size1 = 0;
    bool with_pos = false;
    uint32_t extra_buffer_count = 0;
    std::vector<uint8_t> spec_data;
    std::vector<VkSpecializationMapEntry> spec_entries;
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
