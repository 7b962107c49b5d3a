// The broadcast plan of the SIMD tensor operations: the output's axes merged
// into as few as the three layouts allow, each with the two inputs' strides
// (0 where an input is broadcast), the last one the row.
#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "util/tensor/shape.h"

namespace tovra {
namespace core {
namespace simd {

class Eltwise;

struct BroadcastPlan {
    // In place up to eight axes: a plan is made on every call.
    using Axes = boost::container::small_vector<uint32_t, 8>;
    Axes sizes;
    Axes a_strides;
    Axes b_strides;
};

// Plan of out = a op b, the inputs aligned at the last axis. A rank-0 output
// gives one axis of one element.
BroadcastPlan make_broadcast_plan(const TensorUtil::Shape& out, const TensorUtil::Shape& a,
                                  const TensorUtil::Shape& b);

// Output elements [begin, end) of the plan, one kernel call per row piece; an
// input constant along the row goes in as the scalar.
void run_broadcast_range(const Eltwise& kernel, const BroadcastPlan& plan, float* out, const float* a,
                         const float* b, int begin, int end);

}  // namespace simd
}  // namespace core
}  // namespace tovra
