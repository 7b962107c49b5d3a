#include "core/builder/operator_table.h"

namespace tovra {
namespace core {

// Each layer family adds its rows here as its classes are built.
void fillOperatorTable(OperatorTable&) {}

}  // namespace core
}  // namespace tovra
