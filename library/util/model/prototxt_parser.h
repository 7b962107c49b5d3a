// Protobuf text (prototxt) to a property tree: every key and value kept as text.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <istream>

namespace tovra {
namespace Util {
namespace PTree {

// Tokenizes the whole stream, then builds the tree into out; a stray "}",
// a block left open or blocks nested too deeply are format errors like any
// other malformed statement.
void readTree(std::istream& stream, boost::property_tree::ptree& out);

}  // namespace PTree
}  // namespace Util
}  // namespace tovra
