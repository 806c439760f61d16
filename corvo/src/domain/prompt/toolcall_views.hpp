#pragma once
// Fitting the tool calls of a turn into a token budget: each call becomes a map of text fields
// (name, explanation, status, params, error, result). Newer calls win over older ones, and the
// results of all but the last three calls come only when everything else fits.

#include "domain/prompt/prompt_node.hpp"
#include "domain/prompt/render_input.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvo::prompt {

struct ToolCallView {
    std::string key;
    std::map<std::string, std::string> fields;
    std::uint64_t used_tokens = 0;
    std::chrono::steady_clock::time_point made_at{};
};

std::string_view toolcall_status_word(framework::tool::ToolcallStatus status);

// The views of the calls that keep at least one field, in input order.
std::vector<ToolCallView> render_toolcall_views(const TokenCounter& counter,
                                                const std::vector<ToolcallHistoryItem>& calls, std::int64_t budget,
                                                std::chrono::steady_clock::time_point now =
                                                    std::chrono::steady_clock::now());

}  // namespace corvo::prompt
