// Which instruction sets this process may use: raw CPUID/XGETBV bits, and the
// per-library record of usable sets that every kernel dispatcher reads.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tovra {
namespace CpuFeature {

// Bits of check_cpu_capability().
enum : int {
    kMMX = 1 << 0,
    kSSE = 1 << 1,
    kSSE2 = 1 << 2,
    kSSE3 = 1 << 3,
    kSSSE3 = 1 << 4,
    kSSE41 = 1 << 5,
    kSSE42 = 1 << 6,
    kAVX = 1 << 7,
    kAVX2 = 1 << 8,
    kFMA = 1 << 9,
    kF16C = 1 << 10,
    kAES = 1 << 11,
    kOSXMM = 1 << 12,   // the OS saves the XMM state
    kOSYMM = 1 << 13,   // the OS saves the YMM state
    kAVX512F = 1 << 16,
    kOSZMM = 1 << 17,   // the OS saves opmask and both upper ZMM parts
    kAVX512DQ = 1 << 18,
    kAVX512BW = 1 << 19,
    kAVX512VL = 1 << 20,
};

// The raw register values the mask is assembled from.
struct CpuidRegisters {
    uint32_t maxLeaf = 0;  // CPUID leaf 0 EAX
    uint32_t ecx1 = 0;     // leaf 1
    uint32_t edx1 = 0;
    uint32_t ebx7 = 0;     // leaf 7 sub-leaf 0; only meaningful when maxLeaf >= 7
    uint64_t xcr0 = 0;     // only meaningful when ecx1 has OSXSAVE
};

// The mask for given register values (the part of check_cpu_capability that
// does not touch the processor).
int capability_from_registers(const CpuidRegisters& regs);

int check_cpu_capability();

int check_neon();
int check_arm_aes();
int check_arm_sve();

// The ladder of instruction sets the kernel dispatchers walk, lowest first.
enum class IsaLevel { Portable, Sse2, Avx2, Avx512 };

// "portable", "sse2", "avx2" or "avx512".
inline const char* isa_level_name(IsaLevel level) {
    static const char* const names[] = {"portable", "sse2", "avx2", "avx512"};
    return names[static_cast<int>(level)];
}

// The level a name stands for; false for any other text.
inline bool isa_level_from_name(const char* text, IsaLevel& level) {
    for (int l = 0; l <= static_cast<int>(IsaLevel::Avx512); ++l) {
        if (std::strcmp(text, isa_level_name(static_cast<IsaLevel>(l))) == 0) {
            level = static_cast<IsaLevel>(l);
            return true;
        }
    }
    return false;
}

// The variable that caps the level for the project's benches and tests.
constexpr const char* kIsaCapVariable = "TOVRA_CPU_ISA_CAP";

// The cap the environment sets: AVX-512 (none) when the variable is unset or
// unknown. Inline so that the audio library, which has no CPU record of its
// own, reads it as the core does.
inline IsaLevel isa_cap_from_environment() {
    IsaLevel cap = IsaLevel::Avx512;
    const char* text = std::getenv(kIsaCapVariable);
    if (text && !isa_level_from_name(text, cap)) cap = IsaLevel::Avx512;
    return cap;
}

}  // namespace CpuFeature

namespace Util {

class CPUInfo {
public:
    CPUInfo();
    // The flags a given capability mask stands for (NEON from neon).
    CPUInfo(int capabilityMask, bool neon);
    virtual ~CPUInfo();

    // The processor's record, capped by TOVRA_CPU_ISA_CAP.
    void init();

    // Clears every flag above `cap`: AVX-512 for "avx2"; AVX, AVX2, FMA and
    // F16C too for "sse2"; every SIMD set (AES included) for "portable".
    void capTo(CpuFeature::IsaLevel cap);
    // The cap a value of TOVRA_CPU_ISA_CAP names; null leaves the record as it
    // is, an unknown value is ignored with a line in the summary log.
    void capTo(const char* text);
    // The highest level of the ladder the dispatchers pick from this record
    // (AVX2 counts only with FMA, which its members use).
    CpuFeature::IsaLevel bestLevel() const;

    // One record per library, built on first use.
    static const CPUInfo& getInstance() {
        static const CPUInfo info;
        return info;
    }

    bool neon = false;
    bool sve = false;
    bool sse2 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512 = false;  // F, DQ, BW and VL, with the ZMM state saved
    bool aes = false;
    // Data cache sizes in bytes, per core for L1 and L2; 0 when unknown.
    long l1dCacheSize = 0;
    long l2CacheSize = 0;
    long l3CacheSize = 0;

private:
    void fill(int mask, bool hasNeon);
};

}  // namespace Util
}  // namespace tovra
