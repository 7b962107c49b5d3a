/*
 * Folds a matrix product and the scalar multiplication or division after it into one layer that
 * takes the scalar as alpha. The constructor registers the pattern with isMatrixProduct() and
 * isScaling() as its tests. For an Einsum the first of these reads the equation and leaves the
 * operand order and transposes in matmul_param, which apply() picks up after the match. apply()
 * makes its refusals before it touches the graph, then removes the two layers and wires the new
 * one to the same blobs.
 */
#include "core/fuse/universal_gemm_fuser.h"

#include <algorithm>
#include <map>

#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/universal_gemm_layer.h"

namespace tovra {
namespace core {
namespace fuse {

namespace {

// Stands in an axis list where a letter's index would be. Letter indices start at 0, and -2 is
// used for a letter that was not found, so the three cannot be confused.
constexpr int32_t ELLIPSIS = -1;

bool isSingleValue(const Blob& blob) { return blob.getShape().isScalar() || blob.getShape().len() == 1; }

// Both operands of a MatMul must be matrices (or batches of them): the
// fused layer takes no vector operand.
bool hasMatrixOperands(const LayerBase& layer) {
    const auto& inputs = layer.getInputs();
    if (inputs.size() < 2)
        return false;
    // An unsettled shape is refused too, since its rank cannot be relied on yet.
    for (size_t i = 0; i < 2; ++i)
        if (!inputs[i] || inputs[i]->shapeIsUnsettled() || inputs[i]->getShape().getDim() < 2)
            return false;
    return true;
}

}  // namespace

UniversalGemmFuser::UniversalGemmFuser(Graph& graph, std::weak_ptr<TovraInstance> instance)
    : LayerFuser(graph, std::move(instance)) {
    pattern_checker.add_layer("1_any", [](const LayerPtr&) { return true; });
    pattern_checker.add_layer("2_gemm", [this](const LayerPtr& layer) { return isMatrixProduct(layer); });
    pattern_checker.add_layer("3_mul_or_div", [this](const LayerPtr& layer) { return isScaling(layer); });
    pattern_checker.add_connection("1_any", 0, "2_gemm", -1, con_cond_always_true);
    pattern_checker.add_connection("2_gemm", 0, "3_mul_or_div", -1, con_cond_no_graph_output);
}

// Not const, because an Einsum that passes overwrites matmul_param.
bool UniversalGemmFuser::isMatrixProduct(const LayerPtr& layer) {
    if (!layer)
        return false;
    if (dynamic_cast<const MatmulLayer*>(layer.get()))
        return hasMatrixOperands(*layer);
    if (auto einsum = std::dynamic_pointer_cast<const EinsumLayer>(layer))
        return check_matmul_from_equation(einsum);
    return false;
}

bool UniversalGemmFuser::isScaling(const LayerPtr& layer) const {
    const bool div = is_eltwise_layer(layer, EltwiseLayer::DIV);
    if (!div && !is_eltwise_layer(layer, EltwiseLayer::PROD))
        return false;
    const auto& inputs = layer->getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The constant may be either factor of a product. Non-constant operands and constants of
        // several values are passed over, but a constant without data ends the search, as alpha
        // could not be read from it.
        if (!is_truely_constant(inputs[i]))
            continue;
        if (!inputs[i]->hasData())
            return false;
        if (!isSingleValue(*inputs[i]))
            continue;
        // Only a constant divisor is a scaling: x / 8 can become alpha = 0.125, while 8 / x cannot
        // be written as a factor of x.
        if (div && i != 1)
            return false;
        // A one-element constant of higher rank would widen the result.
        return keeps_rank(inputs[i], inputs[1 - std::min<size_t>(i, 1)]);
    }
    return false;
}

// Turns the equation into lists of letter indices, names the last two axes of each input m, n or k
// by their role in the output, and looks the resulting key up. matmul_param is written only on
// success, so a refused equation leaves the previous value in place.
bool UniversalGemmFuser::check_matmul_from_equation(const std::shared_ptr<const EinsumLayer>& layer) {
    // A key lists the matrix axes of input 0, of input 1 and of the output. For "ij,kj->ki" the
    // output makes k the m axis and i the n axis, so the key is "nkmkmn": input 1 is the left
    // operand, and input 0 the right one, transposed.
    static const std::map<std::string, MatMulParam> matmul_param_table = {
        {"mkknmn", {0, 1, false, false}}, {"kmknmn", {0, 1, true, false}}, {"mknkmn", {0, 1, false, true}},
        {"kmnkmn", {0, 1, true, true}},   {"knmkmn", {1, 0, false, false}}, {"knkmmn", {1, 0, true, false}},
        {"nkmkmn", {1, 0, false, true}},  {"nkkmmn", {1, 0, true, true}},
    };
    const std::vector<std::string>& inputs = layer->inputSubscripts;
    // An ellipsis is held as one '.', accepted only as the first character: ".ij" goes on, "b.ij"
    // is refused.
    for (const std::string& subscript : inputs)
        if (subscript.size() >= 2 && subscript.find('.', 1) != std::string::npos)
            return false;

    std::vector<EinsumSubscript> letters;
    bool anyEllipsis = false;
    for (const std::string& subscript : inputs)
        for (char c : subscript) {
            if (c == '.') {
                anyEllipsis = true;
                continue;
            }
            auto found = std::find_if(letters.begin(), letters.end(),
                                      [c](const EinsumSubscript& s) { return s.letter == c; });
            if (found == letters.end())
                letters.push_back({1, 1, c});
            else
                ++found->count;
        }
    // An implicit output lists its letters in alphabetical order, which the index loop below gets
    // from this sort.
    std::sort(letters.begin(), letters.end(),
              [](const EinsumSubscript& a, const EinsumSubscript& b) { return a.letter < b.letter; });
    auto indexOf = [&letters](char c) -> int32_t {
        for (size_t i = 0; i < letters.size(); ++i)
            if (letters[i].letter == c)
                return static_cast<int32_t>(i);
        return -2;
    };

    std::vector<std::vector<EinsumInputAxis>> axes;
    for (const std::string& subscript : inputs) {
        std::vector<EinsumInputAxis> list;
        for (char c : subscript)
            list.push_back({c == '.' ? ELLIPSIS : indexOf(c), 0});
        axes.push_back(std::move(list));
    }
    std::vector<int32_t> output;
    // Letters that occur once across the inputs form the implicit output: "ij,jk" yields i and k.
    // A shared batch letter or an ellipsis is not added, so such an equation fails the rank test
    // below.
    if (layer->implicitOutput) {
        for (size_t i = 0; i < letters.size(); ++i)
            if (letters[i].count == 1)
                output.push_back(static_cast<int32_t>(i));
    } else {
        for (char c : layer->outputSubscript) {
            if (c == '.') {
                // An ellipsis in the output is dropped when no input has one, as it then stands
                // for no axes.
                if (anyEllipsis)
                    output.push_back(ELLIPSIS);
                continue;
            }
            const int32_t index = indexOf(c);
            if (index < 0)
                return false;
            output.push_back(index);
        }
    }

    if (axes.size() != 2 || output.size() < 2)
        return false;
    const size_t r = output.size();
    const std::vector<EinsumInputAxis>& A = axes[0];
    const std::vector<EinsumInputAxis>& B = axes[1];
    // Equal lengths mean that neither input has an axis the other lacks, so batch axes can be
    // compared position by position.
    if (A.size() != r || B.size() != r)
        return false;
    // Batch axes must agree in place as well as in letter. In "bij,bjk->bik" the lists are 0 1 2,
    // 0 2 3 and 0 1 3: axis 0 agrees, and the rest gives "mkkn".
    for (size_t i = 0; i + 2 < r; ++i)
        if (A[i].index != output[i] || B[i].index != output[i])
            return false;
    const int32_t M = output[r - 2], N = output[r - 1];
    if (M == N)
        return false;
    std::string key;
    int32_t contracted[2] = {0, 0};
    int k = 0;
    for (int32_t entry : {A[r - 2].index, A[r - 1].index, B[r - 2].index, B[r - 1].index}) {
        if (entry == M) {
            key += 'm';
        } else if (entry == N) {
            key += 'n';
        } else {
            // The bound protects the two-element array, while k goes on counting so that more than
            // two entries are refused below.
            if (k < 2)
                contracted[k] = entry;
            ++k;
            key += 'k';
        }
    }
    // Both contracted entries must be the same letter: "ij,kl->il" also reads "mkkn", but j and k
    // differ.
    if (std::count(key.begin(), key.end(), 'm') != 1 || std::count(key.begin(), key.end(), 'n') != 1 || k != 2 ||
        contracted[0] != contracted[1])
        return false;
    // A key such as "mnkk", with both output axes in one input, passes the counts and is refused
    // here.
    auto found = matmul_param_table.find(key + "mn");
    if (found == matmul_param_table.end())
        return false;
    matmul_param = found->second;
    return true;
}

bool UniversalGemmFuser::apply(LayerIterator& it) {
    if (!pattern_checker.check("1_any", *it))
        return false;
    const LayerPtr product = pattern_checker.matched["2_gemm"];
    const LayerPtr scaling = pattern_checker.matched["3_mul_or_div"];
    const std::string name = "UniversalGemm_fused_" + (*it)->getName();
    if (is_layer_name_taken(name))
        return false;

    const auto inputs = product->getInputs();
    // A MatMul uses its inputs in order and untransposed. It must not read matmul_param, which may
    // still describe an Einsum examined earlier.
    MatMulParam param{0, 1, false, false};
    if (dynamic_cast<const EinsumLayer*>(product.get()))
        param = matmul_param;
    auto A = std::const_pointer_cast<Blob>(inputs.at(static_cast<size_t>(param.a_input)));
    auto B = std::const_pointer_cast<Blob>(inputs.at(static_cast<size_t>(param.b_input)));
    std::shared_ptr<Blob> Y = scaling->getOutputs()[0];

    float alpha = 1.0f;
    for (const auto& input : scaling->getInputs())
        if (is_truely_constant(input) && input->hasData() && isSingleValue(*input))
            alpha = input->toTensor()[0];
    // The new layer can only multiply, so a divisor becomes its reciprocal.
    if (is_eltwise_layer(scaling, EltwiseLayer::DIV))
        alpha = 1.0f / alpha;

    auto gemm = std::make_shared<UniversalGemmLayer>(name, instance, alpha, 1.0f, param.trans_a, param.trans_b);
    // Producers stand ahead of their consumers, so the scaling layer follows it.
    LayerIterator position = it;
    const LayerIterator end = graph.getLayerManager().end();
    while (position != end && *position != scaling)
        ++position;
    if (position == end)
        return false;
    // Stepping past the scaling layer keeps the position off both layers about to be removed. It
    // also puts the new layer behind the producers of both operands, one of which may stand after
    // the layer the match started from.
    ++position;
    // The operands and the result are named here because the new layer is connected to these same
    // blobs, so readers of Y need no change.
    remove_layers_from_graph({product, scaling}, {A, B, Y});
    insert_layer_to_graph(position, gemm);
    connect_blob_to_output(gemm, Y, 0);
    connect_blob_to_input(gemm, A, 0);
    connect_blob_to_input(gemm, B, 1);
    return true;
}

}  // namespace fuse
}  // namespace core
}  // namespace tovra
