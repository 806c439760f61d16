#include "domain/model/service/raw_chat.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/telemetry/http_timing.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <charconv>
#include <chrono>

namespace corvo::model {

namespace asio = boost::asio;

namespace {

class DynamicErrorReportSettings final : public ErrorReportSettingsSource {
public:
    asio::awaitable<std::expected<ErrorLogReportSettings, std::string>> read(
        chat::AgentContext context) override {
        auto document = co_await dynamic_config::dynamic_config_cache().get(context);
        if (!document) co_return std::unexpected(document.error().display());
        const auto& section = document->kesto_app.error_log_report;
        if (!section) co_return ErrorLogReportSettings{};
        co_return ErrorLogReportSettings{section->enable, section->limit};
    }
};

std::optional<std::uint64_t> current_span_key() {
    auto id = base::current_span_id();
    if (!id) return std::nullopt;
    std::uint64_t key = 0;
    auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), key, 16);
    if (ec != std::errc() || end != id->data() + id->size()) return std::nullopt;
    return key;
}

std::string name_as_sent(const CustomModel& model, const std::string& name) {
    return model.is_preset ? name : last_double_slash_segment(name);
}

}  // namespace

std::shared_ptr<ErrorReportSettingsSource> dynamic_error_report_settings() {
    return std::make_shared<DynamicErrorReportSettings>();
}

adapter::LLMRawChatRequest build_raw_chat_request(const chat::AgentContext& context, const CustomModel& model,
                                                  RawChatCall& call, std::vector<RawChatMessage> messages) {
    adapter::LLMRawChatRequest r;
    r.model_name = name_as_sent(model, model.model_name);
    r.config_name = name_as_sent(model, model.config_name);
    r.config_source = model.config_source;
    const std::uint32_t prompt_tokens = estimate_prompt_tokens(messages);
    r.messages = std::move(messages);
    r.tools = std::move(call.tools);
    r.session_id = std::move(call.session_id);
    r.conversation_id = context.chat_session_id;
    r.is_custom_model = !model.is_preset;
    r.provider = model.provider;
    r.function = call.function;
    r.request_type = call.request_type;
    r.chat_mode = context.is_vond_mode.value_or(false) ? 1 : 0;
    r.encrypted_model_params = model.encrypted_model_params;
    r.user_input = std::move(call.user_input);
    r.metadata.ab_versions = model.ab_versions;
    r.metadata.prompt_set = model.prompt_set;
    if (call.agent_type) r.metadata.agent_type = std::string(agent_v3::agent_type_as_str(*call.agent_type));
    r.metadata.chat_process_version = std::move(call.chat_process_version);
    r.metadata.prompt_tokens = static_cast<std::int32_t>(prompt_tokens);
    r.metadata.from = std::string(llm_call_from_text(call.usage));
    const std::uint8_t max_mode = model_max_mode(model);
    if (max_mode <= 2) r.mode_type = max_mode;
    r.extra_info = std::move(call.extra_info);
    r.tool_choice = std::move(call.tool_choice);
    r.access_type = access_type_of(context);
    return r;
}

asio::awaitable<std::expected<adapter::LLMEventStream, ModelCallError>> run_raw_chat(
    adapter::LLMAdapter& adapter, ErrorReportSettingsSource& settings, chat::AgentContext context,
    CustomModel model, RawChatCall call) {
    auto messages = adapt_messages_to_model(std::move(call.messages), model);
    std::string trace_id = base::current_span_trace_id().value_or(util::new_object_id());
    CORVO_LOG_DEBUG("LLMCALL: {}", trace_id);
    std::string span_id = random_span_hex();
    const auto span_key = current_span_key();
    if (span_key) telemetry::register_span_timings(*span_key);

    auto read = co_await settings.read(context);
    ErrorLogReportSettings report;
    if (read)
        report = *read;
    else
        CORVO_LOG_WARN("[HTTPClient] get_error_log_report_config error: {}", read.error());

    const auto call_started = std::chrono::steady_clock::now();
    const bool tools_offered = call.tools && !call.tools->empty();
    const auto function = call.function;
    const auto usage = call.usage;
    auto token = std::move(call.token);
    auto request = build_raw_chat_request(context, model, call, std::move(messages));
    std::string model_name = request.model_name;

    auto started = co_await adapter.llm_raw_chat(context, model, std::move(request), std::move(span_id),
                                                 std::move(token));
    if (!started) {
        CORVO_LOG_ERROR("[ModelService] llm_raw_chat error: {}", model_call_error_text(started.error()));
        if (span_key) (void)telemetry::take_span_timings(*span_key);
        co_return std::unexpected(std::move(started.error()));
    }
    auto base_url = co_await adapter.get_ide_base_url(context);
    LLMStreamCall stream_call;
    stream_call.domain = std::string(raw_chat_stream_domain);
    stream_call.from = std::string(llm_call_from_text(usage));
    stream_call.model_name = std::move(model_name);
    stream_call.chat_session_id = context.chat_session_id;
    stream_call.native_function_call = tools_offered;
    stream_call.event_context = telemetry::drelm_context_of(context);
    stream_call.call_started = call_started;
    stream_call.error_report = report;
    stream_call.function = function;
    stream_call.base_url = std::move(base_url);
    stream_call.span_key = span_key;
    adapter::LLMEventStream stream = std::make_unique<LLMStream>(std::move(*started), std::move(stream_call));
    co_return stream;
}

}  // namespace corvo::model
