#include "util/filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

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
    if (::access(p.c_str(), F_OK) == 0) {
        return false;
    }
    if (p.string().empty()) {
        return false;
    }
    create_directories(path(p.parent_path()));
    return ::mkdir(p.c_str(), 0777) == 0;
}

}  // namespace filesystem
}  // namespace tovra
