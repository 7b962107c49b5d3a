// Paths inside the Windows core are UTF-8; every file-system call widens them
// to UTF-16 first, so that wide paths of the caller reach the system unchanged.
// A lone surrogate of a wide name (NTFS allows them) takes the three bytes of
// its code point, so that every wide name converts both ways unchanged.
#pragma once

#include <windows.h>

#include <string>

namespace tovra {
namespace platform {
namespace windows {

// Text of the code page as UTF-16; throws std::system_error for UTF-8 that
// encodes no code point.
std::wstring widen(const std::string& text, UINT codePage = CP_UTF8);
// UTF-16 as text of the code page. UTF-8 always converts; other code pages
// replace what they lack, and throws std::system_error when the system fails.
std::string narrow(const std::wstring& text, UINT codePage = CP_UTF8);

bool pathExists(const std::string& path);
// _wmkdir; errno tells why it failed.
bool makeDirectory(const std::string& path);
// _wunlink; errno tells why it failed.
bool removeFile(const std::string& path);
// MoveFileExW over an existing target (a plain rename fails on Windows there).
bool replaceFile(const std::string& from, const std::string& to);
// A new empty file named prefix plus six characters, made exclusively; its
// name, or empty when none could be made.
std::string createUniqueFile(const std::string& prefix);

}  // namespace windows
}  // namespace platform
}  // namespace tovra
