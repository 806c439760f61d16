/*
 * Creates worktrees through the IDE, names their branches with a model's help and keeps their
 * records through the repository. `create_worktree` only asks the IDE; `record_session_worktree`
 * then takes its answer, stores a row and links the chat session to it. `generate_branch_name`
 * streams an answer from the model service and falls back to a fixed stem when that yields
 * nothing. A second implementation stands in when there is no store: its lookups find nothing, and
 * its writes and worktree creation fail.
 */
#include "domain/worktree/worktree_service.hpp"

#include "domain/model/service/model_service.hpp"
#include "domain/ide_command/ide_command_adapter.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <chrono>
#include <random>

namespace corvo::worktree {

// These texts are what the database holds, so they must match those in `read_worktree_status`. The
// active case leaves the switch and shares the final return with any value outside the
// enumerators.
std::string_view worktree_status_text(WorktreeStatus status) {
    switch (status) {
        case WorktreeStatus::merged: return "merged";
        case WorktreeStatus::deleted: return "deleted";
        case WorktreeStatus::active: break;
    }
    return "active";
}

WorktreeStatus read_worktree_status(std::string_view text) {
    if (text == "deleted") return WorktreeStatus::deleted;
    if (text == "merged") return WorktreeStatus::merged;
    return WorktreeStatus::active;
}

// Wraps the lookup of the concrete service and flattens its error to plain text; a worktree that
// does not exist stays an empty optional, not an error.
boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>> WorktreeService::get_worktree_by_id(
    std::string worktree_id) {
    auto found = co_await get_worktree_by_worktree_id(std::move(worktree_id));
    if (!found) co_return std::unexpected(found.error().text());
    co_return std::move(*found);
}

namespace {
// Names the refused operation in a system error, so the caller's log shows which call needed the
// store.
common::ServiceError unavailable(std::string_view operation) {
    common::ServiceError e;
    e.kind = common::ServiceError::Kind::system;
    e.message = std::string(operation) + " is not available: the worktree store is not built";
    return e;
}
}  // namespace

WorktreeResult<void> UnavailableWorktreeService::create_worktree_record(WorktreeRecord) {
    co_return std::unexpected(unavailable("create_worktree_record"));
}
WorktreeResult<std::optional<WorktreeRecord>> UnavailableWorktreeService::get_latest_worktree_by_session_id(
    std::string) {
    // Finding nothing is a success here, so readers carry on as for a session without a worktree,
    // while the write methods return errors.
    co_return std::optional<WorktreeRecord>{};
}
WorktreeResult<std::optional<WorktreeRecord>> UnavailableWorktreeService::get_worktree_by_worktree_id(std::string) {
    co_return std::optional<WorktreeRecord>{};
}
WorktreeResult<void> UnavailableWorktreeService::update_status_by_session_id(std::string, WorktreeStatus) {
    co_return std::unexpected(unavailable("update_status_by_session_id"));
}
boost::asio::awaitable<std::string> UnavailableWorktreeService::generate_branch_name(chat::AgentContext,
                                                                                    std::string) {
    // Fixed and without a random suffix, so repeated calls give the same name.
    co_return "branch-unnamed";
}
boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>>
UnavailableWorktreeService::create_worktree(chat::AgentContext, std::string) {
    co_return std::unexpected(protocol::new_status(1000000, "create_worktree is not available"));
}
WorktreeResult<void> UnavailableWorktreeService::update_worktree_after_merge(std::string, std::string, std::string,
                                                                             std::string, std::string,
                                                                             std::optional<std::int64_t>) {
    co_return std::unexpected(unavailable("update_worktree_after_merge"));
}

// ---- the worktree service ----

namespace {

// Builds a message with a single text part; the part's other two fields stay unset.
model::RawChatMessage text_message(std::string role, std::string text) {
    model::RawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

// The text deltas of the answer up to its end, a failure, an error event or the done event.
boost::asio::awaitable<std::string> branch_stem(model::ModelService& models, model::SharedModelManager* manager,
                                                model::CustomModel fallback, chat::AgentContext context,
                                                std::string query) {
    const std::string& prompt = util::named_prompt_template("prompt_template_generate_worktree_branch_name_system_prompt");
    auto rendered = util::render_prompt_template(prompt, boost::json::value(boost::json::object{}));
    // If rendering fails, the unrendered template is sent as the system prompt, so naming goes on.
    std::string system = rendered ? std::move(*rendered) : prompt;
    std::optional<model::CustomModel> found;
    if (manager) {
        // The guard lives only in this block, so the manager is released before the model is
        // called and its answer streamed. `found` holds the configuration by value and stays valid
        // afterwards.
        auto guard = co_await manager->read();
        found = model::get_model_config_by_name(*guard, context, model::RawChatFunction::utils,
                                                "worktree_branch_generation", model::ModelPick{}, true);
    }
    model::CustomModel model_info;
    if (found) {
        model_info = std::move(*found);
    } else {
        // Without a manager or a matching configuration, the service's fallback model is used with
        // its configuration and model names replaced; its other settings stay.
        model_info = fallback;
        model_info.config_name = "worktree_branch_generation";
        model_info.model_name = "no_thinking_model";
    }
    model::LlmRawChatArgs args;
    args.messages = {text_message("system", std::move(system)), text_message("user", std::move(query))};
    args.function = model::RawChatFunction::utils;
    args.usage = model::LLMCallFrom::utils;
    auto stream = co_await models.llm_raw_chat(context, model_info, std::move(args));
    std::string answer;
    // A call that could not start gives an empty answer, which `generate_branch_name` replaces
    // with its fixed stem.
    if (!stream) co_return answer;
    for (;;) {
        auto item = co_await (*stream)->next();
        // The first test catches a failed read and the second the end of the stream; either way
        // the text received so far is kept.
        if (!item || !*item) break;
        const auto& event = **item;
        // Deltas are joined in order of arrival, so "fix-" and "login" give "fix-login". Events of
        // other kinds are passed over, except errors and done, which end the loop.
        if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) answer += out->response;
        else if (std::holds_alternative<adapter::ErrorEvent>(event) || std::holds_alternative<adapter::DoneEvent>(event))
            break;
    }
    co_return answer;
}

}  // namespace

std::string random_branch_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once, avoids a lock: `mt19937` must not be used by several
    // threads at the same time.
    thread_local std::mt19937 generator{std::random_device{}()};
    // The distribution includes both ends, hence the size minus one: 62 characters give indexes 0
    // to 61. Six picks allow 62^6, about 56.8 billion suffixes.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (auto& c : out) c = alphabet[pick(generator)];
    return out;
}

CreateWorktreeCall ide_create_worktree_call() {
    // The lambda is a coroutine and captures nothing; its arguments are taken by value and live in
    // the coroutine's frame, so it does not depend on the lambda object or the caller's variables
    // while suspended.
    return [](chat::AgentContext context, CreateWorktreeParams params)
               -> boost::asio::awaitable<std::expected<ide_command::ToolCommandResponse<WorktreeMetaData>,
                                                       ide_command::IdeCommandInvokeError>> {
        co_return co_await ide_command::invoke_command<ide_command::ToolCommandResponse<WorktreeMetaData>,
                                                       CreateWorktreeParams>(
            std::move(context), std::string(create_worktree_command), std::move(params), create_worktree_timeout_ms);
    };
}

// An empty `create_call` selects the real IDE command, so another function can be passed to
// replace it. `model_manager` is a plain pointer that may be null; the service does not own it, so
// it must outlive the service.
WorktreeServiceImpl::WorktreeServiceImpl(std::shared_ptr<WorktreeRepository> repository,
                                         std::shared_ptr<model::ModelService> models,
                                         model::SharedModelManager* model_manager, model::CustomModel fallback_model,
                                         CreateWorktreeCall create_call)
    : repository_(std::move(repository)),
      models_(std::move(models)),
      model_manager_(model_manager),
      fallback_model_(std::move(fallback_model)),
      create_call_(create_call ? std::move(create_call) : ide_create_worktree_call()) {}

WorktreeResult<void> WorktreeServiceImpl::create_worktree_record(WorktreeRecord record) {
    co_return co_await repository_->insert_worktree(std::move(record));
}

WorktreeResult<std::optional<WorktreeRecord>> WorktreeServiceImpl::get_latest_worktree_by_session_id(
    std::string session_id) {
    co_return co_await repository_->find_latest_worktree_by_session_id(std::move(session_id));
}

WorktreeResult<std::optional<WorktreeRecord>> WorktreeServiceImpl::get_worktree_by_worktree_id(std::string worktree_id) {
    co_return co_await repository_->find_worktree_by_worktree_id(std::move(worktree_id));
}

WorktreeResult<void> WorktreeServiceImpl::update_status_by_session_id(std::string session_id, WorktreeStatus status) {
    // The enum becomes its stored text here, so the repository only gets one of the three known
    // statuses from this path.
    co_return co_await repository_->update_worktree_status_by_session_id(std::move(session_id),
                                                                         std::string(worktree_status_text(status)));
}

boost::asio::awaitable<std::string> WorktreeServiceImpl::generate_branch_name(chat::AgentContext context,
                                                                             std::string query) {
    std::string stem;
    // Trimming comes before the empty check, so an answer of white space alone also counts as
    // none. An answer of " fix-login\n" gives a name like "fix-login-a1B2c3"; without a model
    // service or an answer it is like "branch-a1B2c3".
    if (models_) stem = util::trim_unicode_space(co_await branch_stem(*models_, model_manager_, fallback_model_, context, std::move(query)));
    co_return (stem.empty() ? std::string("branch") : stem) + "-" + random_branch_suffix();
}

boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>> WorktreeServiceImpl::create_worktree(
    chat::AgentContext context, std::string branch_name) {
    // The one name serves as both the workspace name and the branch name.
    CreateWorktreeParams params{branch_name, branch_name};
    auto reply = co_await create_call_(std::move(context), std::move(params));
    // Here the command itself failed and there is no reply to read, so the error carries the
    // command's name and the failure text as data.
    if (!reply) {
        boost::json::object data;
        data["command"] = create_worktree_command;
        data["error"] = reply.error().display();
        co_return std::unexpected(protocol::new_status_with_data(1000000, "IDE command failed", std::move(data)));
    }
    // The IDE did answer but may report a failure in its code; that code is passed on as the
    // status. `data` is used only after this check.
    if (auto error = ide_command::ide_command_error_from_code(reply->code, reply->error_message))
        co_return std::unexpected(protocol::new_status(reply->code, error->display()));
    co_return std::move(reply->data);
}

WorktreeResult<void> WorktreeServiceImpl::update_worktree_after_merge(std::string session_id,
                                                                      std::string merged_target_branch,
                                                                      std::string merged_target_hash,
                                                                      std::string merged_source_branch,
                                                                      std::string merged_source_hash,
                                                                      std::optional<std::int64_t> merged_at) {
    // The branch and hash arguments are all strings, so target before source must be kept in step
    // with the repository's signature. Without a merge time the current one is stored.
    co_return co_await repository_->update_worktree_after_merge(
        std::move(session_id), std::move(merged_target_branch), std::move(merged_target_hash),
        std::move(merged_source_branch), std::move(merged_source_hash), merged_at.value_or(util::unix_seconds_now()));
}

// Failures to store or link are logged and not returned, so the caller gets the record in every
// case and cannot tell from it whether the row exists.
boost::asio::awaitable<WorktreeRecord> record_session_worktree(WorktreeService& worktrees,
                                                               chat_session::ChatSessionService& sessions,
                                                               chat::AgentContext context,
                                                               WorktreeMetaData created) {
    WorktreeRecord record;
    record.worktree_id = util::new_object_id();
    // A context without a chat session gives an empty session id, and both calls below still run
    // with it.
    record.session_id = context.chat_session_id.value_or("");
    record.worktree_path = std::move(created.worktree_path);
    record.worktree_branch = std::move(created.current_branch_name);
    // One clock reading sets both times, so a new row starts with them equal;
    // `find_latest_worktree_by_session_id` sorts by `created_at`.
    record.created_at = record.updated_at = util::unix_seconds_now();
    // The record is passed as a copy because its ids are still needed for linking, for the log
    // lines and for the return value.
    auto stored = co_await worktrees.create_worktree_record(record);
    if (!stored)
        CORVO_LOG_WARN("[WorktreeService] create_worktree: failed to store the worktree record of session {}: {}",
                       record.session_id, stored.error().text());
    // The link is attempted whether or not the row was stored, using the id generated above.
    auto linked = co_await sessions.update_worktree_id_by_session_id(record.session_id, record.worktree_id);
    if (!linked)
        CORVO_LOG_WARN("[WorktreeService] create_worktree: failed to link session {} to worktree {}: {}",
                       record.session_id, record.worktree_id, linked.error().display());
    co_return record;
}

}  // namespace corvo::worktree
