// The project memento decision of a chat turn: its kind by agent type, then the refusals in order.

#include "dal/helpers.hpp"

#include "domain/memory/memento/shallow_memento_config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::memory;
using agent_v3::AgentType;
using chat::ShallowMementoType;
using dal_test::run;

struct FakeAbTest final : abtest::AbTestConfigService {
    std::optional<abtest::ABTestShallowMemento> memento;
    boost::asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        if (!memento) co_return std::unexpected(std::string("no answer"));
        co_return *memento;
    }
    boost::asio::awaitable<std::expected<abtest::ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        co_return abtest::ABTestCoreMemory();
    }
};

TEST(ShallowMementoConfig, KindThenRefusalsInOrder) {
    struct Case {
        const char* name;
        AgentType agent;
        bool workspace;
        std::optional<abtest::ABTestShallowMemento> ab;
        bool model_off;
        bool skip_model_check;
        std::optional<std::expected<std::optional<bool>, std::string>> user;  // none: no reader
        ShallowMementoType expected;
    };
    const abtest::ABTestShallowMemento dev_only{true, false}, both{true, true};
    using U = std::expected<std::optional<bool>, std::string>;
    const std::vector<Case> cases = {
        {"no workspace", AgentType::chat, false, both, false, false, U(true), ShallowMementoType::no_project_open},
        {"dev kind", AgentType::chat, true, dev_only, false, false, U(true), ShallowMementoType::dev_enabled},
        {"builder needs its switch", AgentType::vond_builder, true, dev_only, false, false, U(true),
         ShallowMementoType::disabled_by_remote},
        {"builder dev is of the dev kind", AgentType::vond_builder_dev, true, dev_only, false, false, U(true),
         ShallowMementoType::dev_enabled},
        {"builder kind", AgentType::ui_builder_coding, true, both, false, false, U(true), ShallowMementoType::vond_enabled},
        {"A/B unreadable", AgentType::chat, true, std::nullopt, false, false, U(true), ShallowMementoType::disabled_by_remote},
        {"model refuses", AgentType::chat, true, both, true, false, U(true), ShallowMementoType::model_do_not_support},
        {"model check skipped", AgentType::chat, true, both, true, true, U(true), ShallowMementoType::dev_enabled},
        {"user configuration unreadable", AgentType::chat, true, both, false, false,
         U(std::unexpected(std::string("db down"))), ShallowMementoType::db_get_config_error},
        {"user off", AgentType::chat, true, both, false, false, U(false), ShallowMementoType::disabled_by_user},
    };
    for (const auto& c : cases) {
        FakeAbTest ab;
        ab.memento = c.ab;
        UserSwitchReader reader = [&](chat::AgentContext)
            -> boost::asio::awaitable<std::expected<std::optional<bool>, std::string>> { co_return *c.user; };
        chat::AgentContext ctx;
        if (c.workspace) ctx.workspace_id = "w1";
        std::optional<model::ModelExtraConfig> extra;
        if (c.model_off) {
            extra.emplace();
            extra->core_memory_disabled = true;
        }
        EXPECT_EQ(run(get_shallow_memento_remote_config(&ab, reader, ctx, c.agent, extra, c.skip_model_check)), c.expected)
            << c.name;
    }
}

}  // namespace
