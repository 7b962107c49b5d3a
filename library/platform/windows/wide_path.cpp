/*
 * Converts between narrow text and UTF-16, and runs file operations on narrow paths through the
 * wide system calls. UTF-8 is handled by the code here, other code pages by the system. The
 * decoder accepts surrogate code points, so a unit without its partner, which Windows file names
 * may contain, is not refused by widen. The file functions convert their paths first, so a path
 * that cannot be converted raises an exception instead of giving a plain failure result.
 */
#include "platform/windows/wide_path.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <system_error>

#include "util/utf8.h"

namespace tovra {
namespace platform {
namespace windows {

namespace {

// Decodes one UTF-8 sequence at text[i] into a code point, surrogate code
// points included; false for a sequence that is no code point of UTF-8.
bool decodeUtf8(const std::string& text, size_t& i, uint32_t& code) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        ++i;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        // Bytes 80 to BF only continue a sequence, C0 and C1 could only spell ASCII the long way,
        // and F5 upward lies beyond the last code point.
        return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        // Each further byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // minimum refuses overlong forms, such as E0 80 AF for a slash, and the upper bound refuses F4
    // 90 80 80, which is 0x110000. The index moves on only after both tests.
    if (code < minimum || code > 0x10FFFF) return false;
    i += length;
    return true;
}

bool isHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

[[noreturn]] void refuse(const char* what) {
    throw std::system_error(ERROR_NO_UNICODE_TRANSLATION, std::system_category(), what);
}

}  // namespace

std::wstring widen(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    if (codePage == CP_UTF8) {
        std::wstring wide;
        wide.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            uint32_t code = 0;
            if (!decodeUtf8(text, i, code)) refuse("widen");
            if (code < 0x10000) {
                wide += static_cast<wchar_t>(code);
            } else {
                // 0x1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
                // Surrogate code points lie below 0x10000 and took the branch above as single
                // units.
                code -= 0x10000;
                wide += static_cast<wchar_t>(0xD800 + (code >> 10));
                wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
            }
        }
        return wide;
    }
    // The first call measures and the second fills. Because the length is passed explicitly, n
    // counts no terminator and zero characters inside the text are kept.
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "widen");
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return std::string();
    if (codePage == CP_UTF8) {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t code = static_cast<uint16_t>(text[i]);
            // Only a high unit directly followed by a low one is joined; a lone unit goes on with
            // its own value. D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
                code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
                ++i;
            }
            Util::appendUtf8(out, code);
        }
        return out;
    }
    const int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "narrow");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool pathExists(const std::string& path) { return _waccess(widen(path).c_str(), 0) == 0; }

// Makes one level only, and also returns false when the directory is already there.
bool makeDirectory(const std::string& path) { return _wmkdir(widen(path).c_str()) == 0; }

bool removeFile(const std::string& path) { return _wunlink(widen(path).c_str()) == 0; }

bool replaceFile(const std::string& from, const std::string& to) {
    // Without a flag that allows copying, a move to another volume fails.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Creates an empty file named prefix plus six random characters and returns the name, or an empty
// string on failure. _O_EXCL joins the test and the creation in one step, so two callers cannot
// both be given the same new file. A taken name uses up one of the 100 attempts; any other error,
// such as a missing folder, ends the search at once. The file is closed again, so the caller
// reopens it by name and has to remove it.
std::string createUniqueFile(const std::string& prefix) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // sizeof counts the terminating zero, so one is subtracted to draw from the 36 characters
        // alone.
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
