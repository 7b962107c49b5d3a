/*
 * Collects layer times per run and turns them into means and variances. A run is bracketed by
 * startInference and endInference: layer samples are stored at once, while the total and the sums
 * per type are stored only when the run ends.
 */
#include <algorithm>
#include <cmath>

#include "core/graph/graph.h"

namespace tovra {
namespace core {

void Graph::Profiler::startInference() {
    runningTotal = 0;
    runningTypeSums.clear();
}

void Graph::Profiler::endInference() {
    totalSamples.push_back(runningTotal);
    // A type that did not run adds no sample, so its mean covers only the runs it took part in.
    for (const auto& sum : runningTypeSums)
        typeSamples[sum.first].push_back(sum.second);
}

void Graph::Profiler::addLayerTime(const std::string& name, const std::string& type, int64_t microseconds) {
    layerSamples[name].push_back(microseconds);
    runningTypeSums[type] += microseconds;
    runningTotal += microseconds;
}

// Returns the rounded mean and population variance, or -1 for both without samples. The first
// sample is left out unless it is the only one, so k is at least 1. Example: 100, 10, 14 gives
// mean 12 and variance 296 / 2 - 144 = 4.
std::pair<int64_t, int64_t> Graph::Profiler::meanVar(const std::vector<int64_t>& samples) {
    if (samples.empty())
        return {-1, -1};
    const size_t first = samples.size() == 1 ? 0 : 1;
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < samples.size(); ++i) {
        s1 += double(samples[i]);
        s2 += double(samples[i]) * double(samples[i]);
    }
    const double k = double(samples.size() - first);
    const double mean = s1 / k;
    return {static_cast<int64_t>(std::llround(mean)), static_cast<int64_t>(std::llround(s2 / k - mean * mean))};
}

std::pair<int64_t, int64_t> Graph::Profiler::getLayerTimeMeanVar(const std::string& name) const {
    auto found = layerSamples.find(name);
    return found == layerSamples.end() ? std::pair<int64_t, int64_t>{-1, -1} : meanVar(found->second);
}

std::pair<int64_t, int64_t> Graph::Profiler::getTotalTimeMeanVar() const { return meanVar(totalSamples); }

std::list<std::pair<std::string, int64_t>> Graph::Profiler::getTotalTimePerOperatorMean() const {
    std::list<std::pair<std::string, int64_t>> means;
    for (const auto& type : typeSamples)
        means.emplace_back(type.first, meanVar(type.second).first);
    means.sort([](const auto& a, const auto& b) { return a.second > b.second; });  // stable
    return means;
}

}  // namespace core
}  // namespace tovra
