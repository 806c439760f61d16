#pragma once
// The records every request carries: the envelope, the signed-in user and the client's state.
// Both transports decode them with the same definitions.

#include "corvo/base/json_codec.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"
#include "infrastructure/protocol/int_code.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::protocol {

namespace bj = boost::json;

// An identifier accepted as a string or as an integer; always held as text.
struct StringOrNumber {
    std::string value;
    bool operator==(const StringOrNumber&) const = default;
};
std::string corvo_json_debug(const StringOrNumber& v);

using TwoCode = IntCode<1, 2>;
using SceneCode = IntCode<1, 2, 3>;

enum class LoginScope { vemo, halvane, saas, vpc };
BOOST_DESCRIBE_ENUM(LoginScope, vemo, halvane, saas, vpc)

struct EnterpriseInfo {
    std::int32_t product_type = 0;
};
CORVO_JSON_RECORD(EnterpriseInfo, (), (product_type))

struct UserInfo {
    std::string name;
    std::string token;
    std::string region;
    std::optional<bool> is_internal;
    std::string user_id;
    std::optional<std::string> jwt_token_type;
    std::string scope;
    std::optional<LoginScope> login_scope;
    std::optional<std::string> tenant_id;
    std::optional<EnterpriseInfo> enterprise_info;
};
CORVO_JSON_RECORD(UserInfo, (),
                  (name, token, region, is_internal, user_id, jwt_token_type, scope, login_scope, tenant_id,
                   enterprise_info))
inline constexpr json::Rename user_info_renames[] = {{"login_scope", "loginScope"}};
inline constexpr std::string_view user_info_defaulted[] = {"region"};
inline constexpr std::string_view user_info_secrets[] = {"token"};
constexpr json::RecordOptions corvo_json_options(const UserInfo*) {
    return {.null_for_absent = true,
            .renames = user_info_renames,
            .defaulted = user_info_defaulted,
            .secrets = user_info_secrets};
}
void corvo_json_fill_default(UserInfo& u, std::string_view member);

// The region of a user whose request names none: "i18n" for the "tamsin" product provider
// (KESTO_PRODUCT_PROVIDER, read each time), "cn" for any other.
std::string default_region();

struct TerminalInfoItem {
    std::int32_t terminal_id = 0;
    std::string status;
    std::optional<std::string> command;
    std::optional<std::string> command_id;
    std::string cwd;
    std::string shell_type;
};
CORVO_JSON_RECORD(TerminalInfoItem, (), (terminal_id, status, command, command_id, cwd, shell_type))
constexpr json::RecordOptions corvo_json_options(const TerminalInfoItem*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct TerminalInfo {
    std::optional<std::int32_t> max_terminal_count;
    std::optional<std::vector<TerminalInfoItem>> available_terminals;
    std::string default_shell_type;
};
CORVO_JSON_RECORD(TerminalInfo, (), (max_terminal_count, available_terminals, default_shell_type))
constexpr json::RecordOptions corvo_json_options(const TerminalInfo*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct ContentSecurityRuleDetailDto {
    StringOrNumber rule_detail_id;
    std::string rule_detail_name;
    std::string regex_pattern;
    std::optional<std::string> replacement;
    std::int32_t sequence = 0;
};
CORVO_JSON_RECORD(ContentSecurityRuleDetailDto, (),
                  (rule_detail_id, rule_detail_name, regex_pattern, replacement, sequence))
inline constexpr std::string_view rule_detail_defaulted[] = {"replacement", "sequence"};
constexpr json::RecordOptions corvo_json_options(const ContentSecurityRuleDetailDto*) {
    return {.null_for_absent = true, .defaulted = rule_detail_defaulted};
}

struct ContentSecurityRuleDto {
    StringOrNumber rule_id;
    std::string tenant_id;
    std::string rule_name;
    std::optional<TwoCode> rule_type;
    std::optional<SceneCode> scene_type;
    std::vector<TwoCode> execution_points;
    std::optional<TwoCode> action_type;
    bool is_enabled = false;
    std::vector<ContentSecurityRuleDetailDto> rule_details;
};
CORVO_JSON_RECORD(ContentSecurityRuleDto, (),
                  (rule_id, tenant_id, rule_name, rule_type, scene_type, execution_points, action_type, is_enabled,
                   rule_details))
inline constexpr std::string_view rule_defaulted[] = {"execution_points", "is_enabled", "rule_details"};
constexpr json::RecordOptions corvo_json_options(const ContentSecurityRuleDto*) {
    return {.null_for_absent = true, .defaulted = rule_defaulted};
}

struct ClientInfo {
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_folder;
    std::optional<std::vector<std::string>> workspace_folders;
    std::optional<std::string> chat_session_id;
    std::optional<std::string> kesto_language;
    std::optional<std::string> kesto_ai_language;
    std::string connect_session_id;
    std::optional<std::string> ruvo_env_name;
    std::optional<std::uint64_t> version_code;
    std::optional<std::string> plugin_channel;
    std::optional<std::string> workspace_id;
    std::optional<std::string> device_id;
    std::optional<TerminalInfo> terminal_info;
    std::optional<bool> is_vond_mode;
    std::optional<std::vector<std::string>> git_repos;
    std::optional<std::vector<ContentSecurityRuleDto>> security_rules;
    std::optional<std::string> agent_task_service_strategy;
    std::optional<bool> enable_decouple_model_extra_config;
    std::optional<bool> is_evaluation;
    std::optional<std::string> request_traffic_type;
    std::optional<std::string> ab_force_vids;
    std::optional<std::uint64_t> ab_autotest_advanced_mode;
    std::optional<bool> is_worktree;
    std::optional<std::string> original_workspace_folder;
    std::optional<bool> is_workspace_folder_changed;
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ClientInfo);
};
CORVO_JSON_RECORD(ClientInfo, (),
                  (project_id, workspace_folder, workspace_folders, chat_session_id, kesto_language,
                   kesto_ai_language, connect_session_id, ruvo_env_name, version_code, plugin_channel, workspace_id,
                   device_id, terminal_info, is_vond_mode, git_repos, security_rules, agent_task_service_strategy,
                   enable_decouple_model_extra_config, is_evaluation, request_traffic_type, ab_force_vids,
                   ab_autotest_advanced_mode, is_worktree, original_workspace_folder, is_workspace_folder_changed,
                   runtime_environment_list))

// The request envelope.
struct Request {
    std::string service;
    std::string method;
    bj::value data;
    UserInfo user_info;
    ClientInfo client_info;
    std::optional<bj::object> common_params;
    std::optional<bj::object> streamlined_common_params;
    std::optional<bj::object> custom_params;
};
CORVO_JSON_RECORD(Request, (),
                  (service, method, data, user_info, client_info, common_params, streamlined_common_params,
                   custom_params))

// The value decoder (host IPC path) and the text decoder (WebSocket path).
std::expected<Request, std::string> decode_request_from_value(const bj::value& value);
std::expected<Request, std::string> decode_request_from_text(std::string_view text);

}  // namespace corvo::protocol

namespace corvo::json {

template <>
struct Codec<protocol::StringOrNumber> {
    static Result<protocol::StringOrNumber> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const protocol::StringOrNumber& v) { return bj::value(v.value); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::protocol::EnterpriseInfo);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::UserInfo);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::TerminalInfoItem);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::TerminalInfo);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::ContentSecurityRuleDetailDto);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::ContentSecurityRuleDto);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::ClientInfo);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::Request);
