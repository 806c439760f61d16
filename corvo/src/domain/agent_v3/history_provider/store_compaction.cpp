// The history store's compaction calls: the compaction prompt, the decision, token usage, the
// summaries and the reminders that go with them.
#include "domain/agent_v3/history_provider/store.hpp"

#include "domain/agent_v3/history_provider/store_shared.hpp"
#include "domain/agent_v3/history_provider/utils.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>

namespace corvo::agent_v3 {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace hist = framework::agent;

namespace {

// An enumerator not listed leaves the switch and is reported as NoCompact. Without a default
// label, a compiler that checks switches can point at an enumerator added later.
CompactDecision to_decision(history_v2::CompactDecision decision) {
    switch (decision) {
    case history_v2::CompactDecision::SyncCompact: return CompactDecision::SyncCompact;
    case history_v2::CompactDecision::AsyncCompact: return CompactDecision::AsyncCompact;
    case history_v2::CompactDecision::NoCompact: break;
    }
    return CompactDecision::NoCompact;
}

// Decides between the two built-in reminder snippets when
// load_session_initialized_system_reminders has no template. A type outside this list, including
// one added later, gets the coder snippet.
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

}  // namespace

// The scene passed in is only a default: a raw_chat_function in the run configuration replaces it.
// The lookup is then asked with the provider's current model, or a default-constructed one when
// the provider describes none. Without a lookup, or when it finds nothing, the built-in summary
// configuration is the answer, so callers get a model in each of these cases.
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

// Resolves the request to message ids and a scope, picks the token limit, has the history service
// render the prompt and turns the stored messages into model messages. use_run_config decides
// whose limit counts: that of the run's model or that of the configured summary model.
hist::HistoryResult<std::vector<framework::Message>> HistoryStore::render_compress_prompt(bool use_run_config,
                                                                                         std::string instruction,
                                                                                         HistoryRequest request,
                                                                                         HistoryRunContext run) {
    // Done before the first suspension, so a read kept by an earlier check_compact_decision is
    // gone even when this call fails later.
    forget_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    std::optional<std::uint32_t> token_limit;
    if (use_run_config) {
        token_limit = store_detail::history_token_limit(run.run_config.get());
    } else {
        const model::CustomModel summary = co_await summary_model(run.agent_context, run.run_config, model::AgentScene::builder_v3);
        token_limit = store_detail::history_token_limit(&summary);
    }
    auto rendering = services_.history_service->render_compress_prompt(
        std::move(instruction), run.agent_context, run.chat_context, store_detail::or_empty(run.run_config),
        std::move(resolved->message_ids), std::move(resolved->scope), token_limit);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(store_detail::storage_error(rendered.error()));
    co_return to_model_messages(*rendered);
}

// Besides the decision, this call can leave behind the history it read, filed under a key made of
// the request and the run it was read for.
hist::HistoryResult<CompactDecision> HistoryStore::check_compact_decision(HistoryRequest request,
                                                                          HistoryRunContext run) {
    forget_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    KeptRead key;
    key.session = store_detail::session_id_of(request.run_reference);
    key.scope_text = store_detail::scope_text_of(request.run_reference);
    key.scope_kind = request.scope_kind;
    key.scope_flag = request.scope_flag;
    // Copied, and before the service call below, which moves the same list away; taken later, the
    // key would hold a moved-from list.
    key.message_ids = resolved->message_ids;
    key.chat_session_id = run.agent_context.chat_session_id;
    // Only the address is noted; the key does not keep the chat context alive.
    key.chat_context = run.chat_context.get();
    auto deciding = services_.history_service->check_compact_decision_keeping_read(
        run.agent_context, run.chat_context, store_detail::or_empty(run.run_config), std::move(resolved->message_ids),
        std::move(resolved->scope));
    auto decided = co_await std::move(deciding);
    if (!decided) co_return std::unexpected(store_detail::storage_error(decided.error()));
    // A compaction in flight may write a summary before the load: the load then reads for itself.
    if (decided->kept && history_compactions_in_flight() == 0) {
        // No suspension lies between the in-flight count and keep_read, so this coroutine does not
        // give way between testing and storing.
        key.read = std::move(*decided->kept);
        keep_read(std::move(key));
    }
    co_return to_decision(decided->decision);
}

hist::HistoryResult<void> HistoryStore::update_compact_token_usage(HistoryRequest request, std::uint64_t tokens,
                                                                   HistoryRunContext run) {
    forget_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // Clamped, as the service is given 32 bits: 5,000,000,000 tokens become 4,294,967,295, where a
    // plain cast would wrap to 705,032,704.
    const auto usage = static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
    auto updating = services_.history_service->update_compact_token_usage(
        run.agent_context, run.chat_context, std::move(resolved->message_ids), std::move(resolved->scope), usage);
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(store_detail::storage_error(updated.error()));
    co_return std::expected<void, HistoryError>{};
}

// Saves a finished summary together with the session reminders as they render at this moment. When
// there are no reminders, their field stays unset and the summary is saved all the same.
hist::HistoryResult<void> HistoryStore::add_accumulated_summary(HistoryRequest request, std::string summary,
                                                                std::optional<std::uint64_t> summary_content_tokens,
                                                                std::optional<std::uint64_t> summarized_tokens,
                                                                HistoryRunContext run) {
    forget_kept_read();
    auto resolved = co_await preamble(request.agent_name, request.run_reference, request.scope_kind, request.scope_flag,
                                      run.agent_context);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    history_v2::AccumulatedSummary record;
    // The continuation text is joined straight on, with no separator added here, so any spacing
    // has to come from the texts themselves.
    record.summary = std::string(summary_continuation_text) + summary;
    record.system_reminder_session_initialized = co_await load_session_initialized_system_reminders(run);
    // Both counts share one type, so a swap compiles unnoticed: the parameter list has
    // summary_content_tokens first, while the record is filled with summarized_tokens first.
    record.summarized_token_usage = summarized_tokens;
    record.summary_content_token_usage = summary_content_tokens;
    record.accumulated_summary_used = true;
    auto adding = services_.history_service->add_accumulated_summary(
        run.agent_context, run.chat_context, std::move(resolved->message_ids), std::move(resolved->scope),
        std::move(record));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(store_detail::storage_error(added.error()));
    co_return std::expected<void, HistoryError>{};
}

// Finds the reminder text, gathers the variables for it and renders it. Nothing comes back when
// the text is empty or rendering fails; a failed core memory read only leaves its variables out.
asio::awaitable<std::optional<std::string>> HistoryStore::load_session_initialized_system_reminders(
    HistoryRunContext run) {
    // The local keeps the configuration alive while the calls below work with its raw pointer
    // across suspensions.
    auto config = store_detail::or_empty(services_.llm_provider->run_config());
    const AgentType agent_type = services_.llm_provider->agent_type();

    std::optional<std::string> text;
    if (services_.prompt_template) {
        auto looking = services_.prompt_template(run.agent_context, *config, std::string(session_reminder_template));
        text = co_await std::move(looking);
    }
    // Only a missing template falls back to the snippet. A template that is found but empty stays
    // as it is and ends the call below without a reminder.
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
    // The core memory entries are written afterwards, so they replace a rules variable of the same
    // name.
    for (auto& [k, v] : variables) context[k] = v;
    if (services_.core_memory_service && run.chat_context) {
        auto reading = services_.core_memory_service->get_core_memories_rendered_variable(
            run.agent_context, *run.chat_context, config.get(), run.agent_type.has_value());
        auto memories = co_await std::move(reading);
        if (!memories) {
            CORVO_LOG_WARN("[load_session_initialized_system_reminders] Failed to get core memory rendered variables: {}",
                           memories.error());
        } else if (*memories) {
            // Set as the text true, not as a JSON boolean, and only along with the memories; a
            // template has to cope with neither being set.
            context["core_memory_enabled"] = "true";
            context["core_memories"] = **memories;
        }
    }
    auto rendered = util::render_prompt_template(*text, bj::value(std::move(context)));
    if (!rendered) co_return std::nullopt;
    co_return std::move(*rendered);
}

}  // namespace corvo::agent_v3
