#include "handler/model/model_handler.hpp"

#include "domain/abtest/init_abtest_configs.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_list_by_function.hpp"
#include "domain/records/model/model_list_records.hpp"
#include "domain/model/model_sync_control.hpp"
#include "domain/model/service/model_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/context/user_context.hpp"

#include "corvo/base/log.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace corvo::handler {

namespace {

// Warms the A/B caches and syncs the builtin skills beside the model information sync.
void start_abtest_warm_up(const BaseHandler& base, const chat::AgentContext& context) {
    const auto* abtest = base.services().try_get_global<std::shared_ptr<abtest::AbTestConfigService>>();
    const auto* skills = base.services().try_get_global<std::shared_ptr<skill::BuiltinSkillSync>>();
    if (!abtest || !skills) return;
    abtest::start_init_abtest_configs(context, *abtest, [sync = *skills](chat::AgentContext c) {
        return sync->sync_builtin_skills(std::move(c));
    });
}

// The configurations of the requested function (builder when none is named), after the sync has
// been kept going for this request's user.
boost::asio::awaitable<void> model_list(Request request, BaseHandler& base, chat::AgentContext context) {
    co_await corvo::context::set_user_context(context.user_info, context.device_id);
    auto args = validate_dto<model::GetModelListRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    (void)keep_model_info_syncing(base, context);
    start_abtest_warm_up(base, context);
    if (!args->raw_chat_function) args->raw_chat_function = model::RawChatFunction::builder;
    auto listed = co_await base.service<model::ModelService>()->get_model_list(context, std::move(*args));
    if (!listed) {
        (void)co_await base.send_error(error_to_status(std::move(listed.error())));
        co_return;
    }
    (void)co_await base.send_success(*listed);
}

// Answers from the catalogue or the database cache; with neither, 976 "please retry".
boost::asio::awaitable<void> model_list_by_function(Request request, BaseHandler& base, chat::AgentContext context) {
    const auto entered = std::chrono::steady_clock::now();
    auto args = validate_dto<model::GetModelListByFunctionRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    model::ModelListByFunctionDeps deps;
    deps.manager = base.service<model::SharedModelManager>().get();
    if (const auto* cell = base.services().try_get_global<std::shared_ptr<model::ModelConfigDbCacheCell>>();
        cell && *cell)
        deps.cache = (*cell)->get();
    if (const auto* source = base.services().try_get_global<std::shared_ptr<model::LocalConfigSource>>())
        deps.sync = model::ModelSyncDeps{*source, deps.cache, deps.manager};
    auto listed = co_await model::model_list_by_function(std::move(deps), std::move(context), std::move(*args), entered);
    if (!listed) {
        (void)co_await base.send_error(new_status(976, "please retry"));
        co_return;
    }
    (void)co_await base.send_success(std::move(*listed));
}

// The three custom-model methods hand their record to the model service and answer success
// without data.
template <class Record, auto operation>
boost::asio::awaitable<void> custom_model(Request request, BaseHandler& base, chat::AgentContext context) {
    auto args = validate_dto<Record>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<model::ModelService>();
    auto done = co_await ((*service).*operation)(std::move(context), std::move(*args));
    if (!done) {
        (void)co_await base.send_error(error_to_status(std::move(done.error())));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

// A failed listing is answered as no provider.
boost::asio::awaitable<void> providers(Request, BaseHandler& base, chat::AgentContext context) {
    auto listed = co_await base.service<model::ModelService>()->get_providers(std::move(context));
    std::vector<adapter::Provider> list;
    if (listed) list = std::move(listed->providers);
    CORVO_LOG_INFO("providers res {}", json::debug_form(list));
    (void)co_await base.send_success(std::move(list));
}

boost::asio::awaitable<void> get_model_selection_modes(Request, BaseHandler& base, chat::AgentContext context) {
    auto modes = co_await base.service<model::ModelService>()->get_model_selection_mode_info(std::move(context));
    if (!modes) {
        (void)co_await base.send_error(error_to_status(std::move(modes.error())));
        co_return;
    }
    CORVO_LOG_INFO("get_model_selection_modes res {}", json::debug_form(modes->data));
    (void)co_await base.send_success(std::move(modes->data));
}

// Starts the prefetch of the key unless one is registered, and answers "ok" without waiting for
// the back end.
boost::asio::awaitable<void> prefetch_for_auto(Request request, BaseHandler& base,
                                               chat::AgentContext context) {
    auto args = validate_dto<model::PrefetchForAutoModelRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto prefetch = base.service<model::AutoModePrefetch>();
    prefetch->prefetch_custom_model_for_auto_mode(context, std::move(args->session_id), args->agent_type,
                                                  args->require_multimodal);
    (void)co_await base.send_success(std::string("ok"));
}

}  // namespace

bool keep_model_info_syncing(const BaseHandler& base, const chat::AgentContext& context) {
    if (base.service<model::ModelInfoSync>()->keep_syncing(context)) return true;
    base.service<model::ModelSyncControl>()->forward_sync_context(context);
    return false;
}

boost::asio::awaitable<void> ModelRequestHandler::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                         std::shared_ptr<const chat::AgentContext> context,
                                                         base::CancellationToken) {
    CORVO_LOG_DEBUG("[ModelHandler] start model handler {}", json::debug_form(request));
    using Method = boost::asio::awaitable<void> (*)(Request, BaseHandler&, chat::AgentContext);
    static constexpr std::array<std::pair<std::string_view, Method>, 8> methods{{
        {"model_list", &model_list},
        {"model_list_by_function", &model_list_by_function},
        {"connect", &custom_model<adapter::ModelConnectRequest, &model::ModelService::connect_model>},
        {"update_custom_model", &custom_model<adapter::ModelUpdateRequest, &model::ModelService::update_model>},
        {"add_custom_model", &custom_model<adapter::ModelAddRequest, &model::ModelService::model_connect>},
        {"providers", &providers},
        {"get_model_selection_modes", &get_model_selection_modes},
        {"prefetch_for_auto", &prefetch_for_auto},
    }};
    for (const auto& [name, method] : methods) {
        if (request.method != name) continue;
        co_await method(request, *base, *context);
        co_return;
    }
    (void)co_await base->send_unknown_method(std::string(model_handler_type_name), std::move(request.method));
}

}  // namespace corvo::handler
