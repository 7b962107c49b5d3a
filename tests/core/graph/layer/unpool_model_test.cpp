// MaxUnpool as one-node model files read and built by the graph builder, fed
// the generated inputs and compared bit for bit with torch's max_unpool (or a
// numpy scatter), or refused with the expected status and detail: hostile
// indices and output shapes never write outside the output.
#include "model_cases.h"

namespace tovra {
namespace test {
namespace {

TEST(MaxUnpoolModels, EveryCaseGivesTheReferenceOrItsRefusal) {
    model_cases::runAll(TOVRA_UNPOOL_MODELS, 25);
}

}  // namespace
}  // namespace test
}  // namespace tovra
