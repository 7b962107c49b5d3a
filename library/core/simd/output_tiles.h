// The output-tile callback of a producing kernel: chained execution hands
// one to a convolution or matrix product, which reports each finished tile
// of its output while the tile is still in cache.
#pragma once

#include <cstddef>

namespace tovra {
namespace TensorUtil {
class Shape;
}
namespace core {
namespace simd {

class OutputTiles {
public:
    virtual ~OutputTiles() = default;
    // Output elements first + r * stride + [0, cols), r < rows, hold their
    // final values (bias and fused activation included). Called from any
    // thread, for disjoint tiles that together cover the output once.
    virtual void tile(size_t first, size_t rows, size_t cols, size_t stride) const = 0;
    // The same thread reports the elements so bounded later in the compute:
    // the callback may fetch into the caches what it reads of them from
    // other tensors, so that those lines arrive while the producer sums.
    virtual void fetch(size_t first, size_t rows, size_t cols, size_t stride) const {
        (void)first, (void)rows, (void)cols, (void)stride;
    }
};

// A chained Add of the output and a tensor of its shape and layout, with the
// clamp after it, applied by the producer as its finished sums go out: s =
// output + skip (after the full sum and bias), written to sums where given,
// and MIN(MAX(s, lower), upper) written to clamped where given. With own the
// output itself is written too. None of the targets overlaps skip. With
// skip_first the skip is the Add's left operand: s = skip + output.
struct OutputResidual {
    const float* skip = nullptr;
    float* sums = nullptr;
    float* clamped = nullptr;
    float lower = 0.0f, upper = 0.0f;
    bool own = true;
    bool skip_first = false;
    // With own: no layer after the chain reads the output or the sums, so
    // the producer may store them past the caches.
    bool unread = false;
};

// Holds the residual a compute applies for the compute's length: held is
// set to residual, and back to null when the compute returns.
class ScopedResidual {
public:
    ScopedResidual(const OutputResidual*& held, const OutputResidual* residual) : held(held) { held = residual; }
    ~ScopedResidual() { held = nullptr; }
    ScopedResidual(const ScopedResidual&) = delete;
    ScopedResidual& operator=(const ScopedResidual&) = delete;

private:
    const OutputResidual*& held;
};

// The producing side: a kernel (or the product inside one) that can report
// its tiles. One that reports each finished tile sets tiles_reported in the
// compute after set_output_tiles; the others leave the walk to the chain.
class OutputTileSource {
public:
    // The callback for the next compute (null for none).
    void set_output_tiles(const OutputTiles* tiles) {
        output_tiles = tiles;
        tiles_reported = false;
    }
    bool reported_output_tiles() const { return tiles_reported; }
    // The residual for the next compute (null for none): applied where
    // takes_output_residual answered true for the output's shape, which
    // applied_output_residual then tells.
    void set_output_residual(const OutputResidual* residual) {
        output_residual = residual;
        residual_applied = false;
    }
    virtual bool takes_output_residual(const TensorUtil::Shape& out_shape) const {
        (void)out_shape;
        return false;
    }
    bool applied_output_residual() const { return residual_applied; }
    // While held (holds nest), the checks here and a compute may read the
    // pool's thread count once.
    virtual void hold_thread_count(bool hold) const { (void)hold; }
    // Whether it applies a residual with skip_first as well.
    virtual bool takes_skip_first() const { return false; }
    // Whether it applies a residual with own as well (else only where the
    // output itself is left unwritten); unread: nobody after the chain reads
    // the output or the sums (OutputResidual::unread).
    virtual bool takes_kept_output(const TensorUtil::Shape& out_shape, bool unread) const {
        (void)out_shape, (void)unread;
        return true;
    }
    // Whether it applies a residual with own off.
    virtual bool takes_output_over(const TensorUtil::Shape& out_shape) const {
        (void)out_shape;
        return true;
    }
    // Whether the tiles it reports beat the chain's walk over the finished
    // output (none do by default).
    virtual bool output_tiles_pay() const { return false; }
    // Whether the chain streams the sums of its tiles that nobody reads past
    // the caches (none do by default).
    virtual bool output_tiles_stream() const { return false; }

protected:
    ~OutputTileSource() = default;

    const OutputTiles* output_tiles = nullptr;
    bool tiles_reported = false;
    const OutputResidual* output_residual = nullptr;
    bool residual_applied = false;
};

// Holds a source's thread count for the scope's length.
class ThreadCountHold {
public:
    explicit ThreadCountHold(const OutputTileSource& source) : source(source) { source.hold_thread_count(true); }
    ~ThreadCountHold() { source.hold_thread_count(false); }
    ThreadCountHold(const ThreadCountHold&) = delete;
    ThreadCountHold& operator=(const ThreadCountHold&) = delete;

private:
    const OutputTileSource& source;
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
