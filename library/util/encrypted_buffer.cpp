#include "util/encrypted_buffer.h"

#include <algorithm>
#include <cstring>

#include "util/exceptions.h"

namespace tovra {
namespace Util {

namespace {

unsigned hexValue(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return 0;
}

// One byte range split off a stream, read and sought on its own; positions
// count from the range's first byte.
class PartialEncryptedBuffer : public std::streambuf {
public:
    explicit PartialEncryptedBuffer(std::vector<char> bytes) : bytes_(std::move(bytes)) {
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

protected:
    int_type underflow() override {
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = gptr() - eback();
        } else if (dir == std::ios_base::end) {
            base = egptr() - eback();
        }
        const off_type target = base + off;
        // Reads stay inside the range.
        if (target < 0 || target > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::vector<char> bytes_;
};

}  // namespace

EncryptedBuffer::EncryptedBuffer() = default;

EncryptedBuffer::~EncryptedBuffer() = default;

void EncryptedBuffer::setEncryptionKey(const char* key) {
    userKey.assign(64, 0);
    if (key == nullptr || std::strlen(key) < 128) {
        throw Exceptions::TovraBroken("Invalid encrypt key.");
    }
    for (size_t i = 0; i < 64; ++i) {
        userKey[i] = static_cast<unsigned char>(16 * hexValue(key[2 * i]) + hexValue(key[2 * i + 1]));
    }
}

void EncryptedBuffer::init(long long size) {
    StreamBuffer::init(size);
    checkIsEncrypted();
}

void EncryptedBuffer::checkIsEncrypted() {
    if (totalSize < kHeaderSize) {
        return;
    }
    // The look reads the header through the window again; for a plain
    // stream the window keeps the same bytes.
    if (!readBuf(0, kHeaderSize)) {
        throw Exceptions::TovraErrorFileAPI("fail seek");
    }
    if (std::memcmp(windowBuffer, "TVRE", 4) != 0) {
        return;
    }
    // Opening a container is not built yet: it stays a plain stream.
}

bool EncryptedBuffer::seekBuf(long long offset) { return StreamBuffer::seekBuf(offset); }

std::shared_ptr<std::streambuf> EncryptedBuffer::spawn(long long length) {
    if (length < 0) {
        length = 0;
    }
    std::vector<char> bytes(static_cast<size_t>(length));
    const long long position = windowOffset + (eback() ? gptr() - eback() : 0);
    const long long inWindow = eback() ? std::min<long long>(length, egptr() - gptr()) : 0;
    if (inWindow > 0) {
        std::memcpy(bytes.data(), gptr(), static_cast<size_t>(inWindow));
    }
    if (inWindow < length) {
        // The rest comes through the window, which no longer holds what
        // the get area says.
        windowLength = 0;
        setg(windowBuffer, windowBuffer, windowBuffer);
        for (long long done = inWindow; done < length;) {
            const long long piece = std::min<long long>(kWindowSize, length - done);
            if (!readBuf(dataOffset + position + done, piece)) {
                throw Exceptions::TovraErrorFileAPI("Cannot read file");
            }
            std::memcpy(bytes.data() + done, windowBuffer, static_cast<size_t>(piece));
            done += piece;
        }
    }
    return std::make_shared<PartialEncryptedBuffer>(std::move(bytes));
}

}  // namespace Util
}  // namespace tovra
