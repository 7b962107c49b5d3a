// The caches are shared by every thread; results must not depend on who built
// a table or on what runs beside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "tovra_audio.h"

namespace {

// The kind picks the export: 0 FFT, 1 spectrogram, 2 mel spectrogram, otherwise resampling. The
// other options are derived from n, so equal jobs make equal calls.
struct Job {
    int kind;
    int n;
};

// Builds its input and output locally, so concurrent runs share nothing but the library's own
// state.
std::vector<float> run(const Job& job) {
    std::vector<float> x(8192);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.013f * i * (1 + job.n % 7)) + 0.1f * std::cos(1.7f * i);
    std::vector<float> out;
    int status = 0;
    switch (job.kind) {
        case 0:
            out.resize(2 * job.n);
            status = tovraAudioFFT(out.data(), x.data(), job.n);
            break;
        case 1: {
            const int fft_n = job.n, hop = fft_n / 3 + 1;
            int frames = 0;
            tovraAudioGetFrameLen(&frames, 4000, fft_n, hop, 1);
            out.resize(2 * (fft_n / 2 + 1) * frames);
            status = tovraAudioGetSpectrogram(out.data(), x.data(), 4000, fft_n, hop, fft_n, 1 + job.n % 2, frames, 1,
                                              2.0f, 0);
            break;
        }
        case 2: {
            const int fft_n = job.n, hop = 160;
            int frames = 0;
            tovraAudioGetFrameLen(&frames, 4000, fft_n, hop, 1);
            out.resize(40 * frames);
            status = tovraAudioGetMelSpectrogram(out.data(), x.data(), 4000, 16000, fft_n, hop, fft_n, 1, frames, 1,
                                                 2.0f, 0, 0.0f, 8000.0f, 40, job.n % 2, 0);
            break;
        }
        default: {
            const int rates[] = {8000, 11025, 16000, 22050, 44100, 48000};
            // Picks two rates from n: 96 gives 96 % 6 = 0, so 8000, and 16 % 6 = 4, so 44100.
            const int dst = rates[job.n % 6], src = rates[(job.n / 6) % 6];
            int len = 0;
            tovraAudioGetResampleLen(&len, dst, 2000, src);
            out.resize(len);
            status = tovraAudioResample(out.data(), x.data(), dst, len, src, 2000);
            break;
        }
    }
    // Turns a failure into a single float, so one that happens in just one of the two runs shows
    // up as a difference.
    if (status != 0) out.assign(1, float(status));
    return out;
}

TEST(AudioConcurrency, ThreadsGiveTheSerialResults) {
    std::vector<Job> jobs;
    const int sizes[] = {96, 128, 200, 256, 300, 384, 400, 441, 512, 600};
    for (int round = 0; round < 2; ++round) {
        for (int s : sizes) {
            jobs.push_back({0, s + round});
            jobs.push_back({1, s});
            jobs.push_back({2, s});
            jobs.push_back({3, s + round * 5});
        }
    }
    // Threads first, so they race on building the tables.
    const int threads = 8;
    // Sized before the threads start. Each thread writes its own elements and the vector does not
    // move, so no lock is needed.
    std::vector<std::vector<float>> parallel(jobs.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while threads start.
        pool.emplace_back([&, t] {
            // Thread 0 takes jobs 0, 8, 16 and so on. With four kinds in rotation, threads 0 and 4
            // both run FFTs and meet in the same tables.
            for (size_t j = t; j < jobs.size(); j += threads) parallel[j] = run(jobs[j]);
        });
    }
    for (std::thread& th : pool) th.join();
    for (size_t j = 0; j < jobs.size(); ++j) {
        const std::vector<float> serial = run(jobs[j]);
        ASSERT_EQ(parallel[j].size(), serial.size()) << j;
        // Compares bits, with no tolerance: even a last-digit difference fails.
        EXPECT_EQ(0, std::memcmp(parallel[j].data(), serial.data(), serial.size() * sizeof(float))) << j;
    }
}

}  // namespace
