#include "domain/skill/builtin_skill_sync.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "domain/skill/skill_roots.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

namespace corvo::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && util::is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && util::is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

const char* text(bool v) { return v ? "true" : "false"; }

constexpr std::uint64_t switch_timeout_ms = 3000;

asio::awaitable<bool> read_switch(std::shared_ptr<abtest::BuiltinSkillAbTests> switches, abtest::SkillSwitch which,
                                  const char* label, chat::AgentContext context) {
    const std::optional<std::uint64_t> timeout_ms = switch_timeout_ms;
    auto flags = co_await switches->get_skill_switch(which, std::move(context), timeout_ms);
    if (!flags) {
        CORVO_LOG_WARN("[BuiltinSkillSync] Failed to get {} AB config: {}", label, flags.error().display());
        co_return false;
    }
    CORVO_LOG_INFO("[BuiltinSkillSync] Got {} AB config: enable={}", label, text(flags->enable));
    co_return flags->enable;
}

// Whether any skill failed to be written; removals log their own failures.
bool sync_tree(const fs::path& builtin_dir, const std::string& product_data_dir, const LastSyncedSkillConfig& on) {
    bool failed = false;
    for (const auto& dir : builtin_skills_tree()) {
        std::string name(entry_name(dir.path));
        if (name.empty()) name = "unknown";
        bool enabled = true;
        if (name == "VEMO-debugger") enabled = on.debugger;
        else if (name == "VEMO-code-review") enabled = on.code_review;
        else if (name == "VEMO-ui-code-design") enabled = on.ui_code_design;
        else if (name == "VEMO-generate-mini-app") enabled = on.generate_mini_app;
        else if (name == "VEMO-insights") enabled = on.insights;
        else if (is_knowledges_skill(name)) enabled = on.knowledges;
        if (!enabled) {
            remove_builtin_skill_dir(builtin_dir, name, "AB disabled");
            continue;
        }
        if (auto r = sync_builtin_skill(dir, builtin_dir, product_data_dir, on.language); !r) {
            CORVO_LOG_ERROR("[BuiltinSkillSync] Failed to sync skill '{}': {}", name, r.error());
            failed = true;
        }
    }
    return failed;
}

}  // namespace

asio::awaitable<bool> builtin_knowledges_gate(UserKnowledgesSwitch user_switch, chat::AgentContext context,
                                              bool ab_enabled) {
    bool beta = false;
    const std::string user = trimmed(context.user_info.user_id);
    if (user.empty()) {
        CORVO_LOG_WARN("[BuiltinSkillSync] Empty user id, disable knowledges skills by default");
    } else if (!user_switch) {
        CORVO_LOG_WARN("[BuiltinSkillSync] Failed to load user configuration for knowledges beta: {}",
                       "configuration service not available");
    } else {
        auto read = co_await user_switch(context, user);
        if (read) beta = *read;
        else CORVO_LOG_WARN("[BuiltinSkillSync] Failed to load user configuration for knowledges beta: {}", read.error());
    }
    const bool final_enabled = ab_enabled && beta;
    CORVO_LOG_INFO("[BuiltinSkillSync] Knowledges skill gate resolved: ab_enabled={}, beta_enabled={}, final_enabled={}",
                   text(ab_enabled), text(beta), text(final_enabled));
    co_return final_enabled;
}

BuiltinSkillSyncImpl::BuiltinSkillSyncImpl(std::shared_ptr<abtest::BuiltinSkillAbTests> switches,
                                           UserKnowledgesSwitch user_switch)
    : switches_(std::move(switches)), user_switch_(std::move(user_switch)) {}

asio::awaitable<void> BuiltinSkillSyncImpl::sync_builtin_skills(chat::AgentContext context) {
    // Whole runs are serialised: two runs never write one folder at once.
    auto last = co_await last_.write();
    auto builtin_dir = builtin_skills_dir();
    if (!builtin_dir) {
        CORVO_LOG_WARN("[BuiltinSkillSync] Failed to get builtin skills path: {}", builtin_dir.error());
        co_return;
    }
    std::string product_data_dir;
    if (auto data = base::kesto_user_data_dir()) product_data_dir = *data;
    else CORVO_LOG_WARN("[BuiltinSkillSync] Failed to get product data dir: {}", data.error());
    LastSyncedSkillConfig now;
    now.language = skill_language_for_ui(context.language.value_or("en"));
    CORVO_LOG_INFO("[BuiltinSkillSync] Syncing builtin skills to {} (language={})", *builtin_dir,
                   language_name(now.language));
    using abtest::SkillSwitch;
    if (switches_) {
        now.debugger = co_await read_switch(switches_, SkillSwitch::debugger, "VEMO-debugger", context);
        now.code_review = co_await read_switch(switches_, SkillSwitch::code_review, "VEMO-code-review", context);
        now.ui_code_design = co_await read_switch(switches_, SkillSwitch::ui_code_design, "VEMO-ui-code-design", context);
        now.generate_mini_app =
            co_await read_switch(switches_, SkillSwitch::generate_mini_app, "VEMO-generate-mini-app", context);
        const bool knowledges_ab = co_await read_switch(switches_, SkillSwitch::knowledges, "VEMO-knowledges", context);
        now.knowledges = co_await builtin_knowledges_gate(user_switch_, context, knowledges_ab);
        now.insights = co_await read_switch(switches_, SkillSwitch::insights, "VEMO-insights", context);
    }
    if (*last == now) {
        CORVO_LOG_DEBUG("[BuiltinSkillSync] Skills already synced with same config, skipping");
        co_return;
    }
    auto work = [dir = fs::path(*builtin_dir), product_data_dir, now] { return sync_tree(dir, product_data_dir, now); };
    auto failed = co_await base::run_blocking(std::move(work));
    if (!failed || *failed) {
        // Not recorded: the next run writes the skills again.
        CORVO_LOG_INFO("[BuiltinSkillSync] Completed syncing builtin skills (language={})", language_name(now.language));
        co_return;
    }
    *last = now;
    CORVO_LOG_INFO("[BuiltinSkillSync] Completed syncing builtin skills (language={})", language_name(now.language));
}

}  // namespace corvo::skill
