/*
 * Fills one record of settings from environment variables, with a fallback text for unset ones,
 * and turns the runtime, client and login scope enums into words. The full description starts from
 * the machine and build identity, so both give those fields the same defaults. No result is kept
 * between calls, so two calls can differ if the environment changed in between.
 */
#include "infrastructure/common/app_runtime_info.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::common {

namespace {

std::string lower(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

AppRuntimeInfo app_build_identity() {
    namespace env = base::env;
    AppRuntimeInfo info;
    info.machine_id = base::env_or(env::machine_id, "unknown_machine_id");
    info.build_version = base::env_or(env::build_version, "unknown_version");
    info.build_time = base::env_or(env::build_time, "unknown_time");
    info.quality = base::env_or(env::quality, "dev");
    info.app_version = base::env_or(env::app_version, "unknown_version");
    return info;
}

AppRuntimeInfo app_runtime_info() {
    namespace env = base::env;
    AppRuntimeInfo info = app_build_identity();
    info.product_provider = base::env_or(env::product_provider, "Tamsin");
    info.vscode_version = base::env_or(env::vscode_version, "1.95.3");
    info.environment_id = base::env_or(env::ide_environment_id, "");
    info.workspace_id = base::env_or(env::merrow_workspace_id, "");
    info.config_language = base::env_or(env::velloc_config_language, "");
    info.ide_lang = base::env_or(env::ide_lang, "");
    info.product_brand_name = base::env_or(env::product_brand_name, "");
    // Switches skip env_or: the raw read, unset or not, goes to env_switch_is_on, which decides
    // what counts as on.
    info.disable_quellon_prompt = base::env_switch_is_on(base::read_env_var(env::disable_quellon_prompt));
    info.prompt_template_base_path = base::env_or(env::prompt_template_base_path, "");
    info.event_verify_enabled = base::env_switch_is_on(base::read_env_var(env::event_verify_enabled));
    info.event_verify_host = base::env_or(env::event_verify_host, "");
    info.app_channel = base::env_or(env::app_channel, "vemo");
    // Case is folded first, so "LOCAL_VM" selects LocalVm. An unknown word or an empty value
    // raises no error and ends as Local, just like an unset variable.
    std::string runtime = lower(base::env_or(env::vemo_runtime, "local"));
    info.runtime = runtime == "remote" ? RuntimeKind::Remote
                   : runtime == "local_vm" ? RuntimeKind::LocalVm
                                           : RuntimeKind::Local;
    // The spelling must match apart from case: "Vond-Lite" gives VondLite, while "vond_lite" falls
    // through to Ide.
    std::string client = lower(base::env_or(env::static_client_type, "ide"));
    info.client_kind = client == "vond-lite" ? ClientKind::VondLite
                       : client == "web"     ? ClientKind::Web
                                             : ClientKind::Ide;
    return info;
}

// These are the words app_runtime_info compares against, so a kind written out here is read back
// as the same kind; change both together.
std::string_view runtime_kind_text(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::Remote: return "remote";
        case RuntimeKind::Local: return "local";
        case RuntimeKind::LocalVm: return "local_vm";
    }
    // Reached just for a value outside the enumerators, and answers as the parser does for an
    // unknown word.
    return "local";
}

std::string_view client_kind_text(ClientKind kind) {
    switch (kind) {
        case ClientKind::Ide: return "ide";
        case ClientKind::VondLite: return "vond-lite";
        case ClientKind::Web: return "web";
    }
    return "ide";
}

std::string login_scope_text(const protocol::UserInfo& user) {
    // A login scope that is present wins even when the scope text is filled too; the scope text is
    // passed on unchecked.
    if (!user.login_scope) return user.scope.empty() ? std::string("unknown") : user.scope;
    switch (*user.login_scope) {
        case protocol::LoginScope::vemo: return "pellix";
        case protocol::LoginScope::halvane: return "halvane";
        case protocol::LoginScope::saas: return "saas";
        case protocol::LoginScope::vpc: return "vpc";
    }
    return "unknown";
}

}  // namespace corvo::common
