#include "core/graph/layer/einsum_layer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "core/graph/layer/data_type_name.h"
#include "core/graph/layer/shape_layer_util.h"
#include "core/simd/einsum.h"
#include "util/exceptions.h"
#include "util/tensor/tensor_math.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string EinsumLayer::LAYER_TYPE = "Einsum";

namespace {

const std::map<std::string, EinsumLayer::MatMulParam>& matmul_param_table() {
    static const std::map<std::string, EinsumLayer::MatMulParam> table{
        {"mkknmn", {0, 1, false, false}}, {"kmknmn", {0, 1, true, false}}, {"mknkmn", {0, 1, false, true}},
        {"kmnkmn", {0, 1, true, true}},   {"knmkmn", {1, 0, false, false}}, {"knkmmn", {1, 0, true, false}},
        {"nkmkmn", {1, 0, false, true}},  {"nkkmmn", {1, 0, true, true}},
    };
    return table;
}

bool isValidTerm(const std::string& term) {
    unsigned dots = 0;
    for (char c : term) {
        if (c == '.')
            ++dots;
        else if (c < 'a' || c > 'z')
            return false;
    }
    return dots <= 1;
}

dnn::_DnnMemorySpec absentSpec() {
    dnn::_DnnMemorySpec spec{};
    spec.empty = true;
    return spec;
}

}  // namespace

EinsumLayer::EinsumLayer(std::vector<std::string> inputSubscripts, std::string outputSubscript, bool implicitOutput)
    : inputSubscripts(std::move(inputSubscripts)), outputSubscript(std::move(outputSubscript)),
      implicitOutput(implicitOutput) {}

EinsumLayer::~EinsumLayer() = default;

void EinsumLayer::listup_axes() {
    const std::string type = getLayerType();
    if (inputs.size() != inputSubscripts.size())
        throw TovraInvalidLayer(name, type,
                                "The number of equations on the left hand side and the numer of inputs are different.");
    hasEllipsis = false;
    ellipsisRank = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& s = inputSubscripts[i];
        const size_t r = getAt(inputs, unsigned(i))->getShape().getDim();
        const bool dot = s.find('.') != std::string::npos;
        if (dot ? r < s.size() - 1 : r != s.size())
            throw TovraInvalidLayer(
                name, type,
                VALIDATE_FORMAT("The rank of input ", i, " is different from the rank expected from equation attribute."));
        if (dot) {
            const uint32_t e = uint32_t(r - (s.size() - 1));
            if (!hasEllipsis) {
                hasEllipsis = true;
                ellipsisRank = e;
            } else if (e != ellipsisRank) {
                throw TovraInvalidLayer(name, type,
                                        "The number of axes corresponding to ellipsis are not the same for all inputs.");
            }
        }
    }
    const uint32_t E = ellipsisRank;
    subscripts.assign(E, EinsumSubscript{1, 1, 0});
    const auto find = [&](char label) {
        for (size_t k = E; k < subscripts.size(); ++k)
            if (subscripts[k].label == label)
                return int(k);
        return -1;
    };
    for (const std::string& s : inputSubscripts)
        for (char c : s) {
            if (c == '.')
                continue;
            const int k = find(c);
            if (k < 0)
                subscripts.push_back({1, 1, c});
            else
                ++subscripts[k].count;
        }
    const auto merge = [&](uint32_t& size, uint32_t d) {
        if (size == d || d == 1)
            return;
        if (size == 1) {
            size = d;
            return;
        }
        throw TovraInvalidLayer(name, type, "Different element size for the same subscript.");
    };
    // Walks an input's subscript, calling fn(subscript index, dimension) per axis.
    const auto walk = [&](size_t i, const std::function<void(size_t, unsigned)>& fn,
                          const std::function<int(char)>& indexOf) {
        const std::string& s = inputSubscripts[i];
        const std::vector<unsigned>& dims = getAt(inputs, unsigned(i))->getShape().toVecShape();
        bool passed = false;
        for (size_t j = 0; j < s.size(); ++j) {
            if (s[j] == '.') {
                for (uint32_t k = 0; k < E; ++k)
                    fn(k, dims[j + k]);
                passed = true;
            } else {
                fn(size_t(indexOf(s[j])), dims[passed ? j + E - 1 : j]);
            }
        }
    };
    for (size_t i = 0; i < inputs.size(); ++i)
        walk(i, [&](size_t k, unsigned d) { merge(subscripts[k].size, d); }, find);
    std::stable_sort(subscripts.begin(), subscripts.end(),
                     [](const EinsumSubscript& a, const EinsumSubscript& b) {
                         return static_cast<signed char>(a.label) < static_cast<signed char>(b.label);
                     });
    inputAxes.assign(inputs.size(), {});
    for (size_t i = 0; i < inputs.size(); ++i)
        walk(i,
             [&](size_t k, unsigned d) {
                 inputAxes[i].push_back({uint32_t(k), subscripts[k].size != 1 && d == 1});
             },
             find);
    outputAxes.clear();
    if (!implicitOutput) {
        for (char c : outputSubscript) {
            if (c == '.') {
                for (uint32_t k = 0; k < E; ++k)
                    outputAxes.push_back(k);
                continue;
            }
            const int k = find(c);
            if (k < 0)
                throw TovraInvalidLayer(name, type, "Subscript is not found.");
            outputAxes.push_back(uint32_t(k));
        }
    } else {
        for (size_t k = 0; k < subscripts.size(); ++k)
            if (subscripts[k].count == 1)
                outputAxes.push_back(uint32_t(k));
    }
    check_matmul();
    calc_output_shape();
    listed = true;
}

void EinsumLayer::check_matmul() {
    isMatmul = false;
    const size_t r = outputAxes.size();
    if (inputAxes.size() != 2 || r < 2)
        return;
    for (const auto& axes : inputAxes)
        if (axes.size() != r)
            return;
    for (size_t j = 0; j + 2 < r; ++j)
        if (inputAxes[0][j].subscript != outputAxes[j] || inputAxes[1][j].subscript != outputAxes[j])
            return;
    for (const auto& axes : inputAxes)
        if (axes[r - 2].broadcast || axes[r - 1].broadcast)
            return;
    const uint32_t m = outputAxes[r - 2], n = outputAxes[r - 1];
    if (m == n)
        return;
    const uint32_t positions[4] = {inputAxes[0][r - 2].subscript, inputAxes[0][r - 1].subscript,
                                   inputAxes[1][r - 2].subscript, inputAxes[1][r - 1].subscript};
    std::string key;
    int ms = 0, ns = 0;
    std::vector<uint32_t> ks;
    for (uint32_t p : positions) {
        if (p == m) {
            key += 'm';
            ++ms;
        } else if (p == n) {
            key += 'n';
            ++ns;
        } else {
            key += 'k';
            ks.push_back(p);
        }
    }
    if (ms != 1 || ns != 1 || ks.size() != 2 || ks[0] != ks[1])
        return;
    if (std::find(outputAxes.begin(), outputAxes.end(), ks[0]) != outputAxes.end())
        return;
    key += "mn";
    const auto& table = matmul_param_table();
    const auto row = table.find(key);
    if (row == table.end())
        return;
    matmulParam = row->second;
    isMatmul = true;
}

void EinsumLayer::calc_output_shape() {
    if (outputAxes.empty()) {
        outputShape = Shape::scalar();
        return;
    }
    std::vector<unsigned> sizes;
    for (uint32_t k : outputAxes)
        sizes.push_back(subscripts[k].size);
    outputShape = Shape(sizes);
}

std::vector<LayerBase::BlobSpec> EinsumLayer::getOutputShapeSpec() {
    if (!listed)
        listup_axes();
    return {BlobSpec(outputShape, getAt(inputs, 0)->getDatatype())};
}

void EinsumLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (inputs.size() != inputSubscripts.size())
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", inputSubscripts.size(), " input blobs, but ",
                                                inputs.size(), " blobs specified."));
    const auto t0 = getAt(inputs, 0)->getDatatype();
    for (size_t i = 1; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->getDatatype() != t0)
            throw TovraInvalidLayer(name, type,
                                    VALIDATE_FORMAT("Unexpected input[", i, "] datatype. Expected is ",
                                                    Util::to_string(t0), " but actual is ",
                                                    Util::to_string(inputs[i]->getDatatype()), " ."));
}

// The output shape depends on the input shapes only, which the framework has
// checked are settled: a graph input without data yet does not hold it back.
bool EinsumLayer::_prepareCpu() { return true; }

void EinsumLayer::_computeCpu() {
    if (isMatmul) {
        TensorMath::calc_batch_matmul(getAt(outputs, 0)->toTensor(), getTensorAt(inputs, matmulParam.A),
                                      getTensorAt(inputs, matmulParam.B), matmulParam.transA, matmulParam.transB,
                                      instance);
        return;
    }
    simd::Einsum::create(instance)->compute(instance, outputs, inputs, subscripts, inputAxes, outputAxes);
}

bool EinsumLayer::isDnnLayerAvailable() {
    if (!listed)
        listup_axes();
    if (!isMatmul)
        return false;
    const unsigned t = outputShape.getDim();
    if (t > 4) {
        const unsigned P = outputShape.getOuterSize(-3);
        const unsigned P0 = getAt(inputs, 0)->getShape().getOuterSize(-3);
        const unsigned P1 = getAt(inputs, 1)->getShape().getOuterSize(-3);
        if ((P0 != 1 && P0 != P) || (P1 != 1 && P1 != P))
            return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        return false;
    return module->canExecuteGemm(getAt(outputs, 0)->getDnnMemorySpecFromShape(outputShape),
                                  getAt(inputs, matmulParam.A)->getDnnMemorySpec(),
                                  getAt(inputs, matmulParam.B)->getDnnMemorySpec(), absentSpec(), 1.0f, 0.0f,
                                  matmulParam.transA, matmulParam.transB);
}

void EinsumLayer::dnnAlloc(DnnMemory& output, const DnnMemory& A, const DnnMemory& B, bool transA, bool transB) {
    const BlobMemoryList memories{output, A, B};
    if (isDnnHandleAvailable(memories))
        return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    std::weak_ptr<dnn::DnnHandleInterface> handle = module->createGemmHandle(
        output.memory, A.memory, B.memory, std::weak_ptr<dnn::DnnMemoryInterface>(), 1.0f, 0.0f, transA, transB);
    setDnnHandle(handle, memories);
}

void EinsumLayer::_computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        throw TovraDnnError("Dnn module is not available.");
    const auto& a = getAt(inputs, matmulParam.A);
    const auto& b = getAt(inputs, matmulParam.B);
    const DnnMemory& A = a->toDnnMemory();
    const DnnMemory& B = b->toDnnMemory();
    DnnMemory& Y = getAt(outputs, 0)->toDnnMemory();
    const dnn::_DnnShape as = a->getShape().toDnnShape(), ys = getAt(outputs, 0)->getShape().toDnnShape();
    const bool fold = !matmulParam.transA && a->getShape().getDim() >= 3 && as.y == 1 &&
                      b->getShape().getOuterSize(-2) == 1;
    if (fold) {
        dnn::_DnnShape af{as.x, as.z, as.w, 1, as.len, as.dim - 1};
        dnn::_DnnShape yf{ys.x, ys.z, ys.w, 1, ys.len, ys.dim - 1};
        module->updateMemoryShape(A.memory, af, true);
        module->updateMemoryShape(Y.memory, yf, true);
    }
    dnnAlloc(Y, A, B, matmulParam.transA, matmulParam.transB);
    module->gemm(getDnnHandle());
    if (fold) {
        module->updateMemoryShape(A.memory, as, true);
        module->updateMemoryShape(Y.memory, ys, true);
    }
}

EinsumLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    if (opset < 12 || opset > 19)
        throw TovraLayerInitializeFailed(VALIDATE_FORMAT("Supported opset is ", 12, "-", 19).c_str());
    init(1, node);
    std::string equation;
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "equation")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        equation = attribute.getString("s", "");
        equationSeen = true;
    });
    if (!equationSeen)
        throw TovraLayerInitializeFailed("attribute \"equation\" doesn't exist");
    unsigned run = 0;
    for (char c : equation) {
        if (c == '.') {
            ++run;
            continue;
        }
        if (run % 3 != 0)
            throw TovraLayerInitializeFailed("Notation of ellipsis is wrong.");
        run = 0;
    }
    std::string e;
    for (char c : equation)
        if (c != ' ')
            e += c;
    for (size_t p = e.find("..."); p != std::string::npos; p = e.find("...", p + 1))
        e.replace(p, 3, ".");
    const size_t arrow = e.find("->");
    implicitOutput = arrow == std::string::npos;
    const std::string lhs = implicitOutput ? e : e.substr(0, arrow);
    if (!implicitOutput)
        outputSubscript = e.substr(arrow + 2);
    size_t start = 0;
    while (true) {
        const size_t comma = lhs.find(',', start);
        inputSubscripts.push_back(lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    for (const std::string& term : inputSubscripts)
        if (term.empty())
            throw TovraLayerInitializeFailed("Empty string equation on the left hand side of equation attribute.");
    for (const std::string& term : inputSubscripts)
        if (!isValidTerm(term))
            throw TovraLayerInitializeFailed("Equation is invalid.");
    if (!isValidTerm(outputSubscript))
        throw TovraLayerInitializeFailed("Equation is invalid.");
    // An output naming one letter twice has no defined value.
    for (size_t i = 0; i < outputSubscript.size(); ++i)
        if (outputSubscript[i] != '.' && outputSubscript.find(outputSubscript[i], i + 1) != std::string::npos)
            throw TovraLayerInitializeFailed("Equation is invalid.");
}

EinsumLayer::OnnxBuilder::~OnnxBuilder() = default;

std::shared_ptr<LayerBase> EinsumLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                            const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists(std::make_shared<EinsumLayer>(inputSubscripts, outputSubscript, implicitOutput),
                                  blobs, instance);
}

}  // namespace core
}  // namespace tovra
