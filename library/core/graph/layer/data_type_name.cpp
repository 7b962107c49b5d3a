#include "core/graph/layer/data_type_name.h"

namespace tovra {
namespace Util {

std::string to_string(const Protobufmodel::OnnxTensorDataType& type) {
    using namespace Protobufmodel;
    switch (type) {
    case UNDEFINED: return "undefined";
    case FLOAT: return "float32";
    case UINT8: return "uint8";
    case INT8: return "int8";
    case UINT16: return "uint16";
    case INT16: return "int16";
    case INT32: return "int32";
    case INT64: return "int64";
    case BOOL: return "bool";
    case FLOAT16: return "float16";
    case DOUBLE: return "float64";
    case UINT32: return "uint32";
    case UINT64: return "uint64";
    case BFLOAT16: return "bfloat16";
    default: return "unknown(" + std::to_string(static_cast<uint32_t>(type)) + ")";
    }
}

}  // namespace Util
}  // namespace tovra
