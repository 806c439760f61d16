/*
 * Lets a test lay out a model's raw output by hand, one event at a time: text events come from one
 * builder, while tool-call pieces are built singly and then wrapped together in an event.
 */
#pragma once
// Running coroutines in the tests, and small builders of raw model events.

#include "domain/records/adapter/llm_stream_event.hpp"

#include "corvo/base/runtime.hpp"
#include "../../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace corvo::v3_llm_test {

using corvo::test_support::run;

// Leaving out the second argument keeps reasoning_content unset, which is not the same as passing
// an empty string.
inline adapter::OutputEvent text_output(std::string text, std::optional<std::string> reasoning = std::nullopt) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    e.reasoning_content = std::move(reasoning);
    return e;
}

inline adapter::OutputEventToolCall delta(std::uint64_t index, std::string id, std::string name, std::string arguments,
                                          std::string type = "function") {
    adapter::OutputEventToolCall d;
    d.index = index;
    d.id = std::move(id);
    d.type = std::move(type);
    d.function_call.name = std::move(name);
    d.function_call.arguments = std::move(arguments);
    return d;
}

// Several pieces may share one event; response is left as constructed.
inline adapter::OutputEvent call_output(std::vector<adapter::OutputEventToolCall> deltas) {
    adapter::OutputEvent e;
    e.tool_calls = std::move(deltas);
    return e;
}

}  // namespace corvo::v3_llm_test
