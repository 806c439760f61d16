#include "domain/abtest/abtest_config_service.hpp"

#include "domain/ide_command/typed_commands.hpp"

#include "corvo/base/log.hpp"

namespace corvo::abtest {

namespace asio = boost::asio;

namespace {

template <class R>
AbTestConfigServiceImpl::Fetch<R> ide_fetch(ide_command::ABTestKey key) {
    return [key](chat::AgentContext context, std::uint64_t timeout_ms) -> asio::awaitable<std::expected<R, std::string>> {
        auto r = co_await ide_command::fetch_abtest_config<R>(std::move(context), key, timeout_ms);
        if (!r) co_return std::unexpected(r.error().display());
        co_return std::move(*r);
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

constexpr std::chrono::seconds one_year{31536000};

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
    : skill_fetch_(skills ? std::move(skills) : SkillFetch(&ide_skill_fetch)),
      shallow_fetch_(shallow ? std::move(shallow) : ide_fetch<ABTestShallowMemento>(ide_command::ABTestKey::shallow_memento)),
      core_fetch_(core ? std::move(core) : ide_fetch<ABTestCoreMemory>(ide_command::ABTestKey::core_memory)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

template <class R>
asio::awaitable<std::expected<R, std::string>> AbTestConfigServiceImpl::get(Cache<R>& cache, Fetch<R> fetch,
                                                                            std::string name, chat::AgentContext context,
                                                                            std::optional<std::uint64_t> timeout_ms) {
    const std::string user = context.user_info.user_id;
    {
        std::lock_guard lock(cache.m);
        if (cache.user && *cache.user != user) {
            CORVO_LOG_INFO("[get_abtest] {} user changed, clear cache", name);
            cache.value.reset();
        }
        cache.user = user;
        if (cache.value && clock_() - cache.fetched_at < abtest_cache_ttl) co_return *cache.value;
    }
    auto fetched = co_await fetch(std::move(context), timeout_ms.value_or(60000));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    std::lock_guard lock(cache.m);
    if (cache.user == user) {
        cache.value = *fetched;
        cache.fetched_at = clock_();
    }
    co_return std::move(*fetched);
}

BuiltinSkillAbTests::SwitchRead AbTestConfigServiceImpl::get_skill_switch(SkillSwitch which, chat::AgentContext context,
                                                                  std::optional<std::uint64_t> timeout_ms) {
    auto& lock = skill_caches_[static_cast<std::size_t>(which)];
    const std::string user = context.user_info.user_id;
    SkillSwitchFlags held;
    {
        auto cache = co_await lock.read();
        if (cache->user == user) {
            held = cache->record;
            if (cache->filled && clock_() - cache->fetched_at <= abtest_cache_ttl) co_return held;
        }
    }
    // Another reader is fetching: answer with what the cache held for this user.
    auto writer = lock.try_write();
    if (!writer) co_return held;
    auto& cache = **writer;
    const std::string_view key = skill_switch_record_name(which);
    if (cache.user && *cache.user != user) {
        CORVO_LOG_INFO("[get_abtest] {} user changed, clear cache", key);
        cache.record = SkillSwitchFlags();
        cache.fetched_at = clock_() - one_year;
        cache.filled = false;
    }
    cache.user = user;
    if (cache.filled && clock_() - cache.fetched_at <= abtest_cache_ttl) co_return cache.record;
    CORVO_LOG_DEBUG("[DynamicConfigGeneratedFetch] refresh cache and then return cache, fn_name: {}, ttl: {}s",
                    skill_switch_getter_name(which), abtest_cache_ttl.count());
    auto fetched = co_await skill_fetch_(std::move(context), which, timeout_ms.value_or(3000));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    cache.record = *fetched;
    cache.fetched_at = clock_();
    cache.filled = true;
    co_return *fetched;
}

asio::awaitable<std::expected<ABTestShallowMemento, std::string>>
AbTestConfigServiceImpl::get_abtest_shallow_memento_with_fetch(chat::AgentContext context,
                                                               std::optional<std::uint64_t> timeout_ms) {
    co_return co_await get(shallow_, shallow_fetch_, std::string("ABTestShallowMemento"), std::move(context), timeout_ms);
}

asio::awaitable<std::expected<ABTestCoreMemory, std::string>> AbTestConfigServiceImpl::get_abtest_core_memory_with_fetch(
    chat::AgentContext context, std::optional<std::uint64_t> timeout_ms) {
    co_return co_await get(core_, core_fetch_, std::string("ABTestCoreMemory"), std::move(context), timeout_ms);
}

}  // namespace corvo::abtest
