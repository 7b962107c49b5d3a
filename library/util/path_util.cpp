#include "util/path_util.h"

#ifdef _WIN32
#include <direct.h>

#include "platform/windows/wide_path.h"
#else
#include <sys/stat.h>
#endif

#include <cerrno>
#include <vector>

namespace tovra {
namespace Util {

size_t detail::separatorPosition(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash != std::string::npos ? slash : path.rfind('\\');
}

std::string PathUtil::parent_path(std::string path) {
    const size_t sep = detail::separatorPosition(path);
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

namespace {

bool makeDirectory(const char* path) {
    errno = 0;
#ifdef _WIN32
    return platform::windows::makeDirectory(path) || errno == EEXIST;
#else
    return ::mkdir(path, 0777) == 0 || errno == EEXIST;
#endif
}

#ifdef _WIN32
bool makeWideDirectory(const wchar_t* path) {
    errno = 0;
    return _wmkdir(path) == 0 || errno == EEXIST;
}
#endif

}  // namespace

#ifdef _WIN32
// Both separators cut; the folders made are joined by forward slashes.
bool PathUtil::recursive_mkdir(std::wstring path) {
    if (path.empty()) {
        return false;
    }
    const auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
    std::vector<wchar_t> buf(path.size() + 1, L'\0');
    for (size_t i = 0; i < path.size(); ++i) buf[i] = separator(path[i]) ? L'\0' : path[i];
    if (buf[0] == L'\0') buf[0] = L'/';
    for (size_t j = 1; j < path.size(); ++j) {
        if (buf[j] != L'\0') continue;
        if (!makeWideDirectory(buf.data())) return false;
        buf[j] = L'/';
    }
    if (!separator(path.back()) && !makeWideDirectory(buf.data())) {
        return false;
    }
    return true;
}
#endif

bool PathUtil::recursive_mkdir(std::string path) {
    if (path.empty()) {
        return false;
    }
    std::vector<char> buf(path.size() + 1, '\0');
    for (size_t i = 0; i < path.size(); ++i) buf[i] = path[i] == '/' ? '\0' : path[i];
    // The root is never created.
    if (buf[0] == '\0') buf[0] = '/';
    for (size_t j = 1; j < path.size(); ++j) {
        if (buf[j] != '\0') continue;
        if (!makeDirectory(buf.data())) return false;
        buf[j] = '/';
    }
    if (path.back() != '/' && !makeDirectory(buf.data())) {
        return false;
    }
    return true;
}

std::string PathUtil::merge_path(const std::string& a, const std::string& b) { return a + b; }

std::string PathUtil::to_string(const std::string& path) { return path; }

}  // namespace Util
}  // namespace tovra
