#include "util/user_file_stream.h"

namespace tovra {
namespace Util {

UserFileInputStreamBuffer::UserFileInputStreamBuffer(_tovraFileCallback cb)
    : fopen_(cb.fopen), fseek_(cb.fseek), ftell_(cb.ftell), fread_(cb.fread), fsize_(cb.fsize), fclose_(cb.fclose) {}

UserFileInputStreamBuffer::~UserFileInputStreamBuffer() { close(); }

bool UserFileInputStreamBuffer::open(const void* arg) {
    if (handle_ != nullptr) {
        return false;
    }
    handle_ = fopen_(arg);
    if (handle_ == nullptr) {
        return false;
    }
    // A failed size query keeps the handle until close.
    const long long size = fsize_(handle_);
    if (size < 0) {
        return false;
    }
    init(size);
    return true;
}

void UserFileInputStreamBuffer::close() {
    if (handle_ != nullptr) {
        fclose_(handle_);
        handle_ = nullptr;
    }
}

bool UserFileInputStreamBuffer::readBuf(long long offset, long long length) {
    if (handle_ == nullptr || length < 0 || length > kWindowCapacity) {
        return false;
    }
    const long long position = ftell_(handle_);
    if (position == -1) {
        return false;
    }
    if (position != offset && fseek_(handle_, offset) != 0) {
        return false;
    }
    return fread_(windowBuffer, length, handle_) == 0;
}

UserFileInputStream::UserFileInputStream(_tovraFileCallback callbacks)
    : std::istream(nullptr), buffer_(callbacks) {
    rdbuf(&buffer_);
}

UserFileInputStream::~UserFileInputStream() = default;

void UserFileInputStream::open(const void* arg) {
    if (buffer_.open(arg)) {
        clear();
    } else {
        setstate(std::ios_base::failbit);
    }
}

}  // namespace Util
}  // namespace tovra
