#pragma once
// Captures the library logger's lines for one test.

#include "corvo/base/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace corvo::bridge_test {

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)), old_level_(base::logger().level()) {
        sink_->set_pattern("%l %v");
        base::logger().sinks().push_back(sink_);
        base::logger().set_level(level);
    }
    ~LogCapture() {
        auto& sinks = base::logger().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        base::logger().set_level(old_level_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    bool contains(const std::string& part) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::string joined() const {
        std::string out;
        for (auto& l : lines()) out += l + "\n";
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace corvo::bridge_test
