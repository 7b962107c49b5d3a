// The transpose layer's planning, apart from recording: the permutation
// reduced to the fewest axes, the kernel it takes, and the storage windows
// that bind a tensor larger than one storage-buffer range.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// Destination axis k (outermost first) has size sizes[k] and is source axis
// perm[k]; strides in elements.
struct TransposePlan {
    enum class Kind { Copy, Plain, Tiled };
    Kind kind = Kind::Copy;
    unsigned rank = 0;
    uint32_t sizes[4] = {1, 1, 1, 1};
    uint32_t perm[4] = {0, 1, 2, 3};
    uint32_t srcStride[4] = {0, 0, 0, 0};
    uint32_t dstStride[4] = {0, 0, 0, 0};
};

// Drops the axes of size 1 and merges destination axes that stay neighbours
// in the source. A code other than 1, 2, 4, 8, one naming an axis at or past
// the rank, or one given twice throws TovraInternalLogicError "Unexpected axis".
TransposePlan planTranspose(const _DnnShape& dst, const DnnAxis* perm);

// The macros of the plain or the tiled kernel, in filling order, and its
// group counts.
struct TransposeKernel {
    std::vector<std::pair<std::string, std::string>> macros;
    uint32_t groupsX = 1, groupsY = 1;
};
TransposeKernel transposeKernel(const TransposePlan& plan, uint32_t elements, const VkPhysicalDeviceProperties& device);

// One tensor bound as count descriptor windows over its buffer: window k
// starts at byte k * window and holds elements from k * threshold on.
struct StorageWindows {
    uint64_t window = 0;     // bytes, a multiple of the offset alignment and of the element size
    uint64_t threshold = 0;  // elements per window
    uint64_t count = 0;
    bool bindable = false;   // the 2 * count bindings fit one stage and one set, the tensor is below 4 GiB
};
StorageWindows storageWindows(const VkPhysicalDeviceProperties& device, uint64_t elements, uint64_t elementSize);

// The buffer blocks and the bodies of dst_setter and src_getter over count
// windows; "$THRESHOLD$" and "$FLOAT$" are left to fill.
std::string windowDeclarations(uint64_t count);
std::string windowSetter(uint64_t count);
std::string windowGetter(uint64_t count);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
