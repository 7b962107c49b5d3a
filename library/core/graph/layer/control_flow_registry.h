// Operator-table rows of the control-flow and sequence layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace ControlFlow {

void addOperatorRows(OperatorTable& table);

}  // namespace ControlFlow
}  // namespace core
}  // namespace tovra
