// Model trees for the graph-input and constant builder tests: the ONNX
// fixture model read by the ONNX reader, and prototxt text read as Caffe.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/layer/layer_builder.h"
#include "util/exceptions.h"
#include "util/model/iptree.h"
#include "util/model/proto_text_reader.h"

namespace tovra {
namespace test {

using Util::PTree::IPTree;

// data_blobs.onnx, read once for all tests of the executable.
inline const IPTree& dataBlobModel() {
    static const std::unique_ptr<IPTree> model = [] {
        std::ifstream file(std::string(TOVRA_DATA_BLOB_FIXTURES) + "/data_blobs.onnx", std::ios::binary);
        std::istringstream in(std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
        return Util::ProtoTextReader::readOnnx(in, nullptr);
    }();
    return *model;
}

// The entry of the graph list key ("input", "initializer", "node") whose
// name key ("name", or "output" for nodes) is name.
inline const IPTree& graphEntry(const std::string& list, const std::string& name) {
    const IPTree* found = nullptr;
    const std::string nameKey = list == "node" ? "output" : "name";
    dataBlobModel().getChild("graph").foreach(list, [&](const IPTree& entry) {
        if (!found && entry.getString(nameKey, "") == name)
            found = &entry;
    });
    if (!found)
        throw std::runtime_error("fixture has no " + list + " " + name);
    return *found;
}

inline std::unique_ptr<IPTree> prototxt(const std::string& text) {
    return std::make_unique<Util::PTree::BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

using Failure = std::pair<int, std::string>;

// The status and message of the system exception f throws; {0, ""} when
// it throws none.
template <class F>
Failure failure(F&& f) {
    try {
        f();
    } catch (const Util::Exceptions::TovraException& e) {
        return {e.errorCode(), e.errorDetail()};
    }
    return {0, ""};
}

}  // namespace test
}  // namespace tovra
