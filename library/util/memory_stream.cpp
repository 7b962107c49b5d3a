#include "util/memory_stream.h"

#include <cstring>

namespace tovra {
namespace Util {

MemoryStreamBuffer::MemoryStreamBuffer(const char* data, unsigned int size) : data_(data), size_(size) {
    init(size);
}

MemoryStreamBuffer::MemoryStreamBuffer(const char* data, unsigned int size, const char* key)
    : data_(data), size_(size) {
    setEncryptionKey(key);
    init(size);
}

MemoryStreamBuffer::~MemoryStreamBuffer() = default;

bool MemoryStreamBuffer::readBuf(long long offset, long long length) {
    if (offset < 0 || length < 0 || length > kWindowCapacity || offset > size_ || length > size_ - offset) {
        return false;
    }
    std::memcpy(windowBuffer, data_ + offset, static_cast<size_t>(length));
    return true;
}

MemoryStream::MemoryStream(const char* data, unsigned int size) : std::istream(nullptr), buffer_(data, size) {
    rdbuf(&buffer_);
}

MemoryStream::MemoryStream(const char* data, unsigned int size, const char* key)
    : std::istream(nullptr), buffer_(data, size, key) {
    rdbuf(&buffer_);
}

MemoryStream::~MemoryStream() = default;

}  // namespace Util
}  // namespace tovra
