#include "domain/skill/skill_listing.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "domain/skill/skill_loader.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>

namespace corvo::skill {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t knowledges_switch_timeout_ms = 3000;

asio::awaitable<bool> knowledges_runtime_gate(SkillListingServices services, chat::AgentContext context) {
    if (!services.switches) co_return false;
    const std::optional<std::uint64_t> timeout_ms = knowledges_switch_timeout_ms;
    auto flags = co_await services.switches->get_abtest_vemo_knowledges_skill_with_fetch(context, timeout_ms);
    if (!flags) {
        CORVO_LOG_WARN("[SkillTool] Failed to get VEMO-knowledges AB config for runtime gate: {}", flags.error().debug());
        co_return false;
    }
    if (!flags->enable) co_return false;
    std::string_view user = context.user_info.user_id;
    while (!user.empty() && util::is_ascii_space(user.front())) user.remove_prefix(1);
    while (!user.empty() && util::is_ascii_space(user.back())) user.remove_suffix(1);
    if (user.empty()) {
        CORVO_LOG_WARN("[SkillTool] Empty user id, disable knowledges skills by default");
        co_return false;
    }
    if (!services.user_knowledges) co_return false;
    auto enabled = co_await services.user_knowledges(context, std::string(user));
    if (!enabled) {
        CORVO_LOG_WARN("[SkillTool] Failed to load user configuration for knowledges runtime gate: {}", enabled.error());
        co_return false;
    }
    co_return *enabled;
}

}  // namespace

asio::awaitable<std::expected<std::vector<Skill>, std::string>> list_skills_for_tool(
    SkillListingServices services, chat::AgentContext context) {
    if (!context.workspace_folders) co_return std::unexpected(std::string("No workspace folder available"));
    bool agents = true;
    if (services.ide) agents = co_await services.ide->agents_dir_enabled(context);
    auto work = [folders = *context.workspace_folders, agents] { return load_all_skills(folders, agents); };
    auto loaded = co_await base::run_blocking(std::move(work));
    if (!loaded) co_return std::unexpected(std::string("Failed to load skills: cancelled"));
    std::vector<Skill> skills = std::move(*loaded);
    if (std::ranges::none_of(skills, [](const Skill& s) { return is_knowledges_skill(s.name); })) co_return skills;
    const bool open = co_await knowledges_runtime_gate(services, context);
    if (open) co_return skills;
    std::erase_if(skills, [](const Skill& s) { return is_knowledges_skill(s.name); });
    CORVO_LOG_INFO("[SkillTool] Removed knowledges skills from runtime skill list because gate is disabled");
    co_return skills;
}

}  // namespace corvo::skill
