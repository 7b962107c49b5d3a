#include "util/tarvik_logger.h"

#include <fmt/chrono.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include <boost/xpressive/xpressive_dynamic.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tarvik {

namespace {

struct LevelInfo {
    const char* name;  // as accepted in TOVRA_LOG_LEVEL
    const char* label;
    uint32_t color;
};

constexpr LevelInfo kLevels[] = {
    {"ERROR", " ERR", 0xC3443D}, {"ALERT", "ALRT", 0xFABA76},    {"INFO", "INFO", 0x85D6B2},
    {"CRITICAL", "CRIT", 0xC3443D}, {"WARN", "WARN", 0xFADE9B}, {"DEBUG", " DBG", 0x3F9EBD},
    {nullptr, "TRCE", 0x778899},
};
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

const LevelInfo* levelInfo(int level) { return level >= 0 && level < kLevelCount ? &kLevels[level] : nullptr; }

}  // namespace

std::string log_t::get_level_str() const {
    const LevelInfo* info = levelInfo(level);
    return info ? info->label : "----";
}

namespace builtin {

bool valve(const log_t&) { return true; }

std::string formatter(const log_t& r) {
    return fmt::format("[{:%T}] [{}] [{:>24}: {:<4}({:>24})] | {}", r.time, r.get_level_str(),
                       r.file ? r.file : "", r.line, r.function ? r.function : "", r.message);
}

void print_sink::output(const log_t& record) { fmt::print("{}\n", formatter(record)); }

void color_print_sink::output(const log_t& record) {
    const LevelInfo* info = levelInfo(record.level);
    const auto color = static_cast<fmt::rgb>(info ? info->color : 0xFFFFFF);
    fmt::print(fmt::fg(color), "{}", formatter(record) + "\n");
}

}  // namespace builtin

sink::~sink() = default;

logger::logger() = default;

logger::~logger() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    flush_no_lock();
}

void logger::connect_sink(std::shared_ptr<sink> s) {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks_.push_back(std::move(s));
}

void logger::flush_no_lock() {
    for (const auto& s : sinks_) {
        for (const auto& record : records_) {
            if (s->valve(record)) {
                s->output(record);
            }
        }
    }
    records_.clear();
}

}  // namespace tarvik

namespace tovra {

namespace {

int thresholdFromEnvironment() {
    const char* text = std::getenv("TOVRA_LOG_LEVEL");
    if (text != nullptr) {
        for (int level = 0; level < tarvik::kLevelCount; ++level) {
            const char* name = tarvik::kLevels[level].name;
            if (name != nullptr && std::strcmp(text, name) == 0) {
                return level;
            }
        }
    }
    return 6;
}

}  // namespace

tovra_dbg_sink::tovra_dbg_sink() {
    namespace xp = boost::xpressive;
    const int threshold = thresholdFromEnvironment();
    std::optional<xp::sregex> filter;
    bool rejectAll = false;
    if (const char* text = std::getenv("TOVRA_LOG_FILTER")) {
        try {
            filter = xp::sregex::compile(std::string(text));
        } catch (const xp::regex_error&) {
            // Log sites sit in destructors: a bad pattern must not throw
            // there; it lets no record through instead.
            rejectAll = true;
        }
    }
    valve = [threshold, filter, rejectAll](const tarvik::log_t& record) {
        if (rejectAll || record.level > threshold) {
            return false;
        }
        return !filter || xp::regex_search(record.message, *filter);
    };
}

TarvikLogger& TarvikLogger::get() {
    static TarvikLogger instance;
    return instance;
}

TarvikLogger::TarvikLogger() : logger_(std::make_shared<tarvik::logger>()) {
    logger_->connect_sink(std::make_shared<tovra_dbg_sink>());
}

TarvikLogger::~TarvikLogger() = default;

}  // namespace tovra
