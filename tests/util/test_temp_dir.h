// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#ifdef _WIN32
#include <direct.h>

#include <filesystem>
#include <random>

// POSIX's two-argument mkdir, which the tests that make folders call.
inline int mkdir(const char* path, int) { return _mkdir(path); }
#else
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <fstream>
#include <stdexcept>
#include <string>

namespace tovra_test {

class TempDir {
public:
#ifdef _WIN32
    // A new folder in the system's temporary folder (GetTempPathW's), its
    // path kept as UTF-8 with forward slashes, as the core's paths are joined.
    TempDir() {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / ("tovra-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate.generic_u8string();
                return;
            }
        }
        throw std::runtime_error("no temporary folder");
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
    }
#else
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovra-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
#endif
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file below the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = *this / name;
#ifdef _WIN32
        std::ofstream out(std::filesystem::u8path(p), std::ios::binary | std::ios::trunc);
#else
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
#endif
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::string path_;
};

}  // namespace tovra_test
