// One-node ONNX models from arbitrary bytes, for every operator of the
// builder's table: attributes, initializers and inputs drawn from numbers at
// the edges of the integer and float types, opened and run through the C
// interface. A negative status is an answer; a crash, an access outside a
// buffer or an allocation the limit refuses by aborting is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/hostile_cases.h"
#include "api/tovra.h"
#include "core/builder/operator_table.h"
#include "fuzz/operator_record.h"

namespace {

// Blocks of more than this many bytes are refused as the allocator of a
// smaller machine would: malloc and posix_memalign return null, new throws.
constexpr size_t ALLOCATION_LIMIT = size_t(32) << 20;

// The fed inputs stay small, so that time goes to the operators.
constexpr int64_t FED_LIMIT = int64_t(1) << 18;

bool fedInputsFit(const tovra_test::onnx_node::Node& node) {
    for (const auto& in : node.inputs) {
        if (in.name.empty() || in.constant)
            continue;
        int64_t count = 1;
        for (int64_t d : in.dims) {
            if (d < 0 || d > FED_LIMIT)
                return false;
            count *= d;
            if (count > FED_LIMIT)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}

void* operator new(size_t size) {
    void* p = size <= ALLOCATION_LIMIT ? std::malloc(size ? size : 1) : nullptr;
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return size <= ALLOCATION_LIMIT ? std::malloc(size ? size : 1) : nullptr;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t align) {
    void* p = nullptr;
    const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
    if (size > ALLOCATION_LIMIT || posix_memalign(&p, a, size ? size : 1) != 0 || !p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> names = tovra::core::OperatorTable::get().onnxNames();
    const tovra_test::onnx_node::Node node = tovra_test::operator_record::decode(data, size, names);
    if (!fedInputsFit(node))
        return 0;
    TOVRANetwork* net = nullptr;
    if (tovraCreate(&net, -1, 2) != 0)
        return 0;
    tovra_test::hostile::openAndRun(net, node);
    // A second run meets the state the first one left, refused or not.
    tovraUpdate(net);
    tovraDestroy(net);
    return 0;
}
