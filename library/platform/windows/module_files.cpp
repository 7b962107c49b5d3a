/*
 * Loads libraries and looks up their functions by name. Handles are given out as shared pointers
 * whose deleter frees the library, so it stays loaded until the last copy is gone.
 */
#include "platform/windows/module_files.h"

#include <windows.h>

#include <io.h>

#include "platform/windows/wide_path.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {

std::wstring ModuleDir;

// The address returned does not keep the library loaded: the caller must hold its own copy of
// handle for as long as it uses the function.
void* loadFunction(std::shared_ptr<void> handle, std::string name) {
    if (!handle || name.empty()) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle.get()), name.c_str()));
}

namespace windows {

namespace {

std::shared_ptr<void> wrapHandle(HMODULE raw) {
    return std::shared_ptr<void>(raw, [](void* h) {
        if (h) FreeLibrary(static_cast<HMODULE>(h));
    });
}

// Table names are narrow text of the thread's ANSI code page.
std::wstring underModuleDir(const std::wstring& directory, const std::string& name) {
    // The parts are joined without a separator, so directory must end in one or be empty.
    return directory + platform::windows::widen(name, CP_THREAD_ACP);
}

}  // namespace

std::shared_ptr<void> load(const std::string& name, const std::wstring& directory) {
    HMODULE raw = LoadLibraryW(underModuleDir(directory, name).c_str());
    if (!raw) raw = LoadLibraryA(name.c_str());
    if (!raw) return nullptr;
    return wrapHandle(raw);
}

std::shared_ptr<void> openModule(const std::string& name) {
    HMODULE raw = LoadLibraryW(underModuleDir(ModuleDir, name).c_str());
    if (!raw) return nullptr;
    return wrapHandle(raw);
}

bool mayOpenModule(const ModuleLoadTarget& target) {
    for (const auto& name : target.module_names) {
        const std::wstring path = underModuleDir(ModuleDir, name);
        // With an empty ModuleDir the path is a bare name, which a look in the current folder
        // could not settle. Mode 0 tests existence only, so true does not promise that loading
        // will succeed.
        if (path.find_first_of(L"\\/") == std::wstring::npos || _waccess(path.c_str(), 0) == 0) return true;
    }
    return false;
}

}  // namespace windows
}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
