#pragma once
// The interface through which an agent loads and saves its conversation history, compacts it and
// keeps its summaries. What the implementation reads of the agent's run (`Run`) is a type of its
// own choosing.

#include "framework/agent/context.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::agent {

using core::HistoryError;

// One load or compaction call.
struct HistoryRequest {
    std::optional<std::uint64_t> token_limit;
    std::vector<std::string> texts;  // not read by the stores
    std::string agent_name;
    // The calling run: its id is the scope text, its session names the chat session.
    std::shared_ptr<RunContext> run_reference;
    // The names of the current turn's tools, in tool-box order: all a history provider reads of it.
    std::vector<std::string> tool_box;
    std::uint8_t scope_flag = 0;
    std::uint8_t scope_kind = 0;
};

// One save: two identifier texts the store passes on, the agent, the messages in order.
struct SaveRequest {
    std::string message_id;
    std::string agent_run_id;
    std::string agent_name;
    std::vector<Message> messages;
};

enum class CompactDecision : std::uint8_t { NoCompact, SyncCompact, AsyncCompact };

template <class T>
using HistoryResult = boost::asio::awaitable<std::expected<T, HistoryError>>;

template <class Run>
class HistoryProvider {
public:
    virtual ~HistoryProvider() = default;
    virtual HistoryResult<void> save_messages(SaveRequest request, Run run) = 0;
    virtual HistoryResult<std::vector<Message>> load_history(HistoryRequest request, Run run) = 0;
    virtual HistoryResult<std::vector<Message>> load_history_no_compact(HistoryRequest request, Run run) = 0;
    virtual HistoryResult<void> save_exception_message(std::string agent_name, core::AgentError error,
                                                       std::shared_ptr<RunContext> run_reference,
                                                       bool retry_pending, Run run) = 0;
    virtual HistoryResult<std::vector<Message>> render_compress_prompt(bool use_run_config, std::string instruction,
                                                                       HistoryRequest request, Run run) = 0;
    virtual HistoryResult<CompactDecision> check_compact_decision(HistoryRequest request, Run run) = 0;
    virtual HistoryResult<void> update_compact_token_usage(HistoryRequest request, std::uint64_t tokens,
                                                           Run run) = 0;
    // The first count is the summary's own size, the second the size of what it summarises.
    virtual HistoryResult<void> add_accumulated_summary(HistoryRequest request, std::string summary,
                                                        std::optional<std::uint64_t> summary_content_tokens,
                                                        std::optional<std::uint64_t> summarized_tokens,
                                                        Run run) = 0;
    // Returns once the compaction is started; it runs on in the background.
    virtual HistoryResult<void> start_async_compaction(HistoryRequest request, bool use_run_config,
                                                       Run run) = 0;
    virtual boost::asio::awaitable<void> cancel_async_compaction(std::string key) = 0;
    virtual boost::asio::awaitable<bool> has_async_compaction(std::string key) = 0;
};

}  // namespace corvo::framework::agent
