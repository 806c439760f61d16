#include "domain/run_policy/command_red_list.hpp"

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

boost::asio::awaitable<std::vector<std::string>> get_command_red_list() {
    // The IDE's dynamic configuration cannot be fetched yet.
    CORVO_LOG_WARN("get ide dynamic config failed: {}", "the IDE dynamic configuration is not available");
    co_return default_red_list();
}

}  // namespace corvo::run_policy
