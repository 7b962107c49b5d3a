// Prototxt from arbitrary bytes: parse, then visit every node with every getter.
#include <boost/property_tree/exceptions.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "util/exceptions.h"
#include "util/model/proto_text_reader.h"

using tovra::Util::PTree::IPTree;

namespace {

void visit(const IPTree& node, int depth) {
    // Depths 0 to 64 are visited and anything deeper is skipped, so a deeply nested message cannot
    // exhaust the stack here.
    if (depth > 64) {
        return;
    }
    std::set<std::string> seen;
    for (const auto& key : node.keys()) {
        // foreach below takes the key, not one child, so handling a repeated key again would walk
        // the same subtrees once more at every level.
        if (!seen.insert(key).second) {
            continue;
        }
        // The scalar getters stand outside the try blocks: given a default, they are expected not
        // to throw, and a ptree_error from one would end the run as a finding.
        node.getString(key, "");
        node.getInt(key, 0);
        node.getFloat(key, 0);
        node.getBool(key, false);
        try {
            node.getInts(key);
            node.getDoubles(key);
        } catch (const boost::property_tree::ptree_error&) {
        }
        try {
            node.getChild(key);
        } catch (const boost::property_tree::ptree_error&) {
        }
        node.foreach(key, [depth](const IPTree& child) { visit(child, depth + 1); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto stream = std::make_shared<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size));
    // Only the library's own exception counts as a refusal; any other type escapes and stops the
    // fuzzer.
    try {
        auto tree = tovra::Util::ProtoTextReader::readPrototxt(stream);
        visit(*tree, 0);
    } catch (const tovra::Util::Exceptions::TovraException&) {
    }
    return 0;
}
