#pragma once
// A tool call's streamed arguments for tests: the given snapshots of one call, in order, then the
// end of the stream.

#include "framework/tool/tool.hpp"

#include <boost/json/value.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace corvo::testing {

class ScriptedArguments final : public framework::tool::ArgumentStream {
public:
    ScriptedArguments(std::string tool_name, std::vector<boost::json::value> values) {
        for (auto& v : values) items_.push_back(framework::tool::ArgumentSnapshot{"call-1", tool_name, std::move(v)});
    }
    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        if (items_.empty()) co_return std::nullopt;
        framework::tool::ArgumentSnapshot item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<framework::tool::ArgumentSnapshot> items_;
};

}  // namespace corvo::testing
