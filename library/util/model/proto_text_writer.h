// The weight-compressing rewrite of an ONNX model or a caffemodel file.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "util/model/protobuf_serializable.h"

namespace tovra {
namespace Util {

class ProtoTextWriter {
public:
    // Rewrites the model at input into output with its float weights stored as
    // compressed streams (param.bits 6 to 16) or plain floats (32). The file
    // is ONNX when its path contains ".onnx", else a caffemodel. The output
    // may not be the input file.
    static void compressNetWeight(const std::string& output, const std::string& input, TOVRACompressParam param);
    static void compressNetWeight(std::ostream& output, std::istream& input, TOVRACompressParam param, bool onnx);
    static void compressNetWeight(const std::wstring& output, const std::wstring& input, TOVRACompressParam param);
};

}  // namespace Util
}  // namespace tovra
