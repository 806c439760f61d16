#pragma once
// The A/B configurations the IDE serves, cached per user with a time-to-live.

#include "domain/abtest/abtest_cache.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/abtest_core_memory.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::abtest {

using ide_command::ABTestCoreMemory;
using ide_command::ABTestShallowMemento;

class AbTestConfigService {
public:
    virtual ~AbTestConfigService() = default;
    // The record from the cache, asking the IDE when the cache is empty, expired or filled for
    // another user (waiting `timeout_ms`, 60000 when absent); an error text otherwise.
    virtual boost::asio::awaitable<std::expected<ABTestShallowMemento, std::string>>
    get_abtest_shallow_memento_with_fetch(chat::AgentContext context,
                                          std::optional<std::uint64_t> timeout_ms = std::nullopt) = 0;
    virtual boost::asio::awaitable<std::expected<ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) = 0;
};

// The six switches of the builtin skills, all of one shape.
enum class SkillSwitch { debugger, code_review, ui_code_design, generate_mini_app, knowledges, insights };
struct SkillSwitchFlags {
    bool enable = false;
    bool default_in_use = false;
    bool operator==(const SkillSwitchFlags&) const = default;
};
// "ABTestVemoDebuggerSkill", ...: the record's name, used in the log lines.
std::string_view skill_switch_record_name(SkillSwitch which);
// "get_abtest_vemo_debugger_skill_with_fetch", ...
std::string_view skill_switch_getter_name(SkillSwitch which);

// Each switch has its cache per process: filled for one user, answered from it for 270 s; an
// expired cache is fetched by one reader at a time while the others answer with the cached record.
class BuiltinSkillAbTests {
public:
    using SwitchRead = boost::asio::awaitable<std::expected<SkillSwitchFlags, ide_command::IdeCommandInvokeError>>;
    virtual ~BuiltinSkillAbTests() = default;
    virtual SwitchRead get_skill_switch(SkillSwitch which, chat::AgentContext context,
                                    std::optional<std::uint64_t> timeout_ms = std::nullopt) = 0;

    SwitchRead get_abtest_vemo_debugger_skill_with_fetch(chat::AgentContext c, std::optional<std::uint64_t> t = {});
    SwitchRead get_abtest_vemo_code_review_skill_with_fetch(chat::AgentContext c, std::optional<std::uint64_t> t = {});
    SwitchRead get_abtest_vemo_ui_code_design_skill_with_fetch(chat::AgentContext c, std::optional<std::uint64_t> t = {});
    SwitchRead get_abtest_vemo_generate_mini_app_skill_with_fetch(chat::AgentContext c,
                                                              std::optional<std::uint64_t> t = {});
    SwitchRead get_abtest_vemo_knowledges_skill_with_fetch(chat::AgentContext c, std::optional<std::uint64_t> t = {});
    SwitchRead get_abtest_vemo_insights_skill_with_fetch(chat::AgentContext c, std::optional<std::uint64_t> t = {});
};

// The eight keys, each with its own `AbTestCache`. The memory records refresh in the background
// once stale; the skill switches refresh while the caller waits.
class AbTestConfigServiceImpl final : public AbTestConfigService, public BuiltinSkillAbTests {
public:
    template <class R>
    using Fetch = typename AbTestCache<R>::Fetch;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    using SkillFetch = std::function<boost::asio::awaitable<
        std::expected<SkillSwitchFlags, ide_command::IdeCommandInvokeError>>(chat::AgentContext, SkillSwitch,
                                                                              std::uint64_t timeout_ms)>;

    // Without fetches, the IDE command "kesto.event.getABTestConfigByKey".
    explicit AbTestConfigServiceImpl(Fetch<ABTestShallowMemento> shallow = {}, Fetch<ABTestCoreMemory> core = {},
                                     Clock clock = {}, SkillFetch skills = {});

    BuiltinSkillAbTests::SwitchRead get_skill_switch(SkillSwitch which, chat::AgentContext context,
                                                 std::optional<std::uint64_t> timeout_ms = std::nullopt) override;

    boost::asio::awaitable<std::expected<ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) override;
    boost::asio::awaitable<std::expected<ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) override;

    // The background refreshes in flight.
    base::TaskSet& refresh_tasks() { return refreshes_; }

private:
    base::TaskSet refreshes_{"[DynamicConfigGeneratedFetch]"};
    AbTestCache<ABTestShallowMemento> shallow_;
    AbTestCache<ABTestCoreMemory> core_;
    std::vector<std::unique_ptr<AbTestCache<SkillSwitchFlags>>> skills_;
};

}  // namespace corvo::abtest
