// The stream buffer under every model and weight stream. A stream that starts
// with a valid encrypted model container ("TVRE") presents the container's
// decrypted payload as its whole content, with random access; any other
// stream passes through unchanged.
#pragma once

#include <memory>
#include <streambuf>
#include <vector>

#include "util/stream_buffer.h"

namespace tovra {

class AesCtrCoder;

namespace Util {

class EncryptedBuffer : public StreamBuffer {
public:
    EncryptedBuffer();
    ~EncryptedBuffer() override;

    // The application's key: the 64 bytes of the first 128 hexadecimal
    // digits (either case), taken as the peer point of the key agreement.
    // Must precede init.
    void setEncryptionKey(const char* key);
    // The check setEncryptionKey makes, without a buffer to give the key to.
    static void checkEncryptionKey(const char* key);

    bool seekBuf(long long offset) override;
    void init(long long size) override;

    // An independent read-only buffer over the length bytes that follow the
    // current position; it decrypts them in the thread that first reads it.
    // When it had to read beyond the loaded window, this buffer is left with
    // an empty window and must be sought before reuse. Call it under the lock
    // that guards this buffer.
    std::shared_ptr<std::streambuf> spawn(long long length);

    // Runs the coder in place over the first length window bytes as the
    // payload bytes at offset.
    void decrypt(unsigned long long offset, long long length);
    // Compares the CRC-32 of the whole presented stream with expected
    // ("Invalid stream crc."); leaves the window at the last piece.
    void checkCrc(unsigned int expected);

    // True once init has recognised an encrypted model container.
    bool isEncrypted() const { return encrypted; }

protected:
    static constexpr int kHeaderSize = 240;

    void checkIsEncrypted();

    std::vector<unsigned char> userKey;
    std::shared_ptr<AesCtrCoder> coder;
    bool encrypted = false;

private:
    std::shared_ptr<std::streambuf> spawnPlain(long long position, long long length);
    // Copies count source bytes at sourceOffset, read raw in window-sized
    // pieces through the window, which is left empty.
    void readThroughWindow(char* out, long long sourceOffset, long long count);
};

}  // namespace Util
}  // namespace tovra
