// The encrypted-container reader under a memory stream. The first input byte
// picks the mode: raw bytes as the stream, or a genuine container (built-in or
// application key) with input-chosen header and payload damage. The rest of
// the input is a list of seeks, reads and spawned ranges; whatever a genuine,
// undamaged container presents must equal its plain bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "util/crypto/container_writer.h"
#include "util/encrypted_buffer.h"
#include "util/exceptions.h"
#include "util/memory_stream.h"

// The writer is test code with no library of its own; this target builds it in.
#include "util/crypto/container_writer.cpp"

namespace {

using cryptotest::Bytes;

const Bytes& plainBytes() {
    static const Bytes plain = [] {
        Bytes b(150001);
        uint32_t x = 12345;
        for (auto& v : b) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        return b;
    }();
    return plain;
}

const cryptotest::WrittenContainer& genuine(bool applicationKey) {
    static const cryptotest::WrittenContainer builtIn = cryptotest::writeContainer(plainBytes(), false, 1);
    static const cryptotest::WrittenContainer withKey = cryptotest::writeContainer(plainBytes(), true, 2);
    return applicationKey ? withKey : builtIn;
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Seeks, reads and spawns; with a reference, every byte seen must match it.
void exercise(std::istream& in, tovra::Util::EncryptedBuffer& buffer, Input& input, const Bytes* reference) {
    in.seekg(0, std::ios::end);
    const long long size = in.tellg();
    if (reference) check(size == static_cast<long long>(reference->size()));
    if (size < 0) return;
    std::vector<char> got;
    for (int op = 0; op < 16 && input.more(); ++op) {
        const uint8_t kind = input.byte();
        const long long position = input.word() % (size + 1);
        const long long length = std::min<long long>(input.word() % 70000, size - position);
        in.clear();
        in.seekg(position);
        got.assign(static_cast<size_t>(length), 0);
        if (kind & 1) {
            auto part = buffer.spawn(length);
            std::istream spawned(part.get());
            spawned.read(got.data(), length);
            got.resize(static_cast<size_t>(spawned.gcount()));
        } else {
            in.read(got.data(), length);
            got.resize(static_cast<size_t>(in.gcount()));
        }
        if (reference) {
            check(static_cast<long long>(got.size()) == length);
            for (size_t i = 0; i < got.size(); ++i) {
                check(static_cast<unsigned char>(got[i]) == (*reference)[static_cast<size_t>(position) + i]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    const uint8_t mode = input.byte();
    Bytes stream;
    std::string key;
    bool damaged = false;
    if ((mode & 1) == 0) {
        // The bytes themselves are the stream, read once through.
        stream.assign(data + std::min<size_t>(size, 1), data + size);
        input.at = input.size;
    } else {
        const auto& written = genuine(mode & 2);
        stream = written.bytes;
        key = written.keyText;
        // Up to eight damaged bytes anywhere, a cut tail, a repaired header sum.
        for (int n = input.byte() % 9; n > 0; --n) {
            const uint32_t at = input.word() % stream.size();
            const uint8_t flip = input.byte();
            damaged |= flip != 0;
            stream[at] ^= flip;
        }
        if (mode & 4) {
            const size_t cut = 1 + input.byte();
            stream.resize(stream.size() - cut);
            damaged = true;
        }
        if (mode & 8) cryptotest::fixHeaderSum(stream);
    }
    if (stream.empty()) return 0;
    try {
        const char* bytes = reinterpret_cast<const char*>(stream.data());
        const auto length = static_cast<unsigned>(stream.size());
        auto in = key.empty() ? std::make_unique<tovra::Util::MemoryStream>(bytes, length)
                              : std::make_unique<tovra::Util::MemoryStream>(bytes, length, key.c_str());
        auto* buffer = dynamic_cast<tovra::Util::EncryptedBuffer*>(in->rdbuf());
        if ((mode & 1) == 0) {
            std::vector<char> sink(4096);
            while (in->read(sink.data(), static_cast<std::streamsize>(sink.size())) || in->gcount() > 0) {
            }
        } else {
            exercise(*in, *buffer, input, damaged ? nullptr : &plainBytes());
        }
    } catch (const tovra::Util::Exceptions::TovraException&) {
    }
    return 0;
}
