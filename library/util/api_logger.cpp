/*
 * Collects log lines under a mutex until buildSummary joins them into one text and empties the
 * list. API call records enter the same way, through addLog with an "API:" prefix, while the
 * latest call is also kept unprefixed.
 */
#include "util/api_logger.h"

#include <sstream>

namespace tovra {

SummaryLogger::SummaryLogger() = default;

SummaryLogger::~SummaryLogger() = default;

std::shared_ptr<SummaryLogger> SummaryLogger::instance() {
    static const std::shared_ptr<SummaryLogger> logger = std::make_shared<SummaryLogger>();
    return logger;
}

void SummaryLogger::addLog(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

size_t SummaryLogger::countLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::string SummaryLogger::buildSummary(const std::string& header, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing logged, even the header is dropped, so an empty result means no lines.
    if (lines_.empty()) {
        return std::string();
    }
    std::ostringstream out;
    // No newline follows the header; the caller supplies one if wanted.
    out << header;
    for (const auto& line : lines_) {
        out << prefix << line << std::endl;
    }
    // Clearing under the same lock keeps a concurrent addLog line from being lost between copy and
    // clear.
    lines_.clear();
    return out.str();
}

APILogger::APILogger() = default;

APILogger::~APILogger() = default;

void APILogger::resetCurrentCallInfo() { currentCallInfo.clear(); }

void APILogger::setCallInfo(const std::string& name, const std::string& arguments) {
    // Name "f" with arguments "1, 2" gives "f(1, 2)", logged as "API:f(1, 2)".
    currentCallInfo = name + "(" + arguments + ")";
    addLog("API:" + currentCallInfo);
}

void APILogger::setCallInfo(const std::string& name) {
    currentCallInfo = name;
    addLog("API:" + name);
}

}  // namespace tovra
