// One-node ONNX models written byte by byte: the node's attributes, its
// constant inputs as initializers and its other inputs as float graph
// inputs of fixed shape. The model tests and the operator fuzz target share
// it, so neither needs a generator script for models made on the fly.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/model/proto_builder.h"

namespace tovra_test {
namespace onnx_node {

// ONNX element types used here.
constexpr int FLOAT = 1;
constexpr int INT64 = 7;

struct Attribute {
    enum Kind { INT = 2, FLOAT_VALUE = 1, STRING = 3, FLOATS = 6, INTS = 7 };
    std::string name;
    Kind kind = INT;
    int64_t i = 0;
    float f = 0.0f;
    std::string s;
    std::vector<int64_t> ints;
    std::vector<float> floats;
};

inline Attribute attrInt(const std::string& name, int64_t v) {
    Attribute a;
    a.name = name;
    a.kind = Attribute::INT;
    a.i = v;
    return a;
}

inline Attribute attrFloat(const std::string& name, float v) {
    Attribute a;
    a.name = name;
    a.kind = Attribute::FLOAT_VALUE;
    a.f = v;
    return a;
}

inline Attribute attrString(const std::string& name, const std::string& v) {
    Attribute a;
    a.name = name;
    a.kind = Attribute::STRING;
    a.s = v;
    return a;
}

inline Attribute attrInts(const std::string& name, const std::vector<int64_t>& v) {
    Attribute a;
    a.name = name;
    a.kind = Attribute::INTS;
    a.ints = v;
    return a;
}

inline Attribute attrFloats(const std::string& name, const std::vector<float>& v) {
    Attribute a;
    a.name = name;
    a.kind = Attribute::FLOATS;
    a.floats = v;
    return a;
}

// An input of the node: a graph input fed by the caller (float, of shape
// dims) or an initializer holding values of its element type. An empty
// name leaves the node's slot empty.
struct Input {
    std::string name;
    std::vector<int64_t> dims;
    bool constant = false;
    int type = FLOAT;
    std::vector<double> values;
};

inline Input feed(const std::string& name, const std::vector<int64_t>& dims) { return {name, dims, false, FLOAT, {}}; }

inline Input initFloats(const std::string& name, const std::vector<int64_t>& dims, const std::vector<double>& v) {
    return {name, dims, true, FLOAT, v};
}

inline Input initInt64s(const std::string& name, const std::vector<int64_t>& dims, const std::vector<double>& v) {
    return {name, dims, true, INT64, v};
}

inline Input absent() { return {"", {}, true, FLOAT, {}}; }

struct Node {
    std::string op;
    int opset = 13;
    std::vector<Input> inputs;
    std::vector<Attribute> attributes;
    unsigned outputs = 1;
};

inline std::string attributeBytes(const Attribute& a) {
    std::string b = fieldBytes(1, a.name);
    switch (a.kind) {
    case Attribute::INT: b += fieldVarint(3, static_cast<uint64_t>(a.i)); break;
    case Attribute::FLOAT_VALUE: b += fieldFixed32(2, a.f); break;
    case Attribute::STRING: b += fieldBytes(4, a.s); break;
    case Attribute::FLOATS: b += fieldBytes(7, packedFloats(a.floats)); break;
    case Attribute::INTS: b += fieldBytes(8, packedVarints(a.ints)); break;
    }
    return b + fieldVarint(20, a.kind);
}

// Integers of the model: doubles beyond int64 saturate, NaN gives 0.
inline int64_t saturatedInt64(double v) {
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

inline std::string tensorBytes(const Input& in) {
    std::string b;
    for (int64_t d : in.dims)
        b += fieldVarint(1, static_cast<uint64_t>(d));
    b += fieldVarint(2, static_cast<uint64_t>(in.type));
    b += fieldBytes(8, in.name);
    std::string raw;
    for (double v : in.values) {
        if (in.type == INT64) {
            const int64_t x = saturatedInt64(v);
            raw.append(reinterpret_cast<const char*>(&x), 8);
        } else {
            const float x = static_cast<float>(v);
            raw.append(reinterpret_cast<const char*>(&x), 4);
        }
    }
    return b + fieldBytes(9, raw);
}

inline std::string valueInfo(const std::string& name, int type, const std::vector<int64_t>* dims) {
    std::string tensor = fieldVarint(1, static_cast<uint64_t>(type));
    if (dims) {
        std::string shape;
        for (int64_t d : *dims)
            shape += fieldBytes(1, fieldVarint(1, static_cast<uint64_t>(d)));
        tensor += fieldBytes(2, shape);
    }
    return fieldBytes(1, name) + fieldBytes(2, fieldBytes(1, tensor));
}

// The model file's bytes; outputs are named y0, y1, ...
inline std::string modelBytes(const Node& node) {
    std::string n;
    for (const Input& in : node.inputs)
        n += fieldBytes(1, in.name);
    for (unsigned i = 0; i < node.outputs; ++i)
        n += fieldBytes(2, "y" + std::to_string(i));
    n += fieldBytes(3, "node") + fieldBytes(4, node.op);
    for (const Attribute& a : node.attributes)
        n += fieldBytes(5, attributeBytes(a));
    std::string g = fieldBytes(1, n) + fieldBytes(2, "g");
    for (const Input& in : node.inputs)
        if (!in.name.empty() && in.constant)
            g += fieldBytes(5, tensorBytes(in));
    for (const Input& in : node.inputs)
        if (!in.name.empty() && !in.constant)
            g += fieldBytes(11, valueInfo(in.name, in.type, &in.dims));
    for (unsigned i = 0; i < node.outputs; ++i)
        g += fieldBytes(12, valueInfo("y" + std::to_string(i), FLOAT, nullptr));
    const std::string opset = fieldBytes(1, "") + fieldVarint(2, static_cast<uint64_t>(node.opset));
    return fieldVarint(1, 8) + fieldBytes(2, "tovra-test") + fieldBytes(8, opset) + fieldBytes(7, g);
}

}  // namespace onnx_node
}  // namespace tovra_test
