// The operator-table rows of the linear-algebra, spectral and detection layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace LinearAlgebra {

void addOperatorRows(OperatorTable& table);

}  // namespace LinearAlgebra
}  // namespace core
}  // namespace tovra
