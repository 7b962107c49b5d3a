// GroupNormalization, LpNormalization, MeanVarianceNormalization and LRN as
// one-node model files read and built by the graph builder, fed the
// generated inputs and compared with torch or a double-precision loop, or
// refused with the expected status and detail.
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(NormalizationModels, EveryCaseGivesTheReferenceOrItsRefusal) {
    model_cases::runAll(TOVRA_NORMALIZATION_MODELS, 80);
}

}  // namespace
}  // namespace test
}  // namespace tovra
