// A network on the BLAS environment computes on no more threads than it was
// given: threads of the process are sampled through /proc/self/task while the
// network runs a large product, in a process of its own, so that no thread of
// another test is counted.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/tovra.h"

namespace {

const std::string kModels = TOVRA_PRODUCT_MODELS;

// Processor time of every thread of the process, in clock ticks, by thread id.
std::map<long, long> threadTimes() {
    std::map<long, long> times;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return times;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The name in brackets may hold spaces; the fields after it are
        // state (3), ..., utime (14) and stime (15).
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        times[std::atol(entry->d_name)] = utime + stime;
    }
    closedir(dir);
    return times;
}

long ownThreadId() {
    std::ifstream in("/proc/thread-self/stat");
    long id = 0;
    in >> id;
    return id;
}

// Runs the large product on a network of the given threads on the BLAS
// environment for about a second, sampling the threads' processor time before
// and after, and exits with 0 when at most that many threads took a share of
// it.
[[noreturn]] void runAndCountComputingThreads(int threads) {
    TOVRANetwork* net = nullptr;
    if (tovraCreate(&net, 1, threads) != 0) {
        std::fprintf(stderr, "tovraCreate failed\n");
        std::exit(2);
    }
    _TOVRAEnvironment* env = nullptr;
    if (tovraGetSelectedEnvironment(net, &env, 2) != 0 || std::string(env->name) != "CPU-IntelMKL") {
        std::fprintf(stderr, "not on the BLAS environment\n");
        std::exit(2);
    }
    if (tovraOpenWeightFileA(net, (kModels + "/large_matmul.onnx").c_str()) != 0) {
        std::fprintf(stderr, "open failed: %s\n", tovraGetErrorDetail(net));
        std::exit(2);
    }
    std::vector<float> x(512 * 1024, 0.5f), y(512 * 1024);
    auto predict = [&] {
        if (tovraPredict(net, y.data(), unsigned(y.size() * 4), x.data(), unsigned(x.size() * 4)) != 0) {
            std::fprintf(stderr, "predict failed: %s\n", tovraGetErrorDetail(net));
            std::exit(2);
        }
    };
    predict();  // whatever starts on the first product has started

    std::atomic<long> sampler{0};
    std::map<long, long> before, after;
    std::atomic<bool> sampled{false}, done{false};
    std::thread watch([&] {
        sampler = ownThreadId();
        before = threadTimes();
        sampled = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = threadTimes();
    });
    while (!sampled) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    do {
        predict();
    } while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    done = true;
    watch.join();
    tovraDestroy(net);

    // A thread computes when it took at least a tenth of what the busiest
    // thread took.
    long busiest = 0;
    std::map<long, long> used;
    for (const auto& [id, ticks] : after) {
        if (id == sampler) continue;
        const auto was = before.find(id);
        used[id] = ticks - (was == before.end() ? 0 : was->second);
        busiest = std::max(busiest, used[id]);
    }
    int computing = 0;
    for (const auto& [id, ticks] : used)
        if (busiest > 0 && ticks * 10 >= busiest) ++computing;
    std::fprintf(stderr, "computing threads: %d of %zu, busiest %ld ticks\n", computing, used.size(), busiest);
    std::exit(computing >= 1 && computing <= threads ? 0 : 1);
}

class BlasEnvironmentThreads : public ::testing::TestWithParam<int> {};

TEST_P(BlasEnvironmentThreads, ComputeOnNoMoreThreadsThanTheNetworkHas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAndCountComputingThreads(GetParam()), ::testing::ExitedWithCode(0), "computing threads: ");
}

INSTANTIATE_TEST_SUITE_P(Networks, BlasEnvironmentThreads, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_threads";
                         });

}  // namespace
