/*
 * Turns a model's proposed edit into new file content, either by a full rewrite from a fast-apply
 * model or by resolving SEARCH/REPLACE blocks against the file. Both routes try the direct way
 * first, report an event for its outcome, and on failure ask a model for blocks that are resolved
 * in turn. The fast-apply fallback generates blocks from the edit plan, while the search/replace
 * fallback repairs the blocks that failed. The trace id is read near the entry and handed down by
 * value to the model calls and timing events. The ToolcallApplyOperations methods convert types
 * and forward to ApplyService.
 */
#include "domain/apply/apply_service_impl.hpp"

#include "domain/apply/language.hpp"
#include "domain/apply/text_searcher.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/json_repair/json_repair.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/tracing/tracing.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/object.hpp>

namespace corvo::apply {

using agent_v3::AgentType;
using model::CustomModel;
using model::RawChatFunction;
using telemetry::ApplyInvokeType;

namespace bj = boost::json;

namespace {

// A model answer that contains this text anywhere counts as unchanged, even with other text around
// it.
constexpr std::string_view no_change_marker = "<File before editing is no change>";
constexpr std::string_view apply_target = "corvo::domain::apply";

// Gives an empty string when there is no trace id; chat_request_fast_apply tests for that before
// it asks for timing events.
std::string current_trace_id() {
    auto trace = base::current_span_trace_id();
    return trace ? *trace : std::string();
}

// One apply event: the stage's pending event carries its start, hence the cost time.
template <class T>
void report(const chat::AgentContext& context, telemetry::DrelmEvent stage, ApplyInvokeType type,
            std::optional<AgentType> agent_type, std::string_view model_name, bool exceed_line_limit,
            const std::expected<T, ApplyError>& outcome) {
    // Only the variant name of an error goes into the event, not its message, and an empty
    // optional stands for success. The value inside a successful outcome is not looked at, which
    // is why one template serves texts and block answers alike.
    std::optional<std::string> failed;
    if (!outcome) failed = std::string(outcome.error().variant_name());
    telemetry::report_apply_event(telemetry::drelm_context_of(context), std::move(stage), type,
                                  agent_v3::agent_type_as_str(agent_type.value_or(AgentType::builder)), model_name,
                                  exceed_line_limit, failed);
}

// The comparison is strict, so a text with exactly fast_apply_line_limit lines is still within the
// limit. This agrees with the <= test by which chat_request_fast_apply picks its route.
bool over_line_limit(std::string_view text) { return count_lines(text) > fast_apply_line_limit; }

std::expected<std::string, ApplyError> render(std::string_view key, const bj::object& variables) {
    auto rendered = util::render_prompt_template(util::named_prompt_template(key), bj::value(variables));
    if (!rendered) return std::unexpected(ApplyError::system(rendered.error().message));
    return std::move(*rendered);
}

// A model answer read as SearchReplaceFixResponse: repaired into JSON first, then decoded.
std::expected<SearchReplaceFixResponse, ApplyError> decode_fix_answer(std::string_view answer) {
    // Either step can fail: the text may not be repairable into JSON, or the JSON may not fit the
    // response record. Both become system errors, so callers handle them like a failed model call.
    auto repaired = json_repair::repair_json(answer);
    if (!repaired) return std::unexpected(ApplyError::system(repaired.error().text()));
    auto decoded = parse_search_replace_fix_response(*repaired);
    if (!decoded) return std::unexpected(ApplyError::system(decoded.error().message));
    return std::move(*decoded);
}

// What the model call of a fast apply is made with when nothing is configured.
CustomModel builtin_fast_apply_model() {
    CustomModel m;
    m.is_preset = true;
    m.use_remote_service = true;
    m.multimodal = true;
    m.max_turn = 35;
    m.max_tokens = 1000;
    // The config_name is what a fast apply returns as the name of the model it used, so results of
    // this built-in model are labelled fast_apply.
    m.config_name = "fast_apply";
    m.model_name = "fast_apply";
    return m;
}

// The order of the tests decides which error the caller sees, and fast_apply_in_trace depends on
// it: not_changed ends the operation, while content_empty lets it go on to the fallback. An empty
// answer for an empty file therefore gives content_empty, because the emptiness test comes before
// the comparison. Trimming is used only to compare; the accepted answer is returned untrimmed.
std::expected<std::string, ApplyError> check_fast_apply_answer(std::string answer, std::string_view code_before) {
    if (answer.find(no_change_marker) != std::string::npos) return std::unexpected(ApplyError::not_changed());
    if (answer.empty()) return std::unexpected(ApplyError::content_empty());
    if (trim_unicode(answer) == trim_unicode(code_before)) return std::unexpected(ApplyError::not_changed());
    return answer;
}

std::vector<SearchReplaceFixResponseItem> to_items(std::vector<toolcall::EditBlock> blocks) {
    std::vector<SearchReplaceFixResponseItem> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) out.push_back({std::move(b.old_str), std::move(b.new_str)});
    return out;
}

// Codes above revavedu_update give nullopt instead of being cast. An enumerator added with a
// higher value is refused until this bound is moved up.
std::optional<AgentType> agent_of_code(std::uint8_t code) {
    if (code > static_cast<std::uint8_t>(AgentType::revavedu_update)) return std::nullopt;
    return static_cast<AgentType>(code);
}

}  // namespace

// The match is exact and case-sensitive, and an unset variable counts as not being a plugin
// environment.
bool is_plugin_env(const std::optional<std::string>& value) {
    return value && (*value == "plugin" || *value == "plugin_ovra" || *value == "plugin_remote" ||
                     *value == "plugin_remote_ovra");
}

// A failed fetch and a setting that is not there both lead to the default, so callers get a limit
// in each case and need no error path. A configured 0 is returned as it is; as callers test size >
// limit, it stops the model repair for every non-empty file.
boost::asio::awaitable<std::uint64_t> get_fix_edit_file_size_limit(chat::AgentContext context) {
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(context, 1000);
    if (!config) {
        CORVO_LOG_WARN("get_fix_edit_file_size_limit error: {}", config.error().display());
        co_return default_fix_edit_file_size_limit;
    }
    const auto& features = config->kesto_app.ai_features;
    if (!features || !features->fix_edit_file_size_limit) co_return default_fix_edit_file_size_limit;
    co_return *features->fix_edit_file_size_limit;
}

// The record repository may be null, and fast apply then neither looks up nor stores results. The
// members of the options that this file uses are tested before use as well, so each may be left
// empty.
ApplyServiceImpl::ApplyServiceImpl(std::shared_ptr<model::ModelService> model_service,
                                   std::shared_ptr<FastApplyRecordRepository> fast_apply_record_repository,
                                   std::shared_ptr<chat_turn::ChatTurnService> chat_turn_service,
                                   ApplyServiceOptions options)
    : deps_{std::move(model_service), std::move(chat_turn_service)},
      records_(std::move(fast_apply_record_repository)),
      options_(std::move(options)) {}

// An injected function replaces the dynamic configuration completely. Nothing is kept between
// calls, so the two stages of search_replace_structure_blocks, which each ask for the limit, may
// work with different values.
boost::asio::awaitable<std::uint64_t> ApplyServiceImpl::size_limit(chat::AgentContext context) {
    if (options_.fix_edit_file_size_limit) co_return co_await options_.fix_edit_file_size_limit(context);
    co_return co_await get_fix_edit_file_size_limit(context);
}

// ---- block repair and generation ----

boost::asio::awaitable<std::expected<SearchReplaceFixResponse, ApplyError>> ApplyServiceImpl::fix_search_replace_blocks(
    chat::AgentContext context, SearchReplaceStructureBlocksRequest request, std::string error_message,
    CustomModel model, RawChatFunction selection, std::optional<AgentType> agent_type, std::string trace_id) {
    // Sends the file, the failing blocks and the reasons for the failure as a single user message,
    // then decodes the answer. The blocks that come back are only a proposal: nothing here checks
    // them against the file, so callers have to resolve or locate them again.
    bj::object variables;
    variables["code_before"] = request.code_before;
    variables["edit_blocks"] = blocks_to_prompt_json(request.edit_blocks);
    variables["edit_instruction"] = request.edit_instruction;
    variables["error_message"] = std::move(error_message);
    // The schema travels inside the prompt so that the model answers in the shape
    // decode_fix_answer reads.
    variables["json_schema"] = fix_response_schema_text();
    auto prompt = render("prompt_template_search_replace_fix_prompt", variables);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    ApplyModelCallArgs args{std::move(model), apply_model_timeout, request.user_message_id, {}, selection,
                            model::LLMCallFrom::search_replace_fix};
    args.messages.push_back(apply_text_message("user", std::move(*prompt)));
    auto answer = co_await call_apply_model(deps_, context, std::move(args), agent_type, std::move(trace_id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_fix_answer(*answer);
}

// Asks for edit blocks derived from the edit plan instead of a whole rewritten file. It serves as
// the fallback of fast_apply_in_trace and as the only route of chat_request_fast_apply for texts
// over the line limit. There are no earlier blocks or errors to send, and no agent type is passed
// to the model call.
boost::asio::awaitable<std::expected<SearchReplaceFixResponse, ApplyError>>
ApplyServiceImpl::fix_fast_apply_by_editing_blocks(chat::AgentContext context, FastApplyRequest request,
                                                   CustomModel model, RawChatFunction selection, std::string trace_id) {
    bj::object variables;
    variables["code_before"] = request.code_before;
    variables["edit_plan"] = request.edit_plan;
    variables["edit_instruction"] = request.edit_instruction;
    variables["target_file"] = request.file_path;
    // A missing language is passed as an explicit null, so the template variable is still defined.
    variables["language"] = request.language ? bj::value(*request.language) : bj::value(nullptr);
    variables["json_schema"] = fix_response_schema_text();
    auto prompt = render("prompt_template_fast_apply_fix_prompt", variables);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    ApplyModelCallArgs args{std::move(model), apply_model_timeout, request.user_message_id, {}, selection,
                            model::LLMCallFrom::fast_apply_fix};
    args.messages.push_back(apply_text_message("user", std::move(*prompt)));
    auto answer = co_await call_apply_model(deps_, context, std::move(args), std::nullopt, std::move(trace_id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_fix_answer(*answer);
}

// ---- fast apply ----

boost::asio::awaitable<std::expected<FastApplyOutput, ApplyError>> ApplyServiceImpl::fast_apply(
    chat::AgentContext context, FastApplyRequest request, CustomModel model, FastApplySourceType source_type,
    RawChatFunction selection) {
    std::string trace_id = current_trace_id();
    tracing::TracingSpan span("fast_apply", std::string(apply_target), tracing::Level::info);
    // The work sits in a separate method so that chat_request_fast_apply can run it under its own
    // span and trace id, without opening a second fast_apply span.
    co_return co_await fast_apply_in_trace(std::move(context), std::move(request), std::move(model), source_type,
                                           selection, std::move(trace_id));
}

// Runs in a fixed order: reuse a stored result, build the prompts, choose a model, let it rewrite
// the file, and fall back to generated edit blocks if the rewrite fails. The record is written
// only after success, so a failed attempt leaves nothing behind that a later call with the same
// source_id would pick up.
boost::asio::awaitable<std::expected<FastApplyOutput, ApplyError>> ApplyServiceImpl::fast_apply_in_trace(
    chat::AgentContext context, FastApplyRequest request, CustomModel model, FastApplySourceType source_type,
    RawChatFunction selection, std::string trace_id) {
    // Read on every call, through the injected function if there is one. In a plugin environment
    // the model is picked by usage kind and called with the caller's selection, and configured
    // prompts are ignored. Elsewhere it is picked by the name fast_apply and called with the
    // builder selection.
    const bool plugin =
        is_plugin_env(options_.ai_native_env ? options_.ai_native_env() : base::read_env_var(base::env::ai_native_env));
    // 1. A stored result of the same tool call.
    if (records_) {
        auto stored = co_await records_->find_by_source(FastApplySourceType::tool_call, request.source_id);
        // The first test covers a failed lookup, the second a lookup without a match; in both
        // cases the edit is simply computed, so a lookup error does not fail the request. No model
        // ran for a stored result, hence the empty model name.
        if (stored && *stored) co_return FastApplyOutput{(*stored)->code_after, ""};
    }
    // 2., 3. Language and inputs.
    std::optional<std::string> language = request.language;
    // A language given in the request wins over the file extension. If the extension is not known
    // either, language stays unset and the prompt receives null.
    if (!language) {
        std::string_view found = language_from_extension(request.file_path);
        if (!found.empty()) language = std::string(found);
    }
    // From here on this is the text being edited. The prompt, the change check, the line and size
    // limits, the block resolution and the stored record all have to use the same text, otherwise
    // the result would be judged against another version of the file.
    const std::string code_before = request.code_before_real ? *request.code_before_real : request.code_before;
    // Keeps the language after the extension lookup, not just the one from the request.
    ApplyContext edit_context{request.file_path, language, request.guideline};
    // 4. Prompts and the fast-apply model.
    bj::object variables;
    variables["guideline"] = request.guideline ? bj::value(*request.guideline) : bj::value(nullptr);
    variables["edit_instruction"] = request.edit_instruction;
    variables["edit_plan"] = request.edit_plan;
    variables["language"] = language ? bj::value(*language) : bj::value(nullptr);
    variables["code_before"] = code_before;
    std::string system_prompt = util::named_prompt_template("prompt_template_fast_apply_base_prompt");
    std::string user_template = util::named_prompt_template("prompt_template_fast_apply_user_prompt");
    std::optional<CustomModel> apply_model;
    if (!plugin && options_.model_manager) {
        auto manager = co_await options_.model_manager->read();
        auto key = model::model_prompt_config_key(context, RawChatFunction::builder, "fast_apply", "fast_apply", true);
        // A configured entry replaces the system and the user template together, so the two come
        // from the same source. Without an entry the named templates above stay in use.
        if (auto it = manager->maps.model_extras_b.find(key); it != manager->maps.model_extras_b.end()) {
            system_prompt = it->second.system;
            user_template = it->second.user;
        }
    }
    // Only the user template has its variables filled in; the system prompt is sent as it stands.
    auto rendered = util::render_prompt_template(user_template, bj::value(variables));
    if (!rendered) {
        ApplyError error = ApplyError::system("render prompt error: " + rendered.error().message);
        // The log line gives the lengths of the code and the instruction rather than their text.
        if (!plugin)
            CORVO_LOG_ERROR("build_general_apply_prompts failed: {}; language={}, code_before_len={}, "
                            "edit_instruction_len={}",
                            error.display(), language ? "Some(" + json::debug_form(*language) + ")" : "None",
                            code_before.size(), request.edit_instruction.size());
        co_return std::unexpected(std::move(error));
    }
    const std::string full_prompt = std::move(*rendered);
    if (options_.model_manager) {
        auto manager = co_await options_.model_manager->read();
        if (plugin)
            apply_model = model::get_model_config_by_kind(*manager, context, selection, model::ModelUsage::fast_apply,
                                                          model::ModelPick{});
        else
            apply_model = model::get_model_config_by_name(*manager, context, RawChatFunction::builder, "fast_apply",
                                                          model::ModelPick{}, true);
    }
    // This covers both a manager that is not set and one that has no matching model. After it
    // apply_model holds a value, which the dereferences below rely on.
    if (!apply_model) apply_model = plugin ? builtin_fast_apply_model() : model;
    // 5., 6. The rewrite.
    record_apply_timing_event(trace_id, "rs_06_get_fast_apply_model");
    // Created only now, so the reported time leaves out the stored-result lookup, the prompt
    // rendering and the model choice.
    telemetry::DrelmEvent stage;
    // The model is copied into the arguments, because its config_name is needed again once the
    // call has succeeded.
    ApplyModelCallArgs args{*apply_model, apply_model_timeout, request.user_message_id, {},
                            plugin ? selection : RawChatFunction::builder, model::LLMCallFrom::fast_apply};
    args.messages.push_back(apply_text_message("system", system_prompt));
    args.messages.push_back(apply_text_message("user", full_prompt));
    auto answer = co_await call_apply_model(deps_, context, std::move(args), std::nullopt, trace_id);
    // 7. The answer.
    std::expected<std::string, ApplyError> outcome =
        answer ? check_fast_apply_answer(std::move(*answer), code_before) : std::unexpected(std::move(answer.error()));
    // 8., 9. Its apply event.
    auto agent_type = co_await get_turn_agent_type(deps_, request.user_message_id);
    const bool exceed = over_line_limit(code_before);
    report(context, std::move(stage), ApplyInvokeType::FastApply, agent_type.value_or(AgentType::builder),
           model.model_name, exceed, outcome);
    // 10., 11. The fallback.
    const std::uint64_t limit = co_await size_limit(context);
    std::string code_after;
    std::string model_config_name;
    if (outcome) {
        code_after = std::move(*outcome);
        model_config_name = apply_model->config_name;
    } else {
        // A reference into outcome, which is not modified again before the method returns, so it
        // stays valid across the awaits below.
        const ApplyError& rewrite_error = outcome.error();
        CORVO_LOG_ERROR("process fast apply model response error: {}", rewrite_error.display());
        // An unchanged result is final: the model either said that nothing changes or returned the
        // same text, and no blocks are requested for it.
        if (rewrite_error.kind == ApplyError::Kind::not_changed) co_return std::unexpected(rewrite_error);
        // The size is counted in bytes, unlike the line limit used for the event, and the limit
        // itself is still allowed: with a limit of 1000, a text of 1000 bytes goes to the fallback
        // and one of 1001 returns the rewrite's error.
        if (code_before.size() > limit) {
            CORVO_LOG_INFO("Do not fix with big content");
            co_return std::unexpected(rewrite_error);
        }
        record_apply_timing_event(trace_id, "rs_06_fast_apply_fallback");
        telemetry::DrelmEvent fallback_stage;
        // The fallback uses the caller's model and selection, not the fast-apply model whose
        // rewrite just failed, so the returned name is taken from model further down. The request
        // is passed as a copy because the record still needs its fields.
        auto blocks = co_await fix_fast_apply_by_editing_blocks(context, request, model, selection, trace_id);
        // The initial error is only a placeholder; each branch below assigns the real outcome.
        std::expected<std::string, ApplyError> fixed = std::unexpected(ApplyError::system(""));
        if (!blocks) {
            fixed = std::unexpected(std::move(blocks.error()));
        } else {
            // The blocks must match the text that the rewrite worked on, so they are resolved
            // against the local code_before.
            auto resolved = edit_resolver(context, blocks->result, code_before);
            if (resolved) {
                fixed = std::move(*resolved);
            } else {
                std::string joined = join_texts(resolved.error(), "\n");
                CORVO_LOG_ERROR("fix fast apply by generating editing blocks and search replace failed, error: {}",
                                joined);
                // The message keeps the error of the rewrite next to that of the fallback, as the
                // second alone would not show why the fallback was needed.
                fixed = std::unexpected(ApplyError::fix_invalid_format(
                    "fast_apply error: " + rewrite_error.debug_text() + ", search replace fix error: " + joined));
            }
        }
        // Reported before the error return, so a failed fallback leaves an event too.
        report(context, std::move(fallback_stage), ApplyInvokeType::FastApplyFix,
               agent_type.value_or(AgentType::builder), model.model_name, exceed, fixed);
        if (!fixed) co_return std::unexpected(std::move(fixed.error()));
        code_after = std::move(*fixed);
        model_config_name = model.config_name;
    }
    // 12. Store and return.
    if (records_) {
        // The stored full_prompt is the rendered user prompt without the system prompt. The text
        // in code_after is copied because it is still returned below. What create returns is
        // ignored, so a failed store does not cost the caller a finished edit.
        FastApplyRecord record{request.source_id,       source_type, code_before, request.edit_plan,
                               request.edit_instruction, std::move(edit_context), full_prompt, code_after};
        (void)co_await records_->create(std::move(record));
    }
    co_return FastApplyOutput{std::move(code_after), std::move(model_config_name)};
}

// ---- search/replace ----

boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> ApplyServiceImpl::search_replace(
    chat::AgentContext context, SearchReplaceRequest request, CustomModel model, RawChatFunction selection,
    std::optional<AgentType> agent_type) {
    tracing::TracingSpan span("search_replace", std::string(apply_target), tracing::Level::info);
    // A plan that cannot be parsed ends here, before a model is called or an apply event is
    // reported.
    auto blocks = parse_search_replace_blocks(std::move(request.edit_plan));
    if (!blocks) co_return std::unexpected(std::move(blocks.error()));
    SearchReplaceStructureBlocksRequest structured{request.user_message_id, request.file_path,
                                                   std::move(request.code_before), std::move(*blocks),
                                                   std::move(request.edit_instruction), std::nullopt};
    co_return co_await search_replace_structure_blocks(std::move(context), std::move(structured), std::move(model),
                                                       selection, agent_type);
}

// Works in two stages. The first resolves the blocks and, if that fails, lets a model repair them
// once; if this does not help either, the call fails. The second deals with blocks that resolved
// but left the text as it was, and asks a model once for blocks that do change it. Failures of the
// second stage are reported as events but not returned as errors: the caller then gets the
// unchanged content.
boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> ApplyServiceImpl::search_replace_structure_blocks(
    chat::AgentContext context, SearchReplaceStructureBlocksRequest request, CustomModel model,
    RawChatFunction selection, std::optional<AgentType> agent_type) {
    std::string trace_id = current_trace_id();
    tracing::TracingSpan span("search_replace_structure_blocks", std::string(apply_target), tracing::Level::info);
    // Stage 1: resolve, and repair on failure.
    telemetry::DrelmEvent stage;
    Resolution resolution = edit_resolver(context, request.edit_blocks, request.code_before);
    std::string base = request.code_before;
    bool exceed = over_line_limit(request.code_before);
    // The real content is tried only after the blocks failed on code_before, and base switches to
    // it only when that second attempt succeeds. The line-limit flag follows the real content
    // whenever it is given, whichever text matched.
    if (request.code_before_real) {
        exceed = over_line_limit(*request.code_before_real);
        if (!resolution) {
            resolution = edit_resolver(context, request.edit_blocks, *request.code_before_real);
            if (resolution) base = *request.code_before_real;
        }
    }
    // The event gets a converted copy. The resolution itself is kept, as its list of reasons is
    // needed for the repair prompt.
    auto mapped = resolution_to_apply_result(resolution);
    report(context, std::move(stage), ApplyInvokeType::SearchReplace, agent_type, model.model_name, exceed, mapped);
    std::uint64_t limit = co_await size_limit(context);
    std::string new_content;
    if (resolution) {
        new_content = std::move(*resolution);
    } else {
        std::string error_message = join_texts(resolution.error(), "\n\n");
        // Both failure exits return this error. It is built from the reasons of the first
        // resolution, so the caller learns what was wrong with its own blocks and not with the
        // model's repair of them.
        auto stage_failed = [&] { return ApplyError::invalid_data("edit_plan", error_message, 400); };
        if (request.code_before.size() > limit) {
            CORVO_LOG_INFO("Do not fix with big content");
            co_return std::unexpected(stage_failed());
        }
        CORVO_LOG_INFO("try to fix replace blocks err, error: {}", error_message);
        telemetry::DrelmEvent fix_stage;
        auto fixed = co_await fix_search_replace_blocks(context, request, error_message, model, selection, agent_type,
                                                        trace_id);
        bool repaired = false;
        if (!fixed) {
            report(context, std::move(fix_stage), ApplyInvokeType::SearchReplaceFix, agent_type, model.model_name,
                   exceed, fixed);
            CORVO_LOG_ERROR("fix search replace blocks failed, error: {}", fixed.error().display());
        } else {
            CORVO_LOG_INFO("fix search replace blocks success, result: {}", json::debug_form(*fixed));
            // The model was shown code_before, so its blocks are resolved against that text and
            // not against the real content.
            auto second = resolution_to_apply_result(edit_resolver(context, fixed->result, request.code_before));
            report(context, std::move(fix_stage), ApplyInvokeType::SearchReplaceFix, agent_type, model.model_name,
                   exceed, second);
            if (second) {
                new_content = std::move(*second);
                repaired = true;
            }
        }
        // Reached with false both when the model call or its decoding failed and when the repaired
        // blocks did not resolve. There is no further attempt.
        if (!repaired) {
            CORVO_LOG_ERROR("fix search replace blocks still failed, finish fix job.");
            co_return std::unexpected(stage_failed());
        }
    }
    // Stage 2: an edit that changed nothing.
    limit = co_await size_limit(context);
    // Content that differs from code_before is finished. Unchanged content over the size limit is
    // returned as a success too, without asking the model. A block whose old and new text are the
    // same is a typical way to get past this test with a small file.
    if (new_content != request.code_before || request.code_before.size() > limit)
        co_return AppliedContent{std::move(new_content), std::move(base)};
    CORVO_LOG_INFO("try to fix not changed replace blocks");
    telemetry::DrelmEvent nc_stage;
    const bool nc_exceed = over_line_limit(request.code_before);
    // If no block is singled out as unchanged, the full list is shown, so the model still has the
    // edit to work from.
    EditBlocks shown = not_changed_blocks(request.edit_blocks);
    if (shown.empty()) shown = request.edit_blocks;
    // This prompt carries no error_message, because the blocks did resolve and there is no reason
    // text to give.
    bj::object variables;
    variables["code_before"] = request.code_before;
    variables["edit_blocks"] = blocks_to_prompt_json(shown);
    variables["edit_instruction"] = request.edit_instruction;
    variables["json_schema"] = fix_response_schema_text();
    std::expected<SearchReplaceFixResponse, ApplyError> answer = std::unexpected(ApplyError::system(""));
    // A rendering error is put into answer instead of being returned. It then takes the same way
    // as a failed model call: one event, and the unchanged content for the caller.
    if (auto prompt = render("prompt_template_search_replace_not_changed_fix_prompt", variables); !prompt) {
        answer = std::unexpected(std::move(prompt.error()));
    } else {
        ApplyModelCallArgs args{model, apply_model_timeout, request.user_message_id, {}, selection,
                                model::LLMCallFrom::search_replace_fix};
        args.messages.push_back(apply_text_message("user", std::move(*prompt)));
        auto text = co_await call_apply_model(deps_, context, std::move(args), agent_type, trace_id);
        answer = text ? decode_fix_answer(*text) : std::unexpected(std::move(text.error()));
    }
    // From here on a failure costs only the extra attempt, and the content of the first stage is
    // returned as a success.
    if (!answer) {
        report(context, std::move(nc_stage), ApplyInvokeType::SearchReplaceNotChangedFix, agent_type, model.model_name,
               nc_exceed, answer);
        co_return AppliedContent{std::move(new_content), std::move(base)};
    }
    CORVO_LOG_INFO("fix not changed search replace blocks success, result: {}", json::debug_form(*answer));
    auto resolved = edit_resolver(context, answer->result, request.code_before);
    if (!resolved) {
        report(context, std::move(nc_stage), ApplyInvokeType::SearchReplaceNotChangedFix, agent_type, model.model_name,
               nc_exceed, resolution_to_apply_result(std::move(resolved)));
        co_return AppliedContent{std::move(new_content), std::move(base)};
    }
    // New blocks that again change nothing are reported as a failure, yet the call itself still
    // succeeds and returns that same text.
    if (*resolved == request.code_before) {
        std::expected<std::string, ApplyError> unchanged = std::unexpected(ApplyError::system("NotChangedAfterFix"));
        report(context, std::move(nc_stage), ApplyInvokeType::SearchReplaceNotChangedFix, agent_type, model.model_name,
               nc_exceed, unchanged);
    } else {
        report(context, std::move(nc_stage), ApplyInvokeType::SearchReplaceNotChangedFix, agent_type, model.model_name,
               nc_exceed, std::expected<std::string, ApplyError>(*resolved));
    }
    co_return AppliedContent{std::move(*resolved), std::move(base)};
}

// ---- block location ----

boost::asio::awaitable<LocatedBlocks> ApplyServiceImpl::find_replaceable_blocks(chat::AgentContext context,
                                                                               FindReplaceableBlocksRequest request,
                                                                               CustomModel model,
                                                                               RawChatFunction selection) {
    std::string trace_id = current_trace_id();
    // The qualified name is required: inside this method the unqualified one would find the member
    // itself and not the free function that does the matching. At most two attempts are made, with
    // one model repair between them. If the repair fails the caller gets the reasons of the first
    // attempt, otherwise the outcome of the second.
    auto first = apply::find_replaceable_blocks(context, request.edit_blocks, request.code_before);
    if (first) co_return first;
    CORVO_LOG_INFO("find_replaceable_blocks failed, trying to fix with model. errors: {}",
                   json::debug_form(first.error()));
    // The path is left empty because fix_search_replace_blocks does not read it.
    SearchReplaceStructureBlocksRequest repair{request.user_message_id, "", request.code_before,
                                               request.edit_blocks,     request.edit_instruction, std::nullopt};
    auto fixed = co_await fix_search_replace_blocks(context, repair, join_texts(first.error(), ", "), std::move(model),
                                                    selection, std::nullopt, std::move(trace_id));
    if (!fixed) {
        CORVO_LOG_ERROR("Failed to fix replaceable blocks: {}", fixed.error().debug_text());
        co_return first;
    }
    auto second = apply::find_replaceable_blocks(context, fixed->result, request.code_before);
    if (!second) CORVO_LOG_ERROR("Second attempt failed. errors: {}", json::debug_form(second.error()));
    co_return second;
}

// ---- the IDE requests ----

boost::asio::awaitable<std::expected<FixSearchReplaceApiResponse, ApplyError>>
ApplyServiceImpl::fix_search_replace_blocks_api(chat::AgentContext context, FixSearchReplaceApiRequest request,
                                                RawChatFunction function) {
    std::string trace_id = current_trace_id();
    tracing::TracingSpan span("fix_search_replace_blocks_api", std::string(apply_target), tracing::Level::info);
    SearchReplaceStructureBlocksRequest repair{request.user_message_id, "", request.code_before,
                                               request.edit_blocks,     request.edit_instruction, std::nullopt};
    // No matching has been tried at this point, so there are no real errors to pass on. The
    // reasons for the prompt are made from the blocks, on the assumption that the client sends
    // blocks which were not found.
    std::string error_message = join_texts(not_found_error_texts(request.edit_blocks), "\n");
    std::optional<CustomModel> chosen;
    if (options_.model_manager) {
        auto manager = co_await options_.model_manager->read();
        chosen = model::get_model_config_by_name(*manager, context, RawChatFunction::chat,
                                                 request.custom_model.config_name, model::ModelPick{},
                                                 request.custom_model.is_preset);
    }
    if (!chosen) {
        // Without a match the model from the request is used, with its model_name overwritten by
        // config_name; a different model_name sent by the client has no effect.
        chosen = request.custom_model;
        chosen->model_name = chosen->config_name;
    }
    auto fixed = co_await fix_search_replace_blocks(context, repair, std::move(error_message), *chosen, function,
                                                    std::nullopt, trace_id);
    // A failed repair is an error of the operation, whereas blocks that cannot be located
    // afterwards give a normal response with code 1.
    if (!fixed) co_return std::unexpected(std::move(fixed.error()));
    CORVO_LOG_INFO("In fix_search_replace_blocks_api, fix_result: {}", json::debug_form(*fixed));
    FindReplaceableBlocksRequest locate{request.user_message_id, request.code_before, fixed->result,
                                        request.edit_instruction, request.file_path};
    // This method may ask the model for a repair itself if the blocks do not match, so one request
    // can go through two rounds of repair.
    auto located = co_await find_replaceable_blocks(context, std::move(locate), *chosen, function);
    FixSearchReplaceApiResponse response;
    if (located) {
        CORVO_LOG_INFO("Successfully found replaceable blocks: {}", json::debug_form(*located));
        response.code = 0;
        response.message = "success";
        response.edit_blocks = std::move(*located);
    } else {
        CORVO_LOG_ERROR("Failed to find replaceable blocks: {}", json::debug_form(located.error()));
        response.code = 1;
        response.message = "failed to find replaceable blocks";
        // The repaired blocks were copied into the locate request, so they are still intact here
        // and the client receives them along with the reasons.
        response.edit_blocks = std::move(fixed->result);
        response.error = join_texts(located.error(), "; ");
    }
    co_return response;
}

// Chooses the route by the number of lines: up to and including the limit the file goes through
// fast_apply_in_trace, beyond it straight to generated edit blocks, which spares the model from
// writing out a long file.
boost::asio::awaitable<std::expected<ChatFastApplyResponse, ApplyError>> ApplyServiceImpl::chat_request_fast_apply(
    chat::AgentContext context, ChatFastApplyRequest request) {
    std::string trace_id = current_trace_id();
    tracing::TracingSpan span("chat_request_fast_apply", std::string(apply_target), tracing::Level::info);
    // Used only on the route for long files, since fast_apply_in_trace reports its own events. Its
    // time therefore includes the model lookup below.
    telemetry::DrelmEvent stage;
    std::string message_id = request.user_message_id ? *request.user_message_id : util::new_object_id();
    // The first value is a fresh source_id, so sending the same request again does not return a
    // stored result. The initializers follow the member order of FastApplyRequest and have to be
    // changed along with it.
    FastApplyRequest apply_request{util::new_object_id(),
                                   request.code_before.value_or(""),
                                   request.editing_plan,
                                   request.editing_logic.value_or(""),
                                   request.file_path,
                                   message_id,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt};
    auto turn_agent = co_await get_turn_agent_type(deps_, message_id);
    RawChatFunction selection = selection_code_for_agent(turn_agent);
    std::optional<CustomModel> chosen;
    if (options_.model_manager) {
        auto manager = co_await options_.model_manager->read();
        chosen = model::get_model_config_by_name(*manager, context, RawChatFunction::chat,
                                                 request.custom_model.config_name, model::ModelPick{},
                                                 request.custom_model.is_preset);
    }
    if (!chosen) {
        chosen = request.custom_model;
        chosen->model_name = chosen->config_name;
    }
    record_apply_timing_event(trace_id, "rs_06_get_custom_model");
    std::string new_content;
    std::string model_name;
    // The lines are counted before apply_request is moved into the call below; only the other
    // branch goes on using it afterwards.
    if (count_lines(apply_request.code_before) <= fast_apply_line_limit) {
        auto applied = co_await fast_apply_in_trace(context, std::move(apply_request), *chosen,
                                                    FastApplySourceType::code_block, selection, trace_id);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        new_content = std::move(applied->code_after);
        model_name = std::move(applied->model_config_name);
    } else {
        // Passed as a copy, because the blocks are resolved against its code_before afterwards.
        auto blocks = co_await fix_fast_apply_by_editing_blocks(context, apply_request, *chosen, selection, trace_id);
        std::expected<std::string, ApplyError> outcome = std::unexpected(ApplyError::system(""));
        if (!blocks) {
            outcome = std::unexpected(std::move(blocks.error()));
        } else {
            auto resolved = edit_resolver(context, blocks->result, apply_request.code_before);
            if (resolved) {
                outcome = std::move(*resolved);
            } else {
                std::string joined = join_texts(resolved.error(), "\n");
                CORVO_LOG_ERROR("fix fast apply by generating editing blocks and search replace failed, error: {}",
                                joined);
                // Blocks that do not resolve are returned as file_too_large, as the length of the
                // file is why this route was taken. The same failure in fast_apply_in_trace gives
                // fix_invalid_format.
                outcome = std::unexpected(
                    ApplyError::file_too_large("fast_apply downgrade to search replace fix error: " + joined));
            }
        }
        auto agent_type = co_await get_turn_agent_type(deps_, message_id);
        // The line-limit flag is fixed to true because this branch runs only for texts over the
        // limit. A turn without an agent type is reported as chat here, and as builder in
        // fast_apply_in_trace.
        report(context, std::move(stage), ApplyInvokeType::SearchReplace, agent_type.value_or(AgentType::chat),
               chosen->model_name, true, outcome);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        new_content = std::move(*outcome);
        model_name = chosen->config_name;
    }
    ChatFastApplyResponse response;
    response.code = 0;
    response.status = "success";
    response.message = std::move(new_content);
    response.model = std::move(model_name);
    // The events are looked up by trace id, so without one the field stays absent.
    if (!trace_id.empty()) response.timing_events = telemetry::timing_events_of(trace_id, telemetry::TimingKind::fast_apply);
    co_return response;
}

// ---- the tool-call service's view ----

boost::asio::awaitable<std::expected<std::string, std::string>> ToolcallApplyOperations::fast_apply(
    chat::AgentContext context, toolcall::FastApplyRequest request, CustomModel model) {
    // The tool call id becomes the source_id under which the result is stored, so repeating a call
    // with the same id can be answered without a model.
    FastApplyRequest apply_request{std::move(request.toolcall_id),
                                   std::move(request.file_content.content),
                                   std::move(request.edit),
                                   std::move(request.instruction),
                                   std::move(request.file_path),
                                   std::move(request.message_id),
                                   std::move(request.file_content.real_content),
                                   std::move(request.code_language),
                                   std::nullopt};
    auto done = co_await apply_->fast_apply(std::move(context), std::move(apply_request), std::move(model),
                                            FastApplySourceType::tool_call, RawChatFunction::builder);
    // The ApplyError is reduced to its display text; the tool-call service cannot tell the kinds
    // of error apart any more.
    if (!done) co_return std::unexpected(done.error().display());
    co_return std::move(done->code_after);
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
ToolcallApplyOperations::search_replace_structure_blocks(chat::AgentContext context,
                                                         toolcall::StructureApplyRequest request, CustomModel model,
                                                         std::uint8_t scene, std::uint8_t agent_type) {
    // The path stays empty, as the search/replace stages work on the texts alone. The real content
    // is passed on, so blocks that fail on content get a second try on it.
    SearchReplaceStructureBlocksRequest structured{std::move(request.message_id),
                                                   "",
                                                   std::move(request.file_content.content),
                                                   to_items(std::move(request.blocks)),
                                                   std::move(request.instruction),
                                                   std::move(request.file_content.real_content)};
    auto done = co_await apply_->search_replace_structure_blocks(std::move(context), std::move(structured),
                                                                 std::move(model), static_cast<RawChatFunction>(scene),
                                                                 agent_of_code(agent_type));
    if (!done) co_return std::unexpected(done.error().display());
    co_return std::move(*done);
}

boost::asio::awaitable<std::expected<std::vector<toolcall::EditBlock>, std::vector<std::string>>>
ToolcallApplyOperations::find_replaceable_blocks(chat::AgentContext context, toolcall::FindBlocksRequest request,
                                                 CustomModel model) {
    // The request's second_text takes the place of the edit instruction and reaches the model only
    // if a repair is needed.
    FindReplaceableBlocksRequest locate{std::move(request.message_id), std::move(request.base),
                                        to_items(std::move(request.blocks)), std::move(request.second_text),
                                        std::move(request.file_path)};
    auto done = co_await apply_->find_replaceable_blocks(std::move(context), std::move(locate), std::move(model),
                                                         RawChatFunction::builder);
    if (!done) co_return std::unexpected(std::move(done.error()));
    std::vector<toolcall::EditBlock> out;
    out.reserve(done->size());
    for (auto& b : *done) out.push_back({std::move(b.old_str), std::move(b.new_str)});
    co_return out;
}

std::optional<std::string> ToolcallApplyOperations::find_similar_region(std::string_view file, std::string_view old_block,
                                                                        std::string_view new_block) const {
    auto outcome = search_text(file, old_block, new_block);
    const auto* found = std::get_if<SearchFound>(&outcome);
    // The bounds test comes before substr, which would otherwise shorten a region that runs past
    // the end, or throw for an offset beyond it. In a file of 10 bytes, offset 8 with length 2 is
    // accepted, while length 3 gives 11 and returns nullopt.
    if (!found || found->matched.offset + found->matched.length > file.size()) return std::nullopt;
    // Returns the file's own text and not old_block, so the caller sees the region as it really
    // stands.
    return std::string(file.substr(found->matched.offset, found->matched.length));
}

boost::asio::awaitable<std::expected<std::string, std::string>> ToolcallApplyOperations::search_replace(
    chat::AgentContext context, toolcall::SearchReplaceRequest request, CustomModel model, std::uint8_t scene,
    std::uint8_t agent_type) {
    SearchReplaceRequest plan{std::move(request.message_id), "", std::move(request.current_content),
                              std::move(request.edit), std::move(request.instruction)};
    auto done = co_await apply_->search_replace(std::move(context), std::move(plan), std::move(model),
                                                static_cast<RawChatFunction>(scene), agent_of_code(agent_type));
    if (!done) co_return std::unexpected(done.error().display());
    // Only the new content is passed on; the base text, which search_replace_structure_blocks
    // returns as well, is dropped.
    co_return std::move(done->first);
}

}  // namespace corvo::apply
