#pragma once
// Captures the library logger's lines for one test. Every capture hangs below one hub sink that
// joins the logger before main runs: changing the logger's own sink list while a background task
// of an earlier test logs would race with it (a freed sink called from the other thread).

#include "corvo/base/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::bridge_test {

inline spdlog::sinks::dist_sink_mt& capture_hub() {
    static const std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = [] {
        auto h = std::make_shared<spdlog::sinks::dist_sink_mt>();
        base::logger().sinks().push_back(h);
        return h;
    }();
    return *hub;
}
inline const bool capture_hub_installed = (capture_hub(), true);

// The formatted lines a capture has seen, each with its line end.
class CapturedLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        lines_.emplace_back(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class LogCapture {
public:
    // At `level` (the logger's level is restored afterwards); lines formatted "<level> <text>".
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) : LogCapture("%l %v", level) {}
    // Lines formatted by `pattern`; the logger's level is changed only when `level` is given.
    explicit LogCapture(const std::string& pattern, std::optional<spdlog::level::level_enum> level = std::nullopt)
        : sink_(std::make_shared<CapturedLines>()), old_level_(base::logger().level()), set_level_(level.has_value()) {
        sink_->set_pattern(pattern);
        capture_hub().add_sink(sink_);
        if (level) base::logger().set_level(*level);
    }
    ~LogCapture() {
        capture_hub().remove_sink(sink_);
        if (set_level_) base::logger().set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    // Every line so far, each ended by its line end.
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    bool contains(std::string_view part) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // How often `part` occurs in the text.
    std::size_t count(std::string_view part) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }
    std::string joined() const {
        std::string out;
        for (auto& l : lines()) out += l + "\n";
        return out;
    }

private:
    std::shared_ptr<CapturedLines> sink_;
    spdlog::level::level_enum old_level_;
    bool set_level_;
};

}  // namespace corvo::bridge_test
