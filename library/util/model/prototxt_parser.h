// Protobuf text (prototxt) to a property tree: every key and value kept as text.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <istream>

namespace tovra {
namespace Util {
namespace PTree {

// Tokenizes the whole stream, then builds the tree; a stray "}" or a block
// left open is a format error like any other malformed statement.
boost::property_tree::ptree readTree(std::istream& stream);

}  // namespace PTree
}  // namespace Util
}  // namespace tovra
