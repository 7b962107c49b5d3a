#include "api/model_stream.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "util/encrypted_buffer.h"
#include "util/exceptions.h"
#include "util/user_file_stream.h"

// The default callbacks over the C file functions; positions and sizes are
// 64-bit.
void* tovra_default_callback_fopen_a(const void* fopen_args) {
    const char* path = static_cast<const char*>(fopen_args);
    if (path == nullptr) return nullptr;
    // The directory bit is also part of the block-device type bits: neither
    // is a model file.
    struct stat status {};
    if (stat(path, &status) == 0 && (status.st_mode & S_IFDIR) != 0) return nullptr;
    return std::fopen(path, "rb");
}

#ifdef _WIN32
void* tovra_default_callback_fopen_w(const void* fopen_args) {
    const wchar_t* path = static_cast<const wchar_t*>(fopen_args);
    if (path == nullptr) return nullptr;
    struct _stat64i32 status {};
    if (_wstat64i32(path, &status) == 0 && (status.st_mode & S_IFDIR) != 0) return nullptr;
    return _wfopen(path, L"rb");
}
#else
// No wide paths on this platform.
void* tovra_default_callback_fopen_w(const void* fopen_args) {
    (void)fopen_args;
    return nullptr;
}
#endif

namespace {

// off_t is 32 bits on Win64: positions go through the 64-bit forms there.
int seekFile(FILE* file, int64_t offset, int whence) {
#ifdef _WIN32
    return _fseeki64(file, offset, whence);
#else
    return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

int64_t tellFile(FILE* file) {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return ftello(file);
#endif
}

}  // namespace

int tovra_default_callback_fseek(void* file, long long offset) {
    return seekFile(static_cast<FILE*>(file), offset, SEEK_SET) == 0 ? 0 : -1;
}

long long tovra_default_callback_ftell(void* file) { return tellFile(static_cast<FILE*>(file)); }

// One item of size bytes; a read of nothing reads no item and fails.
int tovra_default_callback_fread(void* buffer, long long size, void* file) {
    if (size <= 0) return -1;
    return std::fread(buffer, static_cast<size_t>(size), 1, static_cast<FILE*>(file)) == 1 ? 0 : -1;
}

long long tovra_default_callback_fsize(void* file) {
    FILE* f = static_cast<FILE*>(file);
    const int64_t position = tellFile(f);
    if (position < 0 || seekFile(f, 0, SEEK_END) != 0) return -1;
    const int64_t size = tellFile(f);
    if (seekFile(f, position, SEEK_SET) != 0) return -1;
    return size;
}

int tovra_default_callback_fclose(void* file) { return std::fclose(static_cast<FILE*>(file)) == 0 ? 0 : -1; }

namespace {

tovra::Util::EncryptedBuffer& encryptedBuffer(std::istream& stream) {
    auto* buffer = dynamic_cast<tovra::Util::EncryptedBuffer*>(stream.rdbuf());
    if (buffer == nullptr) throw tovra::Util::Exceptions::TovraInternalLogicError("Model stream without buffer.");
    return *buffer;
}

}  // namespace

namespace tovra {
namespace capi {

_tovraFileCallback defaultFileCallbacks() {
    return {tovra_default_callback_fopen_a, tovra_default_callback_fseek, tovra_default_callback_ftell,
            tovra_default_callback_fread,   tovra_default_callback_fsize, tovra_default_callback_fclose};
}

#ifdef _WIN32
_tovraFileCallback wideFileCallbacks() {
    _tovraFileCallback callbacks = defaultFileCallbacks();
    callbacks.fopen = tovra_default_callback_fopen_w;
    return callbacks;
}
#else
int refuseWidePath(TOVRANetwork* net, const char* name, const wchar_t* path) {
    return apiEntry(net, name, NoArgs{}, [&]() -> int {
        if (path == nullptr) return -1;
        throw Util::Exceptions::TovraUnimplemented("unimplemented");
    });
}
#endif

bool hasEveryCallback(const _tovraFileCallback& callback) {
    return callback.fopen && callback.fseek && callback.ftell && callback.fread && callback.fsize &&
           callback.fclose;
}

void checkCallbackVersion(int version) {
    if (version != 1) throw Util::Exceptions::TovraInvalidVersion("Invalid user file callback version.");
}

void checkKey(TOVRANetwork* net) {
    if (!net->encryptionKey.empty())
        Util::EncryptedBuffer::checkEncryptionKey(reinterpret_cast<const char*>(net->encryptionKey.data()));
}

void applyKey(TOVRANetwork* net, std::istream& stream) {
    if (!net->encryptionKey.empty())
        encryptedBuffer(stream).setEncryptionKey(reinterpret_cast<const char*>(net->encryptionKey.data()));
}

void noteEncrypted(TOVRANetwork* net, std::istream& stream) {
    if (encryptedBuffer(stream).isEncrypted()) net->protectedModel = true;
}

int sendWholeFile(Util::UserFileInputStream& stream, const void* fopenArgs,
                  const std::function<int(const void*, unsigned)>& send) {
    stream.open(fopenArgs);
    if (stream.fail()) return -2;
    stream.seekg(0, std::ios_base::end);
    const long long end = stream.tellg();
    stream.clear();
    stream.seekg(0, std::ios_base::beg);
    const long long begin = stream.tellg();
    if (end < 0 || begin < 0 || end < begin) throw Util::Exceptions::TovraErrorFileAPI("Cannot read file");
    const unsigned long long size = static_cast<unsigned long long>(end - begin);
    if (size > UINT32_MAX) throw Util::Exceptions::TovraInvalidArgment("The file is 4 GiB or more.");
    std::vector<char> buffer(size);
    stream.read(buffer.data(), static_cast<std::streamsize>(size));
    if (static_cast<unsigned long long>(stream.gcount()) != size)
        throw Util::Exceptions::TovraErrorFileAPI("Cannot read file");
    return send(buffer.data(), static_cast<unsigned>(size));
}

}  // namespace capi
}  // namespace tovra
