/*
 * Loads tensor files and model signatures through the library's ONNX readers. Both public readers
 * take the whole file into memory and parse it from a string stream. readTensorFile then widens
 * the typed values to doubles and checks their number against the dims, while readModelSignature
 * keeps just whether each graph input and output is a tensor.
 */
#include "tensor_file.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "util/blob_data_source.h"
#include "util/model/onnx_model.h"
#include "util/model/onnx_tensor.h"
#include "util/model/onnx_type.h"

namespace tovra {
namespace conformance {

namespace pb = Util::Protobufmodel;

namespace {

// Binary mode keeps the bytes unchanged on platforms that translate line ends in text mode.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
std::vector<double> widen(const std::vector<T>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// Picks the getter and field name by element type, as several types share a field: the integers up
// to 32 bits and bool use int32_data, except uint32, which shares uint64_data with uint64.
// Strings, complex numbers and bfloat16 reach the default and throw.
std::vector<double> valuesOf(const pb::OnnxTensor& t) {
    switch (t.getDataType()) {
    case pb::FLOAT: return widen(t.getFloats("float_data"));
    case pb::FLOAT16: return widen(t.getFloats("float16_data"));
    case pb::DOUBLE: return t.getDoubles("double_data");
    case pb::UINT8:
    case pb::INT8:
    case pb::UINT16:
    case pb::INT16:
    case pb::INT32:
    case pb::BOOL: return widen(t.getInts("int32_data"));
    case pb::INT64: return widen(t.getLongs("int64_data"));
    case pb::UINT32:
    case pb::UINT64: return widen(t.getULongs("uint64_data"));
    default:
        throw std::runtime_error(std::string("element type ") + elementTypeName(t.getDataType()) +
                                 " has no float form");
    }
}

bool isTensor(const pb::OnnxValueInfo& info) {
    // The pointer form of boost::get gives null for another alternative instead of throwing. The
    // second test rejects a tensor alternative that holds a null pointer.
    return info.type && boost::get<std::shared_ptr<pb::OnnxTypeTensor>>(&info.type->value) &&
           boost::get<std::shared_ptr<pb::OnnxTypeTensor>>(info.type->value) != nullptr;
}

}  // namespace

const char* elementTypeName(uint32_t type) {
    static const char* const names[] = {"undefined", "float",  "uint8",   "int8",      "uint16",     "int16",
                                        "int32",     "int64",  "string",  "bool",      "float16",    "double",
                                        "uint32",    "uint64", "complex64", "complex128", "bfloat16"};
    // Codes from 17 up lie past the table and give "unknown".
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
}

TensorFile readTensorFile(const std::string& path) {
    const std::string bytes = readBytes(path);
    std::istringstream stream(bytes);
    pb::OnnxTensor tensor;
    tensor.readMessage(stream);
    // bytes is declared before tensor and so destroyed after it, which keeps the memory handed
    // over here valid for as long as the tensor exists.
    tensor.setDataSource(Util::BlobDataSource::create(bytes.data(), bytes.size(), false));

    TensorFile file;
    file.name = tensor.getName();
    file.type = tensor.getDataType();
    file.dims.assign(tensor.dims.begin(), tensor.dims.end());
    // Starting at 1 gives a scalar, which has no dims, its one element.
    unsigned long long count = 1;
    for (long long d : file.dims) {
        if (d < 0) {
            throw std::runtime_error(path + ": negative dimension");
        }
        count *= static_cast<unsigned long long>(d);
        // The limit of 2^28 elements is tested after each factor, so a large dimension is refused
        // even if a later one is zero.
        if (count > (1ull << 28)) {
            throw std::runtime_error(path + ": tensor too large");
        }
    }
    // With a zero dimension nothing is decoded, so an empty tensor is accepted even for an element
    // type that valuesOf refuses.
    if (count > 0) {
        file.values = valuesOf(tensor);
    }
    if (file.values.size() != count) {
        throw std::runtime_error(path + ": " + std::to_string(file.values.size()) + " values for " +
                                 std::to_string(count) + " elements");
    }
    return file;
}

ModelSignature readModelSignature(const std::string& path) {
    const std::string bytes = readBytes(path);
    std::istringstream stream(bytes);
    pb::OnnxModel model;
    model.readMessage(stream);
    ModelSignature signature;
    if (!model.graph) {
        throw std::runtime_error(path + ": no graph");
    }
    for (const auto& info : model.graph->inputs) signature.inputIsTensor.push_back(isTensor(*info));
    for (const auto& info : model.graph->outputs) signature.outputIsTensor.push_back(isTensor(*info));
    return signature;
}

}  // namespace conformance
}  // namespace tovra
