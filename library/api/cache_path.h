// The process-wide cache directory of the packed-weight cache files.
#pragma once

#include <optional>
#include <string>

#include "util/filesystem.h"

namespace tovra {
namespace global {

// Absent until a setter gives a non-empty path.
std::optional<filesystem::path> cachePath();
// An empty text clears it.
void setCachePath(const std::string& path);

}  // namespace global
}  // namespace tovra
