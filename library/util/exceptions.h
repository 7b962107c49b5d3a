// The one error type of every tovra library: a small tree of classes, each
// standing for one public status code.
#pragma once

#include <stdexcept>
#include <string>

// Back-end modules throw these classes through the accelerator interface and
// the core catches them by class, so their type information must be one and
// the same in every library: default visibility. A library that only raises
// them for its own C boundary (the audio library) keeps its copy hidden.
// On Windows type information is compared by name across DLLs.
#if defined(_WIN32)
#define TOVRA_EXCEPTION_API
#elif defined(TOVRA_HIDE_EXCEPTIONS)
#define TOVRA_EXCEPTION_API __attribute__((visibility("hidden")))
#else
#define TOVRA_EXCEPTION_API __attribute__((visibility("default")))
#endif

namespace tovra {
namespace Util {
namespace Exceptions {

class TOVRA_EXCEPTION_API TovraException {
public:
    TovraException(std::string message, int code);
    TovraException(const TovraException& other);
    virtual ~TovraException();

    virtual int errorCode() const;
    // Valid until the next call on the same object.
    virtual const char* errorDetail() const;
    virtual const char* stackTrace() const;
    virtual const std::string& getLayerInfo() const;
    // The first call decides the layer for the life of the object.
    virtual void setLayerInfo(const std::string& name, const std::string& type);

private:
    std::string layerInfo_;
    std::string message_;
    int code_;
    mutable std::string detail_;
};

class TOVRA_EXCEPTION_API TovraInvalidArgmentExceptionBase : public std::invalid_argument, public TovraException {
public:
    TovraInvalidArgmentExceptionBase(const std::string& message, int code);
    ~TovraInvalidArgmentExceptionBase() override;
    const char* what() const noexcept override;
};

class TOVRA_EXCEPTION_API TovraRuntimeErrorExceptionBase : public std::runtime_error, public TovraException {
public:
    TovraRuntimeErrorExceptionBase(const std::string& message, int code);
    ~TovraRuntimeErrorExceptionBase() override;
    const char* what() const noexcept override;
};

class TOVRA_EXCEPTION_API TovraLogicErrorExceptionBase : public std::logic_error, public TovraException {
public:
    TovraLogicErrorExceptionBase(const std::string& message, int code);
    ~TovraLogicErrorExceptionBase() override;
    const char* what() const noexcept override;
};

#define TOVRA_DECLARE_EXCEPTION(Name, Base)                   \
    class TOVRA_EXCEPTION_API Name : public Base {            \
    public:                                                   \
        explicit Name(const char* message);                   \
        ~Name() override;                                     \
    };

TOVRA_DECLARE_EXCEPTION(TovraInvalidArgment, TovraInvalidArgmentExceptionBase)        // -1
TOVRA_DECLARE_EXCEPTION(TovraErrorFileAPI, TovraRuntimeErrorExceptionBase)            // -2
TOVRA_DECLARE_EXCEPTION(TovraBroken, TovraInvalidArgmentExceptionBase)                // -4
TOVRA_DECLARE_EXCEPTION(TovraMemoryInsufficient, TovraRuntimeErrorExceptionBase)      // -5
TOVRA_DECLARE_EXCEPTION(TovraInvalidState, TovraRuntimeErrorExceptionBase)            // -7
TOVRA_DECLARE_EXCEPTION(TovraUnsupportLayer, TovraRuntimeErrorExceptionBase)          // -9
TOVRA_DECLARE_EXCEPTION(TovraLayerInitializeFailed, TovraRuntimeErrorExceptionBase)   // -10
TOVRA_DECLARE_EXCEPTION(TovraNotFound, TovraRuntimeErrorExceptionBase)                // -12
TOVRA_DECLARE_EXCEPTION(TovraUnimplemented, TovraRuntimeErrorExceptionBase)           // -15
TOVRA_DECLARE_EXCEPTION(TovraDataRemoved, TovraRuntimeErrorExceptionBase)             // -19
TOVRA_DECLARE_EXCEPTION(TovraDataHidden, TovraRuntimeErrorExceptionBase)              // -19
TOVRA_DECLARE_EXCEPTION(TovraUnsupportOperation, TovraLogicErrorExceptionBase)        // -128
TOVRA_DECLARE_EXCEPTION(TovraInternalInitializeFailed, TovraRuntimeErrorExceptionBase) // -128

#undef TOVRA_DECLARE_EXCEPTION

// Message: "TVORA UNKNOWN VERSION:" followed by the version.
class TOVRA_EXCEPTION_API TovraInvalidVersion : public TovraInvalidArgmentExceptionBase {
public:
    explicit TovraInvalidVersion(const std::string& version);
    ~TovraInvalidVersion() override;
};

// Code -10 with the layer recorded at once.
class TOVRA_EXCEPTION_API TovraInvalidLayer : public TovraRuntimeErrorExceptionBase {
public:
    TovraInvalidLayer(const std::string& name, const std::string& type, const std::string& message);
    // Without layer information (checks made outside any one layer).
    explicit TovraInvalidLayer(const std::string& message);
    ~TovraInvalidLayer() override;
};

class TOVRA_EXCEPTION_API TovraDnnError : public TovraRuntimeErrorExceptionBase {
public:
    explicit TovraDnnError(const std::string& message);
    ~TovraDnnError() override;

protected:
    TovraDnnError(const std::string& message, int code);
};

// A TovraDnnError by class that carries -13. Message: message + " DNN Layer:" + type.
class TOVRA_EXCEPTION_API TovraUnsupportDnnLayer : public TovraDnnError {
public:
    TovraUnsupportDnnLayer(const std::string& type, const std::string& message);
    ~TovraUnsupportDnnLayer() override;
};

class TOVRA_EXCEPTION_API TovraUnsettledShape : public TovraRuntimeErrorExceptionBase {
public:
    TovraUnsettledShape();
    explicit TovraUnsettledShape(const char* message);
    ~TovraUnsettledShape() override;
};

class TOVRA_EXCEPTION_API TovraInternalLogicError : public TovraLogicErrorExceptionBase {
public:
    explicit TovraInternalLogicError(const char* message);
    explicit TovraInternalLogicError(const std::string& message);
    ~TovraInternalLogicError() override;
};

}  // namespace Exceptions
}  // namespace Util
}  // namespace tovra
