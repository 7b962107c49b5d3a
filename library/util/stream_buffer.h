// A read-only, seekable stream buffer over a source of known length, read
// one window of at most 64 KiB at a time through readBuf.
#pragma once

#include <ios>
#include <streambuf>

namespace tovra {
namespace Util {

class StreamBuffer : public std::streambuf {
public:
    static constexpr int kWindowSize = 65536;
    // Room for whole 16-byte cipher blocks around a window.
    static constexpr int kWindowCapacity = kWindowSize + 16;

    StreamBuffer();
    ~StreamBuffer() override;

    // Loads the window that begins at a logical offset; false when none was.
    virtual bool seekBuf(long long offset);
    // Copies length bytes of the source at offset into the window buffer's
    // first bytes. length is at most kWindowCapacity.
    virtual bool readBuf(long long offset, long long length) = 0;
    // Sets the total size and loads window 0 ("fail seek" when it cannot).
    virtual void init(long long size);

    bool nextBuf();

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

    // Leaves the window empty at the end of the stream.
    void emptyWindowAtEnd();

    long long dataOffset = 0;  // source offset of the logical stream's first byte
    long long totalSize = 0;
    long long windowOffset = 0;
    int windowLength = 0;
    char windowBuffer[kWindowCapacity];
};

}  // namespace Util
}  // namespace tovra
