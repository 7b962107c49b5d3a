/*
 * Compresses the weights of a model file by streaming it through the matching network class. The
 * path overloads check the parameters, open both files and hand them to the stream overload, which
 * picks the ONNX or the Caffe class by a flag. The checks must stay ahead of the opening, because
 * that already empties the output.
 */
#include "util/model/proto_text_writer.h"

#include <sys/stat.h>

#ifdef _WIN32
#include <filesystem>
#include <type_traits>
#endif

#include "util/exceptions.h"
#include "util/file_util.h"
#include "util/model/caffe_net.h"
#include "util/model/onnx_model.h"

namespace tovra {
namespace Util {

namespace {

// Accepts 32 or 6 to 16 bits, both ends included: 6, 16 and 32 pass, while 5, 17 and 24 throw.
void checkParam(const TOVRACompressParam& param) {
    if (param.bits != 32 && (param.bits < 6 || param.bits > 16)) {
        throw Exceptions::TovraInvalidArgment("Unsupported bits per compressed value.");
    }
}

// Opening the output truncates it, so it must not be the input under any
// name (another spelling, a link).
#ifdef _WIN32
// The file ids of both (st_ino is always 0 here); UTF-8 or wide paths.
template <class PathString>
void checkDistinct(const PathString& output, const PathString& input) {
    // With an error code, equivalent returns false instead of throwing when the output does not
    // exist yet, so a new file passes.
    std::error_code ec;
    const auto path = [](const PathString& p) {
        if constexpr (std::is_same_v<PathString, std::string>) return std::filesystem::u8path(p);
        else return std::filesystem::path(p);
    };
    if (output == input || std::filesystem::equivalent(path(input), path(output), ec)) {
        throw Exceptions::TovraInvalidArgment("The output file is the input file.");
    }
}
#else
void checkDistinct(const std::string& output, const std::string& input) {
    struct stat in {};
    struct stat out {};
    // An inode number is unique only within its device, so both are compared. If either stat
    // fails, as for an output not yet created, only equal spelling counts as the same file.
    const bool same = output == input || (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
                                          in.st_dev == out.st_dev && in.st_ino == out.st_ino);
    if (same) {
        throw Exceptions::TovraInvalidArgment("The output file is the input file.");
    }
}
#endif

}  // namespace

void ProtoTextWriter::compressNetWeight(std::ostream& output, std::istream& input, TOVRACompressParam param,
                                        bool onnx) {
    // Checked here too, for callers that come with their own streams.
    checkParam(param);
    if (onnx) {
        Protobufmodel::OnnxModel().compressMessage(output, input, param);
    } else {
        Protobufmodel::CaffeNet().compressMessage(output, input, param);
    }
}

void ProtoTextWriter::compressNetWeight(const std::string& output, const std::string& input,
                                        TOVRACompressParam param) {
    // The stream overload repeats this check, but by then the output would be truncated.
    checkParam(param);
    checkDistinct(output, input);
    auto in = FileUtil<std::string>(input).openRead(std::ios::binary);
    auto out = FileUtil<std::string>(output).openWrite(std::ios::binary | std::ios::trunc);
    // The input path alone selects the format; the output name plays no part.
    compressNetWeight(*out, *in, param, input.find(".onnx") != std::string::npos);
}

void ProtoTextWriter::compressNetWeight(const std::wstring& output, const std::wstring& input,
                                        TOVRACompressParam param) {
    checkParam(param);
#ifdef _WIN32
    checkDistinct(output, input);
#endif
    auto in = FileUtil<std::wstring>(input).openRead(std::ios::binary);
    auto out = FileUtil<std::wstring>(output).openWrite(std::ios::binary | std::ios::trunc);
    compressNetWeight(*out, *in, param, input.find(L".onnx") != std::wstring::npos);
}

}  // namespace Util
}  // namespace tovra
