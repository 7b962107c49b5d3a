// The stream buffer under every model and weight stream. Plain data passes
// through unchanged; recognising and opening encrypted model containers
// belongs here as well.
#pragma once

#include <memory>
#include <streambuf>
#include <vector>

#include "util/stream_buffer.h"

namespace tovra {
namespace Util {

class EncryptedBuffer : public StreamBuffer {
public:
    EncryptedBuffer();
    ~EncryptedBuffer() override;

    // The application's key: the 64 bytes of the first 128 hexadecimal
    // digits. Must precede init.
    void setEncryptionKey(const char* key);

    bool seekBuf(long long offset) override;
    void init(long long size) override;

    // An independent read-only buffer over the length bytes that follow the
    // current position. When it had to read beyond the loaded window, this
    // buffer is left with an empty window and must be sought before reuse.
    std::shared_ptr<std::streambuf> spawn(long long length);

    // True once init has recognised an encrypted model container.
    bool isEncrypted() const { return encrypted; }

protected:
    static constexpr int kHeaderSize = 240;

    void checkIsEncrypted();

    std::vector<unsigned char> userKey;
    bool encrypted = false;
};

}  // namespace Util
}  // namespace tovra
