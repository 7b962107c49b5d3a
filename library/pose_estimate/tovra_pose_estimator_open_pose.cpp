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

const int32_t openpose_body_part_pairs_data[kOpenPosePairRows][4] = {
    {13, 12, 2, 1},  {21, 20, 5, 1},  {15, 14, 3, 2},  {17, 16, 4, 3},  {23, 22, 6, 5},
    {25, 24, 7, 6},  {1, 0, 8, 1},    {3, 2, 9, 8},    {5, 4, 10, 9},   {7, 6, 11, 1},
    {9, 8, 12, 11},  {11, 10, 13, 12}, {29, 28, 0, 1}, {31, 30, 14, 0}, {35, 34, 16, 14},
    {33, 32, 15, 0}, {37, 36, 17, 15}, {19, 18, 16, 2}, {27, 26, 17, 5},
};

namespace {

constexpr int kSmoothRadius = 12;
constexpr int kSmoothTaps = 2 * kSmoothRadius + 1;

// Position p reflected about the edges without repeating the edge sample, as
// often as it takes; an extent of 1 is constant.
int32_t mirror(int64_t p, int64_t n) {
    if (n <= 1) {
        return 0;
    }
    const int64_t period = 2 * (n - 1);
    p %= period;
    if (p < 0) {
        p += period;
    }
    return static_cast<int32_t>(p < n ? p : period - p);
}

// For every position of an axis of n samples, its 25 mirrored source positions.
std::vector<int32_t> box_taps(unsigned n) {
    std::vector<int32_t> taps(static_cast<size_t>(n) * kSmoothTaps);
    for (unsigned i = 0; i < n; ++i) {
        for (int k = 0; k < kSmoothTaps; ++k) {
            taps[i * kSmoothTaps + k] = mirror(static_cast<int64_t>(i) + k - kSmoothRadius, n);
        }
    }
    return taps;
}

}  // namespace

std::vector<float> smooth_heat_maps(const float* heat_maps, unsigned width, unsigned height) {
    const size_t plane = static_cast<size_t>(width) * height;
    std::vector<float> smoothed(plane * kOpenPoseHeatMaps);
    std::vector<float> across(plane);
    const std::vector<int32_t> column_taps = box_taps(width);
    const std::vector<int32_t> row_taps = box_taps(height);
    for (int m = 0; m < kOpenPoseHeatMaps; ++m) {
        const float* src = heat_maps + m * plane;
        float* dst = smoothed.data() + m * plane;
        for (unsigned r = 0; r < height; ++r) {
            const float* row = src + static_cast<size_t>(r) * width;
            float* out = across.data() + static_cast<size_t>(r) * width;
            for (unsigned c = 0; c < width; ++c) {
                const int32_t* taps = column_taps.data() + c * kSmoothTaps;
                float sum = 0.0f;
                for (int k = 0; k < kSmoothTaps; ++k) {
                    sum += row[taps[k]];
                }
                out[c] = sum / kSmoothTaps;
            }
        }
        for (unsigned r = 0; r < height; ++r) {
            const int32_t* taps = row_taps.data() + r * kSmoothTaps;
            float* out = dst + static_cast<size_t>(r) * width;
            for (unsigned c = 0; c < width; ++c) {
                out[c] = 0.0f;
            }
            for (int k = 0; k < kSmoothTaps; ++k) {
                const float* in = across.data() + static_cast<size_t>(taps[k]) * width;
                for (unsigned c = 0; c < width; ++c) {
                    out[c] += in[c];
                }
            }
            for (unsigned c = 0; c < width; ++c) {
                out[c] /= kSmoothTaps;
            }
        }
    }
    return smoothed;
}

BodyPartLists find_body_part_peaks(const float* search, const float* score, unsigned width, unsigned height,
                                   float heatmap_threshold) {
    BodyPartLists parts(kOpenPoseBodyParts);
    const size_t plane = static_cast<size_t>(width) * height;
    int32_t next_id = 0;
    for (int b = 0; b < kOpenPoseBodyParts; ++b) {
        const float* map = search + b * plane;
        const float* values = score + b * plane;
        for (unsigned r = 0; r < height; ++r) {
            for (unsigned c = 0; c < width; ++c) {
                const size_t at = static_cast<size_t>(r) * width + c;
                const float v = map[at];
                if (v < heatmap_threshold) {
                    continue;
                }
                // A missing neighbour at the edge is the value itself.
                const float left = c > 0 ? map[at - 1] : v;
                const float right = c + 1 < width ? map[at + 1] : v;
                const float up = r > 0 ? map[at - width] : v;
                const float down = r + 1 < height ? map[at + width] : v;
                if (v >= std::max(std::max(left, right), std::max(up, down))) {
                    parts[b].push_back(detected_body_part{next_id++, static_cast<int32_t>(c),
                                                          static_cast<int32_t>(r), values[at]});
                }
            }
        }
    }
    return parts;
}

void create_body_parts_pairs(const _TOVRAShape& shape, const float* fields, const BodyPartLists& parts,
                             BodyPartPairLists& pairs, const openpose_postprocessing_config& config) {
    const size_t width = shape.x;
    const size_t plane = width * shape.y;
    const float height = static_cast<float>(shape.y);
    const int32_t samples = config.paf_sample_count;
    pairs.assign(kOpenPosePairRows, {});
    int32_t next_id = 0;
    std::vector<body_part_pair> candidates;
    for (int k = 0; k < kOpenPosePairRows; ++k) {
        const int32_t* row = openpose_body_part_pairs_data[k];
        const float* field_y = fields + row[0] * plane;
        const float* field_x = fields + row[1] * plane;
        const std::vector<detected_body_part>& ends = parts[row[2]];
        const std::vector<detected_body_part>& starts = parts[row[3]];
        if (starts.empty() || ends.empty() || samples <= 0) {
            continue;
        }
        candidates.clear();
        for (const detected_body_part& a : starts) {
            for (const detected_body_part& b : ends) {
                const int32_t dx = b.x - a.x;
                const int32_t dy = b.y - a.y;
                const float norm = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx +
                                                                static_cast<double>(dy) * dy));
                if (norm == 0.0f) {
                    continue;
                }
                const float ux = static_cast<float>(dx) / norm;
                const float uy = static_cast<float>(dy) / norm;
                int32_t misses = config.paf_reject_count;
                float sum = 0.0f;
                for (int32_t i = 0; i < samples; ++i) {
                    const float t = static_cast<float>(i) / static_cast<float>(samples);
                    const size_t px = static_cast<size_t>(std::round(t * static_cast<float>(dx) + a.x));
                    const size_t py = static_cast<size_t>(std::round(t * static_cast<float>(dy) + a.y));
                    const size_t at = py * width + px;
                    const float value = field_x[at] * ux + field_y[at] * uy;
                    if (value < config.paf_threshold) {
                        --misses;
                    }
                    sum += value;
                }
                if (misses <= 0) {
                    continue;
                }
                // Segments longer than half the map height lose score.
                const float score = sum / static_cast<float>(samples) + std::min(0.0f, 0.5f * height / norm - 1.0f);
                if (score > 0.0f) {
                    candidates.push_back(body_part_pair{-1, k, a, b, score});
                }
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const body_part_pair& l, const body_part_pair& r) { return l.score > r.score; });
        const size_t limit = std::min(starts.size(), ends.size());
        std::vector<body_part_pair>& selected = pairs[k];
        for (const body_part_pair& candidate : candidates) {
            if (selected.size() >= limit) {
                break;
            }
            const bool taken = std::any_of(selected.begin(), selected.end(), [&](const body_part_pair& s) {
                return s.start.id == candidate.start.id || s.end.id == candidate.end.id;
            });
            if (!taken) {
                selected.push_back(candidate);
                selected.back().id = next_id++;
            }
        }
    }
}

int tovraPoseEstimatorComputeOpenPose(TOVRAPoseEstimator*, const void*, unsigned, unsigned, unsigned, unsigned) {
    throw Util::Exceptions::TovraUnimplemented("unimplemented");
}

}  // namespace tovra
