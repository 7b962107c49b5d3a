// The tile walk shared by the PRelu kernels of every instruction set: which
// positions of a block are valid and which slope each takes. The instruction
// set supplies only the element operation over a block (Apply::block with one
// slope per float, Apply::broadcast with one slope for the block). Whole rows
// take their slopes straight from the tensor; clipped tiles gather them into a
// local array in which padding floats get 1, so padding comes out unchanged
// and no slope is read for it.
#pragma once

#include "core/simd/activation.h"
#include "core/simd/activation_blob.h"
#include "core/simd/prelu_slope.h"

namespace tovra {
namespace core {
namespace simd {

template <class Apply>
class PReluKernel : public ActivationWithPos {
public:
    explicit PReluKernel(BlobRef slope) : blob_(std::move(slope)), fromBlob_(true) {}
    explicit PReluKernel(const PReluSlope& slope) : slope_(slope) {}

    // Binds the slope blob's current tensor; a failure keeps the old binding.
    void start() override {
        if (fromBlob_) slope_ = read_prelu_slope(blob_);
    }

    void run_h2w4(float* p, int count, int n, int c0, int y0, int x0) const override {
        tile<2, 4>(p, count, n, c0, y0, x0);
    }
    void run_h2w8(float* p, int count, int n, int c0, int y0, int x0) const override {
        tile<2, 8>(p, count, n, c0, y0, x0);
    }
    void run_h4w8(float* p, int count, int n, int c0, int y0, int x0) const override {
        tile<4, 8>(p, count, n, c0, y0, x0);
    }
    void run_h1w8(float* p, int count, int n, int c0, int y0, int x0) const override {
        tile<1, 8>(p, count, n, c0, y0, x0);
    }

    // Two 2x2 tiles in one block of two rows of four floats: tile A in floats
    // 0-1 of each row, tile B in floats 2-3.
    void run_h2w2_pack2(float* p, int count, int n, int c0, int yA, int xA, int yB, int xB) const override {
        constexpr int kBlock = 8;
        if (count <= 0) return;
        if (slope_.perChannel()) return broadcastBlocks<kBlock>(p, count, n, c0);
        const int rowsA = validExtent(slope_.H, yA, 2), colsA = validExtent(slope_.W, xA, 2);
        const int rowsB = validExtent(slope_.H, yB, 2), colsB = validExtent(slope_.W, xB, 2);
        const bool hasA = rowsA > 0 && colsA > 0, hasB = rowsB > 0 && colsB > 0;
        if (!hasA && !hasB) return;
        alignas(32) float s[kBlock];
        fillOnes(s, kBlock);
        for (int k = 0; k < count; ++k) {
            const float* plane = slope_.plane(n, c0 + k);
            if (hasA) gatherRect(s, 4, plane, yA, xA, rowsA, colsA);
            if (hasB) gatherRect(s + 2, 4, plane, yB, xB, rowsB, colsB);
            Apply::template block<kBlock>(p + k * kBlock, s);
        }
    }

    void run_elem16(float* p, int count, int n, int c0, int y0, int x0, int width) const override {
        elem<16>(p, count, n, c0, y0, x0, width);
    }
    void run_elem8(float* p, int count, int n, int c0, int y0, int x0, int width) const override {
        elem<8>(p, count, n, c0, y0, x0, width);
    }
    void run_elem4(float* p, int count, int n, int c0, int y0, int x0, int width) const override {
        elem<4>(p, count, n, c0, y0, x0, width);
    }

protected:
    BlobRef blob_;
    bool fromBlob_ = false;
    PReluSlope slope_;

private:
    // How many of `size` rows (or columns) from `first` the slope covers.
    static int validExtent(int extent, int first, int size) {
        if (extent == 1 || extent >= first + size) return size;
        return first < extent ? extent - first : 0;
    }

    // Plain loops rather than standard algorithms: this header is compiled
    // under each instruction set's flags, and a shared out-of-line copy of an
    // algorithm could end up built for the wrong one.
    static void fillOnes(float* s, int count) {
        for (int i = 0; i < count; ++i) s[i] = 1.0f;
    }

    template <int B>
    void broadcastBlocks(float* p, int count, int n, int c0) const {
        for (int k = 0; k < count; ++k) Apply::template broadcast<B>(p + k * B, *slope_.plane(n, c0 + k));
    }

    // rows x cols slopes from (y0, x0) into s, row stride `stride`.
    void gatherRect(float* s, int stride, const float* plane, int y0, int x0, int rows, int cols) const {
        for (int i = 0; i < rows; ++i) {
            const float* row = plane + slope_.offset(y0 + i, x0);
            float* out = s + i * stride;
            const size_t step = slope_.sW;
            for (int j = 0; j < cols; ++j) out[j] = row[j * step];
        }
    }

    template <int R, int TW>
    void tile(float* p, int count, int n, int c0, int y0, int x0) const {
        constexpr int kBlock = R * TW;
        if (count <= 0) return;
        if (slope_.perChannel()) return broadcastBlocks<kBlock>(p, count, n, c0);
        const int rows = validExtent(slope_.H, y0, R);
        const int cols = validExtent(slope_.W, x0, TW);
        if (rows == 0 || cols == 0) return;
        if (cols == TW && (slope_.sW == 1 || slope_.W == 1)) {
            // Whole rows: slopes straight from the tensor, or one per row.
            for (int k = 0; k < count; ++k) {
                const float* plane = slope_.plane(n, c0 + k);
                for (int i = 0; i < rows; ++i) {
                    float* out = p + k * kBlock + i * TW;
                    const float* row = plane + slope_.offset(y0 + i, x0);
                    if (slope_.W == 1) {
                        Apply::template broadcast<TW>(out, *row);
                    } else {
                        Apply::template block<TW>(out, row);
                    }
                }
            }
            return;
        }
        alignas(32) float s[kBlock];
        fillOnes(s, kBlock);
        for (int k = 0; k < count; ++k) {
            gatherRect(s, TW, slope_.plane(n, c0 + k), y0, x0, rows, cols);
            Apply::template block<kBlock>(p + k * kBlock, s);
        }
    }

    // N consecutive positions of a plane of row length `width` from (y0, x0):
    // a head on row y0, whole middle rows, a tail; rows past the slope's last
    // row are left alone. Columns are taken as passed.
    template <int N>
    void elem(float* p, int count, int n, int c0, int y0, int x0, int width) const {
        if (count <= 0) return;
        if (slope_.perChannel()) return broadcastBlocks<N>(p, count, n, c0);
        const int d = width - x0;
        const int head = d < N ? d : N;
        int tail = d >= N ? 0 : (N - d) % width;
        int middle = (N - head - tail) / width;
        if (slope_.H != 1 && y0 + middle + 1 >= slope_.H) {
            middle = slope_.H - y0 - 1;
            tail = 0;
        }
        if (middle < 0) middle = 0;
        // A full plane of slopes laid out like the output: the run's slopes
        // are consecutive in the tensor.
        if (head + middle * width + tail == N && slope_.sW == 1 && slope_.sH == static_cast<unsigned>(width)) {
            for (int k = 0; k < count; ++k)
                Apply::template block<N>(p + k * N, slope_.plane(n, c0 + k) + slope_.offset(y0, x0));
            return;
        }
        alignas(32) float s[N];
        fillOnes(s, N);
        for (int k = 0; k < count; ++k) {
            const float* plane = slope_.plane(n, c0 + k);
            gatherRect(s, 0, plane, y0, x0, 1, head);
            if (middle > 0) gatherRect(s + head, width, plane, y0 + 1, 0, middle, width);
            if (tail > 0) gatherRect(s + head + middle * width, 0, plane, y0 + middle + 1, 0, 1, tail);
            Apply::template block<N>(p + k * N, s);
        }
    }
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
