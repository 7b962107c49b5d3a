// What the C interface tests of whole models share: the generated model
// files, handles made as an application makes them, and file callbacks over
// memory that count their calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/tovra.h"

namespace apitest {

inline const std::string kFixtures = TOVRA_API_FIXTURES;
inline constexpr unsigned kElements = 3 * 8 * 8;

inline std::string fixture(const std::string& name) { return kFixtures + "/" + name; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<float> readFloats(const std::string& name) {
    const std::string bytes = readFile(fixture(name));
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// A handle made as an application makes it, destroyed at the end.
struct Handle {
    Handle() { EXPECT_EQ(tovraCreate(&net, -1, 4), 0); }
    ~Handle() { tovraDestroy(net); }
    TOVRANetwork* net = nullptr;
};

// File callbacks over a buffer in memory, counting their calls.
struct CountedFile {
    std::string bytes;
    long long position = 0;
    int opens = 0, seeks = 0, tells = 0, reads = 0, sizes = 0, closes = 0;
};

inline _tovraFileCallback countingCallbacks() {
    return {[](const void* args) -> void* {
                auto* f = static_cast<CountedFile*>(const_cast<void*>(args));
                ++f->opens;
                f->position = 0;
                return f;
            },
            [](void* file, long long offset) {
                auto* f = static_cast<CountedFile*>(file);
                ++f->seeks;
                if (offset < 0 || offset > static_cast<long long>(f->bytes.size())) return -1;
                f->position = offset;
                return 0;
            },
            [](void* file) {
                auto* f = static_cast<CountedFile*>(file);
                ++f->tells;
                return f->position;
            },
            [](void* buffer, long long size, void* file) {
                auto* f = static_cast<CountedFile*>(file);
                ++f->reads;
                if (f->position + size > static_cast<long long>(f->bytes.size())) return -1;
                std::memcpy(buffer, f->bytes.data() + f->position, static_cast<size_t>(size));
                f->position += size;
                return 0;
            },
            [](void* file) {
                auto* f = static_cast<CountedFile*>(file);
                ++f->sizes;
                return static_cast<long long>(f->bytes.size());
            },
            [](void* file) {
                ++static_cast<CountedFile*>(file)->closes;
                return 0;
            }};
}

inline void expectCountedOnce(const CountedFile& f) {
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.closes, 1);
    EXPECT_GE(f.sizes, 1);
    EXPECT_GE(f.reads, 1);
    EXPECT_GE(f.tells, f.reads);
}

}  // namespace apitest
