#include "domain/abtest/abtest_config_service.hpp"

#include "domain/ide_command/typed_commands.hpp"

#include "corvo/base/log.hpp"

namespace corvo::abtest {

namespace asio = boost::asio;

namespace {

template <class R>
AbTestConfigServiceImpl::Fetch<R> ide_fetch(ide_command::ABTestKey key) {
    return [key](chat::AgentContext context, std::uint64_t timeout_ms) {
        return ide_command::fetch_abtest_config<R>(std::move(context), key, timeout_ms);
    };
}

ide_command::ABTestKey skill_key(SkillSwitch which) {
    switch (which) {
        case SkillSwitch::debugger: return ide_command::ABTestKey::debugger_skill;
        case SkillSwitch::code_review: return ide_command::ABTestKey::code_review_skill;
        case SkillSwitch::ui_code_design: return ide_command::ABTestKey::ui_code_design_skill;
        case SkillSwitch::generate_mini_app: return ide_command::ABTestKey::generate_mini_app_skill;
        case SkillSwitch::knowledges: return ide_command::ABTestKey::knowledges_skill;
        case SkillSwitch::insights: break;
    }
    return ide_command::ABTestKey::insights_skill;
}

template <class R>
asio::awaitable<std::expected<SkillSwitchFlags, ide_command::IdeCommandInvokeError>> fetch_flags(
    chat::AgentContext context, ide_command::ABTestKey key, std::uint64_t timeout_ms) {
    auto r = co_await ide_command::fetch_abtest_config<R>(std::move(context), key, timeout_ms);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return SkillSwitchFlags{r->enable, r->default_in_use};
}

asio::awaitable<std::expected<SkillSwitchFlags, ide_command::IdeCommandInvokeError>> ide_skill_fetch(
    chat::AgentContext context, SkillSwitch which, std::uint64_t timeout_ms) {
    const auto key = skill_key(which);
    switch (which) {
        case SkillSwitch::debugger:
            co_return co_await fetch_flags<ide_command::ABTestVemoDebuggerSkill>(std::move(context), key, timeout_ms);
        case SkillSwitch::code_review:
            co_return co_await fetch_flags<ide_command::ABTestVemoCodeReviewSkill>(std::move(context), key, timeout_ms);
        case SkillSwitch::ui_code_design:
            co_return co_await fetch_flags<ide_command::ABTestVemoUiCodeDesignSkill>(std::move(context), key, timeout_ms);
        case SkillSwitch::generate_mini_app:
            co_return co_await fetch_flags<ide_command::ABTestVemoGenerateMiniAppSkill>(std::move(context), key,
                                                                                        timeout_ms);
        case SkillSwitch::knowledges:
            co_return co_await fetch_flags<ide_command::ABTestVemoKnowledgesSkill>(std::move(context), key, timeout_ms);
        case SkillSwitch::insights: break;
    }
    co_return co_await fetch_flags<ide_command::ABTestVemoInsightsSkill>(std::move(context), key, timeout_ms);
}

}  // namespace

std::string_view skill_switch_record_name(SkillSwitch which) {
    static constexpr std::string_view names[] = {"ABTestVemoDebuggerSkill",        "ABTestVemoCodeReviewSkill",
                                                 "ABTestVemoUiCodeDesignSkill",    "ABTestVemoGenerateMiniAppSkill",
                                                 "ABTestVemoKnowledgesSkill",      "ABTestVemoInsightsSkill"};
    return names[static_cast<std::size_t>(which)];
}

std::string_view skill_switch_getter_name(SkillSwitch which) {
    static constexpr std::string_view names[] = {
        "get_abtest_vemo_debugger_skill_with_fetch",       "get_abtest_vemo_code_review_skill_with_fetch",
        "get_abtest_vemo_ui_code_design_skill_with_fetch", "get_abtest_vemo_generate_mini_app_skill_with_fetch",
        "get_abtest_vemo_knowledges_skill_with_fetch",     "get_abtest_vemo_insights_skill_with_fetch"};
    return names[static_cast<std::size_t>(which)];
}

#define CORVO_SKILL_GETTER(fn, which)                                                                 \
    BuiltinSkillAbTests::SwitchRead BuiltinSkillAbTests::fn(chat::AgentContext c, std::optional<std::uint64_t> t) { \
        return get_skill_switch(SkillSwitch::which, std::move(c), t);                                 \
    }
CORVO_SKILL_GETTER(get_abtest_vemo_debugger_skill_with_fetch, debugger)
CORVO_SKILL_GETTER(get_abtest_vemo_code_review_skill_with_fetch, code_review)
CORVO_SKILL_GETTER(get_abtest_vemo_ui_code_design_skill_with_fetch, ui_code_design)
CORVO_SKILL_GETTER(get_abtest_vemo_generate_mini_app_skill_with_fetch, generate_mini_app)
CORVO_SKILL_GETTER(get_abtest_vemo_knowledges_skill_with_fetch, knowledges)
CORVO_SKILL_GETTER(get_abtest_vemo_insights_skill_with_fetch, insights)
#undef CORVO_SKILL_GETTER

AbTestConfigServiceImpl::AbTestConfigServiceImpl(Fetch<ABTestShallowMemento> shallow, Fetch<ABTestCoreMemory> core,
                                                 Clock clock, SkillFetch skills)
    : shallow_({"ABTestShallowMemento", "get_abtest_shallow_memento_with_fetch"},
               shallow ? std::move(shallow) : ide_fetch<ABTestShallowMemento>(ide_command::ABTestKey::shallow_memento),
               clock ? clock : Clock(&std::chrono::steady_clock::now), refreshes_),
      core_({"ABTestCoreMemory", "get_abtest_core_memory_with_fetch"},
            core ? std::move(core) : ide_fetch<ABTestCoreMemory>(ide_command::ABTestKey::core_memory),
            clock ? clock : Clock(&std::chrono::steady_clock::now), refreshes_) {
    SkillFetch fetch = skills ? std::move(skills) : SkillFetch(&ide_skill_fetch);
    for (auto which : {SkillSwitch::debugger, SkillSwitch::code_review, SkillSwitch::ui_code_design,
                       SkillSwitch::generate_mini_app, SkillSwitch::knowledges, SkillSwitch::insights}) {
        skills_.push_back(std::make_unique<AbTestCache<SkillSwitchFlags>>(
            AbTestCache<SkillSwitchFlags>::Names{std::string(skill_switch_record_name(which)),
                                                 std::string(skill_switch_getter_name(which))},
            [fetch, which](chat::AgentContext context, std::uint64_t timeout_ms) {
                return fetch(std::move(context), which, timeout_ms);
            },
            clock ? clock : Clock(&std::chrono::steady_clock::now), refreshes_));
    }
}

BuiltinSkillAbTests::SwitchRead AbTestConfigServiceImpl::get_skill_switch(SkillSwitch which, chat::AgentContext context,
                                                                          std::optional<std::uint64_t> timeout_ms) {
    co_return co_await skills_[static_cast<std::size_t>(which)]->get(context, timeout_ms.value_or(3000), false);
}

asio::awaitable<std::expected<ABTestShallowMemento, std::string>>
AbTestConfigServiceImpl::get_abtest_shallow_memento_with_fetch(chat::AgentContext context,
                                                               std::optional<std::uint64_t> timeout_ms) {
    auto r = co_await shallow_.get(context, timeout_ms.value_or(60000), true);
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::move(*r);
}

asio::awaitable<std::expected<ABTestCoreMemory, std::string>> AbTestConfigServiceImpl::get_abtest_core_memory_with_fetch(
    chat::AgentContext context, std::optional<std::uint64_t> timeout_ms) {
    auto r = co_await core_.get(context, timeout_ms.value_or(60000), true);
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::move(*r);
}

}  // namespace corvo::abtest
