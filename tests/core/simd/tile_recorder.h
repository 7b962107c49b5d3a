// An output-tile callback for the kernel tests: counts the reports of each
// output element and keeps its value at its report.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "convolution_test_support.h"
#include "core/simd/output_tiles.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

// f(i) for each element index of a tile of rows x cols at first, rows
// stride apart.
template <class F>
void for_tile_elements(size_t first, size_t rows, size_t cols, size_t stride, F&& f) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) f(first + r * stride + c);
}

class TileRecorder : public OutputTiles {
public:
    TileRecorder(const float* out, size_t len) : out(out), seen(len, 0), at_report(len) {}

    void tile(size_t first, size_t rows, size_t cols, size_t stride) const override {
        std::lock_guard<std::mutex> hold(lock);
        for_tile_elements(first, rows, cols, stride, [&](size_t i) {
            if (i >= seen.size()) {
                ++outside;
                return;
            }
            ++seen[i];
            at_report[i] = out[i];
        });
    }

    // Elements of the finished output `got` reported other than once with
    // their final bits where the kernel says it reported, or reported at all
    // where it says not; reports outside the output count too.
    size_t misreported(const std::vector<float>& got, bool reported) const {
        size_t wrong = outside;
        for (size_t i = 0; i < got.size() && i < seen.size(); ++i)
            if (seen[i] != (reported ? 1 : 0) ||
                (reported && std::memcmp(&at_report[i], &got[i], sizeof(float)) != 0))
                ++wrong;
        return wrong;
    }

private:
    const float* out;
    mutable std::mutex lock;
    mutable std::vector<int> seen;
    mutable std::vector<float> at_report;
    mutable size_t outside = 0;
};

// One compute of a kernel whose weights are set on `input`, into an output
// that starts as NaN, with a recorder of its tiles: the output, and in
// misreported the elements reported wrongly (TileRecorder::misreported, by
// whether the kernel says it reported).
template <class Kernel>
std::vector<float> computeRecorded(Kernel& kernel, const std::shared_ptr<TovraInstance>& instance,
                                   const ConvGeometry& g, const std::vector<float>& input, size_t& misreported) {
    Tensor in(g.in_shape(), input.data(), unsigned(input.size()), instance);
    Tensor out(g.out_shape(), instance);
    out.fill(std::numeric_limits<float>::quiet_NaN());
    TileRecorder tiles(out.data.get(), out.shape.len());
    kernel.set_output_tiles(&tiles);
    kernel.compute(out, in);
    std::vector<float> got(out.data.get(), out.data.get() + out.shape.len());
    misreported = tiles.misreported(got, kernel.reported_output_tiles());
    return got;
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
