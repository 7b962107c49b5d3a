// Pieces shared by the shape and data-movement layers: the common input
// checks, the accelerator's axis naming and the split of row work over the
// instance's thread pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace ShapeLayers {

// "input blob type should not be Sequence" for any present sequence input,
// under the layer's type or the one given.
void refuseSequenceInputs(const LayerBase& layer);
void refuseSequenceInputs(const LayerBase& layer, const std::string& type);

// The checks of Gather and GatherElements: no sequence input, two inputs,
// int32 or int64 indices, and one output of the layer's output shape.
void validateGatherOperands(LayerBase& layer);

// Refuses a layer whose first input is absent (no input, or an input listed
// under an empty name) with the single-input count message.
void requireFirstInput(const LayerBase& layer);

// The accelerator's name of axis p of a rank-R tensor, counted from the
// innermost axis; 0 beyond the four innermost axes.
dnn::DnnAxis toDnnAxis(int p, int rank);

// fn(first, last) over [0, n) in units of step indices, spread over the
// instance's pool (inline without a pool, with one unit or one thread).
void parallelFor(const std::weak_ptr<TovraInstance>& instance, int n, int step,
                 const std::function<void(int, int)>& fn);

// Whether the instance keeps accelerator data in the half-float range and the
// blob holds integers, which then stay on the CPU.
bool isIntegerOnHalfDevice(const std::weak_ptr<TovraInstance>& instance, const Blob& blob);

// A float truncated toward zero to int32, saturating at the int32 bounds,
// so that model data never overflow the conversion. NaN gives INT32_MIN,
// as for the index layers, so that range checks refuse it.
int truncToInt(float v);

// Values of an integer-valued input, truncated toward zero.
std::vector<int> readInts(const Blob& blob, unsigned count);

// Checks an ONNX opset against the builder's range.
void checkOpset(int opset, int minimum, int maximum);

}  // namespace ShapeLayers
}  // namespace core
}  // namespace tovra
