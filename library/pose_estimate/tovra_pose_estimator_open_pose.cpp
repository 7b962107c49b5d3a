// Part-affinity-field family (codes 10, 11 and 12).
#include "pose_estimate/tovra_pose_estimator_open_pose.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "pose_estimate/tovra_pose_estimator.h"
#include "util/exceptions.h"

namespace tovra {

// Prepares one axis of a resize: for each destination sample, four source indices and their
// Catmull-Rom weights. First and last samples of both sizes coincide. From 3 samples to 5 the
// scale is 0.5, so i = 1 lies at 0.5, with weights -0.0625, 0.5625, 0.5625, -0.0625 on indices 0,
// 0, 1, 2. The source needs at least one sample; resize_2D_features refuses an empty one
// beforehand.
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
        // The four weights sum to 1 for every t, so a constant plane stays constant. The outer two
        // are zero or negative, so results can overshoot the range of the source a little.
        param.weight[0] = (-t3 + 2.0f * t2 - t) * 0.5f;
        param.weight[1] = (3.0f * t3 - 5.0f * t2 + 2.0f) * 0.5f;
        param.weight[2] = (-3.0f * t3 + 4.0f * t2 + t) * 0.5f;
        param.weight[3] = (t3 - t2) * 0.5f;
        const int32_t base = static_cast<int32_t>(m);
        for (int k = 0; k < 4; ++k) {
            // Neighbours beyond an edge repeat the edge sample, which keeps the later reads inside
            // the plane.
            param.index[k] = std::clamp(base - 1 + k, int32_t{0}, last);
        }
    }
}

// The standard lets this be 0 when the number is unknown; run_plane_workers takes 0 as a request
// to do the work on the calling thread.
unsigned hardware_threads() {
    return std::thread::hardware_concurrency();
}

// Splits n planes into runs of n / threads rounded up and keeps the last run for the calling
// thread. With 19 planes and 8 threads a run is 3 planes: six threads take 18 of them and the
// caller takes the last. It returns or throws only after the started threads have ended, so worker
// may refer to locals of the caller.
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
        // Both vectors get their size before a thread starts: the threads hold pointers into
        // failures, which a later growth would move.
        started.reserve(threads);
        failures.resize(threads);
        for (; first + chunk < n; first += chunk) {
            std::exception_ptr* slot = &failures[started.size()];
            // The slot, first and chunk are copied because the loop changes them while the thread
            // runs. The exception is caught inside the thread, since one that escaped it would end
            // the process.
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
        // Reached when the caller's own run fails or a thread cannot be started. The threads must
        // be joined before the vector goes, as destroying a joinable std::thread terminates the
        // process.
        for (std::thread& t : started) {
            t.join();
        }
        throw;
    }
    for (std::thread& t : started) {
        t.join();
    }
    // The joins above make the slots readable here. When several runs failed, the one with the
    // lowest planes is reported.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// Resizes the z * w planes of a stack independently of each other, which is what lets them be
// shared out to threads. The destination must hold as many planes of width x height. Each axis is
// interpolated on its own, so the cost per value is four plus four samples and not sixteen.
template <bool Normalise>
void resize_2D_features(const _TOVRAShape& shape, const float* source, float* destination, unsigned width,
                        unsigned height, unsigned threads) {
    const unsigned n = shape.z * shape.w;
    const unsigned source_width = shape.x;
    const unsigned source_height = shape.y;
    // Nothing to write counts as success; an empty source is an error only when there is something
    // to produce from it.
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

    // The normalised form is for image values: 0 becomes -0.5, 128 becomes 0 and 255 about 0.496.
    // Both forms are settled at compile time.
    auto store = [](float v) { return Normalise ? v * (1.0f / 256.0f) - 0.5f : v; };
    // Rows first: four source rows blended into one, then the columns.
    auto rows_first = [&](unsigned first, unsigned count) {
        // The scratch row belongs to this call, so threads working on different planes share
        // nothing that they write.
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
                    out[l] = store(col.weight[0] * blend[col.index[0]] + col.weight[1] * blend[col.index[1]] +
                                   col.weight[2] * blend[col.index[2]] + col.weight[3] * blend[col.index[3]]);
                }
            }
        }
    };
    // Columns first, when the planes grow in height: every source row is
    // resized across once, and each destination row blends four of those
    // rows with contiguous, vectorisable loads.
    auto columns_first = [&](unsigned first, unsigned count) {
        // Holds one whole plane at source height and destination width and is reused from plane to
        // plane within the call.
        std::vector<float> buffer(static_cast<size_t>(source_height) * width);
        for (unsigned plane = first; plane < first + count; ++plane) {
            const float* src = source + plane * source_plane;
            float* dst = destination + plane * destination_plane;
            for (unsigned y = 0; y < source_height; ++y) {
                const float* in = src + static_cast<size_t>(y) * source_width;
                float* across = buffer.data() + static_cast<size_t>(y) * width;
                for (unsigned l = 0; l < width; ++l) {
                    const CUBIC_PARAM& col = columns[l];
                    across[l] = col.weight[0] * in[col.index[0]] + col.weight[1] * in[col.index[1]] +
                                col.weight[2] * in[col.index[2]] + col.weight[3] * in[col.index[3]];
                }
            }
            // The row indices now count rows of the buffer, which has the source's height, so the
            // clamping to the source's last row still holds.
            for (unsigned j = 0; j < height; ++j) {
                const CUBIC_PARAM& row = rows[j];
                const float* r0 = buffer.data() + static_cast<size_t>(row.index[0]) * width;
                const float* r1 = buffer.data() + static_cast<size_t>(row.index[1]) * width;
                const float* r2 = buffer.data() + static_cast<size_t>(row.index[2]) * width;
                const float* r3 = buffer.data() + static_cast<size_t>(row.index[3]) * width;
                const float w0 = row.weight[0], w1 = row.weight[1], w2 = row.weight[2], w3 = row.weight[3];
                float* out = dst + static_cast<size_t>(j) * width;
                for (unsigned l = 0; l < width; ++l) {
                    out[l] = store(w0 * r0[l] + w1 * r1[l] + w2 * r2[l] + w3 * r3[l]);
                }
            }
        }
    };
    // Both orders give the same result up to rounding; the choice saves work. Growing 46 rows to
    // 368, the columns-first form interpolates across 46 times a plane, where the other would do
    // so 368 times.
    const std::function<void(unsigned, unsigned)> worker =
        source_height < height ? std::function<void(unsigned, unsigned)>(columns_first)
                               : std::function<void(unsigned, unsigned)>(rows_first);
    // More threads than planes would have nothing to do. A count of 0 stays 0 and keeps the work
    // on this thread.
    run_plane_workers(n, std::min(n, threads), worker);
}

// The template's body is in this source file, so the two forms are instantiated here for other
// files to link against.
template void resize_2D_features<false>(const _TOVRAShape&, const float*, float*, unsigned, unsigned, unsigned);
template void resize_2D_features<true>(const _TOVRAShape&, const float*, float*, unsigned, unsigned, unsigned);

// Columns are the y field plane, the x field plane, the end part and the start part, in the
// network's numbering. The first row joins part 1 to part 2, neck to right shoulder by the slot
// table below, with its fields in planes 13 and 12. The row order matters: assemble_poses starts a
// person at the first row that has pairs and extends it in this order.
const int32_t openpose_body_part_pairs_data[kOpenPosePairRows][4] = {
    {13, 12, 2, 1},  {21, 20, 5, 1},  {15, 14, 3, 2},  {17, 16, 4, 3},  {23, 22, 6, 5},
    {25, 24, 7, 6},  {1, 0, 8, 1},    {3, 2, 9, 8},    {5, 4, 10, 9},   {7, 6, 11, 1},
    {9, 8, 12, 11},  {11, 10, 13, 12}, {29, 28, 0, 1}, {31, 30, 14, 0}, {35, 34, 16, 14},
    {33, 32, 15, 0}, {37, 36, 17, 15}, {19, 18, 16, 2}, {27, 26, 17, 5},
};

namespace {

constexpr int kSmoothRadius = 12;
// The window has 25 samples: its centre and 12 on either side.
constexpr int kSmoothTaps = 2 * kSmoothRadius + 1;

// Position p reflected about the edges without repeating the edge sample, as
// often as it takes; an extent of 1 is constant.
int32_t mirror(int64_t p, int64_t n) {
    // An extent of 1 would give a period of 0 and a division by zero below.
    if (n <= 1) {
        return 0;
    }
    // With n = 5 the positions repeat after 8. Position -2 becomes 6, lies past the end and folds
    // back to 2; position 6 gives 2 as well.
    const int64_t period = 2 * (n - 1);
    p %= period;
    // The remainder of a negative position is zero or negative in C++, so one period brings it
    // into range.
    if (p < 0) {
        p += period;
    }
    return static_cast<int32_t>(p < n ? p : period - p);
}

// The sliding window of an axis of n samples: the 25 mirrored positions of
// the window at 0, and the positions that enter and leave it when it moves to
// position i (i >= 1).
struct BoxWindow {
    std::vector<int32_t> first;
    // Entry 0 of enter and leave keeps its zero and is not used, as the window at 0 is summed in
    // full from first.
    std::vector<int32_t> enter;
    std::vector<int32_t> leave;
};

// On an axis of 100 samples the window at 0 covers -12 to 12, which mirrors to 12 down to 0 and up
// to 12 again. Moving it to position 1 brings in sample 13 and drops -12, which is sample 12.
BoxWindow box_window(unsigned n) {
    BoxWindow window;
    for (int k = 0; k < kSmoothTaps; ++k) {
        window.first.push_back(mirror(k - kSmoothRadius, n));
    }
    window.enter.resize(n);
    window.leave.resize(n);
    for (unsigned i = 1; i < n; ++i) {
        window.enter[i] = mirror(static_cast<int64_t>(i) + kSmoothRadius, n);
        window.leave[i] = mirror(static_cast<int64_t>(i) - kSmoothRadius - 1, n);
    }
    return window;
}

}  // namespace

// Running sums in double precision: the window moves by adding the sample
// that enters and subtracting the one that leaves, which is the 25-sample sum
// within float rounding at a fraction of the additions.
std::vector<float> smooth_heat_maps(const float* heat_maps, unsigned width, unsigned height) {
    // A 25 x 25 box mean made of two passes, across the rows and then down the columns. Neither
    // extent may be 0, since the first sample of a row is read and written without a check; the
    // run refuses empty sizes before it gets here.
    const size_t plane = static_cast<size_t>(width) * height;
    std::vector<float> smoothed(plane * kOpenPoseHeatMaps);
    std::vector<float> across(plane);
    std::vector<double> column_sums(width);
    // Positions depend on the extents alone, so they are worked out once and serve all maps.
    const BoxWindow columns = box_window(width);
    const BoxWindow rows = box_window(height);
    const double inverse = 1.0 / kSmoothTaps;
    for (int m = 0; m < kOpenPoseHeatMaps; ++m) {
        const float* src = heat_maps + m * plane;
        float* dst = smoothed.data() + m * plane;
        for (unsigned r = 0; r < height; ++r) {
            const float* row = src + static_cast<size_t>(r) * width;
            float* out = across.data() + static_cast<size_t>(r) * width;
            double sum = 0.0;
            for (int32_t c : columns.first) {
                sum += row[c];
            }
            out[0] = static_cast<float>(sum * inverse);
            for (unsigned c = 1; c < width; ++c) {
                // One addition and one subtraction per sample, whatever the window's size. Near an
                // edge a sample may enter or leave as the mirror image of another, which the
                // prepared positions already cover.
                sum += static_cast<double>(row[columns.enter[c]]) - row[columns.leave[c]];
                out[c] = static_cast<float>(sum * inverse);
            }
        }
        // The sums are kept from map to map, so without this reset a map would start from the last
        // window of the map before it.
        std::fill(column_sums.begin(), column_sums.end(), 0.0);
        for (int32_t r : rows.first) {
            const float* in = across.data() + static_cast<size_t>(r) * width;
            for (unsigned c = 0; c < width; ++c) {
                column_sums[c] += in[c];
            }
        }
        for (unsigned r = 0; r < height; ++r) {
            if (r > 0) {
                // The leaving row is subtracted as it was added, from the result of the first
                // pass. That is why across keeps the whole plane and the second pass writes to dst
                // instead of overwriting it.
                const float* in = across.data() + static_cast<size_t>(rows.enter[r]) * width;
                const float* gone = across.data() + static_cast<size_t>(rows.leave[r]) * width;
                for (unsigned c = 0; c < width; ++c) {
                    column_sums[c] += static_cast<double>(in[c]) - gone[c];
                }
            }
            float* out = dst + static_cast<size_t>(r) * width;
            for (unsigned c = 0; c < width; ++c) {
                out[c] = static_cast<float>(column_sums[c] * inverse);
            }
        }
    }
    return smoothed;
}

namespace {

// Pair scoring is quadratic in the peaks of a part: past the limit only the
// strongest stay (the earlier in scan order among equal scores), still in
// scan order.
void keep_strongest_peaks(std::vector<detected_body_part>& peaks) {
    if (peaks.size() <= kOpenPoseMaxPeaksPerPart) {
        return;
    }
    // Sorts indices and not peaks, so that the scan order can be restored afterwards. With a limit
    // of 2 and scores 0.5, 0.9, 0.5 the order becomes 1, 0, 2, is cut to 1, 0 and sorted back to
    // 0, 1.
    std::vector<size_t> order(peaks.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Stability is what makes the earlier of two equal scores survive the cut.
    std::stable_sort(order.begin(), order.end(),
                     [&peaks](size_t a, size_t b) { return peaks[a].score > peaks[b].score; });
    order.resize(kOpenPoseMaxPeaksPerPart);
    std::sort(order.begin(), order.end());
    std::vector<detected_body_part> kept;
    kept.reserve(order.size());
    for (size_t i : order) {
        kept.push_back(peaks[i]);
    }
    peaks.swap(kept);
}

}  // namespace

// Looks for local maxima in search but records the value of score at the same cell, so that a
// smoothed map can place the peaks while the raw one rates them. Both arguments may be the same
// maps. Only the first kOpenPoseBodyParts maps are searched.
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
                // A value equal to the threshold still counts as a candidate.
                if (v < heatmap_threshold) {
                    continue;
                }
                // A missing neighbour at the edge is the value itself.
                const float left = c > 0 ? map[at - 1] : v;
                const float right = c + 1 < width ? map[at + 1] : v;
                const float up = r > 0 ? map[at - width] : v;
                const float down = r + 1 < height ? map[at + width] : v;
                // Compares with the four direct neighbours; diagonals are not looked at. Equality
                // passes, so two adjacent cells that share the highest value both become peaks.
                if (v >= std::max(std::max(left, right), std::max(up, down))) {
                    parts[b].push_back(detected_body_part{0, static_cast<int32_t>(c), static_cast<int32_t>(r),
                                                          values[at]});
                }
            }
        }
        // Ids are given after the cut and run on across the parts. Pairing and assembly compare
        // bare ids without the part, so no two peaks may share one.
        keep_strongest_peaks(parts[b]);
        for (detected_body_part& part : parts[b]) {
            part.id = next_id++;
        }
    }
    return parts;
}

// Rates every start and end peak of a table row by how well the field between them points along
// their line, then picks pairs greedily, best first. List k of the result belongs to table row k,
// and rows without candidates keep an empty list.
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
        // Without samples there would be no mean to form, so a count of 0 or less yields no pairs.
        if (starts.empty() || ends.empty() || samples <= 0) {
            continue;
        }
        candidates.clear();
        for (const detected_body_part& a : starts) {
            for (const detected_body_part& b : ends) {
                // From (10, 10) to (13, 14) the differences are 3 and 4, the length 5 and the
                // direction (0.6, 0.8). Sample 5 of 10 has t = 0.5 and reads cell (12, 12) after
                // rounding.
                const int32_t dx = b.x - a.x;
                const int32_t dy = b.y - a.y;
                const float norm = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx +
                                                                static_cast<double>(dy) * dy));
                // Two peaks on one cell have no direction, and dividing by the length would fail.
                if (norm == 0.0f) {
                    continue;
                }
                const float ux = static_cast<float>(dx) / norm;
                const float uy = static_cast<float>(dy) / norm;
                // Counts down to rejection: with the default of 2, one sample below the threshold
                // is forgiven and the second rules the pair out.
                int32_t misses = config.paf_reject_count;
                float sum = 0.0f;
                for (int32_t i = 0; i < samples; ++i) {
                    const float t = static_cast<float>(i) / static_cast<float>(samples);
                    // The point lies between two peaks of the map, and t stays below 1, so the
                    // index is inside the plane and needs no clamping.
                    const size_t px = static_cast<size_t>(std::round(t * static_cast<float>(dx) + a.x));
                    const size_t py = static_cast<size_t>(std::round(t * static_cast<float>(dy) + a.y));
                    const size_t at = py * width + px;
                    // The dot product of field and direction: full strength when they agree,
                    // negative when the field points the other way.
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
                // On a map 100 cells high, a segment of 80 cells loses 0.375, so a mean of 0.9
                // becomes 0.525. Pairs left with nothing are dropped.
                if (score > 0.0f) {
                    candidates.push_back(body_part_pair{-1, k, a, b, score});
                }
            }
        }
        // Best first is what the greedy choice below needs, and assemble_poses later takes the
        // front of a list as its strongest pair. Equal scores keep the order in which the peaks
        // were tried.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const body_part_pair& l, const body_part_pair& r) { return l.score > r.score; });
        // Every chosen pair uses up one start and one end, so there cannot be more pairs than
        // peaks on the shorter side.
        const size_t limit = std::min(starts.size(), ends.size());
        std::vector<body_part_pair>& selected = pairs[k];
        for (const body_part_pair& candidate : candidates) {
            if (selected.size() >= limit) {
                break;
            }
            const bool taken = std::any_of(selected.begin(), selected.end(), [&](const body_part_pair& s) {
                // A peak serves at most one pair within a row. The same peak may still appear in
                // other rows, and those shared ids are what links the pairs into a body.
                return s.start.id == candidate.start.id || s.end.id == candidate.end.id;
            });
            if (!taken) {
                selected.push_back(candidate);
                // Chosen pairs are numbered across all rows, and assemble_poses finds them again
                // by this number.
                selected.back().id = next_id++;
            }
        }
    }
}

// Index is the network's part, value the keypoint slot of the public record: part 1 goes to slot
// 17, the neck. Slot 18 has no part and is filled with the derived body centre.
const int32_t openpose_output_slot_of_part[kOpenPoseBodyParts] = {0,  17, 6,  8,  10, 5, 7, 9, 12,
                                                                   14, 16, 11, 13, 15, 2, 1, 4, 3};

namespace {

// Output slots of the keypoints the body centre is derived from.
constexpr int kNeckSlot = 17;
constexpr int kRightHipSlot = 12;
constexpr int kLeftHipSlot = 11;
constexpr int kCentreSlot = 18;

// Stores map cells, not normalised positions; assemble_poses divides by the map size at the end.
// Until then the keypoints lie in the network's part order.
void place(_TOVRAPoseEstimatorObjectPose& person, int32_t part, const detected_body_part& candidate) {
    _TOVRAPoseEstimatorKeypoint& keypoint = person.keypoints[part];
    keypoint.x = static_cast<float>(candidate.x);
    keypoint.y = static_cast<float>(candidate.y);
    keypoint.z = 0.0f;
    keypoint.score = candidate.score;
    keypoint.derived = 0;
}

bool holds(const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Builds one person per pass from the pairs that are left and takes its pairs out of the lists, so
// pairs is used up on return. Each pass with a pair left removes at least one, which makes the
// loop end.
int assemble_poses(BodyPartPairLists& pairs, unsigned width, unsigned height,
                   const openpose_postprocessing_config& config, std::vector<_TOVRAPoseEstimatorObjectPose>& records) {
    std::vector<_TOVRAPoseEstimatorObjectPose> accepted;
    std::vector<int32_t> ids;
    std::vector<body_part_pair> taken;
    for (;;) {
        _TOVRAPoseEstimatorObjectPose person{};
        // Numbers count accepted persons, so a rejected one leaves no gap and object_id equals the
        // index of the record.
        person.object_id = static_cast<int32_t>(accepted.size());
        ids.clear();
        taken.clear();
        for (size_t k = 0; k < pairs.size(); ++k) {
            const std::vector<body_part_pair>& list = pairs[k];
            if (list.empty()) {
                continue;
            }
            const int32_t end_part = openpose_body_part_pairs_data[k][2];
            const int32_t start_part = openpose_body_part_pairs_data[k][3];
            // The first row with pairs starts the person with its strongest pair. A start peak of
            // 0.8, an end peak of 0.7 and a pair score of 0.9 open the sum at 2.4.
            if (person.point_count == 0) {
                const body_part_pair& c = list.front();
                place(person, start_part, c.start);
                place(person, end_part, c.end);
                person.point_count += 2;
                person.score_sum += c.start.score + c.end.score + c.score;
                ids.push_back(c.start.id);
                ids.push_back(c.end.id);
                taken.push_back(c);
                continue;
            }
            // Takes at most one pair per row, the first that shares a peak with the person. The
            // table is walked once per pass, so a pair whose peaks are both still unknown at its
            // row is left for a later person.
            for (const body_part_pair& c : list) {
                if (holds(ids, c.start.id)) {
                    // The end slot is overwritten even when it holds this candidate already.
                    place(person, end_part, c.end);
                    // The first pair adds two points and every further one adds one, so
                    // point_count is the number of pairs plus one, also when a slot was written
                    // twice.
                    person.point_count += 1;
                    person.score_sum += c.end.score + c.score;
                    ids.push_back(c.end.id);
                    taken.push_back(c);
                    break;
                }
                // The pair is joined by its end, so it is the start that is new to the person.
                if (holds(ids, c.end.id)) {
                    place(person, start_part, c.start);
                    person.point_count += 1;
                    person.score_sum += c.start.score + c.score;
                    ids.push_back(c.start.id);
                    taken.push_back(c);
                    break;
                }
            }
        }
        // Nothing was taken only if every list was empty, as the first pair found is accepted
        // without condition.
        if (taken.empty()) {
            break;
        }
        // Removal waits until the walk is over, so that no list changes while it is read. taken
        // holds copies, which erasing from the lists does not disturb.
        for (const body_part_pair& c : taken) {
            std::vector<body_part_pair>& list = pairs[c.row];
            const auto found = std::find_if(list.begin(), list.end(),
                                            [&](const body_part_pair& p) { return p.id == c.id; });
            // Ids are unique, so a missing pair means that the lists no longer agree with what was
            // taken.
            if (found == list.end()) {
                throw Util::Exceptions::TovraInvalidState("Could not remove pair.");
            }
            list.erase(found);
        }
        // With the default of 4 a person needs at least five pairs as well as the score. The pairs
        // of a rejected person are gone already and do not feed another one.
        if (static_cast<int32_t>(taken.size()) > config.connection_threshold &&
            person.score_sum >= config.pose_threshold) {
            accepted.push_back(person);
        }
    }

    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);
    for (_TOVRAPoseEstimatorObjectPose& record : accepted) {
        // The reordering needs a copy, since target slots overlap parts not yet moved: part 1 goes
        // to slot 17 while part 17 still has to go to slot 3.
        _TOVRAPoseEstimatorKeypoint network_order[kOpenPoseBodyParts];
        for (int i = 0; i < kOpenPoseBodyParts; ++i) {
            network_order[i] = record.keypoints[i];
            network_order[i].x /= fw;
            network_order[i].y /= fh;
        }
        for (int i = 0; i < kOpenPoseBodyParts; ++i) {
            record.keypoints[openpose_output_slot_of_part[i]] = network_order[i];
        }
        // Missing keypoints enter the mean as zeros and make the score 0.
        const _TOVRAPoseEstimatorKeypoint& neck = record.keypoints[kNeckSlot];
        const _TOVRAPoseEstimatorKeypoint& right_hip = record.keypoints[kRightHipSlot];
        const _TOVRAPoseEstimatorKeypoint& left_hip = record.keypoints[kLeftHipSlot];
        _TOVRAPoseEstimatorKeypoint& centre = record.keypoints[kCentreSlot];
        // A neck at (0.5, 0.3) and hips at (0.45, 0.6) and (0.55, 0.6) put the centre at (0.5,
        // 0.5). The slots are those of the output order, so this has to follow the reordering.
        centre.x = (neck.x + right_hip.x + left_hip.x) / 3.0f;
        centre.y = (neck.y + right_hip.y + left_hip.y) / 3.0f;
        centre.z = 0.0f;
        centre.score = std::min(std::min(neck.score, right_hip.score), left_hip.score);
        centre.derived = 1;
    }
    // The caller's records are replaced only here, so an exception on the way leaves the earlier
    // ones intact.
    records = std::move(accepted);
    return 0;
}

namespace {

// Field and heat-map planes lie together in one block, fields first, so that they can be summed
// and averaged in one loop.
constexpr int kOpenPoseMapPlanes = kOpenPoseFieldPlanes + kOpenPoseHeatMaps;
constexpr float kOpenPoseScaleHeight = 368.0f;
constexpr float kOpenPoseScales[] = {0.5f, 1.0f, 1.5f, 2.0f};

// The element count of a shape: sizes beyond its dimension count are 1.
size_t element_count(const _TOVRAShape& shape) {
    // A shape of 46 x 46 x 19 with dim 3 counts 40204 elements, whatever its w holds.
    const unsigned sizes[4] = {shape.x, shape.y, shape.z, shape.w};
    size_t count = 1;
    for (unsigned d = 0; d < 4; ++d) {
        if (d < shape.dim) {
            count *= sizes[d];
        }
    }
    return count;
}

unsigned round_up_8(unsigned v) {
    // 361 becomes 368, while 368 and 0 stay as they are.
    return (v + 7u) / 8u * 8u;
}

// trunc(extent * scale) rounded up to a multiple of 8; -9 for sizes the
// shape cannot hold.
int scaled_extent(unsigned extent, float scale, unsigned& out) {
    const float v = static_cast<float>(extent) * scale;
    // The bound is the largest float below 2 to the 31st, so the cast and the rounding up both fit
    // an unsigned. The negated form refuses NaN as well.
    if (!(v >= 0.0f && v < 2147483520.0f)) {
        return -9;
    }
    // An image of 640 x 480 at the smallest scale has a factor of about 0.383: the width of 245.3
    // is cut to 245 and rounded up to 248.
    out = round_up_8(static_cast<unsigned>(v));
    return 0;
}

// Reads output `index` (in place, or copied on a -7 answer), checks it holds
// `planes` planes and resizes it into `destination` at width x height.
int resize_output(TOVRANetwork* net, unsigned index, const _TOVRAShape& shape, unsigned planes, float* destination,
                  unsigned width, unsigned height) {
    const size_t count = element_count(shape);
    float* data = nullptr;
    unsigned bytes = 0;
    std::vector<float> copy;
    // Reading in place saves a copy of the whole blob. The fallback holds its own copy until the
    // resize is done.
    int status = tovraRefOutputBlobBuffer(net, &data, &bytes, index);
    if (status == -7) {
        unsigned blob = 0;
        status = tovraGetBlobIndexByOutputIndex(net, &blob, index);
        if (status != 0) {
            return status;
        }
        if (count * sizeof(float) > UINT32_MAX) {
            return -9;
        }
        copy.resize(count);
        bytes = static_cast<unsigned>(count * sizeof(float));
        status = tovraGetBlobData(net, copy.data(), bytes, blob);
        data = copy.data();
    }
    if (status != 0) {
        return status;
    }
    // The resize trusts the shape for its reads, so the buffer has to be exactly as large as the
    // shape says. The caller has already checked the plane count against the shape.
    if (static_cast<size_t>(bytes) != count * sizeof(float) || data == nullptr) {
        return -9;
    }
    const _TOVRAShape stack{shape.x, shape.y, planes, 1, 4};
    resize_2D_features<false>(stack, data, destination, width, height);
    return 0;
}

}  // namespace

// Runs the network at one or four input sizes, brings the fields and heat maps of each run back to
// one working size, averages them, and passes them through peaks, pairs and persons. The working
// size is the image's own, or the network's input size for the fixed algorithm.
int tovraPoseEstimatorComputeOpenPose(TOVRAPoseEstimator* estimator, const void* image, unsigned stride,
                                      unsigned width, unsigned height, unsigned format) {
    check_pose_image(stride, width, format);
    TOVRANetwork* net = estimator->net;
    const unsigned algorithm = estimator->algorithm;
    const bool multi_scale = algorithm == TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_MULTI_SCALE;
    const bool fixed_input = algorithm == TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_FIXED_INPUT;
    // The fixed algorithm reads its two map outputs at other indices than the other two
    // algorithms, and in the opposite order.
    const unsigned field_output = fixed_input ? 3 : 0;
    const unsigned heat_output = fixed_input ? 2 : 1;

    unsigned work_width = width;
    unsigned work_height = height;
    int status = 0;
    if (fixed_input) {
        _TOVRAShape own{};
        status = tovraGetInputShape(net, &own, 1);
        if (status != 0) {
            return status;
        }
        if (own.w != 1 || own.z != 3) {
            return -9;
        }
        work_width = own.x;
        work_height = own.y;
    }
    // Checked before the division by work_height below; it covers an empty image as well as an
    // empty network input.
    if (work_width == 0 || work_height == 0) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid image size.");
    }

    // The image planes and one or two map blocks, counted in 64 bits: a size
    // that does not fit is refused before anything is allocated or written.
    const uint64_t plane = uint64_t(work_width) * work_height;
    // That is 60 planes for a single run and 117 for several, where a second block takes the maps
    // of the current scale.
    const uint64_t planes_per_pixel = 3 + uint64_t(kOpenPoseMapPlanes) * (multi_scale ? 2 : 1);
    // Dividing the limit instead of multiplying the size keeps the check itself from overflowing.
    if (plane > std::numeric_limits<size_t>::max() / sizeof(float) / planes_per_pixel) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid image size.");
    }
    const size_t block = plane * kOpenPoseMapPlanes;
    // One allocation holds three image planes, then the accumulated maps, then the scale block if
    // there is one; the pointers below cut it up in that order.
    std::vector<float> work(plane * planes_per_pixel);
    float* pixels = work.data();
    float* accumulated = pixels + plane * 3;
    // With a single scale both names mean the same block, and the adding loop for later scales is
    // not reached.
    float* scale_block = multi_scale ? accumulated + block : accumulated;

    // The pixels keep the range 0 to 255 here; the resize into the network's input normalises
    // them. The conversion runs once and its result serves every scale.
    status = tovraFormatConvert(pixels, work_width, work_height, TOVRA_NETWORK_IMAGE_FORMAT_BGR,
                                TOVRA_NETWORK_IMAGE_CHANNEL_FIRST, TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_INT8, image,
                                static_cast<int>(stride), width, height, format);
    if (status != 0) {
        return status;
    }

    const size_t scale_count = multi_scale ? sizeof(kOpenPoseScales) / sizeof(kOpenPoseScales[0]) : 1;
    std::vector<float> private_input;
    for (size_t j = 0; j < scale_count; ++j) {
        // The factor is relative to the image height, so inputs come out 184, 368, 552 and 736
        // rows high whatever the image, and the width follows in proportion.
        const float s = multi_scale ? kOpenPoseScales[j] * kOpenPoseScaleHeight / static_cast<float>(work_height)
                                    : 1.0f;
        _TOVRAShape input_shape{0, 0, 3, 1, 4};
        status = scaled_extent(work_width, s, input_shape.x);
        if (status == 0) {
            status = scaled_extent(work_height, s, input_shape.y);
        }
        if (status != 0) {
            return status;
        }
        // The shape is read back after it is set, and the sizes below go by what the network
        // reports. The map shapes are queried after this, so that they belong to the scale at
        // hand.
        if (!fixed_input) {
            status = tovraSetInputShape(net, &input_shape, 1);
            if (status == 0) {
                status = tovraGetInputShape(net, &input_shape, 1);
            }
            if (status != 0) {
                return status;
            }
            // The three image planes must fit the input.
            if (input_shape.z != 3 || input_shape.w != 1) {
                return -9;
            }
        }

        _TOVRAShape field_shape{};
        _TOVRAShape heat_shape{};
        unsigned blob = 0;
        status = tovraGetBlobIndexByOutputIndex(net, &blob, field_output);
        if (status == 0) {
            status = tovraGetBlobShape(net, &field_shape, blob, 1);
        }
        if (status == 0) {
            status = tovraGetBlobIndexByOutputIndex(net, &blob, heat_output);
        }
        if (status == 0) {
            status = tovraGetBlobShape(net, &heat_shape, blob, 1);
        }
        if (status != 0) {
            return status;
        }
        // Other plane counts would overrun the 57-plane block.
        if (static_cast<size_t>(field_shape.z) * field_shape.w != kOpenPoseFieldPlanes ||
            static_cast<size_t>(heat_shape.z) * heat_shape.w != kOpenPoseHeatMaps || field_shape.x == 0 ||
            field_shape.y == 0 || heat_shape.x == 0 || heat_shape.y == 0) {
            return -9;
        }

        const size_t input_count = element_count(input_shape);
        float* input = nullptr;
        unsigned input_bytes = 0;
        bool copied = false;
        status = tovraRefInputBlobBuffer(net, &input, &input_bytes, 0);
        // Without direct access the input is built in a private buffer, which lives outside the
        // loop so that later scales can reuse its storage.
        if (status == -7) {
            if (input_count * sizeof(float) > UINT32_MAX) {
                return -9;
            }
            private_input.assign(input_count, 0.0f);
            input = private_input.data();
            input_bytes = static_cast<unsigned>(input_count * sizeof(float));
            copied = true;
            status = 0;
        }
        if (status != 0) {
            return status;
        }
        // The resize writes input_shape.x x input_shape.y cells on three planes without a check of
        // its own, so the buffer must match that size exactly.
        if (static_cast<size_t>(input_bytes) != input_count * sizeof(float) || input == nullptr) {
            return -9;
        }
        const _TOVRAShape image_stack{work_width, work_height, 3, 1, 4};
        resize_2D_features<true>(image_stack, pixels, input, input_shape.x, input_shape.y);
        // A buffer filled in place needs no further step; the private copy has to be handed over
        // before tovraUpdate runs the network.
        if (copied) {
            status = tovraGetBlobIndexByInputIndex(net, &blob, 0);
            if (status == 0) {
                status = tovraSetInputBlobData(net, input, input_bytes, blob);
            }
            if (status != 0) {
                return status;
            }
        }
        status = tovraUpdate(net);
        if (status != 0) {
            return status;
        }

        // The first scale is written straight into the sum, so the block needs no clearing. Later
        // scales go to the second block and are added below, which works cell by cell because
        // every map is resized to the same working size.
        float* target = j == 0 ? accumulated : scale_block;
        status = resize_output(net, field_output, field_shape, kOpenPoseFieldPlanes, target, work_width,
                               work_height);
        if (status == 0) {
            status = resize_output(net, heat_output, heat_shape, kOpenPoseHeatMaps,
                                   target + plane * kOpenPoseFieldPlanes, work_width, work_height);
        }
        if (status != 0) {
            return status;
        }
        if (j > 0) {
            for (size_t i = 0; i < block; ++i) {
                accumulated[i] += scale_block[i];
            }
        }
    }
    if (multi_scale) {
        // The mean of the four runs keeps the maps on the scale of a single run, so the same
        // thresholds serve all algorithms.
        const float inverse = 1.0f / static_cast<float>(scale_count);
        for (size_t i = 0; i < block; ++i) {
            accumulated[i] *= inverse;
        }
    }

    const openpose_postprocessing_config& config = estimator->config;
    const float* fields = accumulated;
    const float* heat_maps = accumulated + plane * kOpenPoseFieldPlanes;
    BodyPartLists parts;
    // The fixed algorithm searches the raw maps. The others search a smoothed copy, where noise
    // makes fewer false peaks, but still take the scores from the raw maps.
    if (fixed_input) {
        parts = find_body_part_peaks(heat_maps, heat_maps, work_width, work_height, config.heatmap_threshold);
    } else {
        const std::vector<float> smoothed = smooth_heat_maps(heat_maps, work_width, work_height);
        parts = find_body_part_peaks(smoothed.data(), heat_maps, work_width, work_height, config.heatmap_threshold);
    }
    BodyPartPairLists pairs;
    // The pairing reads only x and y of this shape; the plane numbers come from the pair table.
    const _TOVRAShape map_shape{work_width, work_height, 1, 1, 2};
    create_body_parts_pairs(map_shape, fields, parts, pairs, config);
    return assemble_poses(pairs, work_width, work_height, config, estimator->poses);
}

}  // namespace tovra
