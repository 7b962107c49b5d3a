// The gather and scatter layers as one-node model files read and built by the
// graph builder, fed the generated inputs and compared bit for bit with
// numpy's take and take_along_axis and onnx's reference functions; and the
// robustness table, whose every case must be refused without reading or
// writing outside a tensor (run under the sanitizers with the unit tests).
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(IndexModels, EveryCaseGivesTheReference) { model_cases::runAll(TOVRA_INDEX_MODELS, 30); }

TEST(IndexModels, RobustnessTableIsRefused) { model_cases::runAll(TOVRA_INDEX_MODELS "/robust", 11); }

}  // namespace
}  // namespace test
}  // namespace tovra
