/*
 * Reduces an axis permutation to fewer axes and chooses the kernel that carries one out. The
 * reduction is a pure computation on size vectors; its results describe an equivalent transpose,
 * from which a kernel can be built. Creation passes the processor's flags and one creator per
 * instruction set to the picker, and the creators shown here each instantiate the shared logic
 * over their own tile routine.
 */
#include "core/simd/transpose.h"

#include <algorithm>
#include <numeric>

#include "core/simd/kernel_choice.h"
#include "core/simd/transpose_logic.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

// Works on locals and fills the three outputs at the end. permutation must hold each axis below
// rank once. For sizes {1, 3, 4, 5} and permutation {0, 2, 3, 1}, the result is resultSizes {20,
// 3}, sourceSizes {3, 20} and order {1, 0}. If every size is 1, all three outputs come back empty.
void Transpose::calc_opt_shape(std::vector<unsigned>& resultSizes, std::vector<unsigned>& sourceSizes,
                               std::vector<unsigned>& order, const std::vector<unsigned>& sizes,
                               const std::vector<unsigned>& permutation, unsigned rank) {
    // Source axes that are not of size 1, renumbered densely.
    std::vector<int> renumbered(rank, -1);
    std::vector<unsigned> keptSizes;
    for (unsigned a = 0; a < rank; ++a) {
        // Size-0 axes are kept, so an empty tensor still shows as empty in the reduced sizes.
        if (sizes[a] != 1) {
            renumbered[a] = static_cast<int>(keptSizes.size());
            keptSizes.push_back(sizes[a]);
        }
    }
    std::vector<unsigned> perm;
    // The permutation over the kept axes alone; in the example above it becomes {1, 2, 0}.
    for (unsigned i = 0; i < rank; ++i)
        if (renumbered[permutation[i]] >= 0) perm.push_back(static_cast<unsigned>(renumbered[permutation[i]]));

    // Groups in result order, each a run of consecutive source axes.
    std::vector<unsigned> groupFirst, groupSize;
    for (size_t i = 0; i < perm.size(); ++i) {
        // Only a step of exactly +1 merges, since just then do the two axes lie next to each other
        // in the same order in both source and result. Axes 1 and 2 merge into 4 * 5 = 20; axis 0
        // after axis 2 opens a new group.
        if (i > 0 && perm[i] == perm[i - 1] + 1) {
            groupSize.back() *= keptSizes[perm[i]];
        } else {
            groupFirst.push_back(perm[i]);
            groupSize.push_back(keptSizes[perm[i]]);
        }
    }
    const size_t groups = groupFirst.size();
    std::vector<unsigned> bySource(groups);
    std::iota(bySource.begin(), bySource.end(), 0u);
    // Groups cover disjoint runs of source axes, so sorting by first axis puts them in source
    // order, without ties.
    std::sort(bySource.begin(), bySource.end(), [&](unsigned a, unsigned b) { return groupFirst[a] < groupFirst[b]; });
    std::vector<unsigned> sourcePosition(groups);
    // bySource maps a source position to its result group; order needs the inverse, the source
    // position of each result group. The two differ from three groups on: bySource {1, 2, 0}
    // inverts to {2, 0, 1}.
    for (size_t s = 0; s < groups; ++s) sourcePosition[bySource[s]] = static_cast<unsigned>(s);

    resultSizes = groupSize;
    sourceSizes.resize(groups);
    order.resize(groups);
    for (size_t s = 0; s < groups; ++s) sourceSizes[s] = groupSize[bySource[s]];
    for (size_t i = 0; i < groups; ++i) order[i] = sourcePosition[i];
}

namespace TransposeInternal {

// The creators live here rather than in the instruction-set files so that the
// shared inline code they instantiate is built for the baseline set only.
TransposePtr create_transpose_avx2(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                                   const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order) {
    return TransposeLogic<TransposeAVX2>::create(instance, resultShape, sourceShape, order);
}
TransposePtr create_transpose_sse2(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                                   const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order) {
    return TransposeLogic<TransposeSSE2>::create(instance, resultShape, sourceShape, order);
}
TransposePtr create_transpose_nosimd(const std::weak_ptr<TovraInstance>& instance,
                                     const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                                     const std::vector<unsigned>& order) {
    return TransposeLogic<TransposeNOSIMD>::create(instance, resultShape, sourceShape, order);
}

}  // namespace TransposeInternal

TransposePtr pick_transpose(const Util::CPUInfo& cpu, TransposeCreator avx2, TransposeCreator sse2,
                            TransposeCreator neon, TransposeCreator nosimd, const std::weak_ptr<TovraInstance>& instance,
                            const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                            const std::vector<unsigned>& order) {
    // Each entry pairs a processor flag with its creator, in order of preference. The widest set
    // comes first because a processor with AVX2 also has SSE2. The portable creator needs no flag
    // and is passed separately as the fallback.
    const KernelVariant<TransposePtr, const std::weak_ptr<TovraInstance>&, const TensorUtil::Shape&,
                        const TensorUtil::Shape&, const std::vector<unsigned>&>
        variants[] = {{cpu.avx2, avx2}, {cpu.sse2, sse2}, {cpu.neon, neon}};
    return pick_variant(variants, nosimd, instance, resultShape, sourceShape, order);
}

std::shared_ptr<Transpose> Transpose::create(const std::weak_ptr<TovraInstance>& instance,
                                             const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                                             const std::vector<unsigned>& order) {
    // Only here is the running processor consulted; pick_transpose itself works from whatever
    // flags and creators it is given.
    return pick_transpose(Util::CPUInfo::getInstance(), TransposeInternal::create_transpose_avx2,
                          TransposeInternal::create_transpose_sse2, TransposeInternal::create_transpose_neon,
                          TransposeInternal::create_transpose_nosimd, instance, resultShape, sourceShape, order);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
