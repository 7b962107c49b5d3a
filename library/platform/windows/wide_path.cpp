#include "platform/windows/wide_path.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <random>
#include <system_error>

namespace tovra {
namespace platform {
namespace windows {

std::wstring widen(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "widen");
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return std::string();
    const DWORD flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
    const int n =
        WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "narrow");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool pathExists(const std::string& path) { return _waccess(widen(path).c_str(), 0) == 0; }

bool makeDirectory(const std::string& path) { return _wmkdir(widen(path).c_str()) == 0; }

bool removeFile(const std::string& path) { return _wunlink(widen(path).c_str()) == 0; }

bool replaceFile(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::string createUniqueFile(const std::string& prefix) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof(letters) - 1)];
        int fd = -1;
        if (_wsopen_s(&fd, widen(name).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _SH_DENYNO,
                      _S_IREAD | _S_IWRITE) == 0) {
            _close(fd);
            return name;
        }
        if (errno != EEXIST) break;
    }
    return std::string();
}

}  // namespace windows
}  // namespace platform
}  // namespace tovra
