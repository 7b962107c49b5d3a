// The readable form of the einsum range: one output element at a time, the
// summed coordinates walked as an odometer, last subscript fastest.
#include "core/simd/einsum.h"

namespace tovra {
namespace core {
namespace simd {
namespace EinsumInternal {

void EinsumNOSIMD::range(const EinsumRange& r, int begin, int end,
                         uint32_t* base, uint32_t* offset, uint64_t* digit) {
    const size_t inputs = r.data.size();
    const size_t outAxes = r.outSizes.size();
    const size_t sumAxes = r.sumSizes.size();
    for (int o = begin; o < end; ++o) {
        // The output coordinates' share of each input's offset.
        std::fill(base, base + inputs, 0u);
        uint32_t rest = static_cast<uint32_t>(o);
        for (size_t k = outAxes; k-- > 0;) {
            const uint32_t c = rest % r.outSizes[k];
            rest /= r.outSizes[k];
            for (size_t i = 0; i < inputs; ++i) base[i] += c * r.outStrides[i][k];
        }
        std::copy(base, base + inputs, offset);
        std::fill(digit, digit + sumAxes, uint64_t(0));
        float acc = 0.0f;
        for (uint64_t t = 0; t < r.sumCount; ++t) {
            float product = 1.0f;
            for (size_t i = 0; i < inputs; ++i) product = product * r.data[i][offset[i]];
            acc = acc + product;
            // Next summed coordinate.
            for (size_t k = sumAxes; k-- > 0;) {
                for (size_t i = 0; i < inputs; ++i) offset[i] += r.sumStrides[i][k];
                if (++digit[k] < r.sumSizes[k]) break;
                const uint32_t span = static_cast<uint32_t>(r.sumSizes[k]);
                for (size_t i = 0; i < inputs; ++i) offset[i] -= span * r.sumStrides[i][k];
                digit[k] = 0;
            }
        }
        r.out[o] = acc;
    }
}

}  // namespace EinsumInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
