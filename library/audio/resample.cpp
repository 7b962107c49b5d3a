/*
 * Converts sample rates with a 65-tap windowed-sinc filter split into phases. The rate pair is
 * reduced to up/down, and ResampleFilterTable builds and caches three tables per ratio:
 * coefficients by phase, the order of phases, and the input advance after each output. resample
 * fetches these and walks the zero-padded input, one dot product per output sample.
 */
#include "resample.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace tovra {
namespace audio {

namespace {

constexpr int kTaps = 65;
// Must stay (kTaps - 1) / 2, so that the padding centres the filter on the first and last input
// samples.
constexpr int kHalf = 32;
constexpr double kPi = 3.141592653589793;

int gcd(int a, int b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

struct Ratio {
    int up;
    int down;
};

// Equal ratios share one filter: 48000 over 44100 has divisor 300 and becomes 160/147. Rates must
// be nonzero.
Ratio reduce(int dst_rate, int src_rate) {
    const int g = gcd(dst_rate, src_rate);
    return {dst_rate / g, src_rate / g};
}

// Rounds up, in 64 bits because the product can pass the int range: 100 samples from 44100 to
// 16000 Hz give 36.3, so 37.
int64_t resample_len(int dst_rate, int src_n, int src_rate) {
    return (static_cast<int64_t>(src_n) * dst_rate + src_rate - 1) / src_rate;
}

}  // namespace

ResampleFilterTable& ResampleFilterTable::instance() {
    static ResampleFilterTable table;
    return table;
}

// Call with the lock held and after init_filter for the same ratio; a ratio not found yields 0.
// Several ratios can share a down factor, such as 1/3 and 2/3, hence the check on up.
unsigned ResampleFilterTable::detect_idx(int dst_rate, int src_rate) {
    const Ratio r = reduce(dst_rate, src_rate);
    auto range = ids_by_down.equal_range(r.down);
    for (auto it = range.first; it != range.second; ++it) {
        if (up_by_id[it->second] == r.up) {
            return it->second;
        }
    }
    return 0;
}

void ResampleFilterTable::init_filter(int dst_rate, int src_rate) {
    const Ratio ratio = reduce(dst_rate, src_rate);
    const int up = ratio.up;
    const int down = ratio.down;
    auto range = ids_by_down.equal_range(down);
    for (auto it = range.first; it != range.second; ++it) {
        if (up_by_id[it->second] == up) {
            return;
        }
    }
    // Built aside and recorded whole, so a failed build leaves nothing behind.
    std::vector<std::vector<double>> coef(static_cast<size_t>(up), std::vector<double>(kTaps));
    std::vector<int> diff(static_cast<size_t>(up));
    std::vector<int> kiro(static_cast<size_t>(up));
    // When the rate drops, the cutoff shrinks to up/down so that content above the new half rate
    // is attenuated before it can alias.
    const double cutoff = up > down ? 1.0 : static_cast<double>(up) / down;
    for (int p = 0; p < up; ++p) {
        // Phase offsets are spread evenly around zero, in input samples: up = 2 gives -0.25 and
        // 0.25.
        const double shift = (p - (up - 1) * 0.5) / up;
        for (int j = 0; j < kTaps; ++j) {
            const double x = (j - kHalf) + shift;
            // Blackman window; x stays within ±32.5, half the filter width.
            const double window = 0.42 + 0.5 * std::cos(2.0 * kPi * x / kTaps) + 0.08 * std::cos(4.0 * kPi * x / kTaps);
            // At x = 0 the quotient would be 0/0, so its limit, the cutoff, is used.
            const double sinc =
                std::fabs(x) <= 2.220446049250313e-16 ? cutoff : std::sin(cutoff * kPi * x) / (kPi * x);
            coef[p][j] = window * sinc;
        }
    }
    // Phase plus down factor can pass the int range for large coprime rates.
    kiro[0] = (up - 1) / 2;
    // Steps the phase by down modulo up and records the whole input samples passed. For 2/3 the
    // phases are 0, 1 and the advances 1, 2: two outputs consume three inputs.
    for (int i = 1; i < up; ++i) {
        const int64_t next = static_cast<int64_t>(kiro[i - 1]) + down;
        diff[i - 1] = static_cast<int>(next / up);
        kiro[i] = static_cast<int>(next % up);
    }
    // The last advance leads back to the first phase, so the cycle can repeat.
    diff[up - 1] = static_cast<int>((static_cast<int64_t>(kiro[up - 1]) + down) / up);

    const unsigned id = table_counter;
    coef_by_id.emplace(id, std::move(coef));
    diff_by_id.emplace(id, std::move(diff));
    kiro_by_id.emplace(id, std::move(kiro));
    up_by_id[id] = up;
    // Searches start from this map, so it is filled after the tables its id leads to.
    ids_by_down.emplace(down, id);
    ++table_counter;
}

// The reference outlives the lock, so a recorded filter must not be replaced or removed later.
const std::vector<std::vector<double>>& ResampleFilterTable::ref_coef(int dst_rate, int src_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_filter(dst_rate, src_rate);
    return coef_by_id.find(detect_idx(dst_rate, src_rate))->second;
}

// Builds the filter if needed, like its siblings, so the three can be called in any order.
const std::vector<int>& ResampleFilterTable::ref_diff(int dst_rate, int src_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_filter(dst_rate, src_rate);
    return diff_by_id.find(detect_idx(dst_rate, src_rate))->second;
}

const std::vector<int>& ResampleFilterTable::ref_kiro(int dst_rate, int src_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_filter(dst_rate, src_rate);
    return kiro_by_id.find(detect_idx(dst_rate, src_rate))->second;
}

int get_resample_len(int dst_sample_rate, int src_sample_n, int src_sample_rate) {
    return static_cast<int>(std::min<int64_t>(resample_len(dst_sample_rate, src_sample_n, src_sample_rate), INT_MAX));
}

void resample(float* dst, const float* src, int dst_sample_rate, int dst_n, int src_sample_rate, int src_n) {
    ResampleFilterTable& cache = ResampleFilterTable::instance();
    const std::vector<std::vector<double>>& coef = cache.ref_coef(dst_sample_rate, src_sample_rate);
    const std::vector<int>& diff = cache.ref_diff(dst_sample_rate, src_sample_rate);
    const std::vector<int>& kiro = cache.ref_kiro(dst_sample_rate, src_sample_rate);
    const size_t up = kiro.size();

    // 32 zeros before and after the signal.
    std::vector<float> buffer(static_cast<size_t>(src_n) + 2 * kHalf, 0.0f);
    std::copy(src, src + src_n, buffer.begin() + kHalf);

    const int64_t limit = std::min<int64_t>(dst_n, resample_len(dst_sample_rate, src_n, src_sample_rate));
    const int64_t end = static_cast<int64_t>(buffer.size());
    int64_t pos = 0;
    int64_t n = 0;
    size_t s = 0;
    // The window must fit whole: pos + 65 <= src_n + 64 means pos can reach src_n - 1, where the
    // filter is centred on the last input sample.
    while (n < limit && pos + kTaps <= end) {
        const double* r = coef[static_cast<size_t>(kiro[s])].data();
        const float* b = buffer.data() + pos;
        double acc = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            // Coefficients run backwards against the samples, which makes this a convolution.
            acc += static_cast<double>(b[k]) * r[kTaps - 1 - k];
        }
        dst[n++] = static_cast<float>(acc);
        pos += diff[s];
        if (++s == up) {
            s = 0;
        }
    }
    // Outputs beyond the resampled length are zeroed, so dst is filled up to dst_n.
    std::fill(dst + n, dst + dst_n, 0.0f);
}

}  // namespace audio
}  // namespace tovra
