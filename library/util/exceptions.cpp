/*
 * Builds the errors that carry a status code, a message and, optionally, the layer at fault. Code
 * and message are set at construction; the layer can be added once, at construction or later by a
 * handler, and errorDetail joins it to the message on demand. The three bases route what() through
 * errorDetail, so a handler for std::exception sees the same text. Macros generate the uniform
 * classes, and those that compose a message or have several constructors are written out.
 */
#include "util/exceptions.h"

#include <utility>

namespace tovra {
namespace Util {
namespace Exceptions {

TovraException::TovraException(std::string message, int code) : message_(std::move(message)), code_(code) {}
// Declaring a copy constructor suppresses the implicit move, so even a temporary is copied, with
// its code, message and layer.
TovraException::TovraException(const TovraException& other) = default;
TovraException::~TovraException() = default;

int TovraException::errorCode() const { return code_; }

const char* TovraException::errorDetail() const {
    if (layerInfo_.empty()) {
        return message_.c_str();
    }
    // Rebuilt on each call into a mutable member, so that the returned pointer outlives the call.
    // Message "bad" in layer "c1" of type "Conv" reads "Layer:c1(Conv) Error:bad".
    detail_ = "Layer:" + layerInfo_ + " Error:" + message_;
    return detail_.c_str();
}

const char* TovraException::stackTrace() const { return ""; }

const std::string& TovraException::getLayerInfo() const { return layerInfo_; }

void TovraException::setLayerInfo(const std::string& name, const std::string& type) {
    // The stored form has parentheses even for two empty strings, so a layer once set is never
    // empty and later calls change nothing.
    if (!layerInfo_.empty()) {
        return;
    }
    layerInfo_ = name + "(" + type + ")";
}

// The message is stored in both parents. Overriding what() reports the TovraException copy, the
// one that can gain a layer after construction.
#define TOVRA_DEFINE_BASE(Name, Std)                                                              \
    Name::Name(const std::string& message, int code) : Std(message), TovraException(message, code) {} \
    Name::~Name() = default;                                                                      \
    const char* Name::what() const noexcept { return errorDetail(); }

// Codes do not identify a class: -10, -19 and -128 are each shared by several, so a handler that
// must tell them apart has to catch by type.
TOVRA_DEFINE_BASE(TovraInvalidArgmentExceptionBase, std::invalid_argument)
TOVRA_DEFINE_BASE(TovraRuntimeErrorExceptionBase, std::runtime_error)
TOVRA_DEFINE_BASE(TovraLogicErrorExceptionBase, std::logic_error)
#undef TOVRA_DEFINE_BASE

#define TOVRA_DEFINE_EXCEPTION(Name, Base, code)               \
    Name::Name(const char* message) : Base(message, code) {}   \
    Name::~Name() = default;

TOVRA_DEFINE_EXCEPTION(TovraInvalidArgment, TovraInvalidArgmentExceptionBase, -1)
TOVRA_DEFINE_EXCEPTION(TovraErrorFileAPI, TovraRuntimeErrorExceptionBase, -2)
TOVRA_DEFINE_EXCEPTION(TovraBroken, TovraInvalidArgmentExceptionBase, -4)
TOVRA_DEFINE_EXCEPTION(TovraMemoryInsufficient, TovraRuntimeErrorExceptionBase, -5)
TOVRA_DEFINE_EXCEPTION(TovraInvalidState, TovraRuntimeErrorExceptionBase, -7)
TOVRA_DEFINE_EXCEPTION(TovraUnsupportLayer, TovraRuntimeErrorExceptionBase, -9)
TOVRA_DEFINE_EXCEPTION(TovraLayerInitializeFailed, TovraRuntimeErrorExceptionBase, -10)
TOVRA_DEFINE_EXCEPTION(TovraNotFound, TovraRuntimeErrorExceptionBase, -12)
TOVRA_DEFINE_EXCEPTION(TovraUnimplemented, TovraRuntimeErrorExceptionBase, -15)
TOVRA_DEFINE_EXCEPTION(TovraDataRemoved, TovraRuntimeErrorExceptionBase, -19)
TOVRA_DEFINE_EXCEPTION(TovraDataHidden, TovraRuntimeErrorExceptionBase, -19)
TOVRA_DEFINE_EXCEPTION(TovraUnsupportOperation, TovraLogicErrorExceptionBase, -128)
TOVRA_DEFINE_EXCEPTION(TovraInternalInitializeFailed, TovraRuntimeErrorExceptionBase, -128)
#undef TOVRA_DEFINE_EXCEPTION

TovraInvalidVersion::TovraInvalidVersion(const std::string& version)
    : TovraInvalidArgmentExceptionBase("TVORA UNKNOWN VERSION:" + version, -3) {}
TovraInvalidVersion::~TovraInvalidVersion() = default;

TovraInvalidLayer::TovraInvalidLayer(const std::string& name, const std::string& type, const std::string& message)
    : TovraRuntimeErrorExceptionBase(message, -10) {
    // Recording the layer here makes it final, and a handler that calls setLayerInfo later has no
    // effect.
    setLayerInfo(name, type);
}
// The layer stays empty here, so a handler can still supply it.
TovraInvalidLayer::TovraInvalidLayer(const std::string& message) : TovraRuntimeErrorExceptionBase(message, -10) {}
TovraInvalidLayer::~TovraInvalidLayer() = default;

TovraDnnError::TovraDnnError(const std::string& message) : TovraRuntimeErrorExceptionBase(message, -14) {}
// Lets a subclass be caught as TovraDnnError yet carry its own code.
TovraDnnError::TovraDnnError(const std::string& message, int code) : TovraRuntimeErrorExceptionBase(message, code) {}
TovraDnnError::~TovraDnnError() = default;

// The type enters only the message: "LSTM" with "Unsupported" gives "Unsupported DNN Layer:LSTM",
// and getLayerInfo stays empty.
TovraUnsupportDnnLayer::TovraUnsupportDnnLayer(const std::string& type, const std::string& message)
    : TovraDnnError(message + " DNN Layer:" + type, -13) {}
TovraUnsupportDnnLayer::~TovraUnsupportDnnLayer() = default;

TovraUnsettledShape::TovraUnsettledShape() : TovraRuntimeErrorExceptionBase("TOVRA UNSETTLED SHAPE", -18) {}
TovraUnsettledShape::TovraUnsettledShape(const char* message) : TovraRuntimeErrorExceptionBase(message, -18) {}
TovraUnsettledShape::~TovraUnsettledShape() = default;

TovraInternalLogicError::TovraInternalLogicError(const char* message) : TovraLogicErrorExceptionBase(message, -128) {}
TovraInternalLogicError::TovraInternalLogicError(const std::string& message)
    : TovraLogicErrorExceptionBase(message, -128) {}
TovraInternalLogicError::~TovraInternalLogicError() = default;

}  // namespace Exceptions
}  // namespace Util
}  // namespace tovra
