// The rows of the normalisation, softmax and reduction layers in the graph
// builder's operator table; opsets are checked by the builders themselves.
#pragma once

namespace tovra {
namespace core {

class OperatorTable;

namespace Normalization {

void addOperatorRows(OperatorTable& table);

}  // namespace Normalization
}  // namespace core
}  // namespace tovra
