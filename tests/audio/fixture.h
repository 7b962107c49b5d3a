// Reader of the reference files written by gen_fixtures.py.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovra_audio_test {

// Holds one group of named arrays, read completely by the constructor. The file is a 32-bit count
// followed by the records: a 32-bit name length, the name, a 64-bit element count and the doubles.
// Numbers are read as raw bytes, so the file must use the byte order of the machine running the
// tests.
class Fixture {
public:
    explicit Fixture(const std::string& group) {
        const std::string path = std::string(TOVRA_AUDIO_FIXTURES) + "/" + group + ".bin";
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("missing fixture " + path);
        }
        int32_t count = 0;
        in.read(reinterpret_cast<char*>(&count), sizeof(count));
        for (int32_t i = 0; i < count; ++i) {
            // The lengths start at zero because a read on a stream that has already failed leaves
            // them unchanged; such a record is then empty.
            int32_t len = 0;
            in.read(reinterpret_cast<char*>(&len), sizeof(len));
            std::string name(static_cast<size_t>(len), '\0');
            in.read(&name[0], len);
            int64_t n = 0;
            in.read(reinterpret_cast<char*>(&n), sizeof(n));
            std::vector<double> v(static_cast<size_t>(n));
            in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(double)));
            arrays_.emplace(std::move(name), std::move(v));
        }
        // A single check is enough after the loop, since a short read sets the fail state and it
        // persists through later reads.
        if (!in) {
            throw std::runtime_error("truncated fixture " + path);
        }
    }

    // The reference points into arrays_ and is valid only as long as the Fixture lives. An unknown
    // name throws, so a misspelt key cannot pass as an empty array.
    const std::vector<double>& at(const std::string& name) const {
        auto it = arrays_.find(name);
        if (it == arrays_.end()) {
            throw std::runtime_error("fixture array missing: " + name);
        }
        return it->second;
    }
    // Narrows the stored doubles to the single precision that the library takes as input.
    std::vector<float> floats(const std::string& name) const {
        const std::vector<double>& v = at(name);
        return std::vector<float>(v.begin(), v.end());
    }
    double scalar(const std::string& name) const { return at(name).at(0); }
    int integer(const std::string& name) const { return static_cast<int>(at(name).at(0)); }

private:
    std::map<std::string, std::vector<double>> arrays_;
};

inline double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Every element within rel * |expected| + abs_scale * max(1, |expected|_inf).
inline ::testing::AssertionResult near_all(const float* got, const std::vector<double>& expected, double rel,
                                           double abs_scale) {
    // A peak of 50 with abs_scale 1e-5 allows 5e-4; a peak of 0.2, or an empty array, falls back
    // to 1e-5.
    const double bound = abs_scale * std::max(1.0, max_abs(expected));
    // The length comes from expected alone, so got must point to at least that many floats.
    for (size_t i = 0; i < expected.size(); ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - expected[i]);
        // The condition is negated so that a NaN, for which the comparison is false, counts as a
        // failure.
        if (!(err <= rel * std::fabs(expected[i]) + bound)) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << got[i] << ", expected " << expected[i] << " (error " << err
                   << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tovra_audio_test
