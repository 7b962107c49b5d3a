// The element-type names that layer messages print ("float32", "int64", ...).
#pragma once

#include <string>

#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {

// Lower-case ONNX type name; a code without a name gives "unknown(<code>)".
std::string to_string(const Protobufmodel::OnnxTensorDataType& type);

}  // namespace Util
}  // namespace tovra
