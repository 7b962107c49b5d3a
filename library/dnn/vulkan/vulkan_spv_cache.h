// The SPIR-V cache folder: one file per compiled shader, named by its key and
// ".spv", holding the module's 32-bit words in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovra {
namespace dnn {
namespace vulkan {

constexpr uint32_t kSpirvMagic = 0x07230203u;
// The largest cache file read: the module's shader texts are tens of
// kilobytes and compile to well under a megabyte, so a larger file is no
// module of this build and is treated as missing without being read.
constexpr size_t kMaxSpirvModuleBytes = size_t(4) << 20;

// True when the words have the shape of a whole SPIR-V module: the magic
// number, the five-word header, instructions that end exactly at the last
// word, the last one closing a function. Catches foreign, garbled and
// truncated files before they reach the driver.
bool isSpirvModule(const uint32_t* words, size_t count);

// The folder's text: UTF-16 on Windows, where the cache path reaches the
// module as a wide string.
#ifdef _WIN32
using SpvFolderText = std::wstring;
#else
using SpvFolderText = std::string;
#endif

// The folder setting of the process and the reads and writes of its files.
// Shader builds on any thread read the setting while the module's entry
// point changes it, so it is guarded by a lock of its own.
class SpvCacheFolder {
public:
    // Empty path: the cache is off. Otherwise path + "vk" (path ending in
    // "/") or path + "/vk", created with its parents; a folder that cannot
    // be made is kept all the same, its reads then find nothing.
    void set(const SpvFolderText& path);
    // The folder, empty while the cache is off.
    SpvFolderText folder() const;
    // Fills words from the key's file when it holds a SPIR-V module;
    // otherwise (no folder, no file, a damaged file) leaves them as they are.
    void load(std::vector<uint32_t>& words, const std::string& key) const;
    // Writes the key's file under a temporary name in the folder and renames
    // it, so a reader never meets a partly written file. Failures are silent.
    void save(const std::vector<uint32_t>& words, const std::string& key) const;

private:
    mutable std::mutex mutex_;
    SpvFolderText folder_;
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
