#include "domain/history_v2/important_section.hpp"

#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <re2/re2.h>

namespace corvo::history_v2 {

namespace {

namespace bj = boost::json;

constexpr std::string_view terminal_template =
    "{%- if has_terminal_info is defined and has_terminal_info == \"true\" %}\n"
    "<terminal_information>\n"
    "The maximum number of terminals is {{ max_terminals_count }}, and {{ available_terminals_count }} have been "
    "created:\n"
    "{%- if available_terminals %}\n"
    "{{ available_terminals }}\n"
    "{%- else %}\n"
    "No available terminals. Running command will automatically create a new terminal.\n"
    "{%- endif %}\n"
    "\n"
    "Note:\n"
    "- idle refers to whether the current terminal is idle. false means that a command is running on the current "
    "terminal.\n"
    "- If you run a command in a terminal with not idle terminal, the running command will be killed.\n"
    "- If you want to create a new terminal, it's shell type is {{ terminal_shell_type }}{% if workspace_folder is "
    "defined %}, cwd is {{ workspace_folder }}{% endif %}.\n"
    "</terminal_information>\n"
    "{%- endif %}";

// The terminals the IDE reported last, from the request's shared values.
std::vector<protocol::TerminalInfoItem> latest_terminals(const chat::AgentContext& context) {
    if (!context.kv_store) return {};
    bj::value stored;
    {
        std::lock_guard lock(context.kv_store->m);
        auto it = context.kv_store->values.find("latest_available_terminals");
        if (it == context.kv_store->values.end()) return {};
        stored = it->second;
    }
    if (auto* text = stored.if_string()) {
        boost::system::error_code ec;
        stored = bj::parse(*text, ec);
        if (ec) return {};
    }
    auto terminals = json::from_value<std::vector<protocol::TerminalInfoItem>>(stored);
    return terminals ? std::move(*terminals) : std::vector<protocol::TerminalInfoItem>{};
}

bj::value text_or_null(const std::optional<std::string>& text) { return text ? bj::value(*text) : bj::value(nullptr); }

}  // namespace

std::map<std::string, std::string> terminal_info_variables(const std::string& default_shell_type,
                                                           const std::vector<protocol::TerminalInfoItem>& terminals,
                                                           std::optional<std::int32_t> max_terminal_count) {
    std::string listed;
    for (const auto& t : terminals) {
        if (!listed.empty()) listed += '\n';
        const bool running = t.status == "Running";
        listed += "- terminal_id: " + std::to_string(t.terminal_id) + ", shell_type: " + t.shell_type +
                  ", idle: " + (running ? "false" : "true") + ", cwd: " + t.cwd;
        if (running && t.command) {
            listed += ", command: " + *t.command;
            if (t.command_id) listed += ", command_id: " + *t.command_id;
        }
    }
    if (listed.empty()) listed = "No available terminals. Running command will automatically create a new terminal.";
    return {{"has_terminal_info", "true"},
            {"max_terminals_count", std::to_string(max_terminal_count.value_or(5))},
            {"available_terminals_count", std::to_string(terminals.size())},
            {"available_terminals", "<available_terminal>\n" + listed + "\n</available_terminal>"},
            {"terminal_shell_type", default_shell_type}};
}

std::optional<std::string> get_important_user_message_prompt_section(const chat::AgentContext& context,
                                                                     const std::vector<HistoryV2Entity>& records,
                                                                     std::size_t index) {
    for (std::size_t i = index; i < records.size(); ++i)
        if (records[i].messages.important_user_message_prompt_section) return std::nullopt;
    std::optional<ImportantUserMessagePromptSection> section;
    for (std::size_t i = std::min(index, records.size()); i-- > 0;)
        if (records[i].messages.important_user_message_prompt_section) {
            section = records[i].messages.important_user_message_prompt_section;
            break;
        }
    if (!section) return std::nullopt;

    auto rules = section->must_keep_rules;
    if (rules && rules->find("terminal_information") != std::string::npos && context.terminal_info) {
        auto latest = latest_terminals(context);
        if (!latest.empty()) {
            std::vector<protocol::TerminalInfoItem> merged;
            for (const auto& t : context.terminal_info->available_terminals.value_or(std::vector<protocol::TerminalInfoItem>{})) {
                auto it = std::find_if(latest.begin(), latest.end(),
                                       [&](const protocol::TerminalInfoItem& l) { return l.terminal_id == t.terminal_id; });
                if (it != latest.end()) {
                    merged.push_back(std::move(*it));
                    latest.erase(it);
                } else {
                    merged.push_back(t);
                }
            }
            merged.insert(merged.end(), latest.begin(), latest.end());
            bj::object variables;
            for (auto& [k, v] : terminal_info_variables(context.terminal_info->default_shell_type, merged,
                                                        context.terminal_info->max_terminal_count))
                variables[k] = v;
            auto rendered = util::render_prompt_template(terminal_template, bj::value(std::move(variables)));
            if (!rendered) {
                base::logger().warn("get_important_user_message_prompt_section render latest terminal_info error: {}",
                                    rendered.error().message);
            } else {
                static const RE2 block("(?s)(<terminal_information>.*?</terminal_information>)");
                // A backslash in the replacement would be read as a group reference.
                std::string replacement;
                for (char c : *rendered) {
                    if (c == '\\') replacement += '\\';
                    replacement += c;
                }
                RE2::GlobalReplace(&*rules, block, replacement);
            }
        }
    }
    bj::object values{{"user_original_input", section->original_user_input},
                      {"must_keep_rules", text_or_null(rules)},
                      {"response_schema", text_or_null(section->response_rules)},
                      {"parent_agent_instruction", text_or_null(section->parent_agent_instruction)}};
    auto text = util::render_prompt_template(util::get_string("history_v2_important_rule_pe"), bj::value(std::move(values)));
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace corvo::history_v2
