// The transpose kernel over a per-instruction-set tile routine: whole rows
// copied when the innermost axis stays innermost, otherwise bands of output
// rows, each turned tile by tile across strips as wide as the variant's tile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/simd/layer_simd_util.h"
#include "core/simd/transpose.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/prefetch.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

// Per instruction set: out[r * outRow + k] = in[k * inCol + r] for r < n and
// k < min(kStripWidth, c), in square tiles of kStripWidth. Defined in the
// set's own source file. AVX2 turns 8 x 8 tiles, so every output row gets
// whole 32-byte stores.
//
// A task turns kBandRows output rows over at most kChunkCols output columns
// (0: all of them). With kPrefetchAhead, it fetches the first input line of
// the next band down each strip while it turns this one: the input rows a
// band reads are too many streams for the hardware prefetcher. Output rows
// a multiple of 64 bytes apart fall into fewer first-level cache sets the
// more factors of two their distance holds: where those sets' ways hold
// fewer lines than a tall band has rows, bands of kShortBandRows run over all
// columns.
struct TransposeAVX2 {
    static constexpr int kStripWidth = 8;
    static constexpr int kBandRows = 64;
    static constexpr int kShortBandRows = 16;
    static constexpr int kChunkCols = 256;
    static constexpr bool kPrefetchAhead = true;
    template <class O, class I>
    static void transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n);
};
struct TransposeSSE2 {
    static constexpr int kStripWidth = 4;
    static constexpr int kBandRows = 16;
    static constexpr int kShortBandRows = 16;
    static constexpr int kChunkCols = 0;
    static constexpr bool kPrefetchAhead = false;
    template <class O, class I>
    static void transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n);
};
struct TransposeNOSIMD {
    static constexpr int kStripWidth = 4;
    static constexpr int kBandRows = 16;
    static constexpr int kShortBandRows = 16;
    static constexpr int kChunkCols = 0;
    static constexpr bool kPrefetchAhead = false;
    template <class O, class I>
    static void transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n);
};

// From this many elements on, the work is spread over the pool, at least
// kTransposeShareElements a task. The input usually comes from a layer that
// ran on the pool, so one thread alone pulls its lines from the other cores'
// caches (8 threads, per layer: an encoder's 64 x 4 x 64 heads 9-11 -> 4-6 us,
// a shuffle of 464 x 7 x 7 14 -> 7 us).
constexpr int64_t kTransposeParallelLimit = 8192;
constexpr int64_t kTransposeShareElements = 4096;

template <class Variant>
class TransposeLogic final : public Transpose {
public:
    explicit TransposeLogic(std::weak_ptr<TovraInstance> instance) : weak_instance(std::move(instance)) {}
    TransposeLogic(const TransposeLogic&) = delete;
    TransposeLogic& operator=(const TransposeLogic&) = delete;

    static TransposePtr create(const std::weak_ptr<TovraInstance>& instance, const TensorUtil::Shape& resultShape,
                               const TensorUtil::Shape& sourceShape, const std::vector<unsigned>& order) {
        auto kernel = std::make_shared<TransposeLogic>(instance);
        kernel->setup_param(resultShape, sourceShape, order);
        return kernel;
    }

    void setup_param(const TensorUtil::Shape& resultShape, const TensorUtil::Shape& sourceShape,
                     const std::vector<unsigned>& order) {
        const auto& inStrides = sourceShape.toVecStride();
        rank = static_cast<int32_t>(inStrides.size());
        const size_t r = static_cast<size_t>(rank);
        params.assign(6 * r, 0);
        out_sizes = params.data();
        out_strides = out_sizes + r;
        in_strides = out_strides + r;
        perm = in_strides + r;
        work_sizes = perm + r;
        work_axes = work_sizes + r;
        const auto& outSizes = resultShape.toVecShape();
        const auto& outStrides = resultShape.toVecStride();
        for (size_t i = 0; i < r; ++i) {
            perm[i] = static_cast<int32_t>(order[i]);
            out_sizes[i] = static_cast<int32_t>(outSizes[i]);
            in_strides[i] = static_cast<int32_t>(inStrides[i]);
            out_strides[i] = static_cast<int32_t>(outStrides[i]);
        }
    }

    bool check_bypass() const override { return rank < 2; }

    void compute(Tensor& output, const Tensor& input) override {
        // The instance must exist; a pool that is gone means running inline.
        std::shared_ptr<Util::ThreadPool> pool;
        {
            std::shared_ptr<TovraInstance> instance = weak_instance.lock();
            if (!instance) throw Util::Exceptions::TovraInvalidState("instance is gone");
            pool = instance->getThreadPool().lock();
        }
        float* out = output.data.get();
        const float* in = input.data.get();
        if (rank == 0) {
            if (output.count != 0 && input.count != 0) out[0] = in[0];
            return;
        }
        for (int32_t i = 0; i < rank; ++i)
            if (out_sizes[i] == 0) return;
        if (perm[rank - 1] == rank - 1)
            transpose_naive(out, in, pool.get());
        else
            transpose_4x4_block(out, in, pool.get());
    }

private:
    template <class F>
    static void run(Util::ThreadPool* pool, int64_t elements, int units, const F& fn) {
        if (pool && elements >= kTransposeParallelLimit && elements >= 2 * kTransposeShareElements && units > 1) {
            const int64_t least = (kTransposeShareElements * units + elements - 1) / elements;
            run_shared(pool, units, least, 1, fn);
        } else {
            fn(0, units);
        }
    }

    void transpose_naive(float* out, const float* in, Util::ThreadPool* pool) const {
        const int32_t runLength = out_sizes[rank - 1];
        int64_t rows = 1;
        for (int32_t u = 0; u + 1 < rank; ++u) rows *= out_sizes[u];
        const int64_t step = in_strides[perm[rank - 1]];
        run(pool, rows * runLength, static_cast<int>(rows), [&](int first, int last) {
            for (int r = first; r < last; ++r) {
                int64_t t = int64_t(r) * runLength;
                int64_t offset = 0;
                for (int32_t u = 0; u + 1 < rank; ++u) {
                    const int64_t c = t / out_strides[u];
                    t %= out_strides[u];
                    offset += c * in_strides[perm[u]];
                }
                float* dst = out + int64_t(r) * runLength;
                const float* src = in + offset;
                if (step == 1) {
                    std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(runLength));
                    continue;
                }
                int32_t k = 0;
                for (; k + 4 <= runLength; k += 4) {
                    dst[k] = src[k * step];
                    dst[k + 1] = src[(k + 1) * step];
                    dst[k + 2] = src[(k + 2) * step];
                    dst[k + 3] = src[(k + 3) * step];
                }
                for (; k < runLength; ++k) dst[k] = src[k * step];
            }
        });
    }

    // Lines of a 32 KiB, 8-way first-level cache (64 sets of 64-byte lines)
    // that rows `stride` floats apart can occupy.
    static int64_t linesInSets(int64_t stride) {
        const int64_t bytes = stride * int64_t(sizeof(float));
        if (bytes % 64 != 0) return 8 * 64;
        int64_t sets = 64;
        for (int64_t lines = bytes / 64; sets > 1 && lines % 2 == 0; lines /= 2) sets /= 2;
        return 8 * sets;
    }

    void transpose_4x4_block(float* out, const float* in, Util::ThreadPool* pool) {
        int32_t m = 0;
        while (perm[m] != rank - 1) ++m;
        const int32_t rows = out_sizes[m];
        const int32_t cols = out_sizes[rank - 1];
        const int32_t inCol = in_strides[perm[rank - 1]];
        const int32_t outRow = out_strides[m];
        constexpr int32_t width = Variant::kStripWidth;
        // Output rows a task turns at a time across the strips of its
        // columns: the band's output rows and the input lines they read stay
        // in the nearer caches, and each output line is finished before the
        // band ends.
        const bool tall = Variant::kBandRows > Variant::kShortBandRows && linesInSets(outRow) >= Variant::kBandRows;
        const int32_t bandRows = tall ? Variant::kBandRows : Variant::kShortBandRows;
        const int32_t bands = (rows + bandRows - 1) / bandRows;
        const int32_t chunkCols =
            tall && Variant::kChunkCols > 0 && Variant::kChunkCols < cols ? Variant::kChunkCols : cols;
        const int32_t chunks = (cols + chunkCols - 1) / chunkCols;
        int32_t q = 0;
        for (int32_t axis = 0; axis + 1 < rank; ++axis) {
            if (axis == m) continue;
            work_sizes[q] = out_sizes[axis];
            work_axes[q] = axis;
            ++q;
        }
        work_sizes[rank - 2] = bands;
        int64_t outer = 1;
        for (int32_t p = 0; p + 2 < rank; ++p) outer *= work_sizes[p];
        const int64_t tasks = outer * chunks * bands;
        // Where task t reads and writes.
        struct Band {
            int32_t row0, n, colBegin, colEnd;
            int64_t inPos, outPos;
        };
        const auto place = [&](int t) {
            Band b;
            b.row0 = bandRows * (t % bands);
            b.n = std::min(bandRows, rows - b.row0);
            int64_t rest = t / bands;
            b.colBegin = 0;
            if (chunks > 1) {
                b.colBegin = chunkCols * static_cast<int32_t>(rest % chunks);
                rest /= chunks;
            }
            b.colEnd = std::min(cols, b.colBegin + chunkCols);
            b.inPos = b.row0;
            b.outPos = int64_t(b.row0) * outRow;
            for (int32_t p = rank - 3; p >= 0; --p) {
                const int64_t c = rest % work_sizes[p];
                rest /= work_sizes[p];
                b.inPos += c * in_strides[perm[work_axes[p]]];
                b.outPos += c * out_strides[work_axes[p]];
            }
            return b;
        };
        run(pool, int64_t(rows) * cols * outer, static_cast<int>(tasks), [&](int first, int last) {
            for (int t = first; t < last; ++t) {
                const Band b = place(t);
                const bool ahead = tall && Variant::kPrefetchAhead && b.row0 + bandRows < rows;
                // The output rows of this thread's next band, a share a strip,
                // fetched owned: the outputs are often fresh lines, each
                // stored to before it is read in.
                const bool owned = tall && Variant::kPrefetchAhead && t + 1 < last;
                const Band next = owned ? place(t + 1) : Band{0, 0, 0, 0, 0, 0};
                const int32_t strips = (b.colEnd - b.colBegin + width - 1) / width;
                for (int32_t col0 = b.colBegin, strip = 0; col0 < b.colEnd; col0 += width, ++strip) {
                    const float* src = in + b.inPos + int64_t(col0) * inCol;
                    if (ahead)
                        for (int32_t k = 0; k < width && col0 + k < b.colEnd; ++k)
                            Util::prefetch_t0(src + int64_t(k) * inCol + bandRows);
                    for (int32_t r = next.n * strip / strips; r < next.n * (strip + 1) / strips; ++r) {
                        float* const row = out + next.outPos + int64_t(r) * outRow;
                        Util::prefetch_lines<Util::PrefetchHint::w>(row + next.colBegin, row + next.colEnd);
                    }
                    Variant::template transpose_4x4_core<float*, const float*>(out + b.outPos + col0, src, outRow,
                                                                               inCol, b.colEnd - col0, b.n);
                }
            }
        });
    }

    std::weak_ptr<TovraInstance> weak_instance;
    // Output sizes, output strides, input strides, permutation, work sizes
    // and work axes, rank entries each.
    std::vector<int32_t> params;
    int32_t* out_sizes = nullptr;
    int32_t* out_strides = nullptr;
    int32_t* in_strides = nullptr;
    int32_t* perm = nullptr;
    int32_t* work_sizes = nullptr;
    int32_t* work_axes = nullptr;
    int32_t rank = 0;
};

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
