/*
 * Implements the model side of the image step. Both methods find the run configuration in the
 * registry and look up model settings through manager_. enable_image_ocr answers from the switches
 * of the chat model, while read_images picks the OCR model, sends one message with the prompt and
 * the images, and gathers the streamed reply into a single text. A missing configuration, manager
 * or OCR model counts as nothing to do, not as an error.
 */
#include "domain/agent_v3/agents/supervisor/image/model_image_ocr.hpp"

#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"
#include "domain/agent_v3/llm_provider/run_config.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/context.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/cancellation.hpp"

#include <any>

namespace corvo::agent_v3::supervisor {

namespace asio = boost::asio;
namespace fg = framework::graph;
namespace fc = framework::core;
using fc::AgentError;

namespace {

// The pointer refers to an object held by the registry, so callers that suspend should copy what
// they need, as both methods below do.
const V2RunTaskConfig* run_config_of(const fg::SharedRunContext& context) {
    if (!context) return nullptr;
    const auto& registry = context->registry();
    return registry ? registry->try_get_global<V2RunTaskConfig>() : nullptr;
}

}  // namespace

// Puts the prompt first and then one part per image in the given order; an image is passed by its
// id alone.
framework::Message ocr_request_message(std::string prompt, const std::vector<chat::ImagePart>& images) {
    framework::HumanMessage message;
    message.content.emplace_back(framework::content_part::Text{std::move(prompt)});
    for (const auto& image : images) message.content.emplace_back(framework::content_part::Image{image.image_id});
    return framework::Message(std::move(message));
}

asio::awaitable<bool> ModelImageOcr::enable_image_ocr(fg::SharedRunContext context) const {
    const V2RunTaskConfig* config = run_config_of(context);
    if (!config || !manager_) co_return false;
    const chat::AgentContext agent_context = config->gen_task_context.agent_context;
    const model::CustomModel chat_model = config->gen_task_context.model_info;
    std::optional<model::ConfigExtraConfig> switches;
    {
        // The block ends the read access as soon as the switches are copied out.
        auto manager = co_await manager_->read();
        switches = model_switch_record(*manager, agent_context, chat_model, false);
    }
    // False both when the model has no switch record and when the record leaves the flag unset.
    co_return switches && switches->enable_image_ocr.value_or(false);
}

asio::awaitable<std::expected<std::optional<std::string>, AgentError>> ModelImageOcr::read_images(
    fg::SharedRunContext context, std::vector<chat::ImagePart> images) const {
    using Result = std::expected<std::optional<std::string>, AgentError>;
    const V2RunTaskConfig* found_config = run_config_of(context);
    if (!found_config || !manager_) co_return std::optional<std::string>();
    // Copied because the awaits below suspend this coroutine; chat_model and agent_context refer
    // into this copy.
    const V2RunTaskConfig config = *found_config;
    const model::CustomModel& chat_model = config.gen_task_context.model_info;
    const chat::AgentContext& agent_context = config.gen_task_context.agent_context;

    std::optional<model::CustomModel> ocr_model;
    bool ocr_native = false;
    {
        // A chat model without a function of its own is looked up as builder.
        const model::RawChatFunction function =
            chat_model.raw_chat_function ? chat_model.raw_chat_function->value : model::RawChatFunction::builder;
        // Read access is held for the two lookups only and ends with the block, so it does not
        // last through the model call.
        auto manager = co_await manager_->read();
        ocr_model = model::get_model_config_by_kind(*manager, agent_context, function, model::ModelUsage::image_ocr);
        // The OCR model answers as its own configuration says: in text mode only when it has no
        // native function calls.
        if (ocr_model) {
            // The copy serves only as the lookup key for the switches; the function filled in on
            // it does not reach the model that is sent.
            model::CustomModel keyed = *ocr_model;
            if (!keyed.raw_chat_function) keyed.raw_chat_function = model::CustomModelFunction(function);
            auto switches = model_switch_record(*manager, agent_context, keyed, false);
            ocr_native = switches && switches->native_function_call.value_or(false);
        }
    }
    if (!ocr_model) co_return std::optional<std::string>();
    // Checked after the model lookup, so a run without an OCR model still returns nothing, even
    // when there is no client.
    if (!client_)
        co_return Result(std::unexpect, AgentError(fc::LLMProviderError(fc::llm_provider_error::NotFound{
                                            std::string(framework::llm::provider_kind_text(framework::llm::LLMProviderKind::LLMRawChat))})));

    const std::vector<framework::Message> messages{
        ocr_request_message(util::get_string(image_ocr_template_key), images)};
    llm_provider::LLMRunConfig request = llm_provider::default_llm_run_config();
    request.model = std::move(*ocr_model);
    request.enable_native_function_call = ocr_native;
    request.agent_context = agent_context;
    // Makes the tool list present but empty, which differs from leaving it unset.
    request.tools.emplace();
    request.agent_type = config.agent_type;
    // Falls back to the agent's own type when it has no parent.
    request.secondary_agent_type = config.parent_agent_type.value_or(config.agent_type);
    std::optional<base::CancellationToken> cancellation;
    // One token derived from the run's token goes to both the request and the stream parser;
    // without a registered token both get none.
    if (const auto& registry = context->registry())
        if (const auto* token = registry->try_get_global<base::CancellationToken>()) cancellation = token->child();
    request.cancellation_token = cancellation;

    // The receiver can only get the request back by casting to exactly LLMRunConfig, so a change
    // of type here would show up at run time, not when compiling.
    std::any erased = std::move(request);
    auto stream = co_await client_->stream_with_config(messages, std::move(erased));
    if (!stream) co_return Result(std::unexpect, AgentError(std::move(stream.error())));
    namespace sps = subagent::planning::stream_processor;
    auto reply = co_await sps::run_owned_stream_parser(std::move(*stream), std::nullopt, std::nullopt, cancellation);
    if (!reply) co_return Result(std::unexpect, std::move(reply.error()));
    // A parser that ran to its end can still carry a stream error inside the reply, so both levels
    // are tested before the text is used.
    if (reply->error) co_return Result(std::unexpect, AgentError(std::move(*reply->error)));
    // An empty reply is still a filled optional, so ImageHandler would store the intro with no
    // text after it.
    co_return std::optional<std::string>(std::move(reply->text));
}

}  // namespace corvo::agent_v3::supervisor
