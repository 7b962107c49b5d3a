/*
 * Writes the shader text that applies an activation to a shader variable in place, and supplies
 * the buffers and specialization constants which that text refers to. generate_activation_code
 * picks a generator by the record's kind, asks it for declarations and statements, and returns the
 * next free binding and constant id. ActivationShaderWrapper checks the record on construction,
 * passes its mode flags into that function, and later fills the descriptors for the same binding
 * numbers. The record is held weakly throughout: once it has expired, no text and no descriptors
 * are produced. Names between dollar signs, such as $FLOAT$, remain in the text as placeholders.
 */
#include "dnn/vulkan/vulkan_activation_core.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "util/exceptions.h"
#include "util/half_float.h"

namespace tovra {
namespace dnn {
namespace vulkan {

using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraInternalLogicError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

// Compared with the vendorID of the device properties; of the generators below, TanH is the one
// that looks at it.
constexpr uint32_t VENDOR_ARM = 0x13B5;
constexpr uint32_t VENDOR_AMD = 0x1002;

// Entry kind - 1 names a kind, so the order has to follow the cases of make_generator.
const char* const ACTIVATION_NAMES[] = {"Relu",    "LeakyRelu",   "TanH",     "Sigmoid",   "PRelu",
                                        "Elu",     "Clip",        "Erf",      "Softplus",  "Selu",
                                        "HardSigmoid", "Softsign", "Celu",    "HardSwish", "ThresholdedRelu",
                                        "Gelu",    "Swish",       "Mish"};

// Also answers for numbers outside the table, because refusals are raised for unknown kinds too:
// 19 gives "kind 19".
std::string activation_name(int kind) {
    if (kind >= 1 && kind <= 18)
        return ACTIVATION_NAMES[kind - 1];
    return "kind " + std::to_string(kind);
}

// Being noreturn, it may end the default case of make_generator and the check in parameters_of
// without a value to return.
[[noreturn]] void refuse_record(int kind) {
    throw TovraUnsupportDnnLayer("Activation", "no shader code for the activation record of " +
                                                   activation_name(kind));
}

// Parameters of a record of the generator's own kind, or the refusal.
template <class A>
std::shared_ptr<A> parameters_of(const std::weak_ptr<ActivationArgs>& args) {
    // The caller gets a shared pointer, which keeps the record alive while its fields are read
    // even if the last outside owner lets go meanwhile.
    std::shared_ptr<A> record = A::fromArgsPtr(args);
    if (!record)
        refuse_record(A::TYPE);
    return record;
}

// "%f": six digits after the point.
std::string fixed_str(float value) {
    // The longest float in this form has a sign, 39 digits, a point and six decimals, 47
    // characters, so 64 are enough. A whole number keeps its point: 1 becomes "1.000000".
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

// "%g": six significant digits, trailing zeros dropped.
std::string six_digit_str(float value) {
    // Whole numbers lose the point here (20 becomes "20"), so the result is placed inside a
    // $FLOAT$ or $FLOAT4$ constructor, which converts it.
    char text[64];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}

std::string num(uint32_t value) { return std::to_string(value); }

// The next free descriptor binding and specialization constant id. Generators build their
// identifiers from these numbers, which keeps the names of several activations in one shader
// apart.
struct Binding {
    uint32_t first_binding;
    uint32_t first_constant_id;
};

// Halves are stored as unsigned short, so this tells at compile time whether the shader's values
// have the narrow range of 16-bit floats.
template <class T>
constexpr bool half_storage() {
    return std::is_same<T, unsigned short>::value;
}

// Base of the generators, one per kind. The core methods return statements that change the symbol
// in place, and the data methods return the declarations those statements need. It keeps
// references to the record pointer and the shape reader, so a generator must not outlive the call
// that created it; generate_activation_code drops it before returning.
template <class T>
class FilterGeneretor {
public:
    FilterGeneretor(uint32_t vendor_id, const std::weak_ptr<ActivationArgs>& args, bool hlsl_mode,
                    const MemoryShapeOf& shape_of)
        : vendor_id(vendor_id), args(args), hlsl_mode(hlsl_mode), shape_of(shape_of) {}
    virtual ~FilterGeneretor() = default;

    // True for a generator whose text depends on the output position. The convolution switches
    // below are called on such generators alone.
    virtual bool require_pos_calc() const { return false; }
    // The two sizes reach index_3d as its batch and channel counts, in this order.
    virtual void switch_to_3d_conv(unsigned size0, unsigned size1) {
        conv3d_mode = true;
        conv3d_size0 = size0;
        conv3d_size1 = size1;
    }
    virtual void switch_to_1d_conv() { conv1d_mode = true; }
    // Selects the variable to change: 0 gives "value" and 2 gives "value_2". It must be called
    // before the text is asked for.
    virtual void update_symbol(unsigned n) { symbol = n == 0 ? "value" : "value_" + std::to_string(n); }
    virtual std::string core_normal(const Binding& binding) const = 0;
    virtual std::string data_normal(const Binding&) const { return std::string(); }
    // The scalar text also serves vectors when it uses nothing but componentwise operations such
    // as max, clamp or exp. A generator that uses "if" or "?:" on the value needs its own vector
    // form, because those take a scalar condition.
    virtual std::string core_pack4(const Binding& binding) const { return core_normal(binding); }
    virtual std::string data_pack4(const Binding& binding) const { return data_normal(binding); }
    // Advances the counters by what the generator's declarations use. The default fits the kinds
    // that declare nothing.
    virtual void update_binding(Binding&) const {}

protected:
    // The device's PCI vendor id, read from the module's context.
    uint32_t vendor_id;
    const std::weak_ptr<ActivationArgs>& args;
    bool hlsl_mode;
    bool conv1d_mode = false;
    bool conv3d_mode = false;
    uint32_t conv3d_size0 = 0;
    uint32_t conv3d_size1 = 0;
    std::string symbol = "value";
    const MemoryShapeOf& shape_of;
};

// max accepts a vector with a scalar second argument, so this one statement serves both forms.
template <class T>
class ReLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = max(" + v + ", $FLOAT$(0.0));\n";
    }
};

// The slope is a specialization constant, not a literal, so the shader text is the same for every
// slope. The 0.0 in the declaration is a default that the wrapper's specialization data replaces
// when the pipeline is created.
template <class T>
class LeakyReLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string data_normal(const Binding& binding) const override {
        const std::string k = num(binding.first_constant_id);
        // HLSL has no layout qualifier: the constant takes the attribute.
        if (this->hlsl_mode)
            return "[[vk::constant_id(" + k + ")]] const $FLOAT$ neg_slope" + k + "= $FLOAT$(0.0);\n";
        return "layout(constant_id=" + k + ") const $FLOAT$ neg_slope" + k + "= $FLOAT$(0.0);\n";
    }
    std::string core_normal(const Binding& binding) const override {
        const std::string& v = this->symbol;
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " *= neg_slope" + num(binding.first_constant_id) + "; }\n";
    }
    // Splits the value into its negative and positive part, of which at least one is zero. With
    // slope 0.1, -2 gives -2 * 0.1 + 0 = -0.2, and 3 gives 0 + 3.
    std::string core_pack4(const Binding& binding) const override {
        const std::string& v = this->symbol;
        return v + " = min(" + v + ", $FLOAT$(0.0)) * neg_slope" + num(binding.first_constant_id) + "+ max(" + v +
               ", $FLOAT$(0.0));\n";
    }
    void update_binding(Binding& binding) const override { binding.first_constant_id += 1; }
};

template <class T>
class TanH : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        // These drivers' tanh loses accuracy (or gives NaN) for large arguments.
        const bool clamp = this->vendor_id == VENDOR_ARM || this->vendor_id == VENDOR_AMD;
        // Clamping costs no accuracy: tanh(10) differs from 1 by about 4e-9, less than a 32-bit
        // float can show near 1.
        const std::string x = clamp ? "clamp(" + v + ", $FLOAT$(-10.0), $FLOAT$(10.0))" : v;
        return v + " = tanh(" + x + ");\n";
    }
};

template <class T>
class Sigmoid : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        // exp of a half overflows above 11.
        if (half_storage<T>())
            return v + " = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(min($FLOAT$(11.0), -" + v + ")));\n";
        return v + " = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(-" + v + "));\n";
    }
    // min takes a scalar as its second argument only, so the leading 11.0 is widened to a vector
    // here. The 32-bit form has no min and can share the scalar text.
    std::string core_pack4(const Binding& binding) const override {
        const std::string& v = this->symbol;
        if (half_storage<T>())
            return v + " = $FLOAT$(1.0) / ($FLOAT$(1.0) + exp(min($FLOAT4$($FLOAT$(11.0)), -" + v + ")));\n";
        return core_normal(binding);
    }
};

// Alpha is written into the text as a literal, so records with different alphas give different
// shader sources.
template <class T>
class Elu : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " = $FLOAT$(" + alpha() + ") * (exp(" + v +
               ")-$FLOAT$(1.0)); }\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        // The literal is typed as the storage scalar, as in the normal form.
        return v + " = (exp(min(" + v + ", $FLOAT$(0.0)))-$FLOAT$(1.0))*$FLOAT$(" + alpha() + ") + max(" + v +
               ", $FLOAT$(0.0));\n";
    }

private:
    std::string alpha() const { return fixed_str(parameters_of<EluArgs>(this->args)->alpha); }
};

// Abramowitz and Stegun 7.1.26 after "t": shared by Erf and Gelu.
const char* const ERF_POLYNOMIAL_NORMAL =
    "\t\t$FLOAT$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n";
// The same steps as the scalar text with vector locals, so a change to one has to be made in the
// other. Both expect "av" to be declared before them, hold for non-negative "av", and leave the
// result in "v".
const char* const ERF_POLYNOMIAL_PACK4 =
    "\t\t$FLOAT4$ t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n"
    "\t\t$FLOAT4$ emx2 = exp(-(av * av)) * t;\n"
    "\t\t$FLOAT4$ v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n"
    "\t\tv = v * t + $FLOAT$(1.421413741);\n"
    "\t\tv = v * t - $FLOAT$(0.284496736);\n"
    "\t\tv = v * t + $FLOAT$(0.254829592);\n"
    "\t\tv = $FLOAT$(1.0) - (v * emx2);\n";

// The polynomial covers non-negative arguments. As erf is odd, the sign is remembered first, the
// magnitude is evaluated, and the sign is put back at the end. The braces keep the helper locals
// out of the surrounding shader, so the text can be inserted more than once.
template <class T>
class Erf : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return "{\n"
               "\t\tbool sv = " + v + " < $FLOAT$(0.0);\n"
               "\t\t$FLOAT$ av = abs(" + v + ");\n" +
               ERF_POLYNOMIAL_NORMAL + "\t\t" + v + " = sv ? -v : v;\n"
               "\t}\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        return "{\n"
               "\t\tbvec4 sv = lessThan(" + v + ", $FLOAT4$($FLOAT$(0.0)));\n"
               "\t\t$FLOAT4$ av = abs(" + v + ");\n" +
               ERF_POLYNOMIAL_PACK4 + "\t\t" + v + " = mix(v, -v, sv);\n"
               "\t}\n";
    }
};

// Above this the softplus of a value is the value itself in the storage type.
template <class T>
std::string softplus_threshold() {
    // At 20 the softplus exceeds its input by about 2e-9, and at 11 by about 1.7e-5, both far
    // below the spacing of the storage type there. The cut also keeps exp away from its overflow
    // range.
    return six_digit_str(half_storage<T>() ? 11.0f : 20.0f);
}

// Computes log(exp(x) + 1) below the threshold and passes x through from there on. For 0 the
// result is log(2), about 0.693.
template <class T>
class Softplus : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = (" + v + " < $FLOAT$(" + softplus_threshold<T>() + ")) ? log(exp(" + v +
               ")+$FLOAT$(1.0)) : " + v + ";\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        // Both candidates are computed for all lanes, so exp may overflow in a lane above the
        // threshold. The boolean mix takes no part of an unselected lane, so the overflow does not
        // reach the result.
        return v + " = mix(" + v + ", log(exp(" + v + ")+$FLOAT$(1.0)), lessThan(" + v + ", $FLOAT4$($FLOAT$(" +
               softplus_threshold<T>() + "))));\n";
    }
};

// Scales positive inputs by gamma and negative ones by alpha * gamma * (exp(x) - 1). Both forms
// start with constants(), which opens a brace that each of them closes.
template <class T>
class SeLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return constants() + "\t\t" + v + " = (" + v + " < $FLOAT$(0.0)) ? (exp(" + v +
               ")-$FLOAT$(1.0))*alpha : " + v + "*gamma;\n"
               "\t}\n";
    }
    // The conditional operator takes scalars only: the vector form selects with mix.
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        return constants() + "\t\t" + v + " = mix(" + v + "*gamma, (exp(" + v + ")-$FLOAT$(1.0))*alpha, lessThan(" +
               v + ", $FLOAT4$($FLOAT$(0.0))));\n"
               "\t}\n";
    }

private:
    // "alpha" holds alpha * gamma.
    std::string constants() const {
        std::shared_ptr<SeluArgs> selu = parameters_of<SeluArgs>(this->args);
        // Multiplied here once so that the shader saves a multiplication per value. With alpha 2
        // and gamma 1.5 the text gets an alpha of 3 and a gamma of 1.5.
        const float product = selu->alpha * selu->gamma;
        return "{\n"
               "\t\tconst $FLOAT$ alpha = $FLOAT$(" + six_digit_str(product) + ");\n"
               "\t\tconst $FLOAT$ gamma = $FLOAT$(" + six_digit_str(selu->gamma) + ");\n";
    }
};

// A line clipped to the range 0 to 1. With alpha 0.2 and beta 0.5, an input of 1 gives 0.7, and an
// input of 3 gives 1.1, which is clipped to 1. Scalar constants and bounds combine with a vector
// value, so no vector form is needed.
template <class T>
class HardSigmoid : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        std::shared_ptr<HardSigmoidArgs> hard = parameters_of<HardSigmoidArgs>(this->args);
        return "{\n"
               "\t\tconst $FLOAT$ alpha = $FLOAT$(" + six_digit_str(hard->alpha) + ");\n"
               "\t\tconst $FLOAT$ beta = $FLOAT$(" + six_digit_str(hard->beta) + ");\n"
               "\t\t" + v + " = clamp((" + v + " * alpha + beta), $FLOAT$(0.0), $FLOAT$(1.0));\n"
               "\t}\n";
    }
};

// The divisor is at least 1, so there is no division by zero. An input of 3 gives 0.75 and -3
// gives -0.75.
template <class T>
class Softsign : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = " + v + " / (abs(" + v + ") + $FLOAT$(1.0));\n";
    }
};

// Adds a positive and a negative part, at least one of which is zero, and so needs no condition
// and serves vectors unchanged.
template <class T>
class CeLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        const float alpha = parameters_of<CeluArgs>(this->args)->alpha;
        std::string e;
        // With an alpha of exactly 1 the division and the multiplication would do nothing, so they
        // are left out of the text.
        if (alpha == 1.0f) {
            e = "exp(" + v + ")-$FLOAT$(1.0)";
        } else {
            const std::string a = fixed_str(alpha);
            // Alpha appears both as divisor and as factor. With alpha 2 and an input of -2 this is
            // (exp(-1) - 1) * 2, about -1.264.
            e = "(exp(" + v + "/$FLOAT$(" + a + "))-$FLOAT$(1.0))*$FLOAT$(" + a + ")";
        }
        return v + " = max(" + v + ", $FLOAT$(0.0)) + min(" + e + ", $FLOAT$(0.0));\n";
    }
};

template <class T>
class HardSwish : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        // The factor 1/6 is written as 0.166667. At 3 the clamp argument slightly exceeds 1 and at
        // -3 it falls slightly below 0, so the clamp still gives exactly 1 and 0 there. An input
        // of 1 gives about 0.667.
        return v + " = " + v + " * clamp(" + v + "*$FLOAT$(" + six_digit_str(1.0f / 6.0f) +
               ")+$FLOAT$(0.5), $FLOAT$(0.0), $FLOAT$(1.0));\n";
    }
};

// Passes values strictly above alpha and turns the rest into 0, so an input equal to alpha gives
// 0.
template <class T>
class ThresholdedReLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        // The literal stands bare in this comparison, so the "%f" form is used, which always has a
        // decimal point. The vector form wraps its literal in a constructor and can take the
        // shorter text.
        return v + " = (" + v + " > " + fixed_str(alpha()) + ") ? " + v + " : $FLOAT$(0.0);\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = mix($FLOAT4$($FLOAT$(0.0)), " + v + ", greaterThan(" + v + ", $FLOAT4$(" +
               six_digit_str(alpha()) + ")));\n";
    }

private:
    float alpha() const { return parameters_of<ThresholdedReluArgs>(this->args)->alpha; }
};

// Computes 0.5 * x * (1 + erf(x / sqrt(2))) with the shared polynomial. For 1, erf(0.7071) is
// about 0.683, which gives about 0.841. The sign flag comes from the unscaled input, which is
// right because the scale is positive.
template <class T>
class Gelu : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return "{\n"
               "\t\tconst $FLOAT$ dbr2 = $FLOAT$(0.7071067811865475); // 1/sqrt(2)\n"
               "\t\tbool sv = " + v + " < $FLOAT$(0.0);\n"
               "\t\t$FLOAT$ av = abs(" + v + " * dbr2);\n" +
               ERF_POLYNOMIAL_NORMAL +
               "\t\tv = sv ? -v : v;\n"
               "\t\t" + v + " = (v + $FLOAT$(1.0)) * " + v + " * $FLOAT$(0.5);\n"
               "\t}\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        return "{\n"
               "\t\tconst $FLOAT4$ dbr2 = $FLOAT4$($FLOAT$(0.7071067811865475)); // 1/sqrt(2)\n"
               "\t\tbvec4 sv = lessThan(" + v + ", $FLOAT4$($FLOAT$(0.0)));\n"
               "\t\t$FLOAT4$ av = abs(" + v + " * dbr2);\n" +
               ERF_POLYNOMIAL_PACK4 +
               "\t\tv = mix(v, -v, sv);\n"
               "\t\t" + v + " = (v + $FLOAT4$($FLOAT$(1.0))) * " + v + " * $FLOAT4$($FLOAT$(0.5));\n"
               "\t}\n";
    }
};

// x times its sigmoid, written as one division. An input of 2 gives 2 / 1.135, about 1.76, and 0
// gives 0.
template <class T>
class Swish : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = " + v + " / ($FLOAT$(1.0) + exp(-" + v + "));\n";
    }
};

// x * tanh(softplus(x)). Above the softplus threshold the tanh rounds to 1 in the storage type, so
// x itself is returned and exp is kept out of the result.
template <class T>
class Mish : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string core_normal(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = (" + v + " < $FLOAT$(" + softplus_threshold<T>() + ")) ? " + v + "*tanh(log(exp(" + v +
               ")+$FLOAT$(1.0))) : " + v + ";\n";
    }
    std::string core_pack4(const Binding&) const override {
        const std::string& v = this->symbol;
        return v + " = mix(" + v + ", " + v + "*tanh(log(exp(" + v + ")+$FLOAT$(1.0))), lessThan(" + v +
               ", $FLOAT4$($FLOAT$(" + softplus_threshold<T>() + "))));\n";
    }
};

// --- slope index expressions ---

struct IndexTerm {
    const char* head;
    uint32_t coefficient;
};

// "(" terms joined by "+" ")", "ox" bare and last; "(0)" without terms.
std::string index_expression(const std::vector<IndexTerm>& terms, bool with_ox) {
    std::string text = "(";
    bool first = true;
    for (const IndexTerm& term : terms) {
        if (!first)
            text += "+";
        text += term.head + num(term.coefficient);
        first = false;
    }
    if (with_ox) {
        if (!first)
            text += "+";
        text += "ox";
        first = false;
    }
    if (first)
        text += "0";
    return text + ")";
}

// Offset of the current output position in the slope tensor. An axis of size 1 gets no term, so
// its single slope is shared along that axis. For x = 4, y = 3, z = 2, w = 1 the result is
// "(oz*12+oy*4+ox)".
std::string plain_index(const _DnnShape& s, bool pack4) {
    std::vector<IndexTerm> terms;
    // In packed form the stride counts vectors of four channels, rounded up: z = 5 takes 2
    // vectors, so with y = 3 and x = 4 one batch spans 24 elements instead of 60.
    if (s.w > 1)
        terms.push_back({"ow*", (pack4 ? ((s.z + 3) >> 2) : s.z) * s.y * s.x});
    if (s.z > 1)
        terms.push_back({"oz*", s.x * s.y});
    if (s.y > 1)
        terms.push_back({"oy*", s.x});
    return index_expression(terms, s.x > 1);
}

// As the plain form, but without a batch term: w does not enter the expression.
std::string index_1d(const _DnnShape& s) {
    std::vector<IndexTerm> terms;
    if (s.z > 1)
        terms.push_back({"oz*", s.x * s.y});
    if (s.y > 1)
        terms.push_back({"oy*", s.x});
    return index_expression(terms, s.x > 1);
}

// Here w runs over batches and channels folded together, and z over depth. With 2 batches, 3
// channels, w = 6, z = 4, y = 5 and x = 6 the result is "(oBN*360+oCH*120+oz*30+oy*6+ox)".
std::string index_3d(const _DnnShape& s, uint32_t batches, uint32_t channels) {
    std::vector<IndexTerm> terms;
    // The order of the tests matters. A w of 1 is shared by all batches and channels and needs no
    // term, and a full w is recognised before the ambiguous case, so equal batch and channel
    // counts are refused only when w matches neither.
    if (s.w == 1) {
    } else if (s.w == batches * channels) {
        terms.push_back({"oBN*", s.z * channels * s.y * s.x});
        terms.push_back({"oCH*", s.y * s.z * s.x});
    } else if (batches == channels) {
        // A slope of w = C could be per batch or per channel.
        throw TovraUnsupportDnnLayer("Convolution Layer", "Unsupported conv3d + activation_with_pos fusion.");
    } else if (s.w == channels) {
        terms.push_back({"oCH*", s.y * s.z * s.x});
    } else {
        terms.push_back({"oBN*", s.z * s.y * s.x});
    }
    if (s.z != 1)
        terms.push_back({"oz*", s.x * s.y});
    if (s.y != 1)
        terms.push_back({"oy*", s.x});
    return index_expression(terms, s.x != 1);
}

// The slope tensor's shape of a live PRelu record; false for an expired
// record or another kind. A live record whose slope memory is gone cannot be
// fused, and is refused.
bool prelu_slope_shape(const std::weak_ptr<ActivationArgs>& args, const MemoryShapeOf& shape_of, _DnnShape& shape) {
    std::shared_ptr<ParameterizedReluArgs> prelu = ParameterizedReluArgs::fromArgsPtr(args);
    if (!prelu)
        return false;
    // Returning false here would be read as "not a PRelu" and give an empty index, so a missing
    // slope throws instead.
    if (!shape_of(prelu->slope, shape))
        throw TovraDnnError("PRelu activation: the slope memory is empty or expired");
    return true;
}

// Scales negative values by a slope read from a storage buffer at the current output position. The
// buffer uses one binding, whose number is part of the buffer's name.
template <class T>
class PReLU : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    bool require_pos_calc() const override { return true; }
    std::string data_normal(const Binding& binding) const override { return declaration(binding, "$FLOAT$"); }
    std::string data_pack4(const Binding& binding) const override { return declaration(binding, "$FLOAT4$"); }
    std::string core_normal(const Binding& binding) const override {
        const std::string& v = this->symbol;
        const std::string b = num(binding.first_binding);
        const std::string index = index_of(false);
        // A ByteAddressBuffer is addressed in bytes, so the index is multiplied by 4 here and by
        // 16 in the vector form: element 3 is read at byte 12 or at byte 48.
        if (this->hlsl_mode)
            return "if (" + v + " < $FLOAT$(0.0)) { " + v + " *= $UINT_BITS_TO_FLOAT$(Slope" + b + ".Load((" + index +
                   ") * 4)); }\n";
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " *= slope" + b + ".data[" + index + "]; }\n";
    }
    std::string core_pack4(const Binding& binding) const override {
        const std::string& v = this->symbol;
        const std::string b = num(binding.first_binding);
        const std::string index = index_of(true);
        _DnnShape shape{};
        // One slope value per position serves all four channels of a vector.
        const bool shared = prelu_slope_shape(this->args, this->shape_of, shape) && shape.z == 1;
        std::string slope;
        if (this->hlsl_mode)
            slope = "$UINT_BITS_TO_FLOAT$(Slope" + b + (shared ? ".Load((" : ".Load4((") + index + ") * 16))";
        else
            slope = "slope" + b + ".data[" + index + "]" + (shared ? ".x" : "");
        return v + " = min(" + v + ", $FLOAT$(0.0)) * " + slope + " + max(" + v + ", $FLOAT$(0.0));\n";
    }
    void update_binding(Binding& binding) const override { binding.first_binding += 1; }

private:
    std::string declaration(const Binding& binding, const char* element) const {
        const std::string b = num(binding.first_binding);
        if (this->hlsl_mode)
            return "ByteAddressBuffer Slope" + b + " : register(t" + b + ");\n";
        return "layout(std430, binding=" + b + ") readonly buffer Slope" + b + " {\n    " + element +
               " data[];\n} slope" + b + ";\n";
    }
    // Follows the mode set by generate_activation_code, which makes at most one of the two
    // switches. Packing changes the strides of the plain form alone.
    std::string index_of(bool pack4) const {
        if (this->conv3d_mode)
            return generate_3d_index_str(this->args, this->conv3d_size0, this->conv3d_size1, this->shape_of);
        if (this->conv1d_mode)
            return generate_1d_index_str(this->args, this->shape_of);
        return generate_plain_index_str(this->args, pack4, this->shape_of);
    }
};

// Reads its bounds from two one-element buffers at consecutive bindings. Both names carry the
// first number: with first_binding 3, MinValue3 sits at binding 3 and MaxValue3 at binding 4.
template <class T>
class Clip : public FilterGeneretor<T> {
public:
    using FilterGeneretor<T>::FilterGeneretor;
    std::string data_normal(const Binding& binding) const override {
        const std::string b = num(binding.first_binding);
        const std::string b1 = num(binding.first_binding + 1);
        if (this->hlsl_mode)
            return "ByteAddressBuffer MinValue" + b + " : register(t" + b + ");\n" + "ByteAddressBuffer MaxValue" + b +
                   " : register(t" + b1 + ");\n";
        return "layout(std430, binding=" + b + ") readonly buffer MinValue" + b + " {\n\t$FLOAT$ data[];\n} min_value" +
               b + ";\n" + "layout(std430, binding=" + b1 + ") readonly buffer MaxValue" + b +
               " {\n\t$FLOAT$ data[];\n} max_value" + b + ";\n";
    }
    // The bounds are scalars and clamp applies them to each lane, so the packed form inherits both
    // this text and the declarations. The braces let "lower" and "upper" appear again in another
    // snippet.
    std::string core_normal(const Binding& binding) const override {
        const std::string& v = this->symbol;
        const std::string b = num(binding.first_binding);
        std::string bounds;
        if (this->hlsl_mode)
            bounds = "\t\tconst $FLOAT$ lower = $UINT_BITS_TO_FLOAT$(MinValue" + b + ".Load(0));\n" +
                     "\t\tconst $FLOAT$ upper = $UINT_BITS_TO_FLOAT$(MaxValue" + b + ".Load(0));\n";
        else
            bounds = "\t\tconst $FLOAT$ lower = min_value" + b + ".data[0];\n" + "\t\tconst $FLOAT$ upper = max_value" +
                     b + ".data[0];\n";
        return "{\n" + bounds + "\t\t" + v + " = clamp(" + v + ", lower, upper);\n" + "\t}\n";
    }
    void update_binding(Binding& binding) const override { binding.first_binding += 2; }
};

// The one place that maps kind numbers to generators. A new kind needs a case here, a name in
// ACTIVATION_NAMES, and a wider range in activation_name and in the wrapper's prepare.
template <class T>
std::shared_ptr<FilterGeneretor<T>> make_generator(int kind, uint32_t vendor_id,
                                                   const std::weak_ptr<ActivationArgs>& args, bool hlsl,
                                                   const MemoryShapeOf& shape_of) {
    switch (kind) {
    case 1: return std::make_shared<ReLU<T>>(vendor_id, args, hlsl, shape_of);
    case 2: return std::make_shared<LeakyReLU<T>>(vendor_id, args, hlsl, shape_of);
    case 3: return std::make_shared<TanH<T>>(vendor_id, args, hlsl, shape_of);
    case 4: return std::make_shared<Sigmoid<T>>(vendor_id, args, hlsl, shape_of);
    case 5: return std::make_shared<PReLU<T>>(vendor_id, args, hlsl, shape_of);
    case 6: return std::make_shared<Elu<T>>(vendor_id, args, hlsl, shape_of);
    case 7: return std::make_shared<Clip<T>>(vendor_id, args, hlsl, shape_of);
    case 8: return std::make_shared<Erf<T>>(vendor_id, args, hlsl, shape_of);
    case 9: return std::make_shared<Softplus<T>>(vendor_id, args, hlsl, shape_of);
    case 10: return std::make_shared<SeLU<T>>(vendor_id, args, hlsl, shape_of);
    case 11: return std::make_shared<HardSigmoid<T>>(vendor_id, args, hlsl, shape_of);
    case 12: return std::make_shared<Softsign<T>>(vendor_id, args, hlsl, shape_of);
    case 13: return std::make_shared<CeLU<T>>(vendor_id, args, hlsl, shape_of);
    case 14: return std::make_shared<HardSwish<T>>(vendor_id, args, hlsl, shape_of);
    case 15: return std::make_shared<ThresholdedReLU<T>>(vendor_id, args, hlsl, shape_of);
    case 16: return std::make_shared<Gelu<T>>(vendor_id, args, hlsl, shape_of);
    case 17: return std::make_shared<Swish<T>>(vendor_id, args, hlsl, shape_of);
    case 18: return std::make_shared<Mish<T>>(vendor_id, args, hlsl, shape_of);
    default: refuse_record(kind);
    }
}

// The kind of a live record; false for an empty or expired reference.
bool kind_of(const std::weak_ptr<ActivationArgs>& args, int& kind) {
    // The lock lasts for this call only, so later steps lock the record again and deal with its
    // expiry themselves.
    std::shared_ptr<ActivationArgs> record = args.lock();
    if (!record)
        return false;
    kind = record->getType();
    return true;
}

}  // namespace

// The three index functions return an empty string when the record has expired or is not a PRelu,
// and throw when a live PRelu has lost its slope memory.
std::string generate_plain_index_str(const std::weak_ptr<ActivationArgs>& args, bool pack4,
                                     const MemoryShapeOf& shape_of) {
    _DnnShape shape{};
    if (!prelu_slope_shape(args, shape_of, shape))
        return std::string();
    return plain_index(shape, pack4);
}

std::string generate_1d_index_str(const std::weak_ptr<ActivationArgs>& args, const MemoryShapeOf& shape_of) {
    _DnnShape shape{};
    if (!prelu_slope_shape(args, shape_of, shape))
        return std::string();
    return index_1d(shape);
}

// size0 is the batch count and size1 the channel count; swapping them would change the strides.
std::string generate_3d_index_str(const std::weak_ptr<ActivationArgs>& args, uint32_t size0, uint32_t size1,
                                  const MemoryShapeOf& shape_of) {
    _DnnShape shape{};
    if (!prelu_slope_shape(args, shape_of, shape))
        return std::string();
    return index_3d(shape, size0, size1);
}

template <class T>
ActivationCode generate_activation_code(const std::weak_ptr<ActivationArgs>& args,
                                        const ActivationCodeRequest& request, const MemoryShapeOf& shape_of) {
    ActivationCode result;
    // Set before the early return, so an expired record hands back the caller's own numbers and
    // the next activation can go on from them.
    result.next_binding = request.first_binding;
    result.next_constant_id = request.first_constant_id;
    int kind = 0;
    if (!kind_of(args, kind))
        return result;
    std::shared_ptr<FilterGeneretor<T>> generator =
        make_generator<T>(kind, request.vendor_id, args, request.hlsl, shape_of);
    generator->update_symbol(request.symbol);
    // The 3d request takes precedence when both flags are set. Generators that do not depend on
    // the position ignore both.
    if (generator->require_pos_calc() && request.conv3d)
        generator->switch_to_3d_conv(request.conv3d_size0, request.conv3d_size1);
    else if (generator->require_pos_calc() && request.conv1d)
        generator->switch_to_1d_conv();
    // Declarations and statements must see the same numbers, as both build identifiers from them.
    // The counters therefore move only after both texts exist.
    Binding binding{request.first_binding, request.first_constant_id};
    result.data = request.pack4 ? generator->data_pack4(binding) : generator->data_normal(binding);
    result.code = request.pack4 ? generator->core_pack4(binding) : generator->core_normal(binding);
    generator->update_binding(binding);
    result.next_binding = binding.first_binding;
    result.next_constant_id = binding.first_constant_id;
    return result;
}

// The template's body is in this source file, so the two storage types used elsewhere are
// instantiated here.
template ActivationCode generate_activation_code<float>(const std::weak_ptr<ActivationArgs>&,
                                                        const ActivationCodeRequest&, const MemoryShapeOf&);
template ActivationCode generate_activation_code<unsigned short>(const std::weak_ptr<ActivationArgs>&,
                                                                 const ActivationCodeRequest&, const MemoryShapeOf&);

// --- the wrapper ---

template <class T>
ActivationShaderWrapper<T>::ActivationShaderWrapper(const VulkanContext& context,
                                                    const std::weak_ptr<ActivationArgs>& args, unsigned binding_base)
    : context(context), args(args), binding_base(binding_base) {
    // Unsupported or mismatched records are refused during construction, so a wrapper that exists
    // had a usable or already expired record.
    prepare();
}

template <class T>
ActivationShaderWrapper<T>::~ActivationShaderWrapper() = default;

// Derives from the kind what the pipeline must provide: specialization data for kind 2, one extra
// buffer and the position for kind 5, two extra buffers for kind 7. The buffer counts must agree
// with what the generators' update_binding adds.
template <class T>
void ActivationShaderWrapper<T>::prepare() {
    int kind = 0;
    // An expired record acts as "no activation" and leaves the members at their initial values.
    if (!kind_of(args, kind))
        return;
    if (kind < 1 || kind > 18)
        refuse_record(kind);
    // A record of a kind with parameters must be of that kind's class.
    switch (kind) {
    case ParameterizedReluArgs::TYPE: parameters_of<ParameterizedReluArgs>(args); break;
    case EluArgs::TYPE: parameters_of<EluArgs>(args); break;
    case ClipArgs::TYPE: parameters_of<ClipArgs>(args); break;
    case SeluArgs::TYPE: parameters_of<SeluArgs>(args); break;
    case HardSigmoidArgs::TYPE: parameters_of<HardSigmoidArgs>(args); break;
    case CeluArgs::TYPE: parameters_of<CeluArgs>(args); break;
    case ThresholdedReluArgs::TYPE: parameters_of<ThresholdedReluArgs>(args); break;
    default: break;
    }
    if (kind == 2) {
        const float slope = parameters_of<LeakyReluArgs>(args)->alpha;
        // The constant must have the size of the shader's scalar type, so the slope is converted
        // to a 2-byte half for 16-bit storage. It is the first entry pushed and so gets constant
        // id 0.
        if (half_storage<T>()) {
            const unsigned short half = tovra::Util::half_float::float2half(slope);
            push_specialization_info(&half, sizeof(half));
        } else {
            push_specialization_info(&slope, sizeof(slope));
        }
    } else if (kind == 5) {
        with_pos = true;
        extra_buffer_count = 1;
    } else if (kind == 7) {
        extra_buffer_count = 2;
    }
}

// Appends one constant. Its id is its position in the entry list and its offset the current end of
// the data, without padding: after a 4-byte and a 2-byte constant, the next one has id 2 and
// offset 6. Null data leaves the new bytes zero.
template <class T>
void ActivationShaderWrapper<T>::push_specialization_info(const void* data, size_t size) {
    const size_t offset = spec_data.size();
    VkSpecializationMapEntry entry{};
    entry.constantID = static_cast<uint32_t>(spec_entries.size());
    entry.offset = static_cast<uint32_t>(offset);
    entry.size = size;
    spec_data.resize(offset + size, 0);
    spec_entries.push_back(entry);
    if (data != nullptr && size != 0)
        std::memcpy(spec_data.data() + offset, data, size);
}

// Takes an id and zeroed room now, for a value that update_specialization_info writes later. The
// size given here is the one the update must use.
template <class T>
int ActivationShaderWrapper<T>::reserve_specialization_info(size_t size) {
    const int id = static_cast<int>(spec_entries.size());
    push_specialization_info(nullptr, size);
    return id;
}

// Overwrites a constant in place. The size must match exactly, because the following constants lie
// directly behind it.
template <class T>
void ActivationShaderWrapper<T>::update_specialization_info(unsigned id, const void* data, size_t size) {
    if (id >= spec_entries.size())
        throw TovraInternalLogicError("out of range : id=" + std::to_string(id) +
                                      ", limit=" + std::to_string(static_cast<long long>(spec_entries.size()) - 1));
    const VkSpecializationMapEntry& entry = spec_entries[id];
    if (size != entry.size)
        throw TovraInternalLogicError("size mismatch in SpecializationMapEntry : expected=" +
                                      std::to_string(entry.size) + ", actual=" + std::to_string(size));
    if (size != 0)
        std::memcpy(spec_data.data() + entry.offset, data, size);
}

template <class T>
void ActivationShaderWrapper<T>::setup_specialization_info(VkSpecializationInfo& info) const {
    // Without constants the caller's structure stays untouched, so it should be initialised
    // beforehand.
    if (spec_data.empty())
        return;
    // The structure borrows the wrapper's vectors. It is valid while the wrapper lives and until
    // another constant is pushed, which may move the storage.
    info.mapEntryCount = static_cast<uint32_t>(spec_entries.size());
    info.pMapEntries = spec_entries.data();
    info.dataSize = spec_data.size();
    info.pData = spec_data.data();
}

namespace {

// Every parameter tensor is a memory of the module's storage type; a foreign
// one, or one without elements to read, counts as absent.
template <class T>
std::shared_ptr<VulkanMemory<T>> parameter_memory(const std::weak_ptr<DnnMemoryInterface>& memory) {
    // The cast yields null both for an expired reference and for a memory of another class or
    // storage type, so one test covers all of these.
    std::shared_ptr<VulkanMemory<T>> locked = std::dynamic_pointer_cast<VulkanMemory<T>>(memory.lock());
    if (!locked || locked->getMemoryLength() <= 0)
        return nullptr;
    return locked;
}

// The shape reader handed to the generators. A false result makes prelu_slope_shape throw.
template <class T>
bool vulkan_memory_shape(const std::weak_ptr<DnnMemoryInterface>& memory, _DnnShape& shape) {
    std::shared_ptr<VulkanMemory<T>> locked = parameter_memory<T>(memory);
    if (!locked)
        return false;
    shape = locked->getMemoryShape();
    return true;
}

// Both bounds of a Clip record, or the refusal.
template <class T>
void clip_bounds(const ClipArgs& clip, std::shared_ptr<VulkanMemory<T>> (&memories)[2]) {
    // Lower bound first: the position in this array is also the offset from binding_base in
    // setup_buffers and must match the declarations of the Clip generator.
    const std::weak_ptr<DnnMemoryInterface>* bounds[2] = {&clip.min, &clip.max};
    const char* const names[2] = {"min", "max"};
    for (int i = 0; i < 2; ++i) {
        memories[i] = parameter_memory<T>(*bounds[i]);
        if (!memories[i])
            throw TovraDnnError(std::string("Clip activation: the ") + names[i] + " bound memory is empty or expired");
    }
}

// Fills the slot whose index equals the binding number, so both vectors must already be larger
// than that. The write keeps a pointer into infos, which therefore must not be resized before the
// descriptor set is updated.
void bind_storage_buffer(std::vector<VkDescriptorBufferInfo>& infos, std::vector<VkWriteDescriptorSet>& writes,
                         VkDescriptorSet set, uint32_t binding, VkBuffer buffer, VkDeviceSize range) {
    infos[binding] = {buffer, 0, range};
    VkWriteDescriptorSet& write = writes[binding];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &infos[binding];
}

}  // namespace

// Builds the request from the wrapper's current modes, so these have to be set before the call.
// The first text holds the declarations and the second the statements.
template <class T>
std::pair<std::string, std::string> ActivationShaderWrapper<T>::generate_data_and_proc_code() const {
    ActivationCodeRequest request;
    request.vendor_id = context.properties.properties.vendorID;
    request.pack4 = pack4_mode;
    request.hlsl = hlsl_mode;
    request.conv1d = conv1d_mode;
    request.conv3d = conv3d_mode;
    request.conv3d_size0 = conv3d_size0;
    request.conv3d_size1 = conv3d_size1;
    request.first_binding = binding_base;
    int kind = 0;
    if (kind_of(args, kind) && kind == ClipArgs::TYPE) {
        // Refused here already, before the layer records into any tensor.
        std::shared_ptr<VulkanMemory<T>> memories[2];
        // The locked memories are dropped again at once; the call is made for its exception alone.
        clip_bounds(*parameters_of<ClipArgs>(args), memories);
    }
    ActivationCode code = generate_activation_code<T>(args, request, vulkan_memory_shape<T>);
    return {std::move(code.data), std::move(code.code)};
}

// Fills the descriptors for the buffers that the generated text declares, starting at
// binding_base. Kinds without buffers leave the vectors unchanged.
template <class T>
void ActivationShaderWrapper<T>::setup_buffers(VkCommandBuffer cmd, std::vector<VkDescriptorBufferInfo>& infos,
                                               std::vector<VkWriteDescriptorSet>& writes, VkDescriptorSet& set) const {
    int kind = 0;
    if (!kind_of(args, kind))
        return;
    if (kind == ParameterizedReluArgs::TYPE) {
        std::shared_ptr<ParameterizedReluArgs> prelu = parameters_of<ParameterizedReluArgs>(args);
        std::shared_ptr<VulkanMemory<T>> slope = parameter_memory<T>(prelu->slope);
        if (!slope)
            throw TovraDnnError("PRelu activation: the slope memory is empty or expired");
        VkBuffer buffer;
        VkDeviceSize elements;
        // The layout must match the text: the packed declaration has vector elements and the plain
        // one scalars. pack4_mode must therefore have the same value here as when the code was
        // generated.
        if (pack4_mode) {
            buffer = slope->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                 false);
            elements = slope->getPackedMemoryLength();
        } else {
            buffer = slope->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
            elements = static_cast<uint32_t>(slope->getMemoryLength());
        }
        // The range is in bytes: 10 elements take 40 bytes as floats and 20 as halves.
        bind_storage_buffer(infos, writes, set, binding_base, buffer, elements * sizeof(T));
    } else if (kind == ClipArgs::TYPE) {
        std::shared_ptr<VulkanMemory<T>> memories[2];
        clip_bounds(*parameters_of<ClipArgs>(args), memories);
        // The generator reads element 0 as a scalar: the plain copies in every mode.
        for (uint32_t i = 0; i < 2; ++i) {
            VkBuffer buffer =
                memories[i]->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
            const VkDeviceSize elements = static_cast<uint32_t>(memories[i]->getMemoryLength());
            bind_storage_buffer(infos, writes, set, binding_base + i, buffer, elements * sizeof(T));
        }
    }
}

// The member definitions are in this source file, so both storage types are instantiated here for
// other sources to link against.
template class ActivationShaderWrapper<float>;
template class ActivationShaderWrapper<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
