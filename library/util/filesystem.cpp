/*
 * Splits and joins paths as plain text and creates directory chains through the platform's own
 * calls.
 */
#include "util/filesystem.h"

#ifdef _WIN32
#include "platform/windows/wide_path.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "util/path_util.h"

namespace tovra {
namespace filesystem {

std::string path::parent_path() const { return Util::PathUtil::parent_path(text_); }

std::string path::filename() const {
    const size_t sep = Util::detail::separatorPosition(text_);
    return sep == std::string::npos ? std::string() : text_.substr(sep + 1);
}

path operator/(const path& dir, const std::string& name) { return path(dir.string() + "/" + name); }

bool create_directories(const path& p) {
#ifdef _WIN32
    if (platform::windows::pathExists(p.string())) {
        return false;
    }
#else
    if (::access(p.c_str(), F_OK) == 0) {
        return false;
    }
#endif
    // Ends the recursion: a name without a separator has an empty parent.
    if (p.string().empty()) {
        return false;
    }
    // The result is ignored because false also means the parent exists. For "a/b/c" with only "a"
    // present, "a/b" is made first, then "c".
    create_directories(path(p.parent_path()));
#ifdef _WIN32
    return platform::windows::makeDirectory(p.string());
#else
    return ::mkdir(p.c_str(), 0777) == 0;
#endif
}

}  // namespace filesystem
}  // namespace tovra
