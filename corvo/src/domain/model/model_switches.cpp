/*
 * Answers per-turn switches by trying the sources in order and stopping at the first that has a
 * say. configuration_switches does the catalogue lookup, and both coroutines call it under the
 * manager's read access. They take context and model by value, so their copies live across the
 * suspension, while the manager is held by reference and must outlive the call.
 */
#include "domain/model/model_switches.hpp"

#include "domain/model/model_config_lookup.hpp"

#include "corvo/base/env.hpp"

namespace corvo::plan {

std::optional<model::ConfigExtraConfig> configuration_switches(const model::ModelManager& manager,
                                                               const chat::AgentContext& context,
                                                               const model::CustomModel& model) {
    const model::RawChatFunction function =
        model.raw_chat_function ? model::RawChatFunction(*model.raw_chat_function) : model::RawChatFunction::builder;
    return model::lookup_model_config(manager, context, model.config_name, function, model.is_preset);
}

boost::asio::awaitable<bool> is_native_function_call_enabled(model::SharedModelManager& manager,
                                                             chat::AgentContext context,
                                                             model::CustomModel model, bool decoupled) {
    if (decoupled) co_return false;
    if (base::read_env(base::env::force_native_function_call).as_bool()) co_return true;
    // A value set on the model itself ends the search even when it is false, so the catalogue
    // cannot turn the switch back on.
    if (auto own = model::extra_setting(model, &model::ModelExtraConfig::native_function_call)) co_return *own;
    std::optional<model::ConfigExtraConfig> switches;
    {
        // The inner block gives up the read access as soon as the lookup is done; `switches` is
        // declared outside it to carry the result out.
        auto locked = co_await manager.read();
        switches = configuration_switches(*locked, context, model);
    }
    co_return switches && switches->native_function_call.value_or(false);
}

boost::asio::awaitable<bool> is_invalid_json_hint_enabled(model::SharedModelManager& manager,
                                                          chat::AgentContext context, model::CustomModel model) {
    std::optional<model::ConfigExtraConfig> switches;
    {
        auto locked = co_await manager.read();
        switches = configuration_switches(*locked, context, model);
    }
    // A failed lookup and a switch left unset both come out as false.
    co_return switches && switches->enable_invalid_json_hint.value_or(false);
}

}  // namespace corvo::plan
