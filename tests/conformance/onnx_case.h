// One conformance case run through the public C interface: the model opened
// as weights, every input set from its TensorProto file, one inference, every
// output compared with its expected file.
#pragma once

#include <string>

#include "output_compare.h"

namespace tovra {
namespace conformance {

enum class Verdict { Pass, Fail, Error };

struct CaseResult {
    Verdict verdict = Verdict::Error;
    std::string reason;
};

struct CaseOptions {
    int envId = -1;
    int threads = 1;
    bool layerFusion = true;
    Tolerance tolerance;
    // A layer that ran on the CPU instead of the accelerator fails the case.
    bool requireAccelerator = false;
};

// Runs the case in the folder (model.onnx, test_data_set_*/). Failures of the
// library come back as Error with the entry point, status and detail; wrong
// outputs as Fail. Never throws.
CaseResult runCase(const std::string& caseDir, const CaseOptions& options);

const char* verdictName(Verdict v);

}  // namespace conformance
}  // namespace tovra
