// Path helpers on plain strings.
#pragma once

#include <string>

namespace tovra {
namespace Util {

class PathUtil {
public:
    static std::string parent_path(std::string path);
    // True when every directory of the path exists afterwards ('/' separates).
    static bool recursive_mkdir(std::string path);
#ifdef _WIN32
    static bool recursive_mkdir(std::wstring path);
#endif
    // a followed by b, no separator inserted.
    static std::string merge_path(const std::string& a, const std::string& b);
    static std::string to_string(const std::string& path);
};

namespace detail {
// Position of the separator (last '/', else last '\'), or npos.
size_t separatorPosition(const std::string& path);
}  // namespace detail

}  // namespace Util
}  // namespace tovra
