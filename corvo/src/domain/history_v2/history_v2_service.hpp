#pragma once
// The history service: stores each model turn of an agent run as a history record and turns the
// stored records back into the messages of the next prompt within a token budget.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/history_v2/exit_plan_mode.hpp"
#include "domain/history_v2/history_compaction.hpp"
#include "domain/stores/history_v2/history_read_scope.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/history_v2/server_history_repository.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "infrastructure/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {
class ModelService;
}
namespace corvo::todo_list {
class TodoListService;
}
namespace corvo::rules {
class RuleServiceRegistry;
}

namespace corvo::history_v2 {

using task::TaskExecError;
template <class T>
using HistoryResult = std::expected<T, TaskExecError>;
template <class T>
using HistoryTask = boost::asio::awaitable<HistoryResult<T>>;

struct HistoryLoadResult {
    std::vector<LLMRawChatMessage> messages;
    bool compacted = false;
    std::optional<bool> fallback_over_limit;
};

// Changes the loaded records in place before they are budgeted (supplied by the plan loop).
class HistoryAdapter {
public:
    virtual ~HistoryAdapter() = default;
    virtual HistoryTask<void> adapt(chat::AgentContext context, model::CustomModel model,
                                    bool first_flag, std::vector<HistoryV2Entity>& records) = 0;
};

enum class CompactDecision : std::uint8_t { NoCompact = 0, SyncCompact = 1, AsyncCompact = 2 };

// Records read with the process's history write count before the read: unchanged while it holds.
struct KeptHistoryRead {
    std::vector<HistoryV2Entity> records;
    std::uint64_t writes_before = 0;
};

// A compaction decision with the records it was made on, kept only for a decision not to compact
// that wrote nothing: the history load right after it reads the same records.
struct CompactDecisionRead {
    CompactDecision decision = CompactDecision::NoCompact;
    std::optional<KeptHistoryRead> kept;
};
std::string_view compact_decision_name(CompactDecision decision);

// The accumulated summary waiting to be applied (the first unused one after the newest used one)
// and the newest used one, as indexes.
struct PendingSummary {
    std::optional<std::size_t> candidate;
    std::optional<std::size_t> last_used;
};
PendingSummary select_pending_accumulated_summary(const std::vector<HistoryV2Entity>& records);

// The placeholder saved when a model request fails (0), is cut off (1) or is stopped (2).
enum class ExceptionKind : std::uint8_t { RequestFailed = 0, OutputTruncated = 1, UserStopped = 2 };

struct SaveMessagesArgs {
    std::string message_id;
    std::vector<std::string> message_ids;
    std::vector<LLMRawChatMessage> messages;
    std::string user_message_id;
    std::optional<ImportantUserMessagePromptSection> important_section;
    std::optional<std::string> bottom_line_tool_call_summary;
    std::string content_source;
    std::optional<std::string> agent_run_id;
    std::optional<HistoryV2MessagesMode> mode;
    std::optional<std::string> history_v2_id;  // the new record's id; a fresh one when absent
};

// The reader of a history read from the turn's chat context (none without one).
std::optional<HistoryReaderContext> reader_context_of(const chat::SharedTurnFacts& chat_context);

class HistoryV2Service {
public:
    virtual ~HistoryV2Service() = default;
    virtual HistoryTask<void> save_messages(chat::AgentContext context,
                                            chat::SharedTurnFacts chat_context, SaveMessagesArgs args) = 0;
    // Answers the id of the stored record; empty when there was nothing to store.
    virtual HistoryTask<std::string> save_messages_no_summary(chat::AgentContext context,
                                                              chat::SharedTurnFacts chat_context,
                                                              SaveMessagesArgs args) = 0;
    virtual HistoryTask<void> add_origin_history(HistoryV2Entity record) = 0;
    virtual HistoryTask<void> update_history_by_server(HistoryV2Entity record) = 0;
    virtual HistoryTask<void> partial_update_history_by_server(HistoryV2Entity record) = 0;
    virtual HistoryTask<std::vector<HistoryV2Entity>> get_history_messages_by_message_ids(
        chat::AgentContext context, chat::SharedTurnFacts chat_context,
        std::vector<std::string> message_ids, std::optional<std::uint64_t> limit,
        std::optional<HistoryReadScope> filter) = 0;
    virtual HistoryTask<HistoryLoadResult> load_history_messages(
        chat::AgentContext context, chat::SharedTurnFacts chat_context,
        std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids,
        std::uint64_t token_limit, bool first_flag, bool second_flag, std::optional<HistoryReadScope> filter,
        std::shared_ptr<HistoryAdapter> adapter) = 0;
    virtual HistoryTask<std::vector<LLMRawChatMessage>> load_history_messages_no_compact(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool unused_flag) = 0;
    virtual HistoryTask<bool> has_history_message(chat::AgentContext context,
                                                  std::vector<std::string> message_ids) = 0;
    virtual HistoryTask<bool> has_history_message_in_session(std::string session_id) = 0;
    virtual HistoryTask<std::uint64_t> calc_prompt_render_token_limit(chat::AgentContext context,
                                                                      chat::SharedTurnFacts chat_context,
                                                                      std::shared_ptr<const model::CustomModel> model,
                                                                      std::vector<std::string> message_ids,
                                                                      std::uint64_t total_limit) = 0;
    virtual HistoryTask<std::vector<LLMRawChatMessage>> render_compress_prompt(
        std::optional<std::string> additional_instructions, chat::AgentContext context,
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter,
        std::optional<std::uint32_t> token_limit) = 0;
    virtual HistoryTask<void> compact_history(chat::AgentContext context,
                                              chat::SharedTurnFacts chat_context,
                                              std::shared_ptr<const model::CustomModel> model,
                                              std::shared_ptr<const model::CustomModel> compaction_model,
                                              std::vector<std::string> message_ids, std::string user_message_id,
                                              std::optional<HistoryReadScope> filter,
                                              std::optional<std::uint32_t> token_limit,
                                              std::optional<std::string> system_reminder_session_initialized) = 0;
    virtual HistoryTask<CompactDecision> check_compact_decision(chat::AgentContext context,
                                                                chat::SharedTurnFacts chat_context,
                                                                std::shared_ptr<const model::CustomModel> model,
                                                                std::vector<std::string> message_ids,
                                                                std::optional<HistoryReadScope> filter) = 0;
    // Keeps the history a run reads several times a step at hand while the holder lasts (the
    // repository's `hold_kept_rows`); none by default.
    virtual std::shared_ptr<void> hold_history_reads() { return nullptr; }
    // The decision and, where it kept them, its records; by default the decision alone.
    virtual HistoryTask<CompactDecisionRead> check_compact_decision_keeping_read(
        chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter);
    // The load without compaction on the records a decision kept for the same messages and scope,
    // where its own read would read the same and no history was written since; by default the load
    // reads them again.
    virtual HistoryTask<std::vector<LLMRawChatMessage>> load_history_messages_no_compact_on(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool unused_flag,
        KeptHistoryRead kept);
    virtual HistoryTask<void> update_compact_token_usage(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::vector<std::string> message_ids,
                                                         std::optional<HistoryReadScope> filter,
                                                         std::uint32_t usage) = 0;
    virtual HistoryTask<void> add_accumulated_summary(chat::AgentContext context,
                                                      chat::SharedTurnFacts chat_context,
                                                      std::vector<std::string> message_ids,
                                                      std::optional<HistoryReadScope> filter,
                                                      AccumulatedSummary summary) = 0;
    virtual HistoryTask<bool> compress_history_messages(chat::AgentContext context,
                                                        chat::SharedTurnFacts chat_context,
                                                        std::shared_ptr<const model::CustomModel> model,
                                                        std::vector<std::string> message_ids) = 0;
    virtual HistoryTask<std::uint32_t> get_compress_token_usage(chat::AgentContext context,
                                                                chat::SharedTurnFacts chat_context,
                                                                std::vector<std::string> message_ids) = 0;
    virtual HistoryTask<bool> is_latest_history_v2_agent(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::vector<std::string> message_ids) = 0;

    virtual boost::asio::awaitable<std::optional<HistoryV2Entity>> save_exception_message(
        chat::AgentContext context, chat::SharedTurnFacts chat_context, std::string message_id,
        std::string user_message_id, ExceptionKind kind, bool assistant_role,
        std::optional<std::string> agent_run_id) = 0;
    virtual boost::asio::awaitable<bool> notify_server_history_change(
        chat::AgentContext context, std::optional<std::vector<std::string>> received_message_ids,
        std::optional<std::vector<std::string>> deleted_message_ids) = 0;
    virtual HistoryTask<void> mark_deleted_by_message_ids(std::vector<std::string> message_ids,
                                                          chat::AgentContext context) = 0;
    virtual HistoryTask<void> insert_or_update_server_history(adapter::ServerHistory history) = 0;
    virtual HistoryTask<std::vector<std::string>> client_mapping_to_server_history_ids(
        std::vector<std::string> client_history_ids) = 0;
    virtual HistoryTask<std::vector<std::string>> server_mapping_to_client_history_ids(
        std::vector<std::string> server_history_ids) = 0;
    virtual HistoryTask<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>>
    get_server_histories_by_ids(std::vector<std::string> history_ids) = 0;
    virtual HistoryTask<std::vector<HistoryV2Entity>> get_client_histories_by_ids(
        std::vector<std::string> history_ids) = 0;
};

// The row cap of one history read (none: no cap), from the dynamic configuration.
using HistoryQueryLimitSource = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>(
    chat::SharedTurnFacts chat_context, const chat::AgentContext& context)>;
boost::asio::awaitable<std::optional<std::uint64_t>> get_history_query_limit(chat::SharedTurnFacts chat_context,
                                                                            chat::AgentContext context);

// The client of the agent server for a request's context.
using AgentServerClientFactory = std::function<http::HTTPClient(const chat::AgentContext&)>;
http::HTTPClient agent_server_client(const chat::AgentContext& context);

// What the service reaches outside its four services; tests hand in their own.
struct HistoryServiceHooks {
    HistoryQueryLimitSource query_limit = get_history_query_limit;
    AgentServerClientFactory agent_server = agent_server_client;
    // The catalogue the summaries, the compaction prompt and the native function call switch read;
    // start-up hands in the process's. None: nothing is read from a catalogue.
    model::SharedModelManager* model_manager = nullptr;
    // The rule services of projects: the one of the request's project clears the rules attached to a
    // run when its history is compacted; none: nothing is cleared.
    std::shared_ptr<rules::RuleServiceRegistry> rules = nullptr;
    // The plan files of plan mode and their reader, for turns that leave plan mode.
    plan::PlanFileRegistry* plan_files = &plan::plan_file_registry();
    PlanFileReader read_plan_file = read_plan_file_from_ide;
};

class HistoryV2ServiceImpl final : public HistoryV2Service {
public:
    HistoryV2ServiceImpl(std::shared_ptr<HistoryV2Repository> history,
                         std::shared_ptr<todo_list::TodoListService> todos,
                         std::shared_ptr<model::ModelService> models,
                         std::shared_ptr<ServerHistoryRepository> server_history,
                         HistoryServiceHooks hooks = {});

    HistoryTask<void> save_messages(chat::AgentContext context, chat::SharedTurnFacts chat_context,
                                    SaveMessagesArgs args) override;
    HistoryTask<std::string> save_messages_no_summary(chat::AgentContext context,
                                                      chat::SharedTurnFacts chat_context,
                                                      SaveMessagesArgs args) override;
    HistoryTask<void> add_origin_history(HistoryV2Entity record) override;
    HistoryTask<void> update_history_by_server(HistoryV2Entity record) override;
    HistoryTask<void> partial_update_history_by_server(HistoryV2Entity record) override;
    HistoryTask<std::vector<HistoryV2Entity>> get_history_messages_by_message_ids(
        chat::AgentContext context, chat::SharedTurnFacts chat_context,
        std::vector<std::string> message_ids, std::optional<std::uint64_t> limit,
        std::optional<HistoryReadScope> filter) override;
    HistoryTask<HistoryLoadResult> load_history_messages(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::shared_ptr<const model::CustomModel> model,
                                                         std::vector<std::string> message_ids,
                                                         std::uint64_t token_limit, bool first_flag, bool second_flag,
                                                         std::optional<HistoryReadScope> filter,
                                                         std::shared_ptr<HistoryAdapter> adapter) override;
    HistoryTask<std::vector<LLMRawChatMessage>> load_history_messages_no_compact(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool unused_flag) override;
    HistoryTask<bool> has_history_message(chat::AgentContext context,
                                          std::vector<std::string> message_ids) override;
    HistoryTask<bool> has_history_message_in_session(std::string session_id) override;
    HistoryTask<std::uint64_t> calc_prompt_render_token_limit(chat::AgentContext context,
                                                                      chat::SharedTurnFacts chat_context,
                                                                      std::shared_ptr<const model::CustomModel> model,
                                                                      std::vector<std::string> message_ids,
                                                                      std::uint64_t total_limit) override;
    HistoryTask<std::vector<LLMRawChatMessage>> render_compress_prompt(
        std::optional<std::string> additional_instructions, chat::AgentContext context,
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter,
        std::optional<std::uint32_t> token_limit) override;
    HistoryTask<void> compact_history(chat::AgentContext context,
                                              chat::SharedTurnFacts chat_context,
                                              std::shared_ptr<const model::CustomModel> model,
                                              std::shared_ptr<const model::CustomModel> compaction_model,
                                              std::vector<std::string> message_ids, std::string user_message_id,
                                              std::optional<HistoryReadScope> filter,
                                              std::optional<std::uint32_t> token_limit,
                                              std::optional<std::string> system_reminder_session_initialized) override;
    HistoryTask<CompactDecision> check_compact_decision(chat::AgentContext context,
                                                                chat::SharedTurnFacts chat_context,
                                                                std::shared_ptr<const model::CustomModel> model,
                                                                std::vector<std::string> message_ids,
                                                                std::optional<HistoryReadScope> filter) override;
    std::shared_ptr<void> hold_history_reads() override;
    HistoryTask<CompactDecisionRead> check_compact_decision_keeping_read(
        chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter) override;
    HistoryTask<std::vector<LLMRawChatMessage>> load_history_messages_no_compact_on(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool unused_flag,
        KeptHistoryRead kept) override;
    HistoryTask<void> update_compact_token_usage(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::vector<std::string> message_ids,
                                                         std::optional<HistoryReadScope> filter,
                                                         std::uint32_t usage) override;
    HistoryTask<void> add_accumulated_summary(chat::AgentContext context,
                                                      chat::SharedTurnFacts chat_context,
                                                      std::vector<std::string> message_ids,
                                                      std::optional<HistoryReadScope> filter,
                                                      AccumulatedSummary summary) override;
    HistoryTask<bool> compress_history_messages(chat::AgentContext context,
                                                        chat::SharedTurnFacts chat_context,
                                                        std::shared_ptr<const model::CustomModel> model,
                                                        std::vector<std::string> message_ids) override;
    HistoryTask<std::uint32_t> get_compress_token_usage(chat::AgentContext context,
                                                                chat::SharedTurnFacts chat_context,
                                                                std::vector<std::string> message_ids) override;
    HistoryTask<bool> is_latest_history_v2_agent(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::vector<std::string> message_ids) override;

    boost::asio::awaitable<std::optional<HistoryV2Entity>> save_exception_message(
        chat::AgentContext context, chat::SharedTurnFacts chat_context, std::string message_id,
        std::string user_message_id, ExceptionKind kind, bool assistant_role,
        std::optional<std::string> agent_run_id) override;
    boost::asio::awaitable<bool> notify_server_history_change(
        chat::AgentContext context, std::optional<std::vector<std::string>> received_message_ids,
        std::optional<std::vector<std::string>> deleted_message_ids) override;
    HistoryTask<void> mark_deleted_by_message_ids(std::vector<std::string> message_ids,
                                                          chat::AgentContext context) override;
    HistoryTask<void> insert_or_update_server_history(adapter::ServerHistory history) override;
    HistoryTask<std::vector<std::string>> client_mapping_to_server_history_ids(
        std::vector<std::string> client_history_ids) override;
    HistoryTask<std::vector<std::string>> server_mapping_to_client_history_ids(
        std::vector<std::string> server_history_ids) override;
    HistoryTask<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>> get_server_histories_by_ids(
        std::vector<std::string> history_ids) override;
    HistoryTask<std::vector<HistoryV2Entity>> get_client_histories_by_ids(
        std::vector<std::string> history_ids) override;

private:
    HistoryTask<CompactDecisionRead> decide_compaction(chat::AgentContext context, chat::SharedTurnFacts chat_context,
                                                       std::shared_ptr<const model::CustomModel> model,
                                                       std::vector<std::string> message_ids,
                                                       std::optional<HistoryReadScope> filter);
    HistoryTask<std::vector<LLMRawChatMessage>> load_no_compact(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter,
        std::optional<KeptHistoryRead> kept);
    HistoryTask<std::vector<HistoryV2Entity>> read_records(chat::AgentContext context,
                                                          chat::SharedTurnFacts chat_context,
                                                          std::vector<std::string> message_ids,
                                                          std::optional<std::uint64_t> limit, HistoryReadScope scope);
    HistoryTask<void> store_new_turn(chat::AgentContext context, chat::SharedTurnFacts chat_context,
                                     SaveMessagesArgs& args, std::optional<std::string> agent_run_id,
                                     std::string* history_v2_id, std::int64_t* token_usage, bool plan_file_step);
    // The compaction entry for the model and the render mode of the history in a compaction prompt.
    boost::asio::awaitable<std::pair<CompactPromptEntry, HistoryV2MessagesMode>> compaction_inputs(
        chat::AgentContext context, chat::SharedTurnFacts chat_context,
        model::CustomModel model);
    // Resets the run's rule attachments after a synchronous compaction; a failure is only logged.
    boost::asio::awaitable<void> clear_rules_on_compaction(chat::AgentContext context, CompactDecision decision,
                                                           std::vector<std::string> message_ids);

    std::shared_ptr<HistoryV2Repository> history_;
    std::shared_ptr<todo_list::TodoListService> todos_;
    std::shared_ptr<model::ModelService> models_;
    std::shared_ptr<ServerHistoryRepository> server_history_;
    HistoryQueryLimitSource query_limit_;
    AgentServerClientFactory agent_server_;
    model::SharedModelManager* model_manager_;
    std::shared_ptr<rules::RuleServiceRegistry> rules_;
    plan::PlanFileRegistry* plan_files_;
    PlanFileReader read_plan_file_;
};

}  // namespace corvo::history_v2
