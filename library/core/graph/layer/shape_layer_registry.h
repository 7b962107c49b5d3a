// The operator-table rows of the shape and data-movement layers.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

void addShapeLayerOperatorRows(OperatorTable& table);

}  // namespace core
}  // namespace tovra
