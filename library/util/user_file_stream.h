// Seekable input stream over a file that the application reaches through
// its own callbacks.
#pragma once

#include <istream>

#include "api/tovra.h"
#include "util/encrypted_buffer.h"

namespace tovra {
namespace Util {

class UserFileInputStreamBuffer : public EncryptedBuffer {
public:
    explicit UserFileInputStreamBuffer(_tovraFileCallback callbacks);
    ~UserFileInputStreamBuffer() override;

    // Opens the file and loads window 0. False when a file is already open
    // or the open or size callback fails.
    bool open(const void* arg);
    void close();

    // Asks tell first and seeks only when the file is elsewhere.
    bool readBuf(long long offset, long long length) override;

private:
    void* (*fopen_)(const void*);
    int (*fseek_)(void*, long long);
    long long (*ftell_)(void*);
    int (*fread_)(void*, long long, void*);
    long long (*fsize_)(void*);
    int (*fclose_)(void*);
    void* handle_ = nullptr;
};

class UserFileInputStream : public std::istream {
public:
    explicit UserFileInputStream(_tovraFileCallback callbacks);
    ~UserFileInputStream() override;

    // Failures of the open or size callback set failbit.
    void open(const void* arg);

private:
    UserFileInputStreamBuffer buffer_;
};

}  // namespace Util
}  // namespace tovra
