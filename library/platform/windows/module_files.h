// The loader's three platform operations on Windows: a dependency library
// beside the core or by the system's search, a module file beside the core
// only, and an entry point by name.
#pragma once

#include <memory>
#include <string>

#include "util/module/module_loader.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {
namespace windows {

// LoadLibraryW(directory + name), then LoadLibraryA(name); empty when both fail.
std::shared_ptr<void> load(const std::string& name, const std::wstring& directory);
// LoadLibraryW(ModuleDir + name) only.
std::shared_ptr<void> openModule(const std::string& name);
// False only when no module file of the target exists under ModuleDir; a
// bare name is searched for by the system: unknown.
bool mayOpenModule(const ModuleLoadTarget& target);

}  // namespace windows
}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
