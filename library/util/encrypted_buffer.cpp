#include "util/encrypted_buffer.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/crypto/aes_ctr_coder.h"
#include "util/crypto/container_key.h"
#include "util/crypto/krabo_ec.h"
#include "util/crypto/sha256.h"
#include "util/exceptions.h"

namespace tovra {
namespace Util {

namespace {

constexpr long long kBlock = 16;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint32_t bigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

long long roundUpToBlock(long long v) { return (v + kBlock - 1) / kBlock * kBlock; }

// One byte range split off a stream, read and sought on its own; positions
// count from the range's first byte. The bytes are held from the 16-byte
// boundary at or before the range up to the boundary after it; the ones not
// yet plain are decrypted on first use, in the reading thread.
class PartialEncryptedBuffer : public std::streambuf {
public:
    PartialEncryptedBuffer(std::shared_ptr<AesCtrCoder> coder, std::vector<char> bytes, long long start,
                           long long lead, long long length, long long plainCount)
        : coder_(std::move(coder)),
          bytes_(std::move(bytes)),
          start_(start),
          lead_(lead),
          length_(length),
          plainCount_(plainCount) {
        if (!coder_) showRange();
    }

protected:
    int_type underflow() override {
        ensurePlain();
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        ensurePlain();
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
    void ensurePlain() {
        if (!coder_) return;
        const long long size = static_cast<long long>(bytes_.size());
        if (plainCount_ < size) {
            coder_->run(reinterpret_cast<unsigned char*>(bytes_.data()) + plainCount_,
                        static_cast<unsigned long long>(size - plainCount_),
                        static_cast<unsigned long long>(start_ + plainCount_));
            plainCount_ = size;
        }
        coder_.reset();
        showRange();
    }

    void showRange() {
        char* begin = bytes_.data() + lead_;
        setg(begin, begin, begin + length_);
    }

    std::shared_ptr<AesCtrCoder> coder_;
    std::vector<char> bytes_;
    long long start_;       // plain offset of bytes_[0], a multiple of 16
    long long lead_;        // bytes before the range's first byte
    long long length_;
    long long plainCount_;  // leading bytes already plain
};

}  // namespace

EncryptedBuffer::EncryptedBuffer() : coder(AesCtrCoder::create()) {}

EncryptedBuffer::~EncryptedBuffer() {
    coder.reset();
    std::fill(userKey.begin(), userKey.end(), 0);
}

namespace {
// The 64 key bytes of a key text; refused when the text is short or not hex.
std::vector<unsigned char> keyBytes(const char* key) {
    if (key == nullptr || std::strlen(key) < 128) {
        throw Exceptions::TovraBroken("Invalid encrypt key.");
    }
    std::vector<unsigned char> bytes(64);
    for (size_t i = 0; i < 64; ++i) {
        const int high = hexValue(key[2 * i]), low = hexValue(key[2 * i + 1]);
        if (high < 0 || low < 0) {
            std::fill(bytes.begin(), bytes.end(), 0);
            throw Exceptions::TovraBroken("Invalid encrypt key.");
        }
        bytes[i] = static_cast<unsigned char>(16 * high + low);
    }
    return bytes;
}
}  // namespace

void EncryptedBuffer::setEncryptionKey(const char* key) {
    std::vector<unsigned char> bytes = keyBytes(key);
    userKey.swap(bytes);
    std::fill(bytes.begin(), bytes.end(), 0);
}

void EncryptedBuffer::checkEncryptionKey(const char* key) {
    std::vector<unsigned char> bytes = keyBytes(key);
    std::fill(bytes.begin(), bytes.end(), 0);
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
    unsigned char header[kHeaderSize];
    std::memcpy(header, windowBuffer, kHeaderSize);
    if (std::memcmp(header, "TVRE", 4) != 0) {
        return;
    }
    if (header[4] != 2) {
        throw Exceptions::TovraInvalidVersion("Unsupport stream version.");
    }
    unsigned sum = 0;
    for (unsigned char b : header) sum += b;
    if ((sum & 0xff) != 0xff) {
        throw Exceptions::TovraBroken("Checksum error.");
    }
    // The total length is a 32-bit product by format.
    const uint32_t containerSize = bigEndian32(header + 8) * 8u;
    if (static_cast<long long>(containerSize) != totalSize) {
        throw Exceptions::TovraBroken("Stream size error.");
    }
    // The payload is read in whole blocks at block-aligned container
    // offsets, so it must start on a block and every block of it must lie
    // inside the container.
    const long long payloadOffset = static_cast<long long>((header[6] << 8) | header[7]) * 8;
    const long long plainSize = bigEndian32(header + 12);
    if (payloadOffset % kBlock != 0 || payloadOffset + roundUpToBlock(plainSize) > totalSize) {
        throw Exceptions::TovraBroken("Stream size error.");
    }

    // Peer point: the application key when one is set, else the header's.
    const unsigned char* qx = userKey.size() == 64 ? userKey.data() : header + 160;
    const unsigned char* qy = qx + 32;
    // A point off the curve would leak the private scalar through the
    // multiplication; it cannot come from a genuine container either.
    if (!krabo_ec_on_curve(qx, qy, kContainerCurveA, kContainerCurveB, kContainerCurveP, 256)) {
        throw Exceptions::TovraBroken("Invalid code sign.");
    }
    unsigned char secret[64], digest[32], privateKey[32];
    buildContainerPrivateKey(privateKey);
    krabo_ecdh(secret, secret + 32, privateKey, qx, qy, kContainerCurveA, kContainerCurveP, 256);
    std::memset(privateKey, 0, sizeof(privateKey));
    sha256 hash(256);
    hash.addData(secret, sizeof(secret));
    hash.finalize();
    hash.getDigest(digest, sizeof(digest));
    std::memset(secret, 0, sizeof(secret));
    coder->setKey(digest);
    coder->setNonce(digest + 16);
    std::memset(digest, 0, sizeof(digest));

    // The sealed block shares keystream block 0 with the payload.
    unsigned char sealed[16];
    std::memcpy(sealed, header + 224, 16);
    coder->run(sealed, 16, 0);
    const uint32_t codeSign = bigEndian32(sealed + 12);
    header[5] = 0;
    std::memset(header + 224, 0, 16);
    boost::crc_32_type crc;
    crc.process_bytes(header, kHeaderSize);
    if (crc.checksum() != codeSign) {
        throw Exceptions::TovraBroken("Invalid code sign.");
    }

    dataOffset = payloadOffset;
    totalSize = plainSize;
    encrypted = true;
    if (!seekBuf(0)) {
        throw Exceptions::TovraErrorFileAPI("fail seek");
    }
}

bool EncryptedBuffer::seekBuf(long long offset) {
    if (!encrypted) {
        return StreamBuffer::seekBuf(offset);
    }
    if (offset >= totalSize) {
        emptyWindowAtEnd();
        return false;
    }
    if (offset < 0) {
        return false;
    }
    const long long valid = std::min<long long>(kWindowSize, totalSize - offset);
    const long long containerOffset = dataOffset + offset;
    const long long lead = containerOffset % kBlock;
    const long long start = containerOffset - lead;
    const long long length = roundUpToBlock(valid + lead);
    if (!readBuf(start, length)) {
        return false;
    }
    auto* window = reinterpret_cast<unsigned char*>(windowBuffer);
    coder->run(window, static_cast<unsigned long long>(length), static_cast<unsigned long long>(start - dataOffset));
    windowOffset = offset;
    windowLength = static_cast<int>(valid);
    setg(windowBuffer + lead, windowBuffer + lead, windowBuffer + lead + valid);
    return true;
}

void EncryptedBuffer::decrypt(unsigned long long offset, long long length) {
    length = std::max<long long>(0, std::min<long long>(length, kWindowCapacity));
    coder->run(reinterpret_cast<unsigned char*>(windowBuffer), static_cast<unsigned long long>(length), offset);
}

void EncryptedBuffer::checkCrc(unsigned int expected) {
    boost::crc_32_type crc;
    for (long long position = 0; position < totalSize; position += kWindowSize) {
        if (!seekBuf(position)) {
            throw Exceptions::TovraBroken("Invalid stream crc.");
        }
        crc.process_bytes(eback(), static_cast<size_t>(std::min<long long>(kWindowSize, totalSize - position)));
    }
    if (crc.checksum() != expected) {
        throw Exceptions::TovraBroken("Invalid stream crc.");
    }
}

std::shared_ptr<std::streambuf> EncryptedBuffer::spawn(long long length) {
    if (length < 0) {
        length = 0;
    }
    const long long position = windowOffset + (eback() ? gptr() - eback() : 0);
    if (!encrypted) {
        return spawnPlain(position, length);
    }
    // Past the end of the presented stream lie padding or other bytes of
    // the container, never data of the range.
    if (position > totalSize || length > totalSize - position) {
        throw Exceptions::TovraErrorFileAPI("Cannot read file");
    }
    const long long start = position / kBlock * kBlock;
    const long long end = roundUpToBlock(position + length);
    std::vector<char> bytes(static_cast<size_t>(end - start));

    // The window holds plain bytes in whole blocks from the block of its
    // first byte to the block boundary after its last one.
    long long plainCount = 0;
    if (windowLength > 0 && eback() != nullptr && end > start) {
        const long long lead = eback() - windowBuffer;
        const long long windowStart = windowOffset - lead;
        const long long windowEnd = windowStart + roundUpToBlock(lead + windowLength);
        if (start >= windowStart && start < windowEnd) {
            plainCount = std::min<long long>(end - start, windowEnd - start);
            std::memcpy(bytes.data(), windowBuffer + (start - windowStart), static_cast<size_t>(plainCount));
        }
    }
    if (plainCount < end - start) {
        readThroughWindow(bytes.data() + plainCount, dataOffset + start + plainCount, end - start - plainCount);
    }
    return std::make_shared<PartialEncryptedBuffer>(coder, std::move(bytes), start, position - start, length,
                                                    plainCount);
}

void EncryptedBuffer::readThroughWindow(char* out, long long sourceOffset, long long count) {
    // The window no longer holds what its get area says: leave it empty.
    windowLength = 0;
    setg(windowBuffer, windowBuffer, windowBuffer);
    for (long long done = 0; done < count;) {
        const long long piece = std::min<long long>(kWindowSize, count - done);
        if (!readBuf(sourceOffset + done, piece)) {
            throw Exceptions::TovraErrorFileAPI("Cannot read file");
        }
        std::memcpy(out + done, windowBuffer, static_cast<size_t>(piece));
        done += piece;
    }
}

std::shared_ptr<std::streambuf> EncryptedBuffer::spawnPlain(long long position, long long length) {
    std::vector<char> bytes(static_cast<size_t>(length));
    const long long inWindow = eback() ? std::min<long long>(length, egptr() - gptr()) : 0;
    if (inWindow > 0) {
        std::memcpy(bytes.data(), gptr(), static_cast<size_t>(inWindow));
    }
    if (inWindow < length) {
        readThroughWindow(bytes.data() + inWindow, position + inWindow, length - inWindow);
    }
    return std::make_shared<PartialEncryptedBuffer>(nullptr, std::move(bytes), 0, 0, length, length);
}

}  // namespace Util
}  // namespace tovra
