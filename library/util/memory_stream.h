// Seekable input stream over memory that the caller keeps alive.
#pragma once

#include <istream>

#include "util/encrypted_buffer.h"

namespace tovra {
namespace Util {

class MemoryStreamBuffer : public EncryptedBuffer {
public:
    MemoryStreamBuffer(const char* data, unsigned int size);
    // Opens an encrypted container in the memory with the given key.
    MemoryStreamBuffer(const char* data, unsigned int size, const char* key);
    ~MemoryStreamBuffer() override;

    bool readBuf(long long offset, long long length) override;

private:
    const char* data_;
    unsigned int size_;
};

class MemoryStream : public std::istream {
public:
    MemoryStream(const char* data, unsigned int size);
    MemoryStream(const char* data, unsigned int size, const char* key);
    ~MemoryStream() override;

private:
    MemoryStreamBuffer buffer_;
};

}  // namespace Util
}  // namespace tovra
