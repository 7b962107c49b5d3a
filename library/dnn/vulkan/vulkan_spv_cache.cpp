#include "dnn/vulkan/vulkan_spv_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "util/path_util.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

constexpr size_t kHeaderWords = 5;
// OpFunctionEnd: one word, opcode 56. Function definitions are the last
// section of a module, and a shader module has at least one.
constexpr uint32_t kFunctionEnd = (1u << 16) | 56u;

std::atomic<unsigned long> temporaryCount{0};

std::string filePath(const std::string& folder, const std::string& key) {
    return folder + "/" + key + ".spv";
}

bool readAll(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

bool isSpirvModule(const uint32_t* words, size_t count) {
    if (count <= kHeaderWords || words[0] != kSpirvMagic) return false;
    size_t at = kHeaderWords;
    size_t last = at;
    while (at < count) {
        const uint32_t length = words[at] >> 16;
        if (length == 0 || length > count - at) return false;
        last = at;
        at += length;
    }
    return words[last] == kFunctionEnd;
}

void SpvCacheFolder::set(const std::string& path) {
    std::string folder;
    if (!path.empty()) {
        folder = path.back() == '/' ? path + "vk" : path + "/vk";
        // Not examined: a folder that cannot be made only means misses.
        Util::PathUtil::recursive_mkdir(folder);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = std::move(folder);
}

std::string SpvCacheFolder::folder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder_;
}

void SpvCacheFolder::load(std::vector<uint32_t>& words, const std::string& key) const {
    const std::string folder = this->folder();
    if (folder.empty()) return;
    const int fd = ::open(filePath(folder, key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    std::vector<uint32_t> read;
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && info.st_size % 4 == 0 &&
        static_cast<uint64_t>(info.st_size) <= kMaxSpirvModuleBytes) {
        read.resize(static_cast<size_t>(info.st_size) / 4);
        if (!readAll(fd, reinterpret_cast<char*>(read.data()), static_cast<size_t>(info.st_size))) read.clear();
    }
    ::close(fd);
    if (isSpirvModule(read.data(), read.size())) words = std::move(read);
}

void SpvCacheFolder::save(const std::vector<uint32_t>& words, const std::string& key) const {
    const std::string folder = this->folder();
    if (folder.empty()) return;
    const std::string target = filePath(folder, key);
    // Unique per process and call, so concurrent writers never share one.
    const std::string temporary =
        target + "." + std::to_string(::getpid()) + "." + std::to_string(temporaryCount.fetch_add(1)) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const bool written = writeAll(fd, reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
