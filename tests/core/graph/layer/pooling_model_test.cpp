// The pooling operators as one-node model files read and built by the graph
// builder, fed the generated inputs and compared with torch, onnx's pool
// reference or a double-precision loop, or refused with the expected status
// and detail.
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(PoolingModels, EveryCaseGivesTheReferenceOrItsRefusal) {
    model_cases::runAll(TOVRA_POOLING_MODELS, 150);
}

}  // namespace
}  // namespace test
}  // namespace tovra
