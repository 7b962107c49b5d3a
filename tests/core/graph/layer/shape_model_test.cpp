// The shape and data-movement operators as one-node model files read and
// built by the graph builder, fed the generated inputs and compared bit for
// bit with numpy's outputs, or refused with the expected status and detail.
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(ShapeModels, EveryCaseGivesNumpysOutputOrItsRefusal) { model_cases::runAll(TOVRA_SHAPE_MODELS, 219); }

}  // namespace
}  // namespace test
}  // namespace tovra
