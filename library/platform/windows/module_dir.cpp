/*
 * Finds the folder of a loaded module and records it at process attach. attachModule gets the full
 * name from moduleFileName and cuts it with moduleFolder; the two system calls come in as function
 * pointers, so others can take their place.
 */
#include "platform/windows/module_dir.h"

#include <vector>

namespace tovra {
namespace platform {
namespace windows {

std::wstring moduleFolder(const std::wstring& fileName) {
    const size_t slash = fileName.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : fileName.substr(0, slash + 1);
}

bool moduleFileName(HMODULE module, std::wstring& name, std::string& error, ModuleFileNameFn getName,
                    LastErrorFn lastError) {
    DWORD size = 1024;
    std::vector<wchar_t> buffer;
    DWORD n = 0;
    for (;;) {
        buffer.assign(size, L'\0');
        n = getName(module, buffer.data(), size);
        // A name that was cut off fills the whole buffer. The error code alone would not do, since
        // a successful call may leave an older one standing.
        if (n == size && lastError() == ERROR_INSUFFICIENT_BUFFER) {
            size *= 2;
            continue;
        }
        break;
    }
    if (n == 0) {
        error = "Cannot get path of tovra module. ERROR:" + std::to_string(lastError());
        return false;
    }
    name.assign(buffer.data(), n);
    return true;
}

bool attachModule(HMODULE module, DWORD reason, std::wstring& dir, std::string& error, ModuleFileNameFn getName,
                  LastErrorFn lastError) {
    if (reason != DLL_PROCESS_ATTACH || !dir.empty()) return true;
    std::wstring name;
    if (!moduleFileName(module, name, error, getName, lastError)) return false;
    dir = moduleFolder(name);
    return true;
}

}  // namespace windows
}  // namespace platform
}  // namespace tovra
