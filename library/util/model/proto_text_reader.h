// Entry points that turn model streams into model trees.
#pragma once

#include <istream>
#include <memory>

#include "util/model/iptree.h"

namespace tovra {
namespace Util {

class BlobDataSource;

namespace Protobufmodel {
class CaffeNet;
}

class ProtoTextReader {
public:
    // A Caffe network description.
    static std::unique_ptr<PTree::IPTree> readPrototxt(std::shared_ptr<std::istream> stream);
    // An ONNX model; every tensor is bound to source when one is given.
    static std::unique_ptr<PTree::IPTree> readOnnx(std::istream& stream, std::shared_ptr<BlobDataSource> source);
    // A caffemodel weight file.
    static std::unique_ptr<Protobufmodel::CaffeNet> readCaffeModel(std::istream& stream);

private:
    // Refuses an unreadable or empty stream; leaves it at its start.
    static void check_stream(std::istream& stream);
};

}  // namespace Util
}  // namespace tovra
