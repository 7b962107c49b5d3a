#include "dnn/vulkan/vulkan_shader_compiler.h"

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
// glslang's headers map snprintf to sprintf_s on mingw.
#undef snprintf

#include <atomic>
#include <cstdio>

#include "dnn/vulkan/vulkan_common.h"
#include "util/crypto/sha256.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

const char* const kHalfExtensionBlock =
    "#extension GL_EXT_shader_16bit_storage: enable\n"
    "#extension GL_EXT_shader_explicit_arithmetic_types_float16: enable\n"
    "#extension GL_EXT_shader_subgroup_extended_types_float16: enable\n"
    "float16_t uintBitsToHalf(uint x) { return float16_t(uintBitsToFloat(x)); }\n";

namespace {

struct TypeNames {
    const char* scalar;
    const char* vec2;
    const char* vec3;
    const char* vec4;
    const char* bitsToValue;
};

constexpr TypeNames kFloatNames{"float", "vec2", "vec3", "vec4", "uintBitsToFloat"};
constexpr TypeNames kHalfNames{"float16_t", "f16vec2", "f16vec3", "f16vec4", "uintBitsToHalf"};
constexpr TypeNames kHlslNames{"float", "float2", "float3", "float4", "uintBitsToFloat"};

// SPIR-V rules and Vulkan rules.
constexpr EShMessages kMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

std::atomic<unsigned long> compileCount{0};
std::atomic<unsigned long> diskHitCount{0};

}  // namespace

void replaceMacro(std::string& text, const std::string& macro, const std::string& value) {
    if (macro.empty() || text.size() < macro.size()) return;
    size_t at = text.find(macro);
    if (at == std::string::npos) return;
    // One pass into a new text: replacing in place would move the tail once
    // per occurrence.
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (at != std::string::npos) {
        out.append(text, from, at - from);
        out += value;
        from = at + macro.size();
        at = text.find(macro, from);
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

std::string calc_size_hash(const std::string& source, unsigned spirvVersion) {
    const uint32_t length = static_cast<uint32_t>(source.size());
    sha256 hash(256);
    hash.addData(reinterpret_cast<const unsigned char*>(source.data()), length);
    hash.finalize();
    unsigned char digest[32];
    hash.getDigest(digest, sizeof(digest));
    char key[8 + 1 + 8 + 1 + 64 + 1];
    int at = std::snprintf(key, sizeof(key), "%08x_%08x_", spirvVersion, length);
    for (unsigned char byte : digest)
        at += std::snprintf(key + at, sizeof(key) - static_cast<size_t>(at), "%02x", byte);
    return std::string(key, static_cast<size_t>(at));
}

std::string fillTypeMacros(const std::string& source, ShaderDialect dialect) {
    const TypeNames& names = dialect == ShaderDialect::GlslHalf ? kHalfNames
                             : dialect == ShaderDialect::Hlsl   ? kHlslNames
                                                                : kFloatNames;
    std::string text = source;
    replaceMacro(text, "$FLOAT$", names.scalar);
    replaceMacro(text, "$FLOAT2$", names.vec2);
    replaceMacro(text, "$FLOAT3$", names.vec3);
    replaceMacro(text, "$FLOAT4$", names.vec4);
    replaceMacro(text, "$UINT_BITS_TO_FLOAT$", names.bitsToValue);
    if (dialect != ShaderDialect::Hlsl) {
        replaceMacro(text, "$EXTENSION$", dialect == ShaderDialect::GlslHalf ? kHalfExtensionBlock : "");
    }
    return text;
}

unsigned spirvVersionForApi(uint32_t apiVersion) {
    // Patch bits do not count: every 1.0.x context is a 1.0 context.
    return (apiVersion & ~0xFFFu) == VK_API_VERSION_1_0 ? kSpirv10 : kSpirv13;
}

std::vector<uint32_t> compileToSpirv(const std::string& filled, unsigned spirvVersion, bool hlsl,
                                     const ComputeLimits& limits) {
    TBuiltInResource resources{};
    resources.maxComputeWorkGroupCountX = static_cast<int>(limits.maxComputeWorkGroupCount[0]);
    resources.maxComputeWorkGroupCountY = static_cast<int>(limits.maxComputeWorkGroupCount[1]);
    resources.maxComputeWorkGroupCountZ = static_cast<int>(limits.maxComputeWorkGroupCount[2]);
    resources.maxComputeWorkGroupSizeX = static_cast<int>(limits.maxComputeWorkGroupSize[0]);
    resources.maxComputeWorkGroupSizeY = static_cast<int>(limits.maxComputeWorkGroupSize[1]);
    resources.maxComputeWorkGroupSizeZ = static_cast<int>(limits.maxComputeWorkGroupSize[2]);
    resources.limits.nonInductiveForLoops = true;
    resources.limits.whileLoops = true;
    resources.limits.generalUniformIndexing = true;
    resources.limits.generalVariableIndexing = true;

    // The program refers to the shader, so the shader is made first and freed last.
    glslang::TShader shader(EShLangCompute);
    const char* text = filled.c_str();
    shader.setStrings(&text, 1);
    if (hlsl) {
        shader.setEnvInput(glslang::EShSourceHlsl, EShLangCompute, glslang::EShClientVulkan, 100);
        shader.setEntryPoint("main");
    }
    shader.setEnvTarget(glslang::EShTargetSpv, static_cast<glslang::EShTargetLanguageVersion>(spirvVersion));

    glslang::TShader::ForbidIncluder includer;
    if (!shader.parse(&resources, 100, ENoProfile, false, false, kMessages, includer)) {
        throw Util::Exceptions::TovraDnnError("glslang::TShader::parse fails.\n");
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(kMessages)) {
        throw Util::Exceptions::TovraDnnError("glslang::TProgram::link fails.\n");
    }
    std::vector<uint32_t> words;
    glslang::GlslangToSpv(*program.getIntermediate(EShLangCompute), words);
    return words;
}

ShaderBuildCounts shaderBuildCounts() {
    return ShaderBuildCounts{compileCount.load(), diskHitCount.load()};
}

void countShaderCompile() {
    compileCount.fetch_add(1);
}

void countShaderDiskHit() {
    diskHitCount.fetch_add(1);
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
