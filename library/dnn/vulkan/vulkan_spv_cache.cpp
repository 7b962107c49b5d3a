/*
 * Keeps compiled shader modules as files, one per key, in a folder that may be switched off. A
 * load reads a candidate file whole and hands it over only after isSpirvModule accepts it, so the
 * caller's vector is either replaced by a full module or left alone. A save fills a temporary file
 * and renames it onto the target. Both work from a copy of the folder text, so no lock is held
 * during file access. The platform block gives Windows and POSIX the same small set of file
 * functions, and the code after it is shared.
 */
#include "dnn/vulkan/vulkan_spv_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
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

#ifdef _WIN32
// Each byte of the key becomes one wide character.
SpvFolderText filePath(const SpvFolderText& folder, const std::string& key) {
    SpvFolderText name;
    // The loop variable is unsigned so that a byte such as 0xE9 becomes 0x00E9; a signed char
    // would be sign-extended to 0xFFE9.
    for (unsigned char c : key) name.push_back(static_cast<wchar_t>(c));
    return folder + L"/" + name + L".spv";
}

unsigned long processId() { return GetCurrentProcessId(); }

// _O_BINARY stops the C runtime from translating line ends and from taking a 0x1A byte for the end
// of the file, either of which would spoil binary words.
int openForReading(const SpvFolderText& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int createExclusively(const SpvFolderText& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool fileSize(int fd, uint64_t& size) {
    struct _stat64 info;
    if (::_fstat64(fd, &info) != 0 || info.st_size < 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

long long readSome(int fd, char* out, size_t size) {
    // _read takes an unsigned count and returns an int, so one request is capped at 1 GiB; the
    // loop in readAll fetches any rest.
    return ::_read(fd, out, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}
long long writeSome(int fd, const char* data, size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}
int closeFile(int fd) { return ::_close(fd); }

// A plain rename fails when the target exists: a damaged file would stay.
bool replaceFile(const SpvFolderText& from, const SpvFolderText& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
void removeFile(const SpvFolderText& path) { ::_wunlink(path.c_str()); }
#else
SpvFolderText filePath(const SpvFolderText& folder, const std::string& key) { return folder + "/" + key + ".spv"; }

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

int openForReading(const SpvFolderText& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int createExclusively(const SpvFolderText& path) {
    // O_EXCL makes the open fail when the name is taken, so a leftover file is neither truncated
    // nor shared; save then gives up quietly.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool fileSize(int fd, uint64_t& size) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

long long readSome(int fd, char* out, size_t size) { return ::read(fd, out, size); }
long long writeSome(int fd, const char* data, size_t size) { return ::write(fd, data, size); }
int closeFile(int fd) { return ::close(fd); }

bool replaceFile(const SpvFolderText& from, const SpvFolderText& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}
void removeFile(const SpvFolderText& path) { ::unlink(path.c_str()); }
#endif

void appendAscii(SpvFolderText& text, const char* ascii) {
    for (; *ascii != '\0'; ++ascii) text.push_back(static_cast<SpvFolderText::value_type>(*ascii));
}

// A read may deliver less than was asked, so the loop runs until size bytes have arrived. An
// interrupted call is repeated, while a result of 0, the end of the file, counts as failure
// because bytes are still owed.
bool readAll(int fd, char* out, size_t size) {
    while (size > 0) {
        const long long got = readSome(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const long long put = writeSome(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// Steps through the instructions by the word count in the upper half of each first word. With
// count 8 and instructions of 2 and 1 words, at goes 5, 7, 8 and last ends at 7, where the word
// must be 0x00010038. A header without instructions is refused, and words may be null when count
// is 0 because count is tested first.
bool isSpirvModule(const uint32_t* words, size_t count) {
    if (count <= kHeaderWords || words[0] != kSpirvMagic) return false;
    size_t at = kHeaderWords;
    size_t last = at;
    while (at < count) {
        const uint32_t length = words[at] >> 16;
        // A length of 0 would keep the loop in place for ever, and one larger than the remaining
        // words would carry at past count.
        if (length == 0 || length > count - at) return false;
        last = at;
        at += length;
    }
    return words[last] == kFunctionEnd;
}

void SpvCacheFolder::set(const SpvFolderText& path) {
    SpvFolderText folder;
    if (!path.empty()) {
        // Only the forward slash is tested: a final backslash also gets "/vk".
        folder = path;
        if (path.back() != '/') folder.push_back('/');
        appendAscii(folder, "vk");
        // Not examined: a folder that cannot be made only means misses.
        Util::PathUtil::recursive_mkdir(folder);
    }
    // The folder is made before the lock is taken, so builds asking for the setting do not wait
    // for the file system.
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = std::move(folder);
}

SpvFolderText SpvCacheFolder::folder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder_;
}

void SpvCacheFolder::load(std::vector<uint32_t>& words, const std::string& key) const {
    const SpvFolderText folder = this->folder();
    if (folder.empty()) return;
    const int fd = openForReading(filePath(folder, key));
    if (fd < 0) return;
    uint64_t size = 0;
    std::vector<uint32_t> read;
    // The size is settled before memory is reserved: 4098 bytes fail the division by 4, and
    // exactly 4 MiB still passes.
    if (fileSize(fd, size) && size > 0 && size % 4 == 0 && size <= kMaxSpirvModuleBytes) {
        read.resize(static_cast<size_t>(size) / 4);
        // After a short read the vector is emptied, so isSpirvModule below gets a count of 0 and
        // words stays untouched.
        if (!readAll(fd, reinterpret_cast<char*>(read.data()), static_cast<size_t>(size))) read.clear();
    }
    closeFile(fd);
    if (isSpirvModule(read.data(), read.size())) words = std::move(read);
}

void SpvCacheFolder::save(const std::vector<uint32_t>& words, const std::string& key) const {
    const SpvFolderText folder = this->folder();
    if (folder.empty()) return;
    const SpvFolderText target = filePath(folder, key);
    // Unique per process and call, so concurrent writers never share one.
    SpvFolderText temporary = target;
    appendAscii(temporary, ("." + std::to_string(processId()) + "." + std::to_string(temporaryCount.fetch_add(1)) +
                            ".tmp").c_str());
    const int fd = createExclusively(temporary);
    if (fd < 0) return;
    const bool written = writeAll(fd, reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
    // The file is closed even after a failed write, and before the rename, which Windows refuses
    // while this descriptor is open. The result counts because some file systems report a lost
    // write only on closing.
    const bool closed = closeFile(fd) == 0;
    if (!written || !closed || !replaceFile(temporary, target)) {
        removeFile(temporary);
    }
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
