// The rows of the pooling and resampling layers in the graph builder's
// operator table; opsets are checked by the builders themselves.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace PoolingLayers {

void addOperatorRows(OperatorTable& table);

}  // namespace PoolingLayers
}  // namespace core
}  // namespace tovra
