// Known-answer tests of the fused-activation shader code: the text of every
// kind in both storage types and both forms, the value name, the PRelu slope
// index expressions and the parameter-buffer declarations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_activation_core.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

// A parameter tensor that only has a shape.
class ShapeOnlyMemory : public DnnMemoryInterface {
public:
    // The tests pass this object where a slope or bound tensor is expected. The generator learns
    // its shape solely through the callback it is given, so no tensor data or device is needed.
    explicit ShapeOnlyMemory(_DnnShape shape) : shape(shape) {}
    _DnnShape shape;
};

// The fifth member is the element count and the sixth is fixed at 4. For example shape4(8, 4, 16,
// 2) gives {8, 4, 16, 2, 1024, 4}. The product is computed in unsigned arithmetic, so test shapes
// have to stay small enough not to wrap.
_DnnShape shape4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w, x * y * z * w, 4}; }

// Looks up a shape for the generator without extending the memory's life beyond this call. It
// answers false, and leaves the output argument untouched, when the weak pointer is empty or
// expired or when the object is of another class.
bool shapeOf(const std::weak_ptr<DnnMemoryInterface>& memory, _DnnShape& shape) {
    std::shared_ptr<DnnMemoryInterface> locked = memory.lock();
    // lock() gives a null pointer for an expired memory, and dynamic_cast of null is null again,
    // so the single check below covers both a dead memory and a foreign class.
    auto* known = dynamic_cast<ShapeOnlyMemory*>(locked.get());
    if (!known)
        return false;
    shape = known->shape;
    return true;
}

// The lookup in the callback type that the generator and the index functions take. Every test
// hands over this same object, so a slope's shape always comes from its ShapeOnlyMemory.
const MemoryShapeOf SHAPE_OF = shapeOf;

// Selects the template argument of the generator at run time: Float stands for float and Half for
// unsigned short, which holds the raw 16 bits of a half-precision number.
enum class Storage { Float, Half };

// Turns the storage type into a loop variable by choosing between the two instantiations. The
// generator receives a weak pointer, so the caller's shared pointer has to keep the record alive
// during the call. A temporary passed as the argument does, because it lives until the end of the
// full expression.
ActivationCode generate(Storage storage, const std::shared_ptr<ActivationArgs>& record,
                        const ActivationCodeRequest& request) {
    std::weak_ptr<ActivationArgs> args = record;
    return storage == Storage::Float ? generate_activation_code<float>(args, request, SHAPE_OF)
                                     : generate_activation_code<unsigned short>(args, request, SHAPE_OF);
}

// The forms a row's texts hold for.
enum class Forms { Normal, Pack4, Both };

struct TextCase {
    const char* name;
    // A factory instead of a finished record, so the table can be copied into test parameters
    // freely while each test builds and owns its own record.
    std::function<std::shared_ptr<ActivationArgs>()> make;
    Forms forms;
    // Expected declarations, compared character by character. An empty string means that the kind
    // needs neither a buffer nor a specialization constant.
    const char* data;
    const char* code;
    // The half-storage code where it differs from the float one.
    const char* half_code;
};

const std::vector<Storage> BOTH = {Storage::Float, Storage::Half};

// Captures the parameters by value and builds a new record at each call, so the returned function
// stays valid after this one returns. record<LeakyReluArgs>(0.1f), for instance, yields a factory
// whose calls each make a separate LeakyReluArgs with 0.1.
template <class A, class... P>
std::function<std::shared_ptr<ActivationArgs>()> record(P... parameters) {
    return [=] { return std::make_shared<A>(parameters...); };
}

// A polynomial approximation of erf in t = 1 / (1 + 0.3275911 * |x|), evaluated on the absolute
// value, with the sign put back at the end because erf is odd. At x = 0, t and emx2 are 1 and the
// coefficients sum to 0.999999999, so the result is about 1e-9 and not exactly 0. The $FLOAT$
// markers are expected unreplaced, which lets one text serve both storage types.
const char* const ERF_NORMAL =
    "{\n"
    "\t\tbool sv = value < $FLOAT$(0.0);\n"
    "\t\t$FLOAT$ av = abs(value);\n"
    "\t\t$FLOAT$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n"
    "\t\tvalue = sv ? -v : v;\n"
    "\t}\n";

// The same polynomial on four values at once. The condition of ?: must be a scalar bool in GLSL,
// so the sign is a bvec4 and mix picks -v in the components where it is true.
const char* const ERF_PACK4 =
    "{\n"
    "\t\tbvec4 sv = lessThan(value, $FLOAT4$($FLOAT$(0.0)));\n"
    "\t\t$FLOAT4$ av = abs(value);\n"
    "\t\t$FLOAT4$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT4$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT4$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n"
    "\t\tvalue = mix(v, -v, sv);\n"
    "\t}\n";

// Gelu as 0.5 * x * (1 + erf(x / sqrt(2))), with the erf steps written inline. The input is needed
// again in the last statement, so value stays unchanged until then. Taking the sign from the
// unscaled value is enough, as the scale is positive. For a large positive x, erf is 1 and the
// result is (1 + 1) * x * 0.5 = x.
const char* const GELU_NORMAL =
    "{\n"
    "\t\tconst $FLOAT$ dbr2 = $FLOAT$(0.7071067811865475); // 1/sqrt(2)\n"
    "\t\tbool sv = value < $FLOAT$(0.0);\n"
    "\t\t$FLOAT$ av = abs(value * dbr2);\n"
    "\t\t$FLOAT$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n"
    "\t\tv = sv ? -v : v;\n"
    "\t\tvalue = (v + $FLOAT$(1.0)) * value * $FLOAT$(0.5);\n"
    "\t}\n";

// Differs from the scalar text in the vector types, the component-wise sign selection and the
// constants widened to $FLOAT4$. The polynomial lines keep scalar constants, which combine with a
// vector component by component.
const char* const GELU_PACK4 =
    "{\n"
    "\t\tconst $FLOAT4$ dbr2 = $FLOAT4$($FLOAT$(0.7071067811865475)); // 1/sqrt(2)\n"
    "\t\tbvec4 sv = lessThan(value, $FLOAT4$($FLOAT$(0.0)));\n"
    "\t\t$FLOAT4$ av = abs(value * dbr2);\n"
    "\t\t$FLOAT4$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT4$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT4$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n"
    "\t\tv = mix(v, -v, sv);\n"
    "\t\tvalue = (v + $FLOAT4$($FLOAT$(1.0))) * value * $FLOAT4$($FLOAT$(0.5));\n"
    "\t}\n";

// The slope itself is absent from the text: it is a specialization constant with a default of 0.0,
// so records with different slopes share one shader source. The digit in neg_slope0 matches the
// constant id here, and the missing space before the equals sign is part of the expected text.
const char* const LEAKY_DATA = "layout(constant_id=0) const $FLOAT$ neg_slope0= $FLOAT$(0.0);\n";
// The two SeLU constants as the generator writes them.
#define SELU_CONSTANTS_PREFIX \
    "{\n" \
    "\t\tconst $FLOAT$ alpha = $FLOAT$(1.7581);\n" \
    "\t\tconst $FLOAT$ gamma = $FLOAT$(1.0507);\n"

// The next float after 1, about 1.00000012. It prints as 1.000000 yet is not equal to 1, so its
// Celu row shows that the shorter text without the division is chosen by the value and not by its
// printed form.
const float ABOVE_ONE = std::nextafter(1.0f, 2.0f);

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The first string of a row becomes part of a test name and therefore has to be unique and
// made of letters, digits and underscores.
const std::vector<TextCase>& textCases() {
    // Numbers appear in two styles. Elu, Celu and the scalar ThresholdedRelu print six fixed
    // decimals, so 1e-7 becomes 0.000000, while HardSigmoid and the packed ThresholdedRelu print
    // the short form, as in 1e-07, 20 and 0.1. For Selu the first constant is the product
    // 1.67326319 * 1.05070102, about 1.7581. The half texts use the limit 11 because exp(11) is
    // about 59874 and fits below the half-precision maximum of 65504, whereas exp(12) does not.
    static const std::vector<TextCase> cases = {
        {"Relu", record<ReluArgs>(), Forms::Both, "", "value = max(value, $FLOAT$(0.0));\n", nullptr},
        {"LeakyRelu", record<LeakyReluArgs>(0.1f), Forms::Normal, LEAKY_DATA,
         "if (value < $FLOAT$(0.0)) { value *= neg_slope0; }\n", nullptr},
        {"LeakyRelu_pack4", record<LeakyReluArgs>(0.1f), Forms::Pack4, LEAKY_DATA,
         "value = min(value, $FLOAT$(0.0)) * neg_slope0+ max(value, $FLOAT$(0.0));\n", nullptr},
        {"Sigmoid", record<SigmoidArgs>(), Forms::Normal, "", "value = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(-value));\n",
         "value = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(min($FLOAT$(11.0), -value)));\n"},
        {"Sigmoid_pack4", record<SigmoidArgs>(), Forms::Pack4, "",
         "value = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(-value));\n",
         "value = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(min($FLOAT4$($FLOAT$(11.0)), -value)));\n"},
        {"Elu_one", record<EluArgs>(1.0f), Forms::Normal, "",
         "if (value < $FLOAT$(0.0)) { value = $FLOAT$(1.000000) * (exp(value)-$FLOAT$(1.0)); }\n", nullptr},
        {"Elu_tiny", record<EluArgs>(1e-7f), Forms::Normal, "",
         "if (value < $FLOAT$(0.0)) { value = $FLOAT$(0.000000) * (exp(value)-$FLOAT$(1.0)); }\n", nullptr},
        {"Elu_pack4", record<EluArgs>(1.0f), Forms::Pack4, "",
         "value = (exp(min(value, $FLOAT$(0.0)))-$FLOAT$(1.0))*$FLOAT$(1.000000) + max(value, $FLOAT$(0.0));\n",
         nullptr},
        {"Erf", record<ErfArgs>(), Forms::Normal, "", ERF_NORMAL, nullptr},
        {"Erf_pack4", record<ErfArgs>(), Forms::Pack4, "", ERF_PACK4, nullptr},
        {"Softplus", record<SoftplusArgs>(), Forms::Normal, "",
         "value = (value < $FLOAT$(20)) ? log(exp(value)+$FLOAT$(1.0)) : value;\n",
         "value = (value < $FLOAT$(11)) ? log(exp(value)+$FLOAT$(1.0)) : value;\n"},
        {"Softplus_pack4", record<SoftplusArgs>(), Forms::Pack4, "",
         "value = mix(value, log(exp(value)+$FLOAT$(1.0)), lessThan(value, $FLOAT4$($FLOAT$(20))));\n",
         "value = mix(value, log(exp(value)+$FLOAT$(1.0)), lessThan(value, $FLOAT4$($FLOAT$(11))));\n"},
        {"Selu", record<SeluArgs>(1.67326319f, 1.05070102f), Forms::Normal, "",
         SELU_CONSTANTS_PREFIX "\t\tvalue = (value < $FLOAT$(0.0)) ? (exp(value)-$FLOAT$(1.0))*alpha : value*gamma;\n"
                               "\t}\n",
         nullptr},
        {"Selu_pack4", record<SeluArgs>(1.67326319f, 1.05070102f), Forms::Pack4, "",
         SELU_CONSTANTS_PREFIX
         "\t\tvalue = mix(value*gamma, (exp(value)-$FLOAT$(1.0))*alpha, lessThan(value, $FLOAT4$($FLOAT$(0.0))));\n"
         "\t}\n",
         nullptr},
        {"HardSigmoid", record<HardSigmoidArgs>(0.2f, 0.5f), Forms::Normal, "",
         "{\n"
         "\t\tconst $FLOAT$ alpha = $FLOAT$(0.2);\n"
         "\t\tconst $FLOAT$ beta = $FLOAT$(0.5);\n"
         "\t\tvalue = clamp((value * alpha + beta), $FLOAT$(0.0), $FLOAT$(1.0));\n"
         "\t}\n",
         nullptr},
        {"HardSigmoid_small", record<HardSigmoidArgs>(1e-7f, 20.0f), Forms::Pack4, "",
         "{\n"
         "\t\tconst $FLOAT$ alpha = $FLOAT$(1e-07);\n"
         "\t\tconst $FLOAT$ beta = $FLOAT$(20);\n"
         "\t\tvalue = clamp((value * alpha + beta), $FLOAT$(0.0), $FLOAT$(1.0));\n"
         "\t}\n",
         nullptr},
        {"Softsign", record<SoftsignArgs>(), Forms::Normal, "", "value = value / (abs(value) + $FLOAT$(1.0));\n",
         nullptr},
        {"Celu_one", record<CeluArgs>(1.0f), Forms::Normal, "",
         "value = max(value, $FLOAT$(0.0)) + min(exp(value)-$FLOAT$(1.0), $FLOAT$(0.0));\n", nullptr},
        {"Celu_above_one", record<CeluArgs>(ABOVE_ONE), Forms::Normal, "",
         "value = max(value, $FLOAT$(0.0)) + "
         "min((exp(value/$FLOAT$(1.000000))-$FLOAT$(1.0))*$FLOAT$(1.000000), $FLOAT$(0.0));\n",
         nullptr},
        {"Celu_tiny", record<CeluArgs>(1e-7f), Forms::Pack4, "",
         "value = max(value, $FLOAT$(0.0)) + "
         "min((exp(value/$FLOAT$(0.000000))-$FLOAT$(1.0))*$FLOAT$(0.000000), $FLOAT$(0.0));\n",
         nullptr},
        {"Celu_nan", record<CeluArgs>(std::nanf("")), Forms::Normal, "",
         "value = max(value, $FLOAT$(0.0)) + min((exp(value/$FLOAT$(nan))-$FLOAT$(1.0))*$FLOAT$(nan), $FLOAT$(0.0));\n",
         nullptr},
        {"HardSwish", record<HardSwishArgs>(), Forms::Pack4, "",
         "value = value * clamp(value*$FLOAT$(0.166667)+$FLOAT$(0.5), $FLOAT$(0.0), $FLOAT$(1.0));\n", nullptr},
        {"ThresholdedRelu", record<ThresholdedReluArgs>(1.0f), Forms::Normal, "",
         "value = (value > 1.000000) ? value : $FLOAT$(0.0);\n", nullptr},
        {"ThresholdedRelu_pack4", record<ThresholdedReluArgs>(1.0f), Forms::Pack4, "",
         "value = mix($FLOAT4$($FLOAT$(0.0)), value, greaterThan(value, $FLOAT4$(1)));\n", nullptr},
        {"ThresholdedRelu_pack4_fraction", record<ThresholdedReluArgs>(0.1f), Forms::Pack4, "",
         "value = mix($FLOAT4$($FLOAT$(0.0)), value, greaterThan(value, $FLOAT4$(0.1)));\n", nullptr},
        {"Gelu", record<GeluArgs>(), Forms::Normal, "", GELU_NORMAL, nullptr},
        {"Gelu_pack4", record<GeluArgs>(), Forms::Pack4, "", GELU_PACK4, nullptr},
        {"Swish", record<SwishArgs>(), Forms::Pack4, "", "value = value / ($FLOAT$(1.0) + exp(-value));\n", nullptr},
        {"Mish", record<MishArgs>(), Forms::Normal, "",
         "value = (value < $FLOAT$(20)) ? value*tanh(log(exp(value)+$FLOAT$(1.0))) : value;\n",
         "value = (value < $FLOAT$(11)) ? value*tanh(log(exp(value)+$FLOAT$(1.0))) : value;\n"},
        {"Mish_pack4", record<MishArgs>(), Forms::Pack4, "",
         "value = mix(value, value*tanh(log(exp(value)+$FLOAT$(1.0))), lessThan(value, $FLOAT4$($FLOAT$(20))));\n",
         "value = mix(value, value*tanh(log(exp(value)+$FLOAT$(1.0))), lessThan(value, $FLOAT4$($FLOAT$(11))));\n"},
    };
    return cases;
}

class ActivationText : public ::testing::TestWithParam<TextCase> {};

// Generates each row in the forms it holds for and in both storage types, then compares
// declarations, statement and the numbers handed on to the next generator call.
TEST_P(ActivationText, MatchesKnownText) {
    const TextCase& c = GetParam();
    std::shared_ptr<ActivationArgs> args = c.make();
    std::vector<bool> forms;
    // The two conditions are written as exclusions so that a Both row passes each of them and
    // yields {false, true}. A Normal row yields {false} and a Pack4 row {true}.
    if (c.forms != Forms::Pack4)
        forms.push_back(false);
    if (c.forms != Forms::Normal)
        forms.push_back(true);
    for (Storage storage : BOTH)
        for (bool pack4 : forms) {
            SCOPED_TRACE(std::string(storage == Storage::Float ? "float storage" : "half storage") +
                         (pack4 ? ", pack4" : ""));
            ActivationCodeRequest request;
            request.pack4 = pack4;
            // A start other than zero makes the check of next_binding meaningful: these kinds bind
            // no buffer, so 2 has to come back, which a result left at zero would fail.
            request.first_binding = 2;
            const ActivationCode code = generate(storage, args, request);
            EXPECT_EQ(code.data, c.data);
            // The condition groups as (half storage and a half text present), so a row with a null
            // half_code is checked against the float text in both storage types.
            EXPECT_EQ(code.code, storage == Storage::Half && c.half_code ? c.half_code : c.code);
            EXPECT_EQ(code.next_binding, 2u);
            // Kind 2 is the one in this table that declares a specialization constant. It takes id
            // 0, so the next free id is 1, and for the other rows the id does not move.
            EXPECT_EQ(code.next_constant_id, args->getType() == 2 ? 1u : 0u);
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActivationText, ::testing::ValuesIn(textCases()),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The clamp appears for two of the vendor ids and depends on neither storage type nor form. It
// does not change the float result, because tanh(10) differs from 1 by about 4e-9, which already
// rounds to 1. One text serves both forms since clamp accepts scalar limits for a vector.
TEST(ActivationTextVendor, TanhClampedOnlyOnArmAndAmd) {
    const std::string plain = "value = tanh(value);\n";
    const std::string clamped = "value = tanh(clamp(value, $FLOAT$(-10.0), $FLOAT$(10.0)));\n";
    const struct {
        uint32_t vendor;
        // Refers to one of the two strings above, which outlive the array, so the failure message
        // and the comparison use the full text without copies.
        const std::string& text;
    } vendors[] = {{0x13B5, clamped}, {0x1002, clamped}, {0x10DE, plain}, {0x8086, plain}, {0x5143, plain},
                   {0x10005, plain}};
    std::shared_ptr<ActivationArgs> tanh = std::make_shared<TanHArgs>();
    for (const auto& v : vendors)
        for (Storage storage : BOTH)
            for (bool pack4 : {false, true}) {
                ActivationCodeRequest request;
                request.vendor_id = v.vendor;
                request.pack4 = pack4;
                EXPECT_EQ(generate(storage, tanh, request).code, v.text) << std::hex << v.vendor;
            }
}

// One live record of every kind; the PRelu slope and Clip bounds stay alive
// with the list.
struct AllKinds {
    // Declared before the list on purpose: members are initialized in declaration order, and the
    // PRelu and Clip records below are built from these two. The PRelu record holds its slope
    // weakly, so without this owner its shape lookup would fail.
    std::shared_ptr<ShapeOnlyMemory> slope = std::make_shared<ShapeOnlyMemory>(shape4(8, 4, 16, 2));
    // One element is enough for a bound, and the same tensor serves as both minimum and maximum
    // because the tests look at the text and not at values.
    std::shared_ptr<ShapeOnlyMemory> bound = std::make_shared<ShapeOnlyMemory>(shape4(1, 1, 1, 1));
    // Constructor arguments are arbitrary valid numbers here. The tests using this list compare
    // generated texts with each other, or check the PRelu index, so a new kind should be added
    // here to be covered by them.
    std::vector<std::shared_ptr<ActivationArgs>> records = {
        std::make_shared<ReluArgs>(),
        std::make_shared<LeakyReluArgs>(0.25f),
        std::make_shared<TanHArgs>(),
        std::make_shared<SigmoidArgs>(),
        std::make_shared<ParameterizedReluArgs>(slope),
        std::make_shared<EluArgs>(0.5f),
        std::make_shared<ClipArgs>(bound, bound),
        std::make_shared<ErfArgs>(),
        std::make_shared<SoftplusArgs>(),
        std::make_shared<SeluArgs>(1.5f, 1.25f),
        std::make_shared<HardSigmoidArgs>(0.2f, 0.5f),
        std::make_shared<SoftsignArgs>(),
        std::make_shared<CeluArgs>(2.0f),
        std::make_shared<HardSwishArgs>(),
        std::make_shared<ThresholdedReluArgs>(0.5f),
        std::make_shared<GeluArgs>(),
        std::make_shared<SwishArgs>(),
        std::make_shared<MishArgs>(),
    };
};

// Generates each text twice, with and without a symbol number, and demands that the two differ in
// nothing but the name of the value.
TEST(ActivationTextSymbol, RenamesEveryUseOfTheValue) {
    AllKinds all;
    // Underscores and digits count as word characters, so the pattern matches value alone and not
    // value_12, min_value0 or max_value0. That is what lets the buffer names of Clip stay as they
    // are.
    const std::regex bare("\\bvalue\\b");
    for (const auto& args : all.records)
        for (Storage storage : BOTH)
            for (bool pack4 : {false, true})
                for (bool hlsl : {false, true}) {
                    SCOPED_TRACE("kind " + std::to_string(args->getType()) + (pack4 ? " pack4" : "") +
                                 (hlsl ? " hlsl" : ""));
                    ActivationCodeRequest request;
                    request.pack4 = pack4;
                    request.hlsl = hlsl;
                    const ActivationCode named = generate(storage, args, request);
                    // The same request is used again with one field changed, so a difference
                    // between the two results can come from the symbol alone.
                    request.symbol = 12;
                    const ActivationCode renamed = generate(storage, args, request);
                    // Guards the comparison below, which two empty texts would also satisfy.
                    EXPECT_NE(renamed.code.find("value_12"), std::string::npos);
                    EXPECT_EQ(renamed.code, std::regex_replace(named.code, bare, "value_12"));
                    EXPECT_FALSE(std::regex_search(renamed.code, bare));
                    // Declarations name buffers and constants, not the value, so the symbol must
                    // leave them alone.
                    EXPECT_EQ(renamed.data, named.data);
                }
}

// A missing record means no activation is fused: the result is empty text, not an error, and the
// numbering passes through unchanged so that the caller can continue from it.
TEST(ActivationTextSymbol, NoRecordGivesNoText) {
    std::shared_ptr<ActivationArgs> gone = std::make_shared<ReluArgs>();
    std::weak_ptr<ActivationArgs> expired = gone;
    // Drops the sole owner, which leaves the weak pointer expired. It is a different state from
    // the default-constructed pointer tested beside it, although lock() gives null for both.
    gone.reset();
    ActivationCodeRequest request;
    request.first_binding = 3;
    request.first_constant_id = 1;
    for (const std::weak_ptr<ActivationArgs>& args : {std::weak_ptr<ActivationArgs>(), expired}) {
        // Calls the generator directly, because the generate helper takes an owning pointer and
        // could not pass on an expired one.
        const ActivationCode code = generate_activation_code<float>(args, request, SHAPE_OF);
        EXPECT_EQ(code.data, "");
        EXPECT_EQ(code.code, "");
        EXPECT_EQ(code.next_binding, 3u);
        EXPECT_EQ(code.next_constant_id, 1u);
    }
}

// Reports one kind at the first call and another afterwards.
class ChangingKindArgs : public ActivationArgs {
public:
    explicit ChangingKindArgs(int first) : first(first) {}
    // The post-increment makes the first call answer with the chosen kind and each later one with
    // 1. The counter is mutable because the interface declares this method const.
    int getType() const override { return calls++ == 0 ? first : 1; }
    int first;
    mutable int calls = 0;
};

class OddKindArgs : public ActivationArgs {
public:
    explicit OddKindArgs(int kind) : kind(kind) {}
    // Answers with the same number at each call, so it can present a kind that no generator exists
    // for.
    int getType() const override { return kind; }
    int kind;
};

// Covers two ways a record can be unusable: a kind number outside the supported ones, and a number
// that is supported while the object is not of the parameter class belonging to it. Both have to
// end in TovraUnsupportDnnLayer rather than in text built from wrong data.
TEST(ActivationTextRecords, KindWithoutGeneratorOrParametersIsRefused) {
    ActivationCodeRequest request;
    for (int kind : {0, 19, -1})
        EXPECT_THROW(generate(Storage::Float, std::make_shared<OddKindArgs>(kind), request), TovraUnsupportDnnLayer)
            << kind;
    // The record's class no longer answers to the kind it first gave.
    for (int kind : {6, 10, 11, 13, 15}) {
        try {
            generate(Storage::Half, std::make_shared<ChangingKindArgs>(kind), request);
            // A non-fatal failure, so the loop goes on and reports each accepted kind. An
            // exception of another type is not caught here and fails the test by leaving its body.
            ADD_FAILURE() << "kind " << kind << " accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_EQ(e.errorCode(), -13);
        }
    }
}

// --- PRelu and Clip ---

// PlainAndPack4: both element-wise forms give the expression.
enum class IndexMode { Plain, Pack4, PlainAndPack4, Conv1d, Conv3d };

struct IndexCase {
    const char* name;
    _DnnShape slope;
    IndexMode mode;
    // The batch and channel counts are read in Conv3d rows alone; the other modes leave them at 0.
    // They tell what the w dimension of the slope means: with N = 2 and C = 8, w = 16 is indexed
    // by both, w = 8 by channel and w = 2 by batch.
    uint32_t batches;
    uint32_t channels;
    const char* expected;
};

class SlopeIndex : public ::testing::TestWithParam<IndexCase> {};

// Builds a PRelu record over a slope of the given shape and compares the index expression from the
// function that the row's mode names. The slope and the record are both held by shared pointers
// here, since the functions see weak ones.
TEST_P(SlopeIndex, MatchesKnownExpression) {
    const IndexCase& c = GetParam();
    auto slope = std::make_shared<ShapeOnlyMemory>(c.slope);
    std::shared_ptr<ActivationArgs> prelu = std::make_shared<ParameterizedReluArgs>(slope);
    std::weak_ptr<ActivationArgs> args = prelu;
    switch (c.mode) {
    case IndexMode::Plain: EXPECT_EQ(generate_plain_index_str(args, false, SHAPE_OF), c.expected); break;
    // In packed form one element holds four channels, so the z extent counts in groups of four,
    // rounded up. For (8, 4, 6, 2) the six channels make two groups and the w stride is 8 * 4 * 2
    // = 64, against 8 * 4 * 6 = 192 in the plain form.
    case IndexMode::Pack4: EXPECT_EQ(generate_plain_index_str(args, true, SHAPE_OF), c.expected); break;
    case IndexMode::PlainAndPack4:
        EXPECT_EQ(generate_plain_index_str(args, false, SHAPE_OF), c.expected);
        EXPECT_EQ(generate_plain_index_str(args, true, SHAPE_OF), c.expected);
        break;
    // The 1-D form uses x, y and z alone. A slope of (1, 32, 1, 7) therefore gives the same (oy*1)
    // as one with w = 1.
    case IndexMode::Conv1d: EXPECT_EQ(generate_1d_index_str(args, SHAPE_OF), c.expected); break;
    case IndexMode::Conv3d:
        EXPECT_EQ(generate_3d_index_str(args, c.batches, c.channels, SHAPE_OF), c.expected);
        break;
    }
}

// Each stride is the product of the extents before it, and a dimension of extent 1 adds no term
// because its one slope is shared along it. For (5, 3, 2, 1) that gives ox, oy*5 and oz*15, with
// no ow. When no term remains the index is (0). The square row is still decidable: w = 16 equals 4
// * 4, so it covers batch and channel together.
INSTANTIATE_TEST_SUITE_P(
    Slopes, SlopeIndex,
    ::testing::Values(IndexCase{"scalar", shape4(1, 1, 1, 1), IndexMode::PlainAndPack4, 0, 0, "(0)"},
                      IndexCase{"channels", shape4(1, 1, 64, 1), IndexMode::PlainAndPack4, 0, 0, "(oz*1)"},
                      IndexCase{"full", shape4(8, 4, 16, 2), IndexMode::Plain, 0, 0, "(ow*512+oz*32+oy*8+ox)"},
                      IndexCase{"full_pack4", shape4(8, 4, 16, 2), IndexMode::Pack4, 0, 0, "(ow*128+oz*32+oy*8+ox)"},
                      IndexCase{"six_channels", shape4(8, 4, 6, 2), IndexMode::Plain, 0, 0, "(ow*192+oz*32+oy*8+ox)"},
                      IndexCase{"six_channels_pack4", shape4(8, 4, 6, 2), IndexMode::Pack4, 0, 0,
                                "(ow*64+oz*32+oy*8+ox)"},
                      IndexCase{"conv1d", shape4(1, 32, 1, 1), IndexMode::Conv1d, 0, 0, "(oy*1)"},
                      IndexCase{"conv1d_ignores_w", shape4(1, 32, 1, 7), IndexMode::Conv1d, 0, 0, "(oy*1)"},
                      IndexCase{"conv1d_full", shape4(5, 3, 2, 1), IndexMode::Conv1d, 0, 0, "(oz*15+oy*5+ox)"},
                      IndexCase{"conv3d_w1", shape4(1, 1, 1, 1), IndexMode::Conv3d, 2, 8, "(0)"},
                      IndexCase{"conv3d_batch_and_channel", shape4(1, 1, 1, 16), IndexMode::Conv3d, 2, 8,
                                "(oBN*8+oCH*1)"},
                      IndexCase{"conv3d_channel", shape4(1, 1, 1, 8), IndexMode::Conv3d, 2, 8, "(oCH*1)"},
                      IndexCase{"conv3d_batch", shape4(1, 1, 1, 2), IndexMode::Conv3d, 2, 8, "(oBN*1)"},
                      IndexCase{"conv3d_square_batch_and_channel", shape4(1, 1, 1, 16), IndexMode::Conv3d, 4, 4,
                                "(oBN*4+oCH*1)"},
                      IndexCase{"conv3d_x", shape4(5, 1, 1, 1), IndexMode::Conv3d, 2, 8, "(ox)"},
                      IndexCase{"conv3d_full", shape4(3, 2, 4, 8), IndexMode::Conv3d, 2, 8,
                                "(oCH*24+oz*6+oy*3+ox)"}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// With N = C = 4, a w of 4 could mean one slope per batch or one per channel, and the shape cannot
// tell which. Such a fusion has to be refused instead of picking one of the two.
TEST(SlopeIndexRefusal, AmbiguousConv3dSlopeIsRefused) {
    auto slope = std::make_shared<ShapeOnlyMemory>(shape4(1, 1, 1, 4));
    std::shared_ptr<ActivationArgs> prelu = std::make_shared<ParameterizedReluArgs>(slope);
    try {
        generate_3d_index_str(prelu, 4, 4, SHAPE_OF);
        FAIL() << "accepted";
    } catch (const TovraUnsupportDnnLayer& e) {
        EXPECT_EQ(e.errorCode(), -13);
        // The whole message is compared, so changing its wording or the layer name in it breaks
        // this test.
        EXPECT_EQ(std::string(e.what()), "Unsupported conv3d + activation_with_pos fusion. DNN Layer:Convolution Layer");
    }
    // The same through the generator in 3-D mode.
    ActivationCodeRequest request;
    request.conv3d = true;
    request.conv3d_size0 = 4;
    request.conv3d_size1 = 4;
    // Repeats the refusal through the full generator, to show that the exception from the index
    // function reaches the caller and is not turned into empty text.
    EXPECT_THROW(generate(Storage::Half, prelu, request), TovraUnsupportDnnLayer);
}

// An expired record and a live record of another kind both give an empty string. That is distinct
// from (0), the valid index of a scalar slope. The slope stays alive throughout, so the record is
// the sole reason for the empty result.
TEST(SlopeIndexRefusal, ExpiredOrOtherRecordGivesNoIndex) {
    auto slope = std::make_shared<ShapeOnlyMemory>(shape4(8, 4, 16, 2));
    std::shared_ptr<ActivationArgs> relu = std::make_shared<ReluArgs>();
    std::shared_ptr<ActivationArgs> prelu = std::make_shared<ParameterizedReluArgs>(slope);
    std::weak_ptr<ActivationArgs> expired = prelu;
    prelu.reset();
    for (const std::weak_ptr<ActivationArgs>& args : {std::weak_ptr<ActivationArgs>(relu), expired}) {
        EXPECT_EQ(generate_plain_index_str(args, false, SHAPE_OF), "");
        EXPECT_EQ(generate_1d_index_str(args, SHAPE_OF), "");
        EXPECT_EQ(generate_3d_index_str(args, 4, 4, SHAPE_OF), "");
    }
}

// Here the PRelu record is alive but its slope is not, which is an error, in contrast to a missing
// record, which gives empty text. Without the shape no index can be formed. Both a slope that was
// released and one that was never set must report code -14 and mention PRelu.
TEST(SlopeIndexRefusal, SlopeMemoryGoneIsAnError) {
    auto slope = std::make_shared<ShapeOnlyMemory>(shape4(1, 1, 64, 1));
    std::shared_ptr<ActivationArgs> prelu = std::make_shared<ParameterizedReluArgs>(slope);
    // The record does not own its slope, so this releases the memory and leaves the record with an
    // expired pointer.
    slope.reset();
    std::shared_ptr<ActivationArgs> unset = std::make_shared<ParameterizedReluArgs>(std::weak_ptr<DnnMemoryInterface>());
    for (const auto& args : {prelu, unset})
        for (bool pack4 : {false, true}) {
            ActivationCodeRequest request;
            request.pack4 = pack4;
            try {
                generate(Storage::Float, args, request);
                ADD_FAILURE() << "accepted";
            } catch (const TovraDnnError& e) {
                EXPECT_EQ(e.errorCode(), -14);
                EXPECT_NE(std::string(e.what()).find("PRelu"), std::string::npos);
            }
        }
}

struct ParameterTextCase {
    const char* name;
    _DnnShape slope;  // PRelu only; Clip when x is 0
    Forms forms;
    bool hlsl;
    uint32_t first_binding;
    // PRelu takes one binding for its slope and Clip two for its bounds, so a start of 3 leads to
    // 4 and a start of 4 to 6.
    uint32_t next_binding;
    const char* data;
    const char* code;
};

class ParameterTensorText : public ::testing::TestWithParam<ParameterTextCase> {};

TEST_P(ParameterTensorText, MatchesKnownText) {
    const ParameterTextCase& c = GetParam();
    // An extent of 0 marks a Clip row and is no usable tensor shape, so it is replaced by a
    // one-element bound before the memory is built.
    auto memory = std::make_shared<ShapeOnlyMemory>(c.slope.x == 0 ? shape4(1, 1, 1, 1) : c.slope);
    std::shared_ptr<ActivationArgs> args;
    if (c.slope.x == 0)
        args = std::make_shared<ClipArgs>(memory, memory);
    else
        args = std::make_shared<ParameterizedReluArgs>(memory);
    for (Storage storage : BOTH)
        for (bool pack4 : {false, true}) {
            // Skips the form that the row's text does not describe; a Both row passes through in
            // each form.
            if ((pack4 && c.forms == Forms::Normal) || (!pack4 && c.forms == Forms::Pack4))
                continue;
            ActivationCodeRequest request;
            request.pack4 = pack4;
            request.hlsl = c.hlsl;
            request.first_binding = c.first_binding;
            // These kinds read their parameters from buffers and declare no specialization
            // constant, so the 3 has to come back unchanged.
            request.first_constant_id = 3;
            const ActivationCode code = generate(storage, args, request);
            EXPECT_EQ(code.data, c.data);
            EXPECT_EQ(code.code, c.code);
            EXPECT_EQ(code.next_binding, c.next_binding);
            EXPECT_EQ(code.next_constant_id, 3u);
        }
}

// A zero x extent selects Clip in the test body; the remaining zeros are not read.
const _DnnShape CLIP = {0, 0, 0, 0, 0, 0};
// The binding number is part of the buffer's type name and instance name, which keeps the
// declarations of several activations in one shader apart.
const char* const SLOPE3_PLAIN = "layout(std430, binding=3) readonly buffer Slope3 {\n    $FLOAT$ data[];\n} slope3;\n";
const char* const SLOPE3_PACKED = "layout(std430, binding=3) readonly buffer Slope3 {\n    $FLOAT4$ data[];\n} slope3;\n";
// A byte-addressed buffer has no element type, so plain and packed forms share this declaration.
// The element size shows up in the load offset instead: index * 4 for one value and index * 16 for
// four.
const char* const SLOPE3_HLSL = "ByteAddressBuffer Slope3 : register(t3);\n";
// Both buffers carry the first binding, 4, in their names, although the second one is bound at 5.
// The statement text relies on this pairing of names.
const char* const CLIP4_GLSL =
    "layout(std430, binding=4) readonly buffer MinValue4 {\n\t$FLOAT$ data[];\n} min_value4;\n"
    "layout(std430, binding=5) readonly buffer MaxValue4 {\n\t$FLOAT$ data[];\n} max_value4;\n";
// The braces confine lower and upper to this block, so the names cannot collide with others in the
// surrounding shader function.
const char* const CLIP4_GLSL_CODE =
    "{\n"
    "\t\tconst $FLOAT$ lower = min_value4.data[0];\n"
    "\t\tconst $FLOAT$ upper = max_value4.data[0];\n"
    "\t\tvalue = clamp(value, lower, upper);\n"
    "\t}\n";

// A scalar slope in packed form still sits in a four-component element. GLSL therefore reads its
// .x, and HLSL uses Load in place of Load4, so that one number applies to all four channels. A
// per-channel slope reads the whole element.
INSTANTIATE_TEST_SUITE_P(
    PReluAndClip, ParameterTensorText,
    ::testing::Values(
        ParameterTextCase{"prelu_scalar", shape4(1, 1, 1, 1), Forms::Normal, false, 3, 4, SLOPE3_PLAIN,
                          "if (value < $FLOAT$(0.0)) { value *= slope3.data[(0)]; }\n"},
        ParameterTextCase{"prelu_scalar_pack4", shape4(1, 1, 1, 1), Forms::Pack4, false, 3, 4, SLOPE3_PACKED,
                          "value = min(value, $FLOAT$(0.0)) * slope3.data[(0)].x + max(value, $FLOAT$(0.0));\n"},
        ParameterTextCase{"prelu_channels_pack4", shape4(1, 1, 64, 1), Forms::Pack4, false, 3, 4, SLOPE3_PACKED,
                          "value = min(value, $FLOAT$(0.0)) * slope3.data[(oz*1)] + max(value, $FLOAT$(0.0));\n"},
        ParameterTextCase{"prelu_hlsl", shape4(8, 4, 16, 2), Forms::Normal, true, 3, 4, SLOPE3_HLSL,
                          "if (value < $FLOAT$(0.0)) { value *= "
                          "$UINT_BITS_TO_FLOAT$(Slope3.Load(((ow*512+oz*32+oy*8+ox)) * 4)); }\n"},
        ParameterTextCase{"prelu_scalar_hlsl_pack4", shape4(1, 1, 1, 1), Forms::Pack4, true, 3, 4, SLOPE3_HLSL,
                          "value = min(value, $FLOAT$(0.0)) * $UINT_BITS_TO_FLOAT$(Slope3.Load(((0)) * 16)) + "
                          "max(value, $FLOAT$(0.0));\n"},
        ParameterTextCase{"prelu_channels_hlsl_pack4", shape4(1, 1, 64, 1), Forms::Pack4, true, 3, 4, SLOPE3_HLSL,
                          "value = min(value, $FLOAT$(0.0)) * $UINT_BITS_TO_FLOAT$(Slope3.Load4(((oz*1)) * 16)) + "
                          "max(value, $FLOAT$(0.0));\n"},
        // The bounds stay scalars in the packed form.
        ParameterTextCase{"clip", CLIP, Forms::Both, false, 4, 6, CLIP4_GLSL, CLIP4_GLSL_CODE},
        ParameterTextCase{"clip_hlsl", CLIP, Forms::Normal, true, 4, 6,
                          "ByteAddressBuffer MinValue4 : register(t4);\n"
                          "ByteAddressBuffer MaxValue4 : register(t5);\n",
                          "{\n"
                          "\t\tconst $FLOAT$ lower = $UINT_BITS_TO_FLOAT$(MinValue4.Load(0));\n"
                          "\t\tconst $FLOAT$ upper = $UINT_BITS_TO_FLOAT$(MaxValue4.Load(0));\n"
                          "\t\tvalue = clamp(value, lower, upper);\n"
                          "\t}\n"}),
    [](const ::testing::TestParamInfo<ParameterTextCase>& info) { return std::string(info.param.name); });

// Generates each kind in plain, 1-D and 3-D mode from one request that is extended step by step.
// The declarations must stay equal for all kinds, and the statement may change for PRelu alone.
TEST(ParameterTensorMode, ConvolutionModesChangeOnlyThePReluIndex) {
    AllKinds all;  // PRelu slope (8, 4, 16, 2)
    for (const auto& args : all.records) {
        const bool prelu = args->getType() == 5;
        ActivationCodeRequest request;
        const ActivationCode plain = generate(Storage::Float, args, request);
        request.conv1d = true;
        const ActivationCode conv1d = generate(Storage::Float, args, request);
        // conv1d is left set, so this request carries both flags and the result shows which of
        // them takes precedence.
        request.conv3d = true;
        request.conv3d_size0 = 2;
        request.conv3d_size1 = 8;
        const ActivationCode conv3d = generate(Storage::Float, args, request);
        EXPECT_EQ(conv1d.data, plain.data);
        EXPECT_EQ(conv3d.data, plain.data);
        if (!prelu) {
            EXPECT_EQ(conv1d.code, plain.code) << args->getType();
            EXPECT_EQ(conv3d.code, plain.code) << args->getType();
            continue;
        }
        EXPECT_EQ(plain.code, "if (value < $FLOAT$(0.0)) { value *= slope0.data[(ow*512+oz*32+oy*8+ox)]; }\n");
        // The w term is gone compared with the plain form, while the strides of x, y and z stay 1,
        // 8 and 32.
        EXPECT_EQ(conv1d.code, "if (value < $FLOAT$(0.0)) { value *= slope0.data[(oz*32+oy*8+ox)]; }\n");
        // 3-D wins over 1-D; w = 2 = N is the per-batch slope.
        EXPECT_EQ(conv3d.code, "if (value < $FLOAT$(0.0)) { value *= slope0.data[(oBN*512+oz*32+oy*8+ox)]; }\n");
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
