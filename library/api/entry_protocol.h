// The one path by which every exported function enters the library and turns
// what escapes into a status code.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "api/tovra_network.h"
#include "util/api_logger.h"

namespace tovra {
namespace Util {
namespace Exceptions {
class TovraException;
}
}  // namespace Util

// Builds the handle's error detail for a failure of the given status, or of
// the exception when one is given. Does nothing for a null handle.
void build_error_detail(TOVRANetwork* net, int status, Util::Exceptions::TovraException* exception);

namespace capi {

// Argument text of a pointer: "0x" and the address in lower-case hexadecimal.
struct PtrArg {
    const void* p;
};
// Argument text of a C string: the text, or "<NULL>".
struct StrArg {
    const char* s;
};
std::ostream& operator<<(std::ostream& os, PtrArg arg);
std::ostream& operator<<(std::ostream& os, StrArg arg);

inline PtrArg ptr(const void* p) { return PtrArg{p}; }
inline StrArg str(const char* s) { return StrArg{s}; }

// The lines " name:", (" id:",) " type:", " backend:" and " prors:0x" of an
// environment record, as the API log and the error detail show it.
std::vector<std::string> environmentLines(const _TOVRAEnvironment& env, bool withId);

// Tag of an entry point that records its name alone.
struct NoArgs {};

// To be called only from inside a catch handler: maps the exception being
// handled to its status, building the detail of net when net is not null.
int statusOfCurrentException(TOVRANetwork* net) noexcept;

// Steps of the protocol before the body: clear the detail, write the call
// record, make sure the debug logger exists.
void beginCall(TOVRANetwork* net, const char* name, const std::string* arguments, bool clearDetail);

template <typename Args>
void beginEntry(TOVRANetwork* net, const char* name, Args&& writeArgs, bool clearDetail = true) {
    if constexpr (std::is_same_v<std::decay_t<Args>, NoArgs>) {
        beginCall(net, name, nullptr, clearDetail);
    } else {
        std::string text;
        if (net->apiLogger) {
            std::ostringstream os;
            writeArgs(os);
            text = os.str();
        }
        beginCall(net, name, net->apiLogger ? &text : nullptr, clearDetail);
    }
}

// Runs body under the exception ladder; detailNet (may be null) receives the
// error detail of a failure.
template <typename Body>
int guarded(TOVRANetwork* detailNet, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return statusOfCurrentException(detailNet);
    }
}

// A handle-taking entry point: null handle -1, then the call record, then the
// body, whose failures build the error detail.
template <typename Args, typename Body>
int apiEntry(TOVRANetwork* net, const char* name, Args&& writeArgs, Body&& body) noexcept {
    if (net == nullptr) return -1;
    return guarded(net, [&]() -> int {
        beginEntry(net, name, std::forward<Args>(writeArgs));
        return std::forward<Body>(body)();
    });
}

// As apiEntry, but failures only map to their status, without a detail text.
template <typename Args, typename Body>
int apiEntryNoDetail(TOVRANetwork* net, const char* name, Args&& writeArgs, Body&& body) noexcept {
    if (net == nullptr) return -1;
    return guarded(nullptr, [&]() -> int {
        beginEntry(net, name, std::forward<Args>(writeArgs));
        return std::forward<Body>(body)();
    });
}

}  // namespace capi
}  // namespace tovra
