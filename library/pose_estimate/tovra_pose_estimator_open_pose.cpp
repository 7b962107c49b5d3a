// Part-affinity-field family (codes 10, 11 and 12).
#include "pose_estimate/tovra_pose_estimator_open_pose.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>

#include "pose_estimate/tovra_pose_estimator.h"
#include "util/exceptions.h"

namespace tovra {

void setup_cubic_interpolation_param(std::vector<CUBIC_PARAM>& params, unsigned destination_size,
                                     unsigned source_size) {
    params.assign(destination_size, CUBIC_PARAM{});
    if (destination_size == 0) {
        return;
    }
    // A one-value destination samples source index 0.
    const float scale = destination_size > 1
                            ? static_cast<float>(source_size - 1) / static_cast<float>(destination_size - 1)
                            : 0.0f;
    const int32_t last = static_cast<int32_t>(source_size) - 1;
    for (unsigned i = 0; i < destination_size; ++i) {
        const float p = static_cast<float>(i) * scale;
        const float m = std::floor(p);
        const float t = p - m;
        const float t2 = t * t;
        const float t3 = t2 * t;
        CUBIC_PARAM& param = params[i];
        param.weight[0] = (-t3 + 2.0f * t2 - t) * 0.5f;
        param.weight[1] = (3.0f * t3 - 5.0f * t2 + 2.0f) * 0.5f;
        param.weight[2] = (-3.0f * t3 + 4.0f * t2 + t) * 0.5f;
        param.weight[3] = (t3 - t2) * 0.5f;
        const int32_t base = static_cast<int32_t>(m);
        for (int k = 0; k < 4; ++k) {
            param.index[k] = std::clamp(base - 1 + k, int32_t{0}, last);
        }
    }
}

unsigned hardware_threads() {
    return std::thread::hardware_concurrency();
}

void run_plane_workers(unsigned n, unsigned threads, const std::function<void(unsigned, unsigned)>& worker) {
    if (threads == 0) {
        worker(0, n);
        return;
    }
    const unsigned chunk = (n + threads - 1) / threads;
    std::vector<std::thread> started;
    std::vector<std::exception_ptr> failures;
    unsigned first = 0;
    try {
        started.reserve(threads);
        failures.resize(threads);
        for (; first + chunk < n; first += chunk) {
            std::exception_ptr* slot = &failures[started.size()];
            started.emplace_back([&worker, slot, first, chunk] {
                try {
                    worker(first, chunk);
                } catch (...) {
                    *slot = std::current_exception();  // rethrown by the caller after the join
                }
            });
        }
        worker(first, n - first);
    } catch (...) {
        for (std::thread& t : started) {
            t.join();
        }
        throw;
    }
    for (std::thread& t : started) {
        t.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

template <bool Normalise>
void resize_2D_features(const _TOVRAShape& shape, const float* source, float* destination, unsigned width,
                        unsigned height, unsigned threads) {
    const unsigned n = shape.z * shape.w;
    const unsigned source_width = shape.x;
    const unsigned source_height = shape.y;
    if (n == 0 || width == 0 || height == 0) {
        return;
    }
    if (source_width == 0 || source_height == 0) {
        throw Util::Exceptions::TovraInvalidArgment("Empty source plane.");
    }
    std::vector<CUBIC_PARAM> columns;
    std::vector<CUBIC_PARAM> rows;
    setup_cubic_interpolation_param(columns, width, source_width);
    setup_cubic_interpolation_param(rows, height, source_height);
    const size_t source_plane = static_cast<size_t>(source_width) * source_height;
    const size_t destination_plane = static_cast<size_t>(width) * height;

    auto worker = [&](unsigned first, unsigned count) {
        std::vector<float> buffer(source_width);
        float* blend = buffer.data();
        for (unsigned plane = first; plane < first + count; ++plane) {
            const float* src = source + plane * source_plane;
            float* dst = destination + plane * destination_plane;
            for (unsigned j = 0; j < height; ++j) {
                const CUBIC_PARAM& row = rows[j];
                const float* r0 = src + static_cast<size_t>(row.index[0]) * source_width;
                const float* r1 = src + static_cast<size_t>(row.index[1]) * source_width;
                const float* r2 = src + static_cast<size_t>(row.index[2]) * source_width;
                const float* r3 = src + static_cast<size_t>(row.index[3]) * source_width;
                const float w0 = row.weight[0], w1 = row.weight[1], w2 = row.weight[2], w3 = row.weight[3];
                for (unsigned k = 0; k < source_width; ++k) {
                    blend[k] = w0 * r0[k] + w1 * r1[k] + w2 * r2[k] + w3 * r3[k];
                }
                float* out = dst + static_cast<size_t>(j) * width;
                for (unsigned l = 0; l < width; ++l) {
                    const CUBIC_PARAM& col = columns[l];
                    const float v = col.weight[0] * blend[col.index[0]] + col.weight[1] * blend[col.index[1]] +
                                    col.weight[2] * blend[col.index[2]] + col.weight[3] * blend[col.index[3]];
                    out[l] = Normalise ? v * (1.0f / 256.0f) - 0.5f : v;
                }
            }
        }
    };
    run_plane_workers(n, std::min(n, threads), worker);
}

template void resize_2D_features<false>(const _TOVRAShape&, const float*, float*, unsigned, unsigned, unsigned);
template void resize_2D_features<true>(const _TOVRAShape&, const float*, float*, unsigned, unsigned, unsigned);

int tovraPoseEstimatorComputeOpenPose(TOVRAPoseEstimator*, const void*, unsigned, unsigned, unsigned, unsigned) {
    throw Util::Exceptions::TovraUnimplemented("unimplemented");
}

}  // namespace tovra
