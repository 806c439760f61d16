#include "domain/agent_v3/history_provider/store.hpp"

#include "domain/agent_v3/history_provider/utils.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace corvo::agent_v3 {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace hist = framework::agent;
using history_v2::HistoryReadScope;
using task::TaskExecError;

namespace {

HistoryError storage_error(std::string text) { return HistoryError(framework::core::history_error::StorageError{std::move(text)}); }

HistoryError storage_error(const TaskExecError& error) { return storage_error(task::display_text(error)); }

// A failed load: the duplicated-call guard keeps its kind, anything else is a storage error.
HistoryError load_error(const TaskExecError& error) {
    if (error.kind == TaskExecError::Kind::StopDupToolCall)
        return HistoryError(framework::core::history_error::StopDupToolCall{error.message});
    return storage_error(error);
}

std::string session_id_of(const std::shared_ptr<framework::agent::RunContext>& run_reference) {
    if (!run_reference) return {};
    auto ref = framework::agent::get_session_ref(run_reference->session());
    return ref ? ref->session_id : std::string();
}

std::string scope_text_of(const std::shared_ptr<framework::agent::RunContext>& run_reference) {
    return run_reference ? run_reference->agent_run_id() : std::string();
}

std::vector<std::string> ids_of(const std::vector<chat_message::ChatMessageRow>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.message_id);
    return ids;
}

std::optional<std::uint32_t> history_token_limit(const model::CustomModel* config) {
    if (!config || !config->prompt_max_tokens || *config->prompt_max_tokens < 0) return std::nullopt;
    return static_cast<std::uint32_t>(*config->prompt_max_tokens);
}

std::shared_ptr<const model::CustomModel> or_empty(std::shared_ptr<const model::CustomModel> model) {
    return model ? std::move(model) : std::make_shared<const model::CustomModel>();
}

CompactDecision to_decision(history_v2::CompactDecision decision) {
    switch (decision) {
    case history_v2::CompactDecision::SyncCompact: return CompactDecision::SyncCompact;
    case history_v2::CompactDecision::AsyncCompact: return CompactDecision::AsyncCompact;
    case history_v2::CompactDecision::NoCompact: break;
    }
    return CompactDecision::NoCompact;
}

bool uses_builder_snippets(AgentType type) {
    switch (type) {
    case AgentType::vond_builder:
    case AgentType::vond_builder_search:
    case AgentType::vond_builder_document:
    case AgentType::vond_builder_project_preparation:
    case AgentType::vond_builder_web_development: return true;
    default: return false;
    }
}

TaskExecError fallback_task_error(const framework::core::AgentError& error) {
    if (std::holds_alternative<framework::core::agent_error::TaskCanceled>(error)) return TaskExecError::canceled();
    if (const auto* llm = std::get_if<framework::core::agent_error::LLMError>(&error)) {
        if (const auto* raw = std::get_if<framework::core::llm_error::LLMRawChatError>(&llm->value))
            return TaskExecError::remote(raw->code, raw->message);
    }
    return TaskExecError::system(error.text());
}

// ---- the background compactions ----

base::TaskSet& compaction_tasks() {
    static auto* set = new base::TaskSet("[HistoryStore]");
    return *set;
}

struct CompactionEntry {
    std::uint64_t id = 0;
    base::CancellationToken cancel;
};

// The running compactions by chat session id.
struct CompactionRegistry {
    std::mutex mutex;
    std::map<std::string, CompactionEntry, std::less<>> entries;
    std::uint64_t next_id = 0;

    std::uint64_t put(const std::string& key, base::CancellationToken cancel) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++next_id;
        entries[key] = CompactionEntry{id, std::move(cancel)};
        return id;
    }
    // Only the entry the task put there: a later start for the key keeps its own.
    void forget(const std::string& key, std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        if (it != entries.end() && it->second.id == id) entries.erase(it);
    }
    std::optional<CompactionEntry> take(std::string_view key) {
        std::lock_guard lock(mutex);
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        CompactionEntry entry = std::move(it->second);
        entries.erase(it);
        return entry;
    }
    bool contains(std::string_view key) {
        std::lock_guard lock(mutex);
        return entries.find(key) != entries.end();
    }
};

// Shared with each compaction, which holds it until it has forgotten its entry: one that ends after
// the process began to exit still finds it.
const std::shared_ptr<CompactionRegistry>& compactions() {
    static const auto registry = std::make_shared<CompactionRegistry>();
    return registry;
}

// What one background compaction owns.
struct CompactionJob {
    std::string key;  // the chat session id
    std::uint64_t id = 0;
    base::CancellationToken cancel;
    std::shared_ptr<history_v2::HistoryV2Service> history_service;
    std::shared_ptr<chat_message::ChatMessageService> chat_message_service;
    HistoryRunContext run;
    std::shared_ptr<const model::CustomModel> compaction_model;
    std::optional<HistoryReadScope> scope;
    std::optional<std::string> reminders;
};

// Removes the job's entry however the task ends: finished, cancelled, or ended by the shutdown.
struct ForgetOnEnd {
    std::shared_ptr<CompactionRegistry> registry;
    std::string key;
    std::uint64_t id;
    ~ForgetOnEnd() { registry->forget(key, id); }
};

asio::awaitable<std::expected<void, std::string>> compact(CompactionJob job) {
    auto listing = job.chat_message_service->get_list_by_session_id(job.key, 0, std::nullopt);
    auto rows = co_await std::move(listing);
    if (!rows) co_return std::unexpected(rows.error().display());
    auto compacting = job.history_service->compact_history(
        job.run.agent_context, job.run.chat_context, or_empty(job.run.run_config), job.compaction_model,
        ids_of(rows->items), job.run.user_message_id, job.scope, history_token_limit(job.compaction_model.get()),
        job.reminders);
    auto compacted = co_await std::move(compacting);
    if (!compacted) co_return std::unexpected(task::display_text(compacted.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_compaction(CompactionJob job) {
    ForgetOnEnd forget{compactions(), job.key, job.id};
    auto work = compact(job);
    auto waited = co_await base::unless_cancelled(std::move(work), job.cancel);
    if (!waited) {
        CORVO_LOG_WARN("async compaction canceled");
    } else if (!*waited) {
        CORVO_LOG_DEBUG("[HistoryStore] async compaction of {} failed: {}", job.key, waited->error());
    }
}

}  // namespace

model::CustomModel builtin_summary_model() {
    model::CustomModel m;
    m.config_name = "summary";
    m.model_name = "gemini-2.5-flash";
    return m;
}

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
    const auto forced = base::read_env(base::env::force_enable_nfc_prefill_agent_name).value;
    if (forced == "true") return true;
    if (forced == "false") return false;
    if (!run_config || !run_config->extra_config) return true;
    return run_config->extra_config->enable_nfc_prefill_agent_name.value_or(true);
}

struct HistoryStore::Resolved {
    std::shared_ptr<HistoryLlmProvider> provider;
    std::vector<std::string> message_ids;
    std::optional<HistoryReadScope> scope;
};

std::shared_ptr<const HistoryAdapter> default_history_adapter() { return std::make_shared<DefaultHistoryAdapter>(); }

HistoryStore::HistoryStore(HistoryStoreServices services) : services_(std::move(services)) {}

asio::awaitable<std::expected<std::vector<chat_message::ChatMessageRow>, HistoryError>> HistoryStore::session_messages(
    std::string session_id, chat::AgentContext context, bool capped) {
    std::uint32_t limit = 0;
    if (capped && services_.message_query_limit) {
        auto reading = services_.message_query_limit(std::move(context));
        limit = (co_await std::move(reading)).value_or(0);
    }
    auto listing = services_.chat_message_service->get_list_by_session_id(session_id, limit, std::nullopt);
    auto rows = co_await std::move(listing);
    if (!rows) co_return std::unexpected(storage_error(rows.error().display()));
    co_return std::move(rows->items);
}

asio::awaitable<std::expected<HistoryStore::Resolved, HistoryError>> HistoryStore::preamble(
    std::string agent_name, std::shared_ptr<framework::agent::RunContext> run_reference, std::uint8_t scope_kind,
    std::uint8_t scope_flag, chat::AgentContext context) {
    auto agent = services_.agent_configs ? services_.agent_configs->find(agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{agent_name}));
    Resolved out;
    out.provider = services_.llm_provider->for_agent(*agent);
    auto rows = co_await session_messages(session_id_of(run_reference), std::move(context), true);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    out.message_ids = ids_of(*rows);
    out.scope = history_scope(scope_kind, scope_flag, scope_text_of(run_reference));
    co_return out;
}

hist::HistoryResult<void> HistoryStore::save_messages(SaveRequest request, HistoryRunContext run) {
    auto agent = services_.agent_configs ? services_.agent_configs->find(request.agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{request.agent_name}));
    auto provider = services_.llm_provider->for_agent(*agent);
    (void)provider;
    auto rows = co_await session_messages(run.agent_context.chat_session_id.value_or(""), run.agent_context, true);
    if (!rows) co_return std::unexpected(std::move(rows.error()));

    std::string user_message_id = "user";
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        if (it->message_role == "user") {
            user_message_id = it->message_id;
            break;
        }
    }

    history_v2::SaveMessagesArgs args;
    args.messages.reserve(request.messages.size());
    for (const auto& message : request.messages) {
        args.messages.push_back(to_history_message(message));
        if (const auto* human = std::get_if<framework::HumanMessage>(&message)) {
            switch (human->source) {
            case framework::HumanMessageSource::UserInput: args.content_source = "user_input"; break;
            case framework::HumanMessageSource::UserAppend: args.content_source = "user_append"; break;
            case framework::HumanMessageSource::ContextAppend: args.content_source = "context_append"; break;
            }
        } else if (std::holds_alternative<framework::ToolMessage>(message)) {
            args.content_source = args.messages.back().name.value_or("");
        }
    }
    args.message_id = std::move(request.message_id);
    args.message_ids = ids_of(*rows);
    args.user_message_id = std::move(user_message_id);
    args.agent_run_id = std::move(request.agent_run_id);
    auto saving = services_.history_service->save_messages(run.agent_context, run.chat_context, std::move(args));
    auto saved = co_await std::move(saving);
    // A lost write would leave the next turn without this one: the run must stop on it.
    if (!saved) co_return std::unexpected(storage_error(saved.error()));
    co_return std::expected<void, HistoryError>{};
}

hist::HistoryResult<std::vector<framework::Message>> HistoryStore::load_history(HistoryRequest request,
                                                                               HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto config = or_empty(services_.llm_provider->run_config());
    std::uint64_t budget = default_history_token_budget;
    if (request.token_limit) budget = *request.token_limit;
    else if (auto limit = history_token_limit(config.get())) budget = *limit;
    const bool prefill = prefill_agent_name(request.scope_kind, run.run_config.get());
    auto filter = services_.history_adapter->create_filter(request);
    auto loading = services_.history_service->load_history_messages(
        run.agent_context, run.chat_context, config, std::move(resolved->message_ids), budget, !run.run_flag, prefill,
        std::move(resolved->scope), std::move(filter));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(load_error(loaded.error()));
    co_return to_model_messages(loaded->messages);
}

hist::HistoryResult<std::vector<framework::Message>> HistoryStore::load_history_no_compact(HistoryRequest request,
                                                                                          HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto filter = services_.history_adapter->create_filter(request);
    auto config = or_empty(run.run_config);
    const bool single_chat = config->extra_config && config->extra_config->v3_vond_coder_only_single_chat.value_or(false);
    const auto mode = single_chat  ? history_v2::HistoryV2MessagesMode::SingleChat
                      : run.run_flag ? history_v2::HistoryV2MessagesMode::FunctionCall
                                     : history_v2::HistoryV2MessagesMode::Raw;
    auto loading = services_.history_service->load_history_messages_no_compact(
        run.chat_context, config, run.agent_context, std::move(resolved->message_ids), mode,
        std::move(resolved->scope), std::move(filter), request.scope_flag != 0);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(load_error(loaded.error()));
    co_return to_model_messages(*loaded);
}

hist::HistoryResult<void> HistoryStore::save_exception_message(
    std::string agent_name, framework::core::AgentError error,
    std::shared_ptr<framework::agent::RunContext> run_reference, bool retry_pending, HistoryRunContext run) {
    auto agent = services_.agent_configs ? services_.agent_configs->find(agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{agent_name}));
    (void)services_.llm_provider->for_agent(*agent);
    const TaskExecError task_error = services_.task_error_of ? services_.task_error_of(error) : fallback_task_error(error);
    auto kind = history_v2::ExceptionKind::RequestFailed;
    if (task_error.kind == TaskExecError::Kind::TaskCanceled) kind = history_v2::ExceptionKind::UserStopped;
    else if (task_error.kind == TaskExecError::Kind::LLMRemoteError && task_error.code == 987)
        kind = history_v2::ExceptionKind::OutputTruncated;
    std::string message_id, user_message_id, agent_run_id;
    if (run_reference) {
        if (auto ref = framework::agent::get_session_ref(run_reference->session())) {
            message_id = ref->message_id;
            user_message_id = ref->user_message_id;
        }
        agent_run_id = run_reference->agent_run_id();
    }
    auto saving = services_.history_service->save_exception_message(run.agent_context, run.chat_context,
                                                                     std::move(message_id), std::move(user_message_id),
                                                                     kind, !retry_pending, std::move(agent_run_id));
    (void)co_await std::move(saving);
    co_return std::expected<void, HistoryError>{};
}

asio::awaitable<model::CustomModel> HistoryStore::summary_model(chat::AgentContext context,
                                                               std::shared_ptr<const model::CustomModel> run_config,
                                                               model::AgentScene scene) {
    if (run_config && run_config->raw_chat_function) scene = *run_config->raw_chat_function;
    if (services_.summary_model) {
        auto described = services_.llm_provider->model_description();
        model::CustomModel current = described ? *described : model::CustomModel();
        auto looking = services_.summary_model(std::move(context), std::move(current), scene);
        if (auto found = co_await std::move(looking)) co_return std::move(*found);
    }
    co_return builtin_summary_model();
}

hist::HistoryResult<std::vector<framework::Message>> HistoryStore::render_compress_prompt(bool use_run_config,
                                                                                         std::string instruction,
                                                                                         HistoryRequest request,
                                                                                         HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    std::optional<std::uint32_t> token_limit;
    if (use_run_config) {
        token_limit = history_token_limit(run.run_config.get());
    } else {
        const model::CustomModel summary = co_await summary_model(run.agent_context, run.run_config, model::AgentScene::builder_v3);
        token_limit = history_token_limit(&summary);
    }
    auto rendering = services_.history_service->render_compress_prompt(
        std::move(instruction), run.agent_context, run.chat_context, or_empty(run.run_config),
        std::move(resolved->message_ids), std::move(resolved->scope), token_limit);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(storage_error(rendered.error()));
    co_return to_model_messages(*rendered);
}

hist::HistoryResult<CompactDecision> HistoryStore::check_compact_decision(HistoryRequest request,
                                                                          HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto deciding = services_.history_service->check_compact_decision(
        run.agent_context, run.chat_context, or_empty(run.run_config), std::move(resolved->message_ids),
        std::move(resolved->scope));
    auto decided = co_await std::move(deciding);
    if (!decided) co_return std::unexpected(storage_error(decided.error()));
    co_return to_decision(*decided);
}

hist::HistoryResult<void> HistoryStore::update_compact_token_usage(HistoryRequest request, std::uint64_t tokens,
                                                                   HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const auto usage = static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
    auto updating = services_.history_service->update_compact_token_usage(
        run.agent_context, run.chat_context, std::move(resolved->message_ids), std::move(resolved->scope), usage);
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(storage_error(updated.error()));
    co_return std::expected<void, HistoryError>{};
}

hist::HistoryResult<void> HistoryStore::add_accumulated_summary(HistoryRequest request, std::string summary,
                                                                std::optional<std::uint64_t> summary_content_tokens,
                                                                std::optional<std::uint64_t> summarized_tokens,
                                                                HistoryRunContext run) {
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    history_v2::AccumulatedSummary record;
    record.summary = std::string(summary_continuation_text) + summary;
    record.system_reminder_session_initialized = co_await load_session_initialized_system_reminders(run);
    record.summarized_token_usage = summarized_tokens;
    record.summary_content_token_usage = summary_content_tokens;
    record.accumulated_summary_used = true;
    auto adding = services_.history_service->add_accumulated_summary(
        run.agent_context, run.chat_context, std::move(resolved->message_ids), std::move(resolved->scope),
        std::move(record));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(storage_error(added.error()));
    co_return std::expected<void, HistoryError>{};
}

hist::HistoryResult<void> HistoryStore::start_async_compaction(HistoryRequest request, bool use_run_config,
                                                               HistoryRunContext run) {
    base::CancellationToken cancel;
    const std::string key = session_id_of(request.run_reference);
    auto agent = services_.agent_configs ? services_.agent_configs->find(request.agent_name) : std::nullopt;
    if (!agent) co_return std::unexpected(HistoryError(framework::core::history_error::AgentNotFound{request.agent_name}));
    (void)services_.llm_provider->for_agent(*agent);

    CompactionJob job;
    if (use_run_config) {
        job.compaction_model = or_empty(run.run_config);
    } else {
        model::CustomModel summary = co_await summary_model(run.agent_context, run.run_config, model::AgentScene::vond_coder);
        job.compaction_model = std::make_shared<const model::CustomModel>(std::move(summary));
    }
    job.reminders = co_await load_session_initialized_system_reminders(run);
    job.key = key;
    job.cancel = cancel;
    job.history_service = services_.history_service;
    job.chat_message_service = services_.chat_message_service;
    job.scope = history_scope(1, request.scope_flag, scope_text_of(request.run_reference));
    job.run = std::move(run);
    // The entry is in place before the task can end and remove it.
    job.id = compactions()->put(key, std::move(cancel));
    compaction_tasks().spawn(run_compaction(std::move(job)));
    co_return std::expected<void, HistoryError>{};
}

asio::awaitable<void> HistoryStore::cancel_async_compaction(std::string key) {
    if (auto entry = compactions()->take(key)) entry->cancel.cancel();
    co_return;
}

asio::awaitable<bool> HistoryStore::has_async_compaction(std::string key) { co_return compactions()->contains(key); }

asio::awaitable<std::optional<std::string>> HistoryStore::load_session_initialized_system_reminders(
    HistoryRunContext run) {
    auto config = or_empty(services_.llm_provider->run_config());
    const AgentType agent_type = services_.llm_provider->agent_type();

    std::optional<std::string> text;
    if (services_.prompt_template) {
        auto looking = services_.prompt_template(run.agent_context, *config, std::string(session_reminder_template));
        text = co_await std::move(looking);
    }
    if (!text) {
        text = uses_builder_snippets(agent_type)
                   ? model::vond_builder_snippet(model::VondBuilderSnippetKind::system_reminder_session_initialized)
                   : model::vond_coder_snippet(model::VondCoderSnippetKind::system_reminder_session_initialized);
    }
    if (text->empty()) co_return std::nullopt;

    context_enricher::VariablesMap variables;
    if (services_.environment_context_service) {
        auto rendering = services_.environment_context_service->render_rules_context(run.agent_context, config.get(),
                                                                                    variables);
        co_await std::move(rendering);
    }
    bj::object context;
    for (auto& [k, v] : variables) context[k] = v;
    if (services_.core_memory_service && run.chat_context) {
        auto reading = services_.core_memory_service->get_core_memories_rendered_variable(
            run.agent_context, *run.chat_context, config.get(), run.agent_type.has_value());
        auto memories = co_await std::move(reading);
        if (!memories) {
            CORVO_LOG_WARN("[load_session_initialized_system_reminders] Failed to get core memory rendered variables: {}",
                           memories.error());
        } else if (*memories) {
            context["core_memory_enabled"] = "true";
            context["core_memories"] = **memories;
        }
    }
    auto rendered = util::render_prompt_template(*text, bj::value(std::move(context)));
    if (!rendered) co_return std::nullopt;
    co_return std::move(*rendered);
}

void cancel_history_compactions() { compaction_tasks().cancel_all(); }

bool wait_history_compactions_idle(std::chrono::milliseconds within) { return compaction_tasks().wait_idle(within); }

std::size_t history_compactions_in_flight() { return compaction_tasks().in_flight(); }

}  // namespace corvo::agent_v3
