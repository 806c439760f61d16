/*
 * Defines the request context as a JSON record, with the store it shares and the options that say
 * how absent members are written and read. Members are named twice, in the struct and in its
 * CORVO_JSON_RECORD list, and the two must be kept in step. Copying the kv_store pointer shares
 * the one map, so a value put in by one holder is seen by the others, under the store's mutex. The
 * store pointer has its own Codec, which must be declared ahead of the extern lines at the end.
 */
#pragma once
// The per-request context the router builds from a request and hands to every handler. Written
// with all its members, absent ones as null; the key-value store is read under its lock.

#include "domain/records/chat/mention_context.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

// The enumerators are described by name for the codec, so renaming one changes the text that is
// exchanged.
enum class AgentTaskServiceStrategy { cloud_agent, local };
BOOST_DESCRIBE_ENUM(AgentTaskServiceStrategy, cloud_agent, local)
enum class RequestClientType { ide, lite, web };
BOOST_DESCRIBE_ENUM(RequestClientType, ide, lite, web)

struct EvaluationTrafficControl {
    std::optional<std::string> ab_force_vids;
    std::optional<std::uint64_t> ab_autotest_advanced_mode;
};
// Both members are optional, and the options below have an absent one written as null instead of
// left out.
CORVO_JSON_RECORD(EvaluationTrafficControl, (), (ab_force_vids, ab_autotest_advanced_mode))
constexpr json::RecordOptions corvo_json_options(const EvaluationTrafficControl*) { return {.null_for_absent = true}; }

// A key-value map shared by reference among everything that works on one request.
struct KvStore {
    // Hold this while touching `values`. It is mutable so that code with only a const KvStore can
    // lock it too, and it makes the store impossible to copy, which leaves sharing the pointer as
    // the way to pass it on.
    mutable std::mutex m;
    std::map<std::string, boost::json::value> values;
};

// Nearly all members are optional, so that "not given" stays distinct from an empty text, a zero
// or false; a handler has to test for presence before it reads one.
struct AgentContext {
    protocol::UserInfo user_info;
    std::string connect_session_id;
    std::optional<std::string> language;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_folder;
    std::optional<std::vector<std::string>> workspace_folders;
    std::optional<std::string> chat_session_id;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> ruvo_env_name;
    std::optional<std::string> app_version;
    std::optional<std::uint64_t> version_code;
    std::optional<std::string> plugin_channel;
    std::optional<boost::json::object> common_params;
    std::optional<boost::json::object> streamlined_common_params;
    std::optional<protocol::TerminalInfo> terminal_info;
    std::optional<boost::json::object> custom_params;
    std::optional<std::string> workspace_id;
    std::optional<std::string> device_id;
    std::optional<bool> is_vond_mode;
    std::optional<std::vector<std::string>> git_repos;
    std::optional<std::vector<protocol::ContentSecurityRuleDto>> security_rules;
    std::optional<AgentTaskServiceStrategy> agent_task_service_strategy;
    std::optional<bool> enable_decouple_model_extra_config;
    std::optional<bool> is_evaluation;
    // A context made in code starts with an empty store of its own, so the pointer can be used
    // without a null check until someone resets it.
    std::shared_ptr<KvStore> kv_store = std::make_shared<KvStore>();
    std::optional<EvaluationTrafficControl> evaluation_traffic_control;
    std::optional<bool> is_worktree;
    std::optional<std::string> original_workspace_folder;
    std::optional<bool> is_workspace_folder_changed;
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list;
    std::optional<MentionContext> mention_context;
    // This default serves contexts made in code; it does not make the member optional when a
    // context is read from JSON.
    RequestClientType request_client_type = RequestClientType::ide;

    // Goes with the CORVO_RECORD_MEMBERS_DEFAULTED line in agent_context_codec.cpp; keep or remove
    // the two together.
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(AgentContext);
};
// A member added to the struct but not here would be neither written nor read, with no error to
// show it.
CORVO_JSON_RECORD(AgentContext, (),
                  (user_info, connect_session_id, language, project_id, workspace_folder, workspace_folders,
                   chat_session_id, agent_run_id, ruvo_env_name, app_version, version_code, plugin_channel,
                   common_params, streamlined_common_params, terminal_info, custom_params, workspace_id, device_id,
                   is_vond_mode, git_repos, security_rules, agent_task_service_strategy,
                   enable_decouple_model_extra_config, is_evaluation, kv_store, evaluation_traffic_control,
                   is_worktree, original_workspace_folder, is_workspace_folder_changed, runtime_environment_list,
                   mention_context, request_client_type))
// A missing `user_info` is an empty one; `kv_store` and `request_client_type` are required.
inline constexpr std::string_view agent_context_defaulted[] = {"user_info"};
// Found by the type of its pointer argument, whose value is unused. The `defaulted` names live in
// a namespace-level array, so the options can refer to them without owning them.
constexpr json::RecordOptions corvo_json_options(const AgentContext*) {
    return {.null_for_absent = true, .defaulted = agent_context_defaulted};
}

}  // namespace corvo::chat

namespace corvo::json {

// The store is written as an object of its entries, read under its lock; reading makes a new store.
template <>
struct Codec<std::shared_ptr<chat::KvStore>> {
    static Result<std::shared_ptr<chat::KvStore>> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const std::shared_ptr<chat::KvStore>& store);
};

}  // namespace corvo::json

// These come after the Codec of the store pointer because a specialization has to be declared
// before anything instantiates it, and the codec of AgentContext uses it for `kv_store`.
CORVO_JSON_RECORD_EXTERN(corvo::chat::EvaluationTrafficControl);
CORVO_JSON_RECORD_EXTERN(corvo::chat::AgentContext);
