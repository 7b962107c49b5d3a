#include "core/builder/operator_table.h"
#include "core/graph/layer/activation_registry.h"

namespace tovra {
namespace core {

// Each layer family adds its rows here as its classes are built.
void fillOperatorTable(OperatorTable& table) {
    Activation::addOperatorRows(table);
}

}  // namespace core
}  // namespace tovra
