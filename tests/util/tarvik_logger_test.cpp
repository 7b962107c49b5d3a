#include "util/tarvik_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

tarvik::log_t record(int level, const std::string& message) {
    tarvik::log_t r;
    r.level = level;
    r.message = message;
    r.time = std::chrono::system_clock::now();
    r.file = "graph.cpp";
    r.line = 42;
    r.function = "build";
    return r;
}

#ifdef _WIN32
// An empty value removes the variable on Windows.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// Sets (or unsets, with nullopt) a variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct ValveCase {
    std::optional<std::string> level, filter;
    int recordLevel;
    const char* message;
    bool passes;
};

TEST(DebugSink, LevelAndFilterComeFromTheEnvironment) {
    const std::nullopt_t unset = std::nullopt;
    const ValveCase cases[] = {
        {unset, unset, 6, "anything", true},
        {unset, unset, 7, "anything", false},
        {std::string("WARN"), unset, 4, "m", true},
        {std::string("WARN"), unset, 5, "m", false},
        {std::string("warn"), unset, 6, "m", true},  // names are case-sensitive: default 6
        {std::string("Warn"), unset, 6, "m", true},
        {std::string(""), unset, 6, "m", true},
        {std::string("INFO"), unset, 2, "m", true},
        {std::string("INFO"), unset, 3, "m", false},  // CRITICAL is 3: the test is numeric
        {std::string("ERROR"), unset, 0, "m", true},
        {std::string("ERROR"), unset, 1, "m", false},
        {std::string("DEBUG"), unset, 5, "m", true},
        {unset, std::string("conv"), 2, "fused conv1", true},
        {unset, std::string("conv"), 2, "pool", false},
        {unset, std::string("^pool$"), 2, "pool", true},
        {unset, std::string(""), 2, "anything", true},  // set but empty still filters, matching all
        {std::string("WARN"), std::string("conv"), 5, "conv", false},
        {unset, std::string("("), 0, "(", false},  // a pattern that does not compile lets nothing through
    };
    for (const auto& c : cases) {
        ScopedEnv level("TOVRA_LOG_LEVEL", c.level);
        ScopedEnv filter("TOVRA_LOG_FILTER", c.filter);
        tovra::tovra_dbg_sink sink;
        EXPECT_EQ(sink.valve(record(c.recordLevel, c.message)), c.passes)
            << "level=" << c.level.value_or("<unset>") << " filter=" << c.filter.value_or("<unset>")
            << " record " << c.recordLevel << " '" << c.message << "'";
    }
}

TEST(DebugSink, LevelLabels) {
    const char* labels[] = {" ERR", "ALRT", "INFO", "CRIT", "WARN", " DBG", "TRCE", "----"};
    for (int level = 0; level < 8; ++level) EXPECT_EQ(record(level, "").get_level_str(), labels[level]);
    EXPECT_EQ(record(-1, "").get_level_str(), "----");
}

TEST(DebugSink, PrintsTheLineWithBracesUnchanged) {
    tarvik::builtin::color_print_sink sink;
    testing::internal::CaptureStdout();
    sink.output(record(4, "shape {0} {}"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] [WARN] [               graph.cpp: 42  (                   build)] | shape {0} {}\n"),
              std::string::npos)
        << out;
    // Wrapped in a 24-bit foreground colour sequence.
    EXPECT_EQ(out.rfind("\x1b[38;2;250;222;155m", 0), 0u) << out;
}

TEST(TarvikLogger, OneInstanceForAllThreads) {
    std::vector<std::thread> threads;
    std::vector<tovra::TarvikLogger*> seen(8);
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &tovra::TarvikLogger::get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<tovra::TarvikLogger*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
