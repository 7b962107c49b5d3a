// The network description: from a file, memory or the application's file
// callbacks, decrypted when it is an encrypted container; and the key.
#include <cstring>
#include <memory>

#include "api/entry_protocol.h"
#include "api/model_stream.h"
#include "api/remote_call.h"
#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "util/exceptions.h"
#include "util/memory_stream.h"
#include "util/model/proto_text_reader.h"
#include "util/tarvik_logger.h"
#include "util/user_file_stream.h"

namespace {

using tovra::Util::ProtoTextReader;
using namespace tovra::capi;

// Parses the opened stream and makes the builder the handle's, deleting an
// earlier builder and graph; on failure the handle keeps what it had.
void installDescription(TOVRANetwork* net, std::shared_ptr<std::istream> stream) {
    // Has to come first, while the stream is still here: the parser takes it over on the next
    // line.
    noteEncrypted(net, *stream);
    std::unique_ptr<tovra::Util::PTree::IPTree> tree = ProtoTextReader::readPrototxt(std::move(stream));
    // Parsing and building both finish in locals before the handle is touched, which is how a
    // throw from either leaves the earlier builder and graph in place.
    std::unique_ptr<tovra::core::GraphBuilder, tovra::GraphBuilderDelete> builder(
        new tovra::core::GraphBuilder(*tree));
    net->builder = std::move(builder);
    // A graph of the earlier description must not stay beside the new builder: the queries that
    // serve both stages throw when they find the two together.
    net->graph.reset();
}

}  // namespace

extern "C" {

TOVRA_API int tovraSetEncryptionKey(TOVRANetwork* net, const char* key) {
    if (net == nullptr) return -1;
    return guarded(nullptr, [&] {
        // The key itself never reaches the log; the detail of an earlier
        // failure stays readable.
        beginEntry(net, "tovraSetEncryptionKey", [&](std::ostream& os) { os << "key: " << (key ? "***" : "null"); },
                   false);
        if (key == nullptr) return -1;
        const size_t length = std::strlen(key);
        // Replaces an earlier key and keeps the terminator, so the bytes can be handed on as a C
        // string: a key of 3 characters is stored as 4 bytes.
        net->encryptionKey.assign(key, key + length + 1);
        return 0;
    });
}

TOVRA_API int tovraOpenStreamEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                int callback_version) {
    return apiEntry(net, "tovraOpenStreamEx", callbackArgs(fopen_args, callback_version), [&] {
        // The callbacks and their version are checked before the remote branch, since sending the
        // file to a remote network reads through them as well.
        if (!hasEveryCallback(callback)) return -1;
        checkCallbackVersion(callback_version);
        auto stream = std::make_shared<tovra::Util::UserFileInputStream>(callback);
        // For a remote network the file is read here and sent as a block; it is neither parsed nor
        // given the key on this side.
        if (auto remote = remoteOf(net)) {
            return sendWholeFile(*stream, fopen_args,
                                 [&](const void* buffer, unsigned size) { return remote->openStream(buffer, size); });
        }
        // The key is set on the stream before it is opened. A failed open returns -2 ahead of
        // installDescription, so the handle keeps its current description.
        applyKey(net, *stream);
        stream->open(fopen_args);
        if (stream->fail()) return -2;
        installDescription(net, std::move(stream));
        return 0;
    });
}

TOVRA_API int tovraOpenStreamFileEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                    int callback_version) {
    return tovraOpenStreamEx(net, fopen_args, callback, callback_version);
}

TOVRA_API int tovraOpenStreamFileA(TOVRANetwork* net, const char* path) {
    return apiEntry(net, "tovraOpenStreamFileA", [&](std::ostream& os) { os << "path:" << str(path); }, [&] {
        if (path == nullptr) return -1;
        // The path travels as fopen_args, which the default callbacks receive when the stream is
        // opened. Key, remote and parsing steps are thus those of tovraOpenStreamEx.
        return tovraOpenStreamEx(net, path, defaultFileCallbacks(), 1);
    });
}

#ifdef _WIN32
TOVRA_API int tovraOpenStreamFileW(TOVRANetwork* net, const wchar_t* path) {
    return apiEntry(net, "tovraOpenStreamFileW", NoArgs{}, [&] {
        if (path == nullptr) return -1;
        return tovraOpenStreamEx(net, path, wideFileCallbacks(), 1);
    });
}
#else
// Wide paths are served on Windows only; elsewhere the function exists so that the exported names
// stay the same, and it refuses.
TOVRA_API int tovraOpenStreamFileW(TOVRANetwork* net, const wchar_t* path) {
    return refuseWidePath(net, "tovraOpenStreamFileW", path);
}
#endif

TOVRA_API int tovraOpenStreamMem(TOVRANetwork* net, const void* buf, unsigned int buf_size) {
    auto args = [&](std::ostream& os) { os << "buf:" << ptr(buf) << " buf_size:" << buf_size; };
    return apiEntry(net, "tovraOpenStreamMem", args, [&] {
        if (buf == nullptr) return -1;
        // The bytes go to the remote module as they are; the key check and the test for an empty
        // buffer apply to local networks.
        if (auto remote = remoteOf(net)) return remote->openStream(buf, buf_size);
        checkKey(net);
        // The memory stream cannot even be set up over nothing.
        if (buf_size == 0) throw tovra::Util::Exceptions::TovraBroken("The empty file was passed.");
        const char* data = static_cast<const char*>(buf);
        // A stored key selects the constructor that takes it; without one the buffer is read as
        // given.
        std::shared_ptr<std::istream> stream =
            net->encryptionKey.empty()
                ? std::make_shared<tovra::Util::MemoryStream>(data, buf_size)
                : std::make_shared<tovra::Util::MemoryStream>(
                      data, buf_size, reinterpret_cast<const char*>(net->encryptionKey.data()));
        installDescription(net, std::move(stream));
        return 0;
    });
}

}  // extern "C"
