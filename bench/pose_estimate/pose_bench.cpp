// Post-processing of one 640 x 480 frame of the part-affinity-field family,
// without the network: the four-scale cubic resize of the 57 output planes,
// the 25 x 25 smoothing of the heat maps, peaks and limb scoring, person
// assembly and the whole chain. OpenCV's figures on the same planes come from
// reference_bench.py (run.sh runs both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pose_estimate/tovra_pose_estimator.h"
#include "pose_estimate/tovra_pose_estimator_open_pose.h"

namespace {

using namespace tovra;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
constexpr unsigned kPlanes = kOpenPoseFieldPlanes + kOpenPoseHeatMaps;
// 307200 pixels. Being size_t, it also makes the plane offsets built from it size_t; all 57 planes
// hold 17510400 floats.
constexpr size_t kPlane = static_cast<size_t>(kWidth) * kHeight;

// Network output sizes at the four scales (inputs 248 x 184 ... 984 x 736, stride 8).
struct Size {
    unsigned w, h;
};
// Width and height are the input sizes divided by the stride: 248 / 8 = 31 and 184 / 8 = 23, up to
// 984 / 8 = 123 and 736 / 8 = 92.
constexpr Size kScaleOutputs[4] = {{31, 23}, {62, 46}, {92, 69}, {123, 92}};

// A fixed seed gives the same planes on each run, so timings compare like with like.
std::vector<float> random_planes(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) {
        x = u(rng);
    }
    return v;
}

// 57 planes at 640 x 480 with `persons` bodies in a grid: Gaussian parts on
// the heat maps, unit fields along every limb.
std::vector<float> frame_maps(int persons) {
    std::vector<float> maps(kPlane * kPlanes, 0.0f);
    // Pixel offsets of the 18 body parts from the person's centre. The index is the part number
    // used by the heat maps and the limb table, so the order matters.
    const int offsets[18][2] = {{0, -40}, {0, -20}, {-15, -18}, {-20, 5},  {-22, 28}, {15, -18},
                                {20, 5},  {22, 28}, {-8, 30},   {-9, 60},  {-9, 90},  {8, 30},
                                {9, 60},  {9, 90},  {-5, -46},  {5, -46},  {-10, -43}, {10, -43}};
    const int columns = 8;
    for (int p = 0; p < persons; ++p) {
        // Eight persons per row, 75 pixels apart, with rows 170 apart. Person 23 stands in column
        // 7 of row 2, at 565, 410.
        const int cx = 40 + (p % columns) * 75;
        const int cy = 70 + (p / columns) * 170;
        int px[18], py[18];
        for (int b = 0; b < 18; ++b) {
            px[b] = cx + offsets[b][0];
            py[b] = cy + offsets[b][1];
            // The field planes come first in the block, and part b has its own heat map after
            // them.
            float* heat = maps.data() + (kOpenPoseFieldPlanes + b) * kPlane;
            for (int dy = -12; dy <= 12; ++dy) {
                for (int dx = -12; dx <= 12; ++dx) {
                    const int x = px[b] + dx, y = py[b] + dy;
                    if (x >= 0 && y >= 0 && x < static_cast<int>(kWidth) && y < static_cast<int>(kHeight)) {
                        // Peaks at 1 in the centre and falls to about 0.06 at 12 pixels, exp(-144
                        // / 50), so cutting the window there loses little.
                        heat[y * kWidth + x] += std::exp(-(dx * dx + dy * dy) / 50.0f);
                    }
                }
            }
        }
        // Each row names two field planes and the two parts of a limb. The vector points from part
        // row[3] to part row[2]; its x component goes to plane row[1] and its y component to plane
        // row[0].
        for (const auto& row : openpose_body_part_pairs_data) {
            const int a = row[3], b = row[2];
            const float dx = static_cast<float>(px[b] - px[a]), dy = static_cast<float>(py[b] - py[a]);
            // Used as a divisor below, so a limb must join two parts at different positions; the
            // 18 offsets are all distinct.
            const float n = std::sqrt(dx * dx + dy * dy);
            // 41 samples, both ends included: a 30-pixel limb is sampled every 0.75 pixels, so
            // neighbouring samples can round to the same pixel.
            for (int i = 0; i <= 40; ++i) {
                const int x = static_cast<int>(std::lround(px[a] + dx * i / 40.0f));
                const int y = static_cast<int>(std::lround(py[a] + dy * i / 40.0f));
                if (x >= 0 && y >= 0 && x < static_cast<int>(kWidth) && y < static_cast<int>(kHeight)) {
                    // Assigned rather than added, so a pixel hit twice by one limb still holds a
                    // unit vector. A limb pointing straight down stores 0 here and 1 in the other
                    // plane.
                    maps[row[1] * kPlane + y * kWidth + x] = dx / n;
                    maps[row[0] * kPlane + y * kWidth + x] = dy / n;
                }
            }
        }
    }
    return maps;
}

// Averages the four scales at frame size. Both buffers must hold all 57 planes of 640 x 480. The
// first scale goes straight into accumulated, so the caller need not clear it; each later one goes
// through scale_block and is added.
void resize_four_scales(const std::vector<std::vector<float>>& outputs, std::vector<float>& accumulated,
                        std::vector<float>& scale_block, unsigned threads) {
    for (int j = 0; j < 4; ++j) {
        const _TOVRAShape shape{kScaleOutputs[j].w, kScaleOutputs[j].h, kPlanes, 1, 4};
        float* target = j == 0 ? accumulated.data() : scale_block.data();
        resize_2D_features<false>(shape, outputs[j].data(), target, kWidth, kHeight, threads);
        if (j > 0) {
            for (size_t i = 0; i < accumulated.size(); ++i) {
                accumulated[i] += scale_block[i];
            }
        }
    }
    // One quarter for four scales: 0.2, 0.4, 0.6 and 0.8 sum to 2.0 and end as 0.5.
    for (float& v : accumulated) {
        v *= 0.25f;
    }
}

// One block of planes per scale, each with its own seed, from 31 * 23 * 57 = 40641 floats up to
// 123 * 92 * 57 = 645012.
std::vector<std::vector<float>> scale_outputs() {
    std::vector<std::vector<float>> outputs;
    for (int j = 0; j < 4; ++j) {
        outputs.push_back(random_planes(static_cast<size_t>(kScaleOutputs[j].w) * kScaleOutputs[j].h * kPlanes, j));
    }
    return outputs;
}

// The resize alone, 57 planes per scale, on 1 or 8 threads.
void BM_ResizeFourScales(benchmark::State& state) {
    const auto outputs = scale_outputs();
    std::vector<float> accumulated(kPlane * kPlanes), scale_block(kPlane * kPlanes);
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        for (int j = 0; j < 4; ++j) {
            const _TOVRAShape shape{kScaleOutputs[j].w, kScaleOutputs[j].h, kPlanes, 1, 4};
            // Each scale overwrites the same target, so the adding and averaging of
            // resize_four_scales is left out of this figure.
            resize_2D_features<false>(shape, outputs[j].data(), accumulated.data(), kWidth, kHeight, threads);
        }
        benchmark::ClobberMemory();
    }
    // Output pixels over all scales: 4 * 57 * 307200 = 70041600 per iteration.
    state.SetItemsProcessed(state.iterations() * 4 * kPlanes * kPlane);
}
// Wall time is reported because the calling thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_ResizeFourScales)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmoothHeatMaps(benchmark::State& state) {
    const std::vector<float> heat = random_planes(kPlane * kOpenPoseHeatMaps, 7);
    for (auto _ : state) {
        // The result is a new vector each time, so its allocation and release are part of the
        // figure.
        benchmark::DoNotOptimize(smooth_heat_maps(heat.data(), kWidth, kHeight));
    }
    state.SetItemsProcessed(state.iterations() * kOpenPoseHeatMaps * kPlane);
}
BENCHMARK(BM_SmoothHeatMaps)->Unit(benchmark::kMillisecond);

// Peaks and pair scoring on a frame of `persons` bodies.
void BM_PeaksAndLimbs(benchmark::State& state) {
    const std::vector<float> maps = frame_maps(static_cast<int>(state.range(0)));
    const float* heat = maps.data() + kOpenPoseFieldPlanes * kPlane;
    const openpose_postprocessing_config config;
    const _TOVRAShape shape{kWidth, kHeight, 1, 1, 2};
    size_t candidates = 0;
    for (auto _ : state) {
        // The heat maps are passed twice, where the whole chain passes the smoothed and the raw
        // maps, so no smoothing is measured here.
        const BodyPartLists parts = find_body_part_peaks(heat, heat, kWidth, kHeight, config.heatmap_threshold);
        // Made anew in each iteration, so pairs from the previous pass cannot pile up.
        BodyPartPairLists pairs;
        create_body_parts_pairs(shape, maps.data(), parts, pairs, config);
        // Reset per iteration, so the counter reports the candidates of one frame and not a sum
        // that grows with the iteration count.
        candidates = 0;
        for (const auto& list : parts) {
            candidates += list.size();
        }
        benchmark::DoNotOptimize(pairs.data());
    }
    state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_PeaksAndLimbs)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

// The whole chain of code 10 after the network: resize and average the four
// scales (8 threads), smooth, peaks, limbs and persons.
void BM_WholePostProcessing(benchmark::State& state) {
    const auto outputs = scale_outputs();
    // Twelve persons fill one row and half of the next. The lowest part is at 70 + 170 + 90 = 330,
    // so no body is cut off by the frame.
    const std::vector<float> frame = frame_maps(12);
    std::vector<float> accumulated(kPlane * kPlanes), scale_block(kPlane * kPlanes);
    const openpose_postprocessing_config config;
    const _TOVRAShape shape{kWidth, kHeight, 1, 1, 2};
    std::vector<_TOVRAPoseEstimatorObjectPose> records;
    for (auto _ : state) {
        resize_four_scales(outputs, accumulated, scale_block, 8);
        // The persons' maps replace the random ones so the later steps find bodies.
        std::copy(frame.begin(), frame.end(), accumulated.begin());
        // Points into accumulated after the frame has been copied in. That copy needs both buffers
        // to have the same size, and its time is part of the figure.
        const float* heat = accumulated.data() + kOpenPoseFieldPlanes * kPlane;
        const std::vector<float> smoothed = smooth_heat_maps(heat, kWidth, kHeight);
        // Takes the smoothed maps first and the raw ones second, so accumulated must stay
        // unchanged until this call is done.
        const BodyPartLists parts =
            find_body_part_peaks(smoothed.data(), heat, kWidth, kHeight, config.heatmap_threshold);
        BodyPartPairLists pairs;
        create_body_parts_pairs(shape, accumulated.data(), parts, pairs, config);
        assemble_poses(pairs, kWidth, kHeight, config, records);
    }
    // Read after the loop, so it shows the records left by the last iteration.
    state.counters["persons"] = static_cast<double>(records.size());
}
BENCHMARK(BM_WholePostProcessing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
