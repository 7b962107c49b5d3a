// The byte form of a one-node model that the operator fuzz target reads:
// the operator name, opset, inputs (fed or constant, type, shape, values),
// attributes and output count, each number a tag into a table of numbers at
// the edges of the integer and float types or a raw double. The seed writer
// encodes the model test cases in it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/model/onnx_node_model.h"

namespace tovra_test {
namespace operator_record {

using namespace onnx_node;

inline const std::vector<double>& hostileNumbers() {
    static const std::vector<double> numbers = {
        0, 1, -1, 2, 3, 4, 32768, 65535, 65536, 65537, 2147483647.0, 2147483648.0, 2147483649.0, -2147483648.0,
        4294967295.0, 4294967296.0, 4294967297.0, 1e-30, 1e30, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.5, -0.5, 1431655766,
        -65536, 1e9, 2e9};
    return numbers;
}

// Tags below the table's size pick a number of the table, RAW is followed by
// eight bytes of a double, the others are the small integers tag - SMALL.
constexpr uint8_t RAW = 255;
constexpr uint8_t SMALL = 64;

class Writer {
public:
    void byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
    void text(const std::string& s) {
        byte(static_cast<uint8_t>(s.size()));
        out += s;
    }
    void number(double v) {
        const std::vector<double>& table = hostileNumbers();
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i] == v || (std::isnan(v) && std::isnan(table[i]))) {
                byte(static_cast<uint8_t>(i));
                return;
            }
        if (v >= 0 && v < RAW - SMALL && v == std::floor(v)) {
            byte(static_cast<uint8_t>(SMALL + v));
            return;
        }
        byte(RAW);
        out.append(reinterpret_cast<const char*>(&v), 8);
    }
    void numbers(const std::vector<double>& v) {
        const size_t n = std::min<size_t>(v.size(), 255);
        byte(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i)
            number(v[i]);
    }
    std::string out;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    uint8_t byte() { return p < end ? *p++ : 0; }
    std::string text() {
        size_t n = byte();
        n = std::min<size_t>(n, size_t(end - p));
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
    double number() {
        const uint8_t tag = byte();
        const std::vector<double>& table = hostileNumbers();
        if (tag < table.size())
            return table[tag];
        if (tag == RAW) {
            double v = 0;
            if (end - p >= 8) {
                std::memcpy(&v, p, 8);
                p += 8;
            }
            return v;
        }
        return tag >= SMALL ? double(tag - SMALL) : 0.0;
    }
    std::vector<double> numbers(size_t most) {
        const size_t n = std::min<size_t>(byte(), most);
        std::vector<double> v(n);
        for (double& x : v)
            x = number();
        return v;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

constexpr size_t MAX_INPUTS = 6, MAX_RANK = 6, MAX_VALUES = 64, MAX_ATTRIBUTES = 8;

// The attribute kinds in the order the reader takes them.
inline uint8_t kindIndex(Attribute::Kind kind) {
    switch (kind) {
    case Attribute::INT: return 0;
    case Attribute::FLOAT_VALUE: return 1;
    case Attribute::STRING: return 2;
    case Attribute::INTS: return 3;
    case Attribute::FLOATS: return 4;
    }
    return 0;
}

inline std::string encode(const Node& node) {
    Writer w;
    w.text(node.op);
    w.byte(static_cast<uint8_t>(node.opset));
    w.byte(static_cast<uint8_t>(node.inputs.size()));
    for (const Input& in : node.inputs) {
        w.byte(static_cast<uint8_t>((in.name.empty() ? 0 : 1) | (in.constant ? 2 : 0) | (in.type == INT64 ? 4 : 0)));
        std::vector<double> dims(in.dims.begin(), in.dims.end());
        w.numbers(dims);
        // The reader repeats the values over a constant's elements.
        w.numbers(std::vector<double>(in.values.begin(), in.values.begin() + std::min(in.values.size(), MAX_VALUES)));
    }
    w.byte(static_cast<uint8_t>(node.attributes.size()));
    for (const Attribute& a : node.attributes) {
        w.text(a.name);
        w.byte(kindIndex(a.kind));
        switch (a.kind) {
        case Attribute::INT: w.number(double(a.i)); break;
        case Attribute::FLOAT_VALUE: w.number(a.f); break;
        case Attribute::STRING: w.text(a.s); break;
        case Attribute::INTS: w.numbers(std::vector<double>(a.ints.begin(), a.ints.end())); break;
        case Attribute::FLOATS: w.numbers(std::vector<double>(a.floats.begin(), a.floats.end())); break;
        }
    }
    w.byte(static_cast<uint8_t>(node.outputs));
    return w.out;
}

// A constant of up to 4096 elements holds its values repeated (zeros when it
// has none); larger ones keep the values given, which the reader refuses.
// Larger weights only make the runs long: a transposed convolution of an
// 82 x 82 kernel on a 1 x 1 input takes seconds under the sanitizers.
inline void repeatOverElements(Input& in) {
    constexpr int64_t most = 4096;
    int64_t count = 1;
    for (int64_t d : in.dims) {
        if (d < 0 || d > most)
            return;
        count *= d;
        if (count > most)
            return;
    }
    std::vector<double> full(static_cast<size_t>(count), 0.0);
    for (size_t i = 0; i < full.size() && !in.values.empty(); ++i)
        full[i] = in.values[i % in.values.size()];
    in.values = std::move(full);
}

// The node of the bytes; names holds the operators to choose from when the
// name read is none of them. Input names are x0, x1, ...
inline Node decode(const uint8_t* data, size_t size, const std::vector<std::string>& names) {
    Reader r(data, size);
    Node node;
    node.op = r.text();
    if (std::find(names.begin(), names.end(), node.op) == names.end() && !names.empty())
        node.op = names[(node.op.empty() ? 0 : static_cast<uint8_t>(node.op[0])) % names.size()];
    const uint8_t opset = r.byte();
    node.opset = opset >= 1 && opset <= 21 ? opset : 1 + opset % 21;
    const size_t inputs = std::min<size_t>(r.byte(), MAX_INPUTS);
    for (size_t i = 0; i < inputs; ++i) {
        const uint8_t flags = r.byte();
        Input in;
        in.name = flags & 1 ? "x" + std::to_string(i) : "";
        in.constant = (flags & 2) != 0;
        in.type = flags & 4 ? INT64 : FLOAT;
        for (double d : r.numbers(MAX_RANK))
            in.dims.push_back(saturatedInt64(d));
        in.values = r.numbers(MAX_VALUES);
        if (in.constant)
            repeatOverElements(in);
        node.inputs.push_back(in);
    }
    const size_t attributes = std::min<size_t>(r.byte(), MAX_ATTRIBUTES);
    for (size_t i = 0; i < attributes; ++i) {
        Attribute a;
        a.name = r.text();
        const uint8_t kind = r.byte();
        switch (kind % 5) {
        case 0: a.kind = Attribute::INT; a.i = saturatedInt64(r.number()); break;
        case 1: a.kind = Attribute::FLOAT_VALUE; a.f = static_cast<float>(r.number()); break;
        case 2: a.kind = Attribute::STRING; a.s = r.text(); break;
        case 3:
            a.kind = Attribute::INTS;
            for (double v : r.numbers(MAX_VALUES))
                a.ints.push_back(saturatedInt64(v));
            break;
        default:
            a.kind = Attribute::FLOATS;
            for (double v : r.numbers(MAX_VALUES))
                a.floats.push_back(static_cast<float>(v));
            break;
        }
        node.attributes.push_back(a);
    }
    node.outputs = 1 + r.byte() % 3;
    return node;
}

}  // namespace operator_record
}  // namespace tovra_test
