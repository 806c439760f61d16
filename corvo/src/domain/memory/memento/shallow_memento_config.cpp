#include "domain/memory/memento/shallow_memento_config.hpp"

#include "corvo/base/log.hpp"

namespace corvo::memory {

namespace asio = boost::asio;
using agent_v3::AgentType;
using chat::ShallowMementoType;

namespace {


}  // namespace

asio::awaitable<ShallowMementoType> get_shallow_memento_remote_config(
    abtest::AbTestConfigService* abtest, UserSwitchReader user_switch, chat::AgentContext context,
    AgentType agent_type, std::optional<model::ModelExtraConfig> model_extra, bool skip_model_check) {
    const auto kind = agent_v3::agent_type_traits(agent_type).builder_memento ? ShallowMementoType::vond_enabled : ShallowMementoType::dev_enabled;
    if (!context.workspace_id) co_return ShallowMementoType::no_project_open;
    abtest::ABTestShallowMemento switches;
    if (abtest) {
        auto read = co_await abtest->get_abtest_shallow_memento_with_fetch(context, 1000);
        if (read)
            switches = *read;
        else
            CORVO_LOG_WARN("[get_shallow_memento_remote_config] Get IDE ABTest failed: {}", read.error());
    }
    const bool on = kind == ShallowMementoType::vond_enabled ? switches.vond_builder_enabled : switches.enabled;
    if (!on) co_return ShallowMementoType::disabled_by_remote;
    if (!skip_model_check && model_extra && model_extra->core_memory_disabled.value_or(false))
        co_return ShallowMementoType::model_do_not_support;
    std::optional<bool> user_on;
    if (user_switch) {
        auto read = co_await user_switch(std::move(context));
        if (!read) {
            CORVO_LOG_WARN("get user configuration failed: {}", read.error());
            co_return ShallowMementoType::db_get_config_error;
        }
        user_on = *read;
    }
    co_return user_on.value_or(true) ? kind : ShallowMementoType::disabled_by_user;
}

bool asks_for_memento_refresh(const std::vector<chat::StandardChatMessagePart>& message) {
    for (const auto& part : message) {
        const auto* text = std::get_if<chat::TextPart>(&part);
        if (text && text->text_content->find("#RefreshProjectMemento") != std::string::npos) return true;
    }
    return false;
}

}  // namespace corvo::memory
