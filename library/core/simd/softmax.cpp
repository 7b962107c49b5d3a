/*
 * Picks a softmax kernel for the running processor and builds it for one shape, axis and log
 * choice. Softmax::create hands the processor's flags and one creator per instruction set to
 * pick_softmax, which lists the vector ones best first, each with its condition. The creators
 * differ just in the core they give SoftmaxLogic, whose create resolves the axis and takes the
 * sizes from the shape.
 */
#include "core/simd/softmax.h"

#include "core/simd/kernel_choice.h"
#include "core/simd/softmax_logic.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

namespace SoftmaxInternal {

// The creators live here rather than in the instruction-set files so that the
// shared inline code they instantiate is built for the baseline set only.
SoftmaxPtr create_softmax_avx2(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                               bool logFlag) {
    return SoftmaxLogic<SoftmaxAVX2>::create(std::move(instance), shape, axis, logFlag);
}
SoftmaxPtr create_softmax_avx512(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                                 bool logFlag) {
    return SoftmaxLogic<SoftmaxAVX512>::create(std::move(instance), shape, axis, logFlag);
}
SoftmaxPtr create_softmax_sse2(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                               bool logFlag) {
    return SoftmaxLogic<SoftmaxSSE2>::create(std::move(instance), shape, axis, logFlag);
}
SoftmaxPtr create_softmax_nosimd(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                                 bool logFlag) {
    return SoftmaxLogic<SoftmaxNOSIMD>::create(std::move(instance), shape, axis, logFlag);
}

}  // namespace SoftmaxInternal

// With avx512 and avx2 set but fma clear, the first two conditions fail and SSE2 is next in line.
SoftmaxPtr pick_softmax(const Util::CPUInfo& cpu, SoftmaxCreator avx512, SoftmaxCreator avx2, SoftmaxCreator sse2,
                        SoftmaxCreator neon, SoftmaxCreator nosimd, std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape,
                        int axis, bool logFlag) {
    // The AVX2 kernel, which the AVX-512 one calls, executes fused multiply-adds.
    const KernelVariant<SoftmaxPtr, std::weak_ptr<TovraInstance>, const TensorUtil::Shape&, int, bool> variants[] = {
        {cpu.avx512 && cpu.avx2 && cpu.fma, avx512}, {cpu.avx2 && cpu.fma, avx2}, {cpu.sse2, sse2}, {cpu.neon, neon}};
    // instance goes in without a move: a creator can return null, as the NEON one does, and the
    // next one tried still needs the weak pointer.
    return pick_variant(variants, nosimd, instance, shape, axis, logFlag);
}

std::shared_ptr<Softmax> Softmax::create(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape,
                                         int axis, bool logFlag) {
    // The creators share one type, so two of them swapped here would still compile; their order
    // must be that of pick_softmax's parameters.
    return pick_softmax(Util::CPUInfo::getInstance(), SoftmaxInternal::create_softmax_avx512,
                        SoftmaxInternal::create_softmax_avx2,
                        SoftmaxInternal::create_softmax_sse2, SoftmaxInternal::create_softmax_neon,
                        SoftmaxInternal::create_softmax_nosimd, std::move(instance), shape, axis, logFlag);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
