// The rows of the unary value layer and the element-wise layer in the graph
// builder's operator table; opsets are checked by the builders themselves.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace Elementwise {

void addOperatorRows(OperatorTable& table);

}  // namespace Elementwise
}  // namespace core
}  // namespace tovra
