// A stored weight tensor as the graph builder loads it, whichever file it
// came from: element type, encoding and where its bytes lie.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "util/tensor/shape.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Numbered as ONNX TensorProto.DataType.
enum OnnxTensorDataType : uint32_t {
    UNDEFINED = 0,
    FLOAT = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
    INT64 = 7,
    STRING = 8,
    BOOL = 9,
    FLOAT16 = 10,
    DOUBLE = 11,
    UINT32 = 12,
    UINT64 = 13,
    COMPLEX64 = 14,
    COMPLEX128 = 15,
    BFLOAT16 = 16,
};

std::string OnnxTensorDataTypeToString(OnnxTensorDataType type);
std::ostream& operator<<(std::ostream& out, OnnxTensorDataType type);

enum WeightFileFormat : uint32_t {
    // Fixed-width little-endian values of the element type.
    PlainValues = 0,
    // Packed protobuf varints.
    PackedVarints = 1,
    // One compressed weight stream of floats.
    CompressedStream = 2,
    // 32-bit floats already converted (the packed-weight cache).
    ConvertedFloats = 3,
};

struct WeightLocation {
    uint64_t offset;
    uint64_t size;
    // External data file holding the bytes; empty for the model's own source.
    std::string location;
};

class WeightBlob {
public:
    virtual ~WeightBlob();
    virtual TensorUtil::Shape getShape() const = 0;
    // The element count of the shape.
    virtual uint32_t getLength() const = 0;
    virtual OnnxTensorDataType getDataType() const = 0;
    virtual WeightFileFormat getWeightFormat() const = 0;
    virtual WeightLocation getWeightLocation() const = 0;
    virtual bool isSparse() const;

    uint32_t rank = 1;
    std::vector<int64_t> dims = {0};
};

// The unit of weight loading: the weights of one layer, under the name the
// graph builder looks them up by.
struct LayerWeights {
    std::string name;
    // 1 for ONNX, 0 for Caffe.
    int modelFormat = 1;
    std::vector<std::shared_ptr<WeightBlob>> blobs;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
