// The folder of tovra.dll, read from the system when the DLL is attached.
#pragma once

#include <windows.h>

#include <string>

namespace tovra {
namespace platform {
namespace windows {

using ModuleFileNameFn = DWORD (*)(HMODULE, LPWSTR, DWORD);
using LastErrorFn = DWORD (*)();

// The text up to and including the last backslash; empty without one (a
// forward slash is no separator here).
std::wstring moduleFolder(const std::wstring& fileName);

// The module's file name, through a buffer of 1024 characters that doubles
// while the name does not fit. False with the failure's message when the
// getter returns 0.
bool moduleFileName(HMODULE module, std::wstring& name, std::string& error,
                    ModuleFileNameFn getName = GetModuleFileNameW, LastErrorFn lastError = GetLastError);

// The entry point's work for one notification: on process attach, sets dir
// once from the module's folder. False with the message when that fails.
bool attachModule(HMODULE module, DWORD reason, std::wstring& dir, std::string& error,
                  ModuleFileNameFn getName = GetModuleFileNameW, LastErrorFn lastError = GetLastError);

}  // namespace windows
}  // namespace platform
}  // namespace tovra
