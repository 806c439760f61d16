#include "domain/plan/plan_service_v2.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"
#include "infrastructure/tracing/tracing.hpp"

namespace corvo::plan {

namespace {

using boost::asio::awaitable;
using task::TaskExecError;

constexpr std::string_view parse_failure_text = "Failed to parse PlanRetryModel";

TaskExecError remote_error(std::int32_t code, std::string message, std::optional<std::string> extra) {
    return TaskExecError::remote(code, std::move(message), std::move(extra));
}

void report_retry(telemetry::DrelmEvent event, const PlanContext& plan_context,
                  const telemetry::PlanRetryDrelmEventParams& payload) {
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(plan_context.agent()),
                               telemetry::DrelmName::task_plan_retry, payload);
}

}  // namespace

awaitable<PlanResult> UnavailableGuidelinePass::execute_all_guidelines(PlanContext,
                                                                       chat::SharedChatContextEntity,
                                                                       PlanEventSender, RunHandle,
                                                                       std::optional<RetryParams>) {
    co_return std::unexpected(TaskExecError::system("the client-rendered plan loop is not available"));
}

PlanServiceV2Impl::PlanServiceV2Impl(model::SharedModelManager* models, std::shared_ptr<GuidelinePass> guidelines)
    : models_(models), guidelines_(std::move(guidelines)) {}

std::expected<RetryModelInfo, std::string> parse_retry_model_info(const std::optional<std::string>& extra) {
    auto parsed = json::from_text<RetryModelInfo>(extra ? std::string_view(*extra) : std::string_view());
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

awaitable<std::optional<model::CustomModel>> override_model_info(model::SharedModelManager& models,
                                                                 PlanContext plan_context,
                                                                 std::string config_name) {
    std::optional<model::CustomModel> found;
    std::optional<model::PersistCustomModelMeta> persist_meta;
    {
        auto manager = co_await models.read();
        const chat::SharedCustomModel current = plan_context.model_info();
        const model::CustomModel none{};
        const model::CustomModel& model = current ? *current : none;
        model::RawChatFunction function = model::RawChatFunction::builder;
        if (model.raw_chat_function)
            function = *model.raw_chat_function;
        else if (plan_context.chat_context_entity)
            function = model::raw_chat_function_of_agent_type(plan_context.chat_context_entity->agent_type());
        found = model::get_model_config_by_name(*manager, plan_context.agent(), function, config_name,
                                                model::model_lookup_filter(model), model.is_preset);
        persist_meta = model.persist_meta;
    }
    if (!found) {
        CORVO_LOG_ERROR("[PlanServiceV2] Failed to get new model: {}", config_name);
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("[PlanServiceV2] Retry with model: {}", found->config_name);
    found->persist_meta = std::move(persist_meta);
    co_return found;
}

awaitable<PlanResult> PlanServiceV2Impl::execute_plan(PlanContext plan_context,
                                                      chat::SharedChatContextEntity chat_context,
                                                      PlanEventSender event_sender, RunHandle run_handle) {
    tracing::TracingSpan span("execute_plan", "corvo::domain::plan::service_v2", tracing::Level::info);

    auto first_pass = guidelines_->execute_all_guidelines(plan_context, chat_context, event_sender, run_handle,
                                                          std::nullopt);
    PlanResult first = co_await std::move(first_pass);
    if (first) co_return first;

    TaskExecError& error = first.error();
    if (error.kind != TaskExecError::Kind::LLMRemoteError || error.code != plan_retry_trigger_code) {
        CORVO_LOG_ERROR("[PlanServiceV2] execute_all_guidelines failed: {}", task::debug_text(error));
        co_return first;
    }

    // The retry procedure: one event on each of its ends.
    telemetry::DrelmEvent event;
    telemetry::PlanRetryDrelmEventParams payload{.error = {}, .retry_reason = std::to_string(error.code)};
    std::string message = std::move(error.message);
    std::optional<std::string> extra = std::move(error.extra);

    auto retry_model = parse_retry_model_info(extra);
    if (!retry_model) {
        payload.error = std::string(parse_failure_text);
        report_retry(std::move(event), plan_context, payload);
        co_return std::unexpected(
            remote_error(plan_retry_failure_code, std::string(parse_failure_text), std::move(extra)));
    }

    auto lookup = override_model_info(*models_, plan_context, std::move(retry_model->config_name));
    std::optional<model::CustomModel> model = co_await std::move(lookup);
    if (!model) {
        TaskExecError failed = remote_error(plan_retry_failure_code, std::move(message), std::move(extra));
        payload.error = task::display_text(failed);
        report_retry(std::move(event), plan_context, payload);
        CORVO_LOG_ERROR("[PlanServiceV2] override_model_info failed: {}", task::debug_text(failed));
        co_return std::unexpected(std::move(failed));
    }

    PlanContext retry_context = plan_context;
    retry_context.set_model_info(std::make_shared<const model::CustomModel>(*model));
    chat::SharedChatContextEntity retry_chat_context =
        chat_context ? chat_context->fork_with_model_info(std::make_shared<const model::CustomModel>(*model))
                     : nullptr;

    auto retry_pass = guidelines_->execute_all_guidelines(retry_context, std::move(retry_chat_context),
                                                          std::move(event_sender), std::move(run_handle),
                                                          RetryParams{.save_user_prompt = false});
    PlanResult retried = co_await std::move(retry_pass);
    if (!retried) {
        CORVO_LOG_ERROR("[PlanServiceV2] retry execute_all_guidelines failed: {}", task::debug_text(retried.error()));
        payload.error = task::display_text(retried.error());
    }
    report_retry(std::move(event), plan_context, payload);
    co_return retried;
}

}  // namespace corvo::plan
