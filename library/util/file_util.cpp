/*
 * Opens files as shared standard streams and turns a directory path or a failed open into
 * TovraErrorFileAPI. The FileUtil methods pass their path and mode to openPath, which picks the
 * path form the platform can use, and then to openStream, which refuses directories and checks the
 * result. Whole-file reads and writes are built on the same route, so they raise the same errors.
 */
#include "util/file_util.h"

#include <sys/stat.h>

#ifdef _WIN32
#include "platform/windows/wide_path.h"
#endif

#include <iterator>
#include <type_traits>
#include <utility>

#include "util/exceptions.h"

namespace tovra {
namespace Util {

using Exceptions::TovraErrorFileAPI;

FileUtilBase::~FileUtilBase() = default;

namespace {

#ifdef _WIN32
// Narrow paths are UTF-8 inside the core; both forms open through wide streams.
void refuseDirectory(const std::wstring& path) {
    // A failed stat raises nothing here: a missing path goes on to the open, which may create the
    // file if the mode allows it or else throws.
    struct _stat64 st {};
    if (_wstat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0) {
        throw TovraErrorFileAPI("Directory path was given.");
    }
}

template <class Stream>
std::shared_ptr<Stream> openStream(const std::wstring& path, std::ios_base::openmode mode) {
    auto stream = std::make_shared<Stream>();
    refuseDirectory(path);
    stream->open(path.c_str(), mode);
    if (!stream->is_open()) {
        throw TovraErrorFileAPI("Cannot open file.");
    }
    return stream;
}
#else
// A directory opens as a file on this platform, so it is refused first.
void refuseDirectory(const std::string& path) {
    struct stat st;
    // st is filled only when stat succeeds, so the result must be tested before the mode is read.
    // A missing path passes through to the open.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw TovraErrorFileAPI("Directory path was given.");
    }
}

// A returned stream is open, since failure throws. The file closes when the last shared owner lets
// go.
template <class Stream>
std::shared_ptr<Stream> openStream(const std::string& path, std::ios_base::openmode mode) {
    auto stream = std::make_shared<Stream>();
    refuseDirectory(path);
    stream->open(path, mode);
    if (!stream->is_open()) {
        throw TovraErrorFileAPI("Cannot open file.");
    }
    return stream;
}

// The noreturn mark lets the wide branch of openPath end without a return value.
[[noreturn]] void unimplemented() { throw Exceptions::TovraUnimplemented("Unimplemented."); }
#endif

}  // namespace

template <class PathString>
FileUtil<PathString>::FileUtil(PathString path) : path_(std::move(path)) {}

template <class PathString>
FileUtil<PathString>::~FileUtil() = default;

#ifdef _WIN32
template <class Stream, class PathString>
std::shared_ptr<Stream> openPath(const PathString& path, std::ios_base::openmode mode) {
    // The test must be made at compile time: each branch is compiled only for the path type it
    // accepts.
    if constexpr (std::is_same_v<PathString, std::string>) {
        return openStream<Stream>(platform::windows::widen(path), mode);
    } else {
        return openStream<Stream>(path, mode);
    }
}
#else
// Wide paths have no narrow form on this platform.
template <class Stream, class PathString>
std::shared_ptr<Stream> openPath(const PathString& path, std::ios_base::openmode mode) {
    // With a plain if, the narrow call would also be compiled for std::wstring, which openStream
    // does not take here.
    if constexpr (std::is_same_v<PathString, std::string>) {
        return openStream<Stream>(path, mode);
    } else {
        unimplemented();
    }
}
#endif

template <class PathString>
std::shared_ptr<std::fstream> FileUtil<PathString>::open(std::ios_base::openmode mode) {
    return openPath<std::fstream>(path_, mode);
}

template <class PathString>
std::shared_ptr<std::ifstream> FileUtil<PathString>::openRead(std::ios_base::openmode mode) {
    // Adding the in flag means a caller may pass just extras such as binary.
    return openPath<std::ifstream>(path_, mode | std::ios_base::in);
}

template <class PathString>
std::shared_ptr<std::ofstream> FileUtil<PathString>::openWrite(std::ios_base::openmode mode) {
    return openPath<std::ofstream>(path_, mode | std::ios_base::out);
}

template <class PathString>
std::shared_ptr<std::string> FileUtil<PathString>::readAll() {
    // Without the binary flag, Windows turns CR LF into LF, so the string can be shorter than the
    // file. An empty file gives an empty string, not a null pointer.
    auto stream = openRead(std::ios_base::in);
    return std::make_shared<std::string>(std::istreambuf_iterator<char>(stream->rdbuf()),
                                         std::istreambuf_iterator<char>());
}

template <class PathString>
void FileUtil<PathString>::writeAll(std::string& data) {
    // Old content is dropped at the open, before anything is written. The buffered tail reaches
    // the file when the stream is destroyed on return.
    auto stream = openWrite(std::ios_base::out | std::ios_base::trunc);
    stream->write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The member definitions are in this source file, so a new path type needs its own instantiation
// here and an extern declaration in the header.
template class FileUtil<std::string>;
template class FileUtil<std::wstring>;

}  // namespace Util
}  // namespace tovra
