// Instance normalisation over each (batch, channel) row of a rank-3 or
// rank-4 tensor, one work group a row; and the row reduction that layer and
// Lp / mean-variance normalisation share with it.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_shape.h"

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

extern const std::string instancenormalization_kernel;

// The device values the row reductions depend on.
struct NormDevice {
    uint32_t vendor_id;
    uint32_t max_group_size;   // maxComputeWorkGroupSize[0]
    uint32_t max_group_count;  // maxComputeWorkGroupCount[0]
    uint32_t subgroup_size;
    uint32_t subgroup_operations;
    static NormDevice of(const VulkanContext& context);
};

// Work groups of a pass that reduces `rows` rows of `row_length` elements:
// one subgroup for rows of at most 32 subgroups' worth where subgroup
// arithmetic is used (never on Qualcomm or Intel), else about 16 elements an
// invocation up to the device limit (64 on ARM); at most the device's group
// count, the groups then taking rows in turn.
struct RowReduction {
    bool use_subgroup;
    uint32_t work_group_size;
    uint32_t invocation_count;
    uint32_t wbuf_entries;  // floats of the shared reduction buffer
};
RowReduction row_reduction(uint32_t row_length, uint32_t rows, const NormDevice& device);

// The first lines of the normalisation templates: the version line, the
// subgroup extensions where "$USE_SUBGROUP$" is 1, and "$EXTENSION$".
extern const char* const norm_preamble_glsl;

// Bindings 0 to 2 of instance and layer normalisation: dst, src and scale.
extern const char* const norm_rows_io_glsl;

// The head of normalize_row(gid, t) in instance and layer normalisation:
// offset, x0 and the work-group mean (named `mean`) and clamped variance of
// x - x0 over the row's `size` elements.
std::string row_moments_glsl(const std::string& size, const std::string& mean);

// main(): normalize_row over the `rows` rows, the work groups taking them in
// turn where rows outnumber them.
std::string row_loop_main_glsl(const std::string& rows);

// The macro definitions "$USE_SUBGROUP$", "$WORK_GROUP_SIZE$",
// "$SUBGROUP_SIZE$" stand for, and calc_sum(t, value): the work-group total
// of value, in every invocation.
extern const char* const norm_reduction_glsl;

// Rows of a rank-3 or rank-4 destination; false for any other rank.
struct InstanceRows {
    uint32_t row_length;
    uint32_t channels;
    uint32_t rows;
};
bool instance_rows(const _DnnShape& dst, InstanceRows& out);

// The template with every layer macro filled; epsilon goes in as its bits.
std::string fill_instancenorm_kernel(const InstanceRows& rows, const RowReduction& reduction, uint32_t subgroupSize,
                                     bool hasBias, float epsilon);

// The bit pattern of a float as an unsigned decimal.
std::string float_bits(float value);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
