/*
 * Checks that log lines collect in order, come out as one report and are gone afterwards, also
 * with eight threads writing at once. Setting call info on the API logger both replaces its
 * current text and adds a line, while a reset clears only the text.
 */
#include "util/api_logger.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tovra::APILogger;
using tovra::SummaryLogger;

namespace {

TEST(SummaryLogger, BuildSummaryDrainsTheLines) {
    SummaryLogger log;
    EXPECT_EQ(log.buildSummary("H", "P"), "");
    log.addLog("a");
    log.addLog("b\nc");
    EXPECT_EQ(log.countLog(), 2u);
    // The prefix goes before each added entry, not each printed line, so the text after the inner
    // newline has none. An empty log drops the header too.
    EXPECT_EQ(log.buildSummary("==APILog==\n", " "), "==APILog==\n a\n b\nc\n");
    EXPECT_EQ(log.countLog(), 0u);
    EXPECT_EQ(log.buildSummary("H", "P"), "");
    EXPECT_EQ(SummaryLogger::instance(), SummaryLogger::instance());
}

TEST(APILogger, CallInfoTextsAndLines) {
    APILogger log;
    EXPECT_EQ(log.currentCallInfo, "");
    log.setCallInfo("N", "x:1");
    EXPECT_EQ(log.currentCallInfo, "N(x:1)");
    log.setCallInfo("N", "");
    EXPECT_EQ(log.currentCallInfo, "N()");
    log.setCallInfo("N");
    EXPECT_EQ(log.currentCallInfo, "N");
    log.resetCurrentCallInfo();
    EXPECT_EQ(log.currentCallInfo, "");
    EXPECT_EQ(log.countLog(), 3u);
    EXPECT_EQ(log.buildSummary("", ""), "API:N(x:1)\nAPI:N()\nAPI:N\n");
}

TEST(SummaryLogger, LinesFromManyThreadsAreKeptWhole) {
    SummaryLogger log;
    const int threads = 8, perThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i) log.addLog("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(log.countLog(), size_t(threads * perThread));
    std::istringstream report(log.buildSummary("", ""));
    std::set<std::string> lines;
    for (std::string line; std::getline(report, line);) lines.insert(line);
    // A set merges duplicates, so 4000 distinct lines mean that none was lost, repeated or mixed
    // with another.
    EXPECT_EQ(lines.size(), size_t(threads * perThread));
    EXPECT_EQ(lines.count("thread 7 line 499"), 1u);
}

}  // namespace
