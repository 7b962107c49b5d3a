// NonMaxSuppression, RoiAlign, Einsum, DFT, TopK and Det as one-node model
// files read and built by the graph builder, fed the generated inputs and
// compared with torchvision (batched_nms, roi_align), a Python greedy
// suppression and numpy (einsum in float64, fft, ifft, rfft, linalg.det,
// stable argsort).
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(LinalgModels, EveryCaseGivesTheReference) { model_cases::runAll(TOVRA_LINALG_MODELS, 46); }

}  // namespace
}  // namespace test
}  // namespace tovra
