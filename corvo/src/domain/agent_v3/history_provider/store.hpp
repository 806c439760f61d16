#pragma once
// The v3 agent's history provider. It keeps no history of its own: for every call it resolves the
// calling agent, specialises the agent's model provider for it, lists the chat session's messages,
// calls the history service and converts between its records and the agent's messages. It also
// drives compaction: the compaction prompt, the decision, summaries and the background compaction
// of a chat session.

#include "domain/agent_v3/history_provider/compaction_tasks.hpp"
#include "domain/agent_v3/history_provider/default_adapter.hpp"
#include "domain/agent_v3/history_provider/store_services.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/agent/history_provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3 {

using framework::agent::CompactDecision;
using framework::agent::HistoryError;
using framework::agent::HistoryRequest;
using framework::agent::SaveRequest;

// What the store reads of the calling agent's run.
struct HistoryRunContext {
    chat::AgentContext agent_context;  // the history service's context object
    chat::SharedChatContextEntity chat_context;
    std::shared_ptr<const model::CustomModel> run_config;  // the run's model configuration
    bool run_flag = false;                                 // handed on negated
    std::optional<AgentType> agent_type;                   // the agent type the run names, if any
    std::string user_message_id;                           // handed on by the background compaction
};

inline constexpr std::uint64_t default_history_token_budget = 28000;
inline constexpr std::string_view summary_continuation_text =
    "This session is being continued from a previous conversation that ran out of context. The conversation is "
    "summarized below:\n";
inline constexpr std::string_view session_reminder_template = "system_reminder_session_initialized";

// The summary configuration when the catalogue has none for the model.
model::CustomModel builtin_summary_model();

// The history read scope of a request's scope kind (0 to 4), flag and scope text.
std::optional<history_v2::HistoryReadScope> history_scope(std::uint8_t scope_kind, std::uint8_t scope_flag,
                                                          const std::string& scope_text);

// Whether the name's prefill is on for the load of scope kind `scope_kind`:
// VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME "true" or "false" decides, else the run's model setting
// (on unless set to false); always off for any scope kind but 0.
bool prefill_agent_name(std::uint8_t scope_kind, const model::CustomModel* run_config);

class HistoryStore final : public framework::agent::HistoryProvider<HistoryRunContext> {
public:
    explicit HistoryStore(HistoryStoreServices services);

    framework::agent::HistoryResult<void> save_messages(SaveRequest request, HistoryRunContext run) override;
    framework::agent::HistoryResult<std::vector<framework::Message>> load_history(HistoryRequest request,
                                                                                   HistoryRunContext run) override;
    framework::agent::HistoryResult<std::vector<framework::Message>> load_history_no_compact(
        HistoryRequest request, HistoryRunContext run) override;
    framework::agent::HistoryResult<void> save_exception_message(
        std::string agent_name, framework::core::AgentError error,
        std::shared_ptr<framework::agent::RunContext> run_reference, bool retry_pending,
        HistoryRunContext run) override;
    framework::agent::HistoryResult<std::vector<framework::Message>> render_compress_prompt(
        bool use_run_config, std::string instruction, HistoryRequest request, HistoryRunContext run) override;
    framework::agent::HistoryResult<CompactDecision> check_compact_decision(HistoryRequest request,
                                                                              HistoryRunContext run) override;
    framework::agent::HistoryResult<void> update_compact_token_usage(HistoryRequest request, std::uint64_t tokens,
                                                                       HistoryRunContext run) override;
    framework::agent::HistoryResult<void> add_accumulated_summary(
        HistoryRequest request, std::string summary, std::optional<std::uint64_t> summary_content_tokens,
        std::optional<std::uint64_t> summarized_tokens, HistoryRunContext run) override;
    framework::agent::HistoryResult<void> start_async_compaction(HistoryRequest request, bool use_run_config,
                                                                   HistoryRunContext run) override;
    // Stops the session's running compaction and forgets it; nothing for an unknown key.
    boost::asio::awaitable<void> cancel_async_compaction(std::string key) override;
    // Whether a compaction of the session is running.
    boost::asio::awaitable<bool> has_async_compaction(std::string key) override;

    // The reminders of a session's first turn, rendered again to go with a summary; nothing when
    // there is no template or it does not render.
    boost::asio::awaitable<std::optional<std::string>> load_session_initialized_system_reminders(
        HistoryRunContext run);

private:
    struct Resolved;
    // The agent's provider, the session's chat message ids and the scope of a request.
    boost::asio::awaitable<std::expected<Resolved, HistoryError>> preamble(
        std::string agent_name, std::shared_ptr<framework::agent::RunContext> run_reference, std::uint8_t scope_kind,
        std::uint8_t scope_flag, chat::AgentContext context);
    boost::asio::awaitable<std::expected<std::vector<chat_message::ChatMessageRow>, HistoryError>> session_messages(
        std::string session_id, chat::AgentContext context, bool capped);
    boost::asio::awaitable<model::CustomModel> summary_model(chat::AgentContext context,
                                                             std::shared_ptr<const model::CustomModel> run_config,
                                                             model::AgentScene scene);

    // The records a decision not to compact was made on, for the load without compaction that
    // follows it for the same messages, scope and run; the store's other history calls drop them,
    // and a history write anywhere since makes the load read for itself.
    struct KeptRead {
        std::string session;
        std::string scope_text;
        std::uint8_t scope_kind = 0;
        std::uint8_t scope_flag = 0;
        std::vector<std::string> message_ids;
        std::optional<std::string> chat_session_id;
        const void* chat_context = nullptr;
        history_v2::KeptHistoryRead read;
    };
    void keep_read(std::optional<KeptRead> read);
    std::optional<KeptRead> take_kept_read();
    void forget_kept_read() { keep_read(std::nullopt); }

    HistoryStoreServices services_;
    // The run reads its session's history several times a step: it is kept at hand while the run
    // lasts.
    std::shared_ptr<void> reads_held_;
    std::mutex kept_mutex_;
    std::optional<KeptRead> kept_;
};

}  // namespace corvo::agent_v3
