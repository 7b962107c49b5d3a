// The process-wide debug logger: a queue of records handed, on flush, to
// sinks that filter, format and print them. Its one sink prints coloured
// lines, filtered by TOVRA_LOG_LEVEL and TOVRA_LOG_FILTER.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

struct log_t {
    std::string message;
    int level = 6;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> time;
    const char* file = "";
    int line = 0;
    const char* function = "";

    // Four characters: " ERR", "ALRT", "INFO", "CRIT", "WARN", " DBG", "TRCE", else "----".
    std::string get_level_str() const;
};

namespace builtin {
bool valve(const log_t& record);
std::string formatter(const log_t& record);
}  // namespace builtin

class sink {
public:
    virtual void output(const log_t& record) = 0;
    virtual ~sink();

    std::function<bool(const log_t&)> valve = builtin::valve;
    std::function<std::string(const log_t&)> formatter = builtin::formatter;
};

namespace builtin {

class print_sink : public sink {
public:
    void output(const log_t& record) override;
};

class color_print_sink : public print_sink {
public:
    void output(const log_t& record) override;
};

}  // namespace builtin

class logger {
public:
    logger();
    ~logger();

    void connect_sink(std::shared_ptr<sink> s);
    // Hands every queued record to every sink, then drops them. The caller
    // holds the records mutex.
    void flush_no_lock();

private:
    std::list<log_t> records_;
    std::vector<std::shared_ptr<sink>> sinks_;
    std::mutex recordsMutex_;
    std::mutex sinksMutex_;
};

}  // namespace tarvik

namespace tovra {

// Level threshold and optional message pattern, read from the environment
// when the sink is made.
class tovra_dbg_sink : public tarvik::builtin::color_print_sink {
public:
    tovra_dbg_sink();
};

class TarvikLogger {
public:
    static TarvikLogger& get();

    TarvikLogger();
    ~TarvikLogger();

private:
    std::shared_ptr<tarvik::logger> logger_;
};

}  // namespace tovra
