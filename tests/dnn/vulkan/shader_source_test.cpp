// Shader texts before they reach a device: macro replacement, the storage
// type macros, cache keys against hashlib, and the glslang compile.
#include <glslang/Public/ShaderLang.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "dnn/vulkan/vulkan_spv_cache.h"
#include "dnn/vulkan/shader_test_texts.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

// One call of replaceMacro and the text it must leave. The name becomes part of the test's name.
struct MacroCase {
    const char* name;
    const char* text;
    const char* macro;
    const char* value;
    const char* expected;
};

// ValueHoldsItsOwnMacro shows that the search goes on behind the inserted value: "$X$" becomes
// "[$X$]" once, where searching the new text again would never end. PrefixOfLongerNameUntouched
// relies on the closing "$": in "$FLOAT2$" a "2" stands where "$FLOAT$" needs its last character.
const MacroCase kMacroCases[] = {
    {"NoMacro", "void main() {}", "$X$", "1", "void main() {}"},
    {"ValueHoldsItsOwnMacro", "a $X$ b $X$", "$X$", "[$X$]", "a [$X$] b [$X$]"},
    {"AtVeryEnd", "n = $N$", "$N$", "7", "n = 7"},
    {"AtVeryStart", "$N$;", "$N$", "12", "12;"},
    {"LongerValueShiftsText", "$N$+$N$+$N$", "$N$", "1234", "1234+1234+1234"},
    {"EmptyValueRemoves", "$A$x$A$", "$A$", "", "x"},
    {"Adjacent", "$N$$N$", "$N$", "1", "11"},
    {"CaseSensitive", "$n$ $N$", "$N$", "3", "$n$ 3"},
    {"PrefixOfLongerNameUntouched", "$FLOAT2$ $FLOAT$", "$FLOAT$", "float", "$FLOAT2$ float"},
    {"TextShorterThanMacro", "$N", "$N$", "1", "$N"},
    {"EmptyText", "", "$N$", "1", ""},
};

class ReplaceMacroTest : public ::testing::TestWithParam<MacroCase> {};

TEST_P(ReplaceMacroTest, ReplacesEveryOccurrenceOnce) {
    const MacroCase& c = GetParam();
    // replaceMacro edits the string in place, so it works on a copy.
    std::string text = c.text;
    replaceMacro(text, c.macro, c.value);
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplaceMacroTest, ::testing::ValuesIn(kMacroCases),
                         [](const ::testing::TestParamInfo<MacroCase>& info) { return std::string(info.param.name); });

struct TypeCase {
    const char* name;
    ShaderDialect dialect;
    const char* source;
    const char* expected;
};

// The half dialect calls uintBitsToHalf, which the extension block defines. HLSL keeps the GLSL
// name, so an HLSL text has to map it itself, as the shared template does with a #define.
// FloatExtensionEmpty removes the macro but leaves its line break, so the lines below keep their
// numbers.
const TypeCase kTypeCases[] = {
    {"FloatScalar", ShaderDialect::GlslFloat, "$FLOAT$(0.0)", "float(0.0)"},
    {"HalfScalar", ShaderDialect::GlslHalf, "$FLOAT$(0.0)", "float16_t(0.0)"},
    {"HlslScalar", ShaderDialect::Hlsl, "$FLOAT$(0.0)", "float(0.0)"},
    {"FloatVectors", ShaderDialect::GlslFloat, "$FLOAT2$ $FLOAT3$ $FLOAT4$", "vec2 vec3 vec4"},
    {"HalfVectors", ShaderDialect::GlslHalf, "$FLOAT2$ $FLOAT3$ $FLOAT4$", "f16vec2 f16vec3 f16vec4"},
    {"HlslVectors", ShaderDialect::Hlsl, "$FLOAT2$ $FLOAT3$ $FLOAT4$", "float2 float3 float4"},
    {"FloatBits", ShaderDialect::GlslFloat, "$UINT_BITS_TO_FLOAT$(0xFF800000)", "uintBitsToFloat(0xFF800000)"},
    {"HalfBits", ShaderDialect::GlslHalf, "$UINT_BITS_TO_FLOAT$(0xFF800000)", "uintBitsToHalf(0xFF800000)"},
    {"HlslBits", ShaderDialect::Hlsl, "$UINT_BITS_TO_FLOAT$(0x7F800000)", "uintBitsToFloat(0x7F800000)"},
    {"FloatExtensionEmpty", ShaderDialect::GlslFloat, "#version 450\n$EXTENSION$\nx", "#version 450\n\nx"},
    {"HlslExtensionLeft", ShaderDialect::Hlsl, "$EXTENSION$", "$EXTENSION$"},
    // A layer value may carry type macros; layer macros are not the builder's.
    {"LayerMacroLeft", ShaderDialect::GlslHalf, "shared $FLOAT$ s[$WORK_GROUP_SIZE$];",
     "shared float16_t s[$WORK_GROUP_SIZE$];"},
};

class TypeMacroTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeMacroTest, FillsTheDialectsNames) {
    const TypeCase& c = GetParam();
    EXPECT_EQ(fillTypeMacros(c.source, c.dialect), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TypeMacroTest, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST(HalfExtensionBlock, FollowsTheVersionLineAsFourLines) {
    const std::string filled =
        fillTypeMacros("#version 450\n$EXTENSION$\nlayout(local_size_x = 1) in;\n", ShaderDialect::GlslHalf);
    const std::string block = kHalfExtensionBlock;
    // The block is part of the filled text that is hashed, so changing even one character changes
    // the cache key of each half shader that has the extension line. Pinning its size makes such a
    // change show up.
    EXPECT_EQ(block.size(), 254u);
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 4);
    EXPECT_EQ(block.back(), '\n');
    // The block ends in a line break and the template's own follows it, which leaves one blank
    // line before the layout.
    EXPECT_EQ(filled, "#version 450\n" + block + "\nlayout(local_size_x = 1) in;\n");
    // The helper's line is 75 characters long with its line break, so it must start 75 before the
    // end, as the last line of the block.
    EXPECT_EQ(block.rfind("float16_t uintBitsToHalf(uint x) { return float16_t(uintBitsToFloat(x)); }\n"),
              block.size() - 75);
}

// Read in binary, since the key covers the exact bytes and a converted line ending would change
// it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(CacheKey, MatchesHashlib) {
    const std::string folder = TOVRA_SHADER_KEY_FIXTURES;
    std::ifstream keys(folder + "/keys.txt");
    ASSERT_TRUE(keys.good());
    std::string file, expected;
    unsigned version = 0;
    int rows = 0;
    // Each row holds a file name, the SPIR-V version in hex and the expected key. std::hex stays
    // set on the stream but affects only the number.
    while (keys >> file >> std::hex >> version >> expected) {
        const std::string text = readFile(folder + "/" + file);
        const std::string key = calc_size_hash(text, version);
        EXPECT_EQ(key, expected) << file << " version " << std::hex << version;
        // Eight digits of version, eight of length and 64 of hash, with two underscores between
        // them: 8 + 1 + 8 + 1 + 64 = 82.
        EXPECT_EQ(key.size(), 82u);
        ++rows;
    }
    // The loop ends quietly at a malformed row and would pass with no rows at all, so the number
    // is checked. It has to follow keys.txt.
    EXPECT_EQ(rows, 14);
}

TEST(CacheKey, VersionAndLengthLeadTheKey) {
    // 4660 is 0x1234, so the length field can be read off directly as 00001234.
    const std::string text(4660, 'q');
    EXPECT_EQ(calc_size_hash(text, kSpirv13).substr(0, 18), "00010300_00001234_");
    EXPECT_EQ(calc_size_hash(text, kSpirv10).substr(0, 18), "00010000_00001234_");
    // Position 18 is where the hash begins, so this shows that the hash itself changes and not
    // just the length field.
    EXPECT_NE(calc_size_hash(text, kSpirv10).substr(18), calc_size_hash(text + "q", kSpirv10).substr(18));
}

TEST(SpirvVersion, OneZeroOnlyForVulkanOneZero) {
    EXPECT_EQ(spirvVersionForApi(VK_MAKE_API_VERSION(0, 1, 0, 0)), kSpirv10);
    // A patch number must not lift 1.0 to the newer SPIR-V version; only major and minor count.
    EXPECT_EQ(spirvVersionForApi(VK_MAKE_API_VERSION(0, 1, 0, 268)), kSpirv10);
    EXPECT_EQ(spirvVersionForApi(VK_MAKE_API_VERSION(0, 1, 1, 0)), kSpirv13);
    EXPECT_EQ(spirvVersionForApi(VK_MAKE_API_VERSION(0, 1, 3, 239)), kSpirv13);
}

// The second triple bounds the local size: Failures builds with 1024 in x and is refused with
// 1025.
const ComputeLimits kLimits = {{65535, 65535, 65535}, {1024, 1024, 64}};

class CompileTest : public ::testing::Test {
protected:
    // glslang has to be initialised once in the process before the first compile. These tests call
    // compileToSpirv directly, so the suite does it here.
    static void SetUpTestSuite() { glslang::InitializeProcess(); }

    // Gives a text that is ready for the compiler: the layer macro is filled first and the type
    // macros after it, the order a layer and the builder follow.
    static std::string filled(ShaderDialect dialect, const char* workGroupSize = "64") {
        std::string text = tovra_test::kScaleTemplate;
        replaceMacro(text, "$WORK_GROUP_SIZE$", workGroupSize);
        return fillTypeMacros(text, dialect);
    }

    // Expects the compile to throw with code -14 and exactly this message. Parse and link failures
    // share the code, so the message tells which stage refused the text.
    static void expectFailure(const std::string& text, bool hlsl, const char* message) {
        try {
            compileToSpirv(text, kSpirv13, hlsl, kLimits);
            ADD_FAILURE() << "compiled";
        } catch (const Util::Exceptions::TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
            EXPECT_STREQ(e.errorDetail(), message);
        }
    }
};

TEST_F(CompileTest, GlslForBothStorageTypesAndVersions) {
    for (ShaderDialect dialect : {ShaderDialect::GlslFloat, ShaderDialect::GlslHalf}) {
        for (unsigned version : {kSpirv10, kSpirv13}) {
            const std::vector<uint32_t> words = compileToSpirv(filled(dialect), version, false, kLimits);
            // Asserted before the words are indexed; more than the five header words means there
            // are instructions.
            ASSERT_GT(words.size(), 5u);
            EXPECT_EQ(words[0], kSpirvMagic);
            EXPECT_EQ(words[1], version);
            EXPECT_TRUE(isSpirvModule(words.data(), words.size()));
        }
    }
}

TEST_F(CompileTest, HalfStorageDeclaresSixteenBitCapabilities) {
    // OpCapability StorageBuffer16BitAccess (4433) and Float16 (9).
    auto capabilities = [](const std::vector<uint32_t>& words) {
        std::vector<uint32_t> found;
        // Starts behind the five header words and steps from instruction to instruction. The upper
        // half of an instruction's first word is its length in words and the lower half its
        // opcode: 0x00020011 is two words long with opcode 17, OpCapability, and the word after it
        // names the capability. The walk needs lengths of at least 1, which a compiled module has.
        for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
            if ((words[at] & 0xFFFF) == 17) found.push_back(words[at + 1]);
        }
        return found;
    };
    const auto half = capabilities(compileToSpirv(filled(ShaderDialect::GlslHalf), kSpirv13, false, kLimits));
    const auto single = capabilities(compileToSpirv(filled(ShaderDialect::GlslFloat), kSpirv13, false, kLimits));
    EXPECT_NE(std::find(half.begin(), half.end(), 9u), half.end());
    EXPECT_NE(std::find(half.begin(), half.end(), 4433u), half.end());
    EXPECT_EQ(std::find(single.begin(), single.end(), 9u), single.end());
}

TEST_F(CompileTest, HlslComputeShader) {
    const std::vector<uint32_t> words =
        compileToSpirv(fillTypeMacros(tovra_test::kScaleHlslTemplate, ShaderDialect::Hlsl), kSpirv13, true, kLimits);
    EXPECT_TRUE(isSpirvModule(words.data(), words.size()));
    // The same text is no GLSL.
    expectFailure(fillTypeMacros(tovra_test::kScaleHlslTemplate, ShaderDialect::Hlsl), false,
                  "glslang::TShader::parse fails.\n");
}

TEST_F(CompileTest, Failures) {
    std::string unfilled = tovra_test::kScaleTemplate;
    expectFailure(fillTypeMacros(unfilled, ShaderDialect::GlslFloat), false, "glslang::TShader::parse fails.\n");
    // The device's work-group limits are the compiler's.
    compileToSpirv(filled(ShaderDialect::GlslFloat, "1024"), kSpirv13, false, kLimits);
    // One above the limit that was just accepted, so the bound is inclusive.
    expectFailure(filled(ShaderDialect::GlslFloat, "1025"), false, "glslang::TShader::parse fails.\n");
    // An include must fail even with its extension switched on, since a shader's text has to be
    // complete for its hash to stand for it.
    expectFailure(
        "#version 450\n#extension GL_GOOGLE_include_directive : enable\n#include \"other.glsl\"\n"
        "layout(local_size_x = 1) in;\nvoid main() {}\n",
        false, "glslang::TShader::parse fails.\n");
    // Each statement here is valid, so parsing succeeds. That main is missing shows only at the
    // link, hence the other message.
    expectFailure("#version 450\nlayout(local_size_x = 1) in;\nvoid helper() {}\n", false,
                  "glslang::TProgram::link fails.\n");
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
