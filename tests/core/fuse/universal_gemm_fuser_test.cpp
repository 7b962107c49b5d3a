// The Einsum equation analysis of the matrix-product fusion, on equations
// alone: which input is the left operand, which operands are transposed,
// and the equations that are no batched matrix product.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fuse/universal_gemm_fuser.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/test_graph.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

// An equation with the expected verdict. a and b are the input indexes of the left and right
// operand; they and the transpose flags are not compared when matmul is false. A leading dot in a
// term stands for the ellipsis, and implicit cases leave output empty.
struct EquationCase {
    const char* name;
    std::vector<std::string> inputs;
    std::string output;
    bool implicit;
    bool matmul;
    int a, b;
    bool transA, transB;
};

class EinsumEquation : public testing::TestWithParam<EquationCase> {};

TEST_P(EinsumEquation, IsABatchedMatrixProductOrNot) {
    const EquationCase& c = GetParam();
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    // The graph gets no layers: the fuser needs one to be constructed, while the equation comes
    // from the layer passed to the check.
    auto graph = g.build();
    core::fuse::UniversalGemmFuser fuser(*graph, instance);
    // 7 is no valid index for a two-input equation, so finding it afterwards shows that a rejected
    // equation did not overwrite a_input.
    fuser.matmul_param = {7, 7, false, false};
    auto layer = std::make_shared<core::EinsumLayer>(c.inputs, c.output, c.implicit);
    ASSERT_EQ(fuser.check_matmul_from_equation(layer), c.matmul);
    if (!c.matmul) {
        EXPECT_EQ(fuser.matmul_param.a_input, 7) << "left unchanged";
        return;
    }
    // Swapped operands come from a transposed result. For ij,jk->ki the output is the transpose of
    // (ij)(jk), which equals (jk)^T (ij)^T, so a is 1, b is 0 and both flags are set.
    EXPECT_EQ(fuser.matmul_param.a_input, c.a);
    EXPECT_EQ(fuser.matmul_param.b_input, c.b);
    EXPECT_EQ(fuser.matmul_param.trans_a, c.transA);
    EXPECT_EQ(fuser.matmul_param.trans_b, c.transB);
}

// The rejected equations each break one requirement: ij,kl->il has no shared letter to sum over,
// bij,jk->bik has a batch letter in one input, and bij,cjk->bik has batch letters that differ. In
// bhqd,bhkd->bhqk the summed d is last in both inputs, hence the transposed right operand. The
// implicit ij,jk derives the output ik from the letters that occur once. The case names become
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    UniversalGemmFuser, EinsumEquation,
    testing::Values(EquationCase{"ij_jk_ik", {"ij", "jk"}, "ik", false, true, 0, 1, false, false},
                    EquationCase{"bij_bjk_bik", {"bij", "bjk"}, "bik", false, true, 0, 1, false, false},
                    EquationCase{"ellipsis_batch", {".ij", ".jk"}, ".ik", false, true, 0, 1, false, false},
                    EquationCase{"ji_jk_ik", {"ji", "jk"}, "ik", false, true, 0, 1, true, false},
                    EquationCase{"ij_kj_ik", {"ij", "kj"}, "ik", false, true, 0, 1, false, true},
                    EquationCase{"ji_kj_ik", {"ji", "kj"}, "ik", false, true, 0, 1, true, true},
                    EquationCase{"jk_ij_ik", {"jk", "ij"}, "ik", false, true, 1, 0, false, false},
                    EquationCase{"ij_jk_ki", {"ij", "jk"}, "ki", false, true, 1, 0, true, true},
                    EquationCase{"bhqd_bhkd_bhqk", {"bhqd", "bhkd"}, "bhqk", false, true, 0, 1, false, true},
                    EquationCase{"bij_bjk_bki", {"bij", "bjk"}, "bki", false, true, 1, 0, true, true},
                    EquationCase{"implicit_ij_jk", {"ij", "jk"}, "", true, true, 0, 1, false, false},
                    EquationCase{"ij_jk_ii", {"ij", "jk"}, "ii", false, false, 0, 0, false, false},
                    EquationCase{"ij_kl_il", {"ij", "kl"}, "il", false, false, 0, 0, false, false},
                    EquationCase{"bij_jk_bik", {"bij", "jk"}, "bik", false, false, 0, 0, false, false},
                    EquationCase{"three_inputs", {"ij", "jk", "kl"}, "il", false, false, 0, 0, false, false},
                    EquationCase{"one_input", {"ij"}, "ji", false, false, 0, 0, false, false},
                    EquationCase{"ellipsis_not_first", {"i.j", "jk"}, "ik", false, false, 0, 0, false, false},
                    EquationCase{"output_letter_absent", {"ij", "jk"}, "iq", false, false, 0, 0, false, false},
                    EquationCase{"implicit_with_ellipsis", {".ij", ".jk"}, "", true, false, 0, 0, false, false},
                    EquationCase{"batch_disagrees", {"bij", "cjk"}, "bik", false, false, 0, 0, false, false}),
    [](const testing::TestParamInfo<EquationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tovra
