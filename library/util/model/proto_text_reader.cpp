/*
 * Checks that a model stream is readable and not empty, then builds a property tree from a text
 * network description.
 */
#include "util/model/proto_text_reader.h"

#include "util/exceptions.h"

namespace tovra {
namespace Util {

void ProtoTextReader::check_stream(std::istream& stream) {
    if (!stream.good()) {
        throw Exceptions::TovraErrorFileAPI("Cannot read file");
    }
    stream.seekg(0, std::ios::end);
    // tellg gives -1 on failure, hence the test for a negative size below.
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios::beg);
    if (!stream.good() || size < 0) {
        throw Exceptions::TovraErrorFileAPI("Cannot read file");
    }
    if (size == 0) {
        throw Exceptions::TovraBroken("The empty file was passed.");
    }
}

std::unique_ptr<PTree::IPTree> ProtoTextReader::readPrototxt(std::shared_ptr<std::istream> stream) {
    check_stream(*stream);
    auto tree = std::make_unique<PTree::BoostPTreeAdapter>(stream);
    // seekg does nothing while the fail bit is set, so the state is cleared before rewinding.
    stream->clear();
    stream->seekg(0, std::ios::beg);
    return tree;
}

}  // namespace Util
}  // namespace tovra
