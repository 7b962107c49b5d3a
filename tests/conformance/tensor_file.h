// A TensorProto file of a conformance case (input_N.pb, output_N.pb), read
// with the library's ONNX readers and widened to doubles for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra {
namespace conformance {

struct TensorFile {
    std::string name;
    // ONNX element type code.
    uint32_t type = 0;
    // Outermost first; empty for a scalar.
    std::vector<long long> dims;
    std::vector<double> values;
};

// Throws std::runtime_error for an unreadable file, an element type the float
// interface cannot carry, or data that do not match the dims.
TensorFile readTensorFile(const std::string& path);

// Which graph inputs and outputs, by position, are plain tensors rather than
// sequences, maps or optionals; read from the model file.
struct ModelSignature {
    std::vector<bool> inputIsTensor;
    std::vector<bool> outputIsTensor;
};
ModelSignature readModelSignature(const std::string& path);

const char* elementTypeName(uint32_t type);

}  // namespace conformance
}  // namespace tovra
