// The reduction layer's shaders: min, max, mean, product, sum, sum of
// squares, L1 and L2 norm over any set of the four axes. With the innermost
// axis reduced, one work group folds one result and combines its lanes
// (subgroup arithmetic, a shuffle butterfly or a tree in shared memory);
// otherwise each invocation folds one result alone. Values are accumulated
// in single precision whatever the storage type.
#pragma once

#include <cstdint>
#include <string>

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string reduce_subgroup_kernel;
extern const std::string reduce_subgroup_free_kernel;

// Folded count R and result count N of a source shape under an axes mask.
struct ReduceCounts {
    uint32_t reduced;
    uint32_t results;
};
ReduceCounts reduce_counts(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t mask);

// What a device gives the reduction.
struct ReduceDevice {
    uint32_t vendorID, deviceID;
    uint32_t maxGroupSize, maxGroupCount;
    uint32_t subgroupSize, subgroupOperations;
};

// Template, work-group size and group count of one reduction.
struct ReducePlan {
    bool subgroupTemplate;
    uint32_t workGroupSize;  // P, or L in the free template
    uint32_t groupCount;     // G
    uint32_t globalSize;     // "$GLOBAL_SIZE$"
};
ReducePlan reduce_plan(const ReduceDevice& device, uint32_t mask, const ReduceCounts& counts);

// The code combining the P lanes of a work group and storing the result.
std::string reduce_combination_text(uint32_t lanes, uint32_t subgroupOperations);

// The mode's texts: start value, fold of `next`, combinator digit, and the
// statement applied before the store. halfMinimumByMaximum: the Qualcomm
// half-float rule, the minimum as the negated maximum of negated values.
struct ReduceModeTexts {
    std::string init, func, combinator, postprocess;
};
ReduceModeTexts reduce_mode_texts(uint32_t mode, uint32_t reduced, bool halfMinimumByMaximum);

// The whole filled text (type macros left to the shader builder).
std::string fill_reduce_kernel(const ReduceDevice& device, uint32_t mode, uint32_t mask, uint32_t x, uint32_t y,
                               uint32_t z, uint32_t w, bool halfMinimumByMaximum);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
