#include "domain/plan/client_loop/plan_prompt_v2.hpp"
#include "domain/plan/client_loop/dsl_render.hpp"
#include "domain/plan/client_loop/loop_pass.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/plan/client_loop/tool_messages.hpp"
#include "domain/plan/client_loop/turn_rules.hpp"
#include "domain/prompt/message_parts.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::plan {

namespace asio = boost::asio;

namespace {

using Options = prompt::PromptSectionRenderOptions;

std::vector<UserContentItem> user_content_of(const chat::SharedChatContextEntity& chat) {
    std::vector<UserContentItem> out;
    auto input = chat ? chat->gen_task_context() : nullptr;
    if (!input) return out;
    for (const auto& part : *input->user_query) {
        if (const auto* t = std::get_if<chat::TextPart>(&part))
            out.push_back(UserContentItem{false, t->text_content});
        else
            out.push_back(UserContentItem{true, std::string()});
    }
    return out;
}

std::uint64_t tokens_of(const LLMRawChatMessage& message) {
    return static_cast<std::uint64_t>(estimate_messages_tokens({message}));
}

bool uses_session_context(const TurnScope& scope) {
    if (scope.chat_context && scope.chat_context->uses_own_model_config()) return false;
    if (base::read_env(base::env::enable_use_session_context).as_bool()) return true;
    auto own = scope.chat_context ? scope.chat_context->get_model_info() : nullptr;
    return own && own->extra_config && own->extra_config->v2_use_session_context.value_or(false);
}

bool runs_in_max_mode(const model::CustomModel& model) {
    if (model::model_max_mode(model) == 2) return true;
    return model.extra_config && model.extra_config->v2_max_mode_enabled.value_or(false);
}

std::string text_of(const LLMRawChatMessage& message) {
    std::string out;
    for (const auto& part : message.content)
        if (part.text) out += *part.text;
    return out;
}

// Off in a decoupled turn; on when VEMO_ENABLE_USER_MESSAGE_SIMPLIFY is on; else the model's.
bool rules_in_system_prompt(const TurnScope& scope) {
    if (scope.chat_context && scope.chat_context->is_model_decoupling_enabled()) return false;
    if (base::read_env(base::env::enable_user_message_simplify).as_bool()) return true;
    return scope.model && scope.model->extra_config && scope.model->extra_config->v2_user_message_simplify.value_or(false);
}

std::optional<prompt::RenderInput> render_input_of(const boost::json::value& value) {
    auto decoded = json::from_value<prompt::RenderInput>(value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// Every section in one render, for a model that renders by DSL with one function.
Options all_sections() { return Options{true, true, true, true, true, true, true, true}; }

// The rendered user input into the history as the turn's user prompt.
asio::awaitable<TurnResult<void>> save_user_input(TurnScope scope, std::shared_ptr<LoopHistory> history,
                                                  std::optional<std::string> pass_through,
                                                  std::vector<LLMRawChatMessage> messages) {
    UserPromptSections sections = extract_important_user_message_sections(user_content_of(scope.chat_context),
                                                                           messages.front().content, scope.native);
    std::optional<UserPromptSections> kept = std::move(sections);
    auto saving = history->save(scope, std::move(messages), std::move(pass_through), "user_input", std::move(kept));
    co_return co_await std::move(saving);
}

TaskExecError user_input_over(std::uint64_t count, std::uint32_t budget) {
    return TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit,
                             "User input token count " + std::to_string(count) + " exceed limit " +
                                 std::to_string(budget));
}

}  // namespace

std::optional<std::int32_t> prompt_token_setting(const model::CustomModel& model) {
    if (model.prompt_max_tokens && *model.prompt_max_tokens < 0) return std::nullopt;
    return model.prompt_max_tokens;
}

std::int32_t post_compress_token_limit(const model::CustomModel& model) {
    const std::int32_t limit = prompt_token_setting(model).value_or(64000);
    if (model.extra_config && limit > 64000 && model.extra_config->v2_post_compress_compare_percent)
        return limit / 100 * *model.extra_config->v2_post_compress_compare_percent;
    return limit;
}

Options plan_system_sections(bool rules_in_system_prompt) {
    return rules_in_system_prompt ? prompt_render::simplified_system_sections() : prompt_render::system_sections();
}

Options plan_user_sections(bool rules_in_system_prompt, bool final_input) {
    Options o = rules_in_system_prompt ? prompt_render::simplified_user_sections() : prompt_render::user_sections();
    o.final_input = final_input;
    return o;
}

asio::awaitable<TurnResult<RenderedPlanPrompt>> render_plan_prompt_v2(PlanPromptRenderInputs in) {
    const TurnScope& scope = in.scope;
    const model::CustomModel model = scope.model ? *scope.model : model::CustomModel{};
    const std::int32_t limit = prompt_token_setting(model).value_or(28000);
    const auto prompt_max_tokens = static_cast<std::uint32_t>(limit);
    const bool session_context = uses_session_context(scope);
    const bool rules_in_system_prompt = in.context.user_message_simplify;
    const bool dsl = model.extra_config && model.extra_config->v2_render_by_dsl.value_or(false);
    const bool dsl_one_function =
        model.extra_config && model.extra_config->v2_render_by_dsl_with_one_function.value_or(false);
    CORVO_LOG_INFO("is_render_with_dsl {} is_render_dsl_with_one_function {}", dsl, dsl_one_function);
    const agent_v3::AgentType agent_type =
        scope.chat_context ? scope.chat_context->agent_type() : agent_v3::AgentType::builder;

    auto request_for = [&](Options options, std::uint32_t token_limit) {
        prompt_render::RenderWithOptionsRequest request;
        if (scope.agent_context) request.agent_context = *scope.agent_context;
        request.model = model;
        request.context = in.context;
        request.agent_type = agent_type;
        request.prompt_token_limit = static_cast<std::int32_t>(token_limit);
        request.options = options;
        return request;
    };

    RenderedPlanPrompt out;
    out.prompt_max_tokens = prompt_max_tokens;
    if (dsl && dsl_one_function) {
        // One render of every section, without token checks.
        CORVO_LOG_INFO(" render by dsl with one function");
        auto all_request = request_for(all_sections(), prompt_max_tokens);
        all_request.custom_render_config = true;
        auto all = co_await in.service->render_with_options(std::move(all_request));
        if (!all) co_return std::unexpected(TaskExecError::system(std::move(all.error())));
        std::vector<LLMRawChatMessage> messages;
        for (auto& message : all->messages) messages.push_back(prompt::convert_multi_content_parts(std::move(message)));
        CORVO_LOG_INFO("all_prompt_message_result.messages {}", json::debug_form(messages));
        auto split = split_one_function_render(std::move(messages), session_context);
        if (!split) co_return std::unexpected(std::move(split.error()));
        out.system_message = std::move(split->system);
        out.system_prompt_tokens = tokens_of(out.system_message);
        if (split->session_context) {
            out.session_context_tokens = tokens_of(*split->session_context);
            out.session_context_message = std::move(split->session_context);
        }
        out.render_input = render_input_of(all->render_input);
        for (const auto& message : split->user_input) out.user_prompt += text_of(message);
        if (!in.save_user_prompt) co_return out;
        if (split->user_input.empty()) {
            CORVO_LOG_WARN("[PlanServiceV2] the one-function render left no user input: nothing saved to the history");
            co_return out;
        }
        auto saving = save_user_input(in.scope, in.history, std::move(in.pass_through), std::move(split->user_input));
        auto saved = co_await std::move(saving);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        co_return out;
    }
    auto system_request = request_for(plan_system_sections(rules_in_system_prompt), prompt_max_tokens);
    auto system = co_await in.service->render_with_options(std::move(system_request));
    if (!system) co_return std::unexpected(TaskExecError::system(std::move(system.error())));
    auto& system_messages = system->messages;
    if (system_messages.empty())
        co_return std::unexpected(
            TaskExecError::system("[PlanServiceV2] failed to render system prompt, expected 1 but got 0"));
    out.system_message = prompt::convert_multi_content_parts(std::move(system_messages[0]));
    out.system_prompt_tokens = tokens_of(out.system_message) + in.extra_top_prompt_tokens;
    if (session_context && system_messages.size() >= 2) {
        out.session_context_message = prompt::convert_multi_content_parts(std::move(system_messages[1]));
        out.session_context_tokens = tokens_of(*out.session_context_message);
    }
    const std::uint64_t total_top = out.system_prompt_tokens + out.session_context_tokens;
    if (prompt_max_tokens <= static_cast<std::uint32_t>(total_top))
        co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::PromptTokenExceedLimit,
                                                    "System prompt token count " + std::to_string(total_top) +
                                                        " exceed limit " + std::to_string(prompt_max_tokens)));
    const std::uint32_t remaining = prompt_max_tokens - static_cast<std::uint32_t>(total_top);
    auto budget = co_await in.history->render_token_limit(scope, remaining);
    if (!budget) co_return std::unexpected(std::move(budget.error()));
    const auto user_input_max_tokens = static_cast<std::uint32_t>(*budget);
    const bool enforce_user_input_limit = model.model_name == "tarnel_m8" && model.is_preset;

    auto user_request =
        request_for(plan_user_sections(rules_in_system_prompt, in.final_input), user_input_max_tokens);
    auto user = co_await in.service->render_with_options(std::move(user_request));
    if (!user) co_return std::unexpected(TaskExecError::system(std::move(user.error())));
    if (user->messages.empty())
        co_return std::unexpected(
            TaskExecError::system("[PlanServiceV2] failed to render user input prompt, expected 1 but got 0"));
    std::vector<LLMRawChatMessage> user_messages;
    for (auto& message : user->messages) user_messages.push_back(prompt::convert_multi_content_parts(std::move(message)));
    const auto user_tokens = static_cast<std::uint64_t>(estimate_messages_tokens(user_messages));
    CORVO_LOG_DEBUG("[save_render_input_as_user_prompt_to_history] prompt_max_tokens: {}, total_top_prompt_token_usage: "
                    "{}, user_input_token_count: {}, user_input_max_tokens: {}",
                    prompt_max_tokens, total_top, user_tokens, user_input_max_tokens);
    if (runs_in_max_mode(model) &&
        static_cast<std::int64_t>(total_top + user_tokens) > static_cast<std::int64_t>(post_compress_token_limit(model)))
        co_return std::unexpected(user_input_over(user_tokens, user_input_max_tokens));
    if (user_tokens > user_input_max_tokens && enforce_user_input_limit)
        co_return std::unexpected(user_input_over(user_tokens, user_input_max_tokens));
    for (const auto& message : user_messages) out.user_prompt += text_of(message);
    out.render_input = render_input_of(user->render_input);

    if (!in.save_user_prompt) co_return out;
    auto saving = save_user_input(in.scope, in.history, std::move(in.pass_through), std::move(user_messages));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return out;
}

asio::awaitable<TurnResult<void>> LoopPass::render_prompt_v2(bool save_user_prompt) {
    prompt_render::SystemPromptRequest request;
    if (scope_.agent_context) request.agent_context = *scope_.agent_context;
    request.entity = scope_.chat_context;
    if (auto input = scope_.chat_context ? scope_.chat_context->gen_task_context() : nullptr) {
        request.content = *input->user_query;
        request.render_context = input->render_context;
    }
    if (!scope_.native) {
        auto described = tools_->text_descriptions(scope_);
        request.tool_texts.tool_list = co_await std::move(described);
    }
    request.native_function_call = scope_.native;
    request.user_message_simplify = rules_in_system_prompt(scope_);
    request.finish_tool_name = values_->finish_tool;
    request.sub_agents = true;
    auto gathering = services_.prompt_render->render_system_prompt(std::move(request));
    auto context = co_await std::move(gathering);
    if (!context) co_return std::unexpected(std::move(context.error()));

    PlanPromptRenderInputs inputs;
    inputs.scope = scope_;
    inputs.service = services_.prompt_render;
    inputs.history = services_.history;
    inputs.context = std::move(*context);
    inputs.save_user_prompt = save_user_prompt;
    auto rendering = render_plan_prompt_v2(std::move(inputs));
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    std::string system = text_of(rendered->system_message);
    // The loop reads its calls in this form in text mode.
    if (!scope_.native) system += "\n\n" + std::string(text_mode_answer_format());
    values_->system_prompt = std::move(system);
    if (rendered->session_context_message) values_->session_context_prompt = text_of(*rendered->session_context_message);
    if (rendered->render_input) values_->render_input = std::move(*rendered->render_input);
    co_return TurnResult<void>{};
}

}  // namespace corvo::plan
