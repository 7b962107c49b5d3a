// The slice handle: every output element read from the input at a start
// plus a step per axis; the starts and steps travel as launch parameters.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class SliceHandle : public Handle {
public:
    MemoryRef output;
    MemoryRef input;
    // Innermost axis first.
    int starts[4] = {0, 0, 0, 0};
    int steps[4] = {1, 1, 1, 1};
};

// The caller's starts and steps, outermost first over rank axes (at most 4
// are read), reversed to innermost first; start 0 and step 1 beyond the rank.
void sliceArrays(const int* starts, const int* steps, unsigned rank, int (&innerStarts)[4], int (&innerSteps)[4]);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
