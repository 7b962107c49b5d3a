// Resize and Upsample as one-node model files read and built by the graph
// builder, fed the generated inputs and compared with onnx's resize
// reference (nearest bit for bit) or numpy renderings of the rounding rules
// it lacks, or refused with the expected status and detail.
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(ResizeModels, EveryCaseGivesTheReferenceOrItsRefusal) {
    model_cases::runAll(TOVRA_RESIZE_MODELS, 120);
}

}  // namespace
}  // namespace test
}  // namespace tovra
