// In-memory text logs drained into one report: the process-wide summary log
// and the per-handle API call log.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tovra {

class SummaryLogger {
public:
    SummaryLogger();
    virtual ~SummaryLogger();

    static std::shared_ptr<SummaryLogger> instance();

    virtual void addLog(const std::string& line);
    virtual size_t countLog();
    // header, then prefix + line + "\n" per line; empty without lines.
    // Removes every line.
    virtual std::string buildSummary(const std::string& header, const std::string& prefix);

private:
    std::mutex mutex_;
    std::list<std::string> lines_;
};

class APILogger : public SummaryLogger {
public:
    APILogger();
    ~APILogger() override;

    virtual void resetCurrentCallInfo();
    // Current call becomes name(arguments); logs "API:" + that.
    virtual void setCallInfo(const std::string& name, const std::string& arguments);
    virtual void setCallInfo(const std::string& name);

    // Read by the error detail of the handle; not locked (one thread per handle).
    std::string currentCallInfo;
};

}  // namespace tovra
