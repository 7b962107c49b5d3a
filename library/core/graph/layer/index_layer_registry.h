// Operator-table rows of the indexing, selection and generator layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace IndexLayers {

void addOperatorRows(OperatorTable& table);

}  // namespace IndexLayers
}  // namespace core
}  // namespace tovra
