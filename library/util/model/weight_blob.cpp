#include "util/model/weight_blob.h"

#include "util/exceptions.h"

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
    default: return "UNDEFINED";
    }
}

std::ostream& operator<<(std::ostream& out, OnnxTensorDataType type) { return out << OnnxTensorDataTypeToString(type); }

WeightBlob::~WeightBlob() = default;

bool WeightBlob::isSparse() const { return false; }

uint32_t WeightBlob::lengthOf(const std::vector<int64_t>& sizes) const {
    uint32_t n = 1;
    bool unsettled = false;
    for (int64_t d : sizes) {
        if (d < 0 || d > static_cast<int64_t>(UINT32_MAX)) {
            throw Exceptions::TovraInternalLogicError("shape has out of range");
        }
        unsettled = unsettled || d == 0;
        n *= static_cast<uint32_t>(d);
    }
    if (unsettled) {
        throw Exceptions::TovraUnsettledShape();
    }
    return n;
}

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
