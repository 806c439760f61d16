#pragma once
// The inserted and deleted line counts of one file change: a deletion is counted here, any other
// change by the IDE. Never fails: what cannot be counted counts 0.

#include "domain/records/chat/agent_context.hpp"
#include "framework/tool/toolcall_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace corvo::toolcall {

// Lines ended by a line feed, and a last piece without one when it is not empty.
std::uint64_t count_file_lines(std::string_view text);

boost::asio::awaitable<void> get_file_diff_count(framework::tool::FileToolcallDataChange& change,
                                                 chat::AgentContext context);

}  // namespace corvo::toolcall
