/*
 * Runs one ONNX conformance case and turns its outcome into a verdict with a reason. runCase wraps
 * runOrThrow, whose helpers stop the case by throwing CaseStop; runCase turns that and the
 * exceptions of the file readers into a CaseResult. One network, configured before its model is
 * opened, serves the data sets in turn: inputs are set, tovraUpdate runs, then outputs are
 * compared. Shapes, types and values that differ give Fail, while a refused library call or
 * unusable case data gives Error.
 */
#include "onnx_case.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api/tovra.h"
#include "tensor_file.h"
#include "util/exceptions.h"

namespace tovra {
namespace conformance {

namespace fs = std::filesystem;

namespace {

// Raised inside a case: the reason the case stops with.
struct CaseStop {
    Verdict verdict;
    std::string reason;
};

// Newlines become spaces first, so the trim below also removes trailing line ends: "a\nb\n\n"
// gives "a b". Text over 400 bytes is cut there and marked with "...", so the result has at most
// 403.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    constexpr std::size_t kLimit = 400;
    if (text.size() > kLimit) {
        text.resize(kLimit);
        text += "...";
    }
    return text;
}

// Throws the library's refusal as an Error carrying status and detail.
void check(int status, const char* call, TOVRANetwork* net, const std::string& what = std::string()) {
    // Status 0 is success. For another status the reason is built from the call, the number and
    // its text, then the optional subject and detail, as in "call 3 (text) on input 0 'x':
    // detail".
    if (status == 0) {
        return;
    }
    std::string reason = std::string(call) + " " + std::to_string(status) + " (" + tovraGetStatusString(status) + ")";
    if (!what.empty()) {
        reason += " on " + what;
    }
    // Calls made without a network pass a null net, and the reason then ends without a detail.
    const char* detail = net ? tovraGetErrorDetail(net) : nullptr;
    if (detail && *detail) {
        reason += ": " + oneLine(detail);
    }
    throw CaseStop{Verdict::Error, reason};
}

// Lets unique_ptr destroy the network on the early returns and throws of runOrThrow as well as at
// its normal end.
struct NetworkDeleter {
    void operator()(TOVRANetwork* net) const { tovraDestroy(net); }
};
using Network = std::unique_ptr<TOVRANetwork, NetworkDeleter>;

// input_0.pb, input_1.pb, ... in index order (input_10 after input_9).
std::vector<fs::path> numbered(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> files;
    // Counting up and stopping at the first absent number keeps a file's place in the vector equal
    // to its number. A gap ends the list: with input_0.pb and input_2.pb present, the result holds
    // input_0.pb alone. Without number 0 the result is empty.
    for (unsigned i = 0;; ++i) {
        fs::path p = dir / (prefix + std::to_string(i) + ".pb");
        if (!fs::exists(p)) break;
        files.push_back(p);
    }
    return files;
}

std::vector<fs::path> dataSets(const fs::path& caseDir) {
    std::vector<fs::path> sets;
    for (const auto& entry : fs::directory_iterator(caseDir)) {
        // rfind with start 0 can match at the front only, so this is a prefix test.
        if (entry.is_directory() && entry.path().filename().string().rfind("test_data_set_", 0) == 0) {
            sets.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order, so sorting makes runs repeatable. The order is
    // by text: test_data_set_10 comes before test_data_set_2.
    std::sort(sets.begin(), sets.end());
    return sets;
}

std::string blobLabel(const char* kind, std::size_t position, const std::string& name) {
    return std::string(kind) + " " + std::to_string(position) + " '" + name + "'";
}

// A name in the tensor file decides the lookup, and the position counts only for an unnamed
// tensor. The label carries the position in both cases, so a failed lookup still tells which file
// it concerned.
unsigned blobIndexOf(TOVRANetwork* net, const std::string& name, std::size_t position, bool input) {
    unsigned index = 0;
    const std::string label = blobLabel(input ? "input" : "output", position, name);
    if (!name.empty()) {
        check(tovraFindBlobIndexByName(net, &index, name.c_str()), "tovraFindBlobIndexByName", net, label);
    } else if (input) {
        check(tovraGetBlobIndexByInputIndex(net, &index, static_cast<unsigned>(position)),
              "tovraGetBlobIndexByInputIndex", net, label);
    } else {
        check(tovraGetBlobIndexByOutputIndex(net, &index, static_cast<unsigned>(position)),
              "tovraGetBlobIndexByOutputIndex", net, label);
    }
    return index;
}

void setInput(TOVRANetwork* net, const TensorFile& t, std::size_t position) {
    const unsigned index = blobIndexOf(net, t.name, position, true);
    const std::string label = blobLabel("input", position, t.name);
    std::vector<unsigned> dims(t.dims.begin(), t.dims.end());
    // A scalar has no dims, and data() of an empty vector may be null; the dummy supplies a valid
    // pointer to go with the count 0.
    unsigned dummy = 0;
    check(tovraSetInputBlobShapeND(net, dims.empty() ? &dummy : dims.data(), static_cast<unsigned>(dims.size()), index),
          "tovraSetInputBlobShapeND", net, label + " " + shapeText(t.dims));
    // Host data cross the interface as 32-bit floats, whatever the element type.
    std::vector<float> data(t.values.begin(), t.values.end());
    // Stands in for the data pointer when a tensor has a zero dimension, as dummy does for the
    // shape. The size passed is in bytes, four per float, so a 2x3 input passes 24.
    float none = 0;
    check(tovraSetInputBlobData(net, data.empty() ? &none : data.data(), static_cast<unsigned>(data.size() * 4), index),
          "tovraSetInputBlobData", net, label);
}

// Checks shape, then element type, then values, and throws Fail at the first difference. The order
// matters: the value buffer is sized from the expected tensor, which fits the blob only once the
// shapes are known to agree.
void compareOutput(TOVRANetwork* net, const TensorFile& expected, std::size_t position, Tolerance tol) {
    const unsigned index = blobIndexOf(net, expected.name, position, false);
    const std::string label = blobLabel("output", position, expected.name);

    unsigned dim = 0;
    check(tovraGetBlobDim(net, &dim, index), "tovraGetBlobDim", net, label);
    // The extra entry keeps the pointer valid for a scalar, where dim is 0. Only the first dim
    // entries are taken into got.
    std::vector<unsigned> sizes(dim + 1, 0);
    check(tovraGetBlobShapeND(net, sizes.data(), dim, index), "tovraGetBlobShapeND", net, label);
    const std::vector<long long> got(sizes.begin(), sizes.begin() + dim);
    if (got != expected.dims) {
        throw CaseStop{Verdict::Fail, label + ": shape " + shapeText(got) + ", expected " + shapeText(expected.dims)};
    }

    int type = 0;
    check(tovraGetBlobDataType(net, &type, index), "tovraGetBlobDataType", net, label);
    if (static_cast<uint32_t>(type) != expected.type) {
        throw CaseStop{Verdict::Fail, label + ": element type " + elementTypeName(static_cast<uint32_t>(type)) +
                                          ", expected " + elementTypeName(expected.type)};
    }

    // A tensor without elements passes on its shape and type alone.
    if (expected.values.empty()) {
        return;
    }
    std::vector<float> values(expected.values.size());
    check(tovraGetBlobData(net, values.data(), static_cast<unsigned>(values.size() * 4), index), "tovraGetBlobData",
          net, label);
    if (auto m = compareValues(values.data(), expected.values, tol)) {
        throw CaseStop{Verdict::Fail, label + ": " + std::to_string(m->count) + " of " +
                                          std::to_string(values.size()) + " values differ, first at element " +
                                          std::to_string(m->index) + ": got " + std::to_string(m->got) +
                                          ", expected " + std::to_string(m->expected)};
    }
}

// The summary lists each layer's log; a fallback reads "cpu fallback:...".
void requireAccelerator(TOVRANetwork* net) {
    std::vector<char> summary(1 << 20);
    check(tovraSummary(net, summary.data(), static_cast<unsigned>(summary.size())), "tovraSummary", net);
    // Ends the text inside the buffer even if the summary filled it to the last byte.
    summary.back() = '\0';
    const std::string text(summary.data());
    const std::size_t at = text.find("cpu fallback:");
    if (at == std::string::npos) return;
    // Cuts out the whole line around the first match. In "a\nb cpu fallback:x\nc" the match is at
    // 4 and the newline before it at 1, so the line starts at 2 and is "b cpu fallback:x". On a
    // last line without a newline, substr stops at the end of the text.
    const std::size_t newline = text.rfind('\n', at);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = text.substr(begin, text.find('\n', at) - begin);
    throw CaseStop{Verdict::Fail, "a layer ran on the CPU: " + oneLine(line)};
}

// The SPIR-V cache folder the tests of a run share (TOVRA_VULKAN_SPV_CACHE):
// a case process then compiles only the shaders that no earlier process did
// (cached shaders are checked before use).
void useSharedShaderCache() {
    const char* folder = std::getenv("TOVRA_VULKAN_SPV_CACHE");
    // An unset or empty variable leaves the cache path as it is. The folder is passed as the
    // subject too, so a refusal names it.
    if (folder != nullptr && *folder != '\0')
        check(tovraSetTemporaryCachePathA(folder), "tovraSetTemporaryCachePathA", nullptr, folder);
}

CaseResult runOrThrow(const fs::path& caseDir, const CaseOptions& options) {
    const fs::path model = caseDir / "model.onnx";
    const std::vector<fs::path> sets = dataSets(caseDir);
    // A missing case folder does not get this far: directory_iterator in dataSets throws, and
    // runCase reports that as Error.
    if (!fs::exists(model) || sets.empty()) {
        return {Verdict::Error, "no model.onnx or no test_data_set_*"};
    }
    useSharedShaderCache();
    TOVRANetwork* raw = nullptr;
    check(tovraCreate(&raw, options.envId, options.threads), "tovraCreate", nullptr);
    // Ownership starts here, after check has accepted the status of tovraCreate; later exits
    // destroy the network through the deleter.
    Network net(raw);
    if (!options.layerFusion)
        check(tovraDisableLayerFusion(net.get()), "tovraDisableLayerFusion", net.get());
    check(tovraOpenWeightFileA(net.get(), model.string().c_str()), "tovraOpenWeightFileA", net.get());

    // A model the library took may still pass sequences or optionals, which
    // the float interface cannot carry.
    const ModelSignature signature = readModelSignature(model.string());
    // A sequence or optional ends the case as Error, not Fail, because no output has been judged
    // yet.
    for (std::size_t i = 0; i < signature.inputIsTensor.size(); ++i) {
        if (!signature.inputIsTensor[i]) {
            return {Verdict::Error, "input " + std::to_string(i) + " is no tensor: the interface takes tensors only"};
        }
    }
    for (std::size_t i = 0; i < signature.outputIsTensor.size(); ++i) {
        if (!signature.outputIsTensor[i]) {
            return {Verdict::Error, "output " + std::to_string(i) + " is no tensor: the interface gives tensors only"};
        }
    }

    // The network is reused, and setInput sets shape and data again for each set, so sets may
    // differ in their input shapes.
    for (const fs::path& set : sets) {
        const std::vector<fs::path> inputs = numbered(set, "input_");
        const std::vector<fs::path> outputs = numbered(set, "output_");
        // Without this test a set with no output files would pass with nothing compared. A set
        // without inputs is accepted.
        if (outputs.empty()) {
            return {Verdict::Error, set.filename().string() + " holds no output"};
        }
        std::vector<TensorFile> expected;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            setInput(net.get(), readTensorFile(inputs[i].string()), i);
        }
        // Reading the expected files before tovraUpdate makes an unreadable one end the case
        // before the inference is run.
        for (const fs::path& p : outputs) expected.push_back(readTensorFile(p.string()));
        check(tovraUpdate(net.get()), "tovraUpdate", net.get());
        // Comes before the comparison, so a fallback to the CPU is the reported reason even when
        // the outputs differ as well.
        if (options.requireAccelerator) requireAccelerator(net.get());
        try {
            for (std::size_t i = 0; i < expected.size(); ++i) {
                compareOutput(net.get(), expected[i], i, options.tolerance);
            }
        } catch (CaseStop& stop) {
            // The stop is caught by reference, so the bare throw passes on the edited reason. With
            // a single set the folder name would add nothing and is left out.
            if (sets.size() > 1) stop.reason = set.filename().string() + ": " + stop.reason;
            throw;
        }
    }
    return {Verdict::Pass, std::string()};
}

}  // namespace

const char* verdictName(Verdict v) {
    switch (v) {
    case Verdict::Pass: return "PASS";
    case Verdict::Fail: return "FAIL";
    default: return "ERROR";
    }
}

// CaseStop does not derive from std::exception, so it needs its own handler; the std::exception
// handler would not catch it. That last handler takes the runtime errors of the tensor file reader
// and the filesystem errors.
CaseResult runCase(const std::string& caseDir, const CaseOptions& options) {
    try {
        return runOrThrow(caseDir, options);
    } catch (const CaseStop& stop) {
        return {stop.verdict, stop.reason};
    } catch (const Util::Exceptions::TovraException& e) {
        return {Verdict::Error, std::string("reading the case: ") + oneLine(e.errorDetail())};
    } catch (const std::exception& e) {
        return {Verdict::Error, std::string("reading the case: ") + oneLine(e.what())};
    }
}

}  // namespace conformance
}  // namespace tovra
