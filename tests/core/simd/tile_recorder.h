// An output-tile callback for the kernel tests: counts the reports of each
// output element and keeps its value at its report.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/simd/output_tiles.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

class TileRecorder : public OutputTiles {
public:
    TileRecorder(const float* out, size_t len) : out(out), seen(len, 0), at_report(len) {}

    void tile(size_t first, size_t rows, size_t cols, size_t stride) const override {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) {
                const size_t i = first + r * stride + c;
                if (i >= seen.size()) {
                    ++outside;
                    continue;
                }
                ++seen[i];
                at_report[i] = out[i];
            }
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

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
