/*
 * Turns CPUID and XGETBV bits into the flags that say which instruction sets may be used.
 * check_cpu_capability reads the registers, capability_from_registers packs them into a mask, and
 * fill accepts an x86 set only when the processor has it and the operating system saves its
 * registers. init then lowers the result to the cap named in the environment and adds the cache
 * sizes, so the cap can take sets away but not add them.
 */
#include "util/cpu_info.h"

#include <cstdlib>
#include <string>

#include "util/api_logger.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#ifdef _WIN32
#include "platform/windows/system_info.h"
#else
#include <unistd.h>
#endif

namespace tovra {
namespace CpuFeature {

namespace {

bool has(uint64_t value, unsigned bit) { return (value >> bit) & 1u; }

}  // namespace

int capability_from_registers(const CpuidRegisters& r) {
    int mask = 0;
    if (has(r.edx1, 23)) mask |= kMMX;
    if (has(r.edx1, 25)) mask |= kSSE;
    if (has(r.edx1, 26)) mask |= kSSE2;
    if (has(r.ecx1, 0)) mask |= kSSE3;
    if (has(r.ecx1, 9)) mask |= kSSSE3;
    if (has(r.ecx1, 19)) mask |= kSSE41;
    if (has(r.ecx1, 20)) mask |= kSSE42;
    if (has(r.ecx1, 28)) mask |= kAVX;
    if (has(r.ecx1, 12)) mask |= kFMA;
    if (has(r.ecx1, 29)) mask |= kF16C;
    if (has(r.ecx1, 25)) mask |= kAES;
    // Leaf 7 holds garbage (the highest leaf's values) on processors that
    // do not have it.
    if (r.maxLeaf >= 7) {
        if (has(r.ebx7, 5)) mask |= kAVX2;
        if (has(r.ebx7, 16)) mask |= kAVX512F;
        if (has(r.ebx7, 17)) mask |= kAVX512DQ;
        if (has(r.ebx7, 30)) mask |= kAVX512BW;
        if (has(r.ebx7, 31)) mask |= kAVX512VL;
    }
    // Without OSXSAVE there is no XGETBV: only the legacy SSE state counts.
    if (!has(r.ecx1, 27)) {
        // 0x1007 is kMMX, kSSE, kSSE2 and kOSXMM (1 + 2 + 4 + 4096). An AVX bit may still be in
        // the mask, but without kOSYMM fill turns it down.
        return mask | 0x1007;
    }
    if (has(r.xcr0, 1)) mask |= kOSXMM;
    if (has(r.xcr0, 2)) mask |= kOSYMM;
    // ZMM code needs all three state parts: an XCR0 of 0xE7 sets the three OS bits of the mask,
    // 0x07 just those for XMM and YMM.
    if (has(r.xcr0, 5) && has(r.xcr0, 6) && has(r.xcr0, 7)) mask |= kOSZMM;
    return mask;
}

int check_cpu_capability() {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    r.maxLeaf = __get_cpuid_max(0, nullptr);
    if (r.maxLeaf >= 1) {
        __cpuid_count(1, 0, eax, ebx, ecx, edx);
        r.ecx1 = ecx;
        r.edx1 = edx;
    }
    if (r.maxLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        r.ebx7 = ebx;
    }
    // XGETBV raises an invalid-opcode fault unless the OSXSAVE bit is set.
    if (has(r.ecx1, 27)) {
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        r.xcr0 = (uint64_t(hi) << 32) | lo;
    }
    return capability_from_registers(r);
#else
    return 0;
#endif
}

int check_neon() {
#if defined(__aarch64__) || defined(__ARM_NEON)
    return 1;
#else
    return 0;
#endif
}

int check_arm_aes() { return 0; }
int check_arm_sve() { return 0; }

}  // namespace CpuFeature

namespace Util {

using namespace CpuFeature;

CPUInfo::CPUInfo() { init(); }

CPUInfo::CPUInfo(int capabilityMask, bool neon) { fill(capabilityMask, neon); }

CPUInfo::~CPUInfo() = default;

void CPUInfo::init() {
    // fill resets the flags, so the cap has to come after it.
    fill(check_cpu_capability(), check_neon() == 1);
    capTo(std::getenv(kIsaCapVariable));
#ifdef _WIN32
    const auto sizes = platform::windows::cacheSizes();
    l1dCacheSize = sizes.l1d;
    l2CacheSize = sizes.l2;
    l3CacheSize = sizes.l3;
#else
    const auto size = [](int name) {
        // sysconf may return 0 or -1 for a size it does not know; both become 0.
        const long bytes = sysconf(name);
        return bytes > 0 ? bytes : 0L;
    };
    l1dCacheSize = size(_SC_LEVEL1_DCACHE_SIZE);
    l2CacheSize = size(_SC_LEVEL2_CACHE_SIZE);
    l3CacheSize = size(_SC_LEVEL3_CACHE_SIZE);
#endif
}

void CPUInfo::fill(int m, bool hasNeon) {
    auto all = [m](int bits) { return (m & bits) == bits; };
    neon = sve = sse2 = avx = avx2 = fma = f16c = avx512 = aes = false;
    neon = hasNeon;
    sse2 = all(kSSE2 | kOSXMM);
    avx = all(kAVX | kOSYMM);
    avx2 = all(kAVX2 | kOSYMM);
    // Asking for AVX2 here lets bestLevel test fma alone.
    fma = all(kFMA | kAVX2 | kOSYMM);
    f16c = all(kF16C | kOSYMM);
    // The AVX-512 kernels use DQ, BW and VL instructions beside Foundation.
    avx512 = all(kAVX512F | kAVX512DQ | kAVX512BW | kAVX512VL | kOSZMM);
    aes = all(kAES | kOSXMM);
}

// The tests build on each other: a cap of Sse2 meets the first two and clears AVX-512 and the AVX
// group, while Avx512 meets none. Flags are only cleared, so a cap above the processor's level
// changes nothing.
void CPUInfo::capTo(IsaLevel cap) {
    if (cap < IsaLevel::Avx512) avx512 = false;
    if (cap < IsaLevel::Avx2) avx = avx2 = fma = f16c = false;
    if (cap < IsaLevel::Sse2) sse2 = aes = neon = sve = false;
}

void CPUInfo::capTo(const char* text) {
    if (!text) return;
    IsaLevel cap = IsaLevel::Avx512;
    if (isa_level_from_name(text, cap)) {
        capTo(cap);
    } else {
        SummaryLogger::instance()->addLog(std::string(kIsaCapVariable) + ": unknown value \"" + text +
                                          "\" ignored (avx512, avx2, sse2 or portable)");
    }
}

// A processor with AVX2 but no FMA gives Sse2, and a record with just NEON gives Portable.
IsaLevel CPUInfo::bestLevel() const {
    if (avx512) return IsaLevel::Avx512;
    if (fma) return IsaLevel::Avx2;
    if (sse2) return IsaLevel::Sse2;
    return IsaLevel::Portable;
}

}  // namespace Util
}  // namespace tovra
