#include "domain/model/service/model_service_impl.hpp"

#include "infrastructure/llm_client/string_cipher.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include "corvo/base/parallel.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace corvo::model {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::uint64_t visible_session_limit = 30;
constexpr std::string_view compact_command_prefix = "`command:compact`";

ModelCallError remote(http::HTTPRequestError e) {
    ModelCallError out;
    out.kind = ModelCallError::Kind::remote_error;
    out.remote_text = http::display_text(e);
    out.remote = std::move(e);
    return out;
}

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The render-token-usage report of a rendered call, sent once when the call ends, however it ends.
using RenderTokenUsageReport = telemetry::DrelmDropReport<bj::object, bj::object>;

RenderTokenUsageReport render_token_usage_report(const chat::AgentContext& context, LLMCallFrom from,
                                                 const CustomModel& model, bj::object token_usage) {
    bj::object payload;
    payload["from"] = llm_call_from_report_name(from);
    payload["model_name"] = model.model_name;
    payload["chat_session_id"] = context.chat_session_id.value_or("");
    return RenderTokenUsageReport(telemetry::drelm_context_of(context), telemetry::DrelmName::model_llm_render_token_usage,
                                  std::move(payload), std::move(token_usage));
}

}  // namespace

std::optional<RenderInputView> read_render_input(const bj::value& render_input) {
    auto parsed = json::parse_strict(json::to_text(render_input), 128);
    if (!parsed || !parsed->duplicates.empty() || !parsed->value.is_object()) return std::nullopt;
    const auto& o = parsed->value.get_object();
    const auto* variables = o.if_contains("variables");
    const auto* context = o.if_contains("context");
    if (!variables || !variables->is_object() || !context) return std::nullopt;
    RenderInputView view;
    for (const auto& member : variables->get_object()) {
        if (!member.value().is_string()) return std::nullopt;
        view.variables.emplace(std::string(member.key()), std::string(member.value().get_string()));
    }
    view.context = *context;
    return view;
}

RawMetaForPrompt build_raw_meta_for_prompt(const chat::AgentContext& context, const CustomModel& model,
                                           const LlmRawChatArgs& args, const std::optional<RenderInputView>& input,
                                           RawMetaSources sources) {
    auto var = [&](std::string_view name) -> std::optional<std::string> {
        if (!input) return std::nullopt;
        auto it = input->variables.find(std::string(name));
        if (it == input->variables.end()) return std::nullopt;
        return it->second;
    };
    auto flag = [&](std::string_view name) { return input && is_variable_true(input->variables, name); };

    RawMetaForPrompt meta;
    meta.agent_type = args.agent_type;
    meta.usage = MetaUsage{args.usage};
    meta.user_input = args.user_input;
    meta.custom_agent_prompt = var("custom_agent_prompt");
    if (auto mode = smart_selection_mode(model)) meta.model_smart_selection_mode = MetaSmartSelectionMode{*mode};
    meta.finish_tool_name = var("finish_tool_name");
    meta.commands = RawMetaForPromptCommands{split_comma_list(var("available_commands").value_or("")),
                                             split_comma_list(var("blacklist_commands").value_or(""))};
    if (input) meta.resolved_contexts = limit_context_lists(input->context);

    ContextResolverServerContext language;
    language.language = var("language");
    language.comment_style = var("comment_style");
    language.language_settings = context.language;
    meta.env_contexts = RawMetaForPromptEnvContexts{var("locale"), var("system_type"), var("workspace_folder"),
                                                    std::move(language)};

    if (const auto& info = context.terminal_info) {
        RawMetaForPromptTerminals terminals;
        terminals.terminal_shell_type = info->default_shell_type;
        terminals.has_terminal_info = true;
        if (info->max_terminal_count) terminals.max_terminals_count = static_cast<std::uint32_t>(*info->max_terminal_count);
        if (info->available_terminals) terminals.available_terminals_count = info->available_terminals->size();
        terminals.terminals = info->available_terminals;
        if (input) terminals.enable_terminal_tool = flag("enable_terminal_tool");
        meta.terminals = std::move(terminals);
    }

    RawMetaForPromptRecalledContexts recalled;
    if (auto memento = var("project_memento")) {
        RawMetaForPromptProjectMemento m;
        m.content = std::move(memento);
        m.cut = var("project_memento_cut");
        m.cut_length = var("project_memento_cut_length");
        m.original_length = var("project_memento_origin_length");
        m.shallow_memento_enabled = var("shallow_memento_enabled").has_value();
        m.should_condense_shallow_memento = var("should_condense_shallow_memento").has_value();
        m.diagnostic_mode_activated = var("diagnostic_mode_activated").has_value();
        recalled.project_memento = std::move(m);
    }
    recalled.background_commands = std::move(sources.background_commands);
    RawMetaForPromptRules rules;
    if (input) {
        auto environment = var("environment_context");
        if (environment && !environment->empty()) {
            rules.project_rules = extract_tag_text(*environment, "project_rules");
            rules.user_rules = extract_tag_text(*environment, "user_rules");
        } else {
            rules.user_rules = var("global_rule");
            rules.project_rules = var("workspace_rule");
        }
    }
    recalled.rules = std::move(rules);
    recalled.visible_session_ids = std::move(sources.visible_session_ids);
    meta.recalled_contexts = std::move(recalled);

    meta.todo_list_context = RawTodoListMeta{flag("enable_todo_list"), flag("empty_todo_list"),
                                             flag("is_user_clear_todo_list"), std::move(sources.todo_list)};

    RawVondContextMeta vond;
    vond.is_vond_mode = context.is_vond_mode.value_or(false);
    vond.is_first_message_in_session = flag("is_first_message_in_session");
    vond.plan_mode_triggered = flag("plan_mode_triggered");
    vond.is_init_command = flag("is_init_command");
    vond.is_compact_command = args.user_input && args.user_input->starts_with(compact_command_prefix);
    vond.is_sub_agent = flag("__internal_is_sub_agent");
    vond.run_agent_id = var("__internal_run_agent_id");
    vond.parent_agent_instruction = var("parent_agent_instruction");
    vond.custom_agent_prompt = var("custom_agent_prompt");
    vond.agent_id = var("__internal_agent_id").value_or(var("agent_name").value_or(""));
    meta.vond_context = std::move(vond);
    return meta;
}

std::string rendered_call_log_line(LLMCallFrom from, const bj::object& token_usage, std::string_view model_name,
                                   const std::optional<std::string>& user_message_id) {
    const auto* tokens = token_usage.if_contains("current_turn_token");
    return std::string(llm_call_from_text(from)) + " call llm input token size: " +
           (tokens ? json::to_text(*tokens) : std::string("\"-\"")) + ", model name: " + std::string(model_name) +
           ", user_message_id: " + user_message_id.value_or("-");
}

ModelServiceImpl::ModelServiceImpl(std::shared_ptr<memory::MemoryService> memory,
                                   std::shared_ptr<chat_message::ChatMessageService> messages,
                                   std::shared_ptr<todo_list::TodoListService> todos,
                                   std::shared_ptr<adapter::LLMAdapter> adapter, ModelServiceOptions options)
    : memory_(std::move(memory)),
      messages_(std::move(messages)),
      todos_(std::move(todos)),
      adapter_(std::move(adapter)),
      options_(std::move(options)) {
    if (!options_.error_report) options_.error_report = dynamic_error_report_settings();
    // The renderer lives in a layer above; the composition root hands it in.
    if (!options_.renderer) throw std::invalid_argument("ModelServiceImpl needs a chat renderer");
    if (!options_.encrypt) options_.encrypt = [](std::string_view text) { return llm_client::encrypt_string(text); };
    if (!options_.now_ms) options_.now_ms = &system_now_ms;
}

ModelResult<ModelListResponse> ModelServiceImpl::get_model_list(chat::AgentContext context,
                                                               GetModelListRequest request) {
    base::Span span("get_model_list");
    span.record("module", "corvo::domain::model::service");
    ModelListRequest list_request{request.raw_chat_function.value_or(RawChatFunction::unknown)};
    auto listed = co_await adapter_->get_model_list(context, std::move(list_request));
    if (!listed) co_return std::unexpected(remote(std::move(listed.error())));
    co_return std::move(*listed);
}

asio::awaitable<RawChatResult> ModelServiceImpl::llm_raw_chat(chat::AgentContext context,
                                                              CustomModel model, LlmRawChatArgs args) {
    base::Span span("llm_raw_chat");
    RawChatResult result = std::unexpected(ModelCallError::of(ModelCallError::Kind::system, "llm_raw_chat did not run"));
    auto body = raw_chat_body(context, model, std::move(args), &result);
    co_await base::in_trace(span, std::move(body));
    co_return result;
}

asio::awaitable<RawMetaSources> ModelServiceImpl::read_meta_sources(chat::AgentContext context,
                                                                   std::vector<agent_v3::AgentType> kinds,
                                                                   std::optional<std::string> run_id) {
    RawMetaSources sources;
    auto commands = co_await memory_->background_commands(context);
    if (commands) {
        std::vector<memory::MemoryCommandInfo> list;
        for (auto& [id, command] : *commands) list.push_back(std::move(command));
        sources.background_commands = std::move(list);
    }
    // The session's user messages and the todo list are read at once: neither waits for the other.
    auto reading_recent = messages_->get_all_user_messages_without_content_by_session_id(
        context.chat_session_id.value_or(""), visible_session_limit);
    auto reading_todo = todos_->load_todo_list(context, "", {}, options_.now_ms(), std::move(kinds), std::move(run_id));
    const auto strand = base::group_strand(co_await asio::this_coro::executor);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(reading_recent), asio::deferred),
                                                         asio::co_spawn(strand, std::move(reading_todo), asio::deferred));
    auto [order, recent_failed, recent, todo_failed, todo] =
        co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
    (void)order;
    if (recent_failed) std::rethrow_exception(recent_failed);
    if (todo_failed) std::rethrow_exception(todo_failed);
    if (recent) {
        std::vector<RawMetaForPromptSessionIds> ids;
        for (auto& [message_id, created] : *recent) ids.push_back({std::move(message_id), created});
        sources.visible_session_ids = std::move(ids);
    }
    if (todo && *todo) sources.todo_list = std::move(**todo);
    co_return sources;
}

asio::awaitable<void> ModelServiceImpl::raw_chat_body(chat::AgentContext context, CustomModel model,
                                                      LlmRawChatArgs args, RawChatResult* out) {
    std::optional<RenderInputView> input;
    if (args.render_input) input = read_render_input(*args.render_input);
    // What they read goes into the request only, which a call refused at once never sends.
    RawMetaSources sources;
    if (!adapter_->refuses_at_once(model)) {
        std::vector<agent_v3::AgentType> kinds;
        if (args.agent_type) kinds.push_back(*args.agent_type);
        std::optional<std::string> run_id;
        if (input)
            if (auto it = input->variables.find("__internal_run_agent_id"); it != input->variables.end())
                run_id = it->second;
        sources = co_await read_meta_sources(context, std::move(kinds), std::move(run_id));
    }

    auto meta = build_raw_meta_for_prompt(context, model, args, input, std::move(sources));
    auto text = serialize_raw_meta_for_prompt(meta);

    RawChatCall call;
    call.messages = std::move(args.messages);
    call.tools = std::move(args.tools);
    call.session_id = std::move(args.user_message_id);
    call.user_input = std::move(args.user_input);
    call.chat_process_version = std::move(args.chat_process_version);
    if (text) call.extra_info = std::move(*text);
    call.tool_choice = std::move(args.tool_choice);
    call.request_type = args.request_type;
    call.agent_type = args.agent_type;
    call.function = args.function;
    call.usage = args.usage;
    call.token = std::move(args.token);
    *out = co_await run_raw_chat(*adapter_, *options_.error_report, context, model, std::move(call));
}

asio::awaitable<RawChatResult> ModelServiceImpl::llm_chat_with_render(chat::AgentContext context,
                                                                      CustomModel model,
                                                                      LlmRenderedChatArgs args) {
    base::Span span("llm_chat_with_render");
    RawChatResult result =
        std::unexpected(ModelCallError::of(ModelCallError::Kind::system, "llm_chat_with_render did not run"));
    auto body = rendered_chat_body(context, model, std::move(args), &result);
    co_await base::in_trace(span, std::move(body));
    co_return result;
}

asio::awaitable<void> ModelServiceImpl::rendered_chat_body(chat::AgentContext context, CustomModel model,
                                                           LlmRenderedChatArgs args, RawChatResult* out) {
    ChatRenderRequest request;
    request.context = context;
    request.model = model;
    request.function = args.function;
    request.render_input = convert_rendered_conversation(std::move(args.render_source));
    // The user's input: the joined texts of the render source's request-level parts.
    std::string user_input = request.render_input.text;
    request.render_handle = std::move(args.render_handle);
    request.features = {"claude35_multi_content"};
    auto rendered = co_await options_.renderer->render(std::move(request));
    if (!rendered) {
        *out = std::unexpected(ModelCallError::of(ModelCallError::Kind::render_error, std::move(rendered.error())));
        co_return;
    }
    CORVO_LOG_INFO("{}", rendered_call_log_line(args.from, rendered->token_usage, model.model_name, args.user_message_id));
    // From here on the call reports its render token usage once, however it ends.
    auto report = render_token_usage_report(context, args.from, model, rendered->token_usage);

    RawChatCall call;
    for (const auto& value : rendered->messages) {
        auto message = json::from_value<RawChatMessage>(value);
        if (!message) {
            *out = std::unexpected(ModelCallError::of(ModelCallError::Kind::render_error,
                                                  "invalid rendered message: " + message.error().message));
            co_return;
        }
        call.messages.push_back(std::move(*message));
    }
    call.session_id = std::move(args.user_message_id);
    call.user_input = std::move(user_input);
    call.chat_process_version = std::move(args.chat_process_version);
    call.request_type = args.request_type;
    call.agent_type = args.agent_type;
    call.function = args.function;
    call.usage = args.from;
    call.token = std::move(args.token);
    *out = co_await run_raw_chat(*adapter_, *options_.error_report, context, model, std::move(call));
}

namespace {
// A gateway reply with a non-zero code: that code with the reply's error text.
ModelCallError refused(const adapter::ModelCommonResponse& reply) {
    std::string text = reply.err_message ? *reply.err_message : reply.message.value_or("");
    return ModelCallError::of(ModelCallError::Kind::llm_client_error, std::move(text), reply.code);
}
}  // namespace

ModelResult<void> ModelServiceImpl::connect_model(chat::AgentContext context,
                                                  adapter::ModelConnectRequest request) {
    base::Span span("connect_model");
    if (!request.use_remote_service && request.base_url) {
        llm_client::ConnectionRecord record;
        record.api_key = request.ak;
        record.base_url = *request.base_url;
        record.region = request.region;
        record.secret_key = request.sk;
        record.session_token = request.session_token;
        record.number = request.auth_type;
        record.client = options_.connection_client;
        llm_client::DiscardingMetricsReporter metrics;
        auto tested = co_await llm_client::test_connection(record, request.provider, request.model_name, metrics);
        if (!tested) {
            CORVO_LOG_ERROR("connect custom model error: {}", tested.error().display());
            co_return std::unexpected(ModelCallError::of(ModelCallError::Kind::llm_client_error, tested.error().display(),
                                                     tested.error().status_code()));
        }
        co_return std::expected<void, ModelCallError>{};
    }

    // Keys travel to the back end only encrypted: one that cannot be encrypted stops the test.
    auto ak = options_.encrypt(request.ak);
    if (!ak) {
        CORVO_LOG_ERROR("connect custom model error: failed to encrypt ak: {}", ak.error());
        co_return std::unexpected(ModelCallError::of(ModelCallError::Kind::system, "failed to encrypt ak: " + ak.error()));
    }
    request.ak = std::move(*ak);
    if (request.sk) {
        auto sk = options_.encrypt(*request.sk);
        if (!sk) {
            CORVO_LOG_ERROR("connect custom model error: failed to encrypt sk: {}", sk.error());
            co_return std::unexpected(
                ModelCallError::of(ModelCallError::Kind::system, "failed to encrypt sk: " + sk.error()));
        }
        request.sk = std::move(*sk);
    }
    const std::string shown = json::debug_form(request);
    span.record("req", shown);
    CORVO_LOG_DEBUG("[LLMAdapter] connect_model req: {}", shown);
    auto reply = co_await adapter_->connect_model(context, std::move(request));
    if (!reply) co_return std::unexpected(remote(std::move(reply.error())));
    CORVO_LOG_DEBUG("connect model success: {}", json::debug_form(*reply));
    if (reply->code == 0) co_return std::expected<void, ModelCallError>{};
    co_return std::unexpected(refused(*reply));
}

ModelResult<adapter::ModelCommonResponse> ModelServiceImpl::update_model(chat::AgentContext context,
                                                                         adapter::ModelUpdateRequest request) {
    base::Span span("update_model");
    auto reply = co_await adapter_->update_model(context, std::move(request));
    if (!reply) co_return std::unexpected(remote(std::move(reply.error())));
    if (reply->code != 0) co_return std::unexpected(refused(*reply));
    co_return std::move(*reply);
}

ModelResult<adapter::ModelCommonResponse> ModelServiceImpl::model_connect(chat::AgentContext context,
                                                                          adapter::ModelAddRequest request) {
    base::Span span("model_connect");
    auto reply = co_await adapter_->add_model(context, std::move(request));
    if (!reply) co_return std::unexpected(remote(std::move(reply.error())));
    if (reply->code != 0) co_return std::unexpected(refused(*reply));
    co_return std::move(*reply);
}

ModelResult<adapter::ProvidersListResponse> ModelServiceImpl::get_providers(chat::AgentContext context) {
    base::Span span("get_providers");
    auto reply = co_await adapter_->get_providers(context);
    if (!reply) co_return std::unexpected(remote(std::move(reply.error())));
    co_return std::move(*reply);
}

ModelResult<adapter::GetModelSelectionModesResponse> ModelServiceImpl::get_model_selection_mode_info(
    chat::AgentContext context) {
    base::Span span("get_model_selection_mode_info");
    auto reply = co_await adapter_->get_model_selection_mode_info(context);
    if (!reply) co_return std::unexpected(remote(std::move(reply.error())));
    co_return std::move(*reply);
}

}  // namespace corvo::model
