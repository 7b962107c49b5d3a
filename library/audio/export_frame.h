// The frame every export of the C interface follows: argument checks raise
// TovraInvalidArgment, and one guarded region maps what escapes to a status.
#pragma once

#include <new>

#include "util/exceptions.h"

namespace tovra {
namespace audio {

// Refuses the argument unless ok; comparisons are written so that NaN passes.
inline void require(bool ok, const char* message) {
    if (!ok) {
        throw Util::Exceptions::TovraInvalidArgment(message);
    }
}

// Runs body and maps its failure: memory -5, an exception of the tree (object
// or pointer, which stays the thrower's) its own code, anything else -128.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const std::bad_alloc&) {
        return -5;
    } catch (const Util::Exceptions::TovraException& e) {
        return e.errorCode();
    } catch (const Util::Exceptions::TovraException* e) {
        return e != nullptr ? e->errorCode() : -128;
    } catch (...) {
        return -128;
    }
}

}  // namespace audio
}  // namespace tovra
