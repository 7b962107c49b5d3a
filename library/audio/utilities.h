// Level, statistics and framing helpers behind the utility exports.
#pragma once

#include <vector>

namespace tovra {
namespace audio {

float power_to_db(float x, float ref);
// dst[i] = (src[i] - mean) / population deviation; a constant input gives zeros.
void standardize(float* dst, const float* src, int n);
void magphase_1d(std::vector<float>& mag, std::vector<float>& phase, std::vector<float>& row, float power,
                 bool complex_form);
void detect_nonsilent_pos(int* start, int* length, const float* src, int sample_n, int win_n, int hop_n,
                          float thr_db);

}  // namespace audio
}  // namespace tovra
