/*
 * Carries an agent's messages to the history service and back. Saves and loads first find the
 * calling agent, then list the session's chat rows, and the ids of those rows tell the service
 * which messages the call concerns. Loads add a read scope and a tool filter, and the records that
 * return are converted to model messages. One piece of state is shared between calls: a read kept
 * from an earlier compaction decision, which the load without compaction takes and the other calls
 * here drop before doing anything else. An unknown agent ends a call before any listing or write.
 */
#include "domain/agent_v3/history_provider/store.hpp"

#include "domain/agent_v3/history_provider/store_shared.hpp"
#include "domain/agent_v3/history_provider/utils.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <algorithm>
#include <utility>

namespace corvo::agent_v3 {

namespace asio = boost::asio;
namespace hist = framework::agent;
using history_v2::HistoryReadScope;
using task::TaskExecError;

namespace store_detail {

HistoryError storage_error(std::string text) { return HistoryError(framework::core::history_error::StorageError{std::move(text)}); }

HistoryError storage_error(const TaskExecError& error) { return storage_error(task::display_text(error)); }

// Gives an empty string both for no run and for a session without a reference, so callers need no
// null check; the empty id is then listed and compared like any other.
std::string session_id_of(const std::shared_ptr<framework::agent::RunContext>& run_reference) {
    if (!run_reference) return {};
    auto ref = framework::agent::get_session_ref(run_reference->session());
    return ref ? ref->session_id : std::string();
}

std::string scope_text_of(const std::shared_ptr<framework::agent::RunContext>& run_reference) {
    return run_reference ? run_reference->agent_run_id() : std::string();
}

// Keeps the order of the rows. load_history_no_compact compares two such lists element by element,
// so the same ids in another order count as a different session state.
std::vector<std::string> ids_of(const std::vector<chat_message::ChatMessageRow>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.message_id);
    return ids;
}

// A negative limit counts as unset, because the cast would turn -1 into 4294967295. Zero is not
// negative and goes through as a real limit of 0.
std::optional<std::uint32_t> history_token_limit(const model::CustomModel* config) {
    if (!config || !config->prompt_max_tokens || *config->prompt_max_tokens < 0) return std::nullopt;
    return static_cast<std::uint32_t>(*config->prompt_max_tokens);
}

// Lets callers dereference the result without a check: a null model becomes a default-constructed
// one, whose settings then read as unset.
std::shared_ptr<const model::CustomModel> or_empty(std::shared_ptr<const model::CustomModel> model) {
    return model ? std::move(model) : std::make_shared<const model::CustomModel>();
}

}  // namespace store_detail

namespace {

// A failed load: the duplicated-call guard keeps its kind, anything else is a storage error.
HistoryError load_error(const TaskExecError& error) {
    if (error.kind == TaskExecError::Kind::StopDupToolCall)
        return HistoryError(framework::core::history_error::StopDupToolCall{error.message});
    return store_detail::storage_error(error);
}

// Keeps just the distinctions save_exception_message acts on: a cancellation stays a cancellation
// and a raw chat error keeps its code. Other errors, including the remaining kinds of LLM error,
// become a system error that carries only their text.
TaskExecError fallback_task_error(const framework::core::AgentError& error) {
    if (std::holds_alternative<framework::core::agent_error::TaskCanceled>(error)) return TaskExecError::canceled();
    if (const auto* llm = std::get_if<framework::core::agent_error::LLMError>(&error)) {
        if (const auto* raw = std::get_if<framework::core::llm_error::LLMRawChatError>(&llm->value))
            return TaskExecError::remote(raw->code, raw->message);
    }
    return TaskExecError::system(error.text());
}

}  // namespace

model::CustomModel builtin_summary_model() {
    model::CustomModel m;
    m.config_name = "summary";
    m.model_name = "gemini-2.5-flash";
    return m;
}

// Kinds 1 and 4 are treated alike, and the flag decides between them and the root runs: kind 1
// with flag 0 and text "r7" reads agent run "r7", while flag 1 reads the root runs and ignores the
// text. Kind 0 and unlisted kinds read the whole agent tree, so a scope is always set.
std::optional<HistoryReadScope> history_scope(std::uint8_t scope_kind, std::uint8_t scope_flag,
                                              const std::string& scope_text) {
    switch (scope_kind) {
    case 2: return history_v2::CurrentMessageAgentScope{};
    case 3: return history_v2::RootRunsOrSameAgentTypeScope{};
    case 1:
    case 4:
        if (scope_flag) return history_v2::RootRunsScope{};
        return history_v2::AgentRunScope{scope_text};
    default: return history_v2::AgentTreeScope{};
    }
}

bool prefill_agent_name(std::uint8_t scope_kind, const model::CustomModel* run_config) {
    if (scope_kind != 0) return false;
    // The scope kind is tested before this, so the variable cannot turn the prefill on for other
    // kinds. Only the exact lower-case words count; a value such as "TRUE" or "1" leaves the
    // choice to the run's model setting.
    const auto forced = base::read_env(base::env::force_enable_nfc_prefill_agent_name).value;
    if (forced == "true") return true;
    if (forced == "false") return false;
    if (!run_config || !run_config->extra_config) return true;
    return run_config->extra_config->enable_nfc_prefill_agent_name.value_or(true);
}

std::shared_ptr<const HistoryAdapter> default_history_adapter() { return std::make_shared<DefaultHistoryAdapter>(); }

// The hold is taken through services_, since the parameter has already been moved from. This
// relies on services_ being declared before reads_held_ in the class. Without a history service
// nothing is held.
HistoryStore::HistoryStore(HistoryStoreServices services)
    : services_(std::move(services)),
      reads_held_(services_.history_service ? services_.history_service->hold_history_reads() : nullptr) {}

void HistoryStore::keep_read(std::optional<KeptRead> read) {
    std::lock_guard lock(kept_mutex_);
    kept_ = std::move(read);
}

// Empties the slot under the same lock that reads it, so a kept read serves one load at most and
// two concurrent loads cannot both get it.
std::optional<HistoryStore::KeptRead> HistoryStore::take_kept_read() {
    std::lock_guard lock(kept_mutex_);
    return std::exchange(kept_, std::nullopt);
}

asio::awaitable<std::expected<std::vector<chat_message::ChatMessageRow>, HistoryError>> HistoryStore::session_messages(
    std::string session_id, chat::AgentContext context, bool capped) {
    // The limit stays 0 when the caller does not ask for a cap, when no limit service is set, and
    // when that service has no value to give.
    std::uint32_t limit = 0;
    if (capped && services_.message_query_limit) {
        auto reading = services_.message_query_limit(std::move(context));
        limit = (co_await std::move(reading)).value_or(0);
    }
    auto listing = services_.chat_message_service->get_list_by_session_id(session_id, limit, std::nullopt);
    auto rows = co_await std::move(listing);
    if (!rows) co_return std::unexpected(store_detail::storage_error(rows.error().display()));
    co_return std::move(rows->items);
}

asio::awaitable<std::expected<HistoryStore::Resolved, HistoryError>> HistoryStore::preamble(
    std::string agent_name, std::shared_ptr<framework::agent::RunContext> run_reference, std::uint8_t scope_kind,
    std::uint8_t scope_flag, chat::AgentContext context) {
    // A missing configuration service is reported like an unknown name, as AgentNotFound. The
    // lookup comes first so that neither the provider nor the message listing is touched for an
    // agent that does not exist.
    auto agent = services_.agent_configs ? services_.agent_configs->find(agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{agent_name}));
    Resolved out;
    out.provider = services_.llm_provider->for_agent(*agent);
    auto rows = co_await session_messages(store_detail::session_id_of(run_reference), std::move(context), true);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    out.message_ids = store_detail::ids_of(*rows);
    out.scope = history_scope(scope_kind, scope_flag, store_detail::scope_text_of(run_reference));
    co_return out;
}

hist::HistoryResult<void> HistoryStore::save_messages(SaveRequest request, HistoryRunContext run) {
    // Dropped before the first suspension: the records kept for a later load would not include the
    // messages stored here.
    forget_kept_read();
    auto agent = services_.agent_configs ? services_.agent_configs->find(request.agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{request.agent_name}));
    auto provider = services_.llm_provider->for_agent(*agent);
    (void)provider;
    // The session comes from the agent context here, whereas the loads take it from the request's
    // run reference. A failed listing ends the save before anything is written.
    auto rows = co_await session_messages(run.agent_context.chat_session_id.value_or(""), run.agent_context, true);
    if (!rows) co_return std::unexpected(std::move(rows.error()));

    std::string user_message_id = "user";
    // Searches from the back for the last user row: with rows u1 (user), a1 (assistant), u2
    // (user), a2 (assistant) the result is u2. If the list has no user row, the literal "user"
    // remains as the id.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        if (it->message_role == "user") {
            user_message_id = it->message_id;
            break;
        }
    }

    history_v2::SaveMessagesArgs args;
    args.messages.reserve(request.messages.size());
    // The whole batch gets one content source, and the last human or tool message decides it. A
    // tool message followed by a UserAppend message gives "user_append"; messages of other kinds
    // leave the value as it was.
    for (const auto& message : request.messages) {
        args.messages.push_back(to_history_message(message));
        if (const auto* human = std::get_if<framework::HumanMessage>(&message)) {
            switch (human->source) {
            case framework::HumanMessageSource::UserInput: args.content_source = "user_input"; break;
            case framework::HumanMessageSource::UserAppend: args.content_source = "user_append"; break;
            case framework::HumanMessageSource::ContextAppend: args.content_source = "context_append"; break;
            }
        } else if (std::holds_alternative<framework::ToolMessage>(message)) {
            // Reads the tool's name from the converted message, so it depends on the push_back
            // above having run for this same message.
            args.content_source = args.messages.back().name.value_or("");
        }
    }
    args.message_id = std::move(request.message_id);
    args.message_ids = store_detail::ids_of(*rows);
    args.user_message_id = std::move(user_message_id);
    args.agent_run_id = std::move(request.agent_run_id);
    // A todo list is stored while its call runs, before the record that holds the call exists: the
    // record gets its id here, and the list is linked to it once it is stored.
    const bool writes_todos =
        services_.todo_list_service && std::ranges::any_of(request.messages, [](const framework::Message& m) {
            const auto* tool = std::get_if<framework::ToolMessage>(&m);
            return tool && tool->toolcall.function.name == tools::todo_write_tool_name;
        });
    std::string record_id;
    if (writes_todos) {
        record_id = base::uuid_v4();
        args.history_v2_id = record_id;
    }
    // Copied out because args is moved into the save below, while the linking step afterwards
    // still needs both ids.
    const std::string message_id = args.message_id;
    const std::optional<std::string> agent_run_id = args.agent_run_id;
    auto saving = services_.history_service->save_messages(run.agent_context, run.chat_context, std::move(args));
    auto saved = co_await std::move(saving);
    // A lost write would leave the next turn without this one: the run must stop on it.
    if (!saved) co_return std::unexpected(store_detail::storage_error(saved.error()));
    // Runs only after the save succeeded, as the record must exist to be linked. A failed link is
    // logged and the call still succeeds, since the messages themselves are already stored.
    if (writes_todos) {
        auto linking = services_.todo_list_service->link_history_record(message_id, agent_run_id, record_id);
        if (auto linked = co_await std::move(linking); !linked)
            CORVO_LOG_WARN("[HistoryStore] todo list of message {} not linked to its history record: {}", message_id,
                           linked.error().message);
    }
    co_return std::expected<void, HistoryError>{};
}

hist::HistoryResult<std::vector<framework::Message>> HistoryStore::load_history(HistoryRequest request,
                                                                               HistoryRunContext run) {
    forget_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto config = store_detail::or_empty(services_.llm_provider->run_config());
    // The request's own limit wins, then the model's prompt limit, then the default. A request
    // limit of 5000 beats a model limit of 100000; with no request limit and a model limit of -1
    // the budget is 28000.
    std::uint64_t budget = default_history_token_budget;
    if (request.token_limit) budget = *request.token_limit;
    else if (auto limit = store_detail::history_token_limit(config.get())) budget = *limit;
    // Looks at the run's configuration, not at the provider's one used for the budget and the
    // load. It may be null here, which leaves the prefill on for scope kind 0 unless the
    // environment says otherwise.
    const bool prefill = prefill_agent_name(request.scope_kind, run.run_config.get());
    auto filter = services_.history_adapter->create_filter(request);
    auto loading = services_.history_service->load_history_messages(
        run.agent_context, run.chat_context, config, std::move(resolved->message_ids), budget, !run.run_flag, prefill,
        std::move(resolved->scope), std::move(filter));
    auto loaded = co_await std::move(loading);
    // Goes through load_error so that a stop for duplicated tool calls reaches the caller as its
    // own kind and not as a storage failure.
    if (!loaded) co_return std::unexpected(load_error(loaded.error()));
    co_return to_model_messages(loaded->messages);
}

hist::HistoryResult<std::vector<framework::Message>> HistoryStore::load_history_no_compact(HistoryRequest request,
                                                                                          HistoryRunContext run) {
    // Taken before any step that can fail or suspend, so the kept read is used up even when this
    // load ends early or turns out not to match it.
    std::optional<KeptRead> kept = take_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto filter = services_.history_adapter->create_filter(request);
    auto config = store_detail::or_empty(run.run_config);
    // The single-chat setting outranks the run flag: with both on, the mode is SingleChat. The
    // flag only chooses between FunctionCall and Raw when the setting is off or unset.
    const bool single_chat = config->extra_config && config->extra_config->v3_vond_coder_only_single_chat.value_or(false);
    const auto mode = single_chat  ? history_v2::HistoryV2MessagesMode::SingleChat
                      : run.run_flag ? history_v2::HistoryV2MessagesMode::FunctionCall
                                     : history_v2::HistoryV2MessagesMode::Raw;
    // One difference is enough to discard the kept records. The id list catches a chat message
    // added since the decision, and the chat context is compared by address, so an equal but
    // separate object does not match. This has to happen before the load below, which moves the id
    // list away.
    if (kept && (kept->session != store_detail::session_id_of(request.run_reference) ||
                 kept->scope_text != store_detail::scope_text_of(request.run_reference) ||
                 kept->scope_kind != request.scope_kind || kept->scope_flag != request.scope_flag ||
                 kept->message_ids != resolved->message_ids || kept->chat_session_id != run.agent_context.chat_session_id ||
                 kept->chat_context != run.chat_context.get()))
        kept.reset();
    // Only the chosen branch is evaluated, so the ids, scope and filter are moved once. Both calls
    // take the same arguments except for the kept read, which is handed over for good.
    auto loading = kept ? services_.history_service->load_history_messages_no_compact_on(
                              run.chat_context, config, run.agent_context, std::move(resolved->message_ids), mode,
                              std::move(resolved->scope), std::move(filter), request.scope_flag != 0,
                              std::move(kept->read))
                        : services_.history_service->load_history_messages_no_compact(
                              run.chat_context, config, run.agent_context, std::move(resolved->message_ids), mode,
                              std::move(resolved->scope), std::move(filter), request.scope_flag != 0);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(load_error(loaded.error()));
    co_return to_model_messages(*loaded);
}

hist::HistoryResult<void> HistoryStore::save_exception_message(
    std::string agent_name, framework::core::AgentError error,
    std::shared_ptr<framework::agent::RunContext> run_reference, bool retry_pending, HistoryRunContext run) {
    forget_kept_read();
    auto agent = services_.agent_configs ? services_.agent_configs->find(agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{agent_name}));
    (void)services_.llm_provider->for_agent(*agent);
    // A mapping supplied with the services takes precedence; the local one is used only when none
    // is set.
    const TaskExecError task_error = services_.task_error_of ? services_.task_error_of(error) : fallback_task_error(error);
    // A cancellation is recorded as UserStopped and a remote error with code 987 as
    // OutputTruncated. Everything else keeps RequestFailed, for example a remote error with code
    // 500 or a system error.
    auto kind = history_v2::ExceptionKind::RequestFailed;
    if (task_error.kind == TaskExecError::Kind::TaskCanceled) kind = history_v2::ExceptionKind::UserStopped;
    else if (task_error.kind == TaskExecError::Kind::LLMRemoteError && task_error.code == 987)
        kind = history_v2::ExceptionKind::OutputTruncated;
    // Without a run all three ids stay empty. With a run but no session reference, only the agent
    // run id is filled in.
    std::string message_id, user_message_id, agent_run_id;
    if (run_reference) {
        if (auto ref = framework::agent::get_session_ref(run_reference->session())) {
            message_id = ref->message_id;
            user_message_id = ref->user_message_id;
        }
        agent_run_id = run_reference->agent_run_id();
    }
    // The outcome of this write is dropped, so the caller sees success even if the record was not
    // stored; only an unknown agent makes the call fail. The retry flag is passed on negated.
    auto saving = services_.history_service->save_exception_message(run.agent_context, run.chat_context,
                                                                     std::move(message_id), std::move(user_message_id),
                                                                     kind, !retry_pending, std::move(agent_run_id));
    (void)co_await std::move(saving);
    co_return std::expected<void, HistoryError>{};
}

}  // namespace corvo::agent_v3
