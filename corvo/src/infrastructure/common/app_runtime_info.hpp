#pragma once
// The application's runtime description, read from the environment on every call, and the word a
// user's login scope is reported as.

#include "infrastructure/protocol/request_records.hpp"

#include <string>

namespace corvo::common {

enum class RuntimeKind { Remote, Local, LocalVm };
enum class ClientKind { Ide, VondLite, Web };

struct AppRuntimeInfo {
    std::string machine_id;
    std::string build_version;
    std::string build_time;
    std::string quality;
    std::string product_provider;
    std::string vscode_version;
    std::string environment_id;
    std::string workspace_id;
    std::string config_language;
    std::string ide_lang;
    std::string product_brand_name;
    bool disable_quellon_prompt = false;
    std::string prompt_template_base_path;
    bool event_verify_enabled = false;
    std::string event_verify_host;
    std::string app_version;
    std::string app_channel;
    RuntimeKind runtime = RuntimeKind::Local;
    ClientKind client_kind = ClientKind::Ide;
};

// An unset variable (or one that is not UTF-8) gives the field's default; a set one, even empty,
// its value.
AppRuntimeInfo app_runtime_info();
// Only the fields that name the machine and the build (machine id, build and app version, build
// time, quality), read as app_runtime_info reads them; the others keep their defaults.
AppRuntimeInfo app_build_identity();

std::string_view runtime_kind_text(RuntimeKind kind);  // "remote", "local", "local_vm"
std::string_view client_kind_text(ClientKind kind);    // "ide", "vond-lite", "web"

// "pellix", "halvane", "saas", "vpc"; without a login scope the user's own scope, or "unknown"
// when that is empty.
std::string login_scope_text(const protocol::UserInfo& user);

}  // namespace corvo::common
