#include "util/stream_buffer.h"

#include "util/exceptions.h"

namespace tovra {
namespace Util {

StreamBuffer::StreamBuffer() = default;

StreamBuffer::~StreamBuffer() = default;

void StreamBuffer::emptyWindowAtEnd() {
    windowOffset = totalSize;
    windowLength = 0;
    setg(windowBuffer, windowBuffer, windowBuffer);
}

bool StreamBuffer::seekBuf(long long offset) {
    if (offset >= totalSize) {
        emptyWindowAtEnd();
        return false;
    }
    const long long length = offset + kWindowSize < totalSize ? kWindowSize : totalSize - offset;
    if (!readBuf(offset, length)) {
        return false;
    }
    windowOffset = offset;
    windowLength = static_cast<int>(length);
    setg(windowBuffer, windowBuffer, windowBuffer + length);
    return true;
}

void StreamBuffer::init(long long size) {
    totalSize = size;
    windowOffset = 0;
    if (!seekBuf(0)) {
        throw Exceptions::TovraErrorFileAPI("fail seek");
    }
}

bool StreamBuffer::nextBuf() { return seekBuf(windowOffset + kWindowSize); }

StreamBuffer::int_type StreamBuffer::underflow() {
    if (eback() == nullptr) {
        return traits_type::eof();
    }
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (windowOffset + (gptr() - eback()) >= totalSize) {
        return traits_type::eof();
    }
    // Windows are whole except the last, so the next one starts here.
    if (!nextBuf()) {
        return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
}

StreamBuffer::pos_type StreamBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) {
        return pos_type(off_type(-1));
    }
    long long base = 0;
    if (dir == std::ios_base::cur) {
        base = windowOffset + (eback() ? gptr() - eback() : 0);
    } else if (dir == std::ios_base::end) {
        base = totalSize;
    }
    // A target beyond the range of positions is past the end anyway.
    long long target = 0;
    if (__builtin_add_overflow(static_cast<long long>(off), base, &target)) {
        return pos_type(off_type(-1));
    }
    if (target == totalSize) {
        emptyWindowAtEnd();
        return pos_type(totalSize);
    }
    if (target < 0) {
        target = 0;
    }
    if (target >= windowOffset && target < windowOffset + windowLength) {
        setg(eback(), eback() + (target - windowOffset), egptr());
        return pos_type(target);
    }
    return seekBuf(target) ? pos_type(target) : pos_type(off_type(-1));
}

StreamBuffer::pos_type StreamBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace Util
}  // namespace tovra
