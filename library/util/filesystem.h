// The core's path type: one narrow string, split at the last '/' (or, when
// there is none, the last '\'). Nothing is normalised or resolved.
#pragma once

#include <string>
#include <utility>

namespace tovra {
namespace filesystem {

class path {
public:
    path() = default;
    path(std::string text) : text_(std::move(text)) {}
    path(const char* text) : text_(text) {}

    const std::string& string() const { return text_; }
    const char* c_str() const { return text_.c_str(); }

    // The text before the separator; empty without one.
    std::string parent_path() const;
    // The text after the separator; empty without one.
    std::string filename() const;

private:
    std::string text_;
};

// Always inserts "/", also after an empty path or one ending in "/".
path operator/(const path& dir, const std::string& name);

// True when this call created the final directory; missing parents are made first.
bool create_directories(const path& p);

}  // namespace filesystem
}  // namespace tovra
