#include "domain/run_policy/command_red_list.hpp"

#include "domain/run_policy/policy_sources.hpp"

#include "corvo/base/log.hpp"

namespace corvo::run_policy {

std::vector<std::string> default_red_list() {
    return {
        "rm",
        "delete",
        "unlink",
        "shred",
        "del",
        "erase",
        "rd",
        "rmdir",
        "ri",
        "Remove-Item",
        R"(/find\s.*-delete\b/i)",
        R"(/\[System\.IO\.\w+\]::Delete\(.*\)/i)",
        R"(/git\s.*(-f|--hard|--fd|--force|-D|-d|--delete)\b/i)",
        R"(/git\s.*(filter-branch|filter-repo|rebase)\b/i)",
        R"(/(mysql[_\-A-Za-z0-9]*|mariadb[_\-A-Za-z0-9]*|psql|pg_[_\-A-Za-z0-9]*|sqlplus|sqlcmd|mssql-cli|mongo[_\-A-Za-z0-9]*|redis-cli|hbase|cqlsh)\s+.*(alter|delete|drop|truncate|remove|del|destroy|purge|clear|flush|unlink|flushdb|flushall|hdel|srem|zrem).*/i)",
        "dd",
        "truncate",
        "mv",
        "copy",
        "xcopy",
        "cpi",
        "copy-item",
        "mi",
        "move",
        "move-item",
        "Set-Content",
        "Out-File",
        "kill",
        "chmod",
        R"(/mkfs.\w+\b/)",
    };
}

boost::asio::awaitable<std::vector<std::string>> get_command_red_list(std::shared_ptr<const chat::AgentContext> ctx) {
    auto sources = policy_sources();
    auto section = co_await sources->dynamic_auto_run(ctx);
    if (!section) {
        CORVO_LOG_WARN("get ide dynamic config failed: {}", section.error());
        co_return default_red_list();
    }
    if (*section && (*section)->command_red_list) co_return std::move(*(*section)->command_red_list);
    co_return default_red_list();
}

boost::asio::awaitable<bool> always_run_disables_red_list(std::shared_ptr<const chat::AgentContext> ctx) {
    auto sources = policy_sources();
    auto section = co_await sources->dynamic_auto_run(ctx);
    if (!section) {
        CORVO_LOG_WARN("get ide dynamic config failed: {}", section.error());
        co_return false;
    }
    co_return *section && (*section)->v2_always_run_disable_red_list.value_or(false);
}

}  // namespace corvo::run_policy
