/*
 * Turns a v3 conversation and its run config into one raw chat call of the model service, and
 * gives the reply back as a stream or as one collected result. The entry points meet in
 * stream_with_config, which asks the ports about image input, lets prepare_raw_chat_call build the
 * request, awaits the service and wraps the opened reply in an AggregateStream. The generate pair
 * then drains that stream through collect_reply. Preparation fails before llm_raw_chat is called,
 * and its rewrites work on one message list in a fixed order.
 */
#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/llm_provider/error_conversion.hpp"
#include "domain/records/task/task_error_status.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvo::agent_v3::llm_provider {

namespace bj = boost::json;
namespace le = framework::core::llm_error;
namespace fl = framework::llm;
using framework::core::LLMError;

namespace {

// The result points into the list behind builtin_agents(), so it is valid only as long as that
// list is; null means no builtin has this type.
const agent::BuiltinAgent* builtin_agent_of_type(AgentType type) {
    for (const auto& builtin : agent::builtin_agents())
        if (builtin.agent.type == type) return &builtin;
    return nullptr;
}

bj::value tool_choice_json(const V3ToolChoice& choice) {
    // A set mode wins, and any names beside it are ignored.
    if (choice.mode) {
        switch (*choice.mode) {
            case ToolChoiceMode::Auto: return bj::value("auto");
            case ToolChoiceMode::None: return bj::value("none");
            case ToolChoiceMode::Required: return bj::value("required");
        }
    }
    auto named = [](const std::string& name) {
        bj::object function;
        function["name"] = name;
        bj::object out;
        out["type"] = "function";
        out["function"] = std::move(function);
        return bj::value(std::move(out));
    };
    // One name gives a bare object, {"type":"function","function":{"name":"a"}}; two names give an
    // array of two such objects, and no names an empty array.
    if (choice.names.size() == 1) return named(choice.names.front());
    bj::array all;
    for (const auto& name : choice.names) all.push_back(named(name));
    return all;
}

// Each missing setting on the way counts as "do not ignore", so the answer is true only when the
// mode, the enable switch and a list entry all agree.
bool ignores_queue_events(const LLMRunConfig& config) {
    if (!config.agent_context.is_vond_mode.value_or(false)) return false;
    if (!config.model.application_config) return false;
    const auto& ignore = config.model.application_config->agent_types_that_ignore_queue_event;
    if (!ignore || !ignore->enable.value_or(false)) return false;
    auto listed = [&](const std::optional<std::vector<AgentType>>& types) {
        return types && std::find(types->begin(), types->end(), config.agent_type) != types->end();
    };
    if (listed(ignore->agent_types)) return true;
    // The sub-agent list counts only for a run that does not use its own agent type; the first
    // list applies to both kinds.
    return !config.use_agent_type && listed(ignore->agent_types_as_sub_agent);
}

history_v2::LLMRawMultiContent text_part(std::string text) {
    history_v2::LLMRawMultiContent part;
    part.text = std::move(text);
    return part;
}

}  // namespace

LLMRunConfig default_llm_run_config() {
    LLMRunConfig config;
    // A preset model makes stream_with_config skip the time-out lookup, so a stream opened with
    // this config gets no time-out.
    config.model.is_preset = true;
    return config;
}

std::expected<PreparedCall, LLMError> prepare_raw_chat_call(fl::Messages messages, const LLMRunConfig& config,
                                                            bool image_input_blocked) {
    PreparedCall call;
    const bool native = config.enable_native_function_call;
    // A first value from the agent's own type; the family rule further down may replace it.
    call.request_agent_code = request_agent_code(config.agent_type);

    auto converted = to_raw_chat_messages(messages);
    if (!converted) return std::unexpected(LLMError(le::OtherError{"collect messages failed: " + converted.error()}));
    std::vector<RawMessage> raw = std::move(*converted);

    // An unset multimodal flag counts as image-capable, but a block from the feature table
    // overrides it. Filtering comes before the cache marks, which are placed by counting the parts
    // that remain.
    filter_message_parts(raw, config.model.multimodal.value_or(true) && !image_input_blocked);

    std::optional<std::vector<adapter::LLMRawChatTool>> tools;
    // Without native calls the list stays absent, which also skips the placeholder and the name
    // check below.
    if (config.tools && native) {
        auto raw_tools = to_raw_chat_tools(*config.tools);
        if (!raw_tools) return std::unexpected(LLMError(le::OtherError{"collect tools failed: " + raw_tools.error()}));
        tools = std::move(*raw_tools);
    }
    // Only a list that is present but empty gets the placeholder; an absent one stays absent.
    if (tools && tools->empty() && config.add_placeholder_tool) {
        tools->push_back(placeholder_tool());
        call.flags.placeholder_tool_sent = true;
    }
    if (tools) {
        if (auto name = overlong_mcp_tool(*tools)) {
            // The message is the error as the IDE receives it.
            auto status = task::serialize_task_error(TaskError::of(TaskError::Kind::McpToolNameTooLong, *name));
            const std::int32_t code = status.code;
            // Braced initialisers are evaluated left to right, so the JSON text is made while
            // status still holds its data; the move must stay last.
            return std::unexpected(LLMError(le::LLMRawChatError{code, json::to_json_text(status), std::move(status.data)}));
        }
    }

    const agent::BuiltinAgent* builtin = builtin_agent_of_type(config.agent_type);
    // Marking before the trailing text and the prefill are appended keeps the last mark on the
    // conversation's own final part.
    mark_prompt_cache(raw, native, config.provider_code);

    if (config.trailing_user_text) {
        // With native calls the text becomes its own user message; otherwise it joins the last
        // message as one more part, whatever that message's role. The empty check keeps back()
        // from being called on an empty list.
        if (native || raw.empty()) {
            RawMessage trailing;
            trailing.role = "user";
            trailing.content.push_back(text_part(*config.trailing_user_text));
            raw.push_back(std::move(trailing));
        } else {
            raw.back().content.push_back(text_part(*config.trailing_user_text));
        }
    }
    // Added after the trailing text so that the assistant's opening words end the conversation. An
    // agent type without a builtin has no name to put here and gets no prefill.
    if (native && config.prefill_agent_name && builtin) {
        RawMessage prefill;
        prefill.role = "assistant";
        prefill.content.push_back(text_part("<invoked_by>" + builtin->agent.name + "</invoked_by>"));
        raw.push_back(std::move(prefill));
    }

    tracing::event(tracing::drelm_target, tracing::Level::info,
                   {{"__dummy_event", std::string("drelm_event")},
                    {"metrics.messages_text_length", std::uint64_t(messages_text_length(raw))},
                    {"metrics.messages_images_count", std::uint64_t(messages_images_count(raw))}});

    // Only the code handed back is mapped; mark_prompt_cache above worked with the configured one.
    call.provider_code = config.provider_code == 17 ? 4 : config.provider_code;

    const bool optimise_tool_choice =
        base::read_env(base::env::enable_v3_optimize_tool_choice_strategy).as_bool() ||
        model::extra_setting(config.model, &model::ModelExtraConfig::v3_optimize_tool_choice_strategy).value_or(false);
    std::optional<V3ToolChoice> choice = config.tool_choice;
    // A configured choice is kept; the switch only fills in Auto where there is none.
    if (optimise_tool_choice && !choice) choice = V3ToolChoice{ToolChoiceMode::Auto, {}};
    // The placeholder counts as a tool here, since it was added above.
    call.flags.tool_choice_check = optimise_tool_choice && tools && !tools->empty();

    const AgentType request_type = config.use_agent_type ? config.agent_type : config.secondary_agent_type;
    call.family_code = agent_family_code(request_type, config.use_agent_type);
    // The family outranks the agent's own code. A dsl_agent starts with 2, but running under a
    // vond_builder as secondary type it falls in family 1 and is sent as 7.
    if (call.family_code == 2) call.request_agent_code = 6;
    if (call.family_code == 1) call.request_agent_code = 7;

    call.flags.ignore_queue_events = ignores_queue_events(config);
    unwrap_custom_tool_arguments(raw);
    if (base::read_env(base::env::enable_v3_llm_message_use_separate_toolcall).as_bool() ||
        model::extra_setting(config.model, &model::ModelExtraConfig::v3_llm_message_use_separate_toolcall)
            .value_or(false))
        raw = separate_tool_calls(std::move(raw));

    call.flags.native = native;
    call.flags.use_original_tool_call_id =
        base::read_env(base::env::nfc_use_original_tool_call_id).as_bool() ||
        model::extra_setting(config.model, &model::ModelExtraConfig::nfc_use_original_tool_call_id).value_or(false);

    // The messages and tools are given away here, so whatever inspects them, such as the
    // tool_choice_check flag, has to come earlier.
    call.args.messages = std::move(raw);
    call.args.tools = std::move(tools);
    // The numbers returned by request_agent_code, and the 6 and 7 above, must match the values of
    // RawChatFunction, as the cast does not check them.
    call.args.function = static_cast<model::RawChatFunction>(call.request_agent_code);
    call.args.request_type = request_type_of_family(call.family_code);
    call.args.agent_type = config.agent_type;
    call.args.chat_process_version = "v3";
    if (choice) call.args.tool_choice = tool_choice_json(*choice);
    call.args.token = config.cancellation_token;
    return call;
}

LLMRawChatLanguageModel::LLMRawChatLanguageModel(std::shared_ptr<model::ModelService> models, RawChatModelPorts ports)
    : models_(std::move(models)), ports_(std::move(ports)) {}

boost::asio::awaitable<fl::LLMResult<fl::GenerateResult>> LLMRawChatLanguageModel::generate(fl::Messages messages) {
    LLMRunConfig config = default_llm_run_config();
    auto generating = generate_with_config(messages, std::move(config));
    co_return co_await std::move(generating);
}

boost::asio::awaitable<fl::LLMResult<fl::GenerateResult>> LLMRawChatLanguageModel::generate_with_config(
    fl::Messages messages, LLMRunConfig config) {
    // Collecting goes through the streaming path, so both ways of calling share the same
    // preparation, cancellation and error conversion.
    auto opening = stream_with_config(messages, std::move(config));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<fl::ReplyStream> stream = std::move(*opened);
    auto collecting = collect_reply(*stream);
    co_return co_await std::move(collecting);
}

boost::asio::awaitable<fl::LLMResult<std::unique_ptr<fl::ReplyStream>>> LLMRawChatLanguageModel::stream(
    fl::Messages messages) {
    LLMRunConfig config = default_llm_run_config();
    auto opening = stream_with_config(messages, std::move(config));
    co_return co_await std::move(opening);
}

// The coroutine reads models_ and ports_ after it may have suspended, so this object must outlive
// the await. models_ must not be null.
boost::asio::awaitable<fl::LLMResult<std::unique_ptr<fl::ReplyStream>>> LLMRawChatLanguageModel::stream_with_config(
    fl::Messages messages, LLMRunConfig config) {
    bool blocked = false;
    if (ports_.image_input_blocked) {
        auto asking = ports_.image_input_blocked(config.agent_context, config.model);
        blocked = co_await std::move(asking);
    }
    auto prepared = prepare_raw_chat_call(messages, config, blocked);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const ProcessorFlags flags = prepared->flags;

    std::optional<model::RawChatResult> opened;
    auto calling = models_->llm_raw_chat(config.agent_context, config.model, std::move(prepared->args));
    // The same token also travels in the call's arguments and into the stream; this wait covers
    // the time until the service has opened the reply.
    if (config.cancellation_token) {
        auto waited = co_await base::unless_cancelled(std::move(calling), *config.cancellation_token);
        if (!waited) {
            CORVO_LOG_INFO("LLMRawChatLanguageModel llm_raw_chat request was cancelled before completion");
            co_return std::unexpected(LLMError(le::RequestCancelled{}));
        }
        opened = std::move(*waited);
    } else {
        opened = co_await std::move(calling);
    }
    // Either branch has filled the optional, so this tests the service's own result inside it.
    if (!*opened) co_return std::unexpected(to_llm_error(opened->error()));

    std::optional<std::chrono::seconds> timeout;
    // Read after the reply is open, so this time-out governs the stream and not the call above.
    // Without a port the defaults of HTTPTimeoutConfig apply.
    if (!config.model.is_preset) {
        http::HTTPTimeoutConfig timeouts;
        if (ports_.timeouts) {
            auto reading = ports_.timeouts(config.agent_context);
            timeouts = co_await std::move(reading);
        }
        timeout = std::chrono::seconds(timeouts.http_upstream_call_timeout);
    }
    CORVO_LOG_DEBUG("LLMRawChatLanguageModel llm_raw_chat request completed, timeout: {}",
                    timeout ? "Some(" + std::to_string(timeout->count()) + "s)" : std::string("None"));

    std::shared_ptr<TextModeStep> text_mode = ports_.text_mode ? ports_.text_mode(config) : nullptr;
    auto processor = std::make_unique<EventProcessor>(flags, std::move(text_mode));
    std::unique_ptr<fl::ReplyStream> stream =
        std::make_unique<AggregateStream>(std::move(processor), std::move(**opened), timeout, config.cancellation_token);
    co_return stream;
}

boost::asio::awaitable<fl::LLMResult<fl::GenerateResult>> collect_reply(fl::ReplyStream& stream) {
    fl::GenerateResult result;
    std::vector<framework::ToolCall> calls;
    while (true) {
        auto reading = stream.next();
        std::optional<fl::LLMStreamItem> item = co_await std::move(reading);
        // The end of the stream stops the loop, not the Finish event, so items after a Finish are
        // still read.
        if (!item) break;
        // Text and calls gathered so far are dropped with the error.
        if (!*item) co_return std::unexpected(std::move(item->error()));
        if (const auto* text = std::get_if<fl::llm_stream_event::Text>(&**item)) {
            // Replaces rather than appends, so each Text event must carry the whole text so far:
            // "He" then "Hello" leaves "Hello".
            result.generation = text->content.str();
            // An event without usage leaves the earlier figures in place.
            if (text->usage) result.usage = text->usage;
        } else if (auto* call = std::get_if<fl::llm_stream_event::ToolCall>(&**item)) {
            fl::place_tool_call(calls, std::move(call->tool_call));
        } else if (const auto* finish = std::get_if<fl::llm_stream_event::Finish>(&**item)) {
            if (finish->usage) result.usage = finish->usage;
        }
    }
    if (!calls.empty()) result.tool_calls = std::move(calls);
    co_return result;
}

}  // namespace corvo::agent_v3::llm_provider
