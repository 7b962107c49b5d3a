/*
 * Gives the element type of a weight tensor a printable name, as a string or through a stream, and
 * supplies the default answers of the tensor interface.
 */
#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

std::string OnnxTensorDataTypeToString(OnnxTensorDataType type) {
    switch (type) {
    case FLOAT: return "FLOAT";
    case UINT8: return "UINT8";
    case INT8: return "INT8";
    case UINT16: return "UINT16";
    case INT16: return "INT16";
    case INT32: return "INT32";
    case INT64: return "INT64";
    case BOOL: return "BOOL";
    case FLOAT16: return "FLOAT16";
    case DOUBLE: return "DOUBLE";
    case UINT32: return "UINT32";
    case UINT64: return "UINT64";
    case BFLOAT16: return "BFLOAT16";
    // STRING, COMPLEX64 and COMPLEX128 end here too, as does a number outside the enum.
    default: return "UNDEFINED";
    }
}

std::ostream& operator<<(std::ostream& out, OnnxTensorDataType type) { return out << OnnxTensorDataTypeToString(type); }

WeightBlob::~WeightBlob() = default;

bool WeightBlob::isSparse() const { return false; }

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
