// The indexing, selection and generator layers as one-node model files read
// and built by the graph builder, fed the generated inputs and compared with
// numpy's take, take_along_axis, where, nonzero, tril/triu, unique and
// arange, onnx's reference functions and a float32 minimal-standard stream;
// and the robustness table, whose every case must be refused, or give every
// output element exactly, without reading or writing outside a tensor (run
// under the sanitizers with the unit tests).
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(IndexModels, EveryCaseGivesTheReference) { model_cases::runAll(TOVRA_INDEX_MODELS, 112); }

TEST(IndexModels, RobustnessTableIsRefusedOrExact) { model_cases::runAll(TOVRA_INDEX_MODELS "/robust", 28); }

}  // namespace
}  // namespace test
}  // namespace tovra
