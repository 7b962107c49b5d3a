// Weights from a file, memory or the application's file callbacks; the
// graph build; the packed-weight cache name and the cache directory.
#include <sys/stat.h>

#ifdef _WIN32
#include <locale.h>

#include "platform/windows/wide_path.h"
#endif

#include <climits>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/cache_path.h"
#include "api/entry_protocol.h"
#include "api/model_stream.h"
#include "api/remote_call.h"
#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "util/blob_data_source.h"
#include "util/crypto/sha1.h"
#include "util/exceptions.h"
#include "util/filesystem.h"
#include "util/memory_mapped_file.h"
#include "util/memory_stream.h"
#include "util/model/caffe_net.h"
#include "util/model/proto_text_reader.h"
#include "util/module/module_helper.h"
#include "util/user_file_stream.h"
#include "util/utf8.h"

namespace tovra {
namespace global {

namespace {
std::mutex cachePathMutex;
std::optional<filesystem::path> CachePath;
}  // namespace

std::optional<filesystem::path> cachePath() {
    std::lock_guard<std::mutex> lock(cachePathMutex);
    return CachePath;
}

void setCachePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(cachePathMutex);
    // An empty text names no directory; "" / name would be the root.
    if (path.empty())
        CachePath.reset();
    else
        CachePath = filesystem::path(path);
}

}  // namespace global
}  // namespace tovra

namespace {

using tovra::Util::BlobDataSource;
using tovra::Util::ProtoTextReader;
using tovra::Util::Exceptions::TovraInvalidState;
using namespace tovra::capi;

using BuilderPtr = std::unique_ptr<tovra::core::GraphBuilder, tovra::GraphBuilderDelete>;

// The digest text of the packed-weight cache name: SHA-1 over every byte of
// the weight data followed by its size as 8 bytes, least significant first,
// so that weights differing anywhere get caches of their own. Each result
// word is lower-case hexadecimal, right-aligned in 8 characters with spaces.
std::string cacheDigestText(const BlobDataSource& source) {
    tovra::Sha1 sha;
    const uint64_t size = source.getSize();
    if (source.hasBuffer()) {
        sha.add(source.getBuffer(), size);
    } else {
        std::unique_ptr<tovra::Util::StreamContext> context = source.getStream();
        std::istream& stream = *context->get();
        stream.seekg(0, std::ios_base::beg);
        std::vector<char> chunk(1 << 20);
        for (uint64_t done = 0; done < size;) {
            const uint64_t take = std::min<uint64_t>(chunk.size(), size - done);
            stream.read(chunk.data(), static_cast<std::streamsize>(take));
            if (static_cast<uint64_t>(stream.gcount()) != take)
                throw tovra::Util::Exceptions::TovraErrorFileAPI("Cannot read file");
            sha.add(chunk.data(), take);
            done += take;
        }
    }
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    sha.add(sizeBytes, sizeof sizeBytes);
    std::ostringstream text;
    text << std::hex;
    for (uint32_t word : sha.finish()) text << std::setw(8) << std::setfill(' ') << word;
    return text.str();
}

// Reads the model or weights from the stream into a builder, builds the
// graph and installs it. A new builder and the graph live in locals until the
// build succeeded, so a failure leaves the handle as it was (a builder of an
// opened description keeps the weights given to it).
void openBlobDataSource(TOVRANetwork* net, std::istream& stream, std::shared_ptr<BlobDataSource> source) {
    const std::optional<tovra::filesystem::path> cacheDir = tovra::global::cachePath();
    if (net->mmapWeights && !cacheDir) throw TovraInvalidState("cannnot mmap with temporaryCachePath");

    BuilderPtr created;
    std::unique_ptr<tovra::Util::PTree::IPTree> model;
    tovra::Util::noteOpenStep("file read");
    if (!net->builder) {
        model = ProtoTextReader::readOnnx(stream, source);
        tovra::Util::noteOpenStep("parse");
        created.reset(new tovra::core::GraphBuilder(*model));
        tovra::Util::noteOpenStep("layer builders");
    }
    tovra::core::GraphBuilder& builder = created ? *created : *net->builder;
    if (builder.isOnnx()) {
        if (!model) model = ProtoTextReader::readOnnx(stream, nullptr);
        builder.loadWeights(std::move(model), source);
    } else {
        builder.loadWeights(ProtoTextReader::readCaffeModel(stream), source);
    }
    tovra::Util::noteOpenStep("weight records");

    if (cacheDir && net->mmapWeights) {
        const std::string name = cacheDigestText(*source) + ".tpkb";
        if (!net->graphParameter) net->graphParameter = tovra::core::GraphParameter::create();
        net->graphParameter->packFilePath = (*cacheDir / name).string();
    }

    std::unique_ptr<tovra::core::Graph> graph = builder.build(net->instance, net->graphParameter);
    net->graph.reset(graph.release());
    net->builder.reset();
    tovra::Util::noteOpenStep("builder released");
}

#ifdef _WIN32
// The caller's path: wide, or narrow text of the ANSI code page widened.
using ModelPath = const std::wstring*;

// The named file's absolute path (UTF-8, as paths inside the core are) and
// its size; false when either cannot be had or the path names a folder.
bool namedFile(ModelPath path, std::string& absolute, int64_t& size) {
    wchar_t* full = _wfullpath(nullptr, path->c_str(), 0);
    if (full == nullptr) return false;
    const std::wstring wide(full);
    std::free(full);
    struct _stat64 status {};
    if (_wstat64(wide.c_str(), &status) != 0 || (status.st_mode & S_IFDIR) != 0) return false;
    absolute = tovra::platform::windows::narrow(wide);
    size = status.st_size;
    return true;
}
#else
using ModelPath = const char*;

// The path resolved to an absolute one with symbolic links followed, and the
// file's size; false when either cannot be had or the path names a folder.
bool namedFile(ModelPath path, std::string& absolute, int64_t& size) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return false;
    struct stat status {};
    if (stat(resolved, &status) != 0 || S_ISDIR(status.st_mode)) return false;
    absolute = resolved;
    size = status.st_size;
    return true;
}
#endif

// The body shared by the file and callback openers. modelPath is the file's
// path when the caller named one.
int openWeightUserFileInputStream(TOVRANetwork* net, tovra::Util::UserFileInputStream& stream,
                                  const void* fopenArgs, ModelPath modelPath) {
    if (auto remote = remoteOf(net)) {
        return sendWholeFile(stream, fopenArgs,
                             [&](const void* buffer, unsigned size) { return remote->openWeight(buffer, size); });
    }
    // The key comes first. Then the named file: a stream cannot be opened
    // over an empty file, which is a broken model rather than a file error.
    // A folder is refused before its size is looked at (0 on Windows), as
    // the open callback refuses it.
    applyKey(net, stream);
    std::string absolute;
    if (modelPath != nullptr) {
        int64_t size = 0;
        if (!namedFile(modelPath, absolute, size)) return -2;
        if (size == 0) return -4;
    }
    stream.open(fopenArgs);
    if (stream.fail()) return -2;
    noteEncrypted(net, stream);

    std::shared_ptr<BlobDataSource> source;
    if (modelPath != nullptr) {
        if (net->protectedModel || !tovra::Util::MemoryMappedFile::isMemoryMappedFileAvailable()) {
            source = BlobDataSource::create(stream, tovra::filesystem::path(absolute));
        } else {
            source = BlobDataSource::create(tovra::Util::MemoryMappedFile(absolute), net->mmapWeights,
                                            tovra::filesystem::path(absolute));
        }
    } else {
        source = BlobDataSource::create(stream, std::nullopt);
    }
    openBlobDataSource(net, stream, std::move(source));
    return 0;
}

#ifndef _WIN32
// UTF-8 of a wide text of code points; -128 for one that is no code point.
std::string toUtf8(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) {
        const uint32_t c = static_cast<uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw tovra::Util::Exceptions::TovraInternalLogicError("Cannot convert the path to UTF-8.");
        tovra::Util::appendUtf8(out, c);
    }
    return out;
}
#endif

#ifdef _WIN32
// The registry keeps the wide path; CachePath holds UTF-8 like every path of
// the core. Each setter converts before it hands the path on, so that a path
// that does not convert reaches neither.
int setTemporaryCachePath(const std::wstring& path) {
    const std::string corePath = tovra::platform::windows::narrow(path);
    tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper::getInstance().setCachePath(path);
    tovra::global::setCachePath(corePath);
    return 0;
}

// The C runtime's conversion of narrow file names: UTF-8 under a UTF-8
// locale, else the ANSI code page, or the OEM one when the file functions use it.
UINT fileSystemCodePage() {
    if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}
#else
int setTemporaryCachePath(const std::string& path) {
    tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper::getInstance().setCachePath(path);
    tovra::global::setCachePath(path);
    return 0;
}
#endif

}  // namespace

extern "C" {

TOVRA_API int tovraOpenWeightFileA(TOVRANetwork* net, const char* path) {
    return apiEntry(net, "tovraOpenWeightFileA", [&](std::ostream& os) { os << "path:" << str(path); }, [&] {
        if (path == nullptr) return -1;
        tovra::Util::UserFileInputStream stream(defaultFileCallbacks());
#ifdef _WIN32
        const std::wstring wide = tovra::platform::windows::widen(path, CP_ACP);
        return openWeightUserFileInputStream(net, stream, path, &wide);
#else
        return openWeightUserFileInputStream(net, stream, path, path);
#endif
    });
}

#ifdef _WIN32
TOVRA_API int tovraOpenWeightFileW(TOVRANetwork* net, const wchar_t* path) {
    return apiEntry(net, "tovraOpenWeightFileW", NoArgs{}, [&] {
        if (path == nullptr) return -1;
        tovra::Util::UserFileInputStream stream(wideFileCallbacks());
        const std::wstring wide(path);
        return openWeightUserFileInputStream(net, stream, path, &wide);
    });
}
#else
TOVRA_API int tovraOpenWeightFileW(TOVRANetwork* net, const wchar_t* path) {
    return refuseWidePath(net, "tovraOpenWeightFileW", path);
}
#endif

TOVRA_API int tovraOpenWeightEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                int callback_version) {
    return apiEntry(net, "tovraOpenWeightEx", callbackArgs(fopen_args, callback_version), [&] {
        if (!hasEveryCallback(callback)) return -1;
        checkCallbackVersion(callback_version);
        tovra::Util::UserFileInputStream stream(callback);
        return openWeightUserFileInputStream(net, stream, fopen_args, nullptr);
    });
}

TOVRA_API int tovraOpenWeightFileEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                    int callback_version) {
    return tovraOpenWeightEx(net, fopen_args, callback, callback_version);
}

TOVRA_API int tovraOpenWeightMem(TOVRANetwork* net, const void* buf, unsigned int buf_size) {
    auto args = [&](std::ostream& os) { os << "buf:" << ptr(buf) << " buf_size:" << buf_size; };
    return apiEntry(net, "tovraOpenWeightMem", args, [&] {
        if (buf == nullptr) return -1;
        if (auto remote = remoteOf(net)) return remote->openWeight(buf, buf_size);
        const char* data = static_cast<const char*>(buf);
        std::unique_ptr<tovra::Util::MemoryStream> stream =
            net->encryptionKey.empty()
                ? std::make_unique<tovra::Util::MemoryStream>(data, buf_size)
                : std::make_unique<tovra::Util::MemoryStream>(
                      data, buf_size, reinterpret_cast<const char*>(net->encryptionKey.data()));
        noteEncrypted(net, *stream);
        // A protected model's bytes must go through the decrypting stream.
        std::shared_ptr<BlobDataSource> source = net->protectedModel
                                                     ? BlobDataSource::create(*stream, std::nullopt)
                                                     : BlobDataSource::create(buf, buf_size, false);
        openBlobDataSource(net, *stream, std::move(source));
        return 0;
    });
}

#ifdef _WIN32
TOVRA_API int tovraSetTemporaryCachePathA(const char* path) {
    if (path == nullptr) return -1;
    return guarded(nullptr, [&] {
        using tovra::platform::windows::narrow;
        using tovra::platform::windows::widen;
        auto& registry = tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper::getInstance();
        const std::wstring modulePath = widen(path, CP_THREAD_ACP);
        const std::string corePath = narrow(widen(path, fileSystemCodePage()));
        registry.setCachePath(modulePath);
        tovra::global::setCachePath(corePath);
        return 0;
    });
}

TOVRA_API int tovraSetTemporaryCachePathW(const wchar_t* path) {
    if (path == nullptr) return -1;
    return guarded(nullptr, [&] { return setTemporaryCachePath(std::wstring(path)); });
}
#else
TOVRA_API int tovraSetTemporaryCachePathA(const char* path) {
    if (path == nullptr) return -1;
    return guarded(nullptr, [&] { return setTemporaryCachePath(path); });
}

TOVRA_API int tovraSetTemporaryCachePathW(const wchar_t* path) {
    if (path == nullptr) return -1;
    return guarded(nullptr, [&] { return setTemporaryCachePath(toUtf8(path)); });
}
#endif

}  // extern "C"
