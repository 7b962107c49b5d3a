// The operator-table rows of the concatenation, constant-of-shape and data
// layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

void addConcatFamilyOperatorRows(OperatorTable& table);

}  // namespace core
}  // namespace tovra
