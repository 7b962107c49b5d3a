// Part-affinity-field family: the pieces of its pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "api/tovra.h"

namespace tovra {

// The recipe of one destination column (or row): weight i applies to source index i.
struct CUBIC_PARAM {
    float weight[4];
    int32_t index[4];
};

// One entry per destination index: corner-aligned Catmull-Rom weights with
// the source indices clamped to the plane.
void setup_cubic_interpolation_param(std::vector<CUBIC_PARAM>& params, unsigned destination_size,
                                     unsigned source_size);

// Runs worker(first, count) over n planes: threads for all chunks of
// ceil(n / threads) but the last, which the caller runs. Every started thread
// is joined; the first failure is then rethrown.
void run_plane_workers(unsigned n, unsigned threads, const std::function<void(unsigned, unsigned)>& worker);

// The machine's hardware thread count (0 when unknown).
unsigned hardware_threads();

// Resizes the stack of z * w planes of shape x by y to width x height. The
// normalising form stores v / 256 - 0.5, for 8-bit pixel values.
template <bool Normalise>
void resize_2D_features(const _TOVRAShape& shape, const float* source, float* destination, unsigned width,
                        unsigned height, unsigned threads = hardware_threads());

}  // namespace tovra
