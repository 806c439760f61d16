#pragma once
// Brings the builtin skills in the product data directory in line with their A/B switches.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/skill/builtin_skill_files.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::skill {

class BuiltinSkillSync {
public:
    virtual ~BuiltinSkillSync() = default;
    // Logs its own failures.
    virtual boost::asio::awaitable<void> sync_builtin_skills(chat::AgentContext context) = 0;
};

// The "enabled" flag of the user's knowledges section; the error text is logged by the caller.
using UserKnowledgesSwitch =
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(chat::AgentContext, std::string user_id)>;

// The knowledges A/B switch and the user's own switch, with the sync's log lines.
boost::asio::awaitable<bool> builtin_knowledges_gate(UserKnowledgesSwitch user_switch, chat::AgentContext context,
                                                     bool ab_enabled);

struct LastSyncedSkillConfig {
    bool debugger = false;
    bool code_review = false;
    bool ui_code_design = false;
    bool generate_mini_app = false;
    bool knowledges = false;
    bool insights = false;
    SkillLanguage language = SkillLanguage::English;
    bool operator==(const LastSyncedSkillConfig&) const = default;
};

// One run at a time; a run whose switches and language equal the last complete run's does nothing,
// and a run in which a skill could not be written records nothing, so the next run tries again.
class BuiltinSkillSyncImpl final : public BuiltinSkillSync {
public:
    BuiltinSkillSyncImpl(std::shared_ptr<abtest::BuiltinSkillAbTests> switches, UserKnowledgesSwitch user_switch);
    boost::asio::awaitable<void> sync_builtin_skills(chat::AgentContext context) override;

private:
    std::shared_ptr<abtest::BuiltinSkillAbTests> switches_;
    UserKnowledgesSwitch user_switch_;
    base::AsyncRwLock<std::optional<LastSyncedSkillConfig>> last_;
};

}  // namespace corvo::skill
