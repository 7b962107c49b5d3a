// Status texts, the error detail of a handle and the entry protocol's steps.
#include <cstdint>
#include <new>
#include <sstream>

#include "api/entry_protocol.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/tarvik_logger.h"

namespace tovra {
namespace {

struct StatusText {
    int code;
    const char* text;       // tovraGetStatusString
    const char* shortText;  // between the parentheses of the detail
};

// The spellings are the library's published texts; keep them as they are.
constexpr StatusText kStatusTexts[] = {
    {0, "Ther is no error.", "success."},
    {-1, "Argument is invalid.", "invalid argment."},
    {-2, "Failed to access the file.", "error file api."},
    {-3, "Invalid struct version.", "invalid version."},
    {-4, "The specified file was broken.", "broken file."},
    {-5, "There is no enough memory space.", "memory insufficient."},
    {-6, "Failed to create thread.", "thread error."},
    {-7, "The internal state of the tovra is invalid.", "invalid state."},
    {-9, "Unsupported network.", "unsupport network."},
    {-10, "Incorrect layer parameter. [broken or unsupported AI model file]", "invalid layer."},
    {-11, "The content of the parameter file is invalid.", "invalid parameter info file."},
    {-12, "The specified element is not found.", "not found."},
    {-13, "The given parameter is unsupported by the GPU.", "gpu unsupport layer."},
    {-14, "The error was occured during processing on the GPU.", "gpu internal error."},
    {-15, "This function is not implemented.", "unimplemented."},
    {-16, "Operation is not allowed.", "permission denied."},
    {-18, "The shape of the blob is not defined.", "unsettled shape."},
    {-19, "The information was not available from the application.", "data removed."},
    {-23, "The dimension of the shape is 5 or more.", "ndimension shape."},
    {-128, "Unknown error.", "other error."},
};

const StatusText* findStatus(int code) {
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// One line per graph input, then per output; a lookup that fails gives an
// ERROR line and the listing goes on.
void writeGraphSection(std::ostream& os, core::Graph& graph) {
    os << "==GRAPH==\n";
    struct Side {
        const char* tag;
        unsigned count;
        unsigned (core::Graph::*blobIndex)(unsigned) const;
    };
    const Side sides[] = {{" in<", graph.getInputCount(), &core::Graph::getBlobIndexByInputIndex},
                          {" out<", graph.getOutputCount(), &core::Graph::getBlobIndexByOutputIndex}};
    for (const Side& side : sides) {
        for (unsigned i = 0; i < side.count; ++i) {
            std::ostringstream line;
            try {
                const unsigned index = (graph.*side.blobIndex)(i);
                const std::shared_ptr<core::Blob> blob = graph.getBlobByIndex(index);
                line << side.tag << i << "> blob_index:" << index << " name:" << blob->getName()
                     << " shape:" << blob->getShape();
            } catch (...) {
                line.str("");
                line << side.tag << i << "> ERROR";
            }
            os << line.str() << "\n";
        }
    }
}

}  // namespace

void build_error_detail(TOVRANetwork* net, int status, Util::Exceptions::TovraException* exception) {
    if (net == nullptr) return;
    if (exception != nullptr) status = exception->errorCode();
    if (!net->apiLogger) {
        if (exception != nullptr) net->errorDetail = exception->errorDetail();
        return;
    }
    APILogger& logger = *net->apiLogger;
    const StatusText* entry = findStatus(status);
    std::ostringstream os;
    os << "ErrorCode:" << status << "(" << (entry ? entry->shortText : "") << ")\n";
    if (!logger.currentCallInfo.empty()) os << "Last Called API:" << logger.currentCallInfo << "\n";
    if (exception != nullptr) os << "==ErrorDetail==\n" << exception->errorDetail() << "\n";
    if (net->instance) {
        os << "==ENV==\n";
        if (auto env = Util::Environment::getInstance().getEnv(net->envId)) {
            for (const std::string& line : capi::environmentLines(*env, false)) os << line << "\n";
        }
    }
    if (net->graph) writeGraphSection(os, *net->graph);
    if (logger.countLog() != 0) os << logger.buildSummary("==APILog==\n", " ");
    net->errorDetail = os.str();
}

namespace capi {

std::ostream& operator<<(std::ostream& os, PtrArg arg) {
    const std::ios_base::fmtflags flags = os.flags();
    os << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(arg.p);
    os.flags(flags);
    return os;
}

std::ostream& operator<<(std::ostream& os, StrArg arg) { return os << (arg.s ? arg.s : "<NULL>"); }

std::vector<std::string> environmentLines(const _TOVRAEnvironment& env, bool withId) {
    std::vector<std::string> lines;
    lines.push_back(std::string(" name:") + (env.name ? env.name : ""));
    if (withId) lines.push_back(" id:" + std::to_string(env.id));
    lines.push_back(" type:" + std::to_string(env.type));
    lines.push_back(" backend:" + std::to_string(env.backend));
    std::ostringstream props;
    props << " prors:0x" << std::hex << static_cast<uint32_t>(env.props);
    lines.push_back(props.str());
    return lines;
}

int statusOfCurrentException(TOVRANetwork* net) noexcept {
    // Building the detail allocates; if that fails too, the status still stands.
    int status = -128;
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            status = -5;
            build_error_detail(net, -5, nullptr);
        } catch (Util::Exceptions::TovraException& e) {
            status = e.errorCode();
            build_error_detail(net, 0, &e);
        } catch (Util::Exceptions::TovraException* e) {
            status = e ? e->errorCode() : -128;
            build_error_detail(net, e ? 0 : -128, e);
        } catch (...) {
            status = -128;
            build_error_detail(net, -128, nullptr);
        }
    } catch (...) {
        // The detail could not be built; the status of the failure is kept.
    }
    return status;
}

void beginCall(TOVRANetwork* net, const char* name, const std::string* arguments, bool clearDetail) {
    if (clearDetail) net->errorDetail.clear();
    if (net->apiLogger) {
        if (clearDetail) net->apiLogger->resetCurrentCallInfo();
        if (net->apiLogger) {
            if (arguments != nullptr)
                net->apiLogger->setCallInfo(name, *arguments);
            else
                net->apiLogger->setCallInfo(name);
        }
    }
    TarvikLogger::get();
}

}  // namespace capi
}  // namespace tovra


extern "C" {

TOVRA_API const char* tovraGetStatusString(int status) {
    const tovra::StatusText* entry = tovra::findStatus(status);
    return entry ? entry->text : "Unknown status code.";
}

TOVRA_API const char* tovraGetErrorDetail(TOVRANetwork* net) {
    if (net == nullptr) return nullptr;
    if (net->protectedModel) return "";
    return net->errorDetail.c_str();
}

TOVRA_API const char* tovraGetVersion(void) { return "1.3.0.1685-r4277313a9"; }

}  // extern "C"
