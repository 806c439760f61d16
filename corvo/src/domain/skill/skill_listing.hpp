#pragma once
// The skills an agent may use during one request: everything the loader finds, less the three
// knowledges skills while their gate (the A/B switch and the user's own switch) is closed.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "domain/skill/skill_roots.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace corvo::skill {

struct SkillListingServices {
    std::shared_ptr<SkillIde> ide;
    std::shared_ptr<abtest::BuiltinSkillAbTests> switches;  // none: the knowledges gate is closed
    UserKnowledgesSwitch user_knowledges;                   // none: the knowledges gate is closed
};

// "No workspace folder available" when the context has no folder list; the loader runs on the
// blocking pool.
boost::asio::awaitable<std::expected<std::vector<Skill>, std::string>> list_skills_for_tool(
    SkillListingServices services, chat::AgentContext context);

}  // namespace corvo::skill
