// The reduction attribute of the scatter layers.
#pragma once

#include <string>

namespace tovra {
namespace core {

// "none", "add" and "mul" as 0, 1 and 2; refused before opset 16 and for any
// other value.
int parseScatterReduction(const std::string& attributeName, const std::string& value, int opset);

}  // namespace core
}  // namespace tovra
