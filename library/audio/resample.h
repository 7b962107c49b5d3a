// Rational-ratio polyphase resampling with a cached 65-tap filter bank per
// reduced ratio.
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace tovra {
namespace audio {

// The constructor is private, so callers reach the tables through instance(). Each getter takes
// the destination rate before the source rate; both are plain ints, so a swapped pair still
// compiles.
class ResampleFilterTable {
public:
    static ResampleFilterTable& instance();

    const std::vector<std::vector<double>>& ref_coef(int dst_rate, int src_rate);
    const std::vector<int>& ref_diff(int dst_rate, int src_rate);
    const std::vector<int>& ref_kiro(int dst_rate, int src_rate);

private:
    ResampleFilterTable() = default;
    void init_filter(int dst_rate, int src_rate);
    unsigned detect_idx(int dst_rate, int src_rate);

    // Several ids may share one key here, while up_by_id holds a single int for each id.
    std::multimap<int, unsigned> ids_by_down;
    std::map<unsigned, int> up_by_id;
    // Adding other keys leaves a std::map entry where it is, so a reference into one stays valid
    // until that entry is erased.
    std::map<unsigned, std::vector<std::vector<double>>> coef_by_id;
    std::map<unsigned, std::vector<int>> diff_by_id;
    std::map<unsigned, std::vector<int>> kiro_by_id;
    unsigned table_counter = 0;
    std::mutex mutex_;
};

// ceil(src_sample_n * dst_rate / src_rate), exactly.
int get_resample_len(int dst_sample_rate, int src_sample_n, int src_sample_rate);

void resample(float* dst, const float* src, int dst_sample_rate, int dst_n, int src_sample_rate, int src_n);

}  // namespace audio
}  // namespace tovra
